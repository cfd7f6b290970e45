#pragma once
// NamespaceSet: a set of (database, collection) names. A handle: copies share one set, and every operation
// takes that set's own lock, so a set may be used from many tasks at once; a sequence of operations is not
// atomic. Members are never removed. A default-made handle holds a new empty set.
//
// Stored as {database: [collection, ...]} with keys and elements in no meaningful order; an empty set is the
// empty document.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace kelvane::state::namespaces {

struct Namespace {
  std::string Database;
  std::string Collection;

  // "<database>.<collection>".
  std::string String() const;
  friend bool operator==(const Namespace&, const Namespace&) = default;
};

struct NamespaceHash {
  size_t operator()(const Namespace& ns) const noexcept;
};

class NamespaceSet {
 public:
  NamespaceSet();

  // True when the namespace was not yet a member.
  bool Add(std::string_view db, std::string_view coll);
  bool Contains(std::string_view db, std::string_view coll) const;
  // New sets.
  NamespaceSet Intersection(const NamespaceSet& otherSet) const;
  NamespaceSet Difference(const NamespaceSet& otherSet) const;
  bool Equals(const NamespaceSet& otherSet) const;
  // Each distinct database once; no fixed order.
  std::vector<std::string> GetDatabases() const;
  std::vector<Namespace> GetNamespaces() const;
  bool IsEmpty() const;
  int NumDatabases() const;
  int NumCollections() const;
  // "{ a : { x, y }, b : { z } }"; "{  }" when empty.
  std::string String() const;
  // "[ a, b ]"; "[  ]" when empty.
  std::string StringOfDatabases() const;

  base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Reads the stored form into a new set that replaces this handle's set (other copies keep the old one);
  // on a decoding error the handle keeps its set.
  base::Status UnmarshalBSON(std::span<const uint8_t> data);

 private:
  struct shared {
    mutable base::SharedMutex mu;
    std::unordered_set<Namespace, NamespaceHash> members GUARDED_BY(mu);
  };
  explicit NamespaceSet(std::unordered_set<Namespace, NamespaceHash> members);
  std::unordered_set<Namespace, NamespaceHash> snapshot() const;

  std::shared_ptr<shared> set_;
};

}  // namespace kelvane::state::namespaces

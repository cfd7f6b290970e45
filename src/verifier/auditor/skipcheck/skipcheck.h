#pragma once
// Which collections the verifier leaves out altogether: those that are not plain collections, are capped,
// expire documents (a collection-level expiry or a TTL index) or compare text under a collation other than
// "simple". Their contents may differ between the clusters without any fault of the sync.
//
// Checker keeps no state besides its logger; thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "kelvane/log/logger/logger.h"
#include "quarnlib/uuid/uuid.h"

namespace verifier::auditor::skipcheck {

struct TTLIndex {
  std::string Name;
  int32_t ExpireAfterSeconds = 0;
};

// What the check reads of a collection; discovery and the create-event handler each describe theirs.
class CollectionSpec {
 public:
  virtual ~CollectionSpec() = default;
  // The locale of the default collation; none without a collation.
  virtual std::optional<std::string> CollationLocale() const = 0;
  virtual std::string Collection() const = 0;
  // "collection", or another type such as "view".
  virtual std::string CollectionType() const = 0;
  // All zero when the collection has none.
  virtual quarnlib::uuid::UUID CollectionUUID() const = 0;
  virtual std::string Database() const = 0;
  // 0 when not set.
  virtual int32_t ExpireAfterSeconds() const = 0;
  virtual bool IsCapped() const = 0;
  // "db.coll"
  virtual std::string Namespace() const = 0;
  virtual std::optional<skipcheck::TTLIndex> TTLIndex() const = 0;
};

// Why the collection is not verified, by the first rule that applies; none when it is verified.
std::optional<std::string> skipCollectionReason(const CollectionSpec& spec);

class Checker {
 public:
  explicit Checker(kelvane::logger::Logger logger) : logger_(std::move(logger)) {}

  // True when the collection is not to be verified; the reason is logged.
  bool ShouldSkipCollection(const CollectionSpec& spec) const;

 private:
  kelvane::logger::Logger logger_;
};

}  // namespace verifier::auditor::skipcheck

/*
 * Keeps a set of database and collection name pairs behind a reader-writer lock that the copies of
 * a handle share. Simple calls work on the members in place under the lock, while the calls that
 * group by database take a copy through snapshot and sort it in dbToCollectionMap after the lock
 * is released. An operation on two sets copies the other set first and then reads its own.
 * Decoding builds a complete new set and switches the handle to it as the last step.
 */
#include "kelvane/state/namespaces/set.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "quarn-driver/bson/marshal.h"

namespace kelvane::state::namespaces {

namespace {

namespace primitive = quarn::bson::primitive;

// The members grouped by database; sorted, so that texts and stored documents read the same each time.
std::map<std::string, std::vector<std::string>> dbToCollectionMap(
    const std::unordered_set<Namespace, NamespaceHash>& members) {
  // A database enters the map only through one of its members, so no database here has an empty
  // list.
  std::map<std::string, std::vector<std::string>> out;
  for (const Namespace& ns : members) out[ns.Database].push_back(ns.Collection);
  for (auto& [db, colls] : out) std::sort(colls.begin(), colls.end());
  return out;
}

}  // namespace

std::string Namespace::String() const { return Database + "." + Collection; }

size_t NamespaceHash::operator()(const Namespace& ns) const noexcept {
  // A NUL byte cannot occur in either name, so it separates them unambiguously.
  return std::hash<std::string>{}(ns.Database + '\0' + ns.Collection);
}

NamespaceSet::NamespaceSet() : set_(std::make_shared<shared>()) {}

// Delegating to the default constructor makes the shared state first, so set_ is not null when its
// lock is taken.
NamespaceSet::NamespaceSet(std::unordered_set<Namespace, NamespaceHash> members) : NamespaceSet() {
  base::WriterLock lock(set_->mu);
  set_->members = std::move(members);
}

std::unordered_set<Namespace, NamespaceHash> NamespaceSet::snapshot() const {
  base::ReaderLock lock(set_->mu);
  return set_->members;
}

bool NamespaceSet::Add(std::string_view db, std::string_view coll) {
  base::WriterLock lock(set_->mu);
  // The test and the insertion happen under one writer lock, so of two tasks that add the same
  // name exactly one gets true.
  return set_->members.insert(Namespace{std::string(db), std::string(coll)}).second;
}

bool NamespaceSet::Contains(std::string_view db, std::string_view coll) const {
  base::ReaderLock lock(set_->mu);
  return set_->members.contains(Namespace{std::string(db), std::string(coll)});
}

// The binary operations read the other set into a copy first, so that no task ever holds two set locks
// (a set combined with itself included).
NamespaceSet NamespaceSet::Intersection(const NamespaceSet& otherSet) const {
  const auto other = otherSet.snapshot();
  std::unordered_set<Namespace, NamespaceHash> out;
  base::ReaderLock lock(set_->mu);
  for (const Namespace& ns : set_->members) {
    if (other.contains(ns)) out.insert(ns);
  }
  return NamespaceSet(std::move(out));
}

NamespaceSet NamespaceSet::Difference(const NamespaceSet& otherSet) const {
  const auto other = otherSet.snapshot();
  std::unordered_set<Namespace, NamespaceHash> out;
  base::ReaderLock lock(set_->mu);
  for (const Namespace& ns : set_->members) {
    // For example, {a.x, a.y} without {a.y, b.z} gives {a.x}.
    if (!other.contains(ns)) out.insert(ns);
  }
  return NamespaceSet(std::move(out));
}

bool NamespaceSet::Equals(const NamespaceSet& otherSet) const {
  const auto other = otherSet.snapshot();
  // The two sets are read one after the other, so with a concurrent Add the answer may not
  // describe any single moment.
  base::ReaderLock lock(set_->mu);
  return set_->members == other;
}

std::vector<std::string> NamespaceSet::GetDatabases() const {
  std::vector<std::string> out;
  for (auto& [db, colls] : dbToCollectionMap(snapshot())) out.push_back(db);
  return out;
}

std::vector<Namespace> NamespaceSet::GetNamespaces() const {
  base::ReaderLock lock(set_->mu);
  return std::vector<Namespace>(set_->members.begin(), set_->members.end());
}

bool NamespaceSet::IsEmpty() const {
  base::ReaderLock lock(set_->mu);
  return set_->members.empty();
}

// Members a.x, a.y and b.z give 2 here and 3 in NumCollections.
int NamespaceSet::NumDatabases() const { return static_cast<int>(dbToCollectionMap(snapshot()).size()); }

int NamespaceSet::NumCollections() const {
  base::ReaderLock lock(set_->mu);
  return static_cast<int>(set_->members.size());
}

std::string NamespaceSet::String() const {
  std::vector<std::string> parts;
  for (const auto& [db, colls] : dbToCollectionMap(snapshot())) {
    parts.push_back(fmt::format("{} : {{ {} }}", db, fmt::join(colls, ", ")));
  }
  return fmt::format("{{ {} }}", fmt::join(parts, ", "));
}

std::string NamespaceSet::StringOfDatabases() const { return fmt::format("[ {} ]", fmt::join(GetDatabases(), ", ")); }

base::Result<std::vector<uint8_t>> NamespaceSet::MarshalBSON() const {
  primitive::D doc;
  for (auto& [db, colls] : dbToCollectionMap(snapshot())) {
    primitive::A arr;
    // The map is a temporary of this loop, so its strings can be moved out without touching the
    // set.
    for (std::string& c : colls) arr.emplace_back(std::move(c));
    doc.push_back({db, std::move(arr)});
  }
  return quarn::bson::Marshal(doc);
}

base::Status NamespaceSet::UnmarshalBSON(std::span<const uint8_t> data) {
  std::map<std::string, std::vector<std::string>> stored;
  // The handle's set is untouched up to this point, so a decoding error leaves it as it was.
  KL_RETURN_IF_ERROR(quarn::bson::Unmarshal(data, stored));
  std::unordered_set<Namespace, NamespaceHash> members;
  for (auto& [db, colls] : stored) {
    // A database stored with an empty list adds no member, and a repeated collection name is kept
    // once.
    for (std::string& c : colls) members.insert(Namespace{db, std::move(c)});
  }
  // This replaces the pointer, which the set's lock does not cover, so no other task may use this
  // same handle object during the call.
  set_ = NamespaceSet(std::move(members)).set_;
  return nullptr;
}

}  // namespace kelvane::state::namespaces

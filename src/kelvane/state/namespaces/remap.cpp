/*
 * Maps source database names to destination names and refuses mappings that would make data
 * collide. New checks the entries against each other before any namespaces are known. Validate
 * later applies the finished map to the actual source namespaces and looks for two that land on
 * the same destination. A Remap without entries leaves every name as it is.
 */
#include "kelvane/state/namespaces/remap.h"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <unordered_map>

#include "base/format.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "quarnlib/quarn/names.h"

namespace kelvane::state::namespaces {

namespace {

using labelederror::LabeledError;

// At most this many conflicts are listed one by one.
constexpr size_t kMaxConflictsListed = 10;

// Keeps both names as they were written, since the lower-case key alone could not show the
// spelling in an error message.
struct remapPair {
  std::string src;
  std::string dst;
};
using remapByLowerCaseDst = std::unordered_map<std::string, remapPair>;

// The ordering lets a set drop repeats and list the conflicts sorted by source database, then
// destination, then collection.
struct conflictNS {
  std::string remapSrcDB;
  std::string remapDstDB;
  std::string conflictedColl;
  friend auto operator<=>(const conflictNS&, const conflictNS&) = default;
};
using conflictingNamespaceSet = std::set<conflictNS>;

LabeledError validationError(std::string_view message) {
  return labelederror::NewFromErrorWithMsg(base::MakeError<errors::NamespaceRemapValidationError>(), message);
}

// Allocated once and never freed, so the reference that Entries returns stays valid even while the
// program shuts down.
const std::map<std::string, std::string>& emptyEntries() {
  static const auto* e = new std::map<std::string, std::string>();
  return *e;
}

}  // namespace

const std::map<std::string, std::string>& Remap::Entries() const { return entries_ ? *entries_ : emptyEntries(); }

// An unlisted name maps to itself, which is how an unmapped database can collide with a remapped
// one in Validate.
std::string Remap::GetDstDB(std::string_view srcDb) const {
  if (entries_) {
    auto it = entries_->find(std::string(srcDb));
    if (it != entries_->end()) return it->second;
  }
  return std::string(srcDb);
}

// Mapping "a" to "b" when both a.x and b.x exist sends both to b.x, and whichever comes second is
// recorded as the conflict. Swapping "a" and "b" is fine, because each name is mapped once and the
// results stay distinct.
LabeledError Remap::Validate(const state::namespaces::NamespaceSet& srcNamespaceSet) const {
  if (!entries_) return nullptr;
  state::namespaces::NamespaceSet dstSet;
  conflictingNamespaceSet conflicts;
  for (const state::namespaces::Namespace& ns : srcNamespaceSet.GetNamespaces()) {
    const std::string dstDB = GetDstDB(ns.Database);
    if (!dstSet.Add(dstDB, ns.Collection)) conflicts.insert({ns.Database, dstDB, ns.Collection});
  }
  if (conflicts.empty()) return nullptr;

  std::string msg = fmt::format(
      "Detected {} conflict(s) due to namespace remaps. The conflicting namespaces include: \n", conflicts.size());
  size_t listed = 0;
  // The headline gives the full count even when the list is cut: 12 conflicts give ten lines and
  // then "... and 2 more". With exactly ten, the loop ends before the cut.
  for (const conflictNS& c : conflicts) {
    if (listed == kMaxConflictsListed) {
      msg += fmt::format("... and {} more\n", conflicts.size() - kMaxConflictsListed);
      break;
    }
    msg += fmt::format("collection {} in remap entry {} -> {}\n", base::Quote(c.conflictedColl),
                       base::Quote(c.remapSrcDB), base::Quote(c.remapDstDB));
    ++listed;
  }
  return labelederror::NewFromErrorWithMsg(base::MakeError<errors::NamespaceRemapConflictError>(), msg);
}

// The map is stored directly as the field's value, with no document around it, and
// UnmarshalBSONValue reads it back the same way.
base::Result<quarn::bson::MarshaledValue> Remap::MarshalBSONValue() const { return quarn::bson::MarshalValue(entries_); }

base::Status Remap::UnmarshalBSONValue(quarn::bson::bsontype::Type t, std::span<const uint8_t> data) {
  return quarn::bson::UnmarshalValue(t, data, entries_);
}

std::pair<Remap, LabeledError> New(const std::vector<NamespaceRemapEntry>& namespaceRemapEntries) {
  if (namespaceRemapEntries.empty()) return {Remap(), nullptr};
  std::map<std::string, std::string> remap;
  remapByLowerCaseDst byLowerCaseDst;
  for (const NamespaceRemapEntry& entry : namespaceRemapEntries) {
    const std::string& src = entry.From.Database;
    const std::string& dst = entry.To.Database;
    for (const std::string* name : {&src, &dst}) {
      if (constants::IsInternalDatabase(*name)) {
        return {Remap(), validationError(fmt::format(
                             "{} is an internal database and cannot be included in a namespace remap",
                             base::Quote(*name)))};
      }
    }
    if (base::Error invalid = quarnlib::quarn::CheckDBNameValidity(dst)) {
      return {Remap(), validationError(invalid.Message())};
    }
    // A repeated source is refused even when both entries name the same destination.
    if (auto it = remap.find(src); it != remap.end()) {
      return {Remap(), validationError(fmt::format(
                           "Remap of {} to {} conflicts with remap of {} to {}: cannot have multiple remap entries "
                           "for source database {}",
                           base::Quote(src), base::Quote(dst), base::Quote(src), base::Quote(it->second),
                           base::Quote(src)))};
    }
    const std::string lowerDst = base::ToLowerASCII(dst);
    // Several sources may share a destination spelled exactly alike: "a" to "x" and "b" to "x"
    // pass here, and Validate finds their colliding collections. "a" to "Shop" and "b" to "shop"
    // share the key "shop" but differ in spelling, so they fail.
    if (auto it = byLowerCaseDst.find(lowerDst); it != byLowerCaseDst.end() && it->second.dst != dst) {
      return {Remap(), validationError(fmt::format(
                           "Remap of {} to {} conflicts with remap of {} to {}: cannot have multiple remap "
                           "destinations that differ only by case",
                           base::Quote(it->second.src), base::Quote(it->second.dst), base::Quote(src),
                           base::Quote(dst)))};
    }
    // A shared destination keeps its latest source. After "a" to "x" and "b" to "x", an entry "c"
    // to "X" is reported against "b".
    byLowerCaseDst[lowerDst] = remapPair{src, dst};
    remap[src] = dst;
  }
  return {Remap(std::move(remap)), nullptr};
}

}  // namespace kelvane::state::namespaces

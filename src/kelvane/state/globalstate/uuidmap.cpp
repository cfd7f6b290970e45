/*
 * Keeps the in-memory map from source collection UUID to a holder whose current entry version is
 * swapped on each change. Readers take a version from the holder and can keep using it; a writer
 * finds the holder, locks it, copies the current version, edits the copy and publishes it. A
 * second map from source namespace to source UUID is filled on insert when a version flag asks for
 * it, and is not touched by renames or deletes. Reversing builds new holders, while cloning shares
 * the existing ones.
 */
#include "kelvane/state/globalstate/uuidmap.h"

#include <fmt/format.h>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/log/invariant/invariant.h"

namespace kelvane::state::globalstate {

namespace {

using quarnlib::uuid::UUID;

// A context without version flags counts as the flag being off.
bool useNamespaceOverUUID(const opcontext::C& ctx) {
  const auto& flags = ctx.VersionFlags();
  return flags && flags->IsEnabled(versionflags::GlobalVersionFlag::UseNamespaceOverUUID);
}

// The last two fields are left unset both on store and on lookup, so an index entry is found by
// database and collection name alone, whatever else the caller's Namespace carries.
state::resumedata::collmetadata::Namespace namespaceKey(std::string_view db, std::string_view coll) {
  return state::resumedata::collmetadata::Namespace{std::string(db), std::string(coll), std::nullopt, std::nullopt};
}

}  // namespace

std::shared_ptr<const UUIDEntry> GlobalUUIDMap::GetCachedEntry(const opcontext::C&, const UUID& srcUUID) const {
  auto [h, ok] = uuidMap_.Load(srcUUID);
  if (!ok) return nullptr;
  return h->Load();
}

std::vector<std::shared_ptr<const UUIDEntry>> GlobalUUIDMap::GetAllCachedEntries() const {
  return getNCachedEntries(std::nullopt);
}

bool GlobalUUIDMap::HasCachedDstUUID(const UUID& dstUUID) const {
  bool found = false;
  uuidMap_.Range([&](const UUID&, const std::shared_ptr<cowUUIDEntry>& h) {
    // Overwritten on each visit, which works because the walk stops at the first match: the last
    // value written is the answer.
    found = h->Load()->DstUUID == dstUUID;
    return !found;
  });
  return found;
}

std::vector<std::shared_ptr<const UUIDEntry>> GlobalUUIDMap::getNCachedEntries(std::optional<size_t> n) const {
  std::vector<std::shared_ptr<const UUIDEntry>> out;
  // The walk adds an entry before it checks the limit, so without this exit a limit of 0 would
  // still return one entry.
  if (n && *n == 0) return out;
  uuidMap_.Range([&](const UUID&, const std::shared_ptr<cowUUIDEntry>& h) {
    out.push_back(h->Load());
    return !n || out.size() < *n;
  });
  return out;
}

std::vector<std::string> GlobalUUIDMap::getNCachedEntriesAsStrings(std::optional<size_t> n) const {
  std::vector<std::string> out;
  for (const auto& e : getNCachedEntries(n)) out.push_back(e->String());
  return out;
}

bool GlobalUUIDMap::InsertCachedEntry(const opcontext::C& ctx, UUIDEntry entry) {
  invariant::Assert(&ctx, !entry.SrcUUID.IsEmpty(), "source UUID must be nonzero (entry: {})", entry.String());
  invariant::Assert(&ctx, !entry.DstUUID.IsEmpty(), "destination UUID must be nonzero (entry: {})", entry.String());
  auto first = std::make_shared<const UUIDEntry>(std::move(entry));
  // The entry was moved into `first`, so the key is read from there. When the UUID is already
  // present, the new holder is dropped and the existing one stays untouched.
  auto [existing, loaded] = uuidMap_.LoadOrStore(first->SrcUUID, std::make_shared<cowUUIDEntry>(first));
  if (loaded) return false;
  // Only the task whose insert won writes the index, and it does so after the entry is visible:
  // for a moment the entry can be found by UUID but not yet by namespace.
  if (useNamespaceOverUUID(ctx)) InsertIntoNamespaceToSrcUUIDMap(first->SrcDBName, first->SrcCollName, first->SrcUUID);
  return true;
}

void GlobalUUIDMap::InsertIntoNamespaceToSrcUUIDMap(std::string_view db, std::string_view coll, const UUID& srcUUID) {
  namespaceToSrcUUIDMap_.Store(namespaceKey(db, coll), srcUUID);
}

std::pair<UUID, labelederror::LabeledError> GlobalUUIDMap::GetSrcUUIDFromNamespace(
    const opcontext::C&, const state::resumedata::collmetadata::Namespace& ns) const {
  auto [uuid, ok] = namespaceToSrcUUIDMap_.Load(namespaceKey(ns.DB, ns.Coll));
  if (ok) return {uuid, nullptr};
  return {UUID{}, labelederror::Newf("namespace {} does not exist in the namespaceToSrcUUIDMap", ns.String())
                      .WithDatabase(ns.DB)
                      .WithCollection(ns.Coll)};
}

bool GlobalUUIDMap::DeleteCachedEntry(const UUID& srcUUID) { return uuidMap_.LoadAndDelete(srcUUID).second; }

std::shared_ptr<cowUUIDEntry> GlobalUUIDMap::holder(const opcontext::C& ctx, const UUID& srcUUID,
                                                    std::string_view missingMessage) const {
  // Returns the holder rather than a version, so that the caller can lock it for a read, copy and
  // publish sequence. Shared ownership keeps it alive if the entry is deleted from the map
  // meanwhile.
  auto [h, ok] = uuidMap_.Load(srcUUID);
  invariant::Assert(&ctx, ok, "UUID map does not have entry with srcUUID {} to update {}", srcUUID.String(),
                    missingMessage);
  return h;
}

void GlobalUUIDMap::updateCachedCollName(const opcontext::C& ctx, const UUID& srcUUID, std::string_view name,
                                         bool source) {
  std::shared_ptr<cowUUIDEntry> h =
      holder(ctx, srcUUID, source ? "source collection name" : "destination collection name");
  // Must be taken before the current version is loaded. Two writers that both copied the same
  // version would otherwise publish one after the other, and the second would undo the first one's
  // change.
  base::MutexLock lock(h->mu_);
  std::shared_ptr<const UUIDEntry> current = h->Load();
  const std::string& currentName = source ? current->SrcCollName : current->DstCollName;
  auto line = ctx.Logger().Debug();
  line.Database(current->SrcDBName).Collection(currentName).CollectionUUID(srcUUID);
  if (currentName == name) {
    line.Msg(source ? "Source collection already has intended name. Will skip updating the name in the cached UUID map."
                    : "Destination collection already has intended name. Will skip updating the name in the cached "
                      "UUID map.");
    return;
  }
  line.Str("newCollectionName", name)
      .Msg(source ? "Updating source collection name in the cached UUID map."
                  : "Updating destination collection name in the cached UUID map.");
  // Readers may still hold the current version, so the edit goes into a copy. The copy shares the
  // CappedSpec object with the old version.
  auto next = std::make_shared<UUIDEntry>(*current);
  (source ? next->SrcCollName : next->DstCollName) = std::string(name);
  h->publish(std::move(next));
}

void GlobalUUIDMap::UpdateCachedSrcCollName(const opcontext::C& ctx, const UUID& srcUUID, std::string_view name) {
  updateCachedCollName(ctx, srcUUID, name, true);
}

void GlobalUUIDMap::UpdateCachedDstCollName(const opcontext::C& ctx, const UUID& srcUUID, std::string_view name) {
  updateCachedCollName(ctx, srcUUID, name, false);
}

void GlobalUUIDMap::TrackDummyShardKeyIndexCacheOnly(const opcontext::C& ctx, const UUID& srcUUID) {
  std::shared_ptr<cowUUIDEntry> h = holder(ctx, srcUUID, "shouldDropDummyShardKeyIndex");
  base::MutexLock lock(h->mu_);
  std::shared_ptr<const UUIDEntry> current = h->Load();
  ctx.Logger()
      .Debug()
      .Database(current->SrcDBName)
      .Collection(current->SrcCollName)
      .CollectionUUID(srcUUID)
      .Msg("Tracking dummy shard key index. Will drop this index during commit.");
  auto next = std::make_shared<UUIDEntry>(*current);
  next->ShouldKeepDummyShardKeyIndex = false;
  h->publish(std::move(next));
}

std::shared_ptr<GlobalUUIDMap> GlobalUUIDMap::GetReverseUUIDMap(const opcontext::C& ctx) const {
  // The new map gets its own holders, so later changes on either side stay separate. With the
  // namespace flag on, its index is keyed by what are the destination names in this map.
  auto reversed = std::make_shared<GlobalUUIDMap>(retryer_);
  for (const std::shared_ptr<const UUIDEntry>& e : GetAllCachedEntries()) {
    UUIDEntry r;
    r.SrcUUID = e->DstUUID;
    r.DstUUID = e->SrcUUID;
    r.Collation = e->Collation;
    r.CappedSpec = e->CappedSpec;
    r.ShouldKeepDummyShardKeyIndex = true;
    r.SrcDBName = e->DstDBName;
    r.DstDBName = e->SrcDBName;
    r.SrcCollName = e->DstCollName;
    r.DstCollName = e->SrcCollName;
    // Copied out because `r` is moved into the insert, and the failure message still needs the
    // UUID.
    const UUID key = r.SrcUUID;
    // Two entries S1 to D and S2 to D would both get the key D here; the second insert returns
    // false and fails the invariant.
    invariant::Assert(&ctx, reversed->InsertCachedEntry(ctx, std::move(r)),
                      "Found duplicate destination UUID entry in UUID map: {}", key.String());
  }
  return reversed;
}

std::shared_ptr<GlobalUUIDMap> GlobalUUIDMap::Clone() const {
  auto clone = std::make_shared<GlobalUUIDMap>(retryer_);
  uuidMap_.Range([&](const UUID& k, const std::shared_ptr<cowUUIDEntry>& h) {
    // Stores the holder pointer, not its loaded version. Both maps therefore also share the writer
    // mutex, which serialises changes of one entry made through either map.
    clone->uuidMap_.Store(k, h);
    return true;
  });
  // The two walks do not form one snapshot: an insert running between them can reach the clone's
  // index without its entry.
  namespaceToSrcUUIDMap_.Range([&](const state::resumedata::collmetadata::Namespace& k, const UUID& v) {
    clone->namespaceToSrcUUIDMap_.Store(k, v);
    return true;
  });
  return clone;
}

}  // namespace kelvane::state::globalstate

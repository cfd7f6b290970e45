#pragma once
// GlobalUUIDMap: the collection UUID map in memory, one copy-on-write entry per source collection UUID, read
// without waiting on every applied change event and copied batch; and its stored form, the "uuidMap"
// collection of the metadata database on the destination.
//
// Thread-safe. Reads load an entry's current version and never wait for a writer; writers of one entry are
// serialised by that entry's mutex, writers of different entries do not meet. Adding an entry is one atomic
// step: of two tasks adding the same source UUID exactly one wins. Walks visit each entry at most once, in
// no fixed order, each in the version current when it is visited.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuid_entry.h"
#include "kelvane/state/metadata_gate/persisted_data.h"
#include "kelvane/state/resumedata/collmetadata/collmetadata.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/syncmap/syncmap.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::state::globalstate {

// One entry: its current version, replaced as a whole under the mutex by each change.
class cowUUIDEntry {
 public:
  explicit cowUUIDEntry(std::shared_ptr<const UUIDEntry> first) : current_(std::move(first)) {}
  std::shared_ptr<const UUIDEntry> Load() const {
    base::MutexLock lock(currentMu_);
    return current_;
  }

 private:
  friend class GlobalUUIDMap;
  void publish(std::shared_ptr<const UUIDEntry> next) {
    base::MutexLock lock(currentMu_);
    current_.swap(next);
  }
  base::Mutex mu_;
  // A plain lock around the pointer rather than std::atomic<std::shared_ptr>, whose lock this standard
  // library keeps in a bit of the pointer where the thread sanitizer cannot see it. Held only to copy it.
  mutable base::Mutex currentMu_;
  std::shared_ptr<const UUIDEntry> current_ GUARDED_BY(currentMu_);
};

class GlobalUUIDMap final : public state::metadata_gate::PersistedData {
 public:
  explicit GlobalUUIDMap(retry::Retryer retryer) : retryer_(std::move(retryer)) {}
  GlobalUUIDMap(const GlobalUUIDMap&) = delete;
  GlobalUUIDMap& operator=(const GlobalUUIDMap&) = delete;

  // ---- Memory only -------------------------------------------------------------------------------------

  // The entry's current version, or null.
  std::shared_ptr<const UUIDEntry> GetCachedEntry(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID) const;
  // Whether an entry is cached: the lookup alone, without loading its current version.
  bool HasCachedEntry(const quarnlib::uuid::UUID& srcUUID) const { return uuidMap_.Load(srcUUID).second; }
  std::vector<std::shared_ptr<const UUIDEntry>> GetAllCachedEntries() const;
  // Whether a cached entry's current version names dstUUID as its destination collection: the collection is
  // one this migration made. A scan of every entry; stops at the first match.
  bool HasCachedDstUUID(const quarnlib::uuid::UUID& dstUUID) const;
  // At most n entries (all without n).
  std::vector<std::shared_ptr<const UUIDEntry>> getNCachedEntries(std::optional<size_t> n) const;
  std::vector<std::string> getNCachedEntriesAsStrings(std::optional<size_t> n) const;
  // True when added; false when the source UUID was present (that entry stays). The entry becomes the first
  // published version. A zero UUID on either side is an invariant failure. With the context's flag
  // UseNamespaceOverUUID, the source namespace is indexed to the source UUID.
  bool InsertCachedEntry(const opcontext::C& ctx, UUIDEntry entry);
  void InsertIntoNamespaceToSrcUUIDMap(std::string_view db, std::string_view coll, const quarnlib::uuid::UUID& srcUUID);
  // The source UUID indexed for a source namespace (database and collection only).
  std::pair<quarnlib::uuid::UUID, labelederror::LabeledError> GetSrcUUIDFromNamespace(
      const opcontext::C& ctx, const state::resumedata::collmetadata::Namespace& ns) const;
  size_t NumNamespaceToSrcUUIDMapEntriesForTest() const { return static_cast<size_t>(namespaceToSrcUUIDMap_.Len()); }
  size_t NumEntries() const { return static_cast<size_t>(uuidMap_.Len()); }
  // Whether it was present; the namespace index keeps its entry.
  bool DeleteCachedEntry(const quarnlib::uuid::UUID& srcUUID);
  // New versions with the collection renamed on one side (an empty name: dropped on that side). A missing
  // entry is an invariant failure.
  void UpdateCachedSrcCollName(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID, std::string_view name);
  void UpdateCachedDstCollName(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID, std::string_view name);
  // A new version whose dummy shard-key index is dropped at commit.
  void TrackDummyShardKeyIndexCacheOnly(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID);
  // A new map for the reversed direction: UUIDs, database and collection names swapped, every dummy
  // shard-key index kept. This map does not change.
  std::shared_ptr<GlobalUUIDMap> GetReverseUUIDMap(const opcontext::C& ctx) const;
  // A new map holding the same entry holders and namespace index entries: later changes of an entry are
  // seen by both, inserts and deletes only by the map that makes them.
  std::shared_ptr<GlobalUUIDMap> Clone() const;
  std::string String() const { return "GlobalUUIDMap"; }

  // ---- The stored collection only ("uuidMap"; under this map's retry policy) -------------------------

  // Creates the collection; the server's error (NamespaceExists included) keeps its code for the caller.
  labelederror::LabeledError CreateUUIDMapColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) const;
  // The stored entry, or null when there is none.
  std::pair<std::shared_ptr<UUIDEntry>, labelederror::LabeledError> GetPersistedEntry(
      const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const quarnlib::uuid::UUID& srcUUID) const;
  // True when this call stored the entry (a retry that meets an equal entry meets its own earlier attempt);
  // false without error when another task stored a different one first. Memory is not changed.
  std::pair<bool, labelederror::LabeledError> InsertPersistedEntry(const opcontext::C& ctx,
                                                                   const access::handles::DestinationClient& dstClient,
                                                                   const UUIDEntry& entry) const;
  // Whether a document was deleted.
  std::pair<bool, labelederror::LabeledError> DeletePersistedEntry(const opcontext::C& ctx,
                                                                   const access::handles::DestinationClient& dstClient,
                                                                   const quarnlib::uuid::UUID& srcUUID) const;

  // ---- Memory and the stored collection -------------------------------------------------------------

  // New capped limits from a collection modification: each limit the event gives replaces the old one, the
  // other is kept. The new version is published, then stored (under the entry's lock); a failed store leaves
  // the new version published.
  labelederror::LabeledError UpdateCappedSpec(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                              const quarnlib::uuid::UUID& srcUUID, std::string_view eventCollName,
                                              std::optional<int64_t> cappedSize, std::optional<int64_t> cappedMax);
  // The destination collection now has `name`, which the entry records in memory and in the store: the name of a
  // collection that the sync moved into place (made under its temporary name, renamed by its create event), so
  // that every process that learns the entry afterwards addresses it there. Only the name changes in the store;
  // an entry that is cached but not stored is changed in memory only.
  labelederror::LabeledError UpdateDstCollName(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                               const quarnlib::uuid::UUID& srcUUID, std::string_view name);
  // TrackDummyShardKeyIndexCacheOnly, then the new version stored.
  labelederror::LabeledError TrackDummyShardKeyIndex(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                     const quarnlib::uuid::UUID& srcUUID);
  // Loads every stored entry into this (empty) map; a source UUID stored twice is an invariant failure.
  labelederror::LabeledError RestoreUUIDMap(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient);
  // Replaces the stored collection's contents with this map, inside the caller's transaction (one attempt
  // each for the delete and the insert). An empty map leaves the stored collection as it was.
  labelederror::LabeledError Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) override;

  // ---- What other processes of the migration recorded ------------------------------------------------
  // Processes of one migration (one per source shard) share only the stored map: each caches what it recorded
  // itself, so a collection another process (or this one's other pipeline) created is known from the store.

  // The entry's current version; on a miss, the stored entry, which is then cached. Null when neither has it.
  std::pair<std::shared_ptr<const UUIDEntry>, labelederror::LabeledError> GetOrLoadEntry(
      const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const quarnlib::uuid::UUID& srcUUID);
  // Caches every stored entry this map lacks, and takes over the dummy shard-key indexes tracked in the store;
  // the names of the entries it holds stay (a rename changes memory only).
  labelederror::LabeledError LoadPersistedEntries(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient);
  // Whether dstUUID names a collection of this migration: a cached entry, else a stored one.
  std::pair<bool, labelederror::LabeledError> HasDstUUID(const opcontext::C& ctx,
                                                         const access::handles::DestinationClient& dstClient,
                                                         const quarnlib::uuid::UUID& dstUUID) const;

 private:
  labelederror::LabeledError updatePersistedEntry(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                  const UUIDEntry& entry) const;
  retry::Retryer uuidMapRetryer(const opcontext::C& ctx) const;
  // The stored entries that filter selects, read linearizably from the primary.
  std::pair<std::vector<UUIDEntry>, labelederror::LabeledError> readPersistedEntries(
      const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
      const quarn::bson::primitive::D& filter, std::string_view description) const;
  std::shared_ptr<cowUUIDEntry> holder(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID,
                                       std::string_view missingMessage) const;
  void updateCachedCollName(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID, std::string_view name,
                            bool source);

  retry::Retryer retryer_;
  quarnlib::syncmap::SyncMap<quarnlib::uuid::UUID, std::shared_ptr<cowUUIDEntry>> uuidMap_;
  quarnlib::syncmap::SyncMap<state::resumedata::collmetadata::Namespace, quarnlib::uuid::UUID,
                             state::resumedata::collmetadata::NamespaceHash>
      namespaceToSrcUUIDMap_;
};

}  // namespace kelvane::state::globalstate

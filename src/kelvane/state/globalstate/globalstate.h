#pragma once
// The global state: the one record that every instance of a migration shares (who coordinates, the metadata
// format, the start and commit timestamps, the start request's options that stay fixed for the whole
// migration, what initialization found, the identities of both clusters and which shards each instance
// serves), kept as the document "globalStateDoc" of the "globalState" collection in the metadata database on
// the destination.
//
// A GlobalState has no lock of its own: the synced-metadata guard serialises every task that reads or
// changes the process's record. Copies share the namespace set, the filter and the other referenced values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/state/namespaces/filter.h"
#include "kelvane/state/namespaces/remap.h"
#include "kelvane/state/namespaces/set.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::state::globalstate {

inline constexpr std::string_view GlobalStateCollName = "globalState";
inline constexpr std::string_view GlobalStateDocID = "globalStateDoc";
// The metadata format this build writes.
inline constexpr int64_t CurrentMetadataVersion = 4;

// The first two fields of the document, read alone before the rest can be trusted to have this build's
// format.
struct BootstrapData {
  std::string Coordinator;
  int64_t MetadataVersion = 0;
};
QUARN_BSON_RECORD(BootstrapData, (Coordinator, R"(bson:"coordinator")")(MetadataVersion, R"(bson:"metadataVersion")"));

struct ShardCollectionEntry {
  quarn::bson::primitive::D Key;
  friend bool operator==(const ShardCollectionEntry&, const ShardCollectionEntry&) = default;
};
QUARN_BSON_RECORD(ShardCollectionEntry, (Key, R"(bson:"key")"));

// The start request's sharding section: database → collection → requested shard key.
struct ShardingData {
  std::map<std::string, std::map<std::string, ShardCollectionEntry>> ShardingEntries;
  bool IgnoreUnusedShardingEntries = false;
  bool CreateSupportingIndexes = false;
  friend bool operator==(const ShardingData&, const ShardingData&) = default;
};
QUARN_BSON_RECORD(ShardingData,
                  (ShardingEntries, R"(bson:"shardingEntries")")(
                      IgnoreUnusedShardingEntries, R"(bson:"ignoreUnusedShardingEntries")")(
                      CreateSupportingIndexes, R"(bson:"createSupportingIndexes")"));

// The start request's document filter: the expression and the BSON types of its match values (stored as
// 32-bit integers).
struct DocumentFilter {
  quarn::bson::primitive::D Expr;
  std::vector<quarn::bson::bsontype::Type> Types;
  friend bool operator==(const DocumentFilter&, const DocumentFilter&) = default;
};
QUARN_BSON_RECORD(DocumentFilter, (Expr, R"(bson:"expr")")(Types, R"(bson:"types")"));

// One instance of the migration.
struct Replicator {
  std::string ID;
  friend bool operator==(const Replicator&, const Replicator&) = default;
};
QUARN_BSON_RECORD(Replicator, (ID, R"(bson:"id")"));

// Instance id → cluster name → the shard ids of that cluster the instance serves.
using KelvaneIDToShardMap = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
// Database → collection → destination collection UUID.
using DstUUIDs = std::map<std::string, std::map<std::string, quarnlib::uuid::UUID>>;

struct GlobalState {
  state::globalstate::BootstrapData BootstrapData;
  std::string ID;
  std::optional<quarn::bson::primitive::Timestamp> ChangeStreamStartAtTs;
  state::globalstate::KelvaneIDToShardMap KelvaneIDToShardMap;
  // Never stored: rebuilt from the shard map's keys on every read.
  std::vector<Replicator> Replicators;
  std::shared_ptr<state::globalstate::ShardingData> ShardingData;
  bool Reversible = false;
  bool EnableUserWriteBlocking = false;
  bool DropAllDestinationData = false;
  std::optional<std::string> BuildIndexes;
  state::namespaces::NamespaceSet InitializationNamespaces;
  DstUUIDs InitializationDstUUIDs;
  std::shared_ptr<state::namespaces::Filter> NamespaceFilter;
  std::optional<quarn::bson::primitive::Timestamp> ChangeStreamCommitTs;
  std::optional<quarn::bson::primitive::Timestamp> DestinationLastOpTs;
  quarnlib::uuid::UUID SessionUUID;
  quarnlib::option::Option<state::globalstate::DocumentFilter> DocumentFilter;
  bool CollatedCollectionWithPotentialStringIDExists = false;
  state::namespaces::Remap NamespaceRemap;
  quarn::bson::primitive::ObjectID SourceClusterID;
  quarn::bson::primitive::ObjectID DestinationClusterID;
  std::string VerificationMode;

  // Every field of other except the metadata version and the document filter, which keep this record's
  // values. Referenced values (the namespace set, the filter, the sharding data) are shared, not copied.
  void AssignGlobalState(const GlobalState& other);
  // The namespace filter as request entries (inclusions, exclusions); two empty lists without a filter.
  std::pair<std::vector<publicapi::NamespaceFilterEntry>, std::vector<publicapi::NamespaceFilterEntry>>
  GetNamespaceFilterEntries() const;

  // ---- The stored document ("globalStateDoc" of "globalState") ----------------------------------------
  // Inside a transaction (isTxn) each write runs once; otherwise under the retry policy for transient errors.

  // Inserts the document; a duplicate key on _id (another instance inserted first) stays recognisable.
  labelederror::LabeledError Insert(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                    const retry::Retryer& retryer, bool isTxn) const;
  // Replaces the document, inserting it when missing.
  labelederror::LabeledError Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                     const retry::Retryer& retryer, bool isTxn) const;
  // Persist inside the caller's transaction.
  labelederror::LabeledError PersistInTransaction(const opcontext::C& ctx,
                                                  const access::handles::DestinationClient& dstClient) const;
  // Sets the commit timestamp once across all instances: the first writer's timestamp is stored and every
  // caller ends with it in this record (possibly another instance's).
  labelederror::LabeledError LoadOrPersistCommitTs(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                   const retry::Retryer& retryer,
                                                   const quarn::bson::primitive::Timestamp& commitTs);
  // Re-reads the stored document and adopts it (AssignGlobalState).
  labelederror::LabeledError Reload(const opcontext::C& ctx, const retry::Retryer& retryer,
                                    const access::handles::DestinationClient& dstClient);
  // Rebuilds the instance list and the shard map: the coordinator alone, or one instance per source shard
  // (paired with the destination's shards when the migration is reversible). Memory only.
  labelederror::LabeledError LoadReplicatorListAndMap(const opcontext::C& ctx, const access::handles::SourceClient& srcClient,
                                                      const access::handles::DestinationClient& dstClient,
                                                      const retry::Retryer& retryer,
                                                      const state::resumedata::DirectionMapping& directionMapping,
                                                      bool oneInstancePerShard);
};
QUARN_BSON_RECORD(GlobalState,
                  (BootstrapData, R"(bson:",inline")")(ID, R"(bson:"_id")")(
                      ChangeStreamStartAtTs, R"(bson:"changeStreamStartTime")")(
                      KelvaneIDToShardMap, R"(bson:"kelvaneIDToShardMap")")(Replicators, R"(bson:"-")")(
                      ShardingData, R"(bson:"sharding")")(Reversible, R"(bson:"reversible")")(
                      EnableUserWriteBlocking, R"(bson:"enableUserWriteBlocking")")(
                      DropAllDestinationData, R"(bson:"dropAllDestinationData")")(
                      BuildIndexes, R"(bson:"buildIndexes")")(
                      InitializationNamespaces, R"(bson:"initializationNamespaces")")(
                      InitializationDstUUIDs, R"(bson:"initializationDstUUIDs")")(
                      NamespaceFilter, R"(bson:"namespaceFilter")")(
                      ChangeStreamCommitTs, R"(bson:"changeStreamCommitTime")")(
                      DestinationLastOpTs, R"(bson:"destinationLastOpTs")")(SessionUUID, R"(bson:"sessionUUID")")(
                      DocumentFilter, "")(CollatedCollectionWithPotentialStringIDExists,
                                          R"(bson:"containsCollatedCollection")")(
                      NamespaceRemap, R"(bson:"namespaceRemap")")(SourceClusterID, R"(bson:"sourceClusterID")")(
                      DestinationClusterID, R"(bson:"destinationClusterID")")(VerificationMode, ""));

// The arguments of New.
struct Options {
  std::optional<quarn::bson::primitive::Timestamp> ChangeStreamStartAtTs{};
  std::string Coordinator{};
  std::shared_ptr<state::globalstate::ShardingData> ShardingData{};
  bool Reversible = false;
  bool EnableUserWriteBlocking = false;
  bool DropAllDestinationData = false;
  std::optional<std::string> BuildIndexes{};
  std::shared_ptr<state::namespaces::Filter> NamespaceFilter{};
  quarnlib::uuid::UUID SessionUUID{};
  quarnlib::option::Option<state::globalstate::DocumentFilter> DocumentFilter{};
  // 0: the current version.
  int64_t MetadataVersion = 0;
  state::namespaces::Remap NamespaceRemap{};
  quarn::bson::primitive::ObjectID SourceClusterID{};
  quarn::bson::primitive::ObjectID DestinationClusterID{};
  std::string VerificationMode{};
  std::vector<Replicator> Replicators{};
};

// A record with the options' values, the id "globalStateDoc", an empty shard map, namespace set and UUID
// map, and no commit or destination time.
GlobalState New(Options opts);

// Creates the collection; the server's error (NamespaceExists included) keeps its code for the caller.
labelederror::LabeledError CreateGlobalStateColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                 const retry::Retryer& retryer);
// The coordinator and metadata version alone (linearizable read from the primary); none without a client or
// without a document.
std::pair<std::optional<BootstrapData>, labelederror::LabeledError> GetPersistedBootstrapData(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer);
// The stored record decoded over a fresh one (missing keys keep New's values), its instance list rebuilt from
// the shard map. Without a client a fresh record; without a document none.
std::pair<std::shared_ptr<GlobalState>, labelederror::LabeledError> GetPersistedGlobalState(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer);

// Several instances of one migration may commit at once, and user write blocking on the source is one switch
// for all of them: an instance whose commit fails may lift it only when no other instance can rely on it. The
// instances that blocked writes for a commit whose timestamp may not be stored yet are listed in a document of
// its own in the global state's collection ({_id: "commitWriteBlock", holders: [ids], lifter: id}), so that
// replacing the global state document never loses them and readers of that document never see them.
inline constexpr std::string_view CommitWriteBlockDocID = "commitWriteBlock";

// Records instanceID as a holder before it blocks the source's user writes. Refused with an error while another
// instance is lifting the block after its own failed commit; a lift this instance left unfinished (a process
// that ended during it) is cleared.
labelederror::LabeledError RegisterCommitWriteBlock(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                    const retry::Retryer& retryer, const std::string& instanceID);
// Withdraws instanceID after its commit failed before storing a timestamp. True only when it was the last
// holder and no commit timestamp is stored: the caller then owns the lift (no instance can register meanwhile),
// lifts the block and ends the lift with EndCommitWriteBlockLift. False: the block must stay. Each of these writes
// may be applied and its reply lost: the retry then ends where the answered write would have.
std::pair<bool, labelederror::LabeledError> WithdrawCommitWriteBlock(const opcontext::C& ctx,
                                                                     const access::handles::DestinationClient& dstClient,
                                                                     const retry::Retryer& retryer,
                                                                     const std::string& instanceID);
labelederror::LabeledError EndCommitWriteBlockLift(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                   const retry::Retryer& retryer, const std::string& instanceID);

}  // namespace kelvane::state::globalstate

#pragma once
// The metadata format upgrade of the global state and of the collection UUID map: the layouts of metadata
// version 3, how each becomes this build's record, and the two upgrade steps that rewrite the stored documents
// once (each step's transaction stores its receipt with the upgraded data, and a later run finds the receipt
// and skips).
//
// The steps run on the calling task against the destination; the layouts are plain values.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/state/format_upgrade/upgrade.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/globalstate/uuid_entry.h"

namespace kelvane::state::format_upgrade::globalstate {

// The records of this build that the old layouts become.
using state::globalstate::GlobalState;
using state::globalstate::Replicator;
using state::globalstate::UUIDEntry;

// "restricted sync migrations cannot live upgrade ...", labels "nonTransientError" and
// "unsupportedKelvaneOperationError".
const labelederror::LabeledError& UnsupportedRestrictedSyncLiveUpgrade();

// The global state document as metadata version 3 stored it, keys in stored order.
struct GlobalStateV3 {
  state::globalstate::BootstrapData BootstrapData;
  std::string ID;
  std::optional<quarn::bson::primitive::Timestamp> ChangeStreamStartAtTs;
  state::globalstate::KelvaneIDToShardMap KelvaneIDToShardMap;
  std::vector<Replicator> Replicators;
  std::shared_ptr<state::globalstate::ShardingData> ShardingData;
  bool Reversible = false;
  bool EnableUserWriteBlocking = false;
  bool DropAllDestinationData = false;
  std::optional<std::string> BuildIndexes;
  state::namespaces::NamespaceSet InitializationNamespaces;
  std::shared_ptr<state::namespaces::Filter> MigrationFilter;
  std::optional<quarn::bson::primitive::Timestamp> ChangeStreamCommitTs;
  std::optional<quarn::bson::primitive::Timestamp> DestinationLastOpTs;
  quarnlib::uuid::UUID SessionUUID;
  bool CollatedCollectionWithPotentialStringIDExists = false;
  bool RunRestrictedSync = false;

  // This build's record: every shared field kept (the metadata version too: it becomes 4 only when every
  // collection is upgraded), the migration filter as the namespace filter, the clusters' identifiers,
  // verification disabled. A restricted-sync migration is refused.
  std::pair<GlobalState, labelederror::LabeledError> upgradeGlobalState(const state::format_upgrade::UpgradeExtraData& extra) const;
};
QUARN_BSON_RECORD(
    GlobalStateV3,
    (BootstrapData, R"(bson:",inline")")(ID, R"(bson:"_id")")(ChangeStreamStartAtTs, R"(bson:"changeStreamStartTime")")(
        KelvaneIDToShardMap, R"(bson:"kelvaneIDToShardMap")")(Replicators, R"(bson:"-")")(
        ShardingData, R"(bson:"sharding")")(Reversible, R"(bson:"reversible")")(EnableUserWriteBlocking,
                                                                                R"(bson:"enableUserWriteBlocking")")(
        DropAllDestinationData, R"(bson:"dropAllDestinationData")")(BuildIndexes, R"(bson:"buildIndexes")")(
        InitializationNamespaces, R"(bson:"initializationNamespaces")")(MigrationFilter, R"(bson:"migrationFilter")")(
        ChangeStreamCommitTs, R"(bson:"changeStreamCommitTime")")(DestinationLastOpTs, R"(bson:"destinationLastOpTs")")(
        SessionUUID, R"(bson:"sessionUUID")")(CollatedCollectionWithPotentialStringIDExists,
                                              R"(bson:"containsCollatedCollection")")(RunRestrictedSync,
                                                                                      R"(bson:"runRestrictedSync")"));

// A "uuidMap" document as metadata version 3 stored it: one database name for both sides.
struct UUIDEntryV3 {
  quarnlib::uuid::UUID SrcUUID;
  quarnlib::uuid::UUID DstUUID;
  quarn::bson::primitive::D Collation;
  std::shared_ptr<state::globalstate::CappedSpec> CappedSpec;
  bool ShouldKeepDummyShardKeyIndex = false;
  std::string DBName;
  std::string SrcCollName;
  std::string DstCollName;

  // The entry with the database name on both sides. An entry without both UUIDs is refused.
  std::pair<UUIDEntry, labelederror::LabeledError> upgradeUUIDEntry() const;
};
QUARN_BSON_RECORD(UUIDEntryV3,
                  (SrcUUID, R"(bson:"_id")")(DstUUID, R"(bson:"dstUUID")")(Collation, R"(bson:"collation,omitempty")")(
                      CappedSpec, R"(bson:"cappedSpec,omitempty")")(ShouldKeepDummyShardKeyIndex,
                                                                    R"(bson:"shouldKeepDummyShardKeyIndex,omitempty")")(
                      DBName, R"(bson:"dbName")")(SrcCollName, R"(bson:"srcCollName")")(DstCollName,
                                                                                        R"(bson:"dstCollName")"));

// The stored global state document's bytes; none (and no error) when there is no document.
std::pair<std::optional<quarn::bson::Raw>, labelederror::LabeledError> GetPersistedGlobalStateBytes(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer);
// Every stored "uuidMap" document in the version-3 layout, in cursor order.
std::pair<std::vector<UUIDEntryV3>, labelederror::LabeledError> LoadUUIDMapV3(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& dstClient);

// The upgrade steps of the global state and of the UUID map (the latter does not use extra).
labelederror::LabeledError UpgradeMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                           const access::handles::DestinationClient& dstClient,
                                           state::format_upgrade::MetadataVersion oldVersion, const state::format_upgrade::UpgradeExtraData& extra);
labelederror::LabeledError UpgradeUUIDMapMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                  const access::handles::DestinationClient& dstClient,
                                                  state::format_upgrade::MetadataVersion oldVersion,
                                                  const state::format_upgrade::UpgradeExtraData& extra);

}  // namespace kelvane::state::format_upgrade::globalstate

/*
 * Brings the persisted global state document and the UUID map from an old metadata version to the
 * present layout. The two entry points follow the same path: look for a receipt, find the reader
 * for the old version, read and convert in memory, then hand a write callback to the helper that
 * persists the result with a receipt. Conversion is finished before that helper is called, so a
 * failed read or conversion leaves the stored data as it was. The receipts are separate, so one
 * upgrade can be complete while the other still has to run.
 */
#include "kelvane/state/format_upgrade/globalstate/upgrade.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "kelvane/access/collections/find_one.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/globalstate/cursor_walk.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/errors.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"

namespace kelvane::state::format_upgrade::globalstate {

using labelederror::LabeledError;
using quarn::bson::primitive::D;
using state::globalstate::GlobalStateCollName;
using state::globalstate::GlobalStateDocID;
using state::globalstate::GlobalUUIDMap;
using state::globalstate::UUIDMapCollName;
using state::globalstate::walkCursor;

namespace {

// The conversion writes this into each upgraded record instead of taking a mode from the old one.
constexpr std::string_view kVerificationDisabled = "disabled";

retry::Retryer metadataRetryer(const opcontext::C& ctx, const retry::Retryer& retryer, std::string_view coll) {
  return retryer.WithClientTypeLogField(util::dbtypes::Destination)
      .WithDatabaseLogField(ctx.GetMetadataDBName())
      .WithCollectionLogField(coll);
}

// The old layouts this build can upgrade, by old metadata version: version 3 alone.
using globalStateUpgrader = std::function<std::pair<GlobalState, LabeledError>(
    const opcontext::C&, const quarn::bson::Raw&, const state::format_upgrade::UpgradeExtraData&)>;
// A further old version needs an entry here and in uuidMapLoaders; with only one of them, the
// other upgrade fails with ErrUnknownOldVersion. The map is never deleted, so it stays usable
// until the process ends.
const std::map<state::format_upgrade::MetadataVersion, globalStateUpgrader>& globalStateUpgraders() {
  static const auto* upgraders = new std::map<state::format_upgrade::MetadataVersion, globalStateUpgrader>{
      {3,
       [](const opcontext::C&, const quarn::bson::Raw& doc,
          const state::format_upgrade::UpgradeExtraData& extra) -> std::pair<GlobalState, LabeledError> {
         GlobalStateV3 old;
         if (base::Status st = quarn::bson::Unmarshal(doc.bytes(), old); !st.ok()) {
           return {GlobalState{},
                   labelederror::NewFromErrorWithMsg(st.error(),
                                                     "failed to unmarshal the old global state document into "
                                                     "globalstate.GlobalStateV3")};
         }
         return old.upgradeGlobalState(extra);
       }}};
  return *upgraders;
}

using uuidMapLoader = std::function<std::pair<std::vector<UUIDEntryV3>, LabeledError>(
    const opcontext::C&, const retry::Retryer&, const access::handles::DestinationClient&)>;
// A loader returns UUIDEntryV3 whatever version it serves, since the caller converts entries
// through UUIDEntryV3::upgradeUUIDEntry.
const std::map<state::format_upgrade::MetadataVersion, uuidMapLoader>& uuidMapLoaders() {
  static const auto* loaders = new std::map<state::format_upgrade::MetadataVersion, uuidMapLoader>{{3, LoadUUIDMapV3}};
  return *loaders;
}

}  // namespace

// One error object serves both the refusal in upgradeGlobalState and the test in UpgradeMetadata,
// which recognises it with base::Is.
const LabeledError& UnsupportedRestrictedSyncLiveUpgrade() {
  static const LabeledError err = labelederror::New(
      "restricted sync migrations cannot live upgrade to a newer kelvane version because restricted sync is no "
      "longer supported; please delete all migrated data on the destination cluster and start a new migration "
      "using the new kelvane version",
      {labelederror::NonTransientError, labelederror::UnsupportedKelvaneOperationError});
  return err;
}

std::pair<GlobalState, LabeledError> GlobalStateV3::upgradeGlobalState(const state::format_upgrade::UpgradeExtraData& extra) const {
  if (RunRestrictedSync) return {GlobalState{}, UnsupportedRestrictedSyncLiveUpgrade()};
  // A GlobalState member not assigned below keeps its default, so a new member needs a decision
  // here. NamespaceFilter takes the old MigrationFilter, and the two cluster IDs come from extra
  // rather than from the old document.
  GlobalState gs;
  gs.BootstrapData = BootstrapData;
  gs.ID = ID;
  gs.ChangeStreamStartAtTs = ChangeStreamStartAtTs;
  gs.KelvaneIDToShardMap = KelvaneIDToShardMap;
  gs.Replicators = Replicators;
  gs.ShardingData = ShardingData;
  gs.Reversible = Reversible;
  gs.EnableUserWriteBlocking = EnableUserWriteBlocking;
  gs.DropAllDestinationData = DropAllDestinationData;
  gs.BuildIndexes = BuildIndexes;
  gs.InitializationNamespaces = InitializationNamespaces;
  gs.ChangeStreamCommitTs = ChangeStreamCommitTs;
  gs.DestinationLastOpTs = DestinationLastOpTs;
  gs.SessionUUID = SessionUUID;
  gs.CollatedCollectionWithPotentialStringIDExists = CollatedCollectionWithPotentialStringIDExists;
  gs.NamespaceFilter = MigrationFilter;
  gs.SourceClusterID = extra.SourceClusterID;
  gs.DestinationClusterID = extra.DestinationClusterID;
  gs.VerificationMode = std::string(kVerificationDisabled);
  return {std::move(gs), nullptr};
}

std::pair<UUIDEntry, LabeledError> UUIDEntryV3::upgradeUUIDEntry() const {
  // The map refuses an entry without both UUIDs by ending the process; a stored document missing one is
  // refused here instead, as the error of this step.
  if (SrcUUID == quarnlib::uuid::UUID{} || DstUUID == quarnlib::uuid::UUID{}) {
    return {UUIDEntry{},
            labelederror::Newf("UUID entry for {}.{} lacks its source or destination UUID", DBName, SrcCollName)};
  }
  UUIDEntry e;
  e.SrcUUID = SrcUUID;
  e.DstUUID = DstUUID;
  e.Collation = Collation;
  e.CappedSpec = CappedSpec;
  e.ShouldKeepDummyShardKeyIndex = ShouldKeepDummyShardKeyIndex;
  // The old entry has one database name for both sides, the new one has two. An entry with
  // database "shop", source "orders" and destination "orders2" becomes shop.orders on the source
  // and shop.orders2 on the destination.
  e.SrcDBName = DBName;
  e.DstDBName = DBName;
  e.SrcCollName = SrcCollName;
  e.DstCollName = DstCollName;
  return {std::move(e), nullptr};
}

// There are three outcomes: an error, no value and no error when the document is absent, or the
// bytes. Whether absence is a failure is left to the caller.
std::pair<std::optional<quarn::bson::Raw>, LabeledError> GetPersistedGlobalStateBytes(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer) {
  std::optional<quarn::bson::Raw> out;
  auto [found, err] = access::collections::FindOneUnderRetry(
      ctx, metadataRetryer(ctx, retryer, GlobalStateCollName), "Fetching global state document bytes.",
      dstClient.Database(ctx.GetMetadataDBName()).Collection(std::string(GlobalStateCollName)),
      D{{"_id", std::string(GlobalStateDocID)}}, [&](access::handles::SingleResultWithLabeledError& res) {
        // The fetch may be retried, so bytes left by an earlier attempt are dropped first.
        out.reset();
        auto [raw, ferr] = res.Raw();
        // The bytes are copied into a vector of their own so that the result does not depend on
        // the lifetime of res.
        if (!ferr) out = quarn::bson::Raw(std::vector<uint8_t>(raw.bytes().begin(), raw.bytes().end()));
        return ferr;
      });
  if (err) return {std::nullopt, labelederror::Wrap(err, "failed to fetch global state document bytes")};
  if (!found) ctx.Logger().Debug().Msg("Could not find a global state document.");
  return {std::move(out), nullptr};
}

std::pair<std::vector<UUIDEntryV3>, LabeledError> LoadUUIDMapV3(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                                const access::handles::DestinationClient& dstClient) {
  // Asks the primary, with linearizable read concern, rather than a replica that may lag behind,
  // because what is read here is converted and written back as the new map.
  const access::handles::DestinationCollection coll =
      dstClient.Database(ctx.GetMetadataDBName())
          .Collection(std::string(UUIDMapCollName), {quarn::options::Collection()
                                                         .SetReadConcern(quarn::readconcern::Linearizable())
                                                         .SetReadPreference(quarn::readpref::Primary())});
  std::vector<UUIDEntryV3> entries;
  LabeledError err = metadataRetryer(ctx, retryer, UUIDMapCollName)
                         .RunForTransientErrorsOnly(
                             ctx, "Restoring UUID map.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
                               // Each attempt starts from an empty list. If one attempt failed
                               // after 40 of 100 documents and the next read them all, the list
                               // would otherwise hold 140 entries, and the repeated source UUIDs
                               // would trip the duplicate assertion in UpgradeUUIDMapMetadata.
                               entries.clear();
                               auto [cursor, ferr] = coll.Find(c, D{});
                               if (ferr) return ferr;
                               return walkCursor(c, *cursor, [&](const quarn::Cursor& cur) -> LabeledError {
                                 UUIDEntryV3 e;
                                 // One document that does not decode fails the whole load; the
                                 // entries gathered so far are not returned.
                                 if (base::Status s = cur.Decode(e); !s.ok()) {
                                   return labelederror::NewFromErrorWithMsg(s.error(), "failed to decode UUID entry");
                                 }
                                 entries.push_back(std::move(e));
                                 return nullptr;
                               });
                             });
  if (err) return {{}, labelederror::Wrap(err, "failed to get global UUID map from destination")};
  return {std::move(entries), nullptr};
}

LabeledError UpgradeMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                             const access::handles::DestinationClient& dstClient, state::format_upgrade::MetadataVersion oldVersion,
                             const state::format_upgrade::UpgradeExtraData& extra) {
  const std::string docID(GlobalStateDocID);
  // The receipt is checked before the version is looked up, so a repeated run succeeds whatever
  // oldVersion is, and a record already in the new layout is not decoded as an old one.
  auto [has, herr] = state::format_upgrade::HasReceipt(ctx, retryer, dstClient, std::string(GlobalStateCollName), docID);
  if (herr) return herr;
  if (has) {
    ctx.Logger().Debug().Msgf("Skipping upgrade for {} metadata collection because it has already been upgraded.",
                              GlobalStateCollName);
    return nullptr;
  }
  // Looked up before the fetch, so an unknown version is refused without reading the document.
  auto upgrader = globalStateUpgraders().find(oldVersion);
  if (upgrader == globalStateUpgraders().end()) {
    return labelederror::Wrapf(state::format_upgrade::ErrUnknownOldVersion(), "cannot upgrade global state from metadata version {}",
                               oldVersion);
  }
  auto [bytes, berr] = GetPersistedGlobalStateBytes(ctx, dstClient, retryer);
  if (berr) return berr;
  // Unlike an empty UUID map, which UpgradeUUIDMapMetadata accepts, a missing global state
  // document is an error here: there is nothing to convert.
  if (!bytes) {
    return labelederror::Newf(
        "attempted to upgrade global state from metadata version {}, but no global state document exists", oldVersion);
  }
  // Not a structured binding: the record is captured below, which clang 14 refuses for one.
  std::pair<GlobalState, LabeledError> upgraded = upgrader->second(ctx, *bytes, extra);
  if (upgraded.second) {
    // A document that does not decode is reported as such; a refusal of the old values is the upgrade's.
    if (base::Is(upgraded.second, UnsupportedRestrictedSyncLiveUpgrade())) {
      return labelederror::Wrapf(upgraded.second, "failed to upgrade global state from metadata version {}",
                                 oldVersion);
    }
    return upgraded.second;
  }
  // Refers into the local pair above, so the callback below must not be kept beyond this call.
  const GlobalState& record = upgraded.first;
  return state::format_upgrade::PersistUpgradedMetadataAndWriteReceiptInTransaction(
      ctx, retryer, dstClient, std::string(GlobalStateCollName), docID,
      [&](const opcontext::C& c, const access::handles::DestinationClient& client) {
        // Writes through the context and client handed to the callback, not the outer ctx and
        // dstClient, so that the record belongs to the same transaction as the receipt.
        return record.PersistInTransaction(c, client);
      });
}

LabeledError UpgradeUUIDMapMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                    const access::handles::DestinationClient& dstClient, state::format_upgrade::MetadataVersion oldVersion,
                                    const state::format_upgrade::UpgradeExtraData&) {
  const std::string coll(UUIDMapCollName);
  // The map spans many documents but is upgraded as a whole, so the collection name also stands in
  // the place of the document ID in its receipt.
  auto [has, herr] = state::format_upgrade::HasReceipt(ctx, retryer, dstClient, coll, coll);
  if (herr) return herr;
  if (has) {
    ctx.Logger().Debug().Msgf("Skipping upgrade for {} metadata collection because it has already been upgraded.",
                              UUIDMapCollName);
    return nullptr;
  }
  auto loader = uuidMapLoaders().find(oldVersion);
  if (loader == uuidMapLoaders().end()) {
    return labelederror::Wrapf(state::format_upgrade::ErrUnknownOldVersion(), "cannot upgrade UUID map from metadata version {}",
                               oldVersion);
  }
  auto [oldEntries, lerr] = loader->second(ctx, retryer, dstClient);
  if (lerr) return lerr;
  // Nothing to convert counts as success. No receipt is written on this path, so a later run reads
  // the collection again.
  if (oldEntries.empty()) return nullptr;

  // Gathers the converted entries in memory; they reach the destination only through Persist,
  // after the loop has accepted the last one.
  auto uuidMap = std::make_shared<GlobalUUIDMap>(retryer);
  for (const UUIDEntryV3& old : oldEntries) {
    auto [entry, eerr] = old.upgradeUUIDEntry();
    if (eerr) return labelederror::Wrapf(eerr, "failed to upgrade UUID entry from metadata version {}", oldVersion);
    // Copied before entry is moved from: the order in which the arguments of Assert are evaluated
    // is unspecified, so the message could otherwise read a UUID from an entry already moved away.
    const quarnlib::uuid::UUID src = entry.SrcUUID;
    // The insertion itself happens inside the assertion's argument, so this call must stay even if
    // the check is no longer wanted. A false result means the source UUID is already in the map,
    // and the invariant fails.
    invariant::Assert(&ctx, uuidMap->InsertCachedEntry(ctx, std::move(entry)),
                      "Found duplicate source collection UUID in UUID map: {}", src.String());
  }
  // As in UpgradeMetadata, the callback writes with the client it is given. It leaves uuidMap in
  // place rather than moving from it, so the map is still there if the callback runs again.
  return state::format_upgrade::PersistUpgradedMetadataAndWriteReceiptInTransaction(
      ctx, retryer, dstClient, coll, coll,
      [&](const opcontext::C& c, const access::handles::DestinationClient& client) { return uuidMap->Persist(c, client); });
}

}  // namespace kelvane::state::format_upgrade::globalstate

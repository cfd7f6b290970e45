#include "kelvane/prep/init_phase/init_phase.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "kelvane/access/collectionutils/collectionutils.h"
#include "kelvane/access/dummyindex/dummyindex.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/klerror/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/cleanup/cleanup.h"
#include "kelvane/prep/collation/collation.h"
#include "kelvane/prep/collection_setup/create.h"
#include "kelvane/prep/docfilter/docfilter.h"
#include "kelvane/prep/index_setup/index_init.h"
#include "kelvane/prep/shard_setup/shard_collection.h"
#include "kelvane/prep/shard_setup/zones.h"
#include "kelvane/replay/cea/collationtranslation.h"
#include "kelvane/replay/cea/lastwritestates.h"
#include "kelvane/replay/docconflict/docconflict.h"
#include "kelvane/replay/eventutil/eventutil.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/syncedmetadata/syncedmetadata.h"

namespace kelvane::prep::init_phase {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

namespace {

bool olderVersionApplier(const klcontext::C& ctx) {
  return ctx.VersionFlags() != nullptr &&
         ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::UseOlderVersionCRUDApplier);
}

// The collation check asks the coordinator's node-type cache through this.
class recordNodeTypeGetter final : public collation::SourceNodeTypeGetter {
 public:
  explicit recordNodeTypeGetter(const record::KelvaneRecord& k) : k_(k) {}
  std::pair<std::string, LabeledError> Get(const klcontext::C& ctx, const retry::Retryer&) override {
    return k_.SrcNodeType(ctx);
  }

 private:
  const record::KelvaneRecord& k_;
};

// What step 1 reads under the guard.
struct initSettings {
  std::string kelvaneID;
  source_catalog::OptTimestamp startTs;
  namespaceremap::Remap remap;
  quarnlib::option::Option<globalstate::DocumentFilter> docFilter;
};

LabeledError persistGlobalState(const record::KelvaneRecord& k, const klcontext::C& ctx,
                                const std::function<void(globalstate::GlobalState&)>& change) {
  return k.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, syncedmetadata::WriteMask::UpdateGlobalState, k.DstClient(), k.Retryer(),
      [&](const klcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs,
          testtracker::TestTracker*) -> LabeledError {
        change(*gs);
        return nullptr;
      });
}

class indexInfoArray final : public logger::LogArray {
 public:
  explicit indexInfoArray(const std::vector<indexcatalog::IndexInfo>& list) : list_(list) {}
  void MarshalLogArray(logger::Array& a) const override {
    for (const auto& info : list_) a.Object(indexcatalog::IndexInfoObject(info));
  }

 private:
  const std::vector<indexcatalog::IndexInfo>& list_;
};

}  // namespace

LabeledError InitializeCollectionsAndIndexes(const record::KelvaneRecord& k, const klcontext::C& ctx) {
  // 1. The settings and the catalog, listed while the read side is held.
  initSettings s;
  source_catalog::DBNamesAndSpecs catalog;
  LabeledError listErr;
  k.SyncedMetaData().CallWithReadData([&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
    if (rd != nullptr) s.kelvaneID = rd->KelvaneID;
    if (gs == nullptr) {
      listErr = labelederror::New("the global state is not loaded");
      return;
    }
    s.startTs = gs->ChangeStreamStartAtTs;
    std::tie(catalog, listErr) = source_catalog::GetDBNamesAndSpecs(k, ctx, k.SrcClient(), s.startTs, gs->NamespaceFilter.get());
    s.remap = gs->NamespaceRemap;
    s.docFilter = gs->DocumentFilter;
  });
  if (listErr) return listErr;

  // 2-3. Statistics start afresh, with the start time as the last applied times.
  if (LabeledError err = k.ClearStatistics(ctx)) return err;
  if (LabeledError err = k.SetAndPersistLastAppliedTs(ctx, s.kelvaneID, s.startTs)) return err;

  // 4.
  if (LabeledError err = k.ValidateORRFilterSizeWithDummyPartitions(ctx, catalog.specs)) return err;

  // 5-8. What exists on the destination.
  auto [dstNamespaces, nsErr] = cleanup::GetDstNamespacesForNonSystemDBs(k, ctx, bp::D{});
  if (nsErr) return nsErr;
  auto [remaining, dropErr] = preflight::MaybeDropAllDestinationDatabases(k, ctx, dstNamespaces);
  if (dropErr) return dropErr;
  auto [srcNamespaceSet, dstNameSet] = preflight::convertSrcDBSpecsToNamespaceSet(ctx, catalog.specs, s.remap);
  auto [conflicts, resolveErr] = preflight::MaybeResolveCollectionsBetweenSourceAndDestination(k, ctx, dstNameSet, remaining);
  (void)conflicts;
  if (resolveErr) return resolveErr;

  // 9.
  if (LabeledError err = s.remap.Validate(srcNamespaceSet)) return err;
  ctx.Logger().Debug().Msg("Successfully validated the namespace remap entry.");

  // 10.
  if (s.docFilter.IsSome()) {
    const auto& types = s.docFilter.MustGet().Types;
    for (const std::string& db : catalog.names) {
      auto it = catalog.specs.find(db);
      if (it == catalog.specs.end()) {
        return labelederror::New("no collection specifications found").WithDatabase(db);
      }
      for (const auto& spec : it->second) {
        if (LabeledError err = docfilter::FindUnsupportedCollectionError(spec->DbName, spec->CollName, types,
                                                                         spec->Options)) {
          return err;
        }
      }
    }
  }

  // 11. Recorded before the first of them is created, so that a restart can undo them.
  auto [tmpSet, tmpNames] = preflight::convertSrcDBSpecsToTempNamespaceSet(ctx, catalog.specs, s.remap);
  if (LabeledError err = persistGlobalState(
          k, ctx, [&, &tmpSet = tmpSet](globalstate::GlobalState& gs) { gs.InitializationNamespaces = tmpSet; })) {
    return err;
  }

  // 12.
  ctx.Logger().Info().Msg("Setting up sharding on the destination.");
  auto [sharding, shErr] = shard_setup::maybeSetUpSharding(k, ctx);
  if (shErr) return labelederror::Wrap(shErr, "failed to set up sharding");

  // 13.
  if (olderVersionApplier(ctx)) {
    if (LabeledError err = docconflict::DocConflict(k.DstClient(), k.Retryer())
                               .CreateAndShardDocConflictCollection(ctx, sharding.IsSharded)) {
      return labelederror::Wrap(err, "failed to create doc conflict collection");
    }
  }

  // 14.
  if (LabeledError err =
          initializeCollectionsAndIndexesHelper(k, ctx, catalog.names, sharding.ShardIDs, catalog.specs,
                                                sharding.IsSharded, s.startTs, s.kelvaneID, tmpNames, s.remap)) {
    return err;
  }

  // 15. The zones served the presplit only.
  for (const std::string& shardID : sharding.ShardIDs) {
    if (LabeledError err = shard_setup::RemoveShardFromZone(ctx, shardID, shard_setup::ZoneName(ctx, shardID), k.DstClient(), k.Retryer())) {
      return err;
    }
  }
  return nullptr;
}

LabeledError initializeCollectionsAndIndexesHelper(const record::KelvaneRecord& k, const klcontext::C& ctx,
                                                   const std::vector<std::string>& srcDBNames,
                                                   const std::vector<std::string>& shardIDs,
                                                   const source_catalog::SpecsByDB& srcDBSpecs, bool isShardable,
                                                   const source_catalog::OptTimestamp& afterClusterTime, const std::string& kelvaneID,
                                                   const preflight::TmpNamespaceMap& tmpNamespaceMap,
                                                   const namespaceremap::Remap& remap) {
  ctx.Logger().Info().Msg("Initializing all collections and indexes.");
  const retry::Retryer retryer = k.Retryer();
  const cea::LastWriteStates lastWriteStates(retryer, k.DstClient());
  const cea::CollationTranslation collationTranslation(retryer, k.DstClient());
  const bool older = olderVersionApplier(ctx);

  bool shouldBuildIndexes = true;
  std::shared_ptr<globalstate::ShardingData> shardingData;
  k.SyncedMetaData().CallWithReadData([&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
    if (gs == nullptr) return;
    shouldBuildIndexes = !(gs->BuildIndexes && *gs->BuildIndexes == "never");
    if (gs->ShardingData) shardingData = std::make_shared<globalstate::ShardingData>(*gs->ShardingData);
  });
  std::optional<sharding::SpecChecker> checker;
  if (shardingData && !shardingData->IgnoreUnusedShardingEntries) {
    checker = sharding::NewSpecChecker(shardingData->ShardingEntries);
  }

  recordNodeTypeGetter nodeTypes(k);
  globalstate::DstUUIDs initializationDstUUIDs;
  NsToIndexes nsToIndexes;
  const bp::Timestamp startTs = afterClusterTime.value_or(bp::Timestamp{});

  for (size_t i = 0; i < srcDBNames.size(); ++i) {
    const std::string& srcDBName = srcDBNames[i];
    auto specsIt = srcDBSpecs.find(srcDBName);
    if (specsIt == srcDBSpecs.end()) {
      return labelederror::New("no collection specifications found").WithDatabase(srcDBName);
    }
    if (!older) {
      if (LabeledError err = lastWriteStates.CreateAndShardLastWriteStatesCollection(ctx, isShardable, srcDBName)) {
        return err;
      }
    }
    const dbtypes::SourceDatabase srcDB = k.SrcClient().Database(srcDBName);
    const std::string dstDBName = remap.GetDstDB(srcDBName);
    const dbtypes::DestinationDatabase dstDB = k.DstClient().Database(dstDBName);

    // Databases go to the destination shards in turn.
    if (!shardIDs.empty()) {
      const std::string& primary = shardIDs[i % shardIDs.size()];
      LabeledError err = sharding::EnableShardingWithPrimaryShard(ctx, retryer, dstDBName, k.DstClient(),
                                                                  quarnlib::option::Some(primary));
      if (err && klerror::IsNamespaceExistsError(err)) {
        ctx.Logger()
            .Info()
            .AnErr("handledError", err)
            .Msg(fmt::format("DB {} is already sharded with a different primary shard.", dstDBName));
      } else if (err) {
        return labelederror::Wrapf(err, "failed to assign primary shard {} to DB {}", primary, dstDBName);
      }
    }

    for (const auto& specPtr : specsIt->second) {
      const source_catalog::ListCatalogSpecification& spec = *specPtr;
      if (LabeledError err =
              collation::ForbidShardedSpecialCollation(ctx, nodeTypes, spec.Ns, spec.Options, retryer)) {
        return err;
      }
      std::string tmpName = spec.CollName;
      if (auto dbIt = tmpNamespaceMap.find(dstDBName); dbIt != tmpNamespaceMap.end()) {
        if (auto nameIt = dbIt->second.find(spec.CollName); nameIt != dbIt->second.end()) tmpName = nameIt->second;
      }
      collection_setup::CreateFields fields;
      fields.SrcDBName = srcDBName;
      fields.DstDBName = dstDBName;
      fields.SrcCollName = spec.CollName;
      fields.DstCollName = tmpName;
      fields.CollOptions = spec.Options;
      if (LabeledError err = collection_setup::createCollectionOnDestination(k, ctx, fields)) return err;

      if (spec.Type == source_catalog::CollectionTypeView) continue;
      if (spec.Type != source_catalog::CollectionTypeCollection) {
        return labelederror::Newf("Namespace {} is of unrecognized type: {}",
                                  base::QuoteBackquote(spec.DbName + "." + spec.CollName), spec.Type);
      }
      invariant::Assert(&ctx, spec.UUID.has_value(), "spec for normal collection ({}.{}) should have a UUID",
                        spec.DbName, spec.CollName);
      const quarnlib::uuid::UUID srcUUID = *spec.UUID;

      auto [dstUUID, uerr] = collection_setup::GetCollectionUUID(k, ctx, dstDB, dbtypes::DestinationClientType, tmpName);
      if (uerr) return labelederror::Wrapf(uerr, "failed to get destination UUID for collection {}", tmpName);

      // Persisted before the rename, so that an undo finds a renamed collection by its UUID.
      initializationDstUUIDs[dstDBName][spec.CollName] = dstUUID;
      if (LabeledError err = persistInitializationUUIDs(k, ctx, initializationDstUUIDs)) return err;

      collectionutils::RenameFields rename;
      rename.DstClient = k.DstClient();
      rename.SrcDBName = srcDBName;
      rename.DstDBName = dstDBName;
      rename.DstCollName = tmpName;
      rename.NewCollName = spec.CollName;
      rename.DstCollUUID = dstUUID;
      rename.UuidMap = [&k](const klcontext::C&, const quarnlib::uuid::UUID& u) {
        for (const auto& e : k.UUIDMap().GetAllCachedEntries())
          if (e->DstUUID == u) return true;
        return false;
      };
      if (LabeledError err = collectionutils::RenameCollectionInInitialization(ctx, retryer, rename)) {
        return labelederror::NewFromErrorWithMsg(
            err, fmt::format("failed to create collection {} due to failure to rename {}", base::Quote(spec.CollName),
                             base::Quote(tmpName)));
      }

      auto [collation, cerr] = eventutil::GetCollationBson(spec.Options);
      if (cerr) {
        return labelederror::Wrapf(cerr, "failed to retrieve the collection's collation from the spec of {}",
                                   spec.CollName);
      }
      if (!collation.empty()) {
        if (older) {
          if (LabeledError err = dummyindex::CreateDummyCollationIndexForOlderSourceVersions(
                  ctx, retryer, k.DstClient(), dstDBName, spec.CollName, dstUUID)) {
            return labelederror::Wrapf(err, "failed to create simple collation dummy index for {}", spec.CollName);
          }
        } else if (LabeledError err = collationTranslation.CreateAndIndexCollationTranslationCollection(
                       ctx, srcDBName, srcUUID, collation)) {
          return labelederror::Wrapf(err, "failed to create and index the collection translation collation for {}",
                                     spec.CollName);
        }
      }

      auto [indexes, ierr] = index_setup::GetFilteredSrcCollectionIndexes(k, ctx, srcDB, spec, afterClusterTime);
      if (ierr) return ierr;
      if (LabeledError err = index_setup::InitializeIndexesOnDestination(k, ctx, srcDB, dstDB, spec, afterClusterTime,
                                                            shouldBuildIndexes, indexes)) {
        return err;
      }
      // The list handed to index creation, with the specifications it rewrote.
      if (shouldBuildIndexes) nsToIndexes[spec.Ns] = indexes;

      auto [hashedDummy, sherr] = shard_setup::MaybeShardCollectionOnDestination(k, ctx, spec.CollName, srcUUID, dstUUID, srcDB,
                                                                    dstDB, startTs, shardIDs, shouldBuildIndexes,
                                                                    indexes);
      if (sherr) return sherr;
      if (checker) checker->Remove(dstDBName, spec.CollName);

      auto [stats, serr] = collection_setup::createCollectionStats(k, ctx, srcDB, dstDB, kelvaneID, srcUUID, dstUUID, spec.CollName,
                                                 static_cast<int>(indexes.size()));
      if (serr) return serr;
      if (LabeledError err = k.AddAndPersistCollectionStats(ctx, stats)) return err;

      if (LabeledError err = initializeUUIDEntry(k, ctx, spec, hashedDummy, remap, srcUUID, dstUUID)) return err;
    }
  }

  if (checker) {
    std::vector<std::string> unused = checker->GetNamespaces();
    if (!unused.empty()) {
      return labelederror::Newf(
          "\"ignoreUnusedShardingEntries\" was not specified, but we found unused entries ([{}]) in \"sharding\" while "
          "running. This indicates that those were renamed or deleted since /start. Please see documentation on how "
          "to ensure that collection copy has started before renaming collections in \"sharding\".",
          fmt::join(unused, " "));
    }
  }
  logNamespacesWithIndexes(ctx, nsToIndexes);
  return nullptr;
}

LabeledError initializeUUIDEntry(const record::KelvaneRecord& k, const klcontext::C& ctx, const source_catalog::ListCatalogSpecification& spec,
                                 bool didCreateHashedDummyShardKeyIndex, const namespaceremap::Remap& remap,
                                 const quarnlib::uuid::UUID& srcUUID, const quarnlib::uuid::UUID& dstUUID) {
  auto [collation, cerr] = eventutil::GetCollationBson(spec.Options);
  if (cerr) return cerr;
  auto [capped, perr] = globalstate::GetCappedCollectionOptions(spec.Options, spec.CollName);
  if (perr) return perr;
  globalstate::UUIDEntry entry;
  entry.SrcUUID = srcUUID;
  entry.DstUUID = dstUUID;
  entry.Collation = std::move(collation);
  entry.CappedSpec = std::move(capped);
  entry.SrcDBName = spec.DbName;
  entry.DstDBName = remap.GetDstDB(spec.DbName);
  entry.SrcCollName = spec.CollName;
  entry.DstCollName = spec.CollName;
  entry.ShouldKeepDummyShardKeyIndex = true;
  const std::string text = entry.String();
  if (!k.UUIDMap().InsertCachedEntry(ctx, std::move(entry))) {
    return labelederror::Newf("found existing cached UUID entry {} when none was expected", text);
  }
  if (didCreateHashedDummyShardKeyIndex) k.UUIDMap().TrackDummyShardKeyIndexCacheOnly(ctx, srcUUID);
  return nullptr;
}

LabeledError persistInitializationUUIDs(const record::KelvaneRecord& k, const klcontext::C& ctx,
                                        const globalstate::DstUUIDs& initializationDstUUIDs) {
  return persistGlobalState(
      k, ctx, [&](globalstate::GlobalState& gs) { gs.InitializationDstUUIDs = initializationDstUUIDs; });
}

void logNamespacesWithIndexes(const klcontext::C& ctx, const NsToIndexes& nsToIndexes) {
  const size_t numNamespaces = nsToIndexes.size();
  size_t numIndexes = 0;
  for (const auto& [ns, list] : nsToIndexes) numIndexes += list.size();
  ctx.Logger().Info().Msg(fmt::format("Created {} destination {} with {} total {}{}", numNamespaces,
                                      numNamespaces == 1 ? "collection" : "collections", numIndexes,
                                      numIndexes == 1 ? "index" : "indexes",
                                      numNamespaces != 0 ? "; logging them below." : "."));
  size_t k = 0;
  for (const auto& [ns, list] : nsToIndexes) {
    ++k;
    ctx.Logger()
        .Info()
        .Str("namespace", ns)
        .Int64("numIndexes", static_cast<int64_t>(list.size()))
        .Array("indexes", indexInfoArray(list))
        .Msg(fmt::format("Namespace {} / {}.", k, numNamespaces));
  }
}

}  // namespace kelvane::prep::init_phase

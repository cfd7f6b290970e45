/*
 * Prepares the destination for the copy: it reads the settings and the source catalog, deals with
 * what already exists on the destination, sets up sharding, and then creates the source's
 * collections with their indexes. InitializeCollectionsAndIndexes runs the steps that concern the
 * whole sync and passes their results on as a CollectionsInit. The helper drives a single
 * collectionsInitializer over the databases, which gathers the created UUIDs, the index lists and
 * the unmet sharding entries as it goes. Temporary names and destination UUIDs are persisted
 * before the steps that depend on them, so that an interrupted phase can be undone. The first
 * error ends the phase.
 */
#include "kelvane/prep/init_phase/init_phase.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/access/collections/options.h"
#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/checks/collation.h"
#include "kelvane/prep/checks/document_filter.h"
#include "kelvane/prep/cleanup/cleanup.h"
#include "kelvane/prep/collection_setup/create.h"
#include "kelvane/prep/index_setup/index_init.h"
#include "kelvane/prep/shard_setup/shard_collection.h"
#include "kelvane/prep/shard_setup/zones.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "kelvane/state/replay_stores/collation_translation.h"
#include "kelvane/state/replay_stores/conflicts.h"
#include "kelvane/state/replay_stores/last_write_states.h"

namespace kelvane::prep::init_phase {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

namespace {

// Absent version flags count as the newer applier. The answer decides which helper data is
// created: the conflict collection and dummy collation indexes for the older applier,
// last-write-state and collation translation collections for the newer one.
bool olderVersionApplier(const opcontext::C& ctx) {
  return ctx.VersionFlags() != nullptr &&
         ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::UseOlderVersionCRUDApplier);
}

// The collation check asks the coordinator's node-type cache through this.
class recordNodeTypeGetter final : public prep::checks::SourceNodeTypeGetter {
 public:
  explicit recordNodeTypeGetter(const record::KelvaneRecord& k) : k_(k) {}
  // The retryer goes unused, as SrcNodeType takes just the context.
  std::pair<std::string, LabeledError> Get(const opcontext::C& ctx, const retry::Retryer&) override {
    return k_.SrcNodeType(ctx);
  }

 private:
  const record::KelvaneRecord& k_;
};

// What step 1 reads under the guard.
struct initSettings {
  // Stays empty when there is no resume data; unlike a missing global state, that does not stop
  // the phase.
  std::string kelvaneID;
  source_catalog::OptTimestamp startTs;
  // The remap and the document filter are copied, because later steps use them after the read
  // access has ended.
  state::namespaces::Remap remap;
  quarnlib::option::Option<state::globalstate::DocumentFilter> docFilter;
};

// Applies the change to the global state and persists it in one guarded call. The inner callback
// reports success unconditionally, so an error returned here comes from the guarded call itself
// and not from the change.
LabeledError persistGlobalState(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                const std::function<void(state::globalstate::GlobalState&)>& change) {
  return k.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateGlobalState, k.DstClient(), k.Retryer(),
      [&](const opcontext::C&, state::resumedata::ResumeData*, state::globalstate::GlobalState* gs,
          testtracker::TestTracker*) -> LabeledError {
        change(*gs);
        return nullptr;
      });
}

class indexInfoArray final : public logger::LogArray {
 public:
  // Keeps a reference, so the list must outlive the log statement that the array is passed to.
  explicit indexInfoArray(const std::vector<prep::indexes::IndexInfo>& list) : list_(list) {}
  void MarshalLogArray(logger::Array& a) const override {
    for (const auto& info : list_) a.Object(prep::indexes::IndexInfoObject(info));
  }

 private:
  const std::vector<prep::indexes::IndexInfo>& list_;
};

}  // namespace

// The order of the steps carries the safety of the phase: the destination is examined and the
// settings are checked before the temporary names are recorded, and the names are recorded before
// any source collection is created under them. A failing step returns at once and the later ones
// do not run.
LabeledError InitializeCollectionsAndIndexes(const record::KelvaneRecord& k, const opcontext::C& ctx) {
  // 1. The settings and the catalog, listed while the read side is held.
  initSettings s;
  source_catalog::DBNamesAndSpecs catalog;
  LabeledError listErr;
  // Listing inside the callback ties the catalog to the same global state that supplies the start
  // time and the filter, and lets the filter be passed as a plain pointer. The callback returns
  // nothing, so its error travels out through listErr and is checked after the call.
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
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
  // The conflict check below gets what this call hands back, not the first listing, so that it
  // works on the destination as it stands after any drop.
  auto [remaining, dropErr] = preflight::MaybeDropAllDestinationDatabases(k, ctx, dstNamespaces);
  if (dropErr) return dropErr;
  // Yields two sets: the source names, against which the remap is validated in step 9, and the
  // names after remapping, which are compared with the destination's.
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
        if (LabeledError err = prep::checks::FindUnsupportedCollectionError(spec->DbName, spec->CollName, types,
                                                                         spec->Options)) {
          return err;
        }
      }
    }
  }

  // 11. Recorded before the first of them is created, so that a restart can undo them.
  auto [tmpSet, tmpNames] = preflight::convertSrcDBSpecsToTempNamespaceSet(ctx, catalog.specs, s.remap);
  // The init-capture gives the lambda an ordinary reference to the structured binding, which
  // lambdas could not capture by name before C++20.
  if (LabeledError err = persistGlobalState(
          k, ctx, [&, &tmpSet = tmpSet](state::globalstate::GlobalState& gs) { gs.InitializationNamespaces = tmpSet; })) {
    return err;
  }

  // 12.
  ctx.Logger().Info().Msg("Setting up sharding on the destination.");
  // The shard IDs are used three times below: for the choice of primary shards, for sharding the
  // collections and for removing the zones. An empty list makes the first and the last do nothing.
  auto [sharding, shErr] = shard_setup::maybeSetUpSharding(k, ctx);
  if (shErr) return labelederror::Wrap(shErr, "failed to set up sharding");

  // 13.
  if (olderVersionApplier(ctx)) {
    if (LabeledError err = state::replay_stores::DocConflict(k.DstClient(), k.Retryer())
                               .CreateAndShardDocConflictCollection(ctx, sharding.IsSharded)) {
      return labelederror::Wrap(err, "failed to create doc conflict collection");
    }
  }

  // 14.
  const CollectionsInit in{catalog.names, catalog.specs, sharding.ShardIDs, sharding.IsSharded,
                           s.startTs, s.kelvaneID, tmpNames, s.remap};
  if (LabeledError err = initializeCollectionsAndIndexesHelper(k, ctx, in)) return err;

  // 15. The zones served the presplit only.
  for (const std::string& shardID : sharding.ShardIDs) {
    // Runs after the helper has finished with all the collections, because sharding them is what
    // uses the zones.
    if (LabeledError err = shard_setup::RemoveShardFromZone(ctx, shardID, shard_setup::ZoneName(ctx, shardID), k.DstClient(), k.Retryer())) {
      return err;
    }
  }
  return nullptr;
}

namespace {

// The per-database and per-collection steps of the loop, and what they carry from one collection to the next:
// the records of created collections and of indexes, and the sharding entries not yet met.
class collectionsInitializer {
 public:
  // Reads the settings once, so that the whole loop works with the same values. Without a global
  // state the defaults hold: indexes are built and no sharding entries are checked.
  collectionsInitializer(const record::KelvaneRecord& k, const opcontext::C& ctx, const CollectionsInit& in)
      : k_(k),
        ctx_(ctx),
        in_(in),
        retryer_(k.Retryer()),
        lastWriteStates_(retryer_, k.DstClient()),
        collationTranslation_(retryer_, k.DstClient()),
        older_(olderVersionApplier(ctx)),
        nodeTypes_(k),
        startTs_(in.afterClusterTime.value_or(bp::Timestamp{})) {
    std::shared_ptr<state::globalstate::ShardingData> shardingData;
    k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
      if (gs == nullptr) return;
      // Just the value "never" turns index building off; an absent setting or any other value
      // leaves it on.
      shouldBuildIndexes_ = !(gs->BuildIndexes && *gs->BuildIndexes == "never");
      // A copy, because the checker is built from it after the read access has ended.
      if (gs->ShardingData) shardingData = std::make_shared<state::globalstate::ShardingData>(*gs->ShardingData);
    });
    if (shardingData && !shardingData->IgnoreUnusedShardingEntries) {
      // The checker starts with all requested entries and loses one for each collection met, so
      // what is left at the end was unused. It stays absent when unused entries are to be ignored.
      checker_ = access::sharding::NewSpecChecker(shardingData->ShardingEntries);
    }
  }

  // The i-th source database: its last-write-state collection, its primary shard, then its collections.
  LabeledError initializeDatabase(size_t i) {
    const std::string& srcDBName = in_.srcDBNames[i];
    auto specsIt = in_.srcDBSpecs.find(srcDBName);
    if (specsIt == in_.srcDBSpecs.end()) {
      return labelederror::New("no collection specifications found").WithDatabase(srcDBName);
    }
    if (!older_) {
      if (LabeledError err = lastWriteStates_.CreateAndShardLastWriteStatesCollection(ctx_, in_.isShardable, srcDBName)) {
        return err;
      }
    }
    const std::string dstDBName = in_.remap.GetDstDB(srcDBName);
    // Comes before the first collection is created, because creating a collection would also
    // create the database and let the server choose its primary shard.
    if (LabeledError err = assignPrimaryShard(i, dstDBName)) return err;
    const dbNames names{srcDBName, dstDBName, k_.SrcClient().Database(srcDBName), k_.DstClient().Database(dstDBName)};
    for (const auto& spec : specsIt->second) {
      if (LabeledError err = initializeNamespace(names, *spec)) return err;
    }
    return nullptr;
  }

  // A sharding entry of the start request that named no collection of the catalog is refused.
  LabeledError checkEveryShardingEntryWasUsed() const {
    if (!checker_) return nullptr;
    // Meaningful only after the last database: earlier, entries for collections still to come
    // would be reported as unused.
    std::vector<std::string> unused = checker_->GetNamespaces();
    if (unused.empty()) return nullptr;
    return labelederror::Newf(
        "\"ignoreUnusedShardingEntries\" was not specified, but we found unused entries ([{}]) in \"sharding\" while "
        "running. This indicates that those were renamed or deleted since /start. Please see documentation on how "
        "to ensure that collection copy has started before renaming collections in \"sharding\".",
        fmt::join(unused, " "));
  }

  const NsToIndexes& nsToIndexes() const { return nsToIndexes_; }

 private:
  struct dbNames {
    // The names are references to strings held by initializeDatabase, so a dbNames must not be
    // kept beyond that call.
    const std::string& src;
    const std::string& dst;
    access::handles::SourceDatabase srcDB;
    access::handles::DestinationDatabase dstDB;
  };

  // Databases go to the destination shards in turn.
  LabeledError assignPrimaryShard(size_t i, const std::string& dstDBName) const {
    // No shard IDs means there is nothing to assign, and the database is left to come into being
    // with its first collection.
    if (in_.shardIDs.empty()) return nullptr;
    // With three shards and five databases the indexes are 0, 1, 2, 0, 1. The position in the list
    // of source databases decides, so the same lists give the same assignment.
    const std::string& primary = in_.shardIDs[i % in_.shardIDs.size()];
    LabeledError err = access::sharding::EnableShardingWithPrimaryShard(ctx_, retryer_, dstDBName, k_.DstClient(),
                                                                quarnlib::option::Some(primary));
    // The database may already have another primary shard. That placement is accepted and logged,
    // since the assignment spreads the load and the copy does not depend on it.
    if (err && errors::IsNamespaceExistsError(err)) {
      ctx_.Logger()
          .Info()
          .AnErr("handledError", err)
          .Msg(fmt::format("DB {} is already sharded with a different primary shard.", dstDBName));
      return nullptr;
    }
    if (err) return labelederror::Wrapf(err, "failed to assign primary shard {} to DB {}", primary, dstDBName);
    return nullptr;
  }

  // One catalog entry: a view is only created; a collection is created under its temporary name, renamed, and
  // given its collation records, indexes, sharding, statistics and UUID map entry.
  LabeledError initializeNamespace(const dbNames& db, const source_catalog::ListCatalogSpecification& spec) {
    // Stands before the creation, so that a refused collection leaves nothing behind on the
    // destination.
    if (LabeledError err = prep::checks::ForbidShardedSpecialCollation(ctx_, nodeTypes_, spec.Ns, spec.Options, retryer_)) {
      return err;
    }
    const std::string tmpName = temporaryName(db.dst, spec.CollName);
    collection_setup::CreateFields fields;
    fields.SrcDBName = db.src;
    fields.DstDBName = db.dst;
    fields.SrcCollName = spec.CollName;
    fields.DstCollName = tmpName;
    fields.CollOptions = spec.Options;
    if (LabeledError err = collection_setup::createCollectionOnDestination(k_, ctx_, fields)) return err;

    // A view leaves here, before the rename, so the name it was created under is final. It also
    // gets no index list, statistics or UUID map entry.
    if (spec.Type == source_catalog::CollectionTypeView) return nullptr;
    if (spec.Type != source_catalog::CollectionTypeCollection) {
      return labelederror::Newf("Namespace {} is of unrecognized type: {}",
                                base::QuoteBackquote(spec.DbName + "." + spec.CollName), spec.Type);
    }
    invariant::Assert(&ctx_, spec.UUID.has_value(), "spec for normal collection ({}.{}) should have a UUID",
                      spec.DbName, spec.CollName);
    const quarnlib::uuid::UUID srcUUID = *spec.UUID;

    // Looked up under the temporary name, as the rename has not happened yet. A rename keeps the
    // UUID, so the value stays valid for the steps after it.
    auto [dstUUID, uerr] =
        collection_setup::GetCollectionUUID(k_, ctx_, db.dstDB, access::handles::DestinationClientType, tmpName);
    if (uerr) return labelederror::Wrapf(uerr, "failed to get destination UUID for collection {}", tmpName);
    // The rename has to come first of these three, because the later steps address the collection
    // by its final name.
    if (LabeledError err = renameToFinalName(db, spec.CollName, tmpName, dstUUID)) return err;
    if (LabeledError err = recordCollation(db, spec, srcUUID, dstUUID)) return err;
    return initializeIndexesShardingAndStats(db, spec, srcUUID, dstUUID);
  }

  // The name the collection is created under: the temporary one recorded before the phase began.
  std::string temporaryName(const std::string& dstDBName, const std::string& collName) const {
    // The map is keyed by the destination database and then by the collection's own name. Without
    // an entry the collection's own name is returned, which suits a view, as it is not renamed
    // later.
    if (auto dbIt = in_.tmpNamespaceMap.find(dstDBName); dbIt != in_.tmpNamespaceMap.end()) {
      if (auto nameIt = dbIt->second.find(collName); nameIt != dbIt->second.end()) return nameIt->second;
    }
    return collName;
  }

  LabeledError renameToFinalName(const dbNames& db, const std::string& collName, const std::string& tmpName,
                                 const quarnlib::uuid::UUID& dstUUID) {
    // Persisted before the rename, so that an undo finds a renamed collection by its UUID.
    initializationDstUUIDs_[db.dst][collName] = dstUUID;
    // The map holds the collections of earlier calls too, and the whole of it is written each
    // time, so the persisted record grows by one collection per rename.
    if (LabeledError err = persistInitializationUUIDs(k_, ctx_, initializationDstUUIDs_)) return err;

    access::collections::RenameFields rename;
    rename.DstClient = k_.DstClient();
    rename.SrcDBName = db.src;
    rename.DstDBName = db.dst;
    rename.DstCollName = tmpName;
    rename.NewCollName = collName;
    rename.DstCollUUID = dstUUID;
    // Answers from the cached UUID map and cannot fail. The entry for this collection is inserted
    // at the very end, by initializeUUIDEntry, so it is not expected to be there yet. Capturing k
    // alone keeps the callback independent of this object.
    rename.UuidMap = [&k = k_](const opcontext::C&, const quarnlib::uuid::UUID& u) {
      return std::pair<bool, LabeledError>{k.UUIDMap().HasCachedDstUUID(u), nullptr};
    };
    if (LabeledError err = access::collections::RenameCollectionInInitialization(ctx_, retryer_, rename)) {
      return labelederror::NewFromErrorWithMsg(
          err, fmt::format("failed to create collection {} due to failure to rename {}", base::Quote(collName),
                           base::Quote(tmpName)));
    }
    return nullptr;
  }

  // A collection with a collation: a dummy index with the simple collation for the older applier, else its
  // entry in the collation translation collection.
  LabeledError recordCollation(const dbNames& db, const source_catalog::ListCatalogSpecification& spec,
                               const quarnlib::uuid::UUID& srcUUID, const quarnlib::uuid::UUID& dstUUID) const {
    auto [collation, cerr] = access::collections::GetCollationBson(spec.Options);
    if (cerr) {
      return labelederror::Wrapf(cerr, "failed to retrieve the collection's collation from the spec of {}",
                                 spec.CollName);
    }
    // Without a collation neither kind of record is needed.
    if (collation.empty()) return nullptr;
    if (older_) {
      if (LabeledError err = access::placeholder_indexes::CreateDummyCollationIndexForOlderSourceVersions(
              ctx_, retryer_, k_.DstClient(), db.dst, spec.CollName, dstUUID)) {
        return labelederror::Wrapf(err, "failed to create simple collation dummy index for {}", spec.CollName);
      }
      return nullptr;
    }
    // Keyed by the source database and the source UUID, whereas the dummy index above is placed on
    // the destination collection and takes its UUID.
    if (LabeledError err =
            collationTranslation_.CreateAndIndexCollationTranslationCollection(ctx_, db.src, srcUUID, collation)) {
      return labelederror::Wrapf(err, "failed to create and index the collection translation collation for {}",
                                 spec.CollName);
    }
    return nullptr;
  }

  // Index creation, sharding, statistics and the map entry share one index list and run in this
  // order. The list is read as of the start time, and index creation may rewrite its
  // specifications, so the later steps see the rewritten ones.
  LabeledError initializeIndexesShardingAndStats(const dbNames& db, const source_catalog::ListCatalogSpecification& spec,
                                                 const quarnlib::uuid::UUID& srcUUID,
                                                 const quarnlib::uuid::UUID& dstUUID) {
    auto [indexes, ierr] = index_setup::GetFilteredSrcCollectionIndexes(k_, ctx_, db.srcDB, spec, in_.afterClusterTime);
    if (ierr) return ierr;
    if (LabeledError err = index_setup::InitializeIndexesOnDestination(k_, ctx_, db.srcDB, db.dstDB, spec,
                                                                       in_.afterClusterTime, shouldBuildIndexes_,
                                                                       indexes)) {
      return err;
    }
    // The list handed to index creation, with the specifications it rewrote.
    if (shouldBuildIndexes_) nsToIndexes_[spec.Ns] = indexes;

    // Comes after index creation and receives the index list. The flag it returns says whether a
    // hashed dummy shard key index was made, which initializeUUIDEntry then tracks.
    auto [hashedDummy, sherr] = shard_setup::MaybeShardCollectionOnDestination(
        k_, ctx_, spec.CollName, srcUUID, dstUUID, db.srcDB, db.dstDB, startTs_, in_.shardIDs, shouldBuildIndexes_,
        indexes);
    if (sherr) return sherr;
    // Entries are matched by the destination database name. Views return before this point, so an
    // entry that names a view stays in the checker and is refused at the end.
    if (checker_) checker_->Remove(db.dst, spec.CollName);

    // The index count is that of the filtered source list, even when the building of indexes is
    // turned off.
    auto [stats, serr] = collection_setup::createCollectionStats(k_, ctx_, db.srcDB, db.dstDB, in_.kelvaneID, srcUUID,
                                                                 dstUUID, spec.CollName,
                                                                 static_cast<int>(indexes.size()));
    if (serr) return serr;
    if (LabeledError err = k_.AddAndPersistCollectionStats(ctx_, stats)) return err;
    // Placed last, so that a collection enters the UUID map after its other steps have succeeded.
    return initializeUUIDEntry(k_, ctx_, spec, hashedDummy, in_.remap, srcUUID, dstUUID);
  }

  const record::KelvaneRecord& k_;
  const opcontext::C& ctx_;
  const CollectionsInit& in_;
  // Must stay declared ahead of lastWriteStates_ and collationTranslation_, which are constructed
  // from it: C++ initialises members in the order of their declaration, not in that of the
  // initialiser list.
  const retry::Retryer retryer_;
  const state::replay_stores::LastWriteStates lastWriteStates_;
  const state::replay_stores::CollationTranslation collationTranslation_;
  const bool older_;
  recordNodeTypeGetter nodeTypes_;
  const bp::Timestamp startTs_;
  bool shouldBuildIndexes_ = true;
  std::optional<access::sharding::SpecChecker> checker_;
  state::globalstate::DstUUIDs initializationDstUUIDs_;
  // Filled just when indexes are built, and read once, for the closing log lines.
  NsToIndexes nsToIndexes_;
};

}  // namespace

LabeledError initializeCollectionsAndIndexesHelper(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                   const CollectionsInit& in) {
  ctx.Logger().Info().Msg("Initializing all collections and indexes.");
  // One object serves all databases, because the UUID record and the sharding checker accumulate
  // across them.
  collectionsInitializer init(k, ctx, in);
  for (size_t i = 0; i < in.srcDBNames.size(); ++i) {
    if (LabeledError err = init.initializeDatabase(i)) return err;
  }
  if (LabeledError err = init.checkEveryShardingEntryWasUsed()) return err;
  logNamespacesWithIndexes(ctx, init.nsToIndexes());
  return nullptr;
}

LabeledError initializeUUIDEntry(const record::KelvaneRecord& k, const opcontext::C& ctx, const source_catalog::ListCatalogSpecification& spec,
                                 bool didCreateHashedDummyShardKeyIndex, const state::namespaces::Remap& remap,
                                 const quarnlib::uuid::UUID& srcUUID, const quarnlib::uuid::UUID& dstUUID) {
  // Both options are parsed before the map is touched, so a malformed specification leaves no
  // entry behind.
  auto [collation, cerr] = access::collections::GetCollationBson(spec.Options);
  if (cerr) return cerr;
  auto [capped, perr] = state::globalstate::GetCappedCollectionOptions(spec.Options, spec.CollName);
  if (perr) return perr;
  state::globalstate::UUIDEntry entry;
  entry.SrcUUID = srcUUID;
  entry.DstUUID = dstUUID;
  entry.Collation = std::move(collation);
  entry.CappedSpec = std::move(capped);
  entry.SrcDBName = spec.DbName;
  // The remap changes the database name alone; the collection keeps its name on both sides.
  entry.DstDBName = remap.GetDstDB(spec.DbName);
  entry.SrcCollName = spec.CollName;
  entry.DstCollName = spec.CollName;
  entry.ShouldKeepDummyShardKeyIndex = true;
  // Taken before the entry is moved into the map, since the error message below still needs its
  // text.
  const std::string text = entry.String();
  if (!k.UUIDMap().InsertCachedEntry(ctx, std::move(entry))) {
    return labelederror::Newf("found existing cached UUID entry {} when none was expected", text);
  }
  // Follows the insertion and uses the source UUID, the key that links the mark to the new entry.
  if (didCreateHashedDummyShardKeyIndex) k.UUIDMap().TrackDummyShardKeyIndexCacheOnly(ctx, srcUUID);
  return nullptr;
}

// Replaces the stored map as a whole, so the caller must pass the UUIDs of the earlier collections
// along with the new one.
LabeledError persistInitializationUUIDs(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                        const state::globalstate::DstUUIDs& initializationDstUUIDs) {
  return persistGlobalState(
      k, ctx, [&](state::globalstate::GlobalState& gs) { gs.InitializationDstUUIDs = initializationDstUUIDs; });
}

// Two namespaces with 3 and 1 indexes give "Created 2 destination collections with 4 total
// indexes; logging them below.", followed by one line for each. When index building is off the map
// is empty, so the summary reports 0 collections and ends with a full stop, whatever was created.
void logNamespacesWithIndexes(const opcontext::C& ctx, const NsToIndexes& nsToIndexes) {
  const size_t numNamespaces = nsToIndexes.size();
  size_t numIndexes = 0;
  for (const auto& [ns, list] : nsToIndexes) numIndexes += list.size();
  ctx.Logger().Info().Msg(fmt::format("Created {} destination {} with {} total {}{}", numNamespaces,
                                      numNamespaces == 1 ? "collection" : "collections", numIndexes,
                                      numIndexes == 1 ? "index" : "indexes",
                                      numNamespaces != 0 ? "; logging them below." : "."));
  // Counts from 1 for the reader, so the last line reads "Namespace 2 / 2."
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

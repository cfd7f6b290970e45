/*
 * Clears the destination before collections are created there. The source catalog first becomes
 * namespace sets, with databases remapped and, in one variant, collections given temporary names.
 * The destination is then either dropped database by database, when the global state asks for it,
 * or kept, in which case an interrupted run is undone and the remaining names are compared with
 * the source's. A set paired with an error means something only once that error has been checked.
 * The global state is read and copied here, never written, and the first failed step stops the
 * work with earlier drops left in place.
 */
#include "kelvane/prep/preflight/preflight.h"

#include <fmt/format.h>

#include <optional>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/prep/cleanup/cleanup.h"
#include "kelvane/prep/estimates/estimates.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"

namespace kelvane::prep::preflight {

using labelederror::LabeledError;
using state::namespaces::NamespaceSet;

namespace {

constexpr std::string_view kIndexCorrectionCollName = "indexCorrection";

// Missing version flags count as off, so the steps that depend on one are skipped.
bool globalFlagOn(const opcontext::C& ctx, versionflags::GlobalVersionFlag f) {
  return ctx.VersionFlags() != nullptr && ctx.VersionFlags()->IsEnabled(f);
}

void logDuplicateNamespace(const opcontext::C& ctx, const std::string& db, const std::string& coll) {
  ctx.Logger()
      .Info()
      .Str("database", db)
      .Str("collection", coll)
      .Msg("Found duplicate namespace on the source cluster. This is likely due to ongoing rename operations. "
           "Ignoring and continuing.");
}

}  // namespace

// Only the database is remapped; the collection keeps its name. With database a mapped to b,
// collection c gives a.c in the first set and b.c in the second. Checking the second set alone for
// duplicates is enough, because a pair repeated in the source set also repeats after remapping.
// Two source databases mapped to one destination database can meet there too.
std::pair<NamespaceSet, NamespaceSet> convertSrcDBSpecsToNamespaceSet(const opcontext::C& ctx,
                                                                      const source_catalog::SpecsByDB& dbSpecs,
                                                                      const state::namespaces::Remap& nsr) {
  NamespaceSet src;
  NamespaceSet dst;
  for (const auto& [db, specs] : dbSpecs) {
    const std::string dstDB = nsr.GetDstDB(db);
    for (const auto& spec : specs) {
      src.Add(db, spec->CollName);
      if (!dst.Add(dstDB, spec->CollName)) logDuplicateNamespace(ctx, dstDB, spec->CollName);
    }
  }
  return {src, dst};
}

// The map leads from destination database and final collection name to the name used during
// creation. A spec without a UUID keeps its own name, which therefore appears unchanged in both
// results. If a listing holds one collection name twice under different UUIDs, the later spec's
// temporary name replaces the earlier one in the map.
std::pair<NamespaceSet, TmpNamespaceMap> convertSrcDBSpecsToTempNamespaceSet(const opcontext::C& ctx,
                                                                            const source_catalog::SpecsByDB& dbSpecs,
                                                                            const state::namespaces::Remap& nsr) {
  NamespaceSet tmp;
  TmpNamespaceMap names;
  for (const auto& [db, specs] : dbSpecs) {
    const std::string dstDB = nsr.GetDstDB(db);
    for (const auto& spec : specs) {
      const std::string tmpName = spec->UUID
                                      ? access::collections::GetCollTempName(ctx.GetMigrationName(), *spec->UUID)
                                      : spec->CollName;
      names[dstDB][spec->CollName] = tmpName;
      if (!tmp.Add(dstDB, tmpName)) logDuplicateNamespace(ctx, dstDB, tmpName);
    }
  }
  return {tmp, std::move(names)};
}

// Returns the destination namespaces that still have to be resolved: the input unchanged when the
// drop is not requested or there is no global state, and an empty set after a drop.
std::pair<NamespaceSet, LabeledError> MaybeDropAllDestinationDatabases(const record::KelvaneRecord& k,
                                                                      const opcontext::C& ctx,
                                                                      const NamespaceSet& dstNamespaceSet) {
  bool dropAll = false;
  // Only the flag is copied out under the guard, so the drops below run outside the read callback.
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    dropAll = gs != nullptr && gs->DropAllDestinationData;
  });
  if (!dropAll) return {dstNamespaceSet, nullptr};
  if (dstNamespaceSet.IsEmpty()) {
    ctx.Logger().Info().Msg("Found no pre-existing databases to drop on the destination.");
    return {NamespaceSet(), nullptr};
  }
  auto [sharded, serr] = access::cluster::IsShardedCluster(ctx, k.DstClient(), k.Retryer());
  if (serr) return {NamespaceSet(), labelederror::Wrap(serr, "failed to check destination cluster type")};

  NamespaceSet toDrop = dstNamespaceSet;
  if (sharded && globalFlagOn(ctx, versionflags::GlobalVersionFlag::DropDatabasesUsingConfigDatabaseCollection)) {
    // Older routers may keep databases that hold no collection; config.databases names them all.
    auto [names, nerr] = estimates::GetDatabaseNamesFromConfigDatabaseCollection(ctx, k.DstClient(), k.Retryer());
    if (nerr) return {NamespaceSet(), nerr};
    // The names from config.databases replace the listed ones rather than adding to them. A
    // repeated name ends the call before anything has been dropped.
    toDrop = NamespaceSet();
    for (const std::string& name : names) {
      if (!toDrop.Add(name, "")) {
        return {NamespaceSet(),
                labelederror::Newf("got a duplicate database name ({}) from the config.databases collection", name)};
      }
    }
  }
  const std::vector<std::string> dbs = toDrop.GetDatabases();
  const std::string listed = toDrop.StringOfDatabases();
  ctx.Logger().Info().Msgf("Dropping {} pre-existing databases on the destination: {}", dbs.size(), listed);
  for (const std::string& db : dbs) {
    if (LabeledError err = dropPreExistingDatabase(k, ctx, db, sharded)) return {NamespaceSet(), err};
  }
  ctx.Logger().Info().Msgf("Dropped {} pre-existing databases on the destination: {}", dbs.size(), listed);
  return {NamespaceSet(), nullptr};
}

// A database that is already gone counts as dropped, which also covers a retry after a drop whose
// reply was lost. Any other error that outlasts the retries is returned.
LabeledError dropPreExistingDatabase(const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& db,
                                     bool isDstSharded) {
  access::handles::DestinationDatabase handle = k.DstClient().Database(db);
  LabeledError err = k.Retryer()
                         .WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(db)
                         .RunForTransientErrorsOnly(ctx, "Dropping pre-existing database on destination.",
                                                    [&](const opcontext::C& actx, retry::State&) {
                                                      return handle.Drop(actx);
                                                    });
  if (err && errors::GetErrorCode(err) != errors::NamespaceNotFound) {
    return labelederror::Wrap(err, "failed to drop all pre-existing databases on the destination");
  }
  // Reached after a NamespaceNotFound as well, so the router flush does not depend on this call
  // having removed the database itself.
  if (isDstSharded && globalFlagOn(ctx, versionflags::GlobalVersionFlag::RunFlushRouterConfigAfterDrop)) {
    if (LabeledError ferr = access::sharding::RunFlushRouterConfig(ctx, k.Retryer(), k.DstClient(), db)) {
      return labelederror::Wrap(
          ferr, "failed to RunFlushRouterConfig after dropping all pre-existing databases on the destination");
    }
  }
  return nullptr;
}

// The undo has to come before the listing; otherwise the leftovers of an interrupted run would be
// reported as conflicts. The destination set passed in serves only for the empty check and the
// logged count, since the undo may have made it stale. Conflicting names come back together with
// the error, while other failures return an empty set.
std::pair<NamespaceSet, LabeledError> MaybeResolveCollectionsBetweenSourceAndDestination(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const NamespaceSet& srcNamespaceSet,
    const NamespaceSet& dstNamespaceSet) {
  if (dstNamespaceSet.IsEmpty()) return {NamespaceSet(), nullptr};
  ctx.Logger().Info().Msgf("Found {} destination collections. Resolving them against source collections.",
                           dstNamespaceSet.NumCollections());
  if (LabeledError err = maybeUndoPreviousInitializationAttempt(k, ctx)) return {NamespaceSet(), err};
  // The empty filter takes in views as well as collections, so either kind can conflict.
  auto [existing, lerr] = cleanup::GetDstNamespacesForNonSystemDBs(k, ctx, quarn::bson::primitive::D{});
  if (lerr) {
    return {NamespaceSet(), labelederror::Wrap(lerr, "could not get destination namespaces to check against source "
                                                     "namespaces for conflicts")};
  }
  ctx.Logger().Info().Msg("Checking for conflicts between source namespaces and pre-existing destination namespaces.");
  // Names are compared exactly as passed in; no remapping happens here.
  NamespaceSet conflicts = srcNamespaceSet.Intersection(existing);
  if (!conflicts.IsEmpty()) {
    return {conflicts, labelederror::Wrapf(access::collections::NamespaceConflictError(),
                                           "found {} conflicting namespaces between the source and the destination: {}",
                                           conflicts.NumCollections(), conflicts.String())};
  }
  ctx.Logger().Info().Msg("No conflicts detected between source namespaces and pre-existing destination namespaces.");
  return {NamespaceSet(), nullptr};
}

// Works from two records of the interrupted run. Recorded names are dropped by name, and
// collections that already carry their final name are dropped with their UUID, because a final
// name alone cannot tell them from a user's collection.
LabeledError maybeUndoPreviousInitializationAttempt(const record::KelvaneRecord& k, const opcontext::C& ctx) {
  NamespaceSet previous;
  state::globalstate::DstUUIDs renamed;
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    if (gs == nullptr) return;
    // A copy of the members: the global state's set is shared with its record.
    for (const auto& ns : gs->InitializationNamespaces.GetNamespaces()) previous.Add(ns.Database, ns.Collection);
    renamed = gs->InitializationDstUUIDs;
  });
  // The recorded names decide whether there is anything to undo; without them the UUID record is
  // not consulted. A missing global state ends here too.
  if (previous.IsEmpty()) return nullptr;

  // Added only after the empty check, which could otherwise never succeed. Three recorded names,
  // for example, make four candidates in the log line below.
  previous.Add(ctx.GetMetadataDBName(), kIndexCorrectionCollName);
  const std::vector<state::namespaces::Namespace> byName = previous.GetNamespaces();
  ctx.Logger().Info().Msgf(
      "Dropping {} potential collections (including the \"{}\" metadata collection) from a previous initialization "
      "attempt.",
      byName.size(), kIndexCorrectionCollName);
  // A name recorded as it is (a view's: views get no temporary name) may have been taken by a user collection
  // since the run was interrupted; such a name is dropped only while it holds a view.
  const std::string tempPrefix = cleanup::TemporaryCollectionPrefix(ctx);
  // Filled at most once, by the first name that is not the migration's own, and reused for the
  // rest of the loop. It stays unset when every name is.
  std::optional<NamespaceSet> views;
  int droppedByName = 0;
  for (const auto& ns : byName) {
    // Names with this migration's temporary prefix and the metadata collection are dropped
    // whatever they hold. A recorded view named v1 matches neither test and goes through the view
    // check.
    const bool ownName = ns.Collection.starts_with(tempPrefix) ||
                         (ns.Database == ctx.GetMetadataDBName() && ns.Collection == kIndexCorrectionCollName);
    if (!ownName) {
      if (!views) {
        auto [found, verr] = cleanup::GetDstNamespacesForNonSystemDBs(k, ctx, quarn::bson::primitive::D{{"type", "view"}});
        if (verr) return labelederror::Wrap(verr, "could not list the destination's views");
        views = std::move(found);
      }
      // A name that no longer exists at all is also skipped here.
      if (!views->Contains(ns.Database, ns.Collection)) {
        ctx.Logger()
            .Info()
            .Str("database", ns.Database)
            .Str("collection", ns.Collection)
            .Msg("Left a namespace of a previous initialization attempt in place: it is no longer a view.");
        continue;
      }
    }
    auto [dropped, err] =
        access::collections::DropNamespaceByName(ctx, k.Retryer(), k.DstClient(), ns.Database, ns.Collection);
    if (err) return err;
    // No error and no drop means there was nothing to remove, so the final count can be lower than
    // the number of candidates.
    if (!dropped) continue;
    ctx.Logger()
        .Info()
        .Str("database", ns.Database)
        .Str("collection", ns.Collection)
        .Msg("Dropped namespace by name from a previous initialization attempt.");
    ++droppedByName;
  }
  ctx.Logger().Info().Msgf(
      "Dropped {} namespaces by name (including the \"{}\" metadata collection) from a previous initialization "
      "attempt.",
      droppedByName, kIndexCorrectionCollName);

  ctx.Logger().Info().Msg("Dropping already-renamed collections from a previous initialization attempt.");
  int droppedByUUID = 0;
  // Ordered by database, then collection. The UUID goes along with the name to limit the drop to
  // the collection that the interrupted run created.
  for (const auto& [db, colls] : renamed) {
    for (const auto& [coll, uuid] : colls) {
      auto [dropped, err] = access::collections::DropCollectionWithDstUUID(ctx, k.Retryer(), k.DstClient(), db, coll, uuid);
      if (err) return err;
      if (!dropped) continue;
      ctx.Logger()
          .Info()
          .Str("database", db)
          .Str("collection", coll)
          .Str("collectionUUID", uuid.String())
          .Msg("Dropped namespace by UUID from a previous initialization attempt.");
      ++droppedByUUID;
    }
  }
  ctx.Logger().Info().Msgf(
      "Dropped {} already-renamed collections by their UUIDs from a previous initialization attempt.", droppedByUUID);
  // Both records are left as they were, so a repeated call goes through the same names and UUIDs
  // again.
  return nullptr;
}

}  // namespace kelvane::prep::preflight

/*
 * Lists the destination's user databases and collections and carries out the cleanup steps on the
 * destination. Reads and drops go through the record's retryer, which may run a closure several
 * times, so those closures overwrite their results instead of adding to them. Work spread over
 * databases or over the cached UUID entries goes through ProcessInParallel, while temporary and
 * metadata collections are dropped one by one, stopping at the first failure. Index removal
 * reports nothing back; the other steps return their error to the caller.
 */
#include "kelvane/prep/cleanup/cleanup.h"

#include <fmt/format.h>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/access/collections/lookup.h"
#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"

namespace kelvane::prep::cleanup {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

// The closure can only hand back an error, so the names leave it through the outer variable, which
// each attempt replaces. On failure the caller gets an empty list, not a partial one.
std::pair<std::vector<std::string>, LabeledError> ListDstNonSystemDBs(const record::KelvaneRecord& k,
                                                                      const opcontext::C& ctx) {
  std::vector<std::string> names;
  const D filter{{"name", D{{"$nin", constants::ExcludedSystemDBs()}}}};
  LabeledError err = k.Retryer()
                         .WithClientTypeLogField(access::handles::DestinationClientType)
                         .RunForTransientErrorsOnly(ctx, "Getting list of destination non-system database names.",
                                                    [&](const opcontext::C& actx, retry::State&) {
                                                      auto [got, lerr] = k.DstClient().ListDatabaseNames(actx, filter);
                                                      names = std::move(got);
                                                      return lerr;
                                                    });
  if (err) return {{}, err};
  return {std::move(names), nullptr};
}

// collFilter goes unchanged into the listing, so the caller decides which collections count, as
// DropTemporaryCollections does with a name pattern. The retry covers this one database, so a
// transient failure here does not repeat the listings of the others.
std::pair<std::vector<std::string>, LabeledError> listDstCollectionsForDB(const record::KelvaneRecord& k,
                                                                          const opcontext::C& ctx,
                                                                          const std::string& dbName,
                                                                          const D& collFilter) {
  std::vector<std::string> names;
  access::handles::DestinationDatabase db = k.DstClient().Database(dbName);
  LabeledError err =
      k.Retryer()
          .WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(dbName)
          .RunForTransientErrorsOnly(ctx, fmt::format("Getting list of destination collection names for database {}.",
                                                      dbName),
                                     [&](const opcontext::C& actx, retry::State&) {
                                       auto [got, lerr] = db.ListCollectionNames(actx, collFilter);
                                       names = std::move(got);
                                       return lerr;
                                     });
  if (err) return {{}, err};
  ctx.Logger().Debug().Strs("dstCollNames", names).Msg("Found list of destination collection names");
  return {std::move(names), nullptr};
}

// Works in two stages: one listing of the database names, then one routine per database that adds
// its collections to the shared set. A database's names are added only after its listing
// succeeded, so a set returned with an error lacks whole databases: if the second of three fails,
// it may still hold the names of the first and third.
std::pair<state::namespaces::NamespaceSet, LabeledError> GetDstNamespacesForNonSystemDBs(const record::KelvaneRecord& k,
                                                                                    const opcontext::C& ctx,
                                                                                    const D& collFilter) {
  state::namespaces::NamespaceSet set;
  auto [dbNames, err] = ListDstNonSystemDBs(k, ctx);
  if (err) return {set, err};
  err = ProcessInParallel<std::string>(
      ctx, dbNames,
      [&](const opcontext::C& rctx, const std::string& db) -> LabeledError {
        auto [colls, lerr] = listDstCollectionsForDB(k, rctx, db, collFilter);
        if (lerr) return lerr;
        for (const std::string& c : colls) set.Add(db, c);
        return nullptr;
      },
      kCleanUpParallelism, "Fetch Destination Namespaces");
  // Returned only after the group's Wait has come back, since the routines write into this set by
  // reference.
  return {set, err};
}

// A migration named m1 gives "m1.kelvane.tmp." and one without a name gives "kelvane.tmp.", the
// final dot included. Temporary collections have to be named with this prefix, or
// DropTemporaryCollections does not find them.
std::string TemporaryCollectionPrefix(const opcontext::C& ctx) {
  const std::string& name = ctx.GetMigrationName();
  return (name.empty() ? std::string() : name + ".") + "kelvane.tmp.";
}

// The prefix contains dots, which a regular expression takes as any character; \Q and \E make
// everything between them literal. The ^ ties the match to the start of the name: without it
// "m1.kelvane.tmp.x" would also match the pattern of a migration without a name.
std::string TemporaryCollectionPattern(const opcontext::C& ctx) {
  return "^\\Q" + TemporaryCollectionPrefix(ctx) + "\\E";
}

// Selects collections by name alone and drops them one after the other. The first drop that fails
// ends the loop with the rest still in place; a new call lists again and goes on with what is
// left. The listing uses the record's destination client and the drops use dstClient, so both have
// to reach the same cluster.
LabeledError DropTemporaryCollections(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                      const access::handles::DestinationClient& dstClient) {
  const D filter{{"name", quarn::bson::primitive::Regex{TemporaryCollectionPattern(ctx), ""}}};
  auto [set, err] = GetDstNamespacesForNonSystemDBs(k, ctx, filter);
  // A failed listing can come with a partial set; it is discarded here, so nothing is dropped
  // until every database has been listed.
  if (err) return err;
  for (const state::namespaces::Namespace& ns : set.GetNamespaces()) {
    access::handles::DestinationCollection coll = dstClient.Database(ns.Database).Collection(ns.Collection);
    LabeledError derr = k.Retryer()
                            .WithClientTypeLogField(access::handles::DestinationClientType)
                            .WithDatabaseLogField(ns.Database)
                            .WithCollectionLogField(ns.Collection)
                            .RunForTransientErrorsOnly(ctx, "Dropping temporary collection.",
                                                       [&](const opcontext::C& actx, retry::State&) {
                                                         return coll.Drop(actx);
                                                       });
    if (derr) return derr;
  }
  return nullptr;
}

// Lists the metadata database without the collections to keep, then drops the result one at a
// time. The hidden flag that retains all metadata ends the call with success before the
// destination is contacted. After a failed drop the collections already dropped stay gone, and a
// repeated call lists only those remaining.
LabeledError MaybeDropDestinationMetadataCollectionsAfterCommit(const record::KelvaneRecord& k, const opcontext::C& ctx) {
  if (ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->RetainAllMetadataAfterCommit) return nullptr;
  const std::string metaDB = ctx.GetMetadataDBName();
  A kept;
  for (const std::string& c : constants::NoDropColls()) kept.push_back(c);
  // Selection is by exclusion: whatever NoDropColls does not name is dropped, so a metadata
  // collection that must outlive the commit has to be in that list.
  const D filter{{"name", D{{"$nin", kept}}}};
  access::handles::DestinationDatabase db = k.DstClient().Database(metaDB);
  retry::Retryer retryer =
      k.Retryer().WithClientTypeLogField(access::handles::DestinationClientType).WithDatabaseLogField(metaDB);
  std::vector<std::string> names;
  LabeledError err = retryer.RunForTransientErrorsOnly(ctx, "Dropping metadata collections after commit.",
                                                       [&](const opcontext::C& actx, retry::State&) {
                                                         auto [got, lerr] = db.ListCollectionNames(actx, filter);
                                                         names = std::move(got);
                                                         return lerr;
                                                       });
  if (err) return err;
  for (const std::string& name : names) {
    access::handles::DestinationCollection coll = db.Collection(name);
    LabeledError derr = retryer.WithCollectionLogField(name).RunForTransientErrorsOnly(
        ctx, "Dropping metadata collection during commit.",
        [&](const opcontext::C& actx, retry::State&) { return coll.Drop(actx); });
    if (derr) return labelederror::Wrapf(derr, "failed to drop metadata collection {}", name);
  }
  return nullptr;
}

// False only when the stored setting is exactly "never"; a missing global state or an unset
// BuildIndexes counts as built. The answer leaves the callback as a plain bool, so no pointer into
// the metadata is kept after the read access ends.
bool didBuildUserIndexes(const record::KelvaneRecord& k) {
  bool built = true;
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    built = !(gs != nullptr && gs->BuildIndexes && *gs->BuildIndexes == "never");
  });
  return built;
}

// Both settings are read once, before the routines start, so all entries of a run are judged by
// the same values. Missing version flags count as a source that does not need the older applier.
void DropDummyKelvaneIndexes(const record::KelvaneRecord& k, const opcontext::C& ctx) {
  const bool olderSource =
      ctx.VersionFlags() != nullptr &&
      ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::UseOlderVersionCRUDApplier);
  const bool builtIndexes = didBuildUserIndexes(k);
  // Failures are warnings inside RemoveDummyIndexes; the group's result has nothing to report.
  (void)ProcessInParallel<std::shared_ptr<const state::globalstate::UUIDEntry>>(
      ctx, k.UUIDMap().GetAllCachedEntries(),
      [&](const opcontext::C& rctx, const std::shared_ptr<const state::globalstate::UUIDEntry>& e) -> LabeledError {
        // The first flag needs both the entry's own wish and built user indexes: with BuildIndexes
        // at "never" it is false even where GetShouldDropDummyShardKeyIndex returns true. The
        // second is set only for an entry with a collation while the older applier is enabled.
        access::placeholder_indexes::RemoveDummyIndexes(rctx, k.Retryer().WithCollectionUUIDLogField(e->DstUUID), k.DstClient(),
                                       e->DstDBName, e->DstCollName, e->DstUUID,
                                       e->GetShouldDropDummyShardKeyIndex() && builtIndexes,
                                       !e->Collation.empty() && olderSource);
        return nullptr;
      },
      kCleanUpParallelism, "Drop Dummy Indexes");
}

// Looks the source collection up by UUID; its name serves only for parsing the options and for the
// error fields. There are three outcomes: a spec, an error, or null without an error, so a caller
// has to test the error first and the pointer after it.
std::pair<std::shared_ptr<state::globalstate::CappedSpec>, LabeledError> fetchCappedSpec(const record::KelvaneRecord& k,
                                                                                 const opcontext::C& ctx,
                                                                                 const state::globalstate::UUIDEntry& entry) {
  auto [spec, err] = access::collections::GetSpecFromCollectionUUIDWithRetryer(
      ctx, k.Retryer(), k.SrcClient().Database(entry.SrcDBName), entry.SrcUUID);
  if (err) {
    return {nullptr, labelederror::Wrap(err, "Failed to fetch collection spec for source collection")
                         .WithCollection(entry.SrcCollName)
                         .WithDatabase(entry.SrcDBName)};
  }
  if (spec.IsNone()) return {nullptr, nullptr};
  const quarn::CollectionSpecification s = spec.MustGet();
  auto [capped, perr] = state::globalstate::GetCappedCollectionOptions(s.Options, entry.SrcCollName);
  if (perr) {
    return {nullptr, labelederror::Newf("Failed to parse capped spec from source collection options {}",
                                        s.Options.String())
                         .WithCollection(entry.SrcCollName)
                         .WithDatabase(entry.SrcDBName)};
  }
  return {capped, nullptr};
}

// Sends one collMod per capped entry; entries without a capped spec or a destination name are
// passed over. If at commit the source is capped at 4096 bytes with no document limit, the command
// carries cappedSize 4096 and, when the entry's recorded spec has a limit, cappedMax set to
// CappedCollectionMaxMax.
LabeledError CollModCappedCollections(const record::KelvaneRecord& k, const opcontext::C& ctx, bool isCommit) {
  return ProcessInParallel<std::shared_ptr<const state::globalstate::UUIDEntry>>(
      ctx, k.UUIDMap().GetAllCachedEntries(),
      [&](const opcontext::C& rctx, const std::shared_ptr<const state::globalstate::UUIDEntry>& e) -> LabeledError {
        if (e->CappedSpec == nullptr || e->DstCollName.empty()) return nullptr;
        // Checked in both modes although the recorded size is never sent: the command takes either
        // the constant or the source's current size.
        invariant::Assert(&rctx, e->CappedSpec->Size.has_value(),
                          "Missing Size (mandatory for capped collections) for {}", e->DstCollName);
        int64_t size = constants::CappedCollectionMaxSize;
        int64_t max = constants::CappedCollectionMaxMax;
        if (isCommit) {
          auto [src, ferr] = fetchCappedSpec(k, rctx, *e);
          if (ferr) return ferr;
          // The source collection is gone or no longer capped: nothing to give back.
          if (src == nullptr) return nullptr;
          // A limit absent from the source's current options leaves the largest value in force.
          size = src->Size.value_or(size);
          max = src->Max.value_or(constants::CappedCollectionMaxMax);
        }
        // Lives outside the retry closure so that the error message below can show the command as
        // it was last built, including the collection name it used.
        D cmd;
        // Called anew on each attempt because the collection's current name is passed in each time
        // and may differ from DstCollName after a rename. Whether cappedMax is sent depends on the
        // entry's recorded spec, not on the source's present options.
        auto build = [&](const std::string& name) {
          cmd = D{{"collMod", name}, {"collectionUUID", e->DstUUID}, {"cappedSize", size}};
          if (e->CappedSpec->Max) cmd.push_back({"cappedMax", max});
        };
        access::handles::DestinationDatabase db = k.DstClient().Database(e->DstDBName);
        auto [name, err] = access::collections::FollowingCollectionUUID(k.Retryer(), k.DstClient(), e->DstDBName,
                                                                        e->DstUUID)
                               .WithClientTypeLogField(access::handles::DestinationClientType)
                               .WithDatabaseLogField(e->DstDBName)
                               .WithCollectionUUIDLogField(e->DstUUID)
                               .RunForUUIDAndTransientErrors(
                                   rctx, "Modifying capped collection.", e->DstCollName,
                                   [&](const opcontext::C& actx, retry::State&, const std::string& current) {
                                     build(current);
                                     return db.RunCommand(actx, cmd).Err();
                                   });
        (void)name;
        if (err) {
          return labelederror::Wrapf(err, "collMod command ({}) failed on destination cluster",
                                     access::cluster::DescribeCommand(cmd));
        }
        return nullptr;
      },
      kCleanUpParallelism, "Modify Capped Collections");
}

}  // namespace kelvane::prep::cleanup

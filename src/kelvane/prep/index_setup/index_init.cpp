/*
 * Chooses which source indexes a new destination collection receives and builds them there.
 * Filtering lists the source indexes and leaves out or rejects those that cannot be copied.
 * Creation then takes such a list and, for each index, first moves the constraint options out of
 * its spec into the index correction collection and then sends createIndexes with what remains.
 * That preparation changes the index in place, so it must come before the command is built. The
 * stored options are what the collMod steps read later to give the constraints back.
 */
#include "kelvane/prep/index_setup/index_init.h"

#include <fmt/format.h>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/prep/indexes/index_reader.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::prep::index_setup {

using prep::indexes::IndexInfo;
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

namespace {

// Server codes the creation step tolerates: an index with the same keys or the same name already
// exists but differs from the requested one.
constexpr int kIndexOptionsConflict = 85;
constexpr int kIndexKeySpecsConflict = 86;

// A context without version flags counts as having the flag off, so callers need no null check.
bool globalFlag(const opcontext::C& ctx, versionflags::GlobalVersionFlag f) {
  return ctx.VersionFlags() != nullptr && ctx.VersionFlags()->IsEnabled(f);
}

// Special index kinds appear as a string value in the key document: {loc: "geoHaystack", type: 1}
// gives true, {a: 1} gives false. The position of the field does not matter, and a spec without a
// key document gives false.
bool isGeoHaystack(const IndexInfo& index) {
  const Any* key = prep::indexes::findField(index.Spec, "key");
  if (key == nullptr || !key->Is<D>()) return false;
  for (const auto& e : *key->Get<D>()) {
    const std::string* s = e.Value.Get<std::string>();
    if (s != nullptr && *s == "geoHaystack") return true;
  }
  return false;
}

// Used for log text; a collection without a UUID gives an empty string.
std::string uuidText(const source_catalog::ListCatalogSpecification& spec) { return spec.UUID ? spec.UUID->String() : ""; }

}  // namespace

// Built once on first use and shared. Callers add the database, collection and index name to it at
// the point of return.
const LabeledError& IndexStillBeingBuiltErr() {
  static const LabeledError err = labelederror::New(
      "an index is still being built on the source; please restart the migration after the index has been fully built",
      {labelederror::NonTransientError});
  return err;
}

const LabeledError& GeoHaystackIndexesAreUnsupportedErr() {
  static const LabeledError err = labelederror::New(
      fmt::format("kelvane does not support GeoHaystack indexes; please restart the migration after dropping this "
                  "index; see {} for more information",
                  kGeoHaystackDocs),
      {labelederror::NonTransientError});
  return err;
}

// Checks run in a fixed order: missing on some shards, differing between shards, not ready,
// GeoHaystack. The first that applies settles the index, so an index missing from a shard is
// skipped with a warning even if it is also unfinished. Most outcomes skip one index, but two
// return an error for the whole collection, and then the list is empty, without the indexes
// selected so far.
std::pair<std::vector<IndexInfo>, LabeledError> GetFilteredSrcCollectionIndexes(const record::KelvaneRecord& k,
                                                                                const opcontext::C& ctx,
                                                                                const access::handles::SourceDatabase& srcDB,
                                                                                const source_catalog::ListCatalogSpecification& spec,
                                                                                const source_catalog::OptTimestamp& afterClusterTime) {
  prep::indexes::IndexReader reader = prep::indexes::NewIndexReader(
      srcDB, spec.CollName, spec.UUID.value_or(quarnlib::uuid::UUID{}), access::handles::SourceClientType, k.Retryer());
  auto [indexes, err] = reader.ListIndexes(ctx, afterClusterTime);
  if (err) {
    return {{}, labelederror::Wrapf(err, "failed to list indexes for source collection {}.{}",
                                                   srcDB.Name(), spec.CollName)};
  }
  std::vector<IndexInfo> selected;
  for (IndexInfo& index : indexes) {
    // Attaches the same identifying fields to whichever log level the caller picked.
    auto fields = [&](logger::Event&& e) -> logger::Event& {
      return e.Database(srcDB.Name()).Collection(spec.CollName).IndexName(index.Name).CollectionUUID(uuidText(spec));
    };
    if (index.PartiallyExists()) {
      fields(ctx.Logger().Warn())
          .Msgf("Index {} partially exists on the source because it is missing from shards: [{}]. Kelvane will skip "
                "creating this index on the destination during initialization. Please build this index on the "
                "corresponding destination collection.",
                index.Name, fmt::join(index.MissingFromShards, " "));
      continue;
    }
    if (index.HasInconsistentSpecs()) {
      std::string specs = "[";
      for (size_t i = 0; i < index.InconsistentOptions.size(); ++i) {
        specs += (i > 0 ? " " : "") + quarn::bson::primitive::ToString(Any(index.InconsistentOptions[i]));
      }
      fields(ctx.Logger().Warn())
          .Msgf("Some specs for index {} are inconsistent across shards on the source (specs: {}). Kelvane will skip "
                "creating this index on the destination during initialization. Please build this index on the "
                "corresponding destination collection.",
                index.Name, specs + "]");
      continue;
    }
    // Skipping an unfinished index is acceptable only while DDL events are applied later, since
    // the event for the finished build brings it in. With DoNotRunDDLEventApplier on, that event
    // would not be acted on and the index would be lost, hence the error.
    if (!index.Ready) {
      if (globalFlag(ctx, versionflags::GlobalVersionFlag::DoNotRunDDLEventApplier)) {
        return {{}, IndexStillBeingBuiltErr().WithDatabase(srcDB.Name()).WithCollection(spec.CollName).WithIndexName(
                        index.Name)};
      }
      fields(ctx.Logger().Debug())
          .Msgf("Index {} is not ready on the source. Kelvane will skip creating this index on the destination during "
                "initialization. If the index build succeeds on the source, Kelvane will get the corresponding DDL "
                "event for it and add it to index correction.",
                index.Name);
      continue;
    }
    // Three outcomes: an error if Pre60GA is set, whatever the version flag says; a skip if
    // SyncGeoHaystackIndex is off; otherwise the index is selected like an ordinary one.
    if (isGeoHaystack(index)) {
      if (ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->Pre60GA) {
        return {{}, GeoHaystackIndexesAreUnsupportedErr()
                        .WithDatabase(srcDB.Name())
                        .WithCollection(spec.CollName)
                        .WithIndexName(index.Name)};
      }
      if (!globalFlag(ctx, versionflags::GlobalVersionFlag::SyncGeoHaystackIndex)) {
        ctx.Logger().Info().Database(srcDB.Name()).Collection(spec.CollName).IndexName(index.Name).Msg(
            "Kelvane will skip creating this GeoHaystack index on the destination. GeoHaystack indexes are deprecated "
            "on 5.0+ server versions.");
        continue;
      }
    }
    fields(ctx.Logger().Debug())
        .Msgf("Appending index {} to filtered source indexes for collection {}", index.Name, spec.CollName);
    // Moves the index out of the listing, so the log line that reads its name has to come first.
    selected.push_back(std::move(index));
  }
  return {std::move(selected), nullptr};
}

// Splits an index into what is built now and what is restored later. For {key: {a: 1}, name:
// "a_1", unique: true} the spec loses unique and the entry keeps it. With
// CreateUniqueIndexesOnDestination on, unique goes back into the spec and is cleared from the
// entry. An index without collMod options is left untouched and gets no entry.
LabeledError HandleSpecialIndexesInitialSync(const record::KelvaneRecord&, const opcontext::C& ctx,
                                             const access::handles::SourceDatabase& srcDB, const source_catalog::ListCatalogSpecification& spec,
                                             const source_catalog::OptTimestamp& afterClusterTime, IndexInfo& index,
                                             const prep::indexes::IndexCorrection& indexCorrection) {
  // The key holds source names and the source UUID; the collMod step translates that UUID to the
  // destination collection.
  prep::indexes::IndexCorrectionKey key{srcDB.Name(), spec.UUID.value_or(quarnlib::uuid::UUID{}), index.Name};
  std::optional<prep::indexes::IndexCollModOptions> opts = index.GetCollModSpec(ctx);
  if (!opts) return nullptr;
  D toCreate = index.SpecsWithoutCollModOptions();
  if (globalFlag(ctx, versionflags::GlobalVersionFlag::CreateUniqueIndexesOnDestination) && opts->Unique &&
      *opts->Unique) {
    ctx.Logger().Debug().Msgf("Index: {} will be created as unique on the destination during initialization.",
                              index.Name);
    toCreate.push_back({"unique", true});
    // Cleared so that the later phases do not send uniqueness commands on account of this option.
    // The entry is stored even if no option remains, in which case the collMod helper sends
    // nothing.
    opts->Unique.reset();
  }
  index.Spec = std::move(toCreate);
  prep::indexes::IndexCorrectionEntry entry;
  entry.Key = key;
  entry.LastEventClusterTime = afterClusterTime;
  entry.ShouldCorrectCounter = 0;
  entry.LastCorrectedCounter = 0;
  entry.CollModOptions = opts;
  // Stored before the index is created, so a stripped index does not exist on the destination
  // without a record of the options it lacks. A failure here stops the creation.
  if (LabeledError err = indexCorrection.SetIndexCorrectionEntry(ctx, entry)) {
    return labelederror::Wrapf(err, "failed to set index correction entry for index {}",
                                              index.String());
  }
  return nullptr;
}

// Builds the indexes one after another and stops at the first error that is not tolerated; indexes
// already created stay. The specs in the caller's list are rewritten along the way.
LabeledError InitializeIndexesOnDestination(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                            const access::handles::SourceDatabase& srcDB,
                                            const access::handles::DestinationDatabase& dstDB,
                                            const source_catalog::ListCatalogSpecification& spec, const source_catalog::OptTimestamp& afterClusterTime,
                                            bool shouldBuildIndexes, std::vector<IndexInfo>& indexes) {
  prep::indexes::IndexCorrection indexCorrection(k.DstClient(), k.Retryer());
  // Must precede the loop, which writes entries into this collection. It happens even if the list
  // turns out to be empty.
  if (shouldBuildIndexes) {
    if (LabeledError err = indexCorrection.CreateIndexCorrectionCollection(ctx, k.DstClient())) {
      return labelederror::Wrap(err, "failed to create index correction collection on destination");
    }
  }
  for (IndexInfo& index : indexes) {
    if (ctx.Done()) return labelederror::NewFromError(ctx.Err());
    // The server creates the _id index together with the collection.
    if (index.Name == "_id_") continue;
    // Comes before the options are stored, so an index that is not built leaves no correction
    // entry behind.
    if (!shouldBuildIndexes) {
      ctx.Logger().Info().Msgf(
          "During Initialization: Skipping creating index [{}] with spec [{}] on collection (srcName: {}, srcUUID: "
          "{}), because buildIndexes was set to `never` when /start was called.",
          index.Name, quarn::bson::primitive::ToString(Any(index.Spec)), spec.CollName, uuidText(spec));
      continue;
    }
    if (LabeledError err = HandleSpecialIndexesInitialSync(k, ctx, srcDB, spec, afterClusterTime, index,
                                                           indexCorrection)) {
      return err;
    }
    auto [yctx, cancel] = ctx.CreateChildContextWithYearlongDeadline();
    retry::Retryer retryer = k.Retryer()
                                 .WithClientTypeLogField(access::handles::DestinationClientType)
                                 .WithDatabaseLogField(dstDB.Name())
                                 .WithCollectionLogField(spec.CollName)
                                 .WithCollectionUUIDLogField(spec.UUID.value_or(quarnlib::uuid::UUID{}))
                                 .WithIndexNameLogField(index.Name);
    // Reads the spec after the preparation above has rewritten it. The majority quorum makes the
    // build wait for most data-bearing members before it commits, and ignoreUnknownIndexOptions
    // keeps an option the destination does not know, as old source indexes may carry, from failing
    // the command.
    const D cmd{{"createIndexes", spec.CollName},
                {"indexes", A{index.Spec}},
                {"commitQuorum", "majority"},
                {"ignoreUnknownIndexOptions", true}};
    LabeledError err = retryer.RunForTransientErrorsOnly(
        yctx,
        fmt::format("Creating index \"{}\" on empty collection on destination: {}", index.Name,
                    quarn::bson::primitive::ToString(Any(index.Spec))),
        [&](const opcontext::C& actx, retry::State&) { return dstDB.RunCommand(actx, cmd).Err(); });
    // Called by hand right after the command, ahead of the branches below that continue or return,
    // so each of them leaves the child context released.
    cancel();
    if (err) {
      const errors::ErrorCode code = errors::GetErrorCode(err);
      // On a conflict the index already on the destination is kept and the loop goes on.
      if (code == errors::ErrorCode(kIndexOptionsConflict) || code == errors::ErrorCode(kIndexKeySpecsConflict)) {
        ctx.Logger()
            .Info()
            .Database(dstDB.Name())
            .Collection(spec.CollName)
            .Str("error", err.Error())
            .Msg("Ignoring index creation error on destination collection");
        continue;
      }
      return labelederror::Wrapf(err, "failed to create indexes on destination collection {}.{}",
                                                dstDB.Name(), spec.CollName);
    }
    ctx.Logger().Debug().Database(dstDB.Name()).Collection(spec.CollName).IndexName(index.Name).Msg(
        "Finished building index on a majority of data bearing members.");
  }
  return nullptr;
}

}  // namespace kelvane::prep::index_setup

/*
 * Cuts the collections of the UUID map into partitions one after another and joins the results
 * into one list, while adding up totals and keeping a short list of the largest collections for
 * the closing log lines. Each pass reads the migration's state through its guard, hands the entry
 * to PartitionCollection, and then skips the entry, gives up the whole run or adds the entry's
 * partitions. A second path builds placeholder partitions straight from a catalog and reads no
 * collection.
 */
#include "kelvane/copy/partition_setup/partition_init.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kelvane/copy/partitions/partitioning.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace kelvane::copy::partition_setup {

using labelederror::LabeledError;
using copy::partitions::PartitionPtr;
namespace primitive = quarn::bson::primitive;

void collStats::MarshalLogObject(logger::Event& e) const {
  e.Str("db", dbName)
      .Str("collection", collName)
      .Int64("totalBytes", totalBytes)
      .Int64("totalDocs", totalDocs)
      .Int64("indexesCount", indexesCount)
      .Int64("partitions", partitions);
}

// The names go in as JSON strings, so a quote or a comma inside a collection name cannot be taken
// for part of the record. Doubled braces in the format are how fmt writes a single one.
std::string collStats::TypedString() const {
  std::string db, coll;
  logger::AppendJSONString(&db, dbName);
  logger::AppendJSONString(&coll, collName);
  return fmt::format("kelvane.collStats{{dbName:{}, collName:{}, totalBytes:{}, totalDocs:{}, indexesCount:{}, "
                     "partitions:{}}}",
                     db, coll, totalBytes, totalDocs, indexesCount, partitions);
}

void collStatsCollection::MarshalLogArray(logger::Array& a) const {
  for (const collStats& s : list) a.Object(s);
}

// All or nothing: an error return carries an empty result, not the partitions gathered so far.
std::pair<InitializedPartitions, LabeledError> initializeAllPartitions(const PartitionInitRecord& k,
                                                                       const opcontext::C& ctx) {
  InitializedPartitions out;
  collStatsCollection largest;
  int64_t totalBytes = 0, totalDocs = 0, totalIndexes = 0, totalPartitions = 0, totalCollections = 0;

  for (const std::shared_ptr<const state::globalstate::UUIDEntry>& entry : k.UUIDMap()->GetAllCachedEntries()) {
    std::vector<state::globalstate::Replicator> replicators;
    std::optional<primitive::Timestamp> startAt;
    // Both values are copied into locals inside the callback, so the lengthy partitioning below
    // works on its own copies and not on guarded state.
    k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
      if (gs == nullptr) return;
      replicators = gs->Replicators;
      startAt = gs->ChangeStreamStartAtTs;
    });
    if (!startAt) {
      // Set when the migration starts; partitions read the source as of that time and cannot do without it.
      return {{}, labelederror::New("could not initialize partitions: the migration's start time is not set")};
    }

    auto [res, err] = copy::partitions::PartitionCollection(ctx, *entry, *startAt, k.Retryer(), k.LongTimeoutSrcClient(),
                                                      replicators);
    // One collection is enough to set the flag for the whole run; later ones cannot clear it.
    out.collatedCollectionWithPotentialStringIDExists |= res.collatedCollectionWithPotentialStringIDExists;
    if (err) {
      if (errors::IsNamespaceNotFoundError(err)) continue;
      return {{}, labelederror::Wrapf(err, "could not initialize partitions for source collection {}.{}",
                                      entry->SrcDBName, entry->SrcCollName)};
    }
    // Dropped and empty collections come back without partitions and stay out of the totals,
    // totalCollections included.
    if (res.partitions.empty()) continue;

    collStats stats;
    stats.dbName = entry->SrcDBName;
    stats.collName = entry->SrcCollName;
    stats.totalBytes = res.collSizeInBytes;
    stats.totalDocs = res.collDocCount;
    stats.indexesCount = res.collIndexCount;
    stats.partitions = static_cast<int64_t>(res.partitions.size());
    if (ctx.Logger().GetLevel() == logger::Level::kTrace) {
      ctx.Logger().Trace().Str("stats", stats.TypedString()).Msg("Per-collection statistics");
    }
    largest.list.push_back(stats);
    // Sorting after each addition keeps the list at eleven entries or fewer. An entry that is cut
    // has ten at least as large ahead of it, so it could not return later; among equal sizes the
    // earlier collection stays ahead.
    std::stable_sort(largest.list.begin(), largest.list.end(),
                     [](const collStats& a, const collStats& b) { return a.totalBytes > b.totalBytes; });
    if (largest.list.size() > kNumLargestCollections) largest.list.resize(kNumLargestCollections);

    out.partitions.insert(out.partitions.end(), res.partitions.begin(), res.partitions.end());
    totalBytes += stats.totalBytes;
    totalDocs += stats.totalDocs;
    totalIndexes += stats.indexesCount;
    totalPartitions += stats.partitions;
    ++totalCollections;
  }

  ctx.Logger()
      .Info()
      .Int64("estimatedTotalBytes", totalBytes)
      .Int64("estimatedTotalDocuments", totalDocs)
      .Int64("totalIndexes", totalIndexes)
      .Int64("totalPartitions", totalPartitions)
      .Int64("totalCollections", totalCollections)
      .Msg("Collection & partition statistics");
  ctx.Logger().Info().Array("largestCollections", largest).Msg("");
  return {std::move(out), nullptr};
}

std::vector<PartitionPtr> initializeDummyPartitions(const PartitionInitRecord& k, const opcontext::C& ctx,
                                                    const prep::source_catalog::SpecsByDB& srcDBSpecs) {
  const primitive::ObjectID oid = primitive::NewObjectID();
  // The same _id serves as lower and upper bound of each placeholder, which meets NewPartition's
  // demand for both.
  const copy::partitions::RawValue bound = copy::partitions::RawValue::Owning(
      quarn::bson::bsontype::Type::ObjectID, std::vector<uint8_t>(oid.bytes.begin(), oid.bytes.end()));
  std::optional<primitive::Timestamp> startAt;
  // A start time left unset fails NewPartition's assertion at the first catalog entry; an empty
  // catalog returns an empty list without reaching it.
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    if (gs != nullptr) startAt = gs->ChangeStreamStartAtTs;
  });
  std::vector<PartitionPtr> out;
  for (const auto& [db, specs] : srcDBSpecs) {
    // Owner and bound are the same throughout, so the fresh UUID is what gives each partition a
    // key of its own.
    for (const auto& spec : specs) {
      // The owner plays no part in the size check.
      out.push_back(copy::partitions::NewPartition(ctx, quarnlib::uuid::New(), "", bound, copy::partitions::Namespace{db, spec->CollName},
                                             copy::partitions::PartitionDummy, bound, false, startAt,
                                             kDummyPartitionTotalBytes));
    }
  }
  return out;
}

}  // namespace kelvane::copy::partition_setup

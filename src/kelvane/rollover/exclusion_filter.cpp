/*
 * Turns the persisted partition records into a change stream match stage that holds back events
 * for documents the copy has yet to read. The partitions are loaded in sorted order, split into
 * one group per collection, and neighbouring unfinished ones are merged into ranges, each
 * collection then becoming one $nor. Grouping and merging both lean on that sort, so a list in
 * another order would give split groups and wrong ranges. A second path builds a worst-case filter
 * from the same grouping, meant for measuring size and not for selecting events.
 */
#include "kelvane/rollover/exclusion_filter.h"

#include <algorithm>
#include <optional>

#include "kelvane/access/handles/database.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/copy/partitions/partition_cursor.h"
#include "kelvane/log/invariant/invariant.h"

namespace kelvane::rollover {

using labelederror::LabeledError;
namespace primitive = quarn::bson::primitive;
using copy::partitions::PartitionPtr;
using copy::partitions::PartitionsCollName;
using copy::partitions::RawValue;
using primitive::A;
using primitive::D;

namespace {

// Null version flags count as the flag being off, so collections are then matched by UUID.
bool useNamespaceOverUUID(const opcontext::C& ctx) {
  const opcontext::VersionFlagsPtr& flags = ctx.VersionFlags();
  return flags && flags->IsEnabled(versionflags::GlobalVersionFlag::UseNamespaceOverUUID);
}

// Bounds shared by merged partitions lie inside the range; the two outer bound documents are not excluded.
D rangePredicate(const CompressedIDRange& r) {
  // $literal stops the server from evaluating a bound as an expression: a string _id such as "$a"
  // would otherwise be read as a field path. Inside $expr the comparison follows the order across
  // BSON types, whereas a plain query $gt matches only values of the bound's own type.
  return D{{"$and", A{D{{"$expr", D{{"$gt", A{"$documentKey._id", D{{"$literal", r.Lower}}}}}}},
                      D{{"$expr", D{{"$lt", A{"$documentKey._id", D{{"$literal", r.Upper}}}}}}}}}};
}

}  // namespace

D ORRExclusionFilter::CreateMatchStageForOplogRolloverResilience(const opcontext::C& ctx) const {
  // Without this return the result would be an $and over an empty array, which the server rejects.
  if (Entries.empty()) return D{};
  const bool byNamespace = useNamespaceOverUUID(ctx);
  A entryPredicates;
  for (const ORRExclusionEntry& e : Entries) {
    D collPredicate = byNamespace ? D{{"ns", D{{"db", e.SrcNamespace.DB}, {"coll", e.SrcNamespace.Coll}}}}
                                  : D{{"collectionUUID", e.SrcCollUUID}};
    // createExclusionEntries meets this condition by skipping groups without an unfinished
    // partition; an $or over no ranges would be rejected by the server.
    invariant::Assert(&ctx, !e.CompressedIDRanges.empty(),
                      "cannot create a match stage without id range inclusion predicates");
    A ranges;
    for (const CompressedIDRange& r : e.CompressedIDRanges) ranges.push_back(rangePredicate(r));
    // With a range from 10 to 20, an event of this collection with _id 15 matches both halves of
    // the inner $and, so $nor drops it. An event with _id 20, or with _id 15 in another
    // collection, passes.
    entryPredicates.push_back(D{{"$nor", A{D{{"$and", A{std::move(collPredicate), D{{"$or", std::move(ranges)}}}}}}}});
  }
  return D{{"$and", std::move(entryPredicates)}};
}

std::pair<std::vector<PartitionPtr>, LabeledError> getAllSortedPartitions(const opcontext::C& ctx,
                                                                          const retry::Retryer& retryer,
                                                                          const access::handles::DestinationClient& dstClient) {
  // Sorting by UUID first puts each collection's partitions next to each other; sorting by lower
  // bound second puts neighbouring _id ranges next to each other, which the merging needs.
  const D cmd{{"aggregate", PartitionsCollName},
              {"pipeline", A{D{{"$sort", D{{"_id.srcUUID", int32_t{1}}, {"_id.lowerBound", int32_t{1}}}}}}},
              {"allowDiskUse", true},
              {"cursor", D{}}};
  std::vector<PartitionPtr> out;
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(ctx.GetMetadataDBName())
          .WithCollectionLogField(PartitionsCollName)
          .RunForTransientErrorsOnly(ctx, "Getting all partitions in sorted order for partition exclusion filter.",
                                     [&](const opcontext::C& actx, retry::State& state) -> LabeledError {
                                       // A retry reruns the whole aggregation, even when the
                                       // failure came midway through the cursor, so partitions
                                       // appended by the failed attempt must go or they would be
                                       // listed twice.
                                       out.clear();
                                       auto [cursor, cerr] =
                                           dstClient.Database(actx.GetMetadataDBName()).RunCommandCursor(actx, cmd);
                                       if (cerr) return cerr;
                                       return appendPartitionsFromCursor(actx, *cursor, state, out);
                                     });
  if (err) return {{}, labelederror::Wrap(err, "failed to get all sorted partitions")};
  return {std::move(out), nullptr};
}

std::vector<std::vector<PartitionPtr>> unflattenSortedPartitionsByCollection(const std::vector<PartitionPtr>& sorted) {
  std::vector<std::vector<PartitionPtr>> groups;
  for (const PartitionPtr& p : sorted) {
    // Only the last group is compared, so UUIDs A A B give two groups but A B A would give three.
    // A new group receives its first partition at once, which is why front() has an element to
    // look at.
    if (groups.empty() || groups.back().front()->Key.SourceUUID != p->Key.SourceUUID) groups.emplace_back();
    groups.back().push_back(p);
  }
  return groups;
}

std::vector<ORRExclusionEntry> createExclusionEntries(const opcontext::C& ctx,
                                                      const std::vector<std::vector<PartitionPtr>>& groups) {
  std::vector<ORRExclusionEntry> entries;
  size_t numUnfinished = 0;
  size_t numRanges = 0;
  for (const std::vector<PartitionPtr>& group : groups) {
    std::vector<CompressedIDRange> ranges;
    // The range being grown, if there is one. For unfinished 0-10, unfinished 10-20, done 20-30
    // and unfinished 30-40, the loop yields the ranges 0-20 and 30-40.
    std::optional<CompressedIDRange> open;
    bool anyUnfinished = false;
    for (const PartitionPtr& p : group) {
      if (p->Phase == copy::partitions::PartitionDone) {
        if (open) ranges.push_back(*std::move(open));
        // Moving out of an optional leaves it engaged, so the reset is what marks that no range is
        // open.
        open.reset();
        continue;
      }
      if (!open) open = CompressedIDRange{p->Key.Lower, p->Upper};
      // Overwriting the upper end is enough because the partitions arrive in lower-bound order.
      open->Upper = p->Upper;
      anyUnfinished = true;
      ++numUnfinished;
    }
    // A group that ends with an unfinished partition has no done one after it to close the range.
    if (open) ranges.push_back(*std::move(open));
    // A fully copied collection gets no entry, so all of its events pass the filter.
    if (!anyUnfinished) continue;
    numRanges += ranges.size();
    entries.push_back(ORRExclusionEntry{group.front()->Key.SourceUUID, group.front()->Ns, std::move(ranges)});
  }
  ctx.Logger().Debug().Msgf("Combined {} total unfinished partitions into {} total predicates for partition filter.",
                            numUnfinished, numRanges);
  return entries;
}

std::pair<ORRExclusionFilter, LabeledError> CreateORRExclusionFilter(const opcontext::C& ctx,
                                                                     const retry::Retryer& retryer,
                                                                     const access::handles::DestinationClient& dstClient) {
  auto [sorted, err] = getAllSortedPartitions(ctx, retryer, dstClient);
  if (err) return {{}, err};
  return {ORRExclusionFilter(createExclusionEntries(ctx, unflattenSortedPartitionsByCollection(sorted))), nullptr};
}

std::vector<RawValue> findTopKPartitionBounds(const std::vector<PartitionPtr>& group, size_t k) {
  std::vector<RawValue> bounds;
  bounds.reserve(group.size());
  for (const PartitionPtr& p : group) bounds.push_back(p->Key.Lower);
  std::sort(bounds.begin(), bounds.end(), partitionBoundSizeSorter{});
  // Shrinks only: resizing to a larger k would pad the list with empty values.
  if (k < bounds.size()) bounds.resize(k);
  return bounds;
}

ORRExclusionFilter CreateLargestPossibleORRExclusionFilter(const opcontext::C& ctx,
                                                           const std::vector<PartitionPtr>& allSortedPartitions,
                                                           int numParallelPartitions, int numKelvanes) {
  invariant::Assert(&ctx, numKelvanes >= 1, "invalid number of kelvanes");
  ORRExclusionFilter filter;
  if (allSortedPartitions.empty()) return filter;
  // At most every copier of every instance holds a partition unfinished at once; between two unfinished
  // partitions of one collection lies at least one finished one, else they would merge.
  const size_t copiers = static_cast<size_t>(std::max(numParallelPartitions, 0)) * static_cast<size_t>(numKelvanes);
  for (const std::vector<PartitionPtr>& group : unflattenSortedPartitionsByCollection(allSortedPartitions)) {
    // Five partitions alternating unfinished and done hold at most 3 separate ranges, and 5 / 2 +
    // 1 = 3. For four the formula also gives 3, one more than can occur, so the estimate errs
    // upwards. With 2 copiers in total, k is 2 in both cases.
    const size_t k = std::min(copiers, group.size() / 2 + 1);
    std::vector<CompressedIDRange> ranges;
    // The same long bound serves as both ends, since only the encoded size counts here. As a real
    // filter such a range would exclude nothing, because no _id lies strictly between equal ends.
    for (RawValue& bound : findTopKPartitionBounds(group, k)) ranges.push_back(CompressedIDRange{bound, bound});
    filter.Entries.push_back(ORRExclusionEntry{group.front()->Key.SourceUUID, group.front()->Ns, std::move(ranges)});
  }
  return filter;
}

}  // namespace kelvane::rollover

#pragma once
// The oplog-rollover exclusion filter: per source collection with unfinished partitions, the _id ranges still to
// be copied (adjacent unfinished partitions merged into one range), which an oplog-rollover cycle must not apply
// because the copy will read those documents anyway; and, for the change stream filter's size check, the
// largest such filter a set of partitions could give.
//
// The filter is a plain value: built on the calling task, read-only afterwards.
#include <cstddef>
#include <utility>
#include <vector>

#include "kelvane/copy/partitions/partition.h"
#include "kelvane/replay/stream/change_stream_filter.h"

namespace kelvane::rollover {

// One _id range, both ends exclusive in the filter.
struct CompressedIDRange {
  copy::partitions::RawValue Lower;
  copy::partitions::RawValue Upper;
};

// One source collection with at least one unfinished partition; never without ranges.
struct ORRExclusionEntry {
  quarnlib::uuid::UUID SrcCollUUID;
  copy::partitions::Namespace SrcNamespace;
  std::vector<CompressedIDRange> CompressedIDRanges;
};

class ORRExclusionFilter final : public replay::stream::ORRExclusionFilter {
 public:
  ORRExclusionFilter() = default;
  explicit ORRExclusionFilter(std::vector<ORRExclusionEntry> entries) : Entries(std::move(entries)) {}

  // In ascending order of source UUID as the server sorts them.
  std::vector<ORRExclusionEntry> Entries;

  bool IsEmpty() const override { return Entries.empty(); }
  // {$and: [one $nor per entry]}: an event passes unless its collection is an entry's and its document key lies
  // strictly inside one of the entry's ranges. An empty filter gives an empty document.
  quarn::bson::primitive::D CreateMatchStageForOplogRolloverResilience(const opcontext::C& ctx) const override;
};

// The filter from the persisted partitions of every instance.
std::pair<ORRExclusionFilter, labelederror::LabeledError> CreateORRExclusionFilter(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& dstClient);

// The worst case for a list that holds each collection's partitions consecutively: per collection, as many
// single-point ranges over its longest lower bounds as the copiers of all instances could keep unfinished at once
// (at most half the partitions plus one). Every collection gets an entry, whatever its partitions' phases.
ORRExclusionFilter CreateLargestPossibleORRExclusionFilter(const opcontext::C& ctx,
                                                           const std::vector<copy::partitions::PartitionPtr>& allSortedPartitions,
                                                           int numParallelPartitions, int numKelvanes);

// ---- Steps (exposed for tests) ----------------------------------------------------------------------------------

// Every partition of every instance, by source UUID then lower bound.
std::pair<std::vector<copy::partitions::PartitionPtr>, labelederror::LabeledError> getAllSortedPartitions(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& dstClient);
// Consecutive runs of equal source UUID, in list order.
std::vector<std::vector<copy::partitions::PartitionPtr>> unflattenSortedPartitionsByCollection(const std::vector<copy::partitions::PartitionPtr>& sorted);
// One entry per group with an unfinished partition; runs of unfinished partitions merged, "done" ones splitting.
std::vector<ORRExclusionEntry> createExclusionEntries(const opcontext::C& ctx,
                                                      const std::vector<std::vector<copy::partitions::PartitionPtr>>& groups);
// The k longest lower bounds of the group (all of them when k is at least the group's size), longest first.
std::vector<copy::partitions::RawValue> findTopKPartitionBounds(const std::vector<copy::partitions::PartitionPtr>& group, size_t k);

// Orders raw values by the length of their encoded value, longest first (ties in no fixed order).
struct partitionBoundSizeSorter {
  bool operator()(const copy::partitions::RawValue& a, const copy::partitions::RawValue& b) const { return b.Value.size() < a.Value.size(); }
};

}  // namespace kelvane::rollover

#pragma once
// The copy totals of the partitions one instance owns, for the progress report and the usage events. The
// header names the partition type only, so that the coordinator's files need not see the copy's phase names.
// Pure functions over shared partitions, each of which guards its own counters; thread-safe.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kelvane::copy::partitions {
class Partition;
using PartitionPtr = std::shared_ptr<Partition>;
}  // namespace kelvane::copy::partitions

namespace kelvane {

// (estimated total bytes, copied bytes); (1, 0) for an empty list.
std::pair<int64_t, int64_t> ownedPartitionsByteStats(const std::vector<copy::partitions::PartitionPtr>& list);
// (collections among the partitions, those whose partitions are all done).
std::pair<int64_t, int64_t> ownedPartitionsCollectionCounts(const std::vector<copy::partitions::PartitionPtr>& list);

}  // namespace kelvane

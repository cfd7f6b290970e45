#include "kelvane/coordinator/kelvane/owned_partitions.h"

#include "kelvane/copy/partitions/partitions.h"

namespace kelvane {

std::pair<int64_t, int64_t> ownedPartitionsByteStats(const std::vector<copy::partitions::PartitionPtr>& list) {
  // A total of 1, not 0: readers divide the copied bytes by it.
  if (list.empty()) return {1, 0};
  return copy::partitions::GetByteStatsDuringCollectionCopy(list);
}

std::pair<int64_t, int64_t> ownedPartitionsCollectionCounts(const std::vector<copy::partitions::PartitionPtr>& list) {
  return copy::partitions::GetTotalAndCopiedColls(list);
}

}  // namespace kelvane

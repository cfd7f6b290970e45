// The progress report and the copy totals it shows.
#include "kelvane/coordinator/kelvane/kelvane.h"

namespace kelvane {

void Kelvane::SetPartitions(std::vector<partitions::PartitionPtr> list) {
  base::WriterLock lock(partitionsMu_);
  partitions_ = std::move(list);
}

std::pair<int64_t, int64_t> Kelvane::GetByteStats() const {
  base::ReaderLock lock(partitionsMu_);
  return ownedPartitionsByteStats(partitions_);
}

std::pair<int64_t, int64_t> Kelvane::GetTotalAndCopiedColls() const {
  base::ReaderLock lock(partitionsMu_);
  return ownedPartitionsCollectionCounts(partitions_);
}

}  // namespace kelvane

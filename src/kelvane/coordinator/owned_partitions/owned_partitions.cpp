/*
 * Keeps the list of partitions behind a reader-writer lock and computes totals from it on request.
 * Nothing is cached, so each call reflects the list last given to Set and the counters as they
 * then stand.
 */
#include "kelvane/coordinator/owned_partitions/owned_partitions.h"

#include "kelvane/copy/partitions/partitions.h"

namespace kelvane::coordinator::owned_partitions {

namespace {

std::pair<int64_t, int64_t> ownedPartitionsByteStats(const std::vector<copy::partitions::PartitionPtr>& list) {
  // A total of 1, not 0: readers divide the copied bytes by it.
  if (list.empty()) return {1, 0};
  return copy::partitions::GetByteStatsDuringCollectionCopy(list);
}

std::pair<int64_t, int64_t> ownedPartitionsCollectionCounts(const std::vector<copy::partitions::PartitionPtr>& list) {
  return copy::partitions::GetTotalAndCopiedColls(list);
}

}  // namespace

void OwnedPartitions::Set(std::vector<copy::partitions::PartitionPtr> list) {
  base::WriterLock lock(mu_);
  list_ = std::move(list);
}

// The lock is held until fn returns, so fn must not call Set, which would wait for it. Keep copies
// of the shared pointers, not the list reference, for use afterwards.
labelederror::LabeledError OwnedPartitions::Load(
    const std::function<labelederror::LabeledError(const std::vector<copy::partitions::PartitionPtr>&)>& fn) const {
  base::ReaderLock lock(mu_);
  return fn(list_);
}

std::pair<int64_t, int64_t> OwnedPartitions::ByteStats() const {
  base::ReaderLock lock(mu_);
  return ownedPartitionsByteStats(list_);
}

std::pair<int64_t, int64_t> OwnedPartitions::TotalAndCopiedColls() const {
  base::ReaderLock lock(mu_);
  return ownedPartitionsCollectionCounts(list_);
}

}  // namespace kelvane::coordinator::owned_partitions

#pragma once
// The partitions one instance owns, for the runners that copy and replay them, the progress report and the usage
// events. The header names the partition type only, so that the coordinator's files need not see the copy's
// phase names. The list is replaced whole under the write side of its lock; each partition guards its own
// counters. Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane::copy::partitions {
class Partition;
using PartitionPtr = std::shared_ptr<Partition>;
}  // namespace kelvane::copy::partitions

namespace kelvane::coordinator::owned_partitions {

class OwnedPartitions {
 public:
  OwnedPartitions() = default;
  OwnedPartitions(const OwnedPartitions&) = delete;
  OwnedPartitions& operator=(const OwnedPartitions&) = delete;

  // Replaces the whole list; the collection copy and change event application runners call it.
  void Set(std::vector<copy::partitions::PartitionPtr> list);
  // Runs fn with the list under the read side of the lock.
  labelederror::LabeledError Load(
      const std::function<labelederror::LabeledError(const std::vector<copy::partitions::PartitionPtr>&)>& fn) const;
  // (estimated total bytes, copied bytes); (1, 0) while none is owned.
  std::pair<int64_t, int64_t> ByteStats() const;
  // (collections among the owned partitions, those whose partitions are all done).
  std::pair<int64_t, int64_t> TotalAndCopiedColls() const;

 private:
  mutable base::SharedMutex mu_;
  std::vector<copy::partitions::PartitionPtr> list_ GUARDED_BY(mu_);
};

}  // namespace kelvane::coordinator::owned_partitions

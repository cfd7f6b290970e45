// The coordinator's share of oplog-rollover resilience: the filter size check over a set of partitions.
#include "kelvane/coordinator/kelvane/kelvane.h"
#include "kelvane/copy/kelvane/orrfiltersize.h"

namespace kelvane {

labelederror::LabeledError Kelvane::ValidateORRChangeStreamFilterSize(
    const klcontext::C& ctx, const std::vector<std::shared_ptr<partitions::Partition>>& partitions,
    bool dummyPartitions) const {
  return CheckORRChangeStreamFilterSize(ctx, {Options.OplogRolloverResilienceInterval, SyncedMetaData(), srcClient_},
                                        partitions, dummyPartitions);
}

}  // namespace kelvane

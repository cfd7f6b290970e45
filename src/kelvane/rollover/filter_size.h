#pragma once
// The size check of the change stream filter that an oplog-rollover cycle would use: the largest exclusion
// filter the given partitions could give, joined with the namespace filter, must fit in a change stream the
// source accepts. Without an oplog-rollover interval the check does nothing.
//
// Runs on the calling task; reads the global state under the read side of the synced metadata.
#include <chrono>
#include <memory>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "quarnlib/option/option.h"

// Declared only: the coordinator includes this header, and its package has a name of its own for partition phases.
namespace kelvane::copy::partitions {
class Partition;
}  // namespace kelvane::copy::partitions

namespace kelvane::rollover {

// What the check reads of the coordinator.
struct ORRFilterSizeInputs {
  // The oplog-rollover interval of the options; absent: nothing is checked.
  quarnlib::option::Option<std::chrono::nanoseconds> OplogRolloverResilienceInterval;
  const state::metadata_gate::SyncedMetadata& SyncedMetaData;
  const access::handles::SourceClient& SrcClient;
};

// The partitions are the real ones, or one placeholder per catalog entry when dummyPartitions is set.
labelederror::LabeledError CheckORRChangeStreamFilterSize(
    const opcontext::C& ctx, const ORRFilterSizeInputs& in,
    const std::vector<std::shared_ptr<copy::partitions::Partition>>& partitions, bool dummyPartitions);

}  // namespace kelvane::rollover

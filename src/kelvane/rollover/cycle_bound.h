#pragma once
// The two answers an oplog-rollover cycle reads from the persisted partitions of every instance: how far the
// next cycle may apply change events (the earliest start of an "in progress" partition, else the latest finish
// of a "done" one, else the change stream start), and whether the cycles may end (every partition has finished
// after the change stream start).
//
// Each read is one aggregation on the destination's "partitions" collection, retried for transient errors on
// the calling task.
#include <optional>
#include <tuple>
#include <utility>

#include "kelvane/copy/partitions/partition.h"

namespace kelvane::rollover {

// True once every partition of every instance has finished: an unfinished partition keeps the change stream
// start as its finish time, so the minimum finish time passes the start only when none is left.
std::pair<bool, labelederror::LabeledError> ShouldORRStop(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer,
    const std::optional<quarn::bson::primitive::Timestamp>& changeStreamStartAtTs);

// The upper bound of the next cycle and the phase of the partitions it came from ("in progress", "done", or
// "not started" when it is the change stream start itself).
std::tuple<quarn::bson::primitive::Timestamp, copy::partitions::PartitionPhase, labelederror::LabeledError> GetORRCycleUpperBound(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer,
    const std::optional<quarn::bson::primitive::Timestamp>& changeStreamStartAtTs);

// The bound from the partitions of one phase ("done": latest finish; "in progress": earliest start); none when
// no partition has that phase.
std::pair<std::optional<quarn::bson::primitive::Timestamp>, labelederror::LabeledError>
getORRCycleUpperBoundUsingPartitionsWithPhase(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                              const retry::Retryer& retryer,
                                              const copy::partitions::PartitionPhase& partitionPhase);

}  // namespace kelvane::rollover

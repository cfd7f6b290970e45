#pragma once
// Partitions for the progress tests, made where the copy's phase names are visible (the coordinator's header
// has a phase alias of its own).
#include <cstdint>
#include <string>

#include "kelvane/coordinator/owned_partitions/owned_partitions.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::progresstest {

// A partition of "db.<coll>" owned by "coordinator", not started, with the given size estimate.
copy::partitions::PartitionPtr MakePartition(const opcontext::C& ctx, const std::string& coll, int32_t lower,
                                       int64_t estimate);
void AddCopied(const copy::partitions::PartitionPtr& p, int64_t bytes);
void MarkDone(const copy::partitions::PartitionPtr& p);

}  // namespace kelvane::progresstest

#pragma once
// The walk that turns a cursor over "partitions" documents into partition records, shared by the package's reads.
#include <vector>

#include "kelvane/copy/partitions/partition.h"
#include "quarn-driver/quarn/cursor.h"

namespace kelvane::copy::partitions {

// Decodes each document of the cursor into a partition appended to out, marking progress after each one; the
// cursor is closed on every path. A document that does not decode ends the walk.
labelederror::LabeledError appendPartitionsFromCursor(const opcontext::C& ctx, quarn::Cursor& cursor,
                                                      retry::State& state, std::vector<PartitionPtr>& out);

}  // namespace kelvane::copy::partitions

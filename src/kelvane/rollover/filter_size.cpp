/*
 * Checks ahead of time that the change stream filter of a cycle will not be too large for the
 * source. It copies what it needs from the global state, builds the worst-case exclusion filter
 * for the given partitions, joins it with the namespace filter and has the result measured against
 * the source.
 */
#include "kelvane/rollover/filter_size.h"

#include <memory>
#include <optional>

#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/rollover/exclusion_filter.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::rollover {

using labelederror::LabeledError;

LabeledError CheckORRChangeStreamFilterSize(const opcontext::C& ctx, const ORRFilterSizeInputs& in,
                                            const std::vector<copy::partitions::PartitionPtr>& parts,
                                            bool dummyPartitions) {
  if (!in.OplogRolloverResilienceInterval.IsSome()) return nullptr;
  ctx.Logger().Debug().Msgf("Validating ORR change stream filter size{}",
                            dummyPartitions ? " using dummy partitions." : " using actual partitions.");
  // These are filled inside the read section and used after it; the shared pointer keeps the
  // namespace filter alive for the size check.
  std::shared_ptr<state::namespaces::Filter> namespaceFilter;
  std::optional<state::globalstate::DocumentFilter> docFilter;
  size_t numKelvanes = 0;
  in.SyncedMetaData.CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    namespaceFilter = gs->NamespaceFilter;
    if (gs->DocumentFilter.IsSome()) docFilter = gs->DocumentFilter.MustGet();
    // One replicator per instance, which scales the number of partitions that can be unfinished at
    // once.
    numKelvanes = gs->Replicators.size();
  });
  const ORRExclusionFilter exclusion = CreateLargestPossibleORRExclusionFilter(
      ctx, parts, static_cast<int>(ctx.HiddenFlags()->NumParallelPartitions), static_cast<int>(numKelvanes));
  std::optional<replay::stream::ChangeStreamFilter> filter = replay::stream::CreateChangeStreamFilter(ctx, namespaceFilter.get(), &exclusion);
  // No filter was produced, so there is nothing to measure.
  if (!filter) return nullptr;
  return filter->CheckSizeLimit(ctx, in.SrcClient, docFilter, namespaceFilter.get());
}

}  // namespace kelvane::rollover

#pragma once
// Change event application of one instance: builds the replay pipelines from the coordinator's record (one
// CRUD pipeline; on the coordinator of a source of 6.0 or later also one definition-event pipeline), starts them
// with the index checker and document-conflict resolver services, waits until every routine has ended and logs
// the totals. A pipeline is a reader feeding a dispatcher through one queue and the dispatcher feeding N
// processors, each with its own applier; both pipelines draw on one memory budget.
//
// The pipelines live for one call. The periodic statistics task is a plain thread that ends with the context it
// was started under and is joined when the components are destroyed. The oplog-rollover cycles that run these
// components beside the copy are here too (orr.cpp).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "kelvane/core/klroutinegroup/klroutinegroup.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/replay/stream/change_stream_reader.h"
#include "kelvane/replay/pipeline/dispatcher.h"
#include "kelvane/replay/pipeline/memory_limiter.h"
#include "kelvane/replay/pipeline/processor.h"
#include "kelvane/replay/stats/stats.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::coordinator::record {
class MigrationRecord;
}
namespace kelvane::copy::partitions {
class Partition;
}

namespace kelvane::coordinator::change_events {

inline constexpr size_t kReaderToDispatcherCapacity = 1'000'000;
// Shared by a pipeline's processor queues.
inline constexpr size_t kDispatcherToProcessorsCapacity = 8'000'000;
inline constexpr base::Duration kCRUDStatsLogInterval = std::chrono::seconds(10);
inline constexpr int kDocConflictResolverIntervalSecs = 60;
// Where the errorNotes of a lost change stream history send the reader.
inline constexpr std::string_view kChangeStreamHistoryLostDocs = "docs/change-stream-history.md";

// The components of one pipeline, and the queues the statistics task looks at.
struct CEAPipeline {
  bool forDDL = false;
  std::shared_ptr<replay::stream::ChangeStreamReader> reader;
  std::shared_ptr<replay::pipeline::ChangeStreamDispatcher> dispatcher;
  std::vector<std::shared_ptr<replay::pipeline::ChangeEventProcessor>> processors;
  std::shared_ptr<replay::pipeline::ReaderChan> readerToDispatcher;
  std::vector<std::shared_ptr<replay::pipeline::ProcessorChan>> dispatcherToProcessors;
  std::shared_ptr<replay::stats::CRUDStatsGuard> crudStatsGuard;
};

struct CEAComponents {
  std::shared_ptr<replay::pipeline::CEAMemoryLimiter> memoryLimiter;
  CEAPipeline crud;
  std::optional<CEAPipeline> ddl;  // none when no definition-event pipeline is built
  // The periodic statistics task; joined on destruction (it ends with the context it was started under).
  base::Thread statsTask;
};

// The pipelines until each reaches the commit timestamp (success), the first error of a routine, or the end of
// ctx. filter may be null and must outlive the call.
labelederror::LabeledError RunInfiniteChangeEventApplication(const klcontext::C& ctx,
                                                             const coordinator::record::MigrationRecord& kl,
                                                             const replay::stream::ChangeStreamFilter* filter);

// Builds both pipelines (the definition-event one only where it runs) and starts the statistics task under ctx.
// A document filter with the older-versions applier is refused before anything is built.
std::pair<std::unique_ptr<CEAComponents>, labelederror::LabeledError> MakeAllCEAComponents(
    const klcontext::C& ctx, const coordinator::record::MigrationRecord& kl);

// One pipeline as routines of the group; without a reader, only its dispatcher and processors.
void StartCEAComponents(const coordinator::record::MigrationRecord& kl, klroutinegroup::Group& group,
                        const replay::stream::ChangeStreamFilter* filter, const CEAPipeline& pipeline);
void StartCEAComponentsExceptReader(klroutinegroup::Group& group, const CEAPipeline& pipeline);

labelederror::LabeledError MaybeStartIndexCheckerService(const coordinator::record::MigrationRecord& kl,
                                                         klroutinegroup::Group& group);
void MaybeStartDocConflictResolverService(const coordinator::record::MigrationRecord& kl, klroutinegroup::Group& group);

// The global state's start time, the stream's persisted resume token and the time of its last event, read at
// once.
std::tuple<std::optional<quarn::bson::primitive::Timestamp>, quarn::bson::Raw,
           std::optional<quarn::bson::primitive::Timestamp>>
GetChangeStreamResumeInfo(const coordinator::record::MigrationRecord& kl, bool forDDL);

// The two lines of the statistics task.
void logCEAMemoryUsage(const klcontext::C& ctx, const replay::pipeline::CEAMemoryLimiter& limiter,
                       const replay::pipeline::ReaderChan& readerToDispatcher,
                       const std::vector<std::shared_ptr<replay::pipeline::ProcessorChan>>& processorChs);
void logCRUDEventStats(const klcontext::C& ctx, replay::stats::CRUDStatsGuard& guard, base::Duration interval);

// The size check of the change stream filter an oplog-rollover cycle would use over these partitions (one
// placeholder per catalog entry when dummyPartitions is set); nothing without an oplog-rollover interval.
labelederror::LabeledError ValidateORRChangeStreamFilterSize(
    const klcontext::C& ctx, const coordinator::record::MigrationRecord& kl,
    const std::vector<std::shared_ptr<copy::partitions::Partition>>& partitions, bool dummyPartitions);
// The oplog-rollover cycles beside the copy, with the change event application components they drive; only
// when the options carry an interval.
labelederror::LabeledError RunOplogRolloverResilience(const klcontext::C& ctx,
                                                      const coordinator::record::MigrationRecord& kl);

}  // namespace kelvane::coordinator::change_events

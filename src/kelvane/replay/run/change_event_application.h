#pragma once
// Change event application of one instance: builds the replay pipelines (one CRUD pipeline; on the coordinator of
// a source of 6.0 or later also one definition-event pipeline), starts them with the index checker and
// document-conflict resolver services, waits until every routine has ended and logs the totals. A pipeline is a
// reader feeding a dispatcher through one queue and the dispatcher feeding N processors, each with its own
// applier; both pipelines draw on one memory budget.
//
// The pipelines live for one call. The periodic statistics task is a plain thread that ends with the context it
// was started under and is joined when the components are destroyed. What the replay needs of the coordinator
// comes through ReplayRecord; the functions below the entry point are the pieces the oplog-rollover cycles
// assemble their own way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/core/routinegroup/routinegroup.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/pipeline/dispatcher.h"
#include "kelvane/replay/pipeline/memory_limiter.h"
#include "kelvane/replay/pipeline/processor.h"
#include "kelvane/replay/pipeline/progress.h"
#include "kelvane/replay/stats/stats.h"
#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/replay/stream/change_stream_reader.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::replay::run {

inline constexpr size_t kReaderToDispatcherCapacity = 1'000'000;
// Shared by a pipeline's processor queues.
inline constexpr size_t kDispatcherToProcessorsCapacity = 8'000'000;
inline constexpr base::Duration kCRUDStatsLogInterval = std::chrono::seconds(10);
inline constexpr int kDocConflictResolverIntervalSecs = 60;
// Where the errorNotes of a lost change stream history send the reader.
inline constexpr std::string_view kChangeStreamHistoryLostDocs = "docs/change-stream-history.md";

// What the replay reads of the coordinator. The coordinator implements it; tests and benchmarks hand in their
// own. Every member is called from the replay's routines as well as the calling task: each must be safe to call
// from any thread while the replay runs.
class ReplayRecord {
 public:
  virtual ~ReplayRecord() = default;
  // A copy of the coordinator's retry policy.
  virtual retry::Retryer Retryer() const = 0;
  virtual const access::handles::SourceClient& SrcClient() const = 0;
  virtual const access::handles::DestinationClient& DstClient() const = 0;
  // The global state and this instance's resume data; the dispatchers' checkpoints write through it.
  virtual const std::shared_ptr<state::metadata_gate::SyncedMetadata>& SyncedMetaData() const = 0;
  virtual const std::shared_ptr<state::globalstate::GlobalUUIDMap>& UUIDMap() const = 0;
  // This instance's id as the process options give it (empty on a single instance).
  virtual const std::string& ID() const = 0;
  // Whether each instance reads the change stream of its own source shard.
  virtual bool PerShardChangeStreams() const = 0;
  // Where the pipelines report what they applied.
  virtual std::shared_ptr<pipeline::ProgressStats> Progress() const = 0;
  // The events applied so far, for the closing line.
  virtual uint64_t TotalEventsApplied() const = 0;
};

// The components of one pipeline, and the queues the statistics task looks at.
struct CEAPipeline {
  bool forDDL = false;
  std::shared_ptr<stream::ChangeStreamReader> reader;
  std::shared_ptr<pipeline::ChangeStreamDispatcher> dispatcher;
  std::vector<std::shared_ptr<pipeline::ChangeEventProcessor>> processors;
  std::shared_ptr<pipeline::ReaderChan> readerToDispatcher;
  std::vector<std::shared_ptr<pipeline::ProcessorChan>> dispatcherToProcessors;
  std::shared_ptr<stats::CRUDStatsGuard> crudStatsGuard;
};

struct CEAComponents {
  std::shared_ptr<pipeline::CEAMemoryLimiter> memoryLimiter;
  CEAPipeline crud;
  std::optional<CEAPipeline> ddl;  // none when no definition-event pipeline is built
  // The periodic statistics task; joined on destruction (it ends with the context it was started under).
  base::Thread statsTask;
};

// The entry point: the pipelines until each reaches the commit timestamp (success), the first error of a
// routine, or the end of ctx. filter may be null and must outlive the call.
labelederror::LabeledError RunInfiniteChangeEventApplication(const opcontext::C& ctx, const ReplayRecord& rec,
                                                             const stream::ChangeStreamFilter* filter);

// Builds both pipelines (the definition-event one only where it runs) and starts the statistics task under ctx.
// A document filter with the older-versions applier is refused before anything is built.
std::pair<std::unique_ptr<CEAComponents>, labelederror::LabeledError> MakeAllCEAComponents(const opcontext::C& ctx,
                                                                                          const ReplayRecord& rec);

// One pipeline as routines of the group; without a reader, only its dispatcher and processors. The record must
// outlive the group's routines.
void StartCEAComponents(const ReplayRecord& rec, routinegroup::Group& group, const stream::ChangeStreamFilter* filter,
                        const CEAPipeline& pipeline);
void StartCEAComponentsExceptReader(routinegroup::Group& group, const CEAPipeline& pipeline);

labelederror::LabeledError MaybeStartIndexCheckerService(const ReplayRecord& rec, routinegroup::Group& group);
void MaybeStartDocConflictResolverService(const ReplayRecord& rec, routinegroup::Group& group);

// The global state's start time, the stream's persisted resume token and the time of its last event, read at
// once.
std::tuple<std::optional<quarn::bson::primitive::Timestamp>, quarn::bson::Raw,
           std::optional<quarn::bson::primitive::Timestamp>>
GetChangeStreamResumeInfo(const ReplayRecord& rec, bool forDDL);

// The two lines of the statistics task.
void logCEAMemoryUsage(const opcontext::C& ctx, const pipeline::CEAMemoryLimiter& limiter,
                       const pipeline::ReaderChan& readerToDispatcher,
                       const std::vector<std::shared_ptr<pipeline::ProcessorChan>>& processorChs);
void logCRUDEventStats(const opcontext::C& ctx, stats::CRUDStatsGuard& guard, base::Duration interval);

}  // namespace kelvane::replay::run

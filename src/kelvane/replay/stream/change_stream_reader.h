#pragma once
// ChangeStreamReader: the first stage of a replay pipeline. It opens the source's change stream (cluster-wide
// or on this instance's one shard) after the pipeline's resume token, or at the migration's start time when
// there is none yet, and queues every event for the dispatcher; a read that brings no event queues the
// stream's resume token instead, so checkpoints advance on an idle source. It stops by itself once the stream
// reaches the commit timestamp, reopens the stream from its resume token after a transient failure, reassembles
// events the server split into fragments, and reads past an event the server cannot return whole through a
// short-lived stream without the large event fields.
//
// One task runs a reader; StopChangeStreamIteration may be called from any other. The events it queues own
// their bytes: the driver's current event lives in a buffer that the next read replaces.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/replay/pipeline/memory_limiter.h"
#include "kelvane/replay/pipeline/processor.h"
#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "kelvane/state/namespaces/filter.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarnlib/resumetoken/resumetoken.h"

namespace kelvane::replay::stream {

// The batch size of every later read of a stream of the CRUD reader, and of the DDL reader.
inline constexpr int32_t kCRUDReaderBatchSize = 500;
inline constexpr int32_t kDDLReaderBatchSize = 1;

struct ChangeStreamReaderConfig {
  // This instance's id: the key of the global state's kelvaneIDToShardMap.
  std::string kelvaneID;
  access::handles::SourceClient srcClient;
  // The source's name in the resume data's direction mapping: the shard map's second key.
  std::string srcClusterName;
  std::shared_ptr<pipeline::ReaderChan> bufferedPayloadCh;
  // The operation types the stream admits; null: no operation-type condition (a source older than 6.0).
  const event::OpTypeSet* watchEvents = nullptr;
  std::shared_ptr<state::metadata_gate::SyncedMetadata> syncedMetadata;
  bool isPerShardCS = false;
  bool forDDL = false;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap;
  retry::Retryer retryer = retry::Retryer::New(retry::DefaultDurationLimit);
  std::shared_ptr<pipeline::CEAMemoryLimiter> ceaMemoryLimiter;
  // How long the server holds a read that finds nothing.
  base::Duration maxAwaitTime = std::chrono::seconds(1);
};

class ChangeStreamReader {
 public:
  using ResumeToken = quarnlib::resumetoken::ResumeToken;
  using Timestamp = quarn::bson::primitive::Timestamp;

  explicit ChangeStreamReader(ChangeStreamReaderConfig cfg);
  ChangeStreamReader(const ChangeStreamReader&) = delete;
  ChangeStreamReader& operator=(const ChangeStreamReader&) = delete;

  // Reads until the commit timestamp, a stop request, the end of ctx or an error the retry policy does not
  // retry; closes the queue on every way out. The filters may be null and must outlive the call.
  labelederror::LabeledError Run(const opcontext::C& ctx, const ChangeStreamFilter* changeStreamFilter,
                                 const state::namespaces::Filter* namespaceFilter,
                                 std::optional<Timestamp> changeStreamStartAtTs, ResumeToken changeStreamResumeToken);

  struct EndTsResult {
    int64_t numEventsSent = 0;
    ResumeToken resumeToken;
    labelederror::LabeledError err;
  };
  // Reads until endTs (or the commit timestamp), asks the dispatcher for a checkpoint before closing the
  // stream and leaves the queue open; the returned token is where the next call starts. CRUD reader only.
  EndTsResult RunWithEndTs(const opcontext::C& ctx, const ChangeStreamFilter* changeStreamFilter,
                           const state::namespaces::Filter* namespaceFilter,
                           std::optional<Timestamp> changeStreamStartAtTs, ResumeToken changeStreamResumeToken,
                           Timestamp endTs);

  // Makes a DDL reader stop before its next read (without error).
  void StopChangeStreamIteration(const opcontext::C& ctx);
  void ClosePayloadChannel();
  bool ForDDL() const { return cfg_.forDDL; }
  // "Change Stream Reader (DDL)" or "Change Stream Reader (CRUD)".
  std::string String() const;

 private:
  struct runState {
    int64_t numRealEventsReadAndSent = 0;
    int32_t incompleteStreamIterationQuota = 1;
    const ChangeStreamFilter* filter = nullptr;
    const state::namespaces::Filter* namespaceFilter = nullptr;
    std::optional<Timestamp> endTs;
  };
  struct iterResult {
    bool reachedBound = false;
    labelederror::LabeledError err;
  };
  using StreamPtr = std::unique_ptr<quarn::ChangeStream>;

  EndTsResult run(const opcontext::C& ctx, runState& rs, std::optional<Timestamp> startAtTs, ResumeToken token);
  labelederror::LabeledError attempt(const opcontext::C& ctx, retry::State& state, runState& rs);
  labelederror::LabeledError handleBSONSizeError(const opcontext::C& ctx, retry::State& state, runState& rs,
                                                 const labelederror::LabeledError& handled);
  std::pair<StreamPtr, labelederror::LabeledError> watchStream(const opcontext::C& ctx, const runState& rs,
                                                               bool incomplete, std::optional<int32_t> batchSize);
  // What the global state tells a new stream: the document filter, and for a per-shard stream the shards this
  // instance is assigned (with a short text of the state for the log).
  struct watchSettings {
    std::optional<state::globalstate::DocumentFilter> docFilter;
    std::vector<std::string> shards;
    std::string globalStateText;
  };
  watchSettings readWatchSettings() const;
  // The stream's options before its start point: batches, await time, full documents, the stage's own fields.
  quarn::options::ChangeStreamOptions streamOptions(const opcontext::C& ctx, bool lookUpFullDocument) const;
  // A per-shard stream opens on the one shard assigned to this instance; any other count is an error.
  labelederror::LabeledError passThroughToOwnShard(const opcontext::C& ctx, const watchSettings& settings,
                                                   quarn::options::ChangeStreamOptions& opts) const;
  // After the resume token, else at the start time.
  labelederror::LabeledError setStartPoint(const opcontext::C& ctx, bool incomplete,
                                           quarn::options::ChangeStreamOptions& opts) const;
  // The operation types the stream admits; widened (into *widened) with the definition events a source older
  // than 6.0 must deliver.
  const event::OpTypeSet* watchedEvents(const opcontext::C& ctx, std::optional<event::OpTypeSet>& widened) const;
  // Watches with large events split when the source can, and without splitting when the server refuses the
  // split stage where it stands.
  std::pair<StreamPtr, labelederror::LabeledError> openStream(
      const opcontext::C& ctx, const runState& rs, bool incomplete,
      const std::optional<state::globalstate::DocumentFilter>& docFilter, const event::OpTypeSet* watchEvents,
      const quarn::options::ChangeStreamOptions& opts) const;
  iterResult iterateStream(const opcontext::C& ctx, quarn::ChangeStream& stream, retry::State& state, runState& rs,
                           std::optional<int64_t> eventLimit);
  // What one read of the stream brought: a complete event (decoded), the time it is compared with a bound at,
  // and the bytes it took from the memory budget (none once sent: its processor gives them back).
  struct readStep {
    std::optional<pipeline::DispatchEvent> event;
    std::optional<Timestamp> timeToCompare;
    int64_t acquired = 0;
  };
  // One read and what follows from it; a result when the iteration ends.
  std::optional<iterResult> iterateOnce(const opcontext::C& ctx, const opcontext::C& readCtx,
                                        quarn::ChangeStream& stream, runState& rs);
  static bool readNext(const opcontext::C& readCtx, quarn::ChangeStream& stream);
  // The read's event: decoded, its fragments assembled, its bytes counted against the memory budget.
  labelederror::LabeledError takeEvent(const opcontext::C& ctx, quarn::ChangeStream& stream, bool haveBound,
                                       readStep& step);
  // A read that brought no event: the stream's error, or the time of its post-batch resume token.
  labelederror::LabeledError takeEmptyRead(const opcontext::C& ctx, quarn::ChangeStream& stream, bool haveBound,
                                           readStep& step) const;
  // The end of the iteration when the read reached the commit time or the run's end time.
  std::optional<iterResult> stopAtBound(const opcontext::C& ctx, quarn::ChangeStream& stream, runState& rs,
                                        const std::optional<Timestamp>& commitTs, readStep& step);
  labelederror::LabeledError sendEvent(const opcontext::C& ctx, runState& rs, readStep& step);
  void logFirstEvent(const opcontext::C& ctx, const base::Result<Timestamp>& clusterTime) const;
  labelederror::LabeledError sendResumeInfo(const opcontext::C& ctx, quarn::ChangeStream& stream);
  labelederror::LabeledError closeStream(const opcontext::C& ctx, quarn::ChangeStream& stream, const runState& rs);
  labelederror::LabeledError sendPayloadToDispatcher(const opcontext::C& ctx, pipeline::ReaderToDispatcher msg);
  // The source collection UUID of a complete event (none for an event without one).
  std::pair<std::optional<quarnlib::uuid::UUID>, labelederror::LabeledError> collectionUUIDOf(
      const opcontext::C& ctx, const pipeline::DispatchEvent& event, const std::optional<Timestamp>& clusterTime) const;
  labelederror::LabeledError checkPre60DDLEvent(const opcontext::C& ctx, const pipeline::DispatchEvent& event) const;
  std::optional<Timestamp> readCommitTs(const opcontext::C& ctx) const;
  // The event's _id as the resume token to go on from (a run up to an end time).
  std::pair<std::optional<quarnlib::resumetoken::ResumeToken>, labelederror::LabeledError> resumeTokenOf(
      const pipeline::DispatchEvent& ev) const;

  const ChangeStreamReaderConfig cfg_;
  std::atomic<bool> stopRequested_{false};
  std::optional<Timestamp> changeStreamStartAtTs_;
  ResumeToken changeStreamResumeToken_;
  std::vector<quarn::bson::Raw> splitEventsBuffer_;
};

}  // namespace kelvane::replay::stream

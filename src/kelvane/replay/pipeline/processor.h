#pragma once
// ChangeEventProcessor: one worker of a replay pipeline. It takes the dispatcher's messages from its own queue
// in order, gathers insert, update, replace and delete events into batches for its applier, applies every
// other event alone, and answers a checkpoint's flush message by applying what it holds and then releasing
// its unit of the checkpoint's barrier. Run from one task; the barriers, the limiter and the statistics are
// shared with the other tasks of the pipeline.
//
// The flush timer bounds how long a buffered event waits: a tick applies the buffer, so a batch that does not
// fill goes at most one flush period after its first event. The timer runs only while the buffer holds events
// (it starts with a batch's first event and again after every flush), so an idle processor sleeps on its empty
// queue. While it holds part of a batch it sleeps until enough messages to fill the batch are queued, a message
// that does not wait arrives, or the tick; at the tick it first takes what is queued, so those events join the
// batch it applies. A full buffer, a checkpoint's flush message, a create and the end of the queue apply the
// batch at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <deque>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/semaphore.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/replay/pipeline/memory_limiter.h"
#include "kelvane/replay/pipeline/payload.h"
#include "kelvane/replay/pipeline/processor_queue.h"
#include "kelvane/replay/pipeline/progress.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/syncmap/syncmap.h"

namespace kelvane::replay::pipeline {

using ReaderChan = base::Chan<pipeline::ReaderToDispatcher>;
// Checkpoint barriers by key: the dispatcher stores one before it sends the flush messages that refer to it.
using BarrierMap = quarnlib::syncmap::SyncMap<int64_t, std::shared_ptr<base::WeightedSemaphore>>;

// The largest batch a processor hands its applier.
inline constexpr size_t kMaxCrudEventBufferSize = 50;

class ChangeEventProcessor {
 public:
  ChangeEventProcessor(std::shared_ptr<ProgressStats> stats, std::shared_ptr<ProcessorChan> payloadCh, int threadID,
                       std::shared_ptr<ChangeEventApplier> applier, std::shared_ptr<BarrierMap> batchBoundaryBarriers,
                       std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter, size_t maxCrudEventBufferSize,
                       base::Duration maxFlushInterval);

  // Runs until the queue is closed and drained (success), the context ends (its error, after the buffered
  // events were applied one by one) or an error occurs.
  labelederror::LabeledError Run(const opcontext::C& ctx);
  // The applier's name.
  std::string String() const { return applier_->String(); }

 private:
  struct flushResult {
    bool flushed = false;
    labelederror::LabeledError err;
  };
  // The oldest message taken from the queue; taken_ is not empty.
  pipeline::DispatcherToProcessor takeFirst();
  flushResult processPayload(const opcontext::C& ctx, pipeline::DispatcherToProcessor msg);
  flushResult processCRUDEvent(const opcontext::C& ctx, std::string_view opType, pipeline::ApplyEvent msg);
  labelederror::LabeledError flushBufferedEvents(const opcontext::C& ctx);
  labelederror::LabeledError applyEventToDestination(const opcontext::C& ctx, const pipeline::ApplyEvent& msg);
  labelederror::LabeledError doEventApplication(const opcontext::C& ctx, const pipeline::ApplyEvent& msg);
  labelederror::LabeledError applyRemainingBufferedEventsToDestination(const opcontext::C& ctx);

  std::shared_ptr<ProgressStats> stats_;
  std::shared_ptr<ProcessorChan> payloadCh_;
  // Messages taken from the queue in one run and not yet processed, oldest first.
  std::deque<pipeline::DispatcherToProcessor> taken_;
  const int threadID_;
  std::shared_ptr<ChangeEventApplier> applier_;
  std::shared_ptr<BarrierMap> batchBoundaryBarriers_;
  std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter_;
  std::vector<pipeline::ApplyEvent> crudEventBuffer_;
  const size_t maxCrudEventBufferSize_;
  const base::Duration maxFlushInterval_;
};

}  // namespace kelvane::replay::pipeline

#pragma once
// ChangeEventProcessor: one worker of a replay pipeline. It takes the dispatcher's messages from its own queue
// in order, gathers insert, update, replace and delete events into batches for its applier, applies every
// other event alone, and answers a checkpoint's flush message by applying what it holds and then releasing
// its unit of the checkpoint's barrier. Run from one task; the barriers, the limiter and the statistics are
// shared with the other tasks of the pipeline.
//
// Every batch costs its applier a destination transaction of several round trips whatever its size, and the
// dispatcher spreads a pipeline's events over many processors, so at a few thousand events a second each
// processor sees only a few per flush period. The flush timer therefore does not send a batch while events are
// still arriving: at a tick a batch is applied when no event has joined it for kQuietTicks periods or its first
// event has waited kMaxHoldTicks periods. (A gap of one period is common between events that keep coming at a
// few per period, and a batch half full still pays about as many round trips as a full one.) A full buffer, a
// checkpoint's flush message, a create, any other event and the end of the queue apply the batch at once as
// before. The processor sleeps until its batch can be filled from the queue or the next tick, not for each event.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <deque>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/semaphore.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/replay/pipeline/memory_limiter.h"
#include "kelvane/replay/pipeline/payload.h"
#include "kelvane/replay/pipeline/processor_queue.h"
#include "kelvane/replay/pipeline/progress.h"
#include "quarnlib/syncmap/syncmap.h"

namespace kelvane::replay::pipeline {

using ReaderChan = base::Chan<pipeline::ReaderToDispatcher>;
// Checkpoint barriers by key: the dispatcher stores one before it sends the flush messages that refer to it.
using BarrierMap = quarnlib::syncmap::SyncMap<int64_t, std::shared_ptr<base::WeightedSemaphore>>;

// The largest batch a processor hands its applier.
inline constexpr size_t kMaxCrudEventBufferSize = 50;
// The longest a batch waits for more events at ticks of the flush timer, in flush periods.
inline constexpr int kMaxHoldTicks = 10;
// How long no event must have joined a batch, in flush periods, for a tick to take it as the end of the events.
inline constexpr int kQuietTicks = 3;

class ChangeEventProcessor {
 public:
  ChangeEventProcessor(std::shared_ptr<ProgressStats> stats, std::shared_ptr<ProcessorChan> payloadCh, int threadID,
                       std::shared_ptr<ChangeEventApplier> applier, std::shared_ptr<BarrierMap> batchBoundaryBarriers,
                       std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter, size_t maxCrudEventBufferSize,
                       base::Duration maxFlushInterval);

  // Runs until the queue is closed and drained (success), the context ends (its error, after the buffered
  // events were applied one by one) or an error occurs.
  labelederror::LabeledError Run(const klcontext::C& ctx);
  // The applier's name.
  std::string String() const { return applier_->String(); }

 private:
  struct flushResult {
    bool flushed = false;
    labelederror::LabeledError err;
  };
  // The oldest message taken from the queue; taken_ is not empty.
  pipeline::DispatcherToProcessor takeFirst();
  // Whether a tick of the flush timer applies the buffer now (see the class comment).
  bool flushAtTick(base::TimePoint now) const;
  flushResult processPayload(const klcontext::C& ctx, pipeline::DispatcherToProcessor msg);
  flushResult processCRUDEvent(const klcontext::C& ctx, std::string_view opType, pipeline::ApplyEvent msg);
  labelederror::LabeledError flushBufferedEvents(const klcontext::C& ctx);
  labelederror::LabeledError applyEventToDestination(const klcontext::C& ctx, const pipeline::ApplyEvent& msg);
  labelederror::LabeledError doEventApplication(const klcontext::C& ctx, const pipeline::ApplyEvent& msg);
  labelederror::LabeledError applyRemainingBufferedEventsToDestination(const klcontext::C& ctx);

  std::shared_ptr<ProgressStats> stats_;
  std::shared_ptr<ProcessorChan> payloadCh_;
  // Messages taken from the queue in one run and not yet processed, oldest first.
  std::deque<pipeline::DispatcherToProcessor> taken_;
  const int threadID_;
  std::shared_ptr<ChangeEventApplier> applier_;
  std::shared_ptr<BarrierMap> batchBoundaryBarriers_;
  std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter_;
  std::vector<pipeline::ApplyEvent> crudEventBuffer_;
  // When the buffer's first and its latest event were buffered.
  base::TimePoint firstBufferedAt_{};
  base::TimePoint lastBufferedAt_{};
  const size_t maxCrudEventBufferSize_;
  const base::Duration maxFlushInterval_;
};

}  // namespace kelvane::replay::pipeline

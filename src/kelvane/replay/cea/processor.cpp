/*
 * Applies the events that one processor receives from its queue. CRUD events gather in a buffer
 * that goes to the applier as a batch when it is full, when the flush interval has passed, before
 * a create, before a checkpoint barrier is released and when the queue closes. Other events are
 * applied singly on arrival. Events applied in the normal course are added to the statistics, and
 * their bytes return to the memory limiter, only after the applier has succeeded. The first
 * failure ends the loop.
 */
#include "kelvane/replay/cea/processor.h"

#include <thread>

#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/eventutil/eventutil.h"

namespace kelvane::cea {

ChangeEventProcessor::ChangeEventProcessor(std::shared_ptr<ProgressStats> stats, std::shared_ptr<ProcessorChan> payloadCh,
                                           int threadID, std::shared_ptr<ChangeEventApplier> applier,
                                           std::shared_ptr<BarrierMap> batchBoundaryBarriers,
                                           std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter,
                                           size_t maxCrudEventBufferSize, base::Duration maxFlushInterval)
    : stats_(std::move(stats)),
      payloadCh_(std::move(payloadCh)),
      threadID_(threadID),
      applier_(std::move(applier)),
      batchBoundaryBarriers_(std::move(batchBoundaryBarriers)),
      ceaMemoryLimiter_(std::move(ceaMemoryLimiter)),
      maxCrudEventBufferSize_(maxCrudEventBufferSize),
      maxFlushInterval_(maxFlushInterval) {
  crudEventBuffer_.reserve(maxCrudEventBufferSize_);
}

// Each round tests for cancellation, then the tick, then messages. With the tick ahead of
// messages, a steady stream cannot put off a flush that is due. Returns null only when the queue
// was closed and the last flush succeeded; cancellation returns the context's error.
labelederror::LabeledError ChangeEventProcessor::Run(const klcontext::C& ctx) {
  base::Clock& clock = ctx.Context().GetClock();
  base::TimePoint nextTick = clock.Now() + maxFlushInterval_;
  // The context that ends at the next tick, made again only when the tick moves (after a flush): an idle
  // processor waits for nearly every message, and a timer per wait would cost more than the message.
  std::optional<base::CancelableContext> untilTick;
  base::TimePoint untilTickAt;
  // Runs on every return path, so the last deadline context is canceled and does not outlive the
  // call.
  struct cancelOnExit {
    std::optional<base::CancelableContext>& c;
    ~cancelOnExit() {
      if (c) c->cancel();
    }
  } cancelUntilTick{untilTick};
  enum class Woke { kMessage, kClosed, kTick, kDone };
  for (;;) {
    Woke woke = Woke::kMessage;
    std::optional<payload::DispatcherToProcessor> msg;
    // A busy processor takes its messages without waiting; it waits (for a message, the next tick or the end
    // of the context) only when its queue is empty.
    if (ctx.Done()) {
      woke = Woke::kDone;
    } else if (clock.Now() >= nextTick) {
      woke = Woke::kTick;
    } else if ((msg = takeSoon())) {
      woke = Woke::kMessage;
    } else {
      if (!untilTick || untilTickAt != nextTick) {
        if (untilTick) untilTick->cancel();
        untilTick = base::WithDeadline(ctx.Context(), nextTick);
        untilTickAt = nextTick;
      }
      // The waiting context derives from the caller's, so the wait ends on a message, on closing,
      // at the tick or on cancellation. Success leaves at least one message in taken_, so popTaken
      // has one to return.
      if (base::Status s = payloadCh_->WaitAndTakeAll(untilTick->ctx, taken_); s.ok()) {
        msg = popTaken();
      } else if (base::Is(s.error(), base::ChanClosed())) {
        woke = Woke::kClosed;
      } else {
        // The deadline and the caller's cancellation both end the wait with an error; the caller's
        // own context tells them apart. If it is still live, the tick was reached.
        woke = ctx.Done() ? Woke::kDone : Woke::kTick;
      }
    }

    switch (woke) {
      case Woke::kMessage: {
        flushResult res = processPayload(ctx, std::move(*msg));
        if (res.err) return res.err;
        // Any flush restarts the interval. With an interval of 100 ms and a batch filled at 70 ms,
        // the next tick is due at about 170 ms, not at 100.
        if (res.flushed) nextTick = clock.Now() + maxFlushInterval_;
        break;
      }
      // The queue reports closing only once it is empty, and this wait starts only when taken_ is
      // empty too, so the buffer is all that is left to apply.
      case Woke::kClosed: {
        ctx.Logger().Debug().Msgf("{} exiting because the processor channel was closed.", String());
        if (auto err = flushBufferedEvents(ctx)) {
          return labelederror::Wrap(err, "failed to flush buffered events upon processor channel closing");
        }
        return nullptr;
      }
      case Woke::kTick: {
        if (auto err = flushBufferedEvents(ctx)) {
          return labelederror::Wrap(err, "failed to periodically flush buffered events");
        }
        nextTick = clock.Now() + maxFlushInterval_;
        break;
      }
      // Only events already in the buffer are applied here; messages still in taken_ or in the
      // queue are not processed.
      case Woke::kDone: {
        ctx.Logger().Debug().HandledError(ctx.Err()).Msgf("{} exiting.", String());
        if (auto err = applyRemainingBufferedEventsToDestination(ctx)) {
          return labelederror::Wrap(err, "failed to apply remaining buffered events upon context cancellation");
        }
        return labelederror::NewFromError(ctx.Err());
      }
    }
  }
}

// Takes from the front, which keeps the order in which the dispatcher sent the messages.
std::optional<payload::DispatcherToProcessor> ChangeEventProcessor::popTaken() {
  if (taken_.empty()) return std::nullopt;
  std::optional<payload::DispatcherToProcessor> msg(std::move(taken_.front()));
  taken_.pop_front();
  return msg;
}

// Messages taken earlier go first, and the queue is looked at only when they are used up, so one
// lock of the queue can serve a whole run of messages. An empty result tells Run to wait.
std::optional<payload::DispatcherToProcessor> ChangeEventProcessor::takeSoon() {
  if (!taken_.empty()) return popTaken();
  // A processor that goes to sleep on an empty queue must be woken for the next message, which costs the
  // dispatcher a system call: look again a few times first, since the next run is usually close.
  for (int i = 0; i < kSpinBeforeWait; ++i) {
    if (payloadCh_->TakeAll(taken_) > 0) return popTaken();
    std::this_thread::yield();
  }
  // One more look after the last yield, which may have let the dispatcher add a message.
  payloadCh_->TakeAll(taken_);
  return popTaken();
}

ChangeEventProcessor::flushResult ChangeEventProcessor::processPayload(const klcontext::C& ctx,
                                                                      payload::DispatcherToProcessor msg) {
  if (auto* flush = std::get_if<payload::FlushEventsAndReleaseBatchBoundary>(&msg)) {
    invariant::Assert(&ctx, flush->CheckpointBoundaryKey.has_value(),
                      "{} cannot receive a nil checkpoint boundary key for a '{}' payload", String(), flush->Action);
    // The flush has to come before the release: the barrier stands for events already applied, so
    // a failed flush must leave it unreleased.
    if (auto err = flushBufferedEvents(ctx)) return {true, err};
    // The barrier must be in the map before its message reaches a processor; a missing key is an
    // error, not something to wait for.
    auto [barrier, ok] = batchBoundaryBarriers_->Load(*flush->CheckpointBoundaryKey);
    if (!ok) {
      return {false, labelederror::Newf("processor {} received batch-boundary event for non-existent barrier {}",
                                        threadID_, *flush->CheckpointBoundaryKey)};
    }
    barrier->Release(1);
    return {true, nullptr};
  }
  auto& apply = std::get<payload::ApplyEvent>(msg);
  // Checked before the call: its arguments (the applier's name, a string) would cost an allocation per event.
  if (apply.Event.empty()) {
    invariant::Assert(&ctx, false, "{} cannot receive a nil event for a '{}' payload", String(), apply.Action);
  }
  auto opType = eventutil::GetOperationType(apply.Event);
  if (!opType.ok()) {
    return {false, labelederror::NewFromErrorWithMsgf(opType.error(), "{} failed to get operation type from raw event",
                                                      String())};
  }
  if (eventutil::CRUDApplierEvents().Contains(*opType)) return processCRUDEvent(ctx, *opType, std::move(apply));
  return {false, applyEventToDestination(ctx, apply)};
}

// A create flushes the buffer and is then applied alone, after everything buffered before it. With
// a limit of 3, two inserts wait in the buffer and a third flushes all three; a create after two
// inserts flushes those two, then runs itself.
ChangeEventProcessor::flushResult ChangeEventProcessor::processCRUDEvent(const klcontext::C& ctx,
                                                                        std::string_view opType,
                                                                        payload::ApplyEvent msg) {
  const bool isCreate = opType == "create";
  if (!isCreate) crudEventBuffer_.push_back(std::move(msg));
  bool flushed = false;
  if (isCreate || crudEventBuffer_.size() >= maxCrudEventBufferSize_) {
    if (auto err = flushBufferedEvents(ctx)) return {false, err};
    flushed = true;
  }
  if (!isCreate) return {flushed, nullptr};
  // The message is still intact here, as it is moved into the buffer only when it is not a create.
  return {flushed, applyEventToDestination(ctx, msg)};
}

// On failure the buffer is kept, and neither the statistics nor the limiter is touched. An empty
// buffer returns at once, so ticks on an idle processor cost no applier call.
labelederror::LabeledError ChangeEventProcessor::flushBufferedEvents(const klcontext::C& ctx) {
  if (crudEventBuffer_.empty()) return nullptr;
  ctx.Logger().Trace().Int("eventCount", static_cast<int>(crudEventBuffer_.size())).Msgf("{} flushing buffered events.", String());
  if (auto err = applier_->ApplyEventsBatch(ctx, crudEventBuffer_)) {
    return labelederror::Wrapf(err, "{} failed to batch-apply buffered events", String());
  }
  stats_->AddTotalEventsApplied(static_cast<uint32_t>(crudEventBuffer_.size()));
  // The batch's bytes go back to the limiter at once: one wake of the reader, not one per event.
  int64_t bytes = 0;
  // Summed before the buffer is cleared, since the sizes are read from the events themselves.
  for (const payload::ApplyEvent& e : crudEventBuffer_) bytes += static_cast<int64_t>(e.Event.size());
  // The buffer keeps its capacity: a full batch never reallocates.
  crudEventBuffer_.clear();
  ceaMemoryLimiter_->DecrementCounter(bytes);
  return nullptr;
}

// Starts no new event once the context is done; the shutdown path has to go around this check.
labelederror::LabeledError ChangeEventProcessor::applyEventToDestination(const klcontext::C& ctx,
                                                                        const payload::ApplyEvent& msg) {
  if (ctx.Done()) return labelederror::NewFromError(ctx.Err());
  return doEventApplication(ctx, msg);
}

labelederror::LabeledError ChangeEventProcessor::doEventApplication(const klcontext::C& ctx,
                                                                   const payload::ApplyEvent& msg) {
  if (auto err = applier_->ApplyEvent(ctx, msg)) {
    return labelederror::Wrapf(err, "{} failed to apply single event as part of batch", String());
  }
  ceaMemoryLimiter_->DecrementCounter(static_cast<int64_t>(msg.Event.size()));
  stats_->IncrementTotalEventsApplied();
  return nullptr;
}

// Calls doEventApplication directly, because applyEventToDestination would refuse each event now
// that the context is done. Events go one at a time, in order, and the first failure stops the
// rest.
labelederror::LabeledError ChangeEventProcessor::applyRemainingBufferedEventsToDestination(const klcontext::C& ctx) {
  for (const payload::ApplyEvent& e : crudEventBuffer_) {
    if (auto err = doEventApplication(ctx, e)) return err;
  }
  crudEventBuffer_.clear();
  return nullptr;
}

}  // namespace kelvane::cea

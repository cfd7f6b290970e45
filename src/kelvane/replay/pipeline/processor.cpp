#include "kelvane/replay/pipeline/processor.h"

#include "base/scope_exit.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/event/event.h"

namespace kelvane::replay::pipeline {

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

labelederror::LabeledError ChangeEventProcessor::Run(const opcontext::C& ctx) {
  base::Clock& clock = ctx.Context().GetClock();
  base::TimePoint nextTick = clock.Now() + maxFlushInterval_;
  // The context that ends at the next tick, made again only when the tick moves: a processor holding part of a
  // batch waits for nearly every tick, and a timer per wait would cost more than the wait.
  std::optional<base::CancelableContext> untilTick;
  base::TimePoint untilTickAt;
  base::ScopeExit cancelUntilTick([&untilTick] {
    if (untilTick) untilTick->cancel();
  });
  // The timer has fired and the messages queued at that moment are being processed before the buffer is
  // applied.
  bool tickDue = false;
  for (;;) {
    if (ctx.Done()) {
      ctx.Logger().Debug().HandledError(ctx.Err()).Msgf("{} exiting.", String());
      if (auto err = applyRemainingBufferedEventsToDestination(ctx)) {
        return labelederror::Wrap(err, "failed to apply remaining buffered events upon context cancellation");
      }
      return labelederror::NewFromError(ctx.Err());
    }
    if (!taken_.empty()) {
      const bool wasEmpty = crudEventBuffer_.empty();
      flushResult res = processPayload(ctx, takeFirst());
      if (res.err) return res.err;
      // The timer runs only while the buffer holds events (an empty one has nothing for it, and its ticks
      // would only wake the processor): it starts with a batch's first event and again after every flush.
      if (res.flushed || (wasEmpty && !crudEventBuffer_.empty())) nextTick = clock.Now() + maxFlushInterval_;
      continue;
    }
    if (tickDue || (!crudEventBuffer_.empty() && clock.Now() >= nextTick)) {
      // What is already queued joins the batch first: the messages taken now are processed (a full buffer
      // among them is applied as it fills), then the tick applies what the buffer holds.
      if (!tickDue) {
        tickDue = true;
        if (payloadCh_->TakeAll(taken_) > 0) continue;
      }
      tickDue = false;
      if (auto err = flushBufferedEvents(ctx)) {
        return labelederror::Wrap(err, "failed to periodically flush buffered events");
      }
      nextTick = clock.Now() + maxFlushInterval_;
      continue;
    }

    base::Status s;
    if (crudEventBuffer_.empty()) {
      s = payloadCh_->WaitAndTakeAll(ctx.Context(), taken_);
    } else {
      if (!untilTick || untilTickAt != nextTick) {
        if (untilTick) untilTick->cancel();
        untilTick = base::WithDeadline(ctx.Context(), nextTick);
        untilTickAt = nextTick;
      }
      // Woken when the batch can be filled, for a message that does not wait, or at the tick.
      s = payloadCh_->WaitAndTakeAll(untilTick->ctx, taken_, maxCrudEventBufferSize_ - crudEventBuffer_.size());
      // Messages taken as the tick came are its fill: once they are processed the tick applies the buffer.
      if (s.ok() && clock.Now() >= nextTick) tickDue = true;
    }
    if (!s.ok() && base::Is(s.error(), base::ChanClosed())) {
      ctx.Logger().Debug().Msgf("{} exiting because the processor channel was closed.", String());
      if (auto err = flushBufferedEvents(ctx)) {
        return labelederror::Wrap(err, "failed to flush buffered events upon processor channel closing");
      }
      return nullptr;
    }
    // Otherwise messages were taken, the tick came or the context ended: the loop's top tells which.
  }
}

pipeline::DispatcherToProcessor ChangeEventProcessor::takeFirst() {
  pipeline::DispatcherToProcessor msg = std::move(taken_.front());
  taken_.pop_front();
  return msg;
}

ChangeEventProcessor::flushResult ChangeEventProcessor::processPayload(const opcontext::C& ctx,
                                                                      pipeline::DispatcherToProcessor msg) {
  if (auto* flush = std::get_if<pipeline::FlushEventsAndReleaseBatchBoundary>(&msg)) {
    invariant::Assert(&ctx, flush->CheckpointBoundaryKey.has_value(),
                      "{} cannot receive a nil checkpoint boundary key for a '{}' payload", String(), flush->Action);
    if (auto err = flushBufferedEvents(ctx)) return {true, err};
    auto [barrier, ok] = batchBoundaryBarriers_->Load(*flush->CheckpointBoundaryKey);
    if (!ok) {
      return {false, labelederror::Newf("processor {} received batch-boundary event for non-existent barrier {}",
                                        threadID_, *flush->CheckpointBoundaryKey)};
    }
    barrier->Release(1);
    return {true, nullptr};
  }
  auto& apply = std::get<pipeline::ApplyEvent>(msg);
  // Checked before the call: its arguments (the applier's name, a string) would cost an allocation per event.
  if (apply.Event.empty()) {
    invariant::Assert(&ctx, false, "{} cannot receive a nil event for a '{}' payload", String(), apply.Action);
  }
  // The reader's record has the operation type; only an event it could not decode is read again.
  auto opType = apply.OperationType();
  if (!opType.ok()) {
    return {false, labelederror::NewFromErrorWithMsgf(opType.error(), "{} failed to get operation type from raw event",
                                                      String())};
  }
  if (event::CRUDApplierEvents().Contains(*opType)) return processCRUDEvent(ctx, *opType, std::move(apply));
  return {false, applyEventToDestination(ctx, apply)};
}

ChangeEventProcessor::flushResult ChangeEventProcessor::processCRUDEvent(const opcontext::C& ctx,
                                                                        std::string_view opType,
                                                                        pipeline::ApplyEvent msg) {
  const bool isCreate = opType == "create";
  if (!isCreate) crudEventBuffer_.push_back(std::move(msg));
  bool flushed = false;
  if (isCreate || crudEventBuffer_.size() >= maxCrudEventBufferSize_) {
    if (auto err = flushBufferedEvents(ctx)) return {false, err};
    flushed = true;
  }
  if (!isCreate) return {flushed, nullptr};
  return {flushed, applyEventToDestination(ctx, msg)};
}

labelederror::LabeledError ChangeEventProcessor::flushBufferedEvents(const opcontext::C& ctx) {
  if (crudEventBuffer_.empty()) return nullptr;
  ctx.Logger().Trace().Int("eventCount", static_cast<int>(crudEventBuffer_.size())).Msgf("{} flushing buffered events.", String());
  if (auto err = applier_->ApplyEventsBatch(ctx, crudEventBuffer_)) {
    return labelederror::Wrapf(err, "{} failed to batch-apply buffered events", String());
  }
  stats_->AddTotalEventsApplied(static_cast<uint32_t>(crudEventBuffer_.size()));
  // The batch's bytes go back to the limiter at once: one wake of the reader, not one per event.
  int64_t bytes = 0;
  for (const pipeline::ApplyEvent& e : crudEventBuffer_) bytes += static_cast<int64_t>(e.Event.size());
  // The buffer keeps its capacity: a full batch never reallocates.
  crudEventBuffer_.clear();
  ceaMemoryLimiter_->DecrementCounter(bytes);
  return nullptr;
}

labelederror::LabeledError ChangeEventProcessor::applyEventToDestination(const opcontext::C& ctx,
                                                                        const pipeline::ApplyEvent& msg) {
  if (ctx.Done()) return labelederror::NewFromError(ctx.Err());
  return doEventApplication(ctx, msg);
}

labelederror::LabeledError ChangeEventProcessor::doEventApplication(const opcontext::C& ctx,
                                                                   const pipeline::ApplyEvent& msg) {
  if (auto err = applier_->ApplyEvent(ctx, msg)) {
    return labelederror::Wrapf(err, "{} failed to apply single event as part of batch", String());
  }
  ceaMemoryLimiter_->DecrementCounter(static_cast<int64_t>(msg.Event.size()));
  stats_->IncrementTotalEventsApplied();
  return nullptr;
}

labelederror::LabeledError ChangeEventProcessor::applyRemainingBufferedEventsToDestination(const opcontext::C& ctx) {
  for (const pipeline::ApplyEvent& e : crudEventBuffer_) {
    if (auto err = doEventApplication(ctx, e)) return err;
  }
  crudEventBuffer_.clear();
  return nullptr;
}

}  // namespace kelvane::replay::pipeline

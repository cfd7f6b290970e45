/*
 * Routes the change events of one collection to its aggregator's queue, with the mode deciding
 * what becomes of each. In buffering mode a payload replaces the one kept for the same key;
 * SendPayloadBufferToAggregator then replays the kept payloads in arrival order and switches to
 * active mode, where each event is sent as a batch of one. The control handlers empty the buffer
 * and set no-op mode, in which events are dropped. The mode, buffer and counters have no lock, so
 * calls must come one at a time.
 */
#include "verifier/streamhasher/streamhasher.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/programming_error.h"
#include "kelvane/log/logger/event.h"

namespace verifier::streamhasher {

std::string String(Mode m) {
  switch (m) {
    case Mode::bufferingMode:
      return "bufferingMode";
    case Mode::activeMode:
      return "activeMode";
    case Mode::noopMode:
      return "noopMode";
  }
  return fmt::format("mode({})", static_cast<int>(m));
}

namespace {

// An insert carries the event's hash; a delete gets a default sum, and only the flag tells the two
// apart. A type outside these two throws instead of reaching the aggregator as a wrong payload.
StreamPayload payloadOf(const verifier::events::CRUDEvent& event) {
  switch (event.Type) {
    case verifier::events::CRUDType::Insert:
      return StreamPayload{event.Key, event.Hash, false};
    case verifier::events::CRUDType::Delete:
      return StreamPayload{event.Key, verifier::digest::Sum{}, true};
  }
  throw base::ProgrammingError("unreachable");
}

}  // namespace

StreamHasher::StreamHasher(const kelvane::logger::Logger& logger, const components::CollectionOptions& coll,
                           const components::Channels& channels)
    : origLogger_(components::WithComponentField(logger, "StreamHasher")),
      logger_(components::AddCollectionInfoToLogger(origLogger_, coll)),
      hashCh_(channels.HashCh) {
  if (hashCh_ == nullptr) throw base::ProgrammingError("StreamHasher needs a hash channel");
}

base::Error StreamHasher::ProcessEvent(const base::Context& ctx, const verifier::events::CRUDEvent& event) {
  if (event.Key.IsEmpty()) {
    // An empty key has no simple key to print, so the event is shown without it.
    return base::NewError(fmt::format("received an event with empty key - type: {}, key: <empty>, hash: {}, optime: {}",
                                      verifier::events::String(event.Type), event.Hash.String(),
                                      verifier::events::TimestampText(event.OpTime)));
  }
  switch (mode_) {
    case Mode::bufferingMode: {
      if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
        e.Str("key", event.Key.String()).Msg("Received an event during initial hashing.");
      }
      // Tested before the increment, so the first event logs a count of 0 and the 1001st logs
      // 1000. Repeated events of one key all count, so the number can exceed the payloads kept.
      if (buffered_ % 1000 == 0) {
        logger_.Debug().Msgf("Processed {} events for this collection so far in buffering mode.", buffered_);
      }
      ++buffered_;
      StreamPayload p = payloadOf(event);
      // A later payload of a key replaces the earlier one and takes the later place in the replay.
      buffer_.Set(p.key, kept{p.sum, (nextSeq_++ << 1) | (p.isDelete ? 1u : 0u)});
      return nullptr;
    }
    case Mode::activeMode: {
      if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
        e.Str("key", event.Key.String()).Msg("Sending one event to hash aggregator.");
      }
      components::PayloadBatch one;
      one.push_back(payloadOf(event));
      return hashCh_->SendPayloads(ctx, std::move(one));
    }
    case Mode::noopMode:
      logger_.Trace().Msg("Ignoring event because this stream hasher has already stopped.");
      return nullptr;
  }
  return nullptr;
}

base::Error StreamHasher::SendPayloadBufferToAggregator(const base::Context& ctx) {
  logger_.Info().Msgf(
      "Initial hashing for this collection is complete after processing {} events. Switching to active mode.",
      buffered_);
  // The kept payloads in the order of their latest arrival.
  struct entry {
    // Both pointers lead into buffer_, which must stay unchanged until the last batch is built.
    const verifier::digest::Key* key;
    const kept* k;
  };
  std::vector<entry> order;
  order.reserve(buffer_.Size());
  buffer_.ForEach([&](const verifier::digest::Key& key, const kept& k) { order.push_back({&key, &k}); });
  // The arrival number fills the upper bits and is unique, so the delete bit never decides the
  // order: arrival 5 as a delete is 11, arrival 6 as an insert is 12.
  std::sort(order.begin(), order.end(),
            [](const entry& a, const entry& b) { return a.k->seqAndDelete < b.k->seqAndDelete; });
  // With 2500 kept payloads the batches hold 1024, 1024 and 452; with none the loop is skipped and
  // only the mode changes.
  for (size_t i = 0; i < order.size(); i += kMaxPayloadsPerSend) {
    components::PayloadBatch batch;
    const size_t end = std::min(order.size(), i + kMaxPayloadsPerSend);
    batch.reserve(end - i);
    for (size_t j = i; j < end; ++j) {
      if (kelvane::logger::Event e = logger_.Trace(); e.Enabled()) {
        e.Str("key", order[j].key->String()).Msg("Sending one event to hash aggregator.");
      }
      const bool isDelete = (order[j].k->seqAndDelete & 1) != 0;
      batch.push_back(StreamPayload{*order[j].key, order[j].k->sum, isDelete});
    }
    // Leaves the buffer and the mode untouched, so another call replays from the first batch,
    // including batches already sent.
    if (base::Error err = hashCh_->SendPayloads(ctx, std::move(batch))) return err;
  }
  buffer_.Clear();
  mode_ = Mode::activeMode;
  return nullptr;
}

void StreamHasher::clearInternalState() {
  if (mode_ == Mode::noopMode) {
    logger_.Trace().Msg("Ignoring control message because this stream hasher has already stopped.");
    return;
  }
  logger_.Info().Msg("Shutting down in response to control message.");
  mode_ = Mode::noopMode;
  buffer_.Clear();
}

}  // namespace verifier::streamhasher

#pragma once
// StreamHasher: turns the change events of one collection into payloads for the collection's aggregator.
// While the collection's initial scan runs it only keeps the payloads; once the scan has ended, the
// controller has it hand them all to the aggregator, and from then on every event goes there at once. So the
// aggregator first receives the scanned state and then every later change in order; a change the scan
// already saw is simply applied again.
//
// The kept payloads hold only the latest one per key, in the order of each key's latest arrival: the
// aggregator's result after replaying them is the same as after every payload, and a scan of a busy
// collection costs memory in proportion to the documents it changed, not to the number of its changes.
//
// Not thread-safe: every call comes from the auditor's one loop task.
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "kelvane/log/logger/logger.h"
#include "verifier/components/components.h"
#include "verifier/events/events.h"
#include "verifier/digest/digest.h"
#include "verifier/digest/keymap.h"

namespace verifier::streamhasher {

// One change event's payload: a delete carries no checksum.
struct StreamPayload {
  verifier::digest::Key key;
  verifier::digest::Sum sum;
  bool isDelete = false;
  operator verifier::digest::Payload() && {
    return isDelete ? verifier::digest::Payload::Delete(std::move(key)) : verifier::digest::Payload(std::move(key), sum);
  }
};

enum class Mode : int { bufferingMode = 0, activeMode = 1, noopMode = 2 };
// "bufferingMode", "activeMode", "noopMode", or "mode(<n>)".
std::string String(Mode m);

// Most payloads handed to the aggregator at once when the kept ones are replayed.
inline constexpr size_t kMaxPayloadsPerSend = 1024;

class StreamHasher {
 public:
  // Uses HashCh of the channels.
  StreamHasher(const kelvane::logger::Logger& logger, const components::CollectionOptions& coll,
               const components::Channels& channels);

  // Keeps, sends or ignores the event's payload by mode. An event with an empty key is an error and changes
  // nothing; the context's error when it ends while sending.
  base::Error ProcessEvent(const base::Context& ctx, const verifier::events::CRUDEvent& event);
  // Sends the kept payloads and switches to active mode. When the context ends first its error is returned
  // and the kept payloads and the mode stay as they were.
  base::Error SendPayloadBufferToAggregator(const base::Context& ctx);

  // End the hasher for good (no-op mode); the four differ only in why they are called.
  void HandleShutdown() { clearInternalState(); }
  void HandleIgnoreColl() { clearInternalState(); }
  void HandleDropColl() { clearInternalState(); }
  void clearInternalState();

  Mode GetMode() const { return mode_; }
  // Payloads kept for the replay.
  size_t BufferedPayloads() const { return buffer_.Size(); }
  // Bytes the kept payloads hold.
  size_t BufferMemoryBytes() const { return buffer_.MemoryBytes(); }

 private:
  // A kept payload: its sum and its arrival number, shifted left once, with the low bit set for a delete.
  struct kept {
    verifier::digest::Sum sum;
    uint64_t seqAndDelete = 0;
  };

  kelvane::logger::Logger origLogger_;
  kelvane::logger::Logger logger_;
  std::shared_ptr<components::HashQueue> hashCh_;
  Mode mode_ = Mode::bufferingMode;
  verifier::digest::KeyMap<kept> buffer_;
  uint64_t nextSeq_ = 0;
  uint64_t buffered_ = 0;  // events received in buffering mode
};

}  // namespace verifier::streamhasher

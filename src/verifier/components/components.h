#pragma once
// What the per-collection components share: the identity of a verified collection, the logger decoration
// every per-collection component uses, and the queues their controller wires them with (the control messages
// that travel on them are in control_messages.h).
//
// CollectionOptions is a plain value. HashQueue is thread-safe; Channels holds shared handles.
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/logger.h"
#include "quarnlib/uuid/uuid.h"
#include "verifier/components/control_messages.h"
#include "verifier/events/events.h"
#include "verifier/digest/digest.h"

namespace verifier::components {

struct CollectionOptions {
  std::string DBName;
  std::string CollName;
  quarnlib::uuid::UUID CollUUID;

  // "db.coll"
  std::string NS() const { return DBName + "." + CollName; }
  verifier::events::Namespace Namespace() const { return {DBName, CollName}; }
  // "database", "collection", "collectionUUID".
  void WriteLogFields(kelvane::logger::Event& e) const;
};

// A child logger that carries the collection's "database", "collection" and "collectionUUID" on every line.
kelvane::logger::Logger AddCollectionInfoToLogger(const kelvane::logger::Logger& logger,
                                                  const CollectionOptions& coll);
// A child logger with the field "component".
kelvane::logger::Logger WithComponentField(const kelvane::logger::Logger& logger, std::string_view component);

// Payloads travel to the aggregator in batches: one hand-over per batch instead of one per document, so the
// scan is not held to the pace of a thread switch per document, while a sender still waits for the
// aggregator to take each batch.
using PayloadBatch = std::vector<verifier::digest::Payload>;

// The collection aggregator's one inbox: payloads from its hashers and control messages from its controller
// arrive on one queue, received in the order they were sent; closing it ends the aggregation.
class HashQueue {
 public:
  using Input = std::variant<Message, PayloadBatch>;

  explicit HashQueue(size_t capacity = 0) : ch_(capacity) {}

  // Waits until the aggregator takes the value; the context's error (with its cause) when the context ends
  // first, base::ChanClosed() once the queue is closed.
  base::Error SendPayloads(const base::Context& ctx, PayloadBatch payloads);
  base::Error SendControl(const base::Context& ctx, Message msg);
  // The next input; ChanClosed() once closed and drained; the context's error when it ends first.
  base::Result<Input> Receive(const base::Context& ctx) { return ch_.Recv(ctx); }
  void Close() { ch_.Close(); }

 private:
  base::Chan<Input> ch_;
};

// The queues a controller hands its components: CtrlCh is the initial hasher's control queue, HashCh the
// aggregator's inbox (which also carries the aggregator's control messages). EventCh is used by no component.
struct Channels {
  std::shared_ptr<base::Chan<Message>> CtrlCh;
  std::shared_ptr<base::Chan<verifier::events::CRUDEvent>> EventCh;
  std::shared_ptr<HashQueue> HashCh;
};

}  // namespace verifier::components

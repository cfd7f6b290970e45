#pragma once
// EventWrites: the one translation of an insert, update, replace or delete event into the destination write
// statements that apply it. A batch transaction queues them with other events' (Queue); an event applied alone
// sends them one command each (Send). Either way the destination receives the same statements in the same order.
//
// - An event whose document key holds only _id writes by _id: an update its update description, a delete one
//   delete, an insert its document, a replace a delete then an insert of the event's document.
// - An event whose document key holds more than _id (a sharded source) first writes by that key, and by _id
//   only when the write by the key matched nothing; the count decides, so such an event is not queued
//   (Queueable) but sent alone after everything queued before it. An insert of such a document keeps that place
//   too. A delete revised by a refetch is also sent by _id after a delete by the key.
// - Where the destination collection's _id is unique only per shard (sharded on another key), no duplicate key
//   tells of a copy of the document on another shard: an insert first deletes every document of its _id
//   (limit 0), a replace goes by _id whatever the key holds, and every delete removes all it matches (limit 0).
// - On a capped collection (never sharded; its key is _id alone) a replace that matches nothing is done, and an
//   insert that meets a duplicate key deletes the document there and inserts again.
//
// Every query carries the migration's document filter when there is one, but for the per-shard delete that
// clears the way for a whole document: that one goes by _id alone, or a copy that left the filter would stay
// beside the new one. Built per event, used once.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/apply/batch_writes.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::replay::apply {

// The destination collection one event's writes go to.
struct WriteTarget {
  access::handles::DestinationDatabase db;
  std::string coll;
  quarnlib::uuid::UUID uuid;
  bool idUniqueOnlyPerShard = false;
  bool capped = false;
};

// The query filter under the migration's document filter, when there is one.
quarn::bson::primitive::Any WithDocFilter(const std::optional<state::globalstate::DocumentFilter>& docFilter,
                                          quarn::bson::primitive::Any filter);

class EventWrites {
 public:
  // The writes of event to t. forRefetch: the event was revised from a refetched document. Fails for an event
  // of another type and for a document key that cannot be read.
  static std::pair<EventWrites, labelederror::LabeledError> Of(
      const opcontext::C& ctx, const pipeline::ChangeEventApplier& applier, const event::ParsedEvent& event,
      const WriteTarget& t, bool forRefetch, const std::optional<state::globalstate::DocumentFilter>& docFilter);

  // Whether the statements may join a batch's queue: none of them waits on another's count.
  bool Queueable() const { return queueable_; }
  // Queues the statements (of a Queueable event: all by _id); docKey names the document in the batch (BatchIDKey of its collated id).
  void Queue(BatchWrites& writes, const WriteTarget& t, const std::optional<std::string>& docKey) &&;
  // Sends the statements, one command each, in the transaction of ctx's session (none for a capped
  // collection); the first failure ends it. applier names the applier in the log lines.
  labelederror::LabeledError Send(const opcontext::C& ctx, const WriteTarget& t, const event::ParsedEvent& event,
                                  const std::string& applier) const;

 private:
  enum class Op { kInsert, kUpdate, kReplace, kDelete };
  struct statement {
    Op op;
    quarn::bson::primitive::Any stmt;  // the document for an insert
    size_t bytes = 0;                  // the statement's size as a batch counts it
    std::string failure;               // what a failure of this step is wrapped with; empty for nothing
  };
  static BatchWrites::Kind kindOf(Op op) {
    return op == Op::kInsert ? BatchWrites::Kind::kInsert
           : op == Op::kDelete ? BatchWrites::Kind::kDelete
                               : BatchWrites::Kind::kUpdate;
  }
  struct builder;
  // The statements of each operation type; multi: the document key holds more than _id.
  void addInsert(const builder& b);
  void addUpdate(const builder& b, bool multi);
  void addReplace(const builder& b, bool multi);
  void addDelete(const builder& b, bool multi, bool forRefetch);
  // Sends one statement; for an update, replace or delete, whether it matched a document.
  std::pair<bool, labelederror::LabeledError> send(const opcontext::C& ctx, const WriteTarget& t,
                                                   const statement& s) const;

  // Tried first; when it matches a document, byID_ is not sent.
  std::optional<statement> byDocKey_;
  std::string noMatch_;  // the log line when byDocKey_ matched nothing
  std::vector<statement> byID_;
  // A capped collection's insert that met a duplicate key: the delete sent before the insert goes again.
  std::optional<statement> onDuplicateKey_;
  bool queueable_ = true;
};

}  // namespace kelvane::replay::apply

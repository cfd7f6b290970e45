// The destination commands of insert, update, replace and delete events: their one translation into write
// statements, the commands that send them alone or gathered over a batch transaction.
#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/apply/batch_writes.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/errors.h"
#include "kelvane/replay/apply/event_writes.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::replay::apply {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

D simpleCollationDoc() { return D{{"locale", "simple"}}; }

// The first 256 bytes of a reply, as the parse failures quote them.
std::string replyPrefix(const quarn::bson::Raw& reply) {
  auto b = reply.bytes();
  return base::Quote(std::string_view(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 256)));
}

// Runs an update or delete command and reads how many documents it matched or deleted.
std::pair<bool, LabeledError> runCountedWrite(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                              const D& cmd, std::string_view what) {
  auto result = dstDB.RunCommand(ctx.WithTimedOp(opcontext::CEADestinationWriteOperation), cmd);
  auto [reply, err] = result.Raw();
  if (err) return {false, err};
  auto n = reply.LookupErr("n");
  std::optional<int64_t> count;
  if (n.ok()) count = n->AsInt64OK();
  if (!count) {
    base::Error cause = n.ok() ? base::Error(labelederror::New("field n is not a number")) : n.error();
    return {false, labelederror::NewFromErrorWithMsgf(cause, "failed to parse {} result (len={}): {}", what,
                                                      reply.size(), replyPrefix(reply))};
  }
  return {*count > 0, nullptr};
}
// The trace line before an event's writes; the event's text is made only when the line is written.
void logApplyingEvent(const opcontext::C& ctx, const WriteTarget& t, const event::ParsedEvent& event,
                      bool forRefetch) {
  auto line = ctx.Logger().Trace();
  if (!line.Enabled()) return;
  line.Str("clientType", "destination")
      .Str("database", t.db.Name())
      .Str("collection", t.coll)
      .Str("collectionUUID", t.uuid.String())
      .Str("event", event.String())
      .Bool("forRefetch", forRefetch)
      .Bool("forCappedColl", t.capped)
      .Msg("Applying CRUD event.");
}
}  // namespace

Any WithDocFilter(const std::optional<state::globalstate::DocumentFilter>& docFilter, Any filter) {
  if (!docFilter) return filter;
  return D{{"$and", A{D{{"$expr", docFilter->Expr}}, std::move(filter)}}};
}

// ---- One event's statements ------------------------------------------------------------------------------------

// What every statement of one event is made from.
struct EventWrites::builder {
  const event::ParsedEvent& event;
  const WriteTarget& t;
  Any byID;   // the _id under the document filter
  Any byKey;  // the document key under the document filter
  Any idOnly;  // the _id alone: clears the way for a whole document, whatever the copies in the way hold

  // Where _id is unique only per shard every copy of the document goes.
  int32_t deleteLimit() const { return t.idUniqueOnlyPerShard ? 0 : 1; }
  size_t deleteBytes() const { return event.DocKey.size() + 32; }
  A applyUpdate() const { return A{D{{"$_internalApplyOplogUpdate", D{{"oplogUpdate", event.RawUpdateDesc}}}}}; }
  // A statement by the document key compares with the simple collation; one by _id needs none.
  D update(const Any& q, A u, bool byDocKey) const {
    D stmt{{"q", q}, {"u", std::move(u)}, {"multi", false}, {"upsert", false}};
    if (byDocKey) stmt.push_back({"collation", simpleCollationDoc()});
    return stmt;
  }
  D del(const Any& q, int32_t limit, bool byDocKey) const {
    D stmt{{"q", q}, {"limit", limit}};
    if (byDocKey) stmt.push_back({"collation", simpleCollationDoc()});
    return stmt;
  }
  statement insert(std::string failure) const {
    return statement{Op::kInsert, Any(event.FullDoc), event.FullDoc.size(), std::move(failure)};
  }
};

std::pair<EventWrites, LabeledError> EventWrites::Of(const opcontext::C& ctx, const pipeline::ChangeEventApplier& applier,
                                                     const event::ParsedEvent& event, const WriteTarget& t,
                                                     bool forRefetch,
                                                     const std::optional<state::globalstate::DocumentFilter>& docFilter) {
  EventWrites w;
  const bool insert = event.OpType == "insert", update = event.OpType == "update",
             replace = event.OpType == "replace", del = event.OpType == "delete";
  if (!(insert || update || replace || del)) return {std::move(w), createUnexpectedEventTypeError(applier, event)};
  auto [multi, kerr] = event.HasMultiFieldDocKey();
  if (!insert && kerr) {
    return {std::move(w), labelederror::NewFromErrorWithMsg(
                              kerr, replace ? "failed to parse `documentKey` for replace event"
                                            : fmt::format("failed to parse `documentKey` field for {} event",
                                                          event.OpType))};
  }
  if (!insert) {
    invariant::Assert(&ctx, !(multi && t.capped), "the doc key for a capped collection must be ID-only, not {}",
                      event.DocKey.String());
  }
  auto idFilter = event.GetDocumentIDFilter();
  if (!idFilter.ok()) return {std::move(w), labelederror::NewFromError(idFilter.error())};
  const builder b{event, t, WithDocFilter(docFilter, Any(*idFilter)), WithDocFilter(docFilter, Any(event.DocKey)),
                  Any(*idFilter)};
  // Where _id is unique only per shard, inserts and replaces go by _id whatever the key holds.
  w.queueable_ = !kerr && (!multi || (t.idUniqueOnlyPerShard && (insert || replace)));
  if (insert) {
    w.addInsert(b);
  } else if (update) {
    w.addUpdate(b, multi);
  } else if (replace) {
    w.addReplace(b, multi);
  } else {
    w.addDelete(b, multi, forRefetch);
  }
  return {std::move(w), nullptr};
}

void EventWrites::addInsert(const builder& b) {
  if (b.t.idUniqueOnlyPerShard) {
    byID_.push_back({Op::kDelete, b.del(b.idOnly, 0, false), b.deleteBytes(),
                     "failed to delete every document of the _id before inserting it"});
  }
  byID_.push_back(b.insert(""));
  if (b.t.capped) {
    onDuplicateKey_ = statement{Op::kDelete, b.del(b.byID, 1, false), b.deleteBytes(),
                                "failed to delete document on capped collection after duplicate key conflict"};
  }
}

void EventWrites::addUpdate(const builder& b, bool multi) {
  if (multi) {
    byDocKey_ = statement{Op::kUpdate, b.update(b.byKey, b.applyUpdate(), true), 0,
                          "failed to update document by querying on the `documentKey` event field"};
    noMatch_ = "Did not update any documents when querying on the `documentKey` event field. Will try updating "
               "document by querying on the _id field.";
  }
  byID_.push_back({Op::kUpdate, b.update(b.byID, b.applyUpdate(), false),
                   b.event.DocKey.size() + b.event.RawUpdateDesc.size() + 96,
                   "failed to update document when querying on the _id field"});
}

void EventWrites::addReplace(const builder& b, bool multi) {
  // A replace by the key would leave a copy on another shard in place, and one that changes the shard key
  // value is refused when the key does not hold the destination's whole shard key.
  if ((multi && !b.t.idUniqueOnlyPerShard) || b.t.capped) {
    byDocKey_ = statement{Op::kReplace,
                          b.update(b.byKey, A{D{{"$replaceWith", D{{"$literal", b.event.FullDoc}}}}}, true), 0,
                          "failed to replace document when querying on the `documentKey` field"};
    noMatch_ = "Did not replace any documents when querying on the `documentKey` event field. Will try to replace "
               "the document by deleting and then inserting it using _id.";
  }
  if (b.t.capped) return;
  // Where _id is unique only per shard the delete clears every copy, one that left the document filter too: the
  // filter decided that the event is applied, and the insert that follows must leave the document once.
  byID_.push_back({Op::kDelete, b.del(b.t.idUniqueOnlyPerShard ? b.idOnly : b.byID, b.deleteLimit(), false),
                   b.deleteBytes(), "failed to delete document using _id to handle replace event"});
  byID_.push_back(b.insert("failed to insert document using _id to handle replace event"));
}

void EventWrites::addDelete(const builder& b, bool multi, bool forRefetch) {
  if (multi) {
    byDocKey_ = statement{Op::kDelete, b.del(b.byKey, b.deleteLimit(), true), 0,
                          fmt::format("failed to delete document by querying on the `documentKey` event field ({})",
                                      b.event.DocKey.String())};
    noMatch_ = "Did not delete any documents on the collection when querying on the `documentKey` event field. "
               "Will try to delete the document by querying on _id.";
  }
  if (!multi || forRefetch) {
    byID_.push_back({Op::kDelete, b.del(b.byID, b.deleteLimit(), false), b.deleteBytes(),
                     fmt::format("failed to delete document using _id (dockey={})", b.event.DocKey.String())});
  }
}

void EventWrites::Queue(BatchWrites& writes, const WriteTarget& t, const std::optional<std::string>& docKey) && {
  for (statement& s : byID_) writes.Add(kindOf(s.op), t.db, t.coll, t.uuid, docKey, std::move(s.stmt), s.bytes);
}

LabeledError EventWrites::Send(const opcontext::C& ctx, const WriteTarget& t, const event::ParsedEvent& event,
                               const std::string& applier) const {
  if (byDocKey_) {
    auto [matched, err] = send(ctx, t, *byDocKey_);
    if (err) return err;
    if (matched || t.capped) return nullptr;
    auto line = ctx.Logger().Debug();
    line.Str("clientType", "destination");
    if (byDocKey_->op == Op::kReplace) {
      line.TruncatedCommand(BatchWrites::Command(kindOf(Op::kReplace), t.coll, t.uuid, A{byDocKey_->stmt}));
    }
    line.Str("database", t.db.Name()).Str("collection", t.coll);
    if (byDocKey_->op == Op::kReplace) line.Str("collectionUUID", t.uuid.String());
    line.Str("applier", applier).Str("event", event.String()).Msg(noMatch_);
  }
  for (const statement& s : byID_) {
    if (LabeledError err = send(ctx, t, s).second) return err;
  }
  return nullptr;
}

std::pair<bool, LabeledError> EventWrites::send(const opcontext::C& ctx, const WriteTarget& t, const statement& s) const {
  auto failed = [&](const LabeledError& err, std::string_view command) -> LabeledError {
    LabeledError out = labelederror::Wrap(err, command).WithCollection(t.coll).WithCollectionUUID(t.uuid);
    return s.failure.empty() ? out : labelederror::Wrap(out, s.failure);
  };
  if (s.op == Op::kInsert) {
    const D cmd = BatchWrites::Command(BatchWrites::Kind::kInsert, t.coll, t.uuid, A{s.stmt});
    const opcontext::C wctx = ctx.WithTimedOp(opcontext::CEADestinationWriteOperation);
    LabeledError err = t.db.RunCommand(wctx, cmd).Err();
    if (err && onDuplicateKey_ && quarn::IsDuplicateKeyError(err)) {
      // A capped collection keeps no last-write state: an insert seen again replaces what is there.
      if (LabeledError derr = send(ctx, t, *onDuplicateKey_).second) return {false, derr};
      err = t.db.RunCommand(wctx, cmd).Err();
      if (err) {
        err = labelederror::Wrap(err, "failed to insert document into capped collection")
                  .WithCollection(t.coll)
                  .WithCollectionUUID(t.uuid);
      }
    }
    if (err) return {false, failed(err, "failed to insert document into collection")};
    return {false, nullptr};
  }
  const std::string_view what = s.op == Op::kUpdate ? "update" : s.op == Op::kReplace ? "replace" : "delete";
  auto [matched, err] = runCountedWrite(ctx, t.db, BatchWrites::Command(kindOf(s.op), t.coll, t.uuid, A{s.stmt}), what);
  if (!err) return {matched, nullptr};
  return {false, failed(err, s.op == Op::kUpdate    ? "failed to update document on destination"
                             : s.op == Op::kReplace ? "failed to replace document on the destination"
                                                    : "failed to delete document on the destination")};
}

// ---- Writes gathered over a batch transaction ------------------------------------------------------------------

bool BatchWrites::joins(const group& g, Kind kind, const access::handles::DestinationDatabase& db, const std::string& coll,
                        const quarnlib::uuid::UUID& collUUID, size_t bytes) const {
  return g.kind == kind && g.coll == coll && g.collUUID == collUUID && g.db.Name() == db.Name() &&
         g.stmts.size() < kMaxStatements && g.bytes + bytes <= kMaxBytes;
}

void BatchWrites::Add(Kind kind, const access::handles::DestinationDatabase& db, const std::string& coll,
                      const quarnlib::uuid::UUID& collUUID, const std::optional<std::string>& docKey, Any stmt,
                      size_t bytes) {
  // The statement goes after the document's last one and after the floor: into the last group it may join
  // from there on, else into a new group at the end. A document without a key goes at the very end.
  std::string key;
  size_t from = floor_;
  if (docKey) {
    key = db.Name();
    key.push_back('\0');
    key += coll;
    key.push_back('\0');
    key += *docKey;
    if (auto it = lastGroup_.find(key); it != lastGroup_.end()) from = std::max(from, it->second);
  } else if (!groups_.empty()) {
    from = std::max(from, groups_.size() - 1);
  }
  size_t at = groups_.size();
  for (size_t g = groups_.size(); g-- > from;) {
    if (joins(groups_[g], kind, db, coll, collUUID, bytes)) {
      at = g;
      break;
    }
  }
  if (at == groups_.size()) groups_.push_back(group{kind, db, coll, collUUID, {}, 0});
  groups_[at].stmts.push_back(std::move(stmt));
  groups_[at].bytes += bytes;
  if (docKey) {
    lastGroup_[std::move(key)] = at;
  } else {
    floor_ = at;
  }
}

D BatchWrites::Command(Kind kind, const std::string& coll, const quarnlib::uuid::UUID& collUUID, A stmts) {
  const std::string_view what = kind == Kind::kInsert ? "insert" : kind == Kind::kUpdate ? "update" : "delete";
  const std::string_view field = kind == Kind::kInsert ? "documents" : kind == Kind::kUpdate ? "updates" : "deletes";
  D cmd{{std::string(what), coll}, {std::string(field), std::move(stmts)}, {"collectionUUID", collUUID}};
  // Inserts and updates bypass validation and keep empty timestamps.
  if (kind != Kind::kDelete) {
    cmd.push_back({"bypassDocumentValidation", true});
    cmd.push_back({"bypassEmptyTsReplacement", true});
  }
  return cmd;
}

LabeledError BatchWrites::Run(const opcontext::C& ctx) {
  std::vector<group> groups = std::move(groups_);
  groups_.clear();
  lastGroup_.clear();
  floor_ = 0;
  for (group& g : groups) {
    const size_t n = g.stmts.size();
    const std::string_view what = g.kind == Kind::kInsert ? "insert" : g.kind == Kind::kUpdate ? "update" : "delete";
    const D cmd = Command(g.kind, g.coll, g.collUUID, std::move(g.stmts));
    LabeledError err = g.kind == Kind::kInsert
                           ? g.db.RunCommand(ctx.WithTimedOp(opcontext::CEADestinationWriteOperation), cmd).Err()
                           : runCountedWrite(ctx, g.db, cmd, what).second;
    if (err) {
      return labelederror::Wrapf(err, "failed to {} {} {} on the destination", what, n, n == 1 ? "document" : "documents")
          .WithDatabase(g.db.Name())
          .WithCollection(g.coll)
          .WithCollectionUUID(g.collUUID);
    }
  }
  return nullptr;
}

// ---- The applier's two ways of sending an event's writes ------------------------------------------------------

LabeledError CRUDEventApplier::sendEventWrites(const opcontext::C& ctx, const WriteTarget& t,
                                               const event::ParsedEvent& event, bool forRefetch,
                                               const std::pair<EventWrites, LabeledError>& translated) const {
  logApplyingEvent(ctx, t, event, forRefetch);
  LabeledError err = translated.second;
  if (!err) err = translated.first.Send(ctx, t, event, String());
  if (!err) return nullptr;
  std::string srcDB = event.Ns ? std::string(event.Ns->DB) : std::string();
  return wrapEventApplicationError(*this, err, event)
      .WithSourceAndDestinationDatabase(srcDB, t.db.Name())
      .WithCollection(t.coll)
      .WithCollectionUUID(t.uuid);
}

LabeledError CRUDEventApplier::queueEventWrites(const opcontext::C& ctx, BatchWrites& writes, const WriteTarget& t,
                                                const event::ParsedEvent& event, bool forRefetch) const {
  auto translated = EventWrites::Of(ctx, *this, event, t, forRefetch, docFilter_);
  if (translated.second || !translated.first.Queueable()) {
    // Sent alone, after everything queued before it.
    if (LabeledError err = writes.Run(ctx)) return err;
    return sendEventWrites(ctx, t, event, forRefetch, translated);
  }
  logApplyingEvent(ctx, t, event, forRefetch);
  std::move(translated.first).Queue(writes, t, state::replay_stores::BatchIDKey(event.GetCollatedDocumentID()));
  return nullptr;
}

}  // namespace kelvane::replay::apply

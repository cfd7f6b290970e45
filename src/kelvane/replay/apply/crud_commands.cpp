// The destination commands of one insert, update, replace or delete event.
#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/core/klerror/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/replay/apply/batch_writes.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/errors.h"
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
std::pair<bool, LabeledError> runCountedWrite(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                              const D& cmd, std::string_view what) {
  auto result = dstDB.RunCommand(ctx.WithTimedOp(klcontext::CEADestinationWriteOperation), cmd);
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
// A write by the document key matched nothing: the line before the write by _id.
void logNoMatchByDocKey(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const std::string& collName,
                        const std::string& applier, const event::ParsedEvent& event, std::string_view msg) {
  ctx.Logger()
      .Debug()
      .Str("clientType", "destination")
      .Str("database", dstDB.Name())
      .Str("collection", collName)
      .Str("applier", applier)
      .Str("event", event.String())
      .Msg(msg);
}
// The trace line before an event's writes; the event's text is made only when the line is written.
void logApplyingEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                      const event::ParsedEvent& event, const std::string& collName, bool forRefetch,
                      bool forCappedColl, const quarnlib::uuid::UUID& dstUUID) {
  auto line = ctx.Logger().Trace();
  if (!line.Enabled()) return;
  line.Str("clientType", "destination")
      .Str("database", dstDB.Name())
      .Str("collection", collName)
      .Str("collectionUUID", dstUUID.String())
      .Str("event", event.String())
      .Bool("forRefetch", forRefetch)
      .Bool("forCappedColl", forCappedColl)
      .Msg("Applying CRUD event.");
}
}  // namespace

Any CRUDEventApplier::withDocFilter(Any filter) const {
  if (!docFilter_) return filter;
  return D{{"$and", A{D{{"$expr", docFilter_->Expr}}, std::move(filter)}}};
}

LabeledError CRUDEventApplier::doApplyEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                            const event::ParsedEvent& event, const std::string& collName,
                                            bool forRefetch, bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                            bool idPerShard) {
  logApplyingEvent(ctx, dstDB, event, collName, forRefetch, forCappedColl, dstUUID);
  LabeledError err;
  if (event.OpType == "insert") {
    err = onInsertEvent(ctx, dstDB, event, collName, forCappedColl, dstUUID, idPerShard);
  } else if (event.OpType == "update") {
    err = onUpdateEvent(ctx, dstDB, event, collName, forCappedColl, dstUUID);
  } else if (event.OpType == "replace") {
    err = onReplaceEvent(ctx, dstDB, event, collName, forCappedColl, dstUUID, idPerShard);
  } else if (event.OpType == "delete") {
    err = onDeleteEvent(ctx, dstDB, event, collName, forRefetch, forCappedColl, dstUUID, idPerShard);
  } else if (event.OpType == "create") {
    err = onCreateEvent(ctx, dstDB, event);
  } else {
    err = createUnexpectedEventTypeError(*this, event);
  }
  if (!err) return nullptr;
  std::string srcDB = event.Ns ? std::string(event.Ns->DB) : std::string();
  return wrapEventApplicationError(*this, err, event)
      .WithSourceAndDestinationDatabase(srcDB, dstDB.Name())
      .WithCollection(collName)
      .WithCollectionUUID(dstUUID);
}

LabeledError CRUDEventApplier::onInsertEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                             const event::ParsedEvent& event, const std::string& collName,
                                             bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                             bool idPerShard) const {
  if (idPerShard) {
    // No duplicate key would tell of a copy on another shard (one the copy or an earlier write put there under
    // another shard-key value): it goes first.
    auto [deleted, derr] = doDelete(ctx, dstDB, event, collName, false, dstUUID, true);
    (void)deleted;
    if (derr) return labelederror::Wrap(derr, "failed to delete every document of the _id before inserting it");
  }
  const D cmd{{"insert", collName},
              {"documents", A{event.FullDoc}},
              {"collectionUUID", dstUUID},
              {"bypassDocumentValidation", true},
              {"bypassEmptyTsReplacement", true}};
  const klcontext::C wctx = ctx.WithTimedOp(klcontext::CEADestinationWriteOperation);
  LabeledError err = dstDB.RunCommand(wctx, cmd).Err();
  if (err && forCappedColl && quarn::IsDuplicateKeyError(err)) {
    // A capped collection keeps no last-write state: an insert seen again replaces what is there.
    auto [deleted, derr] = doDelete(ctx, dstDB, event, collName, false, dstUUID, false);
    (void)deleted;
    if (derr) {
      return labelederror::Wrap(derr, "failed to delete document on capped collection after duplicate key conflict");
    }
    err = dstDB.RunCommand(wctx, cmd).Err();
    if (err) {
      err = labelederror::Wrap(err, "failed to insert document into capped collection")
                .WithCollection(collName)
                .WithCollectionUUID(dstUUID);
    }
  }
  if (err) {
    return labelederror::Wrap(err, "failed to insert document into collection")
        .WithCollection(collName)
        .WithCollectionUUID(dstUUID);
  }
  return nullptr;
}

LabeledError CRUDEventApplier::onUpdateEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                             const event::ParsedEvent& event, const std::string& collName,
                                             bool forCappedColl, const quarnlib::uuid::UUID& dstUUID) const {
  auto update = [&](bool byDocKey) -> std::pair<bool, LabeledError> {
    Any q;
    if (byDocKey) {
      q = event.DocKey;
    } else {
      auto f = event.GetDocumentIDFilter();
      if (!f.ok()) return {false, labelederror::NewFromError(f.error())};
      q = *f;
    }
    D stmt{{"q", withDocFilter(std::move(q))},
           {"u", A{D{{"$_internalApplyOplogUpdate", D{{"oplogUpdate", event.RawUpdateDesc}}}}}},
           {"multi", false},
           {"upsert", false}};
    if (byDocKey) stmt.push_back({"collation", simpleCollationDoc()});
    const D cmd{{"update", collName},
                {"updates", A{std::move(stmt)}},
                {"collectionUUID", dstUUID},
                {"bypassDocumentValidation", true},
                {"bypassEmptyTsReplacement", true}};
    auto [matched, err] = runCountedWrite(ctx, dstDB, cmd, "update");
    if (err) {
      return {false, labelederror::Wrap(err, "failed to update document on destination")
                         .WithCollection(collName)
                         .WithCollectionUUID(dstUUID)};
    }
    return {matched, nullptr};
  };

  auto [multi, kerr] = event.HasMultiFieldDocKey();
  if (kerr) return labelederror::NewFromErrorWithMsg(kerr, "failed to parse `documentKey` field for update event");
  if (multi) {
    invariant::Assert(&ctx, !forCappedColl, "the doc key for a capped collection must be ID-only, not {}",
                      event.DocKey.String());
    auto [matched, err] = update(true);
    if (err) return labelederror::Wrap(err, "failed to update document by querying on the `documentKey` event field");
    if (matched) return nullptr;
    logNoMatchByDocKey(ctx, dstDB, collName, String(), event,
                       "Did not update any documents when querying on the `documentKey` event field. Will try "
                       "updating document by querying on the _id field.");
  }
  auto [matched, err] = update(false);
  (void)matched;
  if (err) return labelederror::Wrap(err, "failed to update document when querying on the _id field");
  return nullptr;
}

LabeledError CRUDEventApplier::onReplaceEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                              const event::ParsedEvent& event, const std::string& collName,
                                              bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                              bool idPerShard) const {
  auto [multi, kerr] = event.HasMultiFieldDocKey();
  if (kerr) return labelederror::NewFromErrorWithMsg(kerr, "failed to parse `documentKey` for replace event");
  invariant::Assert(&ctx, !(multi && forCappedColl), "the doc key for a capped collection must be ID-only, not {}",
                    event.DocKey.String());
  // Where _id is unique only per shard a replace goes by _id whatever the document key holds: a replace by the
  // key would leave a copy on another shard in place, and one that changes the shard key value is refused
  // when the key does not hold the destination's whole shard key.
  if ((multi && !idPerShard) || forCappedColl) {
    const D cmd{{"update", collName},
                {"updates", A{D{{"q", withDocFilter(Any(event.DocKey))},
                                {"u", A{D{{"$replaceWith", D{{"$literal", event.FullDoc}}}}}},
                                {"multi", false},
                                {"upsert", false},
                                {"collation", simpleCollationDoc()}}}},
                {"collectionUUID", dstUUID},
                {"bypassDocumentValidation", true},
                {"bypassEmptyTsReplacement", true}};
    auto [matched, err] = runCountedWrite(ctx, dstDB, cmd, "replace");
    if (err) {
      return labelederror::Wrap(labelederror::Wrap(err, "failed to replace document on the destination")
                                    .WithCollection(collName)
                                    .WithCollectionUUID(dstUUID),
                                "failed to replace document when querying on the `documentKey` field");
    }
    if (matched || forCappedColl) return nullptr;
    ctx.Logger()
        .Debug()
        .Str("clientType", "destination")
        .TruncatedCommand(cmd)
        .Str("database", dstDB.Name())
        .Str("collection", collName)
        .Str("collectionUUID", dstUUID.String())
        .Str("applier", String())
        .Str("event", event.String())
        .Msg("Did not replace any documents when querying on the `documentKey` event field. Will try to replace the "
             "document by deleting and then inserting it using _id.");
  }
  invariant::Assert(&ctx, !forCappedColl, "attempting to replace with delete + insert on capped collection, event: {}",
                    event.String());
  auto [deleted, derr] = doDelete(ctx, dstDB, event, collName, false, dstUUID, idPerShard);
  (void)deleted;
  if (derr) return labelederror::Wrap(derr, "failed to delete document using _id to handle replace event");
  if (LabeledError ierr = onInsertEvent(ctx, dstDB, event, collName, false, dstUUID, false)) {
    return labelederror::Wrap(ierr, "failed to insert document using _id to handle replace event");
  }
  return nullptr;
}

LabeledError CRUDEventApplier::onDeleteEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                             const event::ParsedEvent& event, const std::string& collName,
                                             bool forRefetch, bool forCappedColl,
                                             const quarnlib::uuid::UUID& dstUUID, bool idPerShard) const {
  auto [multi, kerr] = event.HasMultiFieldDocKey();
  if (kerr) return labelederror::NewFromErrorWithMsg(kerr, "failed to parse `documentKey` field for delete event");
  if (multi) {
    invariant::Assert(&ctx, !forCappedColl, "the doc key for a capped collection must be ID-only, not {}",
                      event.DocKey.String());
    auto [deleted, err] = doDelete(ctx, dstDB, event, collName, true, dstUUID, idPerShard);
    if (err) {
      return labelederror::Wrapf(err, "failed to delete document by querying on the `documentKey` event field ({})",
                                 event.DocKey.String());
    }
    if (deleted) return nullptr;
    logNoMatchByDocKey(ctx, dstDB, collName, String(), event,
                       "Did not delete any documents on the collection when querying on the `documentKey` event "
                       "field. Will try to delete the document by querying on _id.");
  }
  if (!multi || forRefetch) {
    auto [deleted, err] = doDelete(ctx, dstDB, event, collName, false, dstUUID, idPerShard);
    (void)deleted;
    if (err) return labelederror::Wrapf(err, "failed to delete document using _id (dockey={})", event.DocKey.String());
  }
  return nullptr;
}

std::pair<bool, LabeledError> CRUDEventApplier::doDelete(const klcontext::C& ctx,
                                                         const access::handles::DestinationDatabase& dstDB,
                                                         const event::ParsedEvent& event,
                                                         const std::string& collName, bool useDocKey,
                                                         const quarnlib::uuid::UUID& dstUUID, bool everyCopy) const {
  Any q;
  if (useDocKey) {
    q = event.DocKey;
  } else {
    auto f = event.GetDocumentIDFilter();
    if (!f.ok()) return {false, labelederror::NewFromError(f.error())};
    q = *f;
  }
  D stmt{{"q", withDocFilter(std::move(q))}, {"limit", int32_t{everyCopy ? 0 : 1}}};
  if (useDocKey) stmt.push_back({"collation", simpleCollationDoc()});
  const D cmd{{"delete", collName}, {"deletes", A{std::move(stmt)}}, {"collectionUUID", dstUUID}};
  auto [deleted, err] = runCountedWrite(ctx, dstDB, cmd, "delete");
  if (err) {
    return {false, labelederror::Wrap(err, "failed to delete document on the destination")
                       .WithCollection(collName)
                       .WithCollectionUUID(dstUUID)};
  }
  return {deleted, nullptr};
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

LabeledError BatchWrites::Run(const klcontext::C& ctx) {
  std::vector<group> groups = std::move(groups_);
  groups_.clear();
  lastGroup_.clear();
  floor_ = 0;
  for (group& g : groups) {
    const size_t n = g.stmts.size();
    const std::string_view what = g.kind == Kind::kInsert ? "insert" : g.kind == Kind::kUpdate ? "update" : "delete";
    const std::string_view field =
        g.kind == Kind::kInsert ? "documents" : g.kind == Kind::kUpdate ? "updates" : "deletes";
    // The flags the one-event commands carry: inserts and updates bypass validation and keep empty timestamps.
    D cmd{{std::string(what), g.coll}, {std::string(field), std::move(g.stmts)}, {"collectionUUID", g.collUUID}};
    if (g.kind != Kind::kDelete) {
      cmd.push_back({"bypassDocumentValidation", true});
      cmd.push_back({"bypassEmptyTsReplacement", true});
    }
    LabeledError err = g.kind == Kind::kInsert
                           ? g.db.RunCommand(ctx.WithTimedOp(klcontext::CEADestinationWriteOperation), cmd).Err()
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

LabeledError CRUDEventApplier::queueEventWrites(const klcontext::C& ctx, BatchWrites& writes,
                                                const access::handles::DestinationDatabase& dstDB,
                                                const event::ParsedEvent& event, const std::string& collName,
                                                bool forRefetch, const quarnlib::uuid::UUID& dstUUID,
                                                bool idPerShard) {
  auto [multi, kerr] = event.HasMultiFieldDocKey();
  const bool insert = event.OpType == "insert", update = event.OpType == "update",
             replace = event.OpType == "replace", del = event.OpType == "delete";
  // A document key with more than _id is written by that key first and by _id when it matched nothing: the
  // count of each write decides, so it goes alone, after everything queued before it. Where _id is unique only
  // per shard, inserts and replaces go by _id whatever the key holds, as one at a time.
  const bool byIDAlone = idPerShard && (insert || replace);
  if (kerr || (multi && !byIDAlone) || !(insert || update || replace || del)) {
    if (LabeledError err = writes.Run(ctx)) return err;
    return doApplyEvent(ctx, dstDB, event, collName, forRefetch, false, dstUUID, idPerShard);
  }
  logApplyingEvent(ctx, dstDB, event, collName, forRefetch, false, dstUUID);
  const std::optional<std::string> key = state::replay_stores::BatchIDKey(event.GetCollatedDocumentID());
  auto byID = [&]() -> base::Result<Any> {
    auto f = event.GetDocumentIDFilter();
    if (!f.ok()) return f.error();
    return withDocFilter(Any(*f));
  };
  auto queueInsert = [&] {
    writes.Add(BatchWrites::Kind::kInsert, dstDB, collName, dstUUID, key, Any(event.FullDoc), event.FullDoc.size());
  };
  auto queueDelete = [&]() -> LabeledError {
    auto q = byID();
    if (!q.ok()) return labelederror::NewFromError(q.error());
    const size_t bytes = event.DocKey.size() + 32;
    writes.Add(BatchWrites::Kind::kDelete, dstDB, collName, dstUUID, key,
               Any(D{{"q", std::move(*q)}, {"limit", int32_t{idPerShard ? 0 : 1}}}), bytes);
    return nullptr;
  };
  if (insert) {
    // As one at a time: every document of the _id goes first where it may lie on another shard.
    if (idPerShard) {
      if (LabeledError err = queueDelete()) return err;
    }
    queueInsert();
  } else if (update) {
    auto q = byID();
    if (!q.ok()) return labelederror::NewFromError(q.error());
    const size_t bytes = event.DocKey.size() + event.RawUpdateDesc.size() + 96;
    writes.Add(BatchWrites::Kind::kUpdate, dstDB, collName, dstUUID, key,
               Any(D{{"q", std::move(*q)},
                     {"u", A{D{{"$_internalApplyOplogUpdate", D{{"oplogUpdate", event.RawUpdateDesc}}}}}},
                     {"multi", false},
                     {"upsert", false}}),
               bytes);
  } else if (replace) {
    // As a replace by _id goes one at a time: the document deleted, then inserted as the event has it.
    if (LabeledError err = queueDelete()) return err;
    queueInsert();
  } else {
    if (LabeledError err = queueDelete()) return err;
  }
  return nullptr;
}

}  // namespace kelvane::replay::apply

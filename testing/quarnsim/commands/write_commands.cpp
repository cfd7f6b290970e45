// insert, update, delete and findAndModify.
#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/collection_uuid.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/commands/select.h"
#include "testing/quarnsim/commands/views.h"
#include "testing/quarnsim/query/update.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/limits.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
using storage::Fail;
using storage::Field;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

// Shared by both insert routes, update and delete, and called before the write lock is taken. Both
// ends are inclusive: with a maximum of 1000, batches of 1 and 1000 pass while 0 and 1001 fail the
// whole command.
base::Status checkBatchSize(size_t n, const CommandContext& ctx) {
  size_t max = static_cast<size_t>(ctx.server.options().maxWriteBatchSize);
  if (n == 0 || n > max) {
    return Fail(kInvalidLength, "Write batch sizes must be between 1 and " + std::to_string(max) + ". Got " +
                                    std::to_string(n) + " operations.");
  }
  return nullptr;
}

// The statements of a write command: its array field (a document sequence arrives merged as one).
base::Result<const Value*> statements(const Args& args, std::string_view field, CommandContext& ctx) {
  // The result is a pointer, not a copy, so the caller has to keep the decoded command alive while
  // it uses the list.
  KL_ASSIGN_OR_RETURN(const Value* list, args.Get(field, {Type::kArray}, true));
  size_t n = list->elems.size();
  KL_RETURN_IF_ERROR(checkBatchSize(n, ctx));
  // Element types are checked before anything runs, so one bad element refuses the whole command
  // instead of becoming a writeErrors entry. A string at position 2 of an insert is reported as
  // 'insert.documents.2'.
  for (size_t k = 0; k < n; ++k) {
    if (!list->elems[k].isDoc()) {
      return Fail(kTypeMismatch, "BSON field '" + args.name() + "." + std::string(field) + "." + std::to_string(k) +
                                     "' is the wrong type '" + std::string(storage::TypeAlias(list->elems[k].type)) +
                                     "', expected type 'object'");
    }
  }
  return list;
}

// What a batch adds up while it runs. n counts documents inserted, matched, upserted or deleted,
// depending on the command; nModified is used by update alone.
struct WriteTally {
  int64_t n = 0;
  int64_t nModified = 0;
  // Both start as empty arrays, since statements push straight into elems and writeReply leaves
  // the field out while it is empty.
  Value upserted = Value::OfType(Type::kArray);
  Value writeErrors = Value::OfType(Type::kArray);
  // Kept apart from n because an update can match documents and alter none; such a batch reports
  // no operation time.
  bool changed = false;
};

// Int32 while the count fits, Int64 beyond: 2147483647 is still an Int32, 2147483648 becomes an
// Int64.
Value countValue(int64_t n) { return n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n); }

// The arguments insert, update and delete share. findAndModify has no batch and reads its own.
struct Common {
  std::string coll;
  bool ordered = true;
  std::optional<storage::Uuid> uuid;
};

// Runs a batch's statements under one write lock: `apply(w, k, t)` runs statement k and adds its outcome to
// the tally. A failed statement goes into writeErrors and ends an ordered batch. A collection that is not the
// one the command's collectionUUID names fails the first statement and runs none.
template <typename Apply>
WriteTally applyBatch(Backend& b, const std::string& db, const Common& c, size_t n, Apply apply) {
  const bool ordered = c.ordered;
  return b.engine.Write([&](storage::Writer& w) {
    WriteTally t;
    // Compared inside the write callback, against the same catalog the statements then use, so the
    // collection cannot be replaced between this check and the first write.
    if (base::Status st = CheckCollectionUUID(w.catalog(), db, c.coll, c.uuid); !st.ok()) {
      t.writeErrors.elems.push_back(WriteError(0, st.error()));
      return t;
    }
    for (size_t k = 0; k < n; ++k) {
      base::Status s = apply(w, k, t);
      if (s.ok()) continue;
      // The index is the statement's position in the batch, which lets the client match an error
      // to what it sent. If the second of three inserts fails, an ordered batch ends with n 1 and
      // an error at index 1; an unordered one goes on and can reach n 2.
      t.writeErrors.elems.push_back(WriteError(static_cast<int64_t>(k), s.error()));
      if (ordered) break;
    }
    return t;
  });
}

// Failed statements do not fail the command: the reply is built the same way and carries them in
// writeErrors. An update reports nModified even when it is 0, but upserted only when something was
// upserted.
CommandReply writeReply(CommandContext& ctx, const WriteTally& t, bool isUpdate) {
  Value fields = Value::Doc({{"n", countValue(t.n)}});
  if (isUpdate) {
    if (!t.upserted.elems.empty()) fields.append("upserted", t.upserted);
    fields.append("nModified", countValue(t.nModified));
  }
  if (!t.writeErrors.elems.empty()) fields.append("writeErrors", t.writeErrors);
  CommandReply r = Reply(fields);
  // The replicated log gave each change its time; the reply reports the time reached.
  if (t.changed) r.operationTime = ctx.server.clock().Now();
  return r;
}

// Writes never reach a view's source through the view.
base::Status refuseView(Backend& b, const std::string& db, const std::string& coll) {
  // Runs in a Read callback of its own, before the write callback is entered, so a view refuses
  // the command as a whole and not statement by statement.
  return b.engine.Read([&](const storage::Catalog& cat) { return CheckNotView(cat, db, coll); });
}

// Errors here fail the command before a statement runs. The order decides which one is reported: a
// write to a view is refused as such even if `ordered` also has the wrong type.
base::Result<Common> common(Backend& b, const Args& args, const CommandRequest& req, const CommandContext& ctx) {
  Common c;
  KL_ASSIGN_OR_RETURN(c.coll, CheckedCollectionArg(args, req.db));
  KL_RETURN_IF_ERROR(refuseView(b, req.db, c.coll));
  KL_ASSIGN_OR_RETURN(auto ordered, args.Bool("ordered"));
  c.ordered = ordered.value_or(true);
  // Only parsed here; applyBatch compares it with the catalog once it holds the write lock.
  KL_ASSIGN_OR_RETURN(c.uuid, CollectionUUIDArg(args, ctx));
  return c;
}

// The documents of an insert sent as a document sequence: kept as the received bytes, so that only the
// command's own fields are decoded. Nothing when they came as an array in the body.
const server::DocumentSequence* documentSequence(const CommandRequest& req) {
  for (const server::DocumentSequence& s : req.sequences) {
    if (s.identifier == "documents") return &s;
  }
  return nullptr;
}

// A top-level field holding the empty timestamp (0, 0) gets the write's time, as a server fills it in;
// bypassEmptyTsReplacement keeps it as sent.
bool hasEmptyTimestamp(base::ByteView doc) {
  // Walks the raw elements without decoding the document and stops at the first hit, which keeps
  // the common case, no empty timestamp, on the cheap route in insertSequence. Nested documents
  // are not entered.
  quarn::bsoncore::ElementCursor fields(doc);
  while (fields.next()) {
    if (fields.value().Type != quarn::bsoncore::Type::Timestamp) continue;
    auto ts = fields.value().TimestampOK();
    if (ts && ts->first == 0 && ts->second == 0) return true;
  }
  return false;
}

// The decoded counterpart of hasEmptyTimestamp. ts covers seconds and increment together, so (0,
// 1) is left alone. Several empty fields of one document all get the same time.
void fillEmptyTimestamps(Value& doc, server::Timestamp now) {
  for (storage::Field& f : doc.fields) {
    if (f.value.type == Type::kTimestamp && f.value.ts == 0) f.value = Value::Timestamp(now.t, now.i);
  }
}

// The insert options besides the common ones: whether empty timestamps stay. Validators are kept, not
// enforced, so bypassing them needs only the check of its type.
base::Result<bool> keepsEmptyTimestamps(const Args& args) {
  KL_RETURN_IF_ERROR(args.Bool("bypassDocumentValidation"));
  KL_ASSIGN_OR_RETURN(auto bypass, args.Bool("bypassEmptyTsReplacement"));
  return bypass.value_or(false);
}

base::Result<CommandReply> insertSequence(Backend& b, CommandContext& ctx, const CommandRequest& req,
                                          const server::DocumentSequence& seq) {
  KL_ASSIGN_OR_RETURN(Value cmd, storage::DecodeDocument(req.body, server::kMaxDocumentDepth));
  Args args(cmd, "insert");
  KL_ASSIGN_OR_RETURN(Common c, common(b, args, req, ctx));
  size_t n = seq.documents.size();
  // A sequence does not pass through statements(), so its size is checked here.
  KL_RETURN_IF_ERROR(checkBatchSize(n, ctx));
  KL_ASSIGN_OR_RETURN(bool keepEmpty, keepsEmptyTimestamps(args));
  // Copies and _id keys are made before the lock: the connections inserting at once overlap there.
  std::vector<storage::PreparedInsert> prepared;
  prepared.reserve(n);
  for (base::ByteView d : seq.documents) {
    // Without an empty timestamp to fill, the received bytes go to storage with no decoding or
    // re-encoding.
    if (keepEmpty || !hasEmptyTimestamp(d)) {
      prepared.push_back(storage::PrepareInsert(d));
      continue;
    }
    // A document that fails to decode here ends the command before applyBatch, so none of the
    // batch is inserted.
    KL_ASSIGN_OR_RETURN(Value doc, storage::DecodeDocument(d));
    fillEmptyTimestamps(doc, ctx.server.clock().Now());
    base::Buffer filled = storage::EncodeDocument(doc);
    // `filled` ends with this iteration, which is fine only because PrepareInsert makes its own
    // copy.
    prepared.push_back(storage::PrepareInsert(filled));
  }
  WriteTally t = applyBatch(b, req.db, c, n, [&](storage::Writer& w, size_t k, WriteTally& t) -> base::Status {
    // Moving out is sound because applyBatch visits an index at most once. The counters follow the
    // insert, so a refused document, such as one with a duplicate _id, adds nothing to n.
    KL_RETURN_IF_ERROR(w.InsertPrepared(req.db, c.coll, std::move(prepared[k])));
    ++t.n;
    t.changed = true;
    return nullptr;
  });
  return writeReply(ctx, t, false);
}

// Two routes with the same reply: documents sent as a sequence stay bytes, while those in the
// body's array are decoded with the command and inserted as values.
base::Result<CommandReply> insert(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  if (const server::DocumentSequence* seq = documentSequence(req)) return insertSequence(b, ctx, req, *seq);
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "insert");
  KL_ASSIGN_OR_RETURN(Common c, common(b, args, req, ctx));
  KL_ASSIGN_OR_RETURN(const Value* list, statements(args, "documents", ctx));
  // Refused whole, as a document sequence nested too deep is.
  for (const Value& d : list->elems) {
    if (!storage::WithinMaxDepth(d)) {
      return Fail(code::kInvalidBSON, "invalid BSON in command: document nesting is too deep");
    }
  }
  // Read before the documents are moved out. After that move `list` points at an emptied array, so
  // the batch size below is taken from docs.
  KL_ASSIGN_OR_RETURN(bool keepEmpty, keepsEmptyTimestamps(args));
  // The documents move out of the decoded command into storage.
  std::vector<Value> docs = std::move(cmd.get("documents")->elems);
  if (!keepEmpty) {
    for (Value& d : docs) fillEmptyTimestamps(d, ctx.server.clock().Now());
  }
  WriteTally t =
      applyBatch(b, req.db, c, docs.size(), [&](storage::Writer& w, size_t k, WriteTally& t) -> base::Status {
        KL_RETURN_IF_ERROR(w.Insert(req.db, c.coll, std::move(docs[k])));
        ++t.n;
        t.changed = true;
        return nullptr;
      });
  return writeReply(ctx, t, false);
}

// One update statement's outcome.
struct UpdateOutcome {
  int64_t matched = 0;
  int64_t modified = 0;
  // Set only when nothing matched and a document was inserted, so it does not occur together with
  // a non-zero matched.
  std::optional<Value> upsertedId;
};

// Runs one statement inside the batch's write callback. Parsing happens here too, not up front, so
// a malformed statement becomes its own writeErrors entry and an unordered batch still runs the
// others.
base::Result<UpdateOutcome> updateOne(storage::Writer& w, const std::string& db, const std::string& coll,
                                      const Value& stmt) {
  Args args(stmt, "update.updates");
  KL_ASSIGN_OR_RETURN(const Value* q, args.Get("q", {Type::kDocument}, true));
  KL_ASSIGN_OR_RETURN(const Value* u, args.Get("u", {Type::kDocument, Type::kArray}, true));
  KL_ASSIGN_OR_RETURN(auto upsert, args.Bool("upsert"));
  KL_ASSIGN_OR_RETURN(auto multi, args.Bool("multi"));
  if (stmt.get("arrayFilters") != nullptr) {
    return Fail(code::kFailedToParse, "arrayFilters are not supported by this server");
  }
  KL_RETURN_IF_ERROR(CollationArg(args));
  KL_ASSIGN_OR_RETURN(const Value* hint, args.Get("hint", {Type::kString, Type::kDocument}));
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(*q));
  KL_ASSIGN_OR_RETURN(query::Update update, query::Update::Parse(*u));
  // A replacement would give all matched documents the same content, so it is limited to a single
  // one.
  if (multi.value_or(false) && update.isReplacement()) {
    return Fail(code::kFailedToParse, "multi update is not supported for replacement-style update");
  }
  UpdateOutcome out;
  // Null when the collection does not exist. That is no error: nothing matches, and an upsert can
  // still insert.
  storage::Collection* c = w.find(db, coll);
  // The hint is only validated. MatchRecords does not receive it, so it has no influence on which
  // documents match.
  if (hint != nullptr) KL_RETURN_IF_ERROR(HintedIndexKey(c, *hint));
  std::vector<Match> matches;
  // A limit of 0 means all matches. They are gathered before the first replacement, so a document
  // is not updated twice: with q {x: {$lt: 10}} and u {$inc: {x: 1}}, x 3 becomes 4 and is not
  // picked up again.
  if (c != nullptr) matches = MatchRecords(*c, filter, multi.value_or(false) ? 0 : 1);
  for (const Match& m : matches) {
    KL_ASSIGN_OR_RETURN(Value next, update.Apply(m.doc));
    ++out.matched;
    // Compares encoded bytes: setting a to 1 in {a: 1} counts as matched but not modified, and
    // nothing is written. A mere change of field order does count as a modification.
    if (std::ranges::equal(storage::EncodeDocument(next), m.stored.bytes())) continue;
    KL_RETURN_IF_ERROR(w.Replace(*c, m.rid, next, update.isReplacement()));
    ++out.modified;
  }
  if (matches.empty() && upsert.value_or(false)) {
    // The filter's equality conditions seed the new document, so q {sku: 7} with u {$set: {qty:
    // 1}} yields both fields.
    KL_ASSIGN_OR_RETURN(Value doc, update.Upsert(filter.equalities()));
    Value stored;
    KL_RETURN_IF_ERROR(w.Insert(db, coll, std::move(doc), &stored));
    // Taken from the stored copy, since doc has been moved from and the _id may have been assigned
    // during the insert.
    out.upsertedId = *stored.get("_id");
  }
  return out;
}

base::Result<CommandReply> update(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "update");
  KL_ASSIGN_OR_RETURN(Common c, common(b, args, req, ctx));
  // Only inserts fill empty timestamps here; an update takes the options all the same.
  KL_RETURN_IF_ERROR(keepsEmptyTimestamps(args));
  KL_ASSIGN_OR_RETURN(const Value* stmts, statements(args, "updates", ctx));
  WriteTally t =
      applyBatch(b, req.db, c, stmts->elems.size(), [&](storage::Writer& w, size_t k, WriteTally& t) -> base::Status {
        KL_ASSIGN_OR_RETURN(UpdateOutcome r, updateOne(w, req.db, c.coll, stmts->elems[k]));
        // n is matches plus upserts. One statement that matches 3 and modifies 2, followed by one
        // that upserts, gives n 4, nModified 2 and an upserted entry with index 1.
        t.n += r.matched;
        t.nModified += r.modified;
        if (r.modified > 0) t.changed = true;
        if (r.upsertedId.has_value()) {
          ++t.n;
          t.changed = true;
          t.upserted.elems.push_back(
              Value::Doc({{"index", Value::Int32(static_cast<int32_t>(k))}, {"_id", *r.upsertedId}}));
        }
        return nullptr;
      });
  return writeReply(ctx, t, true);
}

base::Result<int64_t> deleteOne(storage::Writer& w, const std::string& db, const std::string& coll, const Value& stmt) {
  Args args(stmt, "delete.deletes");
  KL_ASSIGN_OR_RETURN(const Value* q, args.Get("q", {Type::kDocument}, true));
  // Asked for as optional so that a missing limit gets the specific message below.
  KL_ASSIGN_OR_RETURN(auto limit, args.Int("limit", false));
  if (!limit.has_value()) {
    return Fail(kMissingField, "BSON field 'delete.deletes.limit' is missing but a required field");
  }
  // 0 deletes all matches, 1 the first. No negative value gets past this, which the cast to size_t
  // below relies on.
  if (*limit != 0 && *limit != 1) {
    return Fail(code::kFailedToParse,
                "The limit field in delete objects must be 0 or 1. Got " + std::to_string(*limit));
  }
  KL_RETURN_IF_ERROR(CollationArg(args));
  KL_ASSIGN_OR_RETURN(const Value* hint, args.Get("hint", {Type::kString, Type::kDocument}));
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(*q));
  storage::Collection* c = w.find(db, coll);
  if (hint != nullptr) KL_RETURN_IF_ERROR(HintedIndexKey(c, *hint));
  // A missing collection deletes nothing, but only after the filter and hint were checked, so a
  // malformed statement fails there as well.
  if (c == nullptr) return 0;
  std::vector<Match> matches = MatchRecords(*c, filter, static_cast<size_t>(*limit));
  // All or none: a document a prepared transaction holds stops the statement before it deletes anything.
  for (const Match& m : matches) KL_RETURN_IF_ERROR(w.NotHeld(*c, m.rid));
  for (const Match& m : matches) w.Delete(*c, m.rid);
  return static_cast<int64_t>(matches.size());
}

base::Result<CommandReply> remove(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "delete");
  KL_ASSIGN_OR_RETURN(Common c, common(b, args, req, ctx));
  KL_ASSIGN_OR_RETURN(const Value* stmts, statements(args, "deletes", ctx));
  WriteTally t =
      applyBatch(b, req.db, c, stmts->elems.size(), [&](storage::Writer& w, size_t k, WriteTally& t) -> base::Status {
        KL_ASSIGN_OR_RETURN(int64_t deleted, deleteOne(w, req.db, c.coll, stmts->elems[k]));
        t.n += deleted;
        if (deleted > 0) t.changed = true;
        return nullptr;
      });
  return writeReply(ctx, t, false);
}

// Works on at most one document and has no writeErrors: a failure is the command's own error.
// Unlike updateOne it parses the filter, sort, projection and update before entering the write
// callback, which keeps the lock short.
base::Result<CommandReply> findAndModify(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "findAndModify");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_RETURN_IF_ERROR(refuseView(b, req.db, coll));
  KL_ASSIGN_OR_RETURN(Value queryDoc, args.Document("query"));
  KL_ASSIGN_OR_RETURN(Value sortDoc, args.Document("sort"));
  KL_ASSIGN_OR_RETURN(Value fieldsDoc, args.Document("fields"));
  KL_ASSIGN_OR_RETURN(auto removeFlag, args.Bool("remove"));
  KL_ASSIGN_OR_RETURN(auto returnNew, args.Bool("new"));
  KL_ASSIGN_OR_RETURN(auto upsertFlag, args.Bool("upsert"));
  KL_ASSIGN_OR_RETURN(const Value* updateDoc, args.Get("update", {Type::kDocument, Type::kArray}));
  bool removing = removeFlag.value_or(false);
  if (removing && updateDoc != nullptr)
    return Fail(code::kFailedToParse, "Cannot specify both an update and remove=true");
  // With the check above, exactly one of the two forms is left, so `update` below is empty only
  // when removing and can be dereferenced on the other paths.
  if (!removing && updateDoc == nullptr) {
    return Fail(code::kFailedToParse, "Either an update or remove=true must be specified");
  }
  if (removing && upsertFlag.value_or(false)) {
    return Fail(code::kFailedToParse, "Cannot specify both upsert=true and remove=true");
  }
  if (removing && returnNew.value_or(false)) {
    return Fail(code::kFailedToParse,
                "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  }
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(queryDoc));
  KL_ASSIGN_OR_RETURN(query::Sort sort, query::Sort::Parse(sortDoc));
  KL_ASSIGN_OR_RETURN(query::Projection proj, query::Projection::Parse(fieldsDoc));
  std::optional<query::Update> update;
  if (updateDoc != nullptr) {
    KL_ASSIGN_OR_RETURN(update, query::Update::Parse(*updateDoc));
  }
  // What the write callback hands back: lastErrorObject, the document to return, and whether
  // anything was written. An empty value becomes null in the reply.
  struct Outcome {
    Value lastError = Value::OfType(Type::kDocument);
    std::optional<Value> value;
    bool changed = false;
  };
  auto outcome = b.engine.Write([&](storage::Writer& w) -> base::Result<Outcome> {
    Outcome o;
    storage::Collection* c = w.find(req.db, coll);
    std::vector<Match> matches;
    // Limit 1 after sorting: when several documents match, the sort decides which one is changed
    // or removed.
    if (c != nullptr) matches = Select(*c, filter, sort, 0, 1);
    if (removing) {
      o.lastError.append("n", Value::Int32(matches.empty() ? 0 : 1));
      if (!matches.empty()) {
        o.value = matches.front().doc;
        // If a prepared transaction holds the document, the error leaves the callback before the
        // delete and the outcome built so far is dropped.
        KL_RETURN_IF_ERROR(w.NotHeld(*c, matches.front().rid));
        w.Delete(*c, matches.front().rid);
        o.changed = true;
      }
      return o;
    }
    if (!matches.empty()) {
      const Match& m = matches.front();
      KL_ASSIGN_OR_RETURN(Value next, update->Apply(m.doc));
      Value before = m.doc;
      // As in updateOne, an update that yields identical bytes writes nothing. The reply still
      // says n 1 and updatedExisting true, because a document was found.
      if (!std::ranges::equal(storage::EncodeDocument(next), m.stored.bytes())) {
        KL_RETURN_IF_ERROR(w.Replace(*c, m.rid, next, update->isReplacement()));
        o.changed = true;
      }
      o.lastError.append("n", Value::Int32(1));
      o.lastError.append("updatedExisting", Value::Bool(true));
      o.value = returnNew.value_or(false) ? std::move(next) : std::move(before);
      return o;
    }
    o.lastError.append("n", Value::Int32(0));
    o.lastError.append("updatedExisting", Value::Bool(false));
    if (upsertFlag.value_or(false)) {
      KL_ASSIGN_OR_RETURN(Value doc, update->Upsert(filter.equalities()));
      Value stored;
      KL_RETURN_IF_ERROR(w.Insert(req.db, coll, std::move(doc), &stored));
      // n was appended first, so front() is that field; it goes from 0 to 1. Appending anything
      // ahead of it would make this overwrite the wrong field.
      o.lastError.fields.front().value = Value::Int32(1);
      o.lastError.append("upserted", *stored.get("_id"));
      // Without `new` the value stays empty and the reply holds null, as no document existed
      // before the upsert.
      if (returnNew.value_or(false)) o.value = std::move(stored);
      o.changed = true;
    }
    return o;
  });
  if (!outcome.ok()) return outcome.error();
  Value fields = Value::Doc({{"lastErrorObject", outcome->lastError}});
  if (outcome->value.has_value()) {
    // The projection shapes only the returned document, after the write is done; what is stored is
    // not affected.
    fields.append("value", proj.empty() ? *outcome->value : proj.Apply(*outcome->value));
  } else {
    fields.append("value", Value::Null());
  }
  CommandReply r = Reply(fields);
  // A remove that found nothing or an update without effect leaves the operation time unset.
  if (outcome->changed) r.operationTime = ctx.server.clock().Now();
  return r;
}

}  // namespace

// The handlers share one backend, and all four are registered with write access. findAndModify
// also answers to its all-lowercase spelling.
void RegisterWriteCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend) {
  table.Register({.name = "insert", .handler = WrapUserWrite(backend, insert), .access = server::Access::kWrite});
  table.Register({.name = "update", .handler = WrapUserWrite(backend, update), .access = server::Access::kWrite});
  table.Register({.name = "delete", .handler = WrapUserWrite(backend, remove), .access = server::Access::kWrite});
  table.Register({.name = "findAndModify",
                  .handler = WrapUserWrite(backend, findAndModify),
                  .aliases = {"findandmodify"},
                  .access = server::Access::kWrite});
}

}  // namespace quarnsim::commands

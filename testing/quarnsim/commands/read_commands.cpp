// find, getMore, killCursors, count and distinct.
#include <algorithm>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/batches.h"
#include "testing/quarnsim/commands/collection_uuid.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/commands/select.h"
#include "testing/quarnsim/commands/views.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/collation.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
using storage::Fail;
using storage::Type;
using storage::Value;
namespace code = server::code;

// The feature compatibility version document, which admin.system.version holds without it being stored: the
// backend's when a test set one, else the server version's major.minor.
Value FeatureCompatibilityDocument(Backend& b, const server::CommandContext& ctx) {
  // A document set on the backend is returned as it stands, so the server's version option plays
  // no part in that case.
  if (auto doc = b.FeatureCompatibilityDocument()) return *doc;
  auto v = server::ParseServerVersion(ctx.server.options().version);
  // Only the first two parts count: a version option of "7.0.5" gives "7.0". One that does not
  // parse gives "0.0" instead of failing the find that asked.
  std::string version = v.ok() ? std::to_string(v->parts[0]) + "." + std::to_string(v->parts[1]) : "0.0";
  return Value::Doc({{"_id", Value::String("featureCompatibilityVersion")}, {"version", Value::String(version)}});
}

namespace {

// Used when find names no batchSize. A getMore without one passes 0 to BatchLength instead.
constexpr int64_t kDefaultFirstBatch = 101;

// Hands out the first batch of `docs` and keeps the rest in a new cursor unless `close`.
CommandReply firstBatch(Backend& b, const CommandContext& ctx, std::string db, std::string ns,
                        std::deque<storage::OwnedDocument> docs, int64_t batchSize, bool close,
                        std::optional<base::Duration> idleTimeout = std::nullopt) {
  // The batch is bounded by the requested count and by the reply's byte limit, so n can be smaller
  // than batchSize even when more documents remain.
  size_t n = BatchLength(docs, batchSize, MaxReplyBytes(ctx));
  // A batchSize of 0 asks find for an empty first batch with the cursor left open. getMore passes
  // BatchLength the same 0 to mean that no size was given, so find's meaning has to be applied
  // here.
  if (batchSize == 0) n = 0;
  int64_t id = 0;
  // The id stays 0, which tells the client there is nothing to fetch, when all documents fit or
  // when `close` is set; in the latter case the remainder is dropped. An empty result with
  // batchSize 0 opens no cursor either, since n equals the size.
  if (n < docs.size() && !close) {
    auto c = std::make_unique<Cursor>();
    c->db = std::move(db);
    c->ns = ns;
    // The remainder is copied and `docs` left whole, because CursorReplyBytes below still reads
    // its first n documents. With 250 documents and n = 101, the cursor gets the last 149.
    c->pending.assign(docs.begin() + static_cast<std::ptrdiff_t>(n), docs.end());
    c->idleTimeout = idleTimeout;
    id = b.cursors.Open(std::move(c));
  }
  return CommandReply::Success(CursorReplyBytes("firstBatch", docs, n, id, ns));
}


// Under the case-insensitive collation (the command's, else the collection's default) the filter made of its
// collation keys; nothing under any other, where documents compare as stored.
std::optional<query::Filter> foldedFilter(const storage::Collection& c, const std::optional<Value>& collation,
                                          const Value& filterDoc) {
  // A collation given with the command hides the collection's default completely; the two are not
  // merged.
  const Value* effective = collation ? &*collation : c.options.get("collation");
  if (!storage::FoldsCase(effective)) return std::nullopt;
  // The filter is parsed again from the folded document, as the caller's parsed filter holds the
  // values in their original case. Should the folded form not parse, the caller goes on with its
  // ordinary filter.
  auto f = query::Filter::Parse(storage::CollationKey(filterDoc));
  if (!f.ok()) return std::nullopt;
  return std::move(f).value();
}

// Parses and checks all arguments first, so a malformed request fails before the engine is read.
// The matching documents are then collected in one Read() callback, which gives the whole result
// one view of the data; projection and batching work on that collected list afterwards. Later
// getMores therefore hand out what was found here, not what the collection holds by then.
base::Result<CommandReply> find(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "find");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(Value filterDoc, args.Document("filter"));
  KL_ASSIGN_OR_RETURN(Value sortDoc, args.Document("sort"));
  KL_ASSIGN_OR_RETURN(Value projDoc, args.Document("projection"));
  KL_ASSIGN_OR_RETURN(auto skip, args.Int("skip", true));
  KL_ASSIGN_OR_RETURN(auto limit, args.Int("limit", true));
  KL_ASSIGN_OR_RETURN(auto batchSize, args.Int("batchSize", true));
  KL_ASSIGN_OR_RETURN(auto singleBatch, args.Bool("singleBatch"));
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(filterDoc));
  KL_ASSIGN_OR_RETURN(query::Sort sort, query::Sort::Parse(sortDoc));
  KL_ASSIGN_OR_RETURN(query::Projection proj, query::Projection::Parse(projDoc));
  KL_ASSIGN_OR_RETURN(auto uuid, CollectionUUIDArg(args, ctx));
  KL_ASSIGN_OR_RETURN(auto noCursorTimeout, args.Bool("noCursorTimeout"));
  KL_ASSIGN_OR_RETURN(auto collation, CollationArg(args));
  KL_ASSIGN_OR_RETURN(const Value* hint, args.Get("hint", {Type::kString, Type::kDocument}));

  int64_t lim = limit.value_or(0);
  auto read = b.engine.Read([&](const storage::Catalog& cat) -> base::Result<std::deque<storage::OwnedDocument>> {
    KL_RETURN_IF_ERROR(CheckCollectionUUID(cat, req.db, coll, uuid));
    std::deque<storage::OwnedDocument> out;
    const storage::Collection* c = cat.find(req.db, coll);
    // The hint is only checked: a bad one fails the command, but the key it resolves to is
    // discarded and the selection below does not receive it.
    if (hint != nullptr) KL_RETURN_IF_ERROR(HintedIndexKey(c, *hint));
    // This has to come before the test for a missing collection, because the document is reported
    // even when admin.system.version was never created. A stored document with the same _id
    // replaces the generated one, so the two never appear together.
    if (req.db == "admin" && coll == "system.version") {
      Value fcv = FeatureCompatibilityDocument(b, ctx);
      bool stored = c != nullptr && c->findById(*fcv.get("_id")) != 0;
      if (!stored && filter.Matches(fcv) && skip.value_or(0) == 0)
        out.push_back(storage::OwnedDocument::Adopt(storage::EncodeDocument(fcv)));
    }
    // A missing collection is an empty result, not an error.
    if (c == nullptr) return out;
    KL_ASSIGN_OR_RETURN(auto viewDocs, ViewDocuments(cat, req.db, coll));
    // A view's documents are computed values without stored bytes, so each selected one is encoded
    // before it joins the list. The other branches move out the stored form that the match already
    // carries.
    if (viewDocs) {
      for (const Value& d : SelectFromView(std::move(*viewDocs), filter, sort, skip.value_or(0), lim)) {
        out.push_back(storage::OwnedDocument::Adopt(storage::EncodeDocument(d)));
      }
      return out;
    }
    // Folding needs the raw filterDoc, not the parsed filter. The selection by collation keys
    // still yields the documents as stored, so the reply keeps their original case.
    if (auto folded = foldedFilter(*c, collation, filterDoc)) {
      for (Match& m : SelectFolded(*c, *folded, sort, skip.value_or(0), lim)) out.push_back(std::move(m.stored));
      return out;
    }
    for (Match& m : Select(*c, filter, sort, skip.value_or(0), lim, false)) out.push_back(std::move(m.stored));
    return out;
  });
  if (!read.ok()) return read.error();
  std::deque<storage::OwnedDocument> docs = std::move(read).value();
  // Projection runs after filter, sort, skip and limit, so a find can sort on a field that its
  // projection removes. Without a projection the encoded documents go out untouched, which saves
  // decoding and encoding each of them.
  if (!proj.empty()) {
    for (storage::OwnedDocument& d : docs) {
      d = storage::OwnedDocument::Adopt(storage::EncodeDocument(proj.Apply(storage::Tree(d))));
    }
  }
  int64_t first = batchSize.value_or(kDefaultFirstBatch);
  // The first batch never asks for more than the limit: limit 5 without a batchSize gives 5, while
  // limit 200 leaves 101 and the other 99 wait in the cursor. A limit of 0 means no limit and must
  // not shrink the batch.
  if (lim > 0 && first > lim) first = lim;
  bool close = singleBatch.value_or(false);
  // A cursor kept from its idle time-out still ends with its session, as its client's session times out.
  std::optional<base::Duration> idle;
  if (noCursorTimeout.value_or(false)) {
    // Taking the larger value keeps noCursorTimeout from shortening a cursor's life: a 30 minute
    // session and a 10 minute cursor time-out give 30, but a 45 minute cursor time-out gives 45.
    idle = std::max<base::Duration>(std::chrono::minutes(ctx.server.options().logicalSessionTimeoutMinutes),
                                    ctx.server.options().cursorTimeout);
  }
  return firstBatch(b, ctx, req.db, req.db + "." + coll, std::move(docs), first, close, idle);
}

base::Result<CommandReply> getMore(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "getMore");
  KL_ASSIGN_OR_RETURN(const Value* idv, args.Get("getMore", {Type::kInt64}));
  KL_ASSIGN_OR_RETURN(auto coll, args.String("collection", true));
  KL_ASSIGN_OR_RETURN(auto batchSize, args.Int("batchSize", true));
  KL_ASSIGN_OR_RETURN(auto maxTimeMS, args.Int("maxTimeMS", true));
  int64_t id = idv->i;
  // Take removes the cursor from the store, so from here on each path must either return it or
  // mean to end it. The arguments are parsed before this point so that a malformed request cannot
  // lose the cursor.
  std::unique_ptr<Cursor> c = b.cursors.Take(id);
  if (c == nullptr) return Fail(code::kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
  std::string wanted = req.db + "." + *coll;
  // The database must match in every case. The collection must match too, except for a cursor over
  // a listing: one with the namespace "app.$cmd.listCollections" is accepted in database "app"
  // whatever collection the request names.
  if (c->db != req.db || (c->ns != wanted && !(c->ns.find(".$cmd.") != std::string::npos && c->db == req.db))) {
    std::string ns = c->ns;
    // A request for the wrong namespace must not end the cursor for its rightful user. The
    // namespace is copied first, since c is empty after the move and the message still needs it.
    b.cursors.Return(std::move(c));
    return Fail(code::kUnauthorized,
                "Requested getMore on namespace '" + wanted + "', but cursor belongs to a different namespace " + ns);
  }
  // Ownership passes on with the cursor, so putting it back is no longer this function's task. A
  // stream's cursor does not use `pending`, which the code below would take for exhaustion.
  if (c->stream) return ChangeStreamGetMore(b, ctx, std::move(c), batchSize, maxTimeMS);
  int64_t size = batchSize.value_or(0);
  size_t n = BatchLength(c->pending, size, MaxReplyBytes(ctx));
  bool exhausted = n == c->pending.size();
  // The reply has to be built before the erase below, as it reads the first n documents of
  // `pending`. With 149 pending and a batch of 100, the id is repeated and 49 stay; the next batch
  // of 49 reports id 0.
  base::Buffer reply = CursorReplyBytes("nextBatch", c->pending, n, exhausted ? 0 : id, c->ns);
  // An exhausted cursor is not returned to the store; it is destroyed with `c` when the function
  // ends, and a later getMore for its id fails with CursorNotFound.
  if (!exhausted) {
    c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<std::ptrdiff_t>(n));
    b.cursors.Return(std::move(c));
  }
  return CommandReply::Success(std::move(reply));
}

base::Result<CommandReply> killCursors(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "killCursors");
  KL_ASSIGN_OR_RETURN(std::string coll, CollectionArg(args));
  KL_ASSIGN_OR_RETURN(const Value* ids, args.Get("cursors", {Type::kArray}, true));
  // All types are checked in a pass of their own, so that a wrong element late in the array fails
  // the command before any cursor has been killed.
  for (const Value& v : ids->elems) {
    if (v.type != Type::kInt64) {
      return Fail(kTypeMismatch, "BSON field 'killCursors.cursors' is the wrong type '" +
                                     std::string(storage::TypeAlias(v.type)) + "', expected type 'long'");
    }
  }
  Value killed = Value::OfType(Type::kArray), notFound = Value::OfType(Type::kArray);
  std::string ns = req.db + "." + coll;
  for (const Value& v : ids->elems) {
    std::optional<std::string> owner = b.cursors.NamespaceOf(v.i);
    bool sameDb = owner.has_value() && owner->starts_with(req.db + ".");
    // A cursor of another namespace is reported as not found and stays open. Kill's own result
    // decides last, because the cursor may be taken or reaped between the two calls. An id listed
    // twice is killed once and then reported as not found.
    if (owner.has_value() && (*owner == ns || (sameDb && owner->find(".$cmd.") != std::string::npos)) &&
        b.cursors.Kill(v.i)) {
      killed.elems.push_back(v);
    } else {
      notFound.elems.push_back(v);
    }
  }
  return Reply(Value::Doc({{"cursorsKilled", std::move(killed)},
                           {"cursorsNotFound", std::move(notFound)},
                           {"cursorsAlive", Value::OfType(Type::kArray)},
                           {"cursorsUnknown", Value::OfType(Type::kArray)}}));
}

// Counts by running the same selection as find and taking the size of its result, so views,
// folding, skip and limit behave alike. The cost therefore grows with the number of matches.
base::Result<CommandReply> count(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "count");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(Value queryDoc, args.Document("query"));
  KL_ASSIGN_OR_RETURN(auto skip, args.Int("skip", true));
  KL_ASSIGN_OR_RETURN(auto limit, args.Int("limit", false));
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(queryDoc));
  KL_ASSIGN_OR_RETURN(auto collation, CollationArg(args));
  KL_ASSIGN_OR_RETURN(int64_t n, b.engine.Read([&](const storage::Catalog& cat) -> base::Result<int64_t> {
    const storage::Collection* c = cat.find(req.db, coll);
    if (c == nullptr) return int64_t{0};
    // A negative limit counts like its absolute value.
    int64_t lim = limit.value_or(0);
    // Negating INT64_MIN would overflow, so it becomes INT64_MAX; -5 simply becomes 5. A limit of
    // 0 stays 0, which is no limit.
    if (lim < 0) lim = lim == INT64_MIN ? INT64_MAX : -lim;
    KL_ASSIGN_OR_RETURN(auto viewDocs, ViewDocuments(cat, req.db, coll));
    if (viewDocs) {
      return static_cast<int64_t>(
          SelectFromView(std::move(*viewDocs), filter, query::Sort(), skip.value_or(0), lim).size());
    }
    if (auto folded = foldedFilter(*c, collation, queryDoc)) {
      return static_cast<int64_t>(SelectFolded(*c, *folded, query::Sort(), skip.value_or(0), lim).size());
    }
    return static_cast<int64_t>(Select(*c, filter, query::Sort(), skip.value_or(0), lim, false).size());
  }));
  // The count is a 32-bit integer as long as it fits: 2147483647 is still an Int32, 2147483648
  // becomes an Int64.
  Value nv = n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n);
  return Reply(Value::Doc({{"n", std::move(nv)}}));
}

base::Result<CommandReply> distinct(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "distinct");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(auto key, args.String("key", true));
  if (key->empty()) return Fail(code::kBadValue, "FieldPath cannot be constructed with empty string");
  KL_ASSIGN_OR_RETURN(Value queryDoc, args.Document("query"));
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(queryDoc));
  KL_ASSIGN_OR_RETURN(Value values, b.engine.Read([&](const storage::Catalog& cat) -> base::Result<Value> {
    std::vector<Value> all;
    // Adds the values one document holds at the key path to `all`. Candidates that are arrays
    // themselves are left out, so the reply never lists an array as a value.
    auto take = [&](const Value& doc) {
      std::vector<const Value*> cands;
      bool found = false;
      query::PathCandidates(doc, *key, cands, &found);
      for (const Value* v : cands) {
        if (!v->isArray()) all.push_back(*v);
      }
    };
    KL_ASSIGN_OR_RETURN(auto viewDocs, ViewDocuments(cat, req.db, coll));
    if (viewDocs) {
      for (const Value& d : SelectFromView(std::move(*viewDocs), filter, query::Sort(), 0, 0)) take(d);
    } else if (const storage::Collection* c = cat.find(req.db, coll)) {
      // With neither a view nor a collection of this name nothing is taken, and the reply is an
      // empty array.
      for (const Match& m : MatchRecords(*c, filter)) take(m.doc);
    }
    // std::unique removes only neighbouring duplicates, so equal values must be brought together
    // first: 3, 1, 3 becomes 1, 3, 3 and then 1, 3. As the sort is stable, the value met first is
    // the one kept among equals.
    std::stable_sort(all.begin(), all.end(), storage::ValueLess());
    all.erase(std::unique(all.begin(), all.end(), [](const Value& x, const Value& y) { return storage::Equal(x, y); }),
              all.end());
    return Value::Arr(std::move(all));
  }));
  return Reply(Value::Doc({{"values", std::move(values)}}));
}

}  // namespace

// The handlers share one backend, which is what lets getMore and killCursors reach the cursors
// that find opened in its store.
void RegisterReadCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend) {
  table.Register({.name = "find", .handler = Wrap(backend, find), .access = server::Access::kRead});
  table.Register({.name = "getMore", .handler = Wrap(backend, getMore)});
  table.Register({.name = "killCursors", .handler = Wrap(backend, killCursors)});
  table.Register({.name = "count", .handler = Wrap(backend, count), .access = server::Access::kRead});
  table.Register({.name = "distinct", .handler = Wrap(backend, distinct), .access = server::Access::kRead});
}

}  // namespace quarnsim::commands

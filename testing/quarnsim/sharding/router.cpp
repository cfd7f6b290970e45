#include "testing/quarnsim/sharding/router.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/batches.h"
#include "testing/quarnsim/commands/rename_across.h"
#include "testing/quarnsim/query/pipeline.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/query/update.h"
#include "testing/quarnsim/repl/resume_token.h"
#include "testing/quarnsim/server/privileges.h"
#include "testing/quarnsim/server/protocol.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/engine.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::sharding {

namespace {

using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
using storage::Type;
using storage::Value;

constexpr int32_t kBadValue = 2;
constexpr int32_t kAlreadyInitialized = 23;
constexpr int32_t kNamespaceNotFound = 26;
constexpr int32_t kManualInterventionRequired = 51;
constexpr int32_t kIllegalOperation = 20;
constexpr int32_t kShardKeyNotFound = 61;
constexpr int32_t kInvalidOptions = 72;
constexpr int32_t kInvalidNamespace = 73;
constexpr int32_t kNoSuchTransaction = 251;
constexpr int32_t kTransactionCommitted = 256;
constexpr int32_t kWouldChangeOwningShard = 283;
constexpr int32_t kUserWritesBlocked = 371;
constexpr int32_t kShardKeyUpdateRequiresFullShardKeyInQuery = 31025;
constexpr int64_t kDefaultFirstBatch = 101;

// The fields of a command that belong to its session rather than to the command.
bool isSessionField(std::string_view f) {
  return f == "lsid" || f == "txnNumber" || f == "autocommit" || f == "startTransaction";
}

// What the router keeps of one session's open transaction: the shards it has reached and, once every one of them
// has prepared, that it commits and where its commit has been answered.
struct Transaction {
  int64_t txnNumber = 0;
  std::vector<std::string> participants;
  bool committing = false;
  std::set<std::string> committed;
};

// A change stream opened through the router: one stream per shard (opened there), whose events the router
// hands out in cluster-time order. A stream passed through to one shard hands out that shard's batches as they
// come.
struct MergedStream {
  struct Part {
    std::string shard;
    int64_t cursorId = 0;
    std::string collection;  // for the shard's getMore
    // Events read from the shard and not handed out yet, in the shard's order, with their place in the log.
    std::deque<std::pair<std::pair<repl::Position, uint32_t>, Value>> held;
    // Every event of the shard up to here has been read.
    repl::Position frontier;
    bool frontierInclusive = false;
    Value lastPbrt;
  };
  int64_t id = 0;
  std::string db;
  std::string ns;
  std::vector<Part> parts;
  bool passthrough = false;
  int tokenVersion = 1;
  Value pbrt;
};

struct State {
  std::shared_ptr<Catalog> catalog;
  // The config backend's own commands: cursors the router hands out live there, and the config database.
  server::CommandTable configTable;
  base::Mutex mu;
  std::map<std::string, Transaction> transactions GUARDED_BY(mu);  // by lsid bytes
  // Open change streams by cursor id; one in use by a getMore is taken out meanwhile.
  std::map<int64_t, std::unique_ptr<MergedStream>> streams GUARDED_BY(mu);
};

// The commands a user write block refuses (the data commands the shards register as user writes).
bool isUserWrite(std::string_view name) {
  static const std::set<std::string_view> kUserWrites = {
      "insert",  "update",      "delete",           "findAndModify", "create",         "drop",
      "collMod", "dropDatabase", "createIndexes",   "dropIndexes",   "renameCollection", "convertToCapped"};
  return kUserWrites.count(name) != 0;
}

// Whether the shards block user writes (setUserWriteBlockMode reaches every shard).
bool userWritesBlocked(const State& st) {
  for (const Shard& s : st.catalog->Shards()) {
    if (s.backend && s.backend->userWritesBlocked.load()) return true;
  }
  return false;
}

// At most this many change streams stay open through the routers of a cluster; the oldest goes first.
constexpr size_t kMaxOpenStreams = 10000;

// ---- replies ----------------------------------------------------------------------------------------------------

CommandReply fail(int32_t code, std::string msg) { return CommandReply::Failure(code, std::move(msg)); }

bool isOk(const Value& reply) {
  const Value* ok = reply.get("ok");
  double d = 0;
  return ok != nullptr && storage::AsDouble(*ok, &d) && d == 1.0;
}

// The first batch of a cursor reply (none when the reply holds no cursor).
std::vector<Value> FirstBatchOf(const Value& reply) {
  const Value* c = reply.get("cursor");
  const Value* b = c != nullptr ? c->get("firstBatch") : nullptr;
  return b != nullptr && b->isArray() ? b->elems : std::vector<Value>{};
}

// A shard's reply passed on as the router's: its fields without ok and the clock fields, its error as the error.
CommandReply passOn(const Value& reply) {
  Value fields = Value::OfType(Type::kDocument);
  std::optional<server::Timestamp> opTime;
  base::Buffer wce;
  for (const storage::Field& f : reply.fields) {
    if (f.name == "operationTime" && f.value.type == Type::kTimestamp) {
      opTime = server::Timestamp{static_cast<uint32_t>(f.value.ts >> 32), static_cast<uint32_t>(f.value.ts)};
      continue;
    }
    if (f.name == "ok" || f.name == "$clusterTime") continue;
    if (f.name == "writeConcernError") {
      wce = storage::EncodeDocument(f.value);
      continue;
    }
    fields.append(f.name, f.value);
  }
  if (isOk(reply)) {
    CommandReply r = commands::Reply(fields);
    r.operationTime = opTime;
    r.writeConcernError = std::move(wce);
    return r;
  }
  server::CommandError e;
  Value extra = Value::OfType(Type::kDocument);
  for (const storage::Field& f : fields.fields) {
    if (f.name == "code" && f.value.isNumber()) {
      int64_t c = 0;
      storage::AsInt64(f.value, &c);
      e.code = static_cast<int32_t>(c);
    } else if (f.name == "errmsg" && f.value.type == Type::kString) {
      e.errmsg = f.value.s;
    } else if (f.name == "codeName" && f.value.type == Type::kString) {
      e.codeName = f.value.s;
    } else if (f.name == "errorLabels" && f.value.isArray()) {
      for (const Value& l : f.value.elems) e.errorLabels.push_back(l.s);
    } else {
      extra.append(f.name, f.value);
    }
  }
  if (!extra.fields.empty()) e.extra = storage::EncodeDocument(extra);
  CommandReply r = CommandReply::Failure(std::move(e));
  r.operationTime = opTime;
  return r;
}

// ---- talking to shards -----------------------------------------------------------------------------------------

Value decodeReply(const base::Buffer& bytes) {
  auto v = storage::DecodeDocument(bytes, server::kMaxDocumentDepth + 2);
  if (!v.ok()) {
    return Value::Doc({{"ok", Value::Double(0)},
                       {"errmsg", Value::String("shard reply does not decode: " + v.error().Message())},
                       {"code", Value::Int32(server::code::kInternalError)}});
  }
  return std::move(v).value();
}

// The command as the router received it, document sequences merged in as arrays.
base::Result<Value> decodeCommand(const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, commands::DecodeCommand(req));
  for (const server::DocumentSequence& s : req.sequences) {
    if (cmd.get(s.identifier) != nullptr) continue;
    std::vector<Value> docs;
    for (base::ByteView d : s.documents) {
      KL_ASSIGN_OR_RETURN(Value doc, storage::DecodeDocument(d));
      docs.push_back(std::move(doc));
    }
    cmd.append(s.identifier, Value::Arr(std::move(docs)));
  }
  return cmd;
}

// Within a transaction the first statement a shard sees starts the transaction there; later ones continue it.
Value forTransaction(State& st, Value cmd, const std::string& shard) {
  const Value* autocommit = cmd.get("autocommit");
  const Value* lsid = cmd.get("lsid");
  const Value* txn = cmd.get("txnNumber");
  if (autocommit == nullptr || lsid == nullptr || txn == nullptr) return cmd;
  int64_t number = 0;
  storage::AsInt64(*txn, &number);
  std::string key = storage::Render(*lsid);
  base::MutexLock lock(st.mu);
  Transaction& t = st.transactions[key];
  // A new number starts a new transaction. The client's startTransaction does not: one client command may reach
  // the same shard more than once (a probe, then the write), and every shard command carries the client's fields.
  if (t.txnNumber != number) {
    t = Transaction{};
    t.txnNumber = number;
  }
  if (std::find(t.participants.begin(), t.participants.end(), shard) == t.participants.end()) {
    t.participants.push_back(shard);
    cmd.set("startTransaction", Value::Bool(true));
  } else {
    cmd.remove("startTransaction");
    cmd.remove("readConcern");
  }
  return cmd;
}

Value runOn(State& st, const Shard& shard, std::string_view db, const Value& cmd) {
  Value sent = forTransaction(st, cmd, shard.name);
  sent.remove("$db");
  base::Buffer bytes = storage::EncodeDocument(sent);
  return decodeReply(shard.run(db, bytes, {}));
}

// The documents of a cursor reply, with every later batch fetched (the shard's cursor is used up).
base::Result<std::vector<Value>> drain(State& st, const Shard& shard, std::string_view db, const Value& cmd,
                                       Value reply) {
  std::vector<Value> docs;
  for (;;) {
    if (!isOk(reply)) return storage::Fail(kBadValue, "");  // the caller passes the reply on
    const Value* cursor = reply.get("cursor");
    if (cursor == nullptr) return docs;
    const Value* batch = cursor->get("firstBatch");
    const bool later = batch == nullptr;
    if (batch == nullptr) batch = cursor->get("nextBatch");
    if (batch != nullptr) docs.insert(docs.end(), batch->elems.begin(), batch->elems.end());
    const Value* id = cursor->get("id");
    const Value* ns = cursor->get("ns");
    int64_t cid = 0;
    if (id == nullptr || !storage::AsInt64(*id, &cid) || cid == 0 || ns == nullptr) return docs;
    std::string coll = ns->s.substr(ns->s.find('.') + 1);
    if (later && (batch == nullptr || batch->elems.empty())) {
      // A tailable cursor stays open with nothing more to give: what it gave so far is the answer.
      runOn(st, shard, db, Value::Doc({{"killCursors", Value::String(coll)}, {"cursors", Value::Arr({Value::Int64(cid)})}}));
      return docs;
    }
    Value more = Value::Doc({{"getMore", Value::Int64(cid)}, {"collection", Value::String(coll)}});
    for (const storage::Field& f : cmd.fields) {
      if (f.name == "lsid" || f.name == "txnNumber" || f.name == "autocommit") more.append(f.name, f.value);
    }
    reply = runOn(st, shard, db, more);
  }
}

// Runs a cursor command on each shard and gathers every document; the first failing reply instead.
struct Gathered {
  std::vector<Value> docs;
  std::optional<Value> failure;
};
Gathered gather(State& st, const std::vector<Shard>& shards, std::string_view db, const Value& cmd,
                const std::function<void(const Shard&, std::vector<Value>&)>& perShard = {}) {
  Gathered g;
  for (const Shard& s : shards) {
    Value reply = runOn(st, s, db, cmd);
    auto docs = drain(st, s, db, cmd, reply);
    if (!docs.ok()) {
      g.failure = reply;
      return g;
    }
    if (perShard) perShard(s, *docs);
    g.docs.insert(g.docs.end(), std::make_move_iterator(docs->begin()), std::make_move_iterator(docs->end()));
  }
  return g;
}

// A router cursor over documents gathered from the shards: the first batch now, the rest through getMore.
CommandReply cursorReply(State& st, const CommandContext& ctx, const std::string& db, const std::string& ns,
                         const std::vector<Value>& docs, int64_t batchSize, bool close) {
  std::deque<storage::OwnedDocument> owned;
  for (const Value& d : docs) owned.push_back(storage::OwnedDocument::Adopt(storage::EncodeDocument(d)));
  size_t n = commands::BatchLength(owned, batchSize, commands::MaxReplyBytes(ctx));
  if (batchSize == 0) n = 0;
  int64_t id = 0;
  if (n < owned.size() && !close) {
    auto c = std::make_unique<commands::Cursor>();
    c->db = db;
    c->ns = ns;
    c->pending.assign(owned.begin() + static_cast<std::ptrdiff_t>(n), owned.end());
    id = st.catalog->config().cursors.Open(std::move(c));
  }
  return CommandReply::Success(commands::CursorReplyBytes("firstBatch", owned, n, id, ns));
}

int64_t firstBatchSize(const Value& cmd) {
  const Value* c = cmd.get("cursor");
  const Value* b = c != nullptr ? c->get("batchSize") : cmd.get("batchSize");
  int64_t n = kDefaultFirstBatch;
  if (b != nullptr && storage::AsInt64(*b, &n) && n >= 0) return n;
  return kDefaultFirstBatch;
}

std::vector<Shard> shardsNamed(State& st, const std::vector<std::string>& names) {
  std::vector<Shard> out;
  for (const std::string& n : names) {
    if (auto s = st.catalog->FindShard(n)) out.push_back(*s);
  }
  return out;
}

// Where a query on the collection goes: the shard its filter's key names, every shard holding chunks, or the
// database's primary shard for an unsharded collection.
std::vector<Shard> targets(State& st, std::string_view db, const std::optional<ShardedCollection>& sc,
                           const Value* filter) {
  if (!sc) {
    auto p = st.catalog->PrimaryShard(db, false);
    return p.ok() ? shardsNamed(st, {*p}) : std::vector<Shard>{};
  }
  if (filter != nullptr && filter->isDoc()) {
    if (auto key = sc->KeyOfFilter(*filter)) return shardsNamed(st, {sc->ChunkFor(*key).shard});
  }
  return shardsNamed(st, sc->Shards(st.catalog->ShardNames()));
}

base::Result<std::string> collectionOf(const Value& cmd, std::string_view name) {
  commands::Args args(cmd, std::string(name));
  return commands::CollectionArg(args);
}

// Runs the command, as received, on the database's primary shard; a cursor it opens is re-opened here.
CommandReply toPrimary(State& st, const CommandContext& ctx, const CommandRequest& req, bool create) {
  auto p = st.catalog->PrimaryShard(req.db, create);
  if (!p.ok()) return commands::ErrorReply(p.error());
  auto shard = st.catalog->FindShard(*p);
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  Value reply = runOn(st, *shard, req.db, *cmd);
  const Value* cursor = reply.get("cursor");
  if (!isOk(reply) || cursor == nullptr || !cursor->isDoc()) return passOn(reply);
  const Value* id = cursor->get("id");
  int64_t cid = 0;
  if (id != nullptr && storage::AsInt64(*id, &cid) && cid == 0) return passOn(reply);
  std::string ns = cursor->get("ns") != nullptr ? cursor->get("ns")->s : "";
  auto docs = drain(st, *shard, req.db, *cmd, reply);
  if (!docs.ok()) return passOn(reply);
  return cursorReply(st, ctx, req.db, ns, *docs, firstBatchSize(*cmd), false);
}

// ---- reads ---------------------------------------------------------------------------------------------------

CommandReply find(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, "find");
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  if (!sc) return toPrimary(st, ctx, req, false);
  std::vector<Shard> to = targets(st, req.db, sc, cmd->get("filter"));
  Value sent = *cmd;
  int64_t skip = 0, limit = 0;
  if (const Value* v = cmd->get("skip")) storage::AsInt64(*v, &skip);
  if (const Value* v = cmd->get("limit")) storage::AsInt64(*v, &limit);
  sent.remove("skip");
  sent.remove("batchSize");
  sent.remove("singleBatch");
  if (limit > 0) sent.set("limit", Value::Int64(limit + skip));
  Gathered g = gather(st, to, req.db, sent);
  if (g.failure) return passOn(*g.failure);
  if (const Value* sortSpec = cmd->get("sort"); sortSpec != nullptr && sortSpec->isDoc()) {
    auto sort = query::Sort::Parse(*sortSpec);
    if (!sort.ok()) return commands::ErrorReply(sort.error());
    std::stable_sort(g.docs.begin(), g.docs.end(), [&](const Value& a, const Value& b) { return sort->Less(a, b); });
  }
  if (skip > 0) g.docs.erase(g.docs.begin(), g.docs.begin() + std::min<int64_t>(skip, static_cast<int64_t>(g.docs.size())));
  if (limit > 0 && static_cast<int64_t>(g.docs.size()) > limit) g.docs.resize(static_cast<size_t>(limit));
  bool single = false;
  if (const Value* v = cmd->get("singleBatch")) single = v->type == Type::kBool && v->b;
  const Value* bs = cmd->get("batchSize");
  int64_t batch = kDefaultFirstBatch;
  if (bs != nullptr) storage::AsInt64(*bs, &batch);
  return cursorReply(st, ctx, req.db, req.db + "." + *coll, g.docs, batch, single);
}

// getMore and killCursors of the router's own cursors, which live in the config backend; the session fields
// are dropped, since the transaction they name lives on the shards.
CommandReply onConfig(State& st, CommandContext& ctx, const CommandRequest& req) {
  const server::CommandSpec* spec = st.configTable.Find(req.name);
  if (spec == nullptr) return fail(server::code::kCommandNotFound, fmt::format("no such command: '{}'", req.name));
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  Value bare = Value::OfType(Type::kDocument);
  for (const storage::Field& f : cmd->fields) {
    if (!isSessionField(f.name)) bare.append(f.name, f.value);
  }
  base::Buffer bytes = storage::EncodeDocument(bare);
  auto inner = server::MakeRequest(req.db, bytes, {});
  return spec->handler(ctx, inner->request);
}

// ---- change streams ----------------------------------------------------------------------------------------

using EventKey = std::pair<repl::Position, uint32_t>;

EventKey eventKey(const Value& ev) {
  if (const Value* id = ev.get("_id")) {
    if (auto t = repl::DecodeResumeToken(*id); t.ok()) return {t->pos, t->fragment};
  }
  return {repl::Position{}, 0};
}

// Takes a shard's batch into its part: the events held for merging, the cursor, and how far the shard has read.
void absorb(MergedStream::Part& p, const Value& reply, std::string_view batchName) {
  const Value* cursor = reply.get("cursor");
  if (cursor == nullptr) return;
  if (const Value* batch = cursor->get(batchName); batch != nullptr && batch->isArray()) {
    for (const Value& ev : batch->elems) p.held.emplace_back(eventKey(ev), ev);
  }
  if (const Value* id = cursor->get("id")) storage::AsInt64(*id, &p.cursorId);
  if (const Value* pbrt = cursor->get("postBatchResumeToken")) {
    p.lastPbrt = *pbrt;
    if (auto t = repl::DecodeResumeToken(*pbrt); t.ok()) {
      // A high-water mark says every entry of its time and before has been read.
      p.frontierInclusive = !t->pos.entry;
      p.frontier = t->pos;
    }
  }
}

bool beyond(const MergedStream::Part& p, const EventKey& k) {
  if (p.frontierInclusive) return k.first.ts > p.frontier.ts;
  return k.first > p.frontier;
}

// The events every shard has read up to, in cluster-time order, into the batch.
std::deque<storage::OwnedDocument> mergeOut(MergedStream& ms, size_t maxDocs, size_t maxBytes) {
  std::deque<storage::OwnedDocument> out;
  size_t bytes = 0;
  std::optional<Value> lastToken;
  bool cut = false;
  for (;;) {
    MergedStream::Part* next = nullptr;
    for (MergedStream::Part& p : ms.parts) {
      if (p.held.empty()) continue;
      if (next == nullptr || p.held.front().first < next->held.front().first) next = &p;
    }
    if (next == nullptr) break;
    const EventKey k = next->held.front().first;
    if (!ms.passthrough && std::any_of(ms.parts.begin(), ms.parts.end(), [&](const auto& p) { return beyond(p, k); })) {
      break;
    }
    storage::OwnedDocument doc = storage::OwnedDocument::Adopt(storage::EncodeDocument(next->held.front().second));
    if ((maxDocs != 0 && out.size() >= maxDocs) || (!out.empty() && bytes + doc.size() > maxBytes)) {
      cut = true;
      break;
    }
    bytes += doc.size();
    if (const Value* id = next->held.front().second.get("_id")) lastToken = *id;
    out.push_back(std::move(doc));
    next->held.pop_front();
  }
  Value pbrt = ms.pbrt;
  if (ms.passthrough) {
    pbrt = cut && lastToken ? *lastToken : ms.parts.front().lastPbrt;
  } else if (cut) {
    pbrt = lastToken ? *lastToken : ms.pbrt;
  } else {
    // Every event up to the nearest shard's frontier has gone out: the token moves up to it.
    const MergedStream::Part* low = &ms.parts.front();
    auto upTo = [](const MergedStream::Part& p) {
      return p.frontierInclusive ? repl::Position{p.frontier.ts, true, UINT32_MAX} : p.frontier;
    };
    for (const MergedStream::Part& p : ms.parts) {
      if (upTo(p) < upTo(*low)) low = &p;
    }
    if (low->frontierInclusive) {
      server::Timestamp after{low->frontier.ts.t, low->frontier.ts.i + 1};
      pbrt = repl::EncodeResumeToken(repl::ResumeToken{repl::Position::HighWaterMark(after), false, {}, 0},
                                     ms.tokenVersion);
    } else {
      pbrt = low->lastPbrt;
    }
    if (lastToken && eventKey(*lastToken) > eventKey(pbrt)) pbrt = *lastToken;
  }
  if (ms.pbrt.type != Type::kDocument || eventKey(pbrt) >= eventKey(ms.pbrt)) ms.pbrt = pbrt;
  return out;
}

CommandReply streamReply(State& st, std::unique_ptr<MergedStream> ms, std::deque<storage::OwnedDocument> events,
                         bool first) {
  bool invalidated = false;
  for (const storage::OwnedDocument& d : events) {
    auto ev = storage::DecodeDocument(d.bytes());
    const Value* id = ev.ok() ? ev->get("_id") : nullptr;
    if (id == nullptr) continue;
    if (auto t = repl::DecodeResumeToken(*id); t.ok() && t->fromInvalidate) invalidated = true;
  }
  bool open = !invalidated && std::any_of(ms->parts.begin(), ms->parts.end(), [](const auto& p) { return p.cursorId != 0; });
  int64_t id = open ? ms->id : 0;
  base::Buffer pbrt = storage::EncodeDocument(ms->pbrt);
  base::Buffer out = commands::CursorReplyBytes(first ? "firstBatch" : "nextBatch", events, events.size(), id, ms->ns, &pbrt);
  if (!open) {
    for (const MergedStream::Part& p : ms->parts) {
      if (p.cursorId == 0) continue;
      if (auto s = st.catalog->FindShard(p.shard)) {
        runOn(st, *s, ms->db, Value::Doc({{"killCursors", Value::String(p.collection)},
                                          {"cursors", Value::Arr({Value::Int64(p.cursorId)})}}));
      }
    }
  } else {
    base::MutexLock lock(st.mu);
    if (first && st.streams.size() >= kMaxOpenStreams) st.streams.erase(st.streams.begin());
    st.streams[ms->id] = std::move(ms);
  }
  return CommandReply::Success(std::move(out));
}

// aggregate with $changeStream first: one stream per shard (or the one $_passthroughToShard names).
CommandReply openStream(State& st, CommandContext& ctx, const CommandRequest& req, Value cmd) {
  std::vector<Shard> shards = st.catalog->Shards();
  auto ms = std::make_unique<MergedStream>();
  if (const Value* pass = cmd.get("$_passthroughToShard")) {
    const Value* name = pass->isDoc() ? pass->get("shard") : nullptr;
    if (name == nullptr || name->type != Type::kString) {
      return fail(kBadValue, "$_passthroughToShard needs a document {shard: <name>}");
    }
    auto s = st.catalog->FindShard(name->s);
    if (!s) return fail(70, fmt::format("Shard {} not found", name->s));
    shards = {*s};
    ms->passthrough = true;
    cmd.remove("$_passthroughToShard");
  }
  ms->db = req.db;
  ms->tokenVersion = commands::VersionBefore(ctx, 7, 0) ? 1 : 2;
  const Value* target = cmd.get("aggregate");
  ms->ns = target != nullptr && target->type == Type::kString ? req.db + "." + target->s : req.db + ".$cmd.aggregate";
  std::string collection = target != nullptr && target->type == Type::kString ? target->s : "$cmd.aggregate";
  // A resume token names an entry of one shard's log; the others start after its time.
  const Value& stage = cmd.get("pipeline")->elems[0].fields[0].value;
  std::optional<repl::ResumeToken> resumeAt;
  for (const char* field : {"resumeAfter", "startAfter"}) {
    if (const Value* t = stage.isDoc() ? stage.get(field) : nullptr) {
      if (auto tok = repl::DecodeResumeToken(*t); tok.ok() && tok->pos.entry) resumeAt = *tok;
    }
  }
  for (const Shard& s : shards) {
    Value sent = cmd;
    if (resumeAt && !ms->passthrough && !s.backend->log.Has(resumeAt->pos)) {
      Value arg = stage;
      arg.remove("resumeAfter");
      arg.remove("startAfter");
      arg.append("startAtOperationTime", Value::Timestamp(resumeAt->pos.ts.t, resumeAt->pos.ts.i));
      Value pipeline = *cmd.get("pipeline");
      pipeline.elems[0].fields[0].value = std::move(arg);
      sent.set("pipeline", std::move(pipeline));
    }
    Value reply = runOn(st, s, req.db, sent);
    if (!isOk(reply)) {
      for (const MergedStream::Part& p : ms->parts) {
        runOn(st, *st.catalog->FindShard(p.shard), req.db,
              Value::Doc({{"killCursors", Value::String(collection)}, {"cursors", Value::Arr({Value::Int64(p.cursorId)})}}));
      }
      return passOn(reply);
    }
    MergedStream::Part part;
    part.shard = s.name;
    part.collection = collection;
    absorb(part, reply, "firstBatch");
    ms->parts.push_back(std::move(part));
  }
  ms->id = commands::RandomPositiveId();
  ms->pbrt = Value::Null();
  int64_t batchSize = firstBatchSize(cmd);
  // An empty first batch was asked for: events wait for the first getMore.
  std::deque<storage::OwnedDocument> events =
      batchSize == 0 ? std::deque<storage::OwnedDocument>{} : mergeOut(*ms, static_cast<size_t>(batchSize), commands::MaxReplyBytes(ctx));
  if (ms->pbrt.type != Type::kDocument) ms->pbrt = ms->parts.front().lastPbrt;
  return streamReply(st, std::move(ms), std::move(events), true);
}

CommandReply streamGetMore(State& st, CommandContext& ctx, std::unique_ptr<MergedStream> ms, const Value& cmd) {
  int64_t batchSize = 0, maxTimeMS = 1000;
  if (const Value* b = cmd.get("batchSize")) storage::AsInt64(*b, &batchSize);
  if (const Value* m = cmd.get("maxTimeMS")) storage::AsInt64(*m, &maxTimeMS);
  const auto deadline = std::chrono::steady_clock::now() + server::ClientWait(maxTimeMS);
  std::deque<storage::OwnedDocument> events;
  for (;;) {
    for (MergedStream::Part& p : ms->parts) {
      if (p.cursorId == 0) continue;
      auto s = st.catalog->FindShard(p.shard);
      Value reply = runOn(st, *s, ms->db, Value::Doc({{"getMore", Value::Int64(p.cursorId)},
                                                       {"collection", Value::String(p.collection)},
                                                       {"maxTimeMS", Value::Int64(1)}}));
      if (!isOk(reply)) {
        // The stream cannot go on without this shard's events.
        p.cursorId = 0;
        streamReply(st, std::move(ms), {}, false);
        return passOn(reply);
      }
      absorb(p, reply, "nextBatch");
    }
    events = mergeOut(*ms, static_cast<size_t>(std::max<int64_t>(batchSize, 0)), commands::MaxReplyBytes(ctx));
    if (!events.empty() || std::chrono::steady_clock::now() >= deadline || ctx.server.stopping()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return streamReply(st, std::move(ms), std::move(events), false);
}

std::unique_ptr<MergedStream> takeStream(State& st, const Value& cmd, std::string_view field) {
  const Value* id = cmd.get(field);
  int64_t n = 0;
  if (id == nullptr || !storage::AsInt64(*id, &n)) return nullptr;
  base::MutexLock lock(st.mu);
  auto it = st.streams.find(n);
  if (it == st.streams.end()) return nullptr;
  std::unique_ptr<MergedStream> ms = std::move(it->second);
  st.streams.erase(it);
  return ms;
}

CommandReply getMore(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  if (auto ms = takeStream(st, *cmd, "getMore")) return streamGetMore(st, ctx, std::move(ms), *cmd);
  return onConfig(st, ctx, req);
}

CommandReply killCursors(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  const Value* ids = cmd->get("cursors");
  std::vector<Value> killed;
  if (ids != nullptr && ids->isArray()) {
    for (const Value& id : ids->elems) {
      if (auto ms = takeStream(st, Value::Doc({{"id", id}}), "id")) {
        for (MergedStream::Part& p : ms->parts) {
          if (p.cursorId == 0) continue;
          runOn(st, *st.catalog->FindShard(p.shard), ms->db,
                Value::Doc({{"killCursors", Value::String(p.collection)}, {"cursors", Value::Arr({Value::Int64(p.cursorId)})}}));
        }
        killed.push_back(id);
      }
    }
  }
  if (killed.empty()) return onConfig(st, ctx, req);
  return commands::Reply(Value::Doc({{"cursorsKilled", Value::Arr(std::move(killed))},
                                     {"cursorsNotFound", Value::Arr({})},
                                     {"cursorsAlive", Value::Arr({})},
                                     {"cursorsUnknown", Value::Arr({})}}));
}

CommandReply count(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, "count");
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  std::vector<Shard> to = targets(st, req.db, sc, cmd->get("query"));
  int64_t skip = 0, limit = 0;
  if (const Value* v = cmd->get("skip")) storage::AsInt64(*v, &skip);
  if (const Value* v = cmd->get("limit")) storage::AsInt64(*v, &limit);
  Value sent = *cmd;
  sent.remove("skip");
  sent.remove("limit");
  int64_t total = 0;
  for (const Shard& s : to) {
    Value reply = runOn(st, s, req.db, sent);
    if (!isOk(reply)) return passOn(reply);
    int64_t n = 0;
    if (const Value* v = reply.get("n")) storage::AsInt64(*v, &n);
    total += n;
  }
  total = std::max<int64_t>(0, total - skip);
  if (limit != 0) total = std::min(total, limit < 0 ? -limit : limit);
  return commands::Reply(Value::Doc({{"n", total <= INT32_MAX ? Value::Int32(static_cast<int32_t>(total))
                                                               : Value::Int64(total)}}));
}

CommandReply distinct(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, "distinct");
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  std::vector<Value> values;
  for (const Shard& s : targets(st, req.db, sc, cmd->get("query"))) {
    Value reply = runOn(st, s, req.db, *cmd);
    if (!isOk(reply)) return passOn(reply);
    if (const Value* v = reply.get("values"); v != nullptr && v->isArray()) {
      values.insert(values.end(), v->elems.begin(), v->elems.end());
    }
  }
  std::stable_sort(values.begin(), values.end(), storage::ValueLess());
  values.erase(std::unique(values.begin(), values.end(), [](const Value& a, const Value& b) { return storage::Equal(a, b); }),
               values.end());
  return commands::Reply(Value::Doc({{"values", Value::Arr(std::move(values))}}));
}

CommandReply aggregate(State& st, CommandContext& ctx, const CommandRequest& req);

// ---- writes --------------------------------------------------------------------------------------------------

// One statement of a write command, with the shards it goes to.
struct Statement {
  size_t index = 0;
  Value body;
  std::string shard;
};

// The first of the shards (in order) holding a document the filter matches, with that document; none when no
// shard has one. `stmt` is the statement whose collation applies, the session fields are the command's, so
// that inside a transaction the read sees the transaction's writes.
struct Found {
  std::string shard;
  Value doc;
};
std::optional<Found> findFirst(State& st, const Value& cmd, std::string_view db, const std::string& coll,
                               const std::vector<std::string>& shards, const Value& filter, const Value* stmt) {
  Value q = Value::Doc({{"find", Value::String(coll)}, {"filter", filter}, {"limit", Value::Int32(1)}});
  const bool inTransaction = cmd.get("autocommit") != nullptr;
  for (const storage::Field& f : cmd.fields) {
    if (f.name == "lsid" || f.name == "txnNumber" || f.name == "autocommit" || f.name == "collation" ||
        (f.name == "readConcern" && inTransaction)) {
      if (f.name == "txnNumber" && !inTransaction) continue;  // a retryable write's number
      q.append(f.name, f.value);
    }
  }
  if (const Value* c = stmt != nullptr ? stmt->get("collation") : nullptr) q.set("collation", *c);
  for (const Shard& s : shardsNamed(st, shards)) {
    Value reply = runOn(st, s, db, q);
    std::vector<Value> docs = FirstBatchOf(reply);
    if (!docs.empty()) return Found{s.name, std::move(docs.front())};
  }
  return std::nullopt;
}

// Finds the shard holding a document the filter matches, for a single-document write whose filter does not
// name the shard key; none when no shard has one.
std::optional<std::string> probe(State& st, const Value& cmd, std::string_view db, const std::string& coll,
                                 const ShardedCollection& sc, const Value& filter) {
  auto found = findFirst(st, cmd, db, coll, sc.Shards(st.catalog->ShardNames()), filter, nullptr);
  if (!found) return std::nullopt;
  return found->shard;
}

// A single-document update that changes its document's shard key value: the shard holding the document and
// the document before and after. The router makes the change itself when the document then belongs to
// another shard: deleted there, inserted where it belongs.
struct ShardKeyMove {
  size_t index = 0;
  std::string from;
  std::string to;
  Value before;
  Value after;
};

// The write error of a statement the router refuses.
Value statementError(size_t index, int32_t code, std::string msg) {
  return Value::Doc({{"index", Value::Int32(static_cast<int32_t>(index))},
                     {"code", Value::Int32(code)},
                     {"errmsg", Value::String(std::move(msg))}});
}

// Decides where a single-document update goes once its document is found: in place on that shard (also when
// it changes the shard key value and the document stays on its shard), refused when it changes the shard key
// value without naming the whole key in its filter (31025) or outside a transaction and a retryable write
// (IllegalOperation), or moved to the shard the new value belongs to. An update that does not parse goes to
// the shard, which refuses it as it refuses any.
std::variant<std::string, Value, ShardKeyMove> placeUpdate(const ShardedCollection& sc, const Value& cmd, size_t k,
                                                          const Value& body, const Value& filter, const Found& at) {
  const Value* u = body.get("u");
  if (u == nullptr) return at.shard;
  auto update = query::Update::Parse(*u);
  if (!update.ok()) return at.shard;
  auto after = update->Apply(at.doc);
  if (!after.ok()) return at.shard;
  if (storage::Equal(sc.RoutingKey(at.doc), sc.RoutingKey(*after))) return at.shard;
  if (!sc.KeyOfFilter(filter)) {
    return statementError(k, kShardKeyUpdateRequiresFullShardKeyInQuery,
                          "Shard key update is not allowed without specifying the full shard key in the query");
  }
  if (cmd.get("autocommit") == nullptr && cmd.get("txnNumber") == nullptr) {
    return statementError(k, kIllegalOperation,
                          "Must run update to shard key field in a multi-statement transaction or with "
                          "retryWrites: true.");
  }
  const std::string& owner = sc.ChunkFor(sc.RoutingKey(*after)).shard;
  if (owner == at.shard) return at.shard;
  return ShardKeyMove{k, at.shard, owner, at.doc, std::move(*after)};
}

// Carries out a shard key change that moves the document: the old document deleted on its shard, the new one
// inserted on the shard its key belongs to, both in the client's transaction (a retryable write's two commands
// run as plain writes). The statement's write error when the insert is refused; none when it is done.
std::optional<Value> moveDocument(State& st, std::string_view db, const std::string& coll, const Value& cmd,
                                  const ShardKeyMove& m) {
  const bool inTransaction = cmd.get("autocommit") != nullptr;
  auto withSession = [&](Value sub) {
    for (const storage::Field& f : cmd.fields) {
      if (f.name == "bypassDocumentValidation" || f.name == "writeConcern") sub.append(f.name, f.value);
      if (!inTransaction) continue;
      if (isSessionField(f.name) || f.name == "readConcern") sub.append(f.name, f.value);
    }
    return sub;
  };
  const Value* id = m.before.get("_id");
  Value del = withSession(Value::Doc(
      {{"delete", Value::String(coll)},
       {"deletes", Value::Arr({Value::Doc({{"q", Value::Doc({{"_id", id != nullptr ? *id : Value::Null()}})},
                                           {"limit", Value::Int32(1)}})})}}));
  Value reply = runOn(st, *st.catalog->FindShard(m.from), db, del);
  auto errorOf = [&](const Value& r) -> std::optional<Value> {
    if (!isOk(r)) {
      Value e = Value::Doc({{"index", Value::Int32(static_cast<int32_t>(m.index))}});
      if (const Value* c = r.get("code")) e.append("code", *c);
      if (const Value* msg = r.get("errmsg")) e.append("errmsg", *msg);
      return e;
    }
    if (const Value* we = r.get("writeErrors"); we != nullptr && we->isArray() && !we->elems.empty()) {
      Value e = we->elems.front();
      e.set("index", Value::Int32(static_cast<int32_t>(m.index)));
      return e;
    }
    return std::nullopt;
  };
  if (auto err = errorOf(reply)) return err;
  Value ins = withSession(Value::Doc({{"insert", Value::String(coll)}, {"documents", Value::Arr({m.after})}}));
  return errorOf(runOn(st, *st.catalog->FindShard(m.to), db, ins));
}

// insert, update and delete on a sharded collection: the statements grouped by shard, one command per shard
// (a retryable write's number names one command per shard), the answers merged with each statement's index.
CommandReply shardedWrite(State& st, const CommandRequest& req, const Value& cmd, const std::string& coll,
                          const ShardedCollection& sc, std::string_view listField) {
  const Value* list = cmd.get(listField);
  if (list == nullptr || !list->isArray()) {
    return fail(commands::kMissingField, fmt::format("BSON field '{}.{}' is missing but a required field", req.name, listField));
  }
  bool ordered = true;
  if (const Value* o = cmd.get("ordered"); o != nullptr && o->type == Type::kBool) ordered = o->b;
  std::vector<Statement> stmts;
  std::vector<std::pair<size_t, Value>> refused;  // statements no shard can take
  std::vector<ShardKeyMove> moves;
  const std::vector<std::string> order = st.catalog->ShardNames();
  for (size_t k = 0; k < list->elems.size(); ++k) {
    Value body = list->elems[k];
    if (req.name == "insert") {
      if (body.isDoc() && body.get("_id") == nullptr) {
        // The key may be _id: the router gives the document its _id before routing it.
        Value id = Value::OfType(Type::kObjectId);
        id.oid = storage::Engine::NewObjectId();
        body.fields.insert(body.fields.begin(), storage::Field{"_id", std::move(id)});
      }
      stmts.push_back({k, body, sc.ChunkFor(sc.RoutingKey(body)).shard});
      continue;
    }
    const Value* q = body.get("q");
    Value filter = q != nullptr && q->isDoc() ? *q : Value::OfType(Type::kDocument);
    bool multi = false;
    if (req.name == "update") {
      if (const Value* m = body.get("multi"); m != nullptr && m->type == Type::kBool) multi = m->b;
    } else if (const Value* l = body.get("limit")) {
      int64_t n = 0;
      storage::AsInt64(*l, &n);
      multi = n == 0;
    }
    bool upsert = false;
    if (const Value* u = body.get("upsert"); u != nullptr && u->type == Type::kBool) upsert = u->b;
    const std::optional<Value> key = sc.KeyOfFilter(filter);
    if (req.name == "update" && !multi) {
      // A single-document update is sent where its document is, unless it changes the shard key value.
      const std::vector<std::string> candidates =
          key ? std::vector<std::string>{sc.ChunkFor(*key).shard} : sc.Shards(order);
      if (auto at = findFirst(st, cmd, req.db, coll, candidates, filter, &body)) {
        auto placed = placeUpdate(sc, cmd, k, body, filter, *at);
        if (auto* shard = std::get_if<std::string>(&placed)) {
          stmts.push_back({k, body, *shard});
        } else if (auto* err = std::get_if<Value>(&placed)) {
          refused.emplace_back(k, std::move(*err));
        } else {
          moves.push_back(std::move(std::get<ShardKeyMove>(placed)));
        }
        continue;
      }
    }
    if (key) {
      stmts.push_back({k, body, sc.ChunkFor(*key).shard});
    } else if (upsert) {
      refused.emplace_back(k, Value::Doc({{"index", Value::Int32(static_cast<int32_t>(k))},
                                          {"code", Value::Int32(kShardKeyNotFound)},
                                          {"errmsg", Value::String(fmt::format(
                                                         "Failed to target upsert by query :: could not extract exact "
                                                         "shard key from query {}",
                                                         storage::Render(filter)))}}));
    } else if (multi) {
      for (const std::string& s : sc.Shards(order)) stmts.push_back({k, body, s});
    } else if (auto s = probe(st, cmd, req.db, coll, sc, filter)) {
      stmts.push_back({k, body, *s});
    }
  }
  // The documents the other statements change meanwhile would make a move's new document stale: the router
  // moves a document only for an update of one statement.
  if (list->elems.size() > 1) {
    for (const ShardKeyMove& m : moves) {
      refused.emplace_back(m.index, statementError(m.index, kWouldChangeOwningShard,
                                                   "This update would cause the doc to change owning shards; the "
                                                   "router moves a document only for an update of one statement"));
    }
    moves.clear();
    std::stable_sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // One command per shard, in the order the shards first appear.
  std::vector<std::string> shardOrder;
  for (const Statement& s : stmts) {
    if (std::find(shardOrder.begin(), shardOrder.end(), s.shard) == shardOrder.end()) shardOrder.push_back(s.shard);
  }
  int64_t n = 0, nModified = 0;
  std::vector<Value> upserted;
  std::vector<std::pair<size_t, Value>> errors = refused;
  std::optional<Value> wce;
  std::optional<server::Timestamp> opTime;
  size_t firstError = SIZE_MAX;
  for (const auto& e : errors) firstError = std::min(firstError, e.first);
  for (const std::string& shardName : shardOrder) {
    std::vector<const Statement*> mine;
    for (const Statement& s : stmts) {
      if (s.shard == shardName && (!ordered || s.index < firstError)) mine.push_back(&s);
    }
    if (mine.empty()) continue;
    Value sub = Value::OfType(Type::kDocument);
    for (const storage::Field& f : cmd.fields) {
      if (f.name == listField) {
        std::vector<Value> part;
        for (const Statement* s : mine) part.push_back(s->body);
        sub.append(f.name, Value::Arr(std::move(part)));
      } else {
        sub.append(f.name, f.value);
      }
    }
    auto shard = st.catalog->FindShard(shardName);
    Value reply = runOn(st, *shard, req.db, sub);
    if (!isOk(reply)) return passOn(reply);
    if (const Value* t = reply.get("operationTime"); t != nullptr && t->type == Type::kTimestamp) {
      server::Timestamp ts{static_cast<uint32_t>(t->ts >> 32), static_cast<uint32_t>(t->ts)};
      if (!opTime || *opTime < ts) opTime = ts;
    }
    int64_t x = 0;
    if (const Value* v = reply.get("n")) storage::AsInt64(*v, &x);
    n += x;
    if (const Value* v = reply.get("nModified")) {
      storage::AsInt64(*v, &x);
      nModified += x;
    }
    auto original = [&](const Value& idx) {
      int64_t i = 0;
      storage::AsInt64(idx, &i);
      return i >= 0 && static_cast<size_t>(i) < mine.size() ? mine[static_cast<size_t>(i)]->index : 0;
    };
    if (const Value* u = reply.get("upserted"); u != nullptr && u->isArray()) {
      for (Value e : u->elems) {
        if (const Value* idx = e.get("index")) e.set("index", Value::Int32(static_cast<int32_t>(original(*idx))));
        upserted.push_back(std::move(e));
      }
    }
    if (const Value* we = reply.get("writeErrors"); we != nullptr && we->isArray()) {
      for (Value e : we->elems) {
        size_t at = e.get("index") != nullptr ? original(*e.get("index")) : 0;
        e.set("index", Value::Int32(static_cast<int32_t>(at)));
        firstError = std::min(firstError, at);
        errors.emplace_back(at, std::move(e));
      }
    }
    if (const Value* w = reply.get("writeConcernError"); w != nullptr && !wce) wce = *w;
  }
  for (const ShardKeyMove& m : moves) {
    if (ordered && m.index > firstError) break;
    if (auto err = moveDocument(st, req.db, coll, cmd, m)) {
      firstError = std::min(firstError, m.index);
      errors.emplace_back(m.index, std::move(*err));
      continue;
    }
    ++n;
    ++nModified;
  }
  Value out = Value::Doc({{"n", n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n)}});
  if (req.name == "update") {
    if (!upserted.empty()) {
      std::stable_sort(upserted.begin(), upserted.end(), [](const Value& a, const Value& b) {
        return storage::Compare(*a.get("index"), *b.get("index")) < 0;
      });
      out.append("upserted", Value::Arr(std::move(upserted)));
    }
    out.append("nModified", nModified <= INT32_MAX ? Value::Int32(static_cast<int32_t>(nModified)) : Value::Int64(nModified));
  }
  if (!errors.empty()) {
    std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Value> list2;
    for (auto& e : errors) list2.push_back(std::move(e.second));
    out.append("writeErrors", Value::Arr(std::move(list2)));
  }
  CommandReply r = commands::Reply(out);
  r.operationTime = opTime;
  if (wce) r.writeConcernError = storage::EncodeDocument(*wce);
  return r;
}

CommandReply write(State& st, CommandContext& ctx, const CommandRequest& req, std::string_view listField) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, req.name);
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  if (!sc) return toPrimary(st, ctx, req, true);
  return shardedWrite(st, req, *cmd, *coll, *sc, listField);
}

CommandReply findAndModify(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, "findAndModify");
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  if (!sc) return toPrimary(st, ctx, req, true);
  const Value* q = cmd->get("query");
  Value filter = q != nullptr && q->isDoc() ? *q : Value::OfType(Type::kDocument);
  std::optional<std::string> shard;
  if (auto key = sc->KeyOfFilter(filter)) {
    shard = sc->ChunkFor(*key).shard;
  } else if (const Value* u = cmd->get("upsert"); u != nullptr && u->type == Type::kBool && u->b) {
    return fail(kShardKeyNotFound, fmt::format("Query for sharded findAndModify must contain the shard key: {}",
                                               storage::Render(filter)));
  } else {
    shard = probe(st, *cmd, req.db, *coll, *sc, filter);
  }
  if (!shard) shard = sc->chunks.front().shard;
  return passOn(runOn(st, *st.catalog->FindShard(*shard), req.db, *cmd));
}

// ---- catalog commands ----------------------------------------------------------------------------------------

// A command for every shard holding the sharded collection (and the primary): the first failure, else the
// primary's answer.
CommandReply toCollectionShards(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, req.name);
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  if (!sc) return toPrimary(st, ctx, req, req.name != "drop" && req.name != "dropIndexes");
  auto primary = st.catalog->PrimaryShard(req.db, false);
  std::vector<std::string> names = sc->Shards(st.catalog->ShardNames());
  if (primary.ok() && std::find(names.begin(), names.end(), *primary) == names.end()) names.insert(names.begin(), *primary);
  std::optional<Value> first;
  for (const Shard& s : shardsNamed(st, names)) {
    Value reply = runOn(st, s, req.db, *cmd);
    if (!isOk(reply)) return passOn(reply);
    if (!first || (primary.ok() && s.name == *primary)) first = reply;
  }
  if (req.name == "drop") st.catalog->DropCollection(req.db, *coll);
  return first ? passOn(*first) : commands::Reply(Value::OfType(Type::kDocument));
}

CommandReply collMod(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  auto coll = collectionOf(*cmd, "collMod");
  if (!coll.ok()) return commands::ErrorReply(coll.error());
  auto sc = st.catalog->Find(req.db, *coll);
  const Value* index = cmd->get("index");
  if (sc && index != nullptr && index->isDoc()) {
    const Value* unique = index->get("unique");
    const Value* prepare = index->get("prepareUnique");
    bool makesUnique = (unique != nullptr && storage::Equal(*unique, Value::Bool(true))) ||
                       (prepare != nullptr && storage::Equal(*prepare, Value::Bool(true)));
    std::optional<Value> keyPattern;
    if (const Value* k = index->get("keyPattern")) keyPattern = *k;
    if (makesUnique && !keyPattern) {
      // Named by name: the key comes from the primary shard's listing.
      auto p = st.catalog->PrimaryShard(req.db, false);
      const Value* name = index->get("name");
      if (p.ok() && name != nullptr) {
        Value reply = runOn(st, *st.catalog->FindShard(*p), req.db,
                            Value::Doc({{"listIndexes", Value::String(*coll)}}));
        for (const Value& e : FirstBatchOf(reply)) {
          const Value* n = e.get("name");
          if (n != nullptr && storage::Equal(*n, *name) && e.get("key") != nullptr) keyPattern = *e.get("key");
        }
      }
    }
    if (makesUnique && keyPattern && keyPattern->isDoc()) {
      bool prefixed = keyPattern->fields.size() >= sc->key.fields.size();
      for (size_t k = 0; prefixed && k < sc->key.fields.size(); ++k) {
        prefixed = keyPattern->fields[k].name == sc->key.fields[k].name;
      }
      if (!prefixed) {
        return fail(kInvalidOptions,
                    fmt::format("cannot convert index {} to unique on a collection sharded by {}: a unique index must "
                                "have the shard key as its prefix",
                                storage::Render(*keyPattern), storage::Render(sc->key)));
      }
    }
  }
  return toCollectionShards(st, ctx, req);
}

// A rename into another database whose primary shard is not the source's: the router runs the steps a member
// runs (rename_across.h) on the two shards, the copy and the rename within the target database on the target's
// primary, then the drop of the source on its own. The source stays locked from its copy to its drop, so that no
// write to it is lost in between. Only these renames hold two shards' locks at once, and one at a time, so two of
// them in opposite directions never wait for each other.
base::Status renameAcrossShards(const Shard& from, const Shard& to, const commands::RenameArgs& args) {
  static base::Mutex mu;
  base::MutexLock lock(mu);
  return from.backend->engine.Write([&](storage::Writer& source) -> base::Status {
    KL_RETURN_IF_ERROR(commands::CheckRenameSource(source.catalog(), args));
    const commands::RenameSource copied = commands::ReadRenameSource(*source.find(args.from.db, args.from.coll));
    KL_RETURN_IF_ERROR(to.backend->engine.Write(
        [&](storage::Writer& target) { return commands::CopyIntoDatabase(target, copied, args.to, args.dropTarget); }));
    return source.DropCollection(args.from.db, args.from.coll).error();
  });
}

// renameCollection of an unsharded collection. Within one database, or into one with the same primary shard, the
// primary does it all; into a database on another shard the router runs the steps. A database the rename makes is
// given the source's primary shard, so that the collection stays where it is and the router finds it there.
CommandReply renameCollection(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  const Value* from = cmd->get("renameCollection");
  if (from == nullptr || from->type != Type::kString || from->s.find('.') == std::string::npos) {
    return fail(kInvalidNamespace, "Invalid namespace specified");
  }
  std::string db = from->s.substr(0, from->s.find('.'));
  if (st.catalog->Find(db, from->s.substr(from->s.find('.') + 1))) {
    return fail(kIllegalOperation, "cannot rename a sharded collection");
  }
  auto p = st.catalog->PrimaryShard(db, false);
  if (!p.ok()) return commands::ErrorReply(p.error());
  auto source = st.catalog->FindShard(*p);
  auto args = commands::ParseRenameArgs(*cmd, ctx);
  if (!args.ok()) return commands::ErrorReply(args.error());
  if (args->to.db == db) return passOn(runOn(st, *source, "admin", *cmd));
  // Its copy lives on one shard only: dropping it as a rename's target would leave the others' chunks behind.
  if (st.catalog->Find(args->to.db, args->to.coll)) {
    return fail(kIllegalOperation, "cannot rename to a sharded collection");
  }
  // A refused rename records no database.
  base::Status checked =
      source->backend->engine.Read([&](const storage::Catalog& c) { return commands::CheckRenameSource(c, *args); });
  if (!checked.ok()) return commands::ErrorReply(checked.error());
  std::string targetPrimary = *p;
  if (!st.catalog->EnableSharding(args->to.db, *p).ok()) {
    // The database is there already, on another shard.
    auto tp = st.catalog->PrimaryShard(args->to.db, false);
    if (!tp.ok()) return commands::ErrorReply(tp.error());
    targetPrimary = *tp;
  }
  if (targetPrimary == *p) return passOn(runOn(st, *source, "admin", *cmd));
  auto target = st.catalog->FindShard(targetPrimary);
  if (!target) return fail(server::code::kInternalError, fmt::format("no shard {}", targetPrimary));
  if (base::Status s = renameAcrossShards(*source, *target, *args); !s.ok()) return commands::ErrorReply(s.error());
  return commands::Reply(Value::OfType(Type::kDocument));
}

CommandReply listDatabases(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  std::vector<std::string> order;
  std::map<std::string, Value> merged;
  int64_t total = 0;
  for (const Shard& s : st.catalog->Shards()) {
    Value reply = runOn(st, s, "admin", *cmd);
    if (!isOk(reply)) return passOn(reply);
    const Value* dbs = reply.get("databases");
    for (const Value& d : dbs != nullptr ? dbs->elems : std::vector<Value>{}) {
      const Value* name = d.get("name");
      if (name == nullptr || name->s == "admin" || name->s == "config" || name->s == "local") continue;
      auto [it, fresh] = merged.emplace(name->s, d);
      if (fresh) {
        order.push_back(name->s);
      } else if (const Value* size = d.get("sizeOnDisk")) {
        int64_t a = 0, b = 0;
        storage::AsInt64(*size, &b);
        if (const Value* have = it->second.get("sizeOnDisk")) storage::AsInt64(*have, &a);
        it->second.set("sizeOnDisk", Value::Int64(a + b));
        if (const Value* e = it->second.get("empty"); e != nullptr && d.get("empty") != nullptr) {
          it->second.set("empty", Value::Bool(e->b && d.get("empty")->b));
        }
      }
    }
    if (const Value* t = reply.get("totalSize")) {
      int64_t x = 0;
      storage::AsInt64(*t, &x);
      total += x;
    }
  }
  std::sort(order.begin(), order.end());
  std::vector<Value> dbs;
  for (const std::string& n : order) dbs.push_back(merged.at(n));
  Value out = Value::Doc({{"databases", Value::Arr(std::move(dbs))}});
  const Value* nameOnly = cmd->get("nameOnly");
  if (nameOnly == nullptr || !storage::Equal(*nameOnly, Value::Bool(true))) {
    out.append("totalSize", Value::Int64(total));
    out.append("totalSizeMb", Value::Int64(total / (1024 * 1024)));
  }
  return commands::Reply(out);
}

CommandReply everyShard(State& st, const CommandRequest& req, std::string_view db) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  std::optional<Value> first;
  for (const Shard& s : st.catalog->Shards()) {
    Value reply = runOn(st, s, db, *cmd);
    if (!isOk(reply)) return passOn(reply);
    if (!first) first = reply;
  }
  return first ? passOn(*first) : commands::Reply(Value::OfType(Type::kDocument));
}

CommandReply dropDatabase(State& st, CommandContext&, const CommandRequest& req) {
  CommandReply r = everyShard(st, req, req.db);
  if (r.ok()) st.catalog->DropDatabase(req.db);
  return r;
}

// ---- transactions ------------------------------------------------------------------------------------------

constexpr const char* kTransientLabel = "TransientTransactionError";
constexpr const char* kUnknownCommitLabel = "UnknownTransactionCommitResult";

// The router's record of the session's transaction of that number, or null (another number, or none).
Transaction* transactionOf(State& st, const std::string& key, int64_t number) REQUIRES(st.mu) {
  auto it = st.transactions.find(key);
  return it != st.transactions.end() && it->second.txnNumber == number ? &it->second : nullptr;
}

// Done with: a retried commit finds no participant and answers ok again.
void forgetTransaction(State& st, const std::string& key, int64_t number) {
  base::MutexLock lock(st.mu);
  if (transactionOf(st, key, number) != nullptr) st.transactions.erase(key);
}

// A shard's failure passed on with `add` among its labels and `drop` not.
CommandReply relabeled(const Value& reply, const char* add, const char* drop) {
  CommandReply r = passOn(reply);
  if (r.ok()) return r;
  std::vector<std::string>& labels = r.mutableError().errorLabels;
  std::erase(labels, std::string(drop));
  if (std::find(labels.begin(), labels.end(), add) == labels.end()) labels.emplace_back(add);
  return r;
}

// A command of the client's transaction that the router sends on its own.
Value transactionCommand(std::string_view name, const Value& lsid, const Value& txnNumber) {
  return Value::Doc({{std::string(name), Value::Int32(1)},
                     {"lsid", lsid},
                     {"txnNumber", txnNumber},
                     {"autocommit", Value::Bool(false)}});
}

// Sends the command to every participant, each answering for itself: the first failure is the answer. A
// transaction done with everywhere is forgotten, so that a retried commit finds no participant and answers ok.
CommandReply onEveryParticipant(State& st, const std::string& key, int64_t number,
                                const std::vector<std::string>& participants, const Value& sent) {
  std::optional<Value> failure;
  Value last;
  for (const Shard& s : shardsNamed(st, participants)) {
    Value reply = runOn(st, s, "admin", sent);
    if (!isOk(reply) && !failure) failure = reply;
    last = reply;
  }
  if (!failure) forgetTransaction(st, key, number);
  return passOn(failure ? *failure : last);
}

// The commit of a transaction that wrote on several shards, all or nothing: every participant prepares (its commit
// can then no longer fail for a conflict), and only then does any commit. A prepare that fails aborts the
// transaction everywhere, and its error says that the whole transaction may be retried. A commit that fails after
// that (a shard out of reach) leaves the result unknown to the client, whose retried commit finishes the commit on
// the participants that have not answered it yet.
CommandReply commitAcross(State& st, const std::string& key, int64_t number, const std::vector<std::string>& participants,
                          const Value& cmd, bool committing, const std::set<std::string>& committed) {
  const Value& lsid = *cmd.get("lsid");
  const Value& txnNumber = *cmd.get("txnNumber");
  if (!committing) {
    const Value prepare = transactionCommand("prepareTransaction", lsid, txnNumber);
    for (const Shard& s : shardsNamed(st, participants)) {
      Value reply = runOn(st, s, "admin", prepare);
      if (isOk(reply)) continue;
      const Value abort = transactionCommand("abortTransaction", lsid, txnNumber);
      for (const Shard& p : shardsNamed(st, participants)) runOn(st, p, "admin", abort);
      return relabeled(reply, kTransientLabel, kUnknownCommitLabel);
    }
    base::MutexLock lock(st.mu);
    if (Transaction* t = transactionOf(st, key, number)) t->committing = true;
  }
  std::optional<Value> failure;
  Value last = Value::OfType(Type::kDocument);
  last.append("ok", Value::Double(1));
  for (const Shard& s : shardsNamed(st, participants)) {
    if (committed.count(s.name) != 0) continue;
    Value reply = runOn(st, s, "admin", cmd);
    if (!isOk(reply)) {
      if (!failure) failure = reply;
      continue;
    }
    last = reply;
    base::MutexLock lock(st.mu);
    if (Transaction* t = transactionOf(st, key, number)) t->committed.insert(s.name);
  }
  if (failure) return relabeled(*failure, kUnknownCommitLabel, kTransientLabel);
  forgetTransaction(st, key, number);
  return passOn(last);
}

CommandReply endTransaction(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  const Value* lsid = cmd->get("lsid");
  const Value* txn = cmd->get("txnNumber");
  if (lsid == nullptr || txn == nullptr) {
    return fail(kNoSuchTransaction, "no transaction number given");
  }
  int64_t number = 0;
  storage::AsInt64(*txn, &number);
  const std::string key = storage::Render(*lsid);
  std::optional<Transaction> known;
  {
    base::MutexLock lock(st.mu);
    if (const Transaction* t = transactionOf(st, key, number)) known = *t;
  }
  if (!known || known->participants.empty()) {
    // A transaction that reached no shard: nothing to commit; nothing to abort either.
    if (req.name == "commitTransaction") return commands::Reply(Value::OfType(Type::kDocument));
    return fail(kNoSuchTransaction, fmt::format("Transaction with {{ txnNumber: {} }} has been aborted.", number));
  }
  Value sent = *cmd;
  sent.remove("recoveryToken");
  if (req.name == "abortTransaction") {
    // Once every participant has prepared, the transaction commits: part of it may have already.
    if (known->committing) return fail(kTransactionCommitted, fmt::format("Transaction {} has been committed.", number));
    return onEveryParticipant(st, key, number, known->participants, sent);
  }
  if (known->participants.size() == 1) return onEveryParticipant(st, key, number, known->participants, sent);
  return commitAcross(st, key, number, known->participants, sent, known->committing, known->committed);
}

// ---- sharding administration -------------------------------------------------------------------------------

CommandReply listShards(State& st, CommandContext&, const CommandRequest&) {
  auto found = st.catalog->config().engine.Read([](const storage::Catalog& c) {
    std::vector<Value> out;
    if (const storage::Collection* coll = c.find("config", "shards")) {
      for (auto it = coll->records.begin(); it != coll->records.end(); ++it) {
        auto d = storage::DecodeDocument(it->second.bytes());
        if (d.ok()) out.push_back(std::move(*d));
      }
    }
    return out;
  });
  return commands::Reply(Value::Doc({{"shards", Value::Arr(std::move(found))}}));
}

CommandReply getShardMap(State& st, CommandContext&, const CommandRequest&) {
  Value map = Value::OfType(Type::kDocument), hosts = Value::OfType(Type::kDocument),
        conn = Value::OfType(Type::kDocument);
  for (const Shard& s : st.catalog->Shards()) {
    std::string cs = s.connectionString();
    map.append(s.name, Value::String(cs));
    conn.append(cs, Value::String(s.name));
    std::string list = cs.substr(cs.find('/') + 1);
    for (size_t start = 0; start < list.size();) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      hosts.append(list.substr(start, comma - start), Value::String(s.name));
      start = comma + 1;
    }
  }
  return commands::Reply(Value::Doc({{"map", map}, {"hosts", hosts}, {"connStrings", conn}}));
}

CommandReply enableSharding(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  commands::Args args(*cmd, "enableSharding");
  auto db = args.String("enableSharding", true);
  if (!db.ok()) return commands::ErrorReply(db.error());
  if (auto s = commands::CheckDbName(**db); !s.ok()) return commands::ErrorReply(s.error());
  if (**db == "admin" || **db == "local" || **db == "config") {
    return fail(kInvalidOptions, fmt::format("Enabling sharding on the {} database is not allowed", **db));
  }
  auto primary = args.String("primaryShard");
  if (!primary.ok()) return commands::ErrorReply(primary.error());
  if (base::Status s = st.catalog->EnableSharding(**db, *primary); !s.ok()) return commands::ErrorReply(s.error());
  return commands::Reply(Value::OfType(Type::kDocument));
}

// The shard key's index: an existing one whose key starts with the shard key, else one made now.
base::Result<bool> hasSupportingIndex(const Value& listing, const Value& key, bool unique, const std::string& ns,
                                      bool* uniqueConflict, std::string* conflict) {
  bool found = false;
  for (const Value& e : listing.elems) {
    const Value* k = e.get("key");
    if (k == nullptr || !k->isDoc()) continue;
    bool prefixed = k->fields.size() >= key.fields.size();
    for (size_t i = 0; prefixed && i < key.fields.size(); ++i) {
      prefixed = k->fields[i].name == key.fields[i].name &&
                 (key.fields[i].value.type == Type::kString) == (k->fields[i].value.type == Type::kString);
    }
    const Value* u = e.get("unique");
    bool isUnique = u != nullptr && storage::Equal(*u, Value::Bool(true));
    bool isId = k->fields.size() == 1 && k->fields[0].name == "_id";
    if (isUnique && !isId && !prefixed) {
      *uniqueConflict = true;
      *conflict = fmt::format("can't shard collection '{}' with unique index on {} and proposed shard key {}. "
                              "Uniqueness can't be maintained unless shard key is a prefix",
                              ns, storage::Render(*k), storage::Render(key));
    }
    if (prefixed && (!unique || isUnique || isId)) found = true;
  }
  return found;
}

// Places the collection on another shard under the same UUID, with the indexes it has on `from`: the cluster's
// own doing, which no change stream shows.
void placeCollection(const Shard& from, const Shard& to, const std::string& db, const std::string& coll,
                     const storage::Uuid& uuid) {
  std::vector<storage::IndexSpec> specs = from.backend->engine.Read([&](const storage::Catalog& c) {
    std::vector<storage::IndexSpec> out;
    if (const storage::Collection* col = c.find(db, coll)) {
      for (size_t k = 1; k < col->indexes.size(); ++k) out.push_back(col->indexes[k].spec);
    }
    return out;
  });
  to.backend->engine.Write([&](storage::Writer& w) {
    w.FromMigrate();
    auto made = w.CreateCollection(db, coll, Value::OfType(Type::kDocument), false, uuid);
    if (!made.ok()) return;
    for (const storage::IndexSpec& spec : specs) {
      if ((*made)->findIndex(spec.name) == nullptr) (void)w.CreateIndex(**made, spec);
    }
  });
}

// g++ at -O2 reports a temporary of this function as maybe used uninitialized, naming no variable; every value
// here is initialised before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
CommandReply shardCollection(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  commands::Args args(*cmd, "shardCollection");
  auto nsArg = args.String("shardCollection", true);
  if (!nsArg.ok()) return commands::ErrorReply(nsArg.error());
  const std::string ns = **nsArg;
  size_t dot = ns.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size()) {
    return fail(kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", ns));
  }
  const std::string db = ns.substr(0, dot), coll = ns.substr(dot + 1);
  if (auto s = commands::CheckCollectionName(db, coll); !s.ok()) return commands::ErrorReply(s.error());
  auto key = args.Get("key", {Type::kDocument}, true);
  if (!key.ok()) return commands::ErrorReply(key.error());
  if (base::Status s = CheckShardKey(**key); !s.ok()) return commands::ErrorReply(s.error());
  auto unique = args.Bool("unique");
  auto implicitIndex = args.Bool("implicitlyCreateIndex");
  auto enforce = args.Bool("enforceUniquenessCheck");
  auto uuidArg = args.Get("collectionUUID", {Type::kBinary});
  for (const base::Error& err : {unique.error(), implicitIndex.error(), enforce.error(), uuidArg.error()}) {
    if (err) return commands::ErrorReply(err);
  }
  auto collation = commands::CollationArg(args);
  if (!collation.ok()) return commands::ErrorReply(collation.error());
  if (*collation && !commands::IsSimpleCollation(**collation)) {
    return fail(kBadValue, fmt::format("The collation for shardCollection must be {{locale: 'simple'}}, but found: {}",
                                       storage::Render(**collation)));
  }
  const bool isUnique = unique->value_or(false);
  const std::string hashed = HashedField(**key);
  if (isUnique && !hashed.empty()) return fail(kInvalidOptions, "hashed shard keys cannot be declared unique.");

  if (auto existing = st.catalog->Find(db, coll)) {
    if (!storage::Equal(existing->key, **key) || existing->unique != isUnique) {
      return fail(kAlreadyInitialized, fmt::format("sharding already enabled for collection {}", ns));
    }
    return commands::Reply(Value::Doc({{"collectionsharded", Value::String(ns)},
                                       {"collectionUUID", storage::UuidValue(existing->uuid)}}));
  }
  // Chunks a failed attempt left behind block the collection until somebody removes them.
  bool leftovers = st.catalog->config().engine.Read([&](const storage::Catalog& c) {
    const storage::Collection* chunks = c.find("config", "chunks");
    if (chunks == nullptr) return false;
    for (auto it = chunks->records.begin(); it != chunks->records.end(); ++it) {
      auto d = storage::DecodeDocument(it->second.bytes());
      if (d.ok() && d->get("ns") != nullptr && storage::Equal(*d->get("ns"), Value::String(ns))) return true;
    }
    return false;
  });
  if (leftovers) {
    return fail(kManualInterventionRequired,
                fmt::format("Found chunks of {} left by a previous failed shardCollection; remove them from "
                            "config.chunks before sharding the collection again",
                            ns));
  }
  auto primaryName = st.catalog->PrimaryShard(db, true);
  if (!primaryName.ok()) return commands::ErrorReply(primaryName.error());
  Shard primary = *st.catalog->FindShard(*primaryName);

  // The collection on the primary shard: pinned by UUID when asked, made when missing.
  Value probeCmd = Value::Doc({{"find", Value::String(coll)}, {"filter", Value::OfType(Type::kDocument)},
                               {"limit", Value::Int32(1)}});
  if (*uuidArg) probeCmd.append("collectionUUID", **uuidArg);
  Value probed = runOn(st, primary, db, probeCmd);
  if (!isOk(probed)) return passOn(probed);
  const bool empty = FirstBatchOf(probed).empty();
  Value listCmd = Value::Doc({{"listCollections", Value::Int32(1)}, {"filter", Value::Doc({{"name", Value::String(coll)}})}});
  std::vector<Value> entries = FirstBatchOf(runOn(st, primary, db, listCmd));
  if (entries.empty()) {
    Value created = runOn(st, primary, db, Value::Doc({{"create", Value::String(coll)}}));
    if (!isOk(created)) return passOn(created);
    entries = FirstBatchOf(runOn(st, primary, db, listCmd));
  }
  if (entries.empty()) return fail(kNamespaceNotFound, "ns not found");
  const Value& entry = entries[0];
  if (const Value* t = entry.get("type"); t != nullptr && t->s == "view") {
    return fail(kInvalidOptions, fmt::format("Namespace {} is a view, not a collection", ns));
  }
  if (const Value* opts = entry.get("options"); opts != nullptr && !*collation) {
    if (const Value* c = opts->get("collation"); c != nullptr && !commands::IsSimpleCollation(*c)) {
      return fail(kBadValue, "Please specify an explicit collation for shardCollection when the collection has a "
                             "default collation other than the simple one");
    }
  }
  storage::Uuid uuid{};
  if (const Value* info = entry.get("info"); info != nullptr && info->get("uuid") != nullptr) {
    const std::string& raw = info->get("uuid")->s;
    std::copy_n(raw.begin(), std::min(raw.size(), uuid.size()), uuid.begin());
  }
  Value indexes = Value::Arr(FirstBatchOf(runOn(st, primary, db, Value::Doc({{"listIndexes", Value::String(coll)}}))));
  bool uniqueConflict = false;
  std::string conflict;
  auto supported = hasSupportingIndex(indexes, **key, isUnique, ns, &uniqueConflict,
                                      &conflict);
  if (uniqueConflict) return fail(kInvalidOptions, conflict);
  if (!*supported) {
    if (!empty || !implicitIndex->value_or(true)) {
      return fail(kInvalidOptions, "Please create an index that starts with the proposed shard key before sharding "
                                   "the collection");
    }
    std::string name;
    for (const storage::Field& f : (*key)->fields) {
      if (!name.empty()) name += "_";
      name += f.name + "_" + (f.value.type == Type::kString ? f.value.s : "1");
    }
    Value spec = Value::Doc({{"key", **key}, {"name", Value::String(name)}});
    if (isUnique) spec.append("unique", Value::Bool(true));
    Value made = runOn(st, primary, db,
                       Value::Doc({{"createIndexes", Value::String(coll)}, {"indexes", Value::Arr({spec})}}));
    if (!isOk(made)) return passOn(made);
  }

  ShardedCollection sc;
  sc.db = db;
  sc.coll = coll;
  sc.key = **key;
  sc.unique = isUnique;
  sc.uuid = uuid;
  sc.epoch = storage::Engine::NewObjectId();
  sc.timestamp = st.catalog->clock().Now();
  auto bound = [&](bool max, std::optional<int64_t> hashedAt) {
    Value b = Value::OfType(Type::kDocument);
    for (const storage::Field& f : (*key)->fields) {
      if (hashedAt && f.name == hashed && &f == &(*key)->fields.front()) {
        b.append(f.name, Value::Int64(*hashedAt));
      } else {
        b.append(f.name, Value::OfType(max ? Type::kMaxKey : Type::kMinKey));
      }
    }
    return b;
  };
  std::vector<std::string> shards = st.catalog->ShardNames();
  const std::vector<std::pair<Zone, std::string>> zoned =
      empty ? st.catalog->ZoneRanges(ns) : std::vector<std::pair<Zone, std::string>>{};
  if (!zoned.empty()) {
    // An empty collection whose key ranges are tied to zones starts with one chunk per range, on a shard of the
    // range's zone, and one chunk per gap between ranges, the gaps dealt to the shards in turn.
    size_t gaps = 0;
    auto add = [&](Value min, Value max, const std::string& shard) {
      Chunk c;
      c.min = std::move(min);
      c.max = std::move(max);
      c.shard = shard.empty() ? *primaryName : shard;
      c.id = storage::Engine::NewObjectId();
      c.minor = static_cast<uint32_t>(sc.chunks.size());
      c.since = sc.timestamp;
      sc.chunks.push_back(std::move(c));
    };
    auto less = [](const Value& a, const Value& b) {
      for (size_t k = 0; k < std::min(a.fields.size(), b.fields.size()); ++k) {
        if (int c = storage::Compare(a.fields[k].value, b.fields[k].value); c != 0) return c < 0;
      }
      return false;
    };
    Value at = bound(false, std::nullopt);
    for (const auto& [zone, holder] : zoned) {
      if (less(at, zone.min)) add(at, zone.min, shards[gaps++ % shards.size()]);
      add(zone.min, zone.max, holder);
      at = zone.max;
    }
    const Value end = bound(true, std::nullopt);
    if (less(at, end)) add(at, end, shards[gaps % shards.size()]);
  } else if (!hashed.empty() && hashed == (*key)->fields.front().name && shards.size() > 1 && empty) {
    // Two chunks per shard, evenly over the hash values, each shard holding a contiguous pair. A collection that
    // holds documents keeps them where they are: its one chunk is on the primary shard, as for a ranged key.
    const size_t n = shards.size() * 2;
    const __int128 span = (static_cast<__int128>(INT64_MAX) - INT64_MIN + 1) / static_cast<__int128>(n);
    for (size_t k = 0; k < n; ++k) {
      // The first chunk starts at MinKey and the last ends at MaxKey; the others at their hash values.
      std::optional<int64_t> low, high;
      if (k > 0) low = static_cast<int64_t>(INT64_MIN + span * static_cast<__int128>(k));
      if (k + 1 < n) high = static_cast<int64_t>(INT64_MIN + span * static_cast<__int128>(k + 1));
      Chunk c;
      c.min = bound(false, low);
      c.max = bound(!high, high);
      c.shard = shards[k / 2];
      c.id = storage::Engine::NewObjectId();
      c.minor = static_cast<uint32_t>(k);
      c.since = sc.timestamp;
      sc.chunks.push_back(std::move(c));
    }
  } else {
    Chunk c;
    c.min = bound(false, std::nullopt);
    c.max = bound(true, std::nullopt);
    c.shard = *primaryName;
    c.id = storage::Engine::NewObjectId();
    c.since = sc.timestamp;
    sc.chunks.push_back(std::move(c));
  }
  // Every shard holding chunks holds the collection, under the same UUID and with the same indexes.
  for (const Shard& s : shardsNamed(st, sc.Shards(shards))) {
    if (s.name != primary.name) placeCollection(primary, s, db, coll, uuid);
  }
  st.catalog->AddCollection(sc);
  // The primary shard's log records the sharding, for change streams that show expanded events.
  Value description = Value::Doc({{"shardKey", **key},
                                  {"unique", Value::Bool(isUnique)},
                                  {"collation", *collation ? **collation : Value::Doc({{"locale", Value::String("simple")}})}});
  primary.backend->engine.Write([&](storage::Writer& w) {
    w.Announce(storage::ChangeEvent::Kind::kShardCollection, db, coll, uuid, description);
  });
  return commands::Reply(Value::Doc({{"collectionsharded", Value::String(ns)},
                                     {"collectionUUID", storage::UuidValue(uuid)}}));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// {split: ns, middle: {<key fields>}}: the chunk holding that key is split there.
CommandReply split(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  commands::Args args(*cmd, "split");
  auto ns = args.String("split", true);
  if (!ns.ok()) return commands::ErrorReply(ns.error());
  auto middle = args.Get("middle", {Type::kDocument}, true);
  if (!middle.ok()) return commands::ErrorReply(middle.error());
  size_t dot = (*ns)->find('.');
  if (dot == std::string::npos) return fail(kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", **ns));
  if (base::Status s = st.catalog->Split((*ns)->substr(0, dot), (*ns)->substr(dot + 1), **middle); !s.ok()) {
    return commands::ErrorReply(s.error());
  }
  return commands::Reply(Value::OfType(Type::kDocument));
}

// {moveChunk: ns, find: {<key fields>}, to: shard}: the chunk holding that document's key moves with its
// documents.
CommandReply moveChunk(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  commands::Args args(*cmd, "moveChunk");
  auto ns = args.String("moveChunk", true);
  auto findDoc = args.Get("find", {Type::kDocument}, true);
  auto to = args.String("to", true);
  for (const base::Error& err : {ns.error(), findDoc.error(), to.error()}) {
    if (err) return commands::ErrorReply(err);
  }
  size_t dot = (*ns)->find('.');
  if (dot == std::string::npos) return fail(kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", **ns));
  const std::string db = (*ns)->substr(0, dot), coll = (*ns)->substr(dot + 1);
  auto sc = st.catalog->Find(db, coll);
  if (!sc) return fail(kNamespaceNotFound, fmt::format("ns not found: {} is not sharded", **ns));
  Value routing = sc->RoutingKey(**findDoc);
  const Chunk chunk = sc->ChunkFor(routing);
  auto target = st.catalog->FindShard(**to);
  if (!target) return fail(70, fmt::format("Shard {} not found", **to));
  if (chunk.shard == **to) return commands::Reply(Value::OfType(Type::kDocument));
  auto source = st.catalog->FindShard(chunk.shard);
  // The collection and its indexes on the target first, then the documents of the chunk's range.
  placeCollection(*source, *target, db, coll, sc->uuid);
  auto inChunk = [&](const Value& doc) {
    Value k = sc->RoutingKey(doc);
    return &sc->ChunkFor(k) == &sc->ChunkFor(routing) || storage::Equal(sc->ChunkFor(k).min, chunk.min);
  };
  std::vector<Value> moving = source->backend->engine.Read([&](const storage::Catalog& c) {
    std::vector<Value> out;
    if (const storage::Collection* col = c.find(db, coll)) {
      for (auto it = col->records.begin(); it != col->records.end(); ++it) {
        auto d = storage::DecodeDocument(it->second.bytes());
        if (d.ok() && inChunk(*d)) out.push_back(std::move(*d));
      }
    }
    return out;
  });
  target->backend->engine.Write([&](storage::Writer& w) {
    w.FromMigrate();
    for (const Value& d : moving) (void)w.Insert(db, coll, d);
  });
  source->backend->engine.Write([&](storage::Writer& w) {
    w.FromMigrate();
    storage::Collection* col = w.find(db, coll);
    if (col == nullptr) return;
    for (const Value& d : moving) {
      if (int64_t rid = col->findById(*d.get("_id")); rid != 0) w.Delete(*col, rid);
    }
  });
  auto moved = st.catalog->MoveChunk(db, coll, routing, **to);
  if (!moved.ok()) return commands::ErrorReply(moved.error());
  if (auto after = st.catalog->Find(db, coll); after && after->Shards({source->name}).empty()) {
    // The donor holds no chunk of the collection any more: its log says so.
    source->backend->engine.Write([&](storage::Writer& w) {
      w.Announce(storage::ChangeEvent::Kind::kMigrateLastChunkFromShard, db, coll, sc->uuid,
                 Value::Doc({{"shardId", Value::String(source->name)}, {"toShardId", Value::String(**to)}}));
    });
  }
  return commands::Reply(Value::Doc({{"millis", Value::Int32(0)}}));
}

CommandReply balancerStatus(State& st, CommandContext&, const CommandRequest&) {
  BalancerState b = st.catalog->Balancer();
  return commands::Reply(Value::Doc({{"mode", Value::String(b.mode)},
                                     {"inBalancerRound", Value::Bool(b.inBalancerRound)},
                                     {"numBalancerRounds", Value::Int64(b.numBalancerRounds)}}));
}

CommandReply zoneCommand(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  commands::Args args(*cmd, req.name);
  base::Status s;
  if (req.name == "updateZoneKeyRange") {
    auto ns = args.String("updateZoneKeyRange", true);
    auto min = args.Get("min", {Type::kDocument}, true);
    auto max = args.Get("max", {Type::kDocument}, true);
    auto zone = args.Get("zone", {Type::kString, Type::kNull}, true);
    for (const base::Error& err : {ns.error(), min.error(), max.error(), zone.error()}) {
      if (err) return commands::ErrorReply(err);
    }
    std::optional<std::string> z;
    if ((*zone)->type == Type::kString) z = (*zone)->s;
    s = st.catalog->UpdateZoneKeyRange(**ns, **min, **max, z);
  } else {
    auto shard = args.String(req.name, true);
    auto zone = args.String("zone", true);
    for (const base::Error& err : {shard.error(), zone.error()}) {
      if (err) return commands::ErrorReply(err);
    }
    s = req.name == "addShardToZone" ? st.catalog->AddShardToZone(**shard, **zone)
                                     : st.catalog->RemoveShardFromZone(**shard, **zone);
  }
  if (!s.ok()) return commands::ErrorReply(s.error());
  return commands::Reply(Value::OfType(Type::kDocument));
}

// {addShard: "setName/host:port", name?}: a replica set of this process that the cluster knows of joins it.
CommandReply addShard(State& st, CommandContext&, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  commands::Args args(*cmd, "addShard");
  auto host = args.String("addShard", true);
  auto name = args.String("name");
  for (const base::Error& err : {host.error(), name.error()}) {
    if (err) return commands::ErrorReply(err);
  }
  auto added = st.catalog->AddShardByHost(**host, *name);
  if (!added.ok()) return commands::ErrorReply(added.error());
  return commands::Reply(Value::Doc({{"shardAdded", Value::String(*added)}}));
}

CommandReply ok(State&, CommandContext&, const CommandRequest&) { return commands::Reply(Value::OfType(Type::kDocument)); }

}  // namespace

namespace {

CommandReply aggregate(State& st, CommandContext& ctx, const CommandRequest& req) {
  auto cmd = decodeCommand(req);
  if (!cmd.ok()) return commands::ErrorReply(cmd.error());
  const Value* pipeline = cmd->get("pipeline");
  if (pipeline == nullptr || !pipeline->isArray()) return toPrimary(st, ctx, req, false);
  const Value* first = pipeline->elems.empty() ? nullptr : &pipeline->elems[0];
  if (first != nullptr && first->isDoc() && !first->fields.empty() && first->fields[0].name == "$changeStream") {
    return openStream(st, ctx, req, *cmd);
  }
  const Value* target = cmd->get("aggregate");
  if (target == nullptr || target->type != Type::kString) {
    // A database-wide aggregate: every shard's answers one after the other.
    Gathered g = gather(st, st.catalog->Shards(), req.db, *cmd);
    if (g.failure) return passOn(*g.failure);
    return cursorReply(st, ctx, req.db, req.db + ".$cmd.aggregate", g.docs, firstBatchSize(*cmd), false);
  }
  const std::string coll = target->s;
  auto sc = st.catalog->Find(req.db, coll);
  // $collStats and $listCatalog describe each shard's copy of the collection: they run on every shard holding it,
  // and each answer names its shard.
  bool collStats = first != nullptr && first->isDoc() && !first->fields.empty() &&
                   (first->fields[0].name == "$collStats" || first->fields[0].name == "$listCatalog");
  if (!sc && !collStats) return toPrimary(st, ctx, req, false);
  // The leading $match stages run on the shards (and pick them); the rest here, over what they return.
  size_t split = 0;
  Value filter = Value::OfType(Type::kDocument);
  if (!collStats) {
    while (split < pipeline->elems.size() && pipeline->elems[split].isDoc() &&
           pipeline->elems[split].fields.size() == 1 && pipeline->elems[split].fields[0].name == "$match") {
      if (split == 0) filter = pipeline->elems[0].fields[0].value;
      ++split;
    }
  } else {
    split = 1;
  }
  std::vector<Value> shardStages(pipeline->elems.begin(), pipeline->elems.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<Value> rest(pipeline->elems.begin() + static_cast<std::ptrdiff_t>(split), pipeline->elems.end());
  auto parsed = query::Pipeline::Parse(rest, false);
  if (!parsed.ok()) return commands::ErrorReply(parsed.error());
  Value sent = *cmd;
  sent.set("pipeline", Value::Arr(shardStages));
  sent.set("cursor", Value::OfType(Type::kDocument));
  std::vector<Shard> to = collStats ? (sc ? shardsNamed(st, sc->Shards(st.catalog->ShardNames()))
                                          : targets(st, req.db, sc, nullptr))
                                    : targets(st, req.db, sc, &filter);
  Gathered g = gather(st, to, req.db, sent, [&](const Shard& s, std::vector<Value>& docs) {
    if (!collStats) return;
    // Each shard's statistics say whose they are.
    for (Value& d : docs) {
      Value named = Value::OfType(Type::kDocument);
      for (storage::Field& f : d.fields) {
        named.append(f.name, std::move(f.value));
        if (f.name == "ns") named.append("shard", Value::String(s.name));
      }
      if (named.get("shard") == nullptr) named.append("shard", Value::String(s.name));
      d = std::move(named);
    }
  });
  if (g.failure) return passOn(*g.failure);
  auto out = parsed->Apply(std::move(g.docs));
  if (!out.ok()) return commands::ErrorReply(out.error());
  return cursorReply(st, ctx, req.db, req.db + "." + coll, *out, firstBatchSize(*cmd), false);
}

}  // namespace

void RegisterRouterCommands(server::CommandTable& table, std::shared_ptr<Catalog> catalog) {
  auto st = std::make_shared<State>();
  st->catalog = catalog;
  commands::RegisterCommands(st->configTable, std::shared_ptr<commands::Backend>(catalog, &catalog->config()));
  using Fn = CommandReply (*)(State&, CommandContext&, const CommandRequest&);
  // Commands on the config database (and admin's own collections) run on the config backend.
  auto reg = [&](std::string name, Fn fn, server::Access access, bool adminOnly = false) {
    table.Override({.name = name,
                    .handler = [st, fn](CommandContext& ctx, const CommandRequest& req) -> CommandReply {
                      // The router's own collections; a cluster-wide aggregate on admin (a change stream) is routed.
                      const bool internal =
                          req.db == "config" || req.db == "local" || (req.db == "admin" && req.name != "aggregate");
                      if (internal &&
                          (req.name == "find" || req.name == "insert" || req.name == "update" ||
                           req.name == "delete" || req.name == "count" || req.name == "distinct" ||
                           req.name == "aggregate" || req.name == "findAndModify" || req.name == "listCollections" ||
                           req.name == "listIndexes" || req.name == "create" || req.name == "drop" ||
                           req.name == "createIndexes" || req.name == "dropIndexes" || req.name == "collMod")) {
                        const server::CommandSpec* spec = st->configTable.Find(req.name);
                        return spec->handler(ctx, req);
                      }
                      // The shards see the router's own connection, which may bypass a write block: the router
                      // refuses its client's user write as a shard would.
                      if (isUserWrite(req.name) && commands::UserWriteRefused(userWritesBlocked(*st), ctx, req)) {
                        return fail(kUserWritesBlocked, "User writes blocked");
                      }
                      return fn(*st, ctx, req);
                    },
                    .adminOnly = adminOnly,
                    .access = access});
  };
  const auto R = server::Access::kRead, W = server::Access::kWrite, A = server::Access::kAny;
  reg("find", find, R);
  reg("count", count, R);
  reg("distinct", distinct, R);
  reg("aggregate", aggregate, R);
  reg("getMore", getMore, A);
  reg("killCursors", killCursors, A);
  reg("insert", [](State& s, CommandContext& c, const CommandRequest& r) { return write(s, c, r, "documents"); }, W);
  reg("update", [](State& s, CommandContext& c, const CommandRequest& r) { return write(s, c, r, "updates"); }, W);
  reg("delete", [](State& s, CommandContext& c, const CommandRequest& r) { return write(s, c, r, "deletes"); }, W);
  reg("findAndModify", findAndModify, W);
  reg("create", [](State& s, CommandContext& c, const CommandRequest& r) { return toPrimary(s, c, r, true); }, W);
  reg("listCollections", [](State& s, CommandContext& c, const CommandRequest& r) { return toPrimary(s, c, r, false); }, R);
  reg("listIndexes", [](State& s, CommandContext& c, const CommandRequest& r) { return toPrimary(s, c, r, false); }, R);
  reg("renameCollection", renameCollection, W, true);
  reg("drop", toCollectionShards, W);
  reg("createIndexes", toCollectionShards, W);
  reg("dropIndexes", toCollectionShards, W);
  reg("collMod", collMod, W);
  reg("dropDatabase", dropDatabase, W);
  reg("listDatabases", listDatabases, R, true);
  reg("commitTransaction", endTransaction, W, true);
  reg("abortTransaction", endTransaction, W, true);
  // The shards check the router's own connection: the router checks its client's privilege first.
  reg("setUserWriteBlockMode", [](State& s, CommandContext& ctx, const CommandRequest& r) {
        if (!server::MayDoClusterAction(ctx.server, ctx.connection, "setUserWriteBlockMode")) {
          return fail(server::code::kUnauthorized, "not authorized on admin to execute command setUserWriteBlockMode");
        }
        return everyShard(s, r, "admin");
      }, W, true);
  reg("appendOplogNote", [](State& s, CommandContext&, const CommandRequest& r) { return everyShard(s, r, "admin"); }, W, true);
  reg("listShards", listShards, A, true);
  reg("getShardMap", getShardMap, A, true);
  reg("enableSharding", enableSharding, W, true);
  reg("shardCollection", shardCollection, W, true);
  reg("split", split, W, true);
  reg("moveChunk", moveChunk, W, true);
  reg("balancerStatus", balancerStatus, A, true);
  reg("balancerStart", [](State& s, CommandContext&, const CommandRequest&) {
        s.catalog->SetBalancerMode("full");
        return commands::Reply(Value::OfType(Type::kDocument));
      }, A, true);
  reg("balancerStop", [](State& s, CommandContext&, const CommandRequest&) {
        s.catalog->SetBalancerMode("off");
        return commands::Reply(Value::OfType(Type::kDocument));
      }, A, true);
  reg("flushRouterConfig", ok, A, true);
  reg("addShard", addShard, W, true);
  reg("addShardToZone", zoneCommand, W, true);
  reg("removeShardFromZone", zoneCommand, W, true);
  reg("updateZoneKeyRange", zoneCommand, W, true);
}

}  // namespace quarnsim::sharding

/*
 * Carries one decoded request from arrival to reply bytes. Execute records the request, answers a
 * refusal found while decoding, applies the failCommand failpoint, then calls run and Assemble.
 * run takes the command through its gates in a fixed order (lookup, legacy form, authentication,
 * database, member role, concerns) before calling the handler, and Assemble wraps the CommandReply
 * with ok, error and clock fields. A failpoint action can act at each stage: a delay or close in
 * Execute, an error in run, a writeConcernError in Assemble.
 */
#include "testing/quarnsim/server/dispatcher.h"

#include "testing/quarnsim/server/concerns.h"

#include <exception>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/docutil.h"
#include "testing/quarnsim/server/redaction.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

namespace {

// Copies the elements of a whole document (no length, no terminator) into dst.
void appendElementsOf(base::Buffer& dst, const base::Buffer& doc) {
  // An empty document is 5 bytes (4 of length, 1 terminator), so it and an empty buffer add
  // nothing. {a: 1} with an int32 is 12 bytes, of which the 7 between length and terminator are
  // copied.
  if (doc.size() > 5) dst.insert(dst.end(), doc.begin() + 4, doc.end() - 1);
}

void appendClusterTime(base::Buffer& dst, Timestamp t) {
  int32_t ct = bsoncore::AppendDocumentElementStart(dst, "$clusterTime");
  bsoncore::AppendTimestampElement(dst, "clusterTime", t.t, t.i);
  int32_t sig = bsoncore::AppendDocumentElementStart(dst, "signature");
  static const uint8_t kZeroHash[20] = {};
  bsoncore::AppendBinaryElement(dst, "hash", 0, kZeroHash);
  bsoncore::AppendInt64Element(dst, "keyId", 0);
  bsoncore::CloseDocument(dst, sig);
  bsoncore::CloseDocument(dst, ct);
}

bool isHandshake(std::string_view name) { return name == "hello" || name == "isMaster" || name == "ismaster"; }

// A read may run on a secondary when the client's read preference allows it (any mode but "primary").
bool secondaryOk(const CommandRequest& req) {
  // A missing read preference, or a mode that is not a string, counts as "primary".
  auto mode = bsoncore::Document(req.command).LookupErr("$readPreference", "mode");
  if (!mode.ok()) return false;
  auto m = mode->StringValueOK();
  return m && *m != "primary";
}

// The state-change error of a member that is not primary. It carries the member's topology version, so a
// client can tell it from an older one, and a retryable write's label so the client retries elsewhere.
CommandReply notPrimary(ServerState& state, const CommandRequest& req, int32_t code, std::string errmsg) {
  CommandError e;
  e.code = code;
  e.errmsg = std::move(errmsg);
  int32_t start = bsoncore::AppendDocumentStart(e.extra);
  int32_t tv = bsoncore::AppendDocumentElementStart(e.extra, "topologyVersion");
  bsoncore::AppendObjectIDElement(e.extra, "processId", state.processId());
  bsoncore::AppendInt64Element(e.extra, "counter", state.topologyCounter());
  bsoncore::CloseDocument(e.extra, tv);
  bsoncore::CloseDocument(e.extra, start);
  bsoncore::Document cmd(req.command);
  auto version = ParseServerVersion(state.options().version);
  bool inTransaction = cmd.LookupErr("autocommit").ok();
  // RetryableWriteError is attached only from wire version 9 on; a configured version that does
  // not parse counts as older.
  const bool modern = version.ok() && version->maxWireVersion >= 9;
  // Tested before the transaction check: a commit that carries autocommit would get no label from
  // the branch below.
  if (req.name == "commitTransaction") {
    // The client cannot tell whether the commit took effect elsewhere before this member stepped down.
    if (modern) e.errorLabels.push_back("RetryableWriteError");
    e.errorLabels.push_back("UnknownTransactionCommitResult");
  } else if (cmd.LookupErr("txnNumber").ok() && !inTransaction && modern) {
    e.errorLabels.push_back("RetryableWriteError");
  }
  return CommandReply::Failure(std::move(e));
}

// The statements of a write command: its document sequence or its array, by name.
int64_t statementCount(const CommandRequest& req, std::string_view field) {
  // A sequence wins over the body; a field that is missing or not an array counts as 0 statements.
  for (const DocumentSequence& s : req.sequences) {
    if (s.identifier == field) return static_cast<int64_t>(s.documents.size());
  }
  auto v = bsoncore::Document(req.body).LookupErr(field);
  if (!v.ok()) return 0;
  auto arr = v->ArrayOK();
  if (!arr) return 0;
  int64_t n = 0;
  bsoncore::ElementCursor elements(arr->bytes());
  while (elements.next()) ++n;
  return n;
}

// Writes count one per statement: an insert of three documents adds 3 to insert, while a find adds
// 1 to query however many documents it returns. Commands without a counter of their own,
// handshakes included, go to command.
void countOperation(OpCounters& c, const CommandRequest& req) {
  if (req.name == "insert") {
    c.insert += statementCount(req, "documents");
  } else if (req.name == "update") {
    c.update += statementCount(req, "updates");
  } else if (req.name == "delete") {
    c.remove += statementCount(req, "deletes");
  } else if (req.name == "find") {
    ++c.query;
  } else if (req.name == "getMore") {
    ++c.getmore;
  } else {
    ++c.command;
  }
}

}  // namespace

base::Buffer Dispatcher::Assemble(const CommandReply& r, const FailCommandAction* action) {
  base::Buffer out;
  out.reserve(r.fields().size() + 160);
  int32_t start = bsoncore::AppendDocumentStart(out);
  if (r.ok()) {
    appendElementsOf(out, r.fields());
    // The failpoint's writeConcernError takes precedence over the reply's own, and neither is
    // added to a failure.
    if (action && !action->writeConcernError.empty()) {
      bsoncore::AppendDocumentElement(out, "writeConcernError", action->writeConcernError);
    } else if (!r.writeConcernError.empty()) {
      bsoncore::AppendDocumentElement(out, "writeConcernError", r.writeConcernError);
    }
    bsoncore::AppendDoubleElement(out, "ok", 1.0);
  } else {
    const CommandError& e = *r.error();
    bsoncore::AppendDoubleElement(out, "ok", 0.0);
    bsoncore::AppendStringElement(out, "errmsg", e.errmsg);
    bsoncore::AppendInt32Element(out, "code", e.code);
    bsoncore::AppendStringElement(out, "codeName", e.codeName.empty() ? CodeName(e.code) : e.codeName);
    appendElementsOf(out, e.extra);
    if (!e.errorLabels.empty()) AppendStringArrayElement(out, "errorLabels", e.errorLabels);
  }
  // Read once, so that $clusterTime and a defaulted operationTime agree within the reply.
  Timestamp now = state_.clock().Now();
  appendClusterTime(out, now);
  if (!r.omitOperationTime) {
    Timestamp op = r.operationTime.value_or(now);
    bsoncore::AppendTimestampElement(out, "operationTime", op.t, op.i);
  }
  bsoncore::CloseDocument(out, start);
  return out;
}

CommandReply Dispatcher::run(ConnectionState& conn, const CommandRequest& req, const FailCommandAction* action) {
  // A failpoint error comes before the table lookup: it also hits unknown or unauthenticated
  // commands, runs no handler and leaves the counters alone.
  if (action && action->errorCode) {
    CommandError e;
    e.code = *action->errorCode;
    e.errmsg = fmt::format("Failing command {} due to failCommand failpoint", req.name);
    e.errorLabels = action->errorLabels;
    return CommandReply::Failure(std::move(e));
  }
  const CommandSpec* spec = table_.Find(req.name);
  if (spec == nullptr) {
    return CommandReply::Failure(code::kCommandNotFound, fmt::format("no such command: '{}'", req.name));
  }
  if (req.legacy && !isHandshake(req.name)) {
    return CommandReply::Failure(352, fmt::format("Unsupported OP_QUERY command: {}", req.name));
  }
  if (spec->requiresAuth && state_.options().authEnabled && !conn.user()) {
    return CommandReply::Failure(code::kUnauthorized, fmt::format("command {} requires authentication", req.name));
  }
  // A token-based login lasts as long as its token: past that the client must authenticate again.
  if (spec->requiresAuth && conn.user() && conn.user()->expiresAt != 0 &&
      state_.clock().WallNow() >= conn.user()->expiresAt) {
    return CommandReply::Failure(code::kReauthenticationRequired, "Reauthentication required");
  }
  if (spec->adminOnly && req.db != "admin") {
    return CommandReply::Failure(code::kUnauthorized,
                                 fmt::format("{} may only be run against the admin database.", req.name));
  }
  // Commands with kAny skip this gate. On a member that is not primary, a write is refused
  // outright and a read goes on only with a $readPreference mode other than "primary".
  if (spec->access != Access::kAny && !state_.IsWritablePrimary()) {
    if (spec->access == Access::kWrite) return notPrimary(state_, req, code::kNotWritablePrimary, "not primary");
    if (!secondaryOk(req)) {
      return notPrimary(state_, req, code::kNotPrimaryNoSecondaryOk, "not primary and secondaryOk=false");
    }
  }
  // Checked after the role, so a member that cannot run the command reports that first. Concerns
  // on kAny commands are not looked at here.
  if (spec->access == Access::kRead) {
    ReadConcernCheck rc = CheckReadConcern(req, state_);
    if (rc.refusal) return std::move(*rc.refusal);
  } else if (spec->access == Access::kWrite) {
    if (std::optional<CommandReply> refusal = CheckWriteConcern(req)) return std::move(*refusal);
  }
  // Counts commands that passed every gate, whether or not the handler then succeeds.
  countOperation(state_.opCounters(), req);
  CommandContext ctx{state_, conn};
  try {
    CommandReply r = spec->handler(ctx, req);
    // The handler has finished by now, so an unmet w is reported beside its success. Without a
    // replica set there is one member, so w: 2 gives a writeConcernError. The result replaces
    // whatever the handler had set.
    if (spec->access == Access::kWrite && r.ok()) {
      r.writeConcernError = WriteConcernErrorFor(req, state_.replicaSet() ? state_.replicaSet()->memberCount() : 1);
    }
    return r;
  } catch (const std::exception& ex) {
    // A handler fault must not take the server down; the client sees it as an internal error.
    return CommandReply::Failure(code::kInternalError, fmt::format("command {} failed: {}", req.name, ex.what()));
  }
}

Outcome Dispatcher::Execute(ConnectionState& conn, const DecodedRequest& d, bool streamed) {
  const CommandRequest& req = d.request;
  Outcome out;
  out.noReply = (req.flagBits & wm::MoreToCome) != 0;

  // Recorded before the refusal and failpoint checks, so requests that never reach a handler are
  // kept too; streamed calls are left out.
  if (!streamed && state_.record().Active()) {
    ReceivedCommand rc;
    rc.connectionId = conn.id();
    rc.db = req.db;
    rc.name = req.name;
    rc.body = RecordedBody(req.name, req.body);
    for (const DocumentSequence& s : req.sequences) {
      std::vector<base::Buffer> docs;
      docs.reserve(s.documents.size());
      // The request holds only views of the documents; the entry outlives it and needs its own
      // copies.
      for (base::ByteView doc : s.documents) docs.push_back(Copy(doc));
      rc.sequences.emplace_back(s.identifier, std::move(docs));
    }
    rc.legacy = req.legacy;
    rc.compressed = d.compressor.has_value();
    rc.flagBits = req.flagBits;
    state_.record().Add(std::move(rc));
  }

  if (d.refusal) {
    out.reply = Assemble(CommandReply::Failure(*d.refusal));
    return out;
  }
  std::string ns = req.db;
  // The first value names the collection when it is a string: {find: "orders"} on "shop" gives
  // "shop.orders", while {ping: 1} leaves "shop".
  if (auto first = bsoncore::Document(req.body).LookupErr(req.name); first.ok()) {
    if (auto coll = first->StringValueOK()) ns += "." + std::string(*coll);
  }
  std::optional<FailCommandAction> action = state_.failPoints().CheckFailCommand(req.name, conn.appName(), ns);
  // Sleeps before the close and error checks, so a delay can be combined with either.
  if (action && action->block) state_.Sleep(*action->block);
  if (action && action->closeConnection) {
    out.closeConnection = true;
    return out;
  }
  CommandReply r = run(conn, req, action ? &*action : nullptr);
  out.reply = Assemble(r, action ? &*action : nullptr);
  // Streaming needs a successful OP_MSG handshake that expects a reply, allows exhaust and carries
  // both topologyVersion and maxAwaitTimeMS; in other cases exhaust is not set here.
  if (r.ok() && !out.noReply && !req.legacy && (req.flagBits & wm::ExhaustAllowed) != 0 && isHandshake(req.name)) {
    bsoncore::Document cmd(req.command);
    out.exhaust = cmd.LookupErr("topologyVersion").ok() && cmd.LookupErr("maxAwaitTimeMS").ok();
  }
  return out;
}

}  // namespace quarnsim::server

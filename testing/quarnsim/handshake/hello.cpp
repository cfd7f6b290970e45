/*
 * Answers the handshake and heartbeat commands with one handler registered under two names. It
 * first takes in what the client sent, storing the application name and agreed compressors on the
 * connection, looking up SASL mechanisms and trying speculative authentication. Next it may block
 * until the topology changes, and only then reads the server's state and writes the reply straight
 * into a BSON buffer. The topology version in that reply is what a client sends back to make its
 * next call wait.
 */
#include "testing/quarnsim/handshake/hello.h"

#include <chrono>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/wiremessage/compression.h"
#include "testing/quarnsim/auth/sasl_commands.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/docutil.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::handshake {

namespace bsoncore = quarn::bsoncore;
namespace wm = quarn::driver::wiremessage;
using base::Buffer;
using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
using server::Mode;
namespace code = server::code;

namespace {

// Wall-clock time, since a BSON DateTime counts milliseconds from the Unix epoch.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the pair awaitTopologyChange later compares: processId tells one server process from
// another, counter tells its states apart.
void appendTopologyVersion(base::Buffer& d, server::ServerState& s) {
  int32_t tv = bsoncore::AppendDocumentElementStart(d, "topologyVersion");
  bsoncore::AppendObjectIDElement(d, "processId", s.processId());
  bsoncore::AppendInt64Element(d, "counter", s.topologyCounter());
  bsoncore::CloseDocument(d, tv);
}

// An awaitable hello names the topology version the client knows; while it is still current the reply waits
// up to maxAwaitTimeMS (a change or a stopping server ends the wait early). On a streaming connection the
// version known is the one the previous streamed reply reported.
void awaitTopologyChange(CommandContext& ctx, const bsoncore::Document& cmd) {
  auto tv = cmd.LookupErr("topologyVersion");
  auto wait = cmd.LookupErr("maxAwaitTimeMS");
  // Waiting needs both fields; with either one missing or of the wrong type, or a wait of 0 or
  // less, the reply goes out at once.
  if (!tv.ok() || !wait.ok()) return;
  auto doc = tv->DocumentOK();
  auto ms = wait->AsInt64OK();
  if (!doc || !ms || *ms <= 0) return;
  auto pid = doc->LookupErr("processId");
  auto counter = doc->LookupErr("counter");
  auto oid = pid.ok() ? pid->ObjectIDOK() : std::nullopt;
  std::optional<int64_t> c;
  if (counter.ok()) c = counter->AsInt64OK();
  if (ctx.connection.streamedTopologyCounter()) c = ctx.connection.streamedTopologyCounter();
  // Waits only if the client is up to date. One that knows counter 4 while the server is at 5, or
  // that names another process, has news to collect and is answered immediately.
  if (!oid || !c || *oid != ctx.server.processId() || *c != ctx.server.topologyCounter()) return;
  const int64_t seen = c.value_or(0);
  ctx.server.WaitForTopologyChange(seen, server::ClientWait(*ms));
}

// legacyName changes just the name of the primary flag, ismaster instead of isWritablePrimary.
// With null users, the mechanism list and speculative authentication are skipped.
CommandReply hello(CommandContext& ctx, const CommandRequest& req, bool legacyName, const auth::UserStore* users) {
  const server::ServerOptions& o = ctx.server.options();
  bsoncore::Document cmd(req.command);

  bool helloOk = false;
  if (auto v = cmd.LookupErr("helloOk"); v.ok()) helloOk = v->BooleanOK().value_or(false);

  // Client metadata: only the application name matters to the server (failpoints can filter on it).
  if (auto c = cmd.LookupErr("client"); c.ok()) {
    auto client = c->DocumentOK();
    if (!client) return CommandReply::Failure(code::kTypeMismatch, "'client' must be a document");
    if (auto name = client->LookupErr("application", "name"); name.ok()) {
      if (auto s = name->StringValueOK()) ctx.connection.setAppName(*s);
    }
  }

  std::vector<std::string> agreed;
  if (auto c = cmd.LookupErr("compression"); c.ok()) {
    auto names = server::StringArray(*c);
    if (!names) return CommandReply::Failure(code::kBadValue, "'compression' must be an array of strings");
    std::vector<wm::CompressorID> ids;
    for (const std::string& n : *names) {
      wm::CompressorID id;
      bool serverHas = std::find(o.compressors.begin(), o.compressors.end(), n) != o.compressors.end();
      // Keeps the client's order and drops names the server lacks, unknown names and repeats. If
      // both sides know zstd and snappy, a request of [zstd, snappy, zstd] agrees on [zstd,
      // snappy].
      if (serverHas && wm::CompressorIDFromName(n, &id) && std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
        agreed.push_back(n);
      }
    }
    // Also runs with an empty list, so a request with nothing in common sets no compressors;
    // without a compression field the connection's setting is not touched.
    ctx.connection.setCompressors(std::move(ids));
  }

  std::optional<std::vector<std::string>> mechs;
  if (auto m = cmd.LookupErr("saslSupportedMechs"); m.ok()) {
    auto s = m->StringValueOK();
    if (!s) return CommandReply::Failure(code::kBadValue, "'saslSupportedMechs' must be a string");
    // Splits at the first dot, so "app.a.b" is user "a.b" of database "app". "app", ".a" and
    // "app." are refused because one half is missing.
    size_t dot = s->find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == s->size()) {
      return CommandReply::Failure(code::kBadValue, fmt::format("UserName must contain a '.' separated database.user "
                                                                "pair, got: {}",
                                                                *s));
    }
    if (users) {
      auto list = users->Mechanisms(s->substr(0, dot), s->substr(dot + 1));
      // A user without mechanisms leaves the field out of the reply instead of sending an empty
      // array.
      if (!list.empty()) mechs = std::move(list);
    }
  }

  std::optional<base::Buffer> speculative;
  if (auto sp = cmd.LookupErr("speculativeAuthenticate"); sp.ok() && users) {
    // A value that is no document is ignored, and without a result the reply merely lacks the
    // field: the hello itself does not fail over it.
    if (auto d = sp->DocumentOK()) speculative = auth::SpeculativeAuthenticate(ctx, d->bytes(), *users);
  }

  // Has to come before the server's state is read below, so that a reply released by a change
  // describes the new topology and not the one before the wait.
  awaitTopologyChange(ctx, cmd);

  auto version = server::ParseServerVersion(o.version);
  const std::string me = ctx.server.address();
  const bool primary = ctx.server.IsWritablePrimary();
  const server::ReplicaSet* rs = ctx.server.replicaSet();
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  if (helloOk) bsoncore::AppendBooleanElement(d, "helloOk", true);
  if (rs != nullptr) {
    appendTopologyVersion(d, ctx.server);
    std::vector<std::string> members = rs->Hosts();
    server::AppendStringArrayElement(d, "hosts", o.hosts.empty() ? members : o.hosts);
    bsoncore::AppendStringElement(d, "setName", rs->setName());
    bsoncore::AppendInt32Element(d, "setVersion", rs->setVersion());
    bsoncore::AppendBooleanElement(d, legacyName ? "ismaster" : "isWritablePrimary", primary);
    bsoncore::AppendBooleanElement(d, "secondary", !primary);
    // Secondaries name the primary they follow, as members of a real set do.
    int p = rs->Primary();
    // Without a valid primary index, as when no member is primary, the field is left out.
    if (p >= 0 && static_cast<size_t>(p) < members.size()) {
      bsoncore::AppendStringElement(d, "primary", members[static_cast<size_t>(p)]);
    }
    bsoncore::AppendStringElement(d, "me", me);
    if (primary) bsoncore::AppendObjectIDElement(d, "electionId", rs->ElectionId());
    // The clock is read once, so both optimes and both write dates in this reply agree.
    server::Timestamp ts = ctx.server.clock().Now();
    int32_t lw = bsoncore::AppendDocumentElementStart(d, "lastWrite");
    for (const char* key : {"opTime", "majorityOpTime"}) {
      int32_t ot = bsoncore::AppendDocumentElementStart(d, key);
      bsoncore::AppendTimestampElement(d, "ts", ts.t, ts.i);
      bsoncore::AppendInt64Element(d, "t", rs->term());
      bsoncore::CloseDocument(d, ot);
    }
    bsoncore::AppendHeader(d, bsoncore::Type::DateTime, "lastWriteDate");
    // Seconds to milliseconds, widened first: 1700000000 * 1000 does not fit in 32 bits.
    bsoncore::AppendDateTime(d, int64_t(ts.t) * 1000);
    bsoncore::AppendHeader(d, bsoncore::Type::DateTime, "majorityWriteDate");
    bsoncore::AppendDateTime(d, int64_t(ts.t) * 1000);
    bsoncore::CloseDocument(d, lw);
  } else {
    // Outside a replica set the server reports itself writable. The msg value is what drivers
    // recognise a sharding router by.
    bsoncore::AppendBooleanElement(d, legacyName ? "ismaster" : "isWritablePrimary", true);
    if (o.mode == Mode::kRouter) bsoncore::AppendStringElement(d, "msg", "isdbgrid");
    appendTopologyVersion(d, ctx.server);
  }
  bsoncore::AppendInt32Element(d, "maxBsonObjectSize", o.maxBsonObjectSize);
  bsoncore::AppendInt32Element(d, "maxMessageSizeBytes", o.maxMessageSizeBytes);
  bsoncore::AppendInt32Element(d, "maxWriteBatchSize", o.maxWriteBatchSize);
  bsoncore::AppendHeader(d, bsoncore::Type::DateTime, "localTime");
  bsoncore::AppendDateTime(d, nowMillis());
  bsoncore::AppendInt32Element(d, "logicalSessionTimeoutMinutes", o.logicalSessionTimeoutMinutes);
  int64_t connId = ctx.connection.id();
  if (connId <= INT32_MAX) {
    bsoncore::AppendInt32Element(d, "connectionId", static_cast<int32_t>(connId));
  } else {
    bsoncore::AppendInt64Element(d, "connectionId", connId);
  }
  // A version string that does not parse gives wire versions of 0 instead of an error.
  bsoncore::AppendInt32Element(d, "minWireVersion", version.ok() ? version->minWireVersion : 0);
  bsoncore::AppendInt32Element(d, "maxWireVersion", version.ok() ? version->maxWireVersion : 0);
  bsoncore::AppendBooleanElement(d, "readOnly", false);
  if (!agreed.empty()) server::AppendStringArrayElement(d, "compression", agreed);
  if (mechs) server::AppendStringArrayElement(d, "saslSupportedMechs", *mechs);
  if (speculative) bsoncore::AppendDocumentElement(d, "speculativeAuthenticate", *speculative);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

}  // namespace

// The handlers capture the shared pointer by value, which keeps the user store alive as long as
// the table holds them. No authentication is required, because clients send these commands before
// they log in.
void RegisterHelloCommands(server::CommandTable& table, std::shared_ptr<const auth::UserStore> users) {
  table.Register({.name = "hello",
                  .handler = [users](CommandContext& ctx,
                                     const CommandRequest& req) { return hello(ctx, req, false, users.get()); },
                  .requiresAuth = false});
  table.Register({.name = "isMaster",
                  .handler = [users](CommandContext& ctx,
                                     const CommandRequest& req) { return hello(ctx, req, true, users.get()); },
                  .aliases = {"ismaster"},
                  .requiresAuth = false});
}

}  // namespace quarnsim::handshake

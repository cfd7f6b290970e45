/*
 * Answers four admin commands from the ReplicaSet the receiving server belongs to.
 * RegisterReplSetCommands binds each handler to its command name; a handler first fetches the set
 * from ctx.server and fails through notAMember when there is none. The two queries write one BSON
 * document into a buffer, where each start call returns a value that the matching close call
 * needs, innermost first. The two role changes act on the set itself and succeed with no fields of
 * their own.
 */
#include "testing/quarnsim/server/replset_commands.h"

#include <chrono>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/replica_set.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

namespace {

constexpr int32_t kNoReplicationEnabled = 76;
constexpr int32_t kExceededTimeLimit = 262;

CommandReply notAMember() { return CommandReply::Failure(kNoReplicationEnabled, "not running with --replSet"); }

// Writes {ts, t} under key. The two t's differ: ts.t is the seconds half of the timestamp, while
// the "t" field holds the election term.
void appendOpTime(base::Buffer& d, std::string_view key, Timestamp ts, int64_t term) {
  int32_t ot = bsoncore::AppendDocumentElementStart(d, key);
  bsoncore::AppendTimestampElement(d, "ts", ts.t, ts.i);
  bsoncore::AppendInt64Element(d, "t", term);
  bsoncore::CloseDocument(d, ot);
}

// The header (type and key) has to go in before the value, since that is the layout of a BSON
// element.
void appendDate(base::Buffer& d, std::string_view key, int64_t millis) {
  bsoncore::AppendHeader(d, bsoncore::Type::DateTime, key);
  bsoncore::AppendDateTime(d, millis);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The address part of a member's "host:port": members listen on numeric loopback addresses, so no name has to
// be resolved ("localhost" aside).
std::string hostIP(const std::string& hostPort) {
  // Cuts at the last colon, because an IPv6 address has colons of its own: "[::1]:27017" gives
  // "[::1]" here and "::1" once the brackets are stripped. Input with no colon is kept whole.
  std::string host = hostPort.substr(0, hostPort.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" ? "127.0.0.1" : host;
}

// Reads the hosts, the primary's index, the term and the clock once up front, so that the
// top-level fields and every member entry are built from the same values. Members are identified
// by their index in Hosts().
CommandReply getStatus(CommandContext& ctx, const CommandRequest&) {
  ReplicaSet* rs = ctx.server.replicaSet();
  if (rs == nullptr) return notAMember();
  const std::vector<std::string> hosts = rs->Hosts();
  const int primary = rs->Primary();
  const int self = rs->IndexOf(&ctx.server);
  const int64_t term = rs->term();
  // One reading serves all op times below, so every member reports the same position and no
  // secondary appears to lag.
  const Timestamp now = ctx.server.clock().Now();
  const int32_t n = static_cast<int32_t>(hosts.size());
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "set", rs->setName());
  appendDate(d, "date", nowMillis());
  // 1 stands for primary and 2 for secondary, as in the "state" and "stateStr" of the member
  // entries.
  bsoncore::AppendInt32Element(d, "myState", self == primary ? 1 : 2);
  bsoncore::AppendInt64Element(d, "term", term);
  bsoncore::AppendInt32Element(d, "heartbeatIntervalMillis", 2000);
  // Integer division makes this a strict majority: 3 members need 2, 4 need 3 and a single member
  // needs 1.
  bsoncore::AppendInt32Element(d, "majorityVoteCount", n / 2 + 1);
  bsoncore::AppendInt32Element(d, "writeMajorityCount", n / 2 + 1);
  bsoncore::AppendInt32Element(d, "votingMembersCount", n);
  bsoncore::AppendInt32Element(d, "writableVotingMembersCount", n);
  int32_t ots = bsoncore::AppendDocumentElementStart(d, "optimes");
  for (const char* key : {"lastCommittedOpTime", "appliedOpTime", "durableOpTime"}) appendOpTime(d, key, now, term);
  bsoncore::CloseDocument(d, ots);
  int32_t arr = bsoncore::AppendArrayElementStart(d, "members");
  for (int32_t i = 0; i < n; ++i) {
    // A BSON array is a document whose keys are the decimal positions "0", "1" and so on, hence
    // the index as key.
    int32_t m = bsoncore::AppendDocumentElementStart(d, std::to_string(i));
    const bool isPrimary = i == primary;
    bsoncore::AppendInt32Element(d, "_id", i);
    bsoncore::AppendStringElement(d, "name", hosts[static_cast<size_t>(i)]);
    bsoncore::AppendStringElement(d, "ip", hostIP(hosts[static_cast<size_t>(i)]));
    bsoncore::AppendDoubleElement(d, "health", 1.0);
    bsoncore::AppendInt32Element(d, "state", isPrimary ? 1 : 2);
    bsoncore::AppendStringElement(d, "stateStr", isPrimary ? "PRIMARY" : "SECONDARY");
    bsoncore::AppendInt64Element(d, "uptime", 0);
    appendOpTime(d, "optime", now, term);
    // Seconds to milliseconds. Widening comes before the multiplication because a present-day
    // value such as 1700000000 times 1000 does not fit in 32 bits.
    appendDate(d, "optimeDate", int64_t(now.t) * 1000);
    // With a negative primary index every member is listed as a secondary without a sync source;
    // the test also keeps a negative value from being cast to size_t and used as an index.
    if (!isPrimary && primary >= 0) {
      bsoncore::AppendStringElement(d, "syncSourceHost", hosts[static_cast<size_t>(primary)]);
      bsoncore::AppendInt32Element(d, "syncSourceId", primary);
    }
    if (isPrimary) bsoncore::AppendObjectIDElement(d, "electionId", rs->ElectionId());
    bsoncore::AppendInt32Element(d, "configVersion", rs->setVersion());
    if (i == self) bsoncore::AppendBooleanElement(d, "self", true);
    bsoncore::CloseDocument(d, m);
  }
  bsoncore::CloseArray(d, arr);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

// Describes the set under "config". A member's _id is its position in Hosts(), the same number
// getStatus reports. Priority, votes and the arbiter and hidden flags are constants, so all
// members are shown as equal, voting and electable.
CommandReply getConfig(CommandContext& ctx, const CommandRequest&) {
  ReplicaSet* rs = ctx.server.replicaSet();
  if (rs == nullptr) return notAMember();
  const std::vector<std::string> hosts = rs->Hosts();
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  int32_t cfg = bsoncore::AppendDocumentElementStart(d, "config");
  bsoncore::AppendStringElement(d, "_id", rs->setName());
  bsoncore::AppendInt32Element(d, "version", rs->setVersion());
  bsoncore::AppendInt64Element(d, "term", rs->term());
  int32_t arr = bsoncore::AppendArrayElementStart(d, "members");
  for (size_t i = 0; i < hosts.size(); ++i) {
    int32_t m = bsoncore::AppendDocumentElementStart(d, std::to_string(i));
    bsoncore::AppendInt32Element(d, "_id", static_cast<int32_t>(i));
    bsoncore::AppendStringElement(d, "host", hosts[i]);
    bsoncore::AppendBooleanElement(d, "arbiterOnly", false);
    bsoncore::AppendBooleanElement(d, "hidden", false);
    bsoncore::AppendDoubleElement(d, "priority", 1.0);
    bsoncore::AppendInt32Element(d, "votes", 1);
    bsoncore::CloseDocument(d, m);
  }
  bsoncore::CloseArray(d, arr);
  int32_t settings = bsoncore::AppendDocumentElementStart(d, "settings");
  bsoncore::AppendObjectIDElement(d, "replicaSetId", rs->replicaSetId());
  bsoncore::CloseDocument(d, settings);
  bsoncore::CloseDocument(d, cfg);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

// The request is not read, so its arguments have no effect. The role is checked before the set is
// asked to step down, which gives a non-primary its own error; whatever error StepDown returns is
// reported with the one code and text below.
CommandReply stepDown(CommandContext& ctx, const CommandRequest&) {
  ReplicaSet* rs = ctx.server.replicaSet();
  if (rs == nullptr) return notAMember();
  if (!rs->IsPrimary(&ctx.server))
    return CommandReply::Failure(code::kNotWritablePrimary, "not primary so can't step down");
  if (!rs->StepDown().ok()) {
    return CommandReply::Failure(kExceededTimeLimit, "No electable secondaries caught up as of the stepdown deadline");
  }
  return CommandReply::Success({});
}

CommandReply stepUp(CommandContext& ctx, const CommandRequest&) {
  ReplicaSet* rs = ctx.server.replicaSet();
  if (rs == nullptr) return notAMember();
  // A member that is already primary succeeds without an election, so repeating the command
  // changes nothing.
  if (rs->IsPrimary(&ctx.server)) return CommandReply::Success({});
  // Elects this server by its index in the set; a refusal is passed on with the set's own message.
  auto st = rs->Elect(rs->IndexOf(&ctx.server));
  if (!st.ok()) return CommandReply::Failure(code::kInternalError, st.error().Message());
  return CommandReply::Success({});
}

}  // namespace

// The handlers are free functions without state: the server they act on arrives in the
// CommandContext of each call.
void RegisterReplSetCommands(CommandTable& table) {
  table.Register({.name = "replSetGetStatus", .handler = getStatus, .adminOnly = true});
  table.Register({.name = "replSetGetConfig", .handler = getConfig, .adminOnly = true});
  table.Register({.name = "replSetStepDown", .handler = stepDown, .adminOnly = true});
  table.Register({.name = "replSetStepUp", .handler = stepUp, .adminOnly = true});
}

}  // namespace quarnsim::server

/*
 * Answers a few small commands of a driver or test, and turns a version text into numbers and a
 * wire version. buildInfo reports the parsed version, and fail points are handed to the server's
 * own set. EndSessions takes the action for each session as a callback, so the built-in handler,
 * which passes none, merely checks the request, while another caller can act on it.
 */
#include "testing/quarnsim/server/builtin_commands.h"

#include <charconv>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

namespace {

// Release (major, minor) → highest wire version it speaks; later releases of an unknown minor take the
// entry below them.
struct WireEntry {
  int major, minor, wire;
};
// Must stay in ascending order: ParseServerVersion lets the last entry not above the version win.
constexpr WireEntry kWireVersions[] = {
    {3, 6, 6},  {4, 0, 7},  {4, 2, 8},  {4, 4, 9},  {5, 0, 13}, {5, 1, 14}, {5, 2, 15}, {5, 3, 16}, {6, 0, 17},
    {6, 1, 18}, {6, 2, 19}, {6, 3, 19}, {7, 0, 21}, {7, 1, 22}, {7, 2, 22}, {7, 3, 22}, {8, 0, 25},
};

// Moves the buffer out, so the caller must not go on using `d`.
base::Buffer finish(base::Buffer& d, int32_t start) {
  bsoncore::CloseDocument(d, start);
  return std::move(d);
}

CommandReply ping(CommandContext&, const CommandRequest&) { return CommandReply::Success({}); }

CommandReply buildInfo(CommandContext& ctx, const CommandRequest&) {
  auto v = ParseServerVersion(ctx.server.options().version);
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "version", ctx.server.options().version);
  int32_t arr = bsoncore::AppendArrayElementStart(d, "versionArray");
  // A version that doesn't parse gives four zeros here, while the text itself is still reported as
  // configured.
  for (size_t i = 0; i < 4; ++i) bsoncore::AppendInt32Element(d, std::to_string(i), v.ok() ? v->parts[i] : 0);
  bsoncore::CloseArray(d, arr);
  bsoncore::AppendInt32Element(d, "bits", 64);
  bsoncore::AppendBooleanElement(d, "debug", false);
  bsoncore::AppendInt32Element(d, "maxBsonObjectSize", ctx.server.options().maxBsonObjectSize);
  return CommandReply::Success(finish(d, start));
}

CommandReply endSessions(CommandContext&, const CommandRequest& req) { return EndSessions(req, nullptr); }

CommandReply configureFailPoint(CommandContext& ctx, const CommandRequest& req) {
  return ctx.server.failPoints().Configure(req.command);
}

}  // namespace

// An empty `end` is allowed and makes this a check alone. A missing field, a field that is no
// array and an entry that is no document fail with TypeMismatch; an empty array succeeds.
CommandReply EndSessions(const CommandRequest& req, const std::function<void(base::ByteView lsid)>& end) {
  auto v = bsoncore::Document(req.command).LookupErr("endSessions");
  auto arr = v.ok() ? v->ArrayOK() : std::nullopt;
  auto values = arr ? arr->Values() : base::Result<std::vector<bsoncore::Value>>(base::NewError("not an array"));
  if (!values.ok()) return CommandReply::Failure(code::kTypeMismatch, "endSessions must be an array of sessions");
  // Every entry is checked before any session ends: a bad request changes nothing.
  std::vector<bsoncore::Document> lsids;
  for (const bsoncore::Value& s : *values) {
    auto d = s.DocumentOK();
    if (!d) return CommandReply::Failure(code::kTypeMismatch, "endSessions must be an array of sessions");
    lsids.push_back(*d);
  }
  if (end) {
    for (const bsoncore::Document& d : lsids) end(d.bytes());
  }
  return CommandReply::Success({});
}

base::Result<ServerVersion> ParseServerVersion(std::string_view text) {
  ServerVersion v;
  size_t n = 0;
  std::string_view rest = text;
  while (!rest.empty() && n < 3) {
    int32_t part = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), part);
    // Letters, a negative number or one too large for int32 stop the loop with text left over,
    // which the check below refuses.
    if (ec != std::errc() || part < 0) break;
    v.parts[n++] = part;
    rest.remove_prefix(static_cast<size_t>(p - rest.data()));
    if (rest.empty()) break;
    if (rest[0] != '.') break;
    rest.remove_prefix(1);
  }
  // "7.0" and "7.0.5" pass; "7" has too few numbers and "7.0.5-rc1" leaves text.
  if (n < 2 || !rest.empty()) return base::NewError(fmt::format("invalid server version {}", text));
  int wire = -1;
  for (const WireEntry& e : kWireVersions) {
    // Compared by major first, so 4.3 ends with the entry for 4.2, wire version 8, and 9.1 with
    // the last one, 25; 3.5 matches none.
    if (v.parts[0] > e.major || (v.parts[0] == e.major && v.parts[1] >= e.minor)) wire = e.wire;
  }
  if (wire < 0) return base::NewError(fmt::format("server version {} is older than 3.6", text));
  v.maxWireVersion = wire;
  return v;
}

void RegisterBuiltinCommands(CommandTable& table) {
  table.Register({.name = "ping", .handler = ping, .requiresAuth = false});
  table.Register({.name = "buildInfo", .handler = buildInfo, .aliases = {"buildinfo"}, .requiresAuth = false});
  table.Register({.name = "endSessions", .handler = endSessions});
  table.Register({.name = "configureFailPoint", .handler = configureFailPoint, .adminOnly = true});
}

}  // namespace quarnsim::server

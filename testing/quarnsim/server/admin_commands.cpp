/*
 * Answers four read-only commands, each by a handler that builds one BSON document in a buffer and
 * moves it into a successful reply. The handlers keep no state of their own: they read the
 * connection's user, the server's options, counters and start time, or the operating system, anew
 * for each request. The offset returned when a document or array is opened must go to its matching
 * close call, inner ones before outer ones, because closing is what completes the length.
 */
#include "testing/quarnsim/server/admin_commands.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/docutil.h"
#include "testing/quarnsim/server/privileges.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

namespace {

// Milliseconds since the Unix epoch, the unit a BSON datetime holds. Elapsed times below use the
// steady clock instead, which a change of the system time doesn't move.
int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void appendWallDate(base::Buffer& d, std::string_view key, int64_t millis) {
  bsoncore::AppendHeader(d, bsoncore::Type::DateTime, key);
  bsoncore::AppendDateTime(d, millis);
}

// A missing field or a value of another type counts as false. Numbers count as true when not zero,
// and doubles are compared as doubles, so 0.5 asks for privileges too.
bool showPrivileges(const CommandRequest& req) {
  auto v = bsoncore::Document(req.command).LookupErr("showPrivileges");
  if (!v.ok()) return false;
  if (auto b = v->BooleanOK()) return *b;
  if (auto d = v->DoubleOK()) return *d != 0;
  if (auto i = v->AsInt64OK()) return *i != 0;
  return false;
}

CommandReply connectionStatus(CommandContext& ctx, const CommandRequest& req) {
  // Fetched once, so the roles listed and the privileges derived from them agree within one reply.
  const std::vector<RoleName> roles = RolesOf(ctx.server, ctx.connection);
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  int32_t info = bsoncore::AppendDocumentElementStart(d, "authInfo");
  int32_t users = bsoncore::AppendArrayElementStart(d, "authenticatedUsers");
  // At most one user is listed, hence the fixed key "0"; without one the array is still sent,
  // empty.
  if (const auto& u = ctx.connection.user()) {
    int32_t e = bsoncore::AppendDocumentElementStart(d, "0");
    bsoncore::AppendStringElement(d, "user", u->name);
    bsoncore::AppendStringElement(d, "db", u->db);
    bsoncore::CloseDocument(d, e);
  }
  bsoncore::CloseArray(d, users);
  int32_t rolesArr = bsoncore::AppendArrayElementStart(d, "authenticatedUserRoles");
  for (size_t k = 0; k < roles.size(); ++k) {
    int32_t e = bsoncore::AppendDocumentElementStart(d, std::to_string(k));
    bsoncore::AppendStringElement(d, "role", roles[k].role);
    bsoncore::AppendStringElement(d, "db", roles[k].db);
    bsoncore::CloseDocument(d, e);
  }
  bsoncore::CloseArray(d, rolesArr);
  if (showPrivileges(req)) {
    const std::vector<Privilege> privileges = PrivilegesOf(roles);
    int32_t arr = bsoncore::AppendArrayElementStart(d, "authenticatedUserPrivileges");
    for (size_t k = 0; k < privileges.size(); ++k) {
      const Privilege& p = privileges[k];
      int32_t e = bsoncore::AppendDocumentElementStart(d, std::to_string(k));
      int32_t resource = bsoncore::AppendDocumentElementStart(d, "resource");
      // A privilege covers either the cluster or a database and collection, and the resource names
      // just the one that applies.
      if (p.cluster) {
        bsoncore::AppendBooleanElement(d, "cluster", true);
      } else {
        bsoncore::AppendStringElement(d, "db", p.db);
        bsoncore::AppendStringElement(d, "collection", p.collection);
      }
      bsoncore::CloseDocument(d, resource);
      AppendStringArrayElement(d, "actions", p.actions);
      bsoncore::CloseDocument(d, e);
    }
    bsoncore::CloseArray(d, arr);
  }
  bsoncore::CloseDocument(d, info);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

CommandReply serverStatus(CommandContext& ctx, const CommandRequest&) {
  const OpCounters& c = ctx.server.opCounters();
  const auto up = std::chrono::steady_clock::now() - ctx.server.startedAt();
  const int64_t upMillis = std::chrono::duration_cast<std::chrono::milliseconds>(up).count();
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "host", ctx.server.address());
  bsoncore::AppendStringElement(d, "version", ctx.server.options().version);
  bsoncore::AppendStringElement(d, "process", "quarnsim");
  bsoncore::AppendInt64Element(d, "pid", static_cast<int64_t>(::getpid()));
  // Integer division drops the part second before the conversion: 1999 ms gives an uptime of 1.0,
  // while uptimeMillis keeps 1999.
  bsoncore::AppendDoubleElement(d, "uptime", static_cast<double>(upMillis / 1000));
  bsoncore::AppendInt64Element(d, "uptimeMillis", upMillis);
  bsoncore::AppendDoubleElement(d, "uptimeEstimate", static_cast<double>(upMillis / 1000));
  appendWallDate(d, "localTime", wallMillis());
  int32_t ops = bsoncore::AppendDocumentElementStart(d, "opcounters");
  // Each counter is loaded on its own, so under load the numbers may belong to slightly different
  // moments.
  bsoncore::AppendInt64Element(d, "insert", c.insert.load());
  bsoncore::AppendInt64Element(d, "query", c.query.load());
  bsoncore::AppendInt64Element(d, "update", c.update.load());
  bsoncore::AppendInt64Element(d, "delete", c.remove.load());
  bsoncore::AppendInt64Element(d, "getmore", c.getmore.load());
  bsoncore::AppendInt64Element(d, "command", c.command.load());
  bsoncore::CloseDocument(d, ops);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

CommandReply hostInfo(CommandContext& ctx, const CommandRequest&) {
  char host[256] = {};
  // One byte less than the buffer is offered, so a name cut to fit still ends in a zero byte; on
  // failure the name is empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // Zeroed first, so that the fields read as empty strings if uname fails.
  struct utsname un = {};
  ::uname(&un);
  const int64_t pageSize = ::sysconf(_SC_PAGESIZE);
  const int64_t pages = ::sysconf(_SC_PHYS_PAGES);
  // sysconf gives -1 for a value it can't tell, and then memory is reported as 0. With pages of
  // 4096 bytes, 4194304 of them make 16384 MB.
  const int64_t memMB = pageSize > 0 && pages > 0 ? pageSize * pages / (1024 * 1024) : 0;
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  int32_t sys = bsoncore::AppendDocumentElementStart(d, "system");
  appendWallDate(d, "currentTime", wallMillis());
  bsoncore::AppendStringElement(d, "hostname", host);
  bsoncore::AppendInt32Element(d, "cpuAddrSize", 64);
  bsoncore::AppendInt64Element(d, "memSizeMB", memMB);
  bsoncore::AppendInt64Element(d, "memLimitMB", memMB);
  // hardware_concurrency may return 0 when the count is unknown, and that 0 is passed on.
  bsoncore::AppendInt32Element(d, "numCores", static_cast<int32_t>(std::thread::hardware_concurrency()));
  bsoncore::AppendStringElement(d, "cpuArch", un.machine);
  bsoncore::AppendBooleanElement(d, "numaEnabled", false);
  bsoncore::CloseDocument(d, sys);
  int32_t os = bsoncore::AppendDocumentElementStart(d, "os");
  bsoncore::AppendStringElement(d, "type", un.sysname);
  bsoncore::AppendStringElement(d, "name", un.sysname);
  bsoncore::AppendStringElement(d, "version", un.release);
  bsoncore::CloseDocument(d, os);
  int32_t extra = bsoncore::AppendDocumentElementStart(d, "extra");
  bsoncore::AppendStringElement(d, "versionString", std::string(un.sysname) + " version " + un.release);
  bsoncore::AppendStringElement(d, "kernelVersion", un.release);
  bsoncore::AppendInt64Element(d, "pageSize", pageSize);
  // The field is an int32: a larger page count is capped at INT32_MAX rather than wrapped, and a
  // failed lookup gives 0.
  bsoncore::AppendInt32Element(d, "numPages",
                               static_cast<int32_t>(pages > 0 ? std::min<int64_t>(pages, INT32_MAX) : 0));
  bsoncore::AppendStringElement(d, "serverVersion", ctx.server.options().version);
  bsoncore::CloseDocument(d, extra);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

// No defaults were ever set: the implicit ones, stamped with the time the server started.
CommandReply getDefaultRWConcern(CommandContext& ctx, const CommandRequest&) {
  const auto sinceStart = std::chrono::steady_clock::now() - ctx.server.startedAt();
  // The start is kept on the steady clock, which has no calendar date, so the date is wall time
  // now less the time elapsed: at 1000000 ms with 40000 ms elapsed it is 960000. It is worked out
  // per request, so setting the system clock shifts it.
  const int64_t started = wallMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  int32_t rc = bsoncore::AppendDocumentElementStart(d, "defaultReadConcern");
  bsoncore::AppendStringElement(d, "level", "local");
  bsoncore::CloseDocument(d, rc);
  int32_t wc = bsoncore::AppendDocumentElementStart(d, "defaultWriteConcern");
  bsoncore::AppendStringElement(d, "w", "majority");
  bsoncore::AppendInt32Element(d, "wtimeout", 0);
  bsoncore::CloseDocument(d, wc);
  appendWallDate(d, "updateWallClockTime", started);
  appendWallDate(d, "localUpdateWallClockTime", started);
  bsoncore::AppendStringElement(d, "defaultWriteConcernSource", "implicit");
  bsoncore::AppendStringElement(d, "defaultReadConcernSource", "implicit");
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

}  // namespace

void RegisterAdminCommands(CommandTable& table) {
  // Needs no login, so a client can ask who it is before it has authenticated; the array of users
  // is then empty.
  table.Register({.name = "connectionStatus", .handler = connectionStatus, .requiresAuth = false});
  table.Register({.name = "serverStatus", .handler = serverStatus});
  table.Register({.name = "hostInfo", .handler = hostInfo});
  table.Register({.name = "getDefaultRWConcern", .handler = getDefaultRWConcern, .adminOnly = true});
}

}  // namespace quarnsim::server

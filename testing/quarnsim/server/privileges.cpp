/*
 * Turns role names into the actions they allow. A fixed table maps each built-in role to its
 * cluster-wide and per-database actions. ParseRoleName admits only names in that table, RolesOf
 * finds the roles a connection's user holds, and PrivilegesOf merges roles into one list without
 * duplicates. MayDoClusterAction chains the last two anew on each call that gets past its
 * authentication check, so nothing is cached between calls.
 */
#include "testing/quarnsim/server/privileges.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

namespace {

struct RoleDef {
  std::vector<std::string> clusterActions;
  // Actions on the role's own database; on every database for the roles of "AnyDatabase" and root.
  std::vector<std::string> dbActions;
  bool anyDatabase = false;
};

const std::vector<std::string>& readActions() {
  static const std::vector<std::string> k = {"changeStream", "collStats",       "dbStats",
                                             "find",         "listCollections", "listIndexes"};
  return k;
}

// Returns a copy extended with the write actions, so the shared static read list stays unchanged.
std::vector<std::string> readWriteActions() {
  std::vector<std::string> a = readActions();
  for (const char* x : {"createCollection", "createIndex", "dropCollection", "dropIndex", "insert", "remove",
                        "renameCollectionSameDB", "update"}) {
    a.emplace_back(x);
  }
  return a;
}

const std::vector<std::string>& monitorActions() {
  static const std::vector<std::string> k = {"getDefaultRWConcern", "hostInfo",         "listDatabases",
                                             "replSetGetConfig",    "replSetGetStatus", "serverStatus"};
  return k;
}

std::vector<std::string> managerActions() {
  return {"addShard", "appendOplogNote", "enableSharding", "flushRouterConfig", "listShards", "setUserWriteBlockMode"};
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built on the first call and only read afterwards. C++ makes the initialization of a local static
// thread-safe, so callers need no lock.
const std::map<std::string, RoleDef, std::less<>>& roles() {
  static const std::map<std::string, RoleDef, std::less<>> k = {
      {"read", {{}, readActions(), false}},
      {"readWrite", {{}, readWriteActions(), false}},
      {"dbAdmin", {{}, join(readActions(), {"collMod", "dropDatabase"}), false}},
      {"readAnyDatabase", {{"listDatabases"}, readActions(), true}},
      {"readWriteAnyDatabase", {{"listDatabases"}, readWriteActions(), true}},
      {"clusterMonitor", {monitorActions(), {}, false}},
      {"clusterManager", {managerActions(), {}, false}},
      {"clusterAdmin", {join(managerActions(), monitorActions()), {}, false}},
      {"backup", {{"appendOplogNote", "listDatabases", "serverStatus"}, readActions(), true}},
      {"restore", {{"bypassWriteBlockingMode"}, readWriteActions(), true}},
      {"root",
       {join(join(managerActions(), monitorActions()), {"bypassWriteBlockingMode"}),
        join(readWriteActions(), {"collMod", "dropDatabase"}), true}},
  };
  return k;
}

}  // namespace

base::Result<RoleName> ParseRoleName(std::string_view text) {
  RoleName r;
  size_t at = text.find('@');
  // Without an '@', `at` is npos and substr takes the whole text: "read" gives read on admin,
  // "read@app" gives read on app.
  r.role = std::string(text.substr(0, at));
  r.db = at == std::string_view::npos ? "admin" : std::string(text.substr(at + 1));
  // "read@" is refused for its empty database: PrivilegesOf uses "" as the key for every database,
  // so letting it through would widen the role.
  if (roles().count(r.role) == 0 || r.db.empty()) return base::NewError(fmt::format("unknown role {}", text));
  return r;
}

std::vector<Privilege> PrivilegesOf(const std::vector<RoleName>& held) {
  std::set<std::string> cluster;
  std::map<std::string, std::set<std::string>> byDb;  // "" for every database
  for (const RoleName& r : held) {
    auto def = roles().find(r.role);
    if (def == roles().end()) continue;
    cluster.insert(def->second.clusterActions.begin(), def->second.clusterActions.end());
    // Indexing byDb creates the entry, so a purely cluster-wide role such as clusterMonitor must
    // not reach it, or it would yield a database privilege with no actions.
    if (!def->second.dbActions.empty()) {
      // Roles on the same database share one set: read@app with readWrite@app gives a single "app"
      // entry. Actions under "" are not folded into the named databases' entries.
      auto& actions = byDb[def->second.anyDatabase ? "" : r.db];
      actions.insert(def->second.dbActions.begin(), def->second.dbActions.end());
    }
  }
  std::vector<Privilege> out;
  // The sets and the map iterate in sorted order, which fixes the order of the output; the ""
  // entry comes before any named database.
  if (!cluster.empty()) out.push_back(Privilege{true, "", "", {cluster.begin(), cluster.end()}});
  for (const auto& [db, actions] : byDb) out.push_back(Privilege{false, db, "", {actions.begin(), actions.end()}});
  return out;
}

std::vector<RoleName> RolesOf(const ServerState& state, const ConnectionState& conn) {
  if (!conn.user()) return {};
  // The deployment's own identity may do anything a user may.
  if (conn.user()->internal) return {RoleName{"root", "admin"}};
  for (const UserOptions& u : state.options().users) {
    if (u.db != conn.user()->db || u.name != conn.user()->name) continue;
    // Only an empty list means root. A list whose names all fail to parse returns no roles at all,
    // since the loop below skips them.
    if (u.roles.empty()) return {RoleName{"root", "admin"}};
    std::vector<RoleName> out;
    for (const std::string& text : u.roles) {
      auto r = ParseRoleName(text);
      if (r.ok()) out.push_back(*r);
    }
    return out;
  }
  return {};
}

bool MayDoClusterAction(const ServerState& state, const ConnectionState& conn, std::string_view action) {
  // Decided before the user is looked at, because RolesOf gives an unauthenticated connection no
  // roles and the loop would then refuse everything.
  if (!state.options().authEnabled) return true;
  for (const Privilege& p : PrivilegesOf(RolesOf(state, conn))) {
    if (p.cluster && std::find(p.actions.begin(), p.actions.end(), action) != p.actions.end()) return true;
  }
  return false;
}

}  // namespace quarnsim::server

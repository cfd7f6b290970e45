#pragma once
// Built-in roles and the privileges they grant, for the few places quarnsim checks them (setting and bypassing
// user write blocking) and for connectionStatus, which lists them. Other commands run for any authenticated user.
// Pure data and functions; thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarnsim::server {

class ServerState;
class ConnectionState;

// A role as a user holds it: its name and the database it is defined on.
struct RoleName {
  std::string role;
  std::string db;
};

// One privilege: a resource ({cluster: true}, or {db, collection} where "" means any) and its actions.
struct Privilege {
  bool cluster = false;
  std::string db;
  std::string collection;
  std::vector<std::string> actions;
};

// "role" (defined on admin) or "role@db", for a role this server knows; an error naming it otherwise.
base::Result<RoleName> ParseRoleName(std::string_view text);

// The privileges of a set of roles: one cluster privilege first (every cluster action of every role, once,
// sorted), then one per database resource with its actions.
std::vector<Privilege> PrivilegesOf(const std::vector<RoleName>& roles);

// The roles of the connection's user: those the users list gives it (root when it names none); none for a user
// the list does not name (a token or cloud identity) and for a connection that has not authenticated; root for
// the deployment's internal identity.
std::vector<RoleName> RolesOf(const ServerState& state, const ConnectionState& conn);

// Whether the connection may do a cluster action. Without authentication every client may, as on a server
// that does not check access.
bool MayDoClusterAction(const ServerState& state, const ConnectionState& conn, std::string_view action);

}  // namespace quarnsim::server

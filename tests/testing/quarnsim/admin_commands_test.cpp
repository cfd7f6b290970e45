// The administrative commands a migration runs: user write blocking and its bypass privilege, connectionStatus with
// the privileges the users' roles give, serverStatus operation counters, hostInfo, getDefaultRWConcern and the
// members' addresses in replSetGetStatus.
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Starts a simulator with authentication on and four users, so that tests can compare what each
// user's roles allow.
class AdminCommands : public TextSimTest {
 protected:
  void SetUp() override {
    StartOptions o = ReplSet();
    o.server.authEnabled = true;
    // A role without @ belongs to admin and "readWrite@db" to db, while a user with no roles
    // listed gets the root role, as the connectionStatus cases show. sync differs from manager
    // only by restore, which is what brings the bypass.
    o.server.users = {PlainUser("root", {}), PlainUser("manager", {"clusterManager"}),
                      PlainUser("app", {"readWrite@db"}), PlainUser("sync", {"clusterManager", "restore"})};
    sim = StartSim(std::move(o));
    // A failure here is fatal to SetUp, so the test body does not run without a simulator.
    ASSERT_TRUE(sim);
  }
  // A connection authenticated as the user (none for an empty name).
  std::unique_ptr<RawClient> as(const std::string& user) { return ConnectAs(sim->port(), user); }
};

struct PrivilegeCase {
  const char* user;
  const char* roles;          // rendered authenticatedUserRoles
  bool mayBlock;              // the cluster privilege holds setUserWriteBlockMode
  bool mayBypass;             // ... and bypassWriteBlockingMode
  const char* firstResource;  // the first privilege's resource
};

TEST_F(AdminCommands, ConnectionStatusListsTheRolesPrivileges) {
  const std::vector<PrivilegeCase> cases = {
      {"root", "[ { role: \"root\", db: \"admin\" } ]", true, true, "{ cluster: true }"},
      {"manager", "[ { role: \"clusterManager\", db: \"admin\" } ]", true, false, "{ cluster: true }"},
      {"sync", "[ { role: \"clusterManager\", db: \"admin\" }, { role: \"restore\", db: \"admin\" } ]", true, true,
       "{ cluster: true }"},
      {"app", "[ { role: \"readWrite\", db: \"db\" } ]", false, false, "{ db: \"db\", collection: \"\" }"},
  };
  for (const PrivilegeCase& k : cases) {
    SCOPED_TRACE(k.user);
    auto c = as(k.user);
    Value r = RunText(*c, "admin", "{connectionStatus: 1, showPrivileges: true}");
    EXPECT_EQ(RenderAt(r, "authInfo.authenticatedUsers"),
              std::string("[ { user: \"") + k.user + "\", db: \"admin\" } ]");
    EXPECT_EQ(RenderAt(r, "authInfo.authenticatedUserRoles"), k.roles);
    EXPECT_EQ(RenderAt(r, "authInfo.authenticatedUserPrivileges.0.resource"), k.firstResource);
    // Only the first privilege is searched. For root, manager and sync it is the cluster resource;
    // for app it is a database, so neither action is expected there. The quotes in the search keep
    // a longer action name from matching.
    std::string actions = RenderAt(r, "authInfo.authenticatedUserPrivileges.0.actions");
    EXPECT_EQ(actions.find("\"setUserWriteBlockMode\"") != std::string::npos, k.mayBlock) << actions;
    EXPECT_EQ(actions.find("\"bypassWriteBlockingMode\"") != std::string::npos, k.mayBypass) << actions;
    // Without showPrivileges only users and roles.
    Value plain = RunText(*c, "admin", "{connectionStatus: 1}");
    // The field is left out entirely, not sent as an empty list.
    EXPECT_EQ(RenderAt(plain, "authInfo.authenticatedUserPrivileges"), "<missing>");
  }
  // Before authenticating: nobody, nothing.
  auto anonymous = as("");
  // An unauthenticated client still gets all three lists, each of them empty.
  Value r = RunText(*anonymous, "admin", "{connectionStatus: 1, showPrivileges: true}");
  EXPECT_EQ(RenderAt(r, "authInfo"),
            "{ authenticatedUsers: [], authenticatedUserRoles: [], authenticatedUserPrivileges: [] }");
}

TEST_F(AdminCommands, UserWriteBlockingAndItsBypass) {
  auto root = as("root"), manager = as("manager"), app = as("app"), sync = as("sync");
  // The rows depend on their order: the block set by manager holds until sync lifts it. Before
  // that, error 13 answers both a user without the privilege and the command sent to a database
  // other than admin, while a missing global and one of the wrong type have codes of their own.
  // During the block manager is refused too, because being able to set it does not include
  // bypassing it, and a write to the admin database goes through.
  ExpectOutcomes({
      {app.get(), "admin", "{setUserWriteBlockMode: 1, global: true}", "error 13"},
      {manager.get(), "db", "{setUserWriteBlockMode: 1, global: true}", "error 13"},
      {manager.get(), "admin", "{setUserWriteBlockMode: 1}", "error 40414"},
      {manager.get(), "admin", "{setUserWriteBlockMode: 1, global: 'yes'}", "error 14"},
      {manager.get(), "admin", "{setUserWriteBlockMode: 1, global: true}", "ok"},
      // Blocked: user writes fail unless the user may bypass the block; reads go on.
      {app.get(), "db", "{insert: 'c', documents: [{_id: 1}]}", "error 371"},
      {manager.get(), "db", "{create: 'd'}", "error 371"},
      {app.get(), "db", "{update: 'c', updates: [{q: {}, u: {$set: {a: 1}}}]}", "error 371"},
      {app.get(), "db", "{delete: 'c', deletes: [{q: {}, limit: 0}]}", "error 371"},
      {app.get(), "db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}", "error 371"},
      {manager.get(), "admin", "{renameCollection: 'db.c', to: 'db.e'}", "error 371"},
      {sync.get(), "db", "{insert: 'c', documents: [{_id: 1}]}", "ok"},
      {root.get(), "db", "{insert: 'c', documents: [{_id: 2}]}", "ok"},
      {app.get(), "db", "{find: 'c'}", "ok"},
      {app.get(), "admin", "{insert: 'notes', documents: [{_id: 1}]}", "ok"},
      {sync.get(), "admin", "{setUserWriteBlockMode: 1, global: false}", "ok"},
      {app.get(), "db", "{insert: 'c', documents: [{_id: 3}]}", "ok"},
  });
  // Document 1 is from sync, 2 from root and 3 from app after the block was lifted. app's first
  // insert of _id 1 was refused, so sync could use that id.
  EXPECT_EQ(RenderAt(RunText(*root, "db", "{count: 'c'}"), "n"), "3");
}

TEST(UserWriteBlocking, WithoutAuthenticationEveryClientBypasses) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  EXPECT_EQ(RenderAt(RunText(c, "admin", "{setUserWriteBlockMode: 1, global: true}"), "ok"), "1.0");
  EXPECT_EQ(RenderAt(RunText(c, "db", "{insert: 'c', documents: [{_id: 1}]}"), "n"), "1");
  // The bypass does not come from listed privileges here: the list is empty, and the insert above
  // still worked.
  EXPECT_EQ(RenderAt(RunText(c, "admin", "{connectionStatus: 1, showPrivileges: true}"),
                     "authInfo.authenticatedUserPrivileges"),
            "[]");
}

TEST(ServerStatus, CountsTheOperations) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  // The counts below are exact, so these must be the only such operations on a newly started
  // simulator.
  RunText(c, "db", "{insert: 'c', documents: [{_id: 1}, {_id: 2}, {_id: 3}]}");
  RunText(c, "db", "{update: 'c', updates: [{q: {_id: 1}, u: {$set: {a: 1}}}, {q: {_id: 2}, u: {$set: {a: 1}}}]}");
  RunText(c, "db", "{delete: 'c', deletes: [{q: {_id: 3}, limit: 1}]}");
  RunText(c, "db", "{find: 'c'}");
  Value r = RunText(c, "admin", "{serverStatus: 1}");
  // Three documents sent in one command count as three inserts, and two statements in one update
  // command as two updates; counting commands would give 1 for each.
  EXPECT_EQ(RenderAt(r, "opcounters.insert"), "3");
  // The rendered 3 carries no type mark, so the 64-bit type is checked separately.
  EXPECT_EQ(r.get("opcounters")->get("insert")->type, storage::Type::kInt64);
  EXPECT_EQ(RenderAt(r, "opcounters.update"), "2");
  EXPECT_EQ(RenderAt(r, "opcounters.delete"), "1");
  EXPECT_EQ(RenderAt(r, "opcounters.query"), "1");
  EXPECT_EQ(RenderAt(r, "version"), "\"7.0.13\"");
  EXPECT_EQ(RenderAt(r, "host"), "\"" + sim->address() + "\"");
}

TEST(HostInfoAndDefaults, ReplyShapes) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  Value h = RunText(c, "admin", "{hostInfo: 1}");
  EXPECT_EQ(RenderAt(h, "ok"), "1.0");
  // Checks shape only: the three sections must be documents, whatever host name and system type
  // they carry.
  for (const char* section : {"system", "os", "extra"}) EXPECT_TRUE(h.get(section) && h.get(section)->isDoc());
  EXPECT_EQ(h.get("system")->get("hostname")->type, storage::Type::kString);
  EXPECT_EQ(h.get("os")->get("type")->type, storage::Type::kString);

  Value d = RunText(c, "admin", "{getDefaultRWConcern: 1}");
  EXPECT_EQ(RenderAt(d, "defaultReadConcern"), "{ level: \"local\" }");
  EXPECT_EQ(RenderAt(d, "defaultWriteConcern"), "{ w: \"majority\", wtimeout: 0 }");
  for (const char* key : {"localUpdateWallClockTime", "updateWallClockTime"}) {
    ASSERT_NE(d.get(key), nullptr) << key;
    EXPECT_EQ(d.get(key)->type, storage::Type::kDateTime) << key;
  }
  // The same command sent to a database other than admin is refused.
  EXPECT_EQ(RenderAt(RunText(c, "db", "{getDefaultRWConcern: 1}"), "code"), "13");
}

TEST(ReplSetGetStatus, MembersCarryTheirAddress) {
  auto set = StartSet(2);
  ASSERT_TRUE(set);
  RawClient c(set->member(0).port());
  Value r = RunText(c, "admin", "{replSetGetStatus: 1}");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Entry i must describe the address at index i, although member 0 alone is asked. The ip field
    // holds the host without a port.
    std::string at = "members." + std::to_string(i) + ".";
    EXPECT_EQ(RenderAt(r, at + "name"), "\"" + set->addresses()[static_cast<size_t>(i)] + "\"");
    EXPECT_EQ(RenderAt(r, at + "ip"), "\"127.0.0.1\"");
  }
}

}  // namespace
}  // namespace quarnsim::testing

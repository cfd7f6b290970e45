/*
 * Tests the failCommand failpoint along two routes. Some cases start a simulated server, configure
 * it over the wire or directly through sim->failPoints(), and judge it by what a RawClient gets
 * back. The others work on a bare server::FailPoints, calling Configure and then CheckFailCommand
 * with no connection involved. The failpoint counts the commands it matches, so the order of
 * commands within a test is part of what is checked: a command that wrongly used up a count would
 * change the result of a later one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace quarnsim::testing {
namespace {

// Takes the mode as a sub-document, which fits {times: n} and {skip: n}. The string modes
// "alwaysOn" and "off" cannot go through here, so the tests build those commands by hand.
base::Buffer failCommand(const base::Buffer& mode, const base::Buffer& data) {
  return Doc().String("configureFailPoint", "failCommand").Sub("mode", mode).Sub("data", data).Build();
}

TEST(FailPoints, TimesLabelsAndOff) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  auto set = c.Command("admin",
                       failCommand(Doc().Int32("times", 2).Build(), Doc()
                                                                        .Strings("failCommands", {"ping", "buildInfo"})
                                                                        .Int32("errorCode", 91)
                                                                        .Strings("errorLabels", {"RetryableWriteError"})
                                                                        .Build()));
  ASSERT_TRUE(set);
  ASSERT_EQ(Ok(*set), 1.0) << Str(*set, "errmsg");
  // Both listed commands draw on one shared count of 2: the ping in round 0 leaves 1, the
  // buildInfo in round 1 leaves 0, and so the ping after the loop must succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Command("admin", Doc().Int32(i == 0 ? "ping" : "buildInfo", 1).Build());
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), 91);
    // The failpoint was given only the number 91, so the server has to supply the matching name
    // itself.
    EXPECT_EQ(Str(*r, "codeName"), "ShutdownInProgress");
    auto labels = Field(*r, "errorLabels").Array().Values();
    ASSERT_TRUE(labels.ok());
    ASSERT_EQ(labels->size(), 1u);
    EXPECT_EQ((*labels)[0].StringValue(), "RetryableWriteError");
    // Comparing the whole key list pins the order of the fields and rules out extra ones. It also
    // shows that an injected error still carries the two time fields at its end.
    EXPECT_EQ(r->keys(), (std::vector<std::string>{"ok", "errmsg", "code", "codeName", "errorLabels", "$clusterTime",
                                                   "operationTime"}));
  }
  EXPECT_TRUE(Pings(c));

  // alwaysOn until turned off; commands not listed are untouched; configureFailPoint itself never fails.
  auto malformed = c.Command("admin", failCommand(Doc().Build(), Doc().Build()));  // an empty mode document
  // This asserts only that a reply arrived. The refusal is inside the reply, as ok: 0 with code 2.
  ASSERT_TRUE(malformed);
  EXPECT_EQ(Ok(*malformed), 0.0);
  EXPECT_EQ(Code(*malformed), 2);
  auto bad = c.Command("admin", Doc().String("configureFailPoint", "failCommand").String("mode", "sometimes").Build());
  ASSERT_TRUE(bad);
  EXPECT_EQ(Code(*bad), 2);
  // configureFailPoint is listed here on purpose. If it failed like ping does, the "off" command
  // below would come back with code 2 and the failpoint would stay on.
  auto on = c.Command(
      "admin",
      Doc()
          .String("configureFailPoint", "failCommand")
          .String("mode", "alwaysOn")
          .Sub("data", Doc().Strings("failCommands", {"ping", "configureFailPoint"}).Int32("errorCode", 2).Build())
          .Build());
  ASSERT_TRUE(on);
  ASSERT_EQ(Ok(*on), 1.0);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Command("admin", Doc().Int32("ping", 1).Build());
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), 2);
    // The data named no labels this time, so the field must be absent, not an empty array.
    EXPECT_FALSE(r->document().LookupErr("errorLabels").ok());
  }
  auto bi = c.Command("admin", Doc().Int32("buildInfo", 1).Build());
  ASSERT_TRUE(bi);
  EXPECT_EQ(Ok(*bi), 1.0);
  auto off = c.Command("admin", Doc().String("configureFailPoint", "failCommand").String("mode", "off").Build());
  ASSERT_TRUE(off);
  EXPECT_EQ(Ok(*off), 1.0);
  auto ping = c.Command("admin", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(ping);
  EXPECT_EQ(Ok(*ping), 1.0);
}

TEST(FailPoints, CloseConnectionLeavesOtherConnectionsAlone) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  RawClient other(sim->port());
  // Runs before the failpoint is set, so it proves the connection works without spending the
  // single count.
  ASSERT_TRUE(other.Command("admin", Doc().Int32("ping", 1).Build()));
  sim->failPoints().Configure(failCommand(
      Doc().Int32("times", 1).Build(), Doc().Strings("failCommands", {"ping"}).Bool("closeConnection", true).Build()));
  RawClient c(sim->port());
  // Uses Send and not Command because no reply is expected, only the close. This ping takes the
  // one count, so the later ping on the other connection must go through.
  ASSERT_TRUE(c.Send(RawClient::Msg(1, WithDb(Doc().Int32("ping", 1).Build(), "admin"))));
  EXPECT_TRUE(c.WaitClosed());
  auto r = other.Command("admin", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(r);
  EXPECT_EQ(Ok(*r), 1.0);
}

TEST(FailPoints, BlockWriteConcernErrorAndAppName) {
  // The sleeper below captures mu and blocked by reference. Both are declared before sim, and
  // locals are destroyed in reverse order, so they outlive the server that calls it.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> blocked;
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  // Records the requested delay and returns at once, so the test needs no real wait and can
  // compare the exact duration.
  sim->state().setSleeper([&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    blocked.push_back(d);
  });
  // Kept in a variable because the reply's writeConcernError is later compared with it byte for
  // byte.
  base::Buffer wce = Doc().Int32("code", 64).String("errmsg", "waiting for replication timed out").Build();
  auto set =
      sim->failPoints().Configure(failCommand(Doc().Int32("times", 1).Build(), Doc()
                                                                                   .Strings("failCommands", {"ping"})
                                                                                   .Bool("blockConnection", true)
                                                                                   .Int32("blockTimeMS", 250)
                                                                                   .Sub("writeConcernError", wce)
                                                                                   .String("appName", "migrator")
                                                                                   .Build()));
  ASSERT_TRUE(set.ok());

  // This client has announced no application name, so its ping must pass without using the single
  // count. Otherwise the ping from the "migrator" connection would find the failpoint already
  // spent.
  RawClient anon(sim->port());
  auto r0 = anon.Command("admin", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(r0);
  EXPECT_FALSE(r0->document().LookupErr("writeConcernError").ok());  // another application

  RawClient c(sim->port());
  // The application name reaches the server in hello, so this has to come before the ping. hello
  // is not in failCommands and leaves the count alone.
  ASSERT_TRUE(
      c.Command("admin", Doc()
                             .Int32("hello", 1)
                             .Sub("client", Doc().Sub("application", Doc().String("name", "migrator").Build()).Build())
                             .Build()));
  auto r = c.Command("admin", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(r);
  // With no errorCode configured the command itself still succeeds, and the write concern error
  // travels beside ok: 1.
  EXPECT_EQ(Ok(*r), 1.0);
  auto got = Field(*r, "writeConcernError").Document();
  EXPECT_EQ(base::Buffer(got.bytes().begin(), got.bytes().end()), wce);
  EXPECT_EQ(r->keys(), (std::vector<std::string>{"writeConcernError", "ok", "$clusterTime", "operationTime"}));
  {
    std::lock_guard lock(mu);
    // Exactly one entry shows that neither the anonymous ping nor the hello was delayed.
    EXPECT_EQ(blocked, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)}));
  }
  auto again = c.Command("admin", Doc().Int32("ping", 1).Build());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->document().LookupErr("writeConcernError").ok());
}

// A namespace in the data limits the failpoint to the commands on that collection (or database, for a command
// that names no collection); the others pass and do not use up its times.
TEST(FailPoints, NamespaceLimitsTheCommandsThatFail) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto set = sim->failPoints().Configure(failCommand(
      Doc().Int32("times", 1).Build(),
      Doc().Strings("failCommands", {"find", "ping"}).Int32("errorCode", 237).String("namespace", "db.b").Build()));
  ASSERT_TRUE(set.ok());
  RawClient c(sim->port());
  // Folds a reply into one number: -1 for no reply, 0 for success, otherwise the error code. It
  // uses EXPECT_TRUE because the ASSERT macros return without a value, which a lambda returning
  // int does not allow.
  auto find = [&](const std::string& db, const std::string& coll) {
    auto r = c.Command(db, Doc().String("find", coll).Build());
    EXPECT_TRUE(r);
    return !r ? -1 : Ok(*r) == 1.0 ? 0 : Code(*r);
  };
  auto ping = [&](const std::string& db) {
    auto r = c.Command(db, Doc().Int32("ping", 1).Build());
    EXPECT_TRUE(r);
    return !r ? -1 : Ok(*r) == 1.0 ? 0 : Code(*r);
  };
  // None of these three matches "db.b": the first differs in collection, the second in database,
  // and ping names no collection. Had one of them used the single count, the first find on db.b
  // would give 0 and not 237.
  EXPECT_EQ(find("db", "a"), 0);
  EXPECT_EQ(find("other", "b"), 0);
  EXPECT_EQ(ping("db"), 0);
  EXPECT_EQ(find("db", "b"), 237);
  EXPECT_EQ(find("db", "b"), 0);

  // A command without a collection is matched by its database.
  ASSERT_TRUE(sim->failPoints()
                  .Configure(failCommand(Doc().Int32("times", 1).Build(), Doc()
                                                                             .Strings("failCommands", {"ping"})
                                                                             .Int32("errorCode", 237)
                                                                             .String("namespace", "db")
                                                                             .Build()))
                  .ok());
  EXPECT_EQ(ping("admin"), 0);
  EXPECT_EQ(ping("db"), 237);
}

TEST(FailPoints, BlocksAreHeldToTenMinutes) {
  // Each pair is the time asked for and the time kept, in milliseconds. 600000 is ten minutes, so
  // 600001 and the largest int64 both come back as 600000, while 0 is kept and still yields a
  // block value.
  for (const auto& [asked, held] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 0}, {600000, 600000}, {600001, 600000}, {std::numeric_limits<int64_t>::max(), 600000}}) {
    // A new object for each row, so that no count or setting carries over from the row before.
    server::FailPoints fp;
    ASSERT_TRUE(fp.Configure(failCommand(Doc().Int32("times", 1).Build(), Doc()
                                                                              .Strings("failCommands", {"ping"})
                                                                              .Bool("blockConnection", true)
                                                                              .Int64("blockTimeMS", asked)
                                                                              .Build()))
                    .ok());
    auto a = fp.CheckFailCommand("ping", "");
    ASSERT_TRUE(a && a->block) << asked;
    EXPECT_EQ(a->block->count(), held) << asked;
  }
}

TEST(FailPoints, ConfigurationErrors) {
  server::FailPoints fp;
  struct Case {
    std::string name;
    base::Buffer cmd;
  };
  // Each row should be refused with code 2. The first gives the failpoint's name as a number, and
  // the others leave out or mistype one part. All rows share fp, so the skip check below also runs
  // after these refusals.
  for (const Case& k : std::vector<Case>{
           {"no name", Doc().Int32("configureFailPoint", 1).String("mode", "off").Build()},
           {"no mode", Doc().String("configureFailPoint", "failCommand").Build()},
           {"negative times",
            failCommand(Doc().Int32("times", -1).Build(), Doc().Strings("failCommands", {"x"}).Build())},
           {"no commands", failCommand(Doc().Int32("times", 1).Build(), Doc().Int32("errorCode", 1).Build())},
           {"commands not strings",
            failCommand(Doc().Int32("times", 1).Build(), Doc().Docs("failCommands", {Doc().Build()}).Build())},
           {"labels not array", failCommand(Doc().Int32("times", 1).Build(),
                                            Doc().Strings("failCommands", {"x"}).String("errorLabels", "L").Build())},
           {"negative block", failCommand(Doc().Int32("times", 1).Build(),
                                          Doc().Strings("failCommands", {"x"}).Int32("blockTimeMS", -5).Build())},
       }) {
    auto r = fp.Configure(k.cmd);
    EXPECT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error()->code, 2) << k.name;
  }
  // Skip mode lets the first matches through.
  ASSERT_TRUE(fp.Configure(failCommand(Doc().Int32("skip", 2).Build(),
                                       Doc().Strings("failCommands", {"find"}).Int32("errorCode", 7).Build()))
                  .ok());
  // With skip 2 the finds here count as first and second and pass. The insert between them is not
  // listed and must not count; if it did, the second find would already fail. The third find then
  // fails, and so does the one after it.
  EXPECT_FALSE(fp.CheckFailCommand("find", ""));
  EXPECT_FALSE(fp.CheckFailCommand("insert", ""));
  EXPECT_FALSE(fp.CheckFailCommand("find", ""));
  auto a = fp.CheckFailCommand("find", "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->errorCode, 7);
  EXPECT_TRUE(fp.CheckFailCommand("find", ""));
  // The skips are used up by now, so without the reset the next find would fail too.
  fp.Reset();
  EXPECT_FALSE(fp.CheckFailCommand("find", ""));
}

}  // namespace
}  // namespace quarnsim::testing

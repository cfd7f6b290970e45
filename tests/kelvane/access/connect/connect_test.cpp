// Connecting a client: the ping under the retry policy (transient failures retried, others not), and passwords
// kept out of every log line and error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "kelvane/access/access_fixture.h"
#include "kelvane/access/connect/connect.h"

namespace kelvane::access::connect {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;
using access::testing::LoggedCtx;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds the log, the clock and the clients of a test. Tests connect through connect(), which
// remembers each client so that TearDown can disconnect it even after a failed assertion.
class Connect : public ::testing::Test {
 protected:
  // A context whose clock moves by itself when the retryer waits, so that back-offs cost no time.
  opcontext::C fastRetries() {
    // Without this a back-off would wait for a clock that nobody moves, and the test would hang.
    clock_.SetAutoAdvance(true);
    return opcontext::New(base::Context::Background(clock_), nullptr, lc_.log, lc_.flags,
                          "kelvane_reserved_for_internal_use", "");
  }
  // Goes the way of the program: the string becomes options, then the ping runs under a retryer
  // with the given limit. A refused string returns before any connection is tried.
  std::pair<std::shared_ptr<quarn::Client>, LabeledError> connect(const opcontext::C& ctx, const std::string& uri,
                                                                  base::Duration limit = std::chrono::seconds(60)) {
    auto [opts, err] = newClientOptions(ctx, uri, util::dbtypes::Source, "id", "uuid");
    if (err) return {nullptr, err};
    auto out = NewConnectedClient(ctx, opts, retry::Retryer::New(limit));
    if (out.first) clients_.push_back(out.first);
    return out;
  }
  void TearDown() override {
    // The tests keep their cluster in a local variable, so it is already gone here; the result of
    // disconnecting is therefore dropped.
    for (auto& c : clients_) (void)c->Disconnect(base::Context::Background());
  }

  LoggedCtx lc_;
  base::FakeClock clock_;
  // Declared last, so the clients are released before the clock and the log they may still refer
  // to.
  std::vector<std::shared_ptr<quarn::Client>> clients_;
};

// The expected pings follow from the failpoint. Code 6 failing twice gives fail, fail, success,
// which is 3 pings. Code 2 failing once gives 1 ping, although a second try would have succeeded.
TEST_F(Connect, ThePingRetriesTransientFailuresOnly) {
  auto cluster = testsupport::Cluster::Start({}).value();
  opcontext::C ctx = fastRetries();
  struct Case {
    const char* name;
    int32_t code;
    int times;
    bool connected;
    size_t pings;
  } cases[] = {
      {"transient twice", 6, 2, true, 3},
      {"not transient", 2, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one cluster and one log. Clearing the received commands and marking the log
    // keeps the first case's pings out of the second case's counts.
    cluster->ClearReceived();
    lc_.Mark();
    ASSERT_TRUE(cluster->FailCommand({"ping"}, bp::D{{"errorCode", c.code}}, c.times).ok());
    auto [client, err] = connect(ctx, cluster->ConnectionString());
    EXPECT_EQ(client != nullptr, c.connected);
    EXPECT_EQ(cluster->Received("ping").size(), c.pings);
    auto tries = lc_.LinesWithMessage("Trying operation.");
    // Each attempt writes its own line, the first one included, so lines and pings must agree.
    ASSERT_EQ(tries.size(), c.pings);
    for (const auto& t : tries) {
      EXPECT_EQ(t["level"], "info");
      EXPECT_EQ(t["operationDescription"],
                "Pinging deployment at " + cluster->ConnectionString() + " to establish initial connection.");
    }
    if (!c.connected) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Error(), StartsWith("failed to connect to server: "));
    }
    cluster->ClearFailPoints();
  }
}

TEST_F(Connect, TransientFailuresPastTheLimitEndTheConnection) {
  auto cluster = testsupport::Cluster::Start({}).value();
  opcontext::C ctx = fastRetries();
  // A count of -1 keeps the failpoint active for every ping, so only the limit can end the
  // retries. The ten seconds pass on the fake clock.
  ASSERT_TRUE(cluster->FailCommand({"ping"}, bp::D{{"errorCode", 6}}, -1).ok());
  auto [client, err] = connect(ctx, cluster->ConnectionString(), std::chrono::seconds(10));
  EXPECT_EQ(client, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), StartsWith("failed to connect to server: retryable function for `Pinging deployment at "));
  EXPECT_THAT(err.Error(), HasSubstr("did not succeed after"));
  // The exact number depends on the back-off, so the test only asks for more than one.
  EXPECT_GT(cluster->Received("ping").size(), 1u);
}

TEST_F(Connect, NoPasswordReachesALogLineOrAnError) {
  const std::string password = "Pa55-w0rd-never-shown";
  auto cluster =
      testsupport::Cluster::Start({.users = {{.db = "admin", .name = "alice", .password = password}}}).value();
  opcontext::C ctx = lc_.Make();

  // A right password, then a wrong one (whose failure is reported), then refused strings that carry one.
  auto [good, gerr] = connect(ctx, cluster->ConnectionStringAs("alice", password, "authSource=admin"));
  ASSERT_TRUE(good) << gerr.Error();
  // Runs a real command over the authenticated client, so the log searched below also covers use
  // after the connection.
  ASSERT_TRUE(good->Database("db").Collection("c").InsertOne(ctx.Context(), bp::D{{"_id", 1}}).Err.IsNil());
  // The wrong password contains the right one, so the same search finds either. A limit of zero
  // seconds leaves no time for retries.
  auto [bad, berr] =
      connect(ctx, cluster->ConnectionStringAs("alice", password + "x", "authSource=admin"), std::chrono::seconds(0));
  EXPECT_EQ(bad, nullptr);
  ASSERT_TRUE(berr);
  std::vector<std::string> errors = {berr.Error()};
  for (const std::string& query :
       std::vector<std::string>{"w=1", "readPreference=secondary", "proxyPassword=" + password}) {
    auto [opts, err] = newClientOptions(ctx, cluster->ConnectionStringAs("alice", password, query),
                                        util::dbtypes::Destination, "id", "uuid");
    if (err) errors.push_back(err.Error());
  }
  // The failed login and the first two queries must give errors; the proxyPassword string counts
  // only if it is refused. The minimum keeps the loop below from passing on too few messages.
  ASSERT_GE(errors.size(), 3u);
  for (const std::string& e : errors) EXPECT_THAT(e, Not(HasSubstr(password))) << e;

  std::vector<std::string> lines = lc_.writer->Lines();
  ASSERT_FALSE(lines.empty());
  // Guards against an empty success: a log that never named the deployment would pass the search
  // too. At least one line must show the user with the password replaced.
  bool redactedPing = false;
  for (const std::string& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr(password))) << l;
    redactedPing = redactedPing || l.find("alice:<REDACTED>@") != std::string::npos;
  }
  EXPECT_TRUE(redactedPing) << "the ping's description names the deployment with the password replaced";
}

}  // namespace
}  // namespace kelvane::access::connect

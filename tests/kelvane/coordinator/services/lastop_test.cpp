/*
 * Checks the fetching of a cluster's last operation time by writing a note into its oplog, against
 * a simulated source that records the commands it receives. The free function is tested for the
 * command it builds, for the time it returns and for when it retries. The service around it is
 * tested for its states: it can be run once, stopped once, and not started again.
 */
#include "kelvane/coordinator/lastop/lastop.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::lastop {
namespace {

namespace bp = quarn::bson::primitive;

class LastOpTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { StartClusters(); }

  // The appendOplogNote commands the source received, as documents.
  std::vector<quarn::bson::Raw> Notes() {
    // The received bodies are copied into raw documents, in order of arrival. A command that the
    // server was told to fail is listed too, which is how the retry test counts attempts.
    std::vector<quarn::bson::Raw> out;
    for (const auto& c : clusters->source->Received("appendOplogNote")) out.emplace_back(c.body);
    return out;
  }
  void WaitForNotes(size_t n) {
    while (Notes().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Allows far more time than one retry needs, so the retry test turns on the kind of error and
  // not on the time running out.
  const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
};

TEST_F(LastOpTest, NoteCommandAndTime) {
  auto [first, err] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, std::nullopt, true);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_GT(first.T, 0u);
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Lookup("appendOplogNote").Int32(), 1);
  EXPECT_EQ(notes[0].Lookup("data").Document().String(), R"({"kelvane": "last op fetching"})");
  // No maximum was given, so the field must be left out altogether.
  EXPECT_FALSE(notes[0].LookupErr("maxClusterTime").ok());

  // A maximum already reached: the server answers StaleClusterTime, whose reply still carries the time.
  auto [second, err2] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, first, true);
  ASSERT_FALSE(err2) << err2.Error();
  // The pair compares seconds first and then increments. Equality is allowed because a refused
  // note need not move the time on.
  EXPECT_GE(std::pair(second.T, second.I), std::pair(first.T, first.I));
  notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].Lookup("maxClusterTime").Timestamp(), std::pair(first.T, first.I));
}

TEST_F(LastOpTest, LockFailedRetriedOnlyWithTheFlag) {
  // The server fails only the next such command, so a retry succeeds: one failed note and one good
  // one make the 2 expected below.
  ASSERT_TRUE(clusters->source->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t{107}}}, 1).ok());
  auto [ts, err] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, std::nullopt, true);
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(Notes().size(), 2u);

  ASSERT_TRUE(clusters->source->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t{107}}}, 1).ok());
  auto [none, refused] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, std::nullopt, false);
  ASSERT_TRUE(refused);
  // Searching backwards from position 0 makes this a prefix check; the server's own text after the
  // prefix is left open.
  EXPECT_EQ(refused.Error().rfind("failed to run appendOplogNote command on the source cluster: ", 0), 0u)
      << refused.Error();
  // Two notes from the first half plus a single attempt here. A 4 would mean that the error was
  // retried without the flag.
  EXPECT_EQ(Notes().size(), 3u);
}

// The order of the calls is the test, since each one depends on the state left by the one before.
TEST_F(LastOpTest, ServiceStates) {
  Service svc(retryer, source);
  EXPECT_EQ(svc.Stop(lc.Make()).Error(), "Last Op Fetching Service didn\u2019t start yet");

  auto [canceled, cancel] = lc.Make().WithCancel();
  cancel(nullptr);
  // Refused before the service counts as started, which is why the next Run with a live context
  // still succeeds.
  labelederror::LabeledError err = svc.Run(canceled);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Last Op Fetching Service cannot be run with a canceled context: context canceled");
  EXPECT_FALSE(svc.IsRunning());

  ASSERT_FALSE(svc.Run(lc.Make()));
  EXPECT_TRUE(svc.IsRunning());
  EXPECT_EQ(svc.Run(lc.Make()).Error(), "cannot run the Last Op Fetching Service because it already started");
  ASSERT_FALSE(svc.Stop(lc.Make()));
  EXPECT_FALSE(svc.IsRunning());
  EXPECT_EQ(svc.Stop(lc.Make()).Error(), "Last Op Fetching Service is already stopped");
  // Stopping does not reset the service: a later Run gets the same refusal as one on a running
  // service.
  EXPECT_EQ(svc.Run(lc.Make()).Error(), "cannot run the Last Op Fetching Service because it already started");
  EXPECT_FALSE(svc.IsRunning());
}

}  // namespace
}  // namespace kelvane::lastop

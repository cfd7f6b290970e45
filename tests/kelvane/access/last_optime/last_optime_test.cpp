#include "kelvane/access/last_optime/last_optime.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane::access::last_optime {
namespace {

namespace bp = quarn::bson::primitive;

class LastOpTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { StartClusters(); }

  // The appendOplogNote commands the source received, as documents.
  std::vector<quarn::bson::Raw> Notes() {
    std::vector<quarn::bson::Raw> out;
    for (const auto& c : clusters->source->Received("appendOplogNote")) out.emplace_back(c.body);
    return out;
  }
  void WaitForNotes(size_t n) {
    while (Notes().size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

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
  EXPECT_FALSE(notes[0].LookupErr("maxClusterTime").ok());

  // A maximum already reached: the server answers StaleClusterTime, whose reply still carries the time.
  auto [second, err2] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, first, true);
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_GE(std::pair(second.T, second.I), std::pair(first.T, first.I));
  notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].Lookup("maxClusterTime").Timestamp(), std::pair(first.T, first.I));
}

TEST_F(LastOpTest, LockFailedRetriedOnlyWithTheFlag) {
  ASSERT_TRUE(clusters->source->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t{107}}}, 1).ok());
  auto [ts, err] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, std::nullopt, true);
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(Notes().size(), 2u);

  ASSERT_TRUE(clusters->source->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t{107}}}, 1).ok());
  auto [none, refused] = GetLastOpTimeAndSyncShardClusterTime(lc.Make(), retryer, source, std::nullopt, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Error().rfind("failed to run appendOplogNote command on the source cluster: ", 0), 0u)
      << refused.Error();
  EXPECT_EQ(Notes().size(), 3u);
}

TEST_F(LastOpTest, ServiceStates) {
  Service svc(retryer, source);
  EXPECT_EQ(svc.Stop(lc.Make()).Error(), "Last Op Fetching Service didn\u2019t start yet");

  auto [canceled, cancel] = lc.Make().WithCancel();
  cancel(nullptr);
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
  EXPECT_EQ(svc.Run(lc.Make()).Error(), "cannot run the Last Op Fetching Service because it already started");
  EXPECT_FALSE(svc.IsRunning());
}

// The loop on a manual clock: Advance fires the wait's timer on the test thread, so once it returns the old
// timer is gone and a pending timer again means the loop has finished the update that followed it.
class LastOpLoopTest : public LastOpTest {
 protected:
  std::pair<uint32_t, uint32_t> Stored(const Service& svc) {
    std::optional<Timestamp> t = svc.GetLastOpTime();
    return t ? std::pair(t->T, t->I) : std::pair(0u, 0u);
  }
  // Moves the clock and waits for the loop to be waiting again.
  void Tick(base::Duration d) {
    clock.Advance(d);
    clock.BlockUntilPendingTimers(1);
  }
  // Waits (boundedly) for the loop to drop its timer, as it does when it leaves.
  bool WaitNoTimer() {
    for (int i = 0; i < 10000 && clock.PendingTimers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock.PendingTimers() == 0;
  }

  base::FakeClock clock;
};

TEST_F(LastOpLoopTest, UpdatesAtOnceThenOneIntervalAfterEachUpdate) {
  auto svc = std::make_unique<Service>(retryer, source, clock, std::chrono::seconds(1));
  ASSERT_FALSE(svc->Run(lc.Make()));
  clock.BlockUntilPendingTimers(1);  // the first update ran before any time passed
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_FALSE(Notes()[0].LookupErr("maxClusterTime").ok());
  const auto first = Stored(*svc);
  EXPECT_GT(first.first, 0u);
  EXPECT_EQ(lc.LinesWithMessage("Last Op Fetching Service will fetch the source cluster's last operation time every 1s.").size(), 1u);

  // Not due yet: nothing runs.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(Notes().size(), 1u);

  // Due: the next update asks for the time already seen as its maximum.
  Tick(std::chrono::milliseconds(1));
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].Lookup("maxClusterTime").Timestamp(), first);
  EXPECT_GE(Stored(*svc), first);

  Tick(std::chrono::seconds(1));
  EXPECT_EQ(Notes().size(), 3u);

  // Stop ends the loop: its timer is dropped and later time moves nothing.
  ASSERT_FALSE(svc->Stop(lc.Make()));
  ASSERT_TRUE(WaitNoTimer());
  const auto last = Stored(*svc);
  svc.reset();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Notes().size(), 3u);
  auto bye = lc.LinesWithMessage("Stopping the Last Op Fetching Service.");
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(bye[0]["lastStoredOpTime"]["T"], last.first);
  EXPECT_EQ(bye[0]["clientType"], "source");
}

TEST_F(LastOpLoopTest, FailedUpdateKeepsTheTimeAndTheLoopGoesOn) {
  Service svc(retryer, source, clock, std::chrono::seconds(1));
  ASSERT_FALSE(svc.Run(lc.Make()));
  clock.BlockUntilPendingTimers(1);
  const auto first = Stored(svc);
  ASSERT_GT(first.first, 0u);

  // A code the retryer does not retry: one attempt, logged, the stored time untouched.
  ASSERT_TRUE(clusters->source->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  Tick(std::chrono::seconds(1));
  EXPECT_EQ(Notes().size(), 2u);
  EXPECT_EQ(Stored(svc), first);
  auto failed = lc.LinesWithMessage(
      "Last Op Fetching Service failed to retrieve the source cluster's last operation time. Will try again in 1s.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["clientType"], "source");
  EXPECT_NE(failed[0]["handledError"].value("message", "").find(
                "failed to run appendOplogNote command on the source cluster"),
            std::string::npos)
      << failed[0].dump();

  // The next tick recovers.
  Tick(std::chrono::seconds(1));
  EXPECT_EQ(Notes().size(), 3u);
  EXPECT_GE(Stored(svc), first);
  EXPECT_TRUE(svc.IsRunning());
  ASSERT_FALSE(svc.Stop(lc.Make()));
}

TEST_F(LastOpLoopTest, EndOfContextLeavesTheLoopButNotTheState) {
  // Every update fails, so the stop line says no time was retrieved.
  ASSERT_TRUE(clusters->source->FailCommand({"appendOplogNote"}, bp::D{{"errorCode", int32_t{2}}}, 1000).ok());
  Service svc(retryer, source, clock, std::chrono::seconds(1));
  auto [ctx, cancel] = lc.Make().WithCancel();
  ASSERT_FALSE(svc.Run(ctx));
  clock.BlockUntilPendingTimers(1);
  EXPECT_FALSE(svc.GetLastOpTime());

  cancel(nullptr);
  ASSERT_TRUE(WaitNoTimer());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_TRUE(svc.IsRunning());
  for (int i = 0; i < 10000 && lc.LinesWithMessage("Stopping the Last Op Fetching Service. However, an operation time was never retrieved.").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto bye = lc.LinesWithMessage("Stopping the Last Op Fetching Service. However, an operation time was never retrieved.");
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(bye[0]["cause"].value("message", ""), "context canceled") << bye[0].dump();
  ASSERT_FALSE(svc.Stop(lc.Make()));
  EXPECT_FALSE(svc.IsRunning());
}

}  // namespace
}  // namespace kelvane::access::last_optime

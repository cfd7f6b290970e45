#include "verifier/controller/controller.h"

#include <gtest/gtest.h>

#include "verifier/sim_fixture.h"

namespace verifier::controller {
namespace {

using testing::D;

// A controller over one collection of a quarnsim replica set, with the auditor's exit queue; the scan's
// context runs on a fake clock, so its pauses (the retryer's, the one before a retry) last until the test
// moves the clock.
struct controllerFixture : testing::SimFixture, testing::LogFixture {
  const base::Context& ctx = root;
  std::shared_ptr<base::Chan<HasherExitedEvent>> exitCh = std::make_shared<base::Chan<HasherExitedEvent>>(0);

  std::unique_ptr<Controller> make(const std::string& name) {
    return std::make_unique<Controller>(Options{log, collOpts(name), watcher, {}, exitCh});
  }
  HasherExitedEvent nextExit() { return exitCh->Recv(base::Context::Background()).value(); }
};

TEST(Controller, IdentifiersIncreaseAndAreNeverReused) {
  controllerFixture f;
  f.insert("c", testing::Docs(0, 1));
  std::unique_ptr<Controller> a = f.make("c");
  std::unique_ptr<Controller> b = f.make("c");
  EXPECT_GT(a->ControllerID, 0u);
  EXPECT_EQ(b->ControllerID, a->ControllerID + 1);
  EXPECT_EQ(a->UUID, f.collOpts("c").CollUUID);
  EXPECT_EQ(String(HasherExitCode::ExitWithRetry), "ExitWithRetry");
  EXPECT_EQ(String(static_cast<HasherExitCode>(4)), "HasherExitCode(4)");
}

// Scan, stream and finish: the aggregator ends with the scanned documents and the changes after them.
TEST(Controller, ScanThenStreamThenFinish) {
  controllerFixture f;
  std::vector<D> docs = testing::Docs(0, 250);
  f.insert("c", docs);
  std::unique_ptr<Controller> c = f.make("c");
  c->StartComponents(f.ctx, f.clusterTime());
  // An event while the scan runs is kept: it deletes a scanned document.
  std::vector<uint8_t> dk = testing::Bytes(D{{"_id", 3}});
  verifier::events::CRUDEvent del(verifier::digest::NewKeyFromDocKey(testing::DocOf(dk), false).value(), c->UUID,
                          verifier::events::CRUDType::Delete, {}, {});
  ASSERT_FALSE(c->HandleCRUDEvent(f.ctx, del));
  HasherExitedEvent exit = f.nextExit();
  EXPECT_EQ(exit.ExitCode, HasherExitCode::ExitSuccess);
  EXPECT_EQ(exit.ControllerID, c->ControllerID);
  EXPECT_EQ(exit.CollUUID, c->UUID);
  ASSERT_FALSE(c->StartStreamHashing(f.ctx));
  ASSERT_FALSE(c->FinishHashing());
  std::map<std::string, uint64_t> want = testing::Digests(docs);
  want.erase(del.Key.String());
  EXPECT_EQ(testing::Contents(c->Aggregator()), want);
  EXPECT_EQ(c->Aggregator().Checksum().Value, testing::XorOf(want));
  EXPECT_EQ(c->Aggregator().DocumentCount(), 249u);
  auto started = f.LinesWithMessage("Starting the hashing process for this collection.");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["controllerID"], c->ControllerID);
}

// The scan is held in its retry pause (a transient getMore failure) while the auditor decides.
struct heldScan : controllerFixture {
  std::unique_ptr<Controller> c;
  explicit heldScan(int docs = 300) {
    insert("c", testing::Docs(0, docs));
    failCommand({"getMore"}, D{{"errorCode", int32_t(6)}});
    c = make("c");
    c->StartComponents(ctx, clusterTime());
    // The retryer says it waits before it arms its timer.
    WaitForMessage("Waiting 1s to retry operation after transient error.");
    clock.BlockUntilPendingTimers(1);
  }
};

TEST(Controller, IgnoreCollectionDuringTheScanStopsIt) {
  heldScan f;
  ASSERT_FALSE(f.c->IgnoreCollection(f.ctx));
  f.clock.Advance(std::chrono::seconds(1));
  HasherExitedEvent exit = f.nextExit();
  EXPECT_EQ(exit.ExitCode, HasherExitCode::ExitStopProcessing);
  EXPECT_EQ(f.Count("Stopping initial hashing for this collection."), 1u);
  ASSERT_FALSE(f.c->FinishHashing());
  EXPECT_TRUE(f.c->Aggregator().WasDroppedOrIgnored());
}

TEST(Controller, DropDuringTheScanLetsItRunToTheEnd) {
  heldScan f;
  ASSERT_FALSE(f.c->Drop(f.ctx));
  EXPECT_EQ(f.Count("Ignoring control message for initial hasher."), 1u);
  f.clock.Advance(std::chrono::seconds(1));
  // The scan is not told: it reads the whole collection again, and the aggregator ignores what it sends.
  HasherExitedEvent exit = f.nextExit();
  EXPECT_EQ(exit.ExitCode, HasherExitCode::ExitSuccess);
  EXPECT_EQ(f.Count("Completed initial hashing for this collection after hashing 300 documents."), 1u);
  ASSERT_FALSE(f.c->FinishHashing());
  EXPECT_TRUE(f.c->Aggregator().WasDroppedOrIgnored());
  EXPECT_EQ(f.c->Aggregator().Checksum().Value, 0u);
}

TEST(Controller, ShutdownDuringTheScanIsNoError) {
  heldScan f;
  ASSERT_FALSE(f.c->Shutdown(f.ctx));
  // Nothing was reported: the scan's exit message gave up with the cancellation.
  EXPECT_FALSE(f.exitCh->TryRecv().has_value());
  EXPECT_EQ(f.c->Aggregator().Checksum().Value, 0u);
}

TEST(Controller, AFailedScanIsReportedForRetryAfterOneSecond) {
  controllerFixture f;
  f.insert("c", testing::Docs(0, 5));
  f.failCommand({"find"}, D{{"errorCode", int32_t(2)}}, 2);  // BadValue: not transient (the driver's own retry too)
  std::unique_ptr<Controller> c = f.make("c");
  c->StartComponents(f.ctx, f.clusterTime());
  f.clock.BlockUntilPendingTimers(1);
  auto sleeping = f.LinesWithMessage("Sleeping for 1s before sending ExitWithRetry initial hasher exited message.");
  ASSERT_EQ(sleeping.size(), 1u);
  EXPECT_TRUE(sleeping[0].contains("retryableErr"));
  EXPECT_FALSE(f.exitCh->TryRecv().has_value());
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.nextExit().ExitCode, HasherExitCode::ExitWithRetry);
  ASSERT_FALSE(c->Shutdown(f.ctx));
}

TEST(Controller, FinishingAnIgnoredCollection) {
  controllerFixture f;
  f.insert("c", testing::Docs(0, 5));
  std::unique_ptr<Controller> c = f.make("c");
  c->StartComponents(f.ctx, f.clusterTime());
  EXPECT_EQ(f.nextExit().ExitCode, HasherExitCode::ExitSuccess);
  ASSERT_FALSE(c->StartStreamHashing(f.ctx));
  ASSERT_FALSE(c->IgnoreCollection(f.ctx));
  ASSERT_FALSE(c->FinishHashing());
  EXPECT_TRUE(c->Aggregator().WasDroppedOrIgnored());
}

TEST(Controller, DroppedWithoutFinishingEndsItsTasks) {
  controllerFixture f;
  f.insert("c", testing::Docs(0, 5));
  std::unique_ptr<Controller> c = f.make("c");
  c->StartComponents(f.ctx, f.clusterTime());
  // The exit message is never taken: dropping the controller must end its tasks rather than hang on them.
  c.reset();
}

}  // namespace
}  // namespace verifier::controller

/*
 * Drives the index checker against simulated clusters and follows single indexes from one decision
 * to the next. An index has work due while its entry's shouldCorrectCounter is ahead of its
 * lastCorrectedCounter; Raise creates such work, and a DoneCreate or DoneDrop decision brings the
 * two level. A cycle takes one step per index, so replacing a wrong index needs three: Drop,
 * Create and DoneCreate. Tests run cycles by direct calls, through the waiting loop of the commit
 * or through the background loop, the last two on a fake clock. Results are read from the decision
 * log, the stored entries and the destination's indexes.
 */
#include "kelvane/prep/indexes/checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fake_clock.h"
#include "base/thread.h"
#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::indexes {
namespace {

namespace bp = quarn::bson::primitive;

using prep::testing::Doc;
using prep::testing::JSON;

class IndexCheckerTest : public prep::testing::PrepTest {
 protected:
  void SetUp() override {
    // The switch for unfinished builds sits on the destination here, since the checker waits for
    // builds there. It is bound after the start, once the simulator exists.
    StartClusters({}, {.configure = stuck.Configure()});
    stuck.Bind(clusters->destination->Sim());
    RunJSON(*clusters->source, "db", R"({"create": "c"})");
    RunJSON(*clusters->destination, "db", R"({"create": "c"})");
    srcUUID = UUIDOf(*clusters->source, "db", "c");
    dstUUID = UUIDOf(*clusters->destination, "db", "c");
    uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer);
    // Entries name a collection by its source UUID, and this mapping leads the checker from there
    // to the destination collection. The two collections were created separately, so their UUIDs
    // differ.
    state::globalstate::UUIDEntry entry;
    entry.SrcUUID = srcUUID;
    entry.DstUUID = dstUUID;
    entry.SrcDBName = entry.DstDBName = "db";
    entry.SrcCollName = entry.DstCollName = "c";
    ASSERT_TRUE(uuidMap->InsertCachedEntry(lc.Make(), entry));
    ASSERT_FALSE(Correction().CreateIndexCorrectionCollection(lc.Make(), destination));
  }

  IndexCorrection Correction() { return IndexCorrection(destination, retryer); }
  // Each call builds a new service. The entries on the destination are shared between services,
  // but the count of creation attempts belongs to one service, which the test of the limit relies
  // on.
  IndexCheckerService Service() { return NewIndexCheckerService(source, destination, uuidMap, Correction()); }
  // The key holds the source UUID even though the entry is stored on the destination.
  IndexCorrectionKey Key(const std::string& index) { return IndexCorrectionKey{"db", srcUUID, index}; }
  // Raises the counter by one, as a change to the index would. For an index without an entry this
  // gives 1 wanted against 0 corrected, so the next cycle looks at it.
  void Raise(const std::string& index) {
    ASSERT_FALSE(Correction().IncrementShouldCorrectCounter(lc.Make(), Key(index), bp::Timestamp{1, 1}));
  }
  std::optional<IndexCorrectionEntry> Entry(const std::string& index) {
    return Correction().GetIndexCorrectionEntry(lc.Make(), Key(index)).first;
  }
  // The destination's index specifications of db.c, as Extended JSON, by name.
  std::map<std::string, std::string> DstIndexes() { return Indexes(*clusters->destination, "db", "c"); }
  // Moves the log mark after reading, so each call returns only the decisions made since the
  // previous call or the test's own Mark.
  std::vector<std::string> Decisions() {
    std::vector<std::string> out;
    for (const auto& l : lc.LinesWithMessage("Index Checker Service has reached a decision for the index.")) {
      out.push_back(l.value("decision", ""));
    }
    lc.Mark();
    return out;
  }

  prep::testing::StuckIndexSwitch stuck;
  base::FakeClock clock;  // outlives the contexts made over it, TearDown's included
  quarnlib::uuid::UUID srcUUID, dstUUID;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap;
};

TEST_F(IndexCheckerTest, NewSourceIndexIsCreatedWithoutConstraintsThenRecorded) {
  RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [
      {"key": {"x": 1}, "name": "x_1", "unique": true, "expireAfterSeconds": {"$numberInt": "60"}}]})");
  Raise("x_1");
  auto ctx = lc.Make();
  IndexCheckerService svc = Service();
  lc.Mark();
  clusters->destination->ClearReceived();

  // Creating the index does not finish it. The cycle returns false and leaves one index to check,
  // and only a later cycle that finds the index in place records it.
  auto [done, err] = svc.CheckIndexesForCollections(ctx);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(done);
  EXPECT_EQ(svc.IndexesLeftToCheck(), 1u);
  EXPECT_EQ(Decisions(), std::vector<std::string>{
                             "Create (source state: fully exists; destination state: nonexistent; specs match? no)"});
  // The index is built without unique and with the placeholder time-to-live in place of the
  // source's 60.
  EXPECT_EQ(DstIndexes()["x_1"], R"({"v":2,"key":{"x":1},"name":"x_1","expireAfterSeconds":1654368606})");
  auto creates = Bodies(*clusters->destination, "createIndexes");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(Field(creates[0], "commitQuorum")->Get<std::string>() != nullptr, true);
  EXPECT_EQ(*Field(creates[0], "commitQuorum")->Get<std::string>(), "majority");
  EXPECT_EQ(*Field(creates[0], "ignoreUnknownIndexOptions")->Get<bool>(), true);
  EXPECT_NE(Field(creates[0], "collectionUUID"), nullptr);
  EXPECT_EQ(Entry("x_1")->LastCorrectedCounter, 0) << "a creation records nothing";

  // The specifications now count as matching although the source has unique and 60 seconds and the
  // destination has neither. Such options are left out of the comparison and go to the entry
  // instead.
  std::tie(done, err) = svc.CheckIndexesForCollections(ctx);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(done);
  EXPECT_EQ(svc.IndexesLeftToCheck(), 0u);
  EXPECT_EQ(Decisions(), std::vector<std::string>{
                             "DoneCreate (source state: fully exists; destination state: fully exists; specs match? yes)"});
  auto entry = Entry("x_1");
  // The corrected counter has caught up with the 1 set by Raise, which is what ends the work on
  // this index.
  EXPECT_EQ(entry->LastCorrectedCounter, 1);
  EXPECT_EQ(entry->CollModOptions, (IndexCollModOptions{.Unique = true, .ExpireAfterSeconds = 60}));

  // Nothing left: one read of the entries and done.
  clusters->destination->ClearReceived();
  // With the counters level, a further cycle is done at once and sends no creation.
  std::tie(done, err) = svc.CheckIndexesForCollections(ctx);
  EXPECT_TRUE(done);
  EXPECT_TRUE(clusters->destination->Received("createIndexes").empty());
}

TEST_F(IndexCheckerTest, DifferentDestinationIndexIsDroppedRebuiltAndRecorded) {
  RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})");
  // Same name and key, but sparse on the destination only. That is a real difference, not a
  // constraint that could be given back later, so the index has to be rebuilt.
  RunJSON(*clusters->destination, "db",
          R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1", "sparse": true}]})");
  Raise("x_1");
  auto ctx = lc.Make();
  IndexCheckerService svc = Service();
  lc.Mark();
  // Three cycles are needed because the drop, the creation and the final check each take one.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(svc.CheckIndexesForCollections(ctx).second);
  EXPECT_EQ(Decisions(), (std::vector<std::string>{
                             "Drop (source state: fully exists; destination state: fully exists; specs match? no)",
                             "Create (source state: fully exists; destination state: nonexistent; specs match? no)",
                             "DoneCreate (source state: fully exists; destination state: fully exists; specs match? yes)"}));
  EXPECT_EQ(DstIndexes()["x_1"], R"({"v":2,"key":{"x":1},"name":"x_1"})");
  EXPECT_EQ(Entry("x_1")->LastCorrectedCounter, 1);
  // The double-check's temporary collection is gone.
  auto raw = clusters->destination->RawClient().value();
  auto names = raw->Database("kelvane_reserved_for_internal_use").ListCollectionNames(base::Context::Background(), bp::D{});
  ASSERT_TRUE(names.ok());
  // The whole list is compared, so any leftover collection in this database fails the test,
  // whatever its name.
  EXPECT_EQ(*names, std::vector<std::string>{"indexCorrection"});
}

TEST_F(IndexCheckerTest, IndexMissingOnBothSidesIsRecordedAsDroppedAndLosesItsOptions) {
  // The counters 4 and 3 leave one correction due. The stored hidden option belongs to an index
  // that exists on neither side.
  IndexCorrectionEntry e{Key("gone_1"), bp::Timestamp{1, 1}, 4, 3, IndexCollModOptions{.Hidden = true}};
  ASSERT_FALSE(Correction().SetIndexCorrectionEntry(lc.Make(), e));
  auto ctx = lc.Make();
  IndexCheckerService svc = Service();
  lc.Mark();
  auto [done, err] = svc.CheckIndexesForCollections(ctx);
  ASSERT_FALSE(err);
  EXPECT_TRUE(done);
  EXPECT_EQ(Decisions(), std::vector<std::string>{
                             "DoneDrop (source state: nonexistent; destination state: nonexistent; specs match? no)"});
  EXPECT_EQ(Entry("gone_1")->LastCorrectedCounter, 4);
  // The options are removed along with the index, so nothing remains to be given back to an index
  // that is gone.
  EXPECT_FALSE(Entry("gone_1")->CollModOptions.has_value());
}

TEST_F(IndexCheckerTest, DroppedSourceIndexIsDroppedAndAMissingOneIsFine) {
  RunJSON(*clusters->destination, "db", R"({"createIndexes": "c", "indexes": [{"key": {"y": 1}, "name": "y_1"}]})");
  // The source never had y_1, so the checker has to drop it from the destination.
  Raise("y_1");
  auto ctx = lc.Make();
  IndexCheckerService svc = Service();
  lc.Mark();
  ASSERT_FALSE(svc.CheckIndexesForCollections(ctx).second);
  EXPECT_EQ(DstIndexes().count("y_1"), 0u);
  // The destination answers IndexNotFound: success.
  ASSERT_TRUE(clusters->destination->FailCommand({"dropIndexes"}, bp::D{{"errorCode", int32_t{27}}}, 1).ok());
  // The cycle above dropped y_1 but did not record it, so its entry is still due. Putting the
  // index back is enough to bring about a second drop, without another Raise.
  RunJSON(*clusters->destination, "db", R"({"createIndexes": "c", "indexes": [{"key": {"y": 1}, "name": "y_1"}]})");
  lc.Mark();
  ASSERT_FALSE(svc.CheckIndexesForCollections(ctx).second);
  EXPECT_EQ(lc.LinesWithMessage("Index Checker Service is ignoring the IndexNotFound server response when dropping "
                                "the index on the destination.")
                .size(),
            1u);
}

TEST_F(IndexCheckerTest, CreationsAreBoundedOnlyWithTheLimit) {
  RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})");
  Raise("x_1");
  // The count of -1 keeps the failure in place for every attempt, until the fail points are
  // cleared at the end.
  ASSERT_TRUE(clusters->destination->FailCommand({"createIndexes"}, bp::D{{"errorCode", int32_t{2}}}, -1).ok());
  auto ctx = lc.Make();
  IndexCheckerService unbounded = Service();
  // Twelve cycles go past the limit of 10. Failed creations are not returned as errors by this
  // method; the index just stays unfinished.
  for (int i = 0; i < 12; ++i) {
    auto [done, err] = unbounded.CheckIndexesForCollections(ctx);
    ASSERT_FALSE(err) << "cycle " << i << ": " << err.Error();
    ASSERT_FALSE(done);
  }

  // A new service starts its count at zero, so the twelve attempts above do not use up its limit.
  IndexCheckerService bounded = Service();
  // The limit itself is still allowed: attempts 1 to 10 return no error, and the eleventh call
  // below reports that the limit is exceeded.
  for (int i = 0; i < kMaxIndexCreationAttempts; ++i) {
    auto [done, err] = bounded.CheckIndexesForCollectionsWithCreationLimit(ctx);
    ASSERT_FALSE(err) << "cycle " << i << ": " << err.Error();
  }
  auto [done, err] = bounded.CheckIndexesForCollectionsWithCreationLimit(ctx);
  ASSERT_TRUE(err);
  // The outer part of the message gives the source UUID from the entry's key, and the inner part
  // gives the UUID of the destination collection.
  EXPECT_EQ(err.Error(), "failed to create index ({srcDbName: db, collUUID: " + srcUUID.String() +
                         ", indexName: x_1}): Index Checker Service exceeded the maximum number of index creation attempts (10) for index "
                         "x_1 on db.c (UUID: " + dstUUID.String() + ")");
  auto labels = err.Labels();
  // The label tells callers that the error is not transient.
  EXPECT_NE(std::find(labels.begin(), labels.end(), labelederror::NonTransientError), labels.end());
  clusters->destination->ClearFailPoints();
}

// A destination index that stays in its build is waited for: the commit's loop pauses between cycles instead
// of spinning, and ends once the build is done.
TEST_F(IndexCheckerTest, IndexStillBuildingIsPolledUntilReady) {
  RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})");
  RunJSON(*clusters->destination, "db", R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})");
  Raise("x_1");
  // Set only after the index was created on both sides, so the specifications match and the
  // unfinished build is the one thing that holds the checker back.
  stuck.Set("x_1");

  // Waits on this clock return at once but still add to Slept, so the pauses can be counted
  // without real delay.
  clock.SetAutoAdvance(true);
  // The root must be replaced before Make, because the context takes its clock from it.
  lc.root = base::Context::Background(clock);
  auto ctx = lc.Make();
  IndexCheckerService svc = Service();
  lc.Mark();
  // Waiting is neither an error nor an end: the same decision comes back in each cycle and the
  // counters stay as they are.
  for (int i = 0; i < 3; ++i) {
    auto [done, err] = svc.CheckIndexesForCollectionsWithCreationLimit(ctx);
    ASSERT_FALSE(err);
    EXPECT_FALSE(done);
  }
  EXPECT_EQ(Decisions(), std::vector<std::string>(
                             3, "RetryLater (source state: fully exists; destination state: not ready; specs match? yes)"));
  EXPECT_EQ(Entry("x_1")->LastCorrectedCounter, 0) << "nothing is recorded while waiting";

  // The build "ends" once the loop has paused five times.
  std::atomic<bool> released{false};
  // The build has to be released from another thread, because CheckIndexesUntilAllDone holds this
  // one until the index is ready.
  base::Thread releaser("test-release", [&] {
    while (clock.Slept() < 5 * kIndexCheckerCommitPause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stuck.Set("");
    released = true;
  });
  ASSERT_FALSE(svc.CheckIndexesUntilAllDone(ctx));
  EXPECT_TRUE(released.load());
  // The time slept shows that the loop paused between cycles; a loop without pauses would leave it
  // below five of them.
  EXPECT_GE(clock.Slept(), 5 * kIndexCheckerCommitPause);
  EXPECT_EQ(Entry("x_1")->LastCorrectedCounter, 1);
  clock.SetAutoAdvance(false);
}

// The background loop: first cycle 5 s after the start, the next 60 s after the end of a cycle, exit on
// cancellation.
TEST_F(IndexCheckerTest, BackgroundLoopRunsCyclesOnItsClockUntilCancelled) {
  RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})");
  Raise("x_1");
  auto [root, cancel] = base::WithCancel(base::Context::Background(clock));
  lc.root = root;
  auto ctx = lc.Make();
  IndexCheckerService svc = Service();
  lc.Mark();
  // Run returns only after cancellation, so it gets its own thread while the test moves the clock
  // from here.
  base::Thread loop("test-checker", [&] { svc.Run(ctx); });

  // The log is not marked again during the test, so this count adds up over all cycles since the
  // Mark above.
  auto cyclesFinished = [&] { return lc.LinesWithMessage("Index Checker Service finished a cycle.").size(); };
  auto waitForCycles = [&](size_t n) {
    // This polls in real time, for about 30 seconds at least before giving up, since the cycle's
    // work runs on the other thread. The fake clock does not move meanwhile.
    for (int i = 0; i < 30000 && cyclesFinished() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(cyclesFinished(), n);
  };
  // The loop must have set its timer before the clock moves. Otherwise the timer would start from
  // the later time and the 5 seconds would not be up when expected.
  clock.BlockUntilPendingTimers(1);
  // At 4 of the 5 seconds no cycle may have run; the next second completes the wait.
  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(cyclesFinished(), 0u);
  clock.Advance(std::chrono::seconds(1));
  waitForCycles(1);  // Create
  // The next wait starts only after the cycle has ended, so the new timer has to be in place
  // before the 59 and 1 seconds are counted.
  clock.BlockUntilPendingTimers(1);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(cyclesFinished(), 1u);
  clock.Advance(std::chrono::seconds(1));
  waitForCycles(2);  // DoneCreate
  EXPECT_EQ(Entry("x_1")->LastCorrectedCounter, 1);

  // Cancelling must come before Join, which would otherwise wait forever for the loop.
  cancel(nullptr);
  loop.Join();
  EXPECT_EQ(lc.LinesWithMessage("Index Checker Service exiting due to a canceled context.").size(), 1u);
  // Contexts made from here on, those of TearDown included, must not descend from the cancelled
  // root.
  lc.root = base::Context::Background();
}

}  // namespace
}  // namespace kelvane::prep::indexes

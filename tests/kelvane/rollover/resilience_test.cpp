// The oplog-rollover cycles against quarnsim replica sets: with change event application
// components running, a cycle applies the source's events up to the partitions' bound except those on documents
// an unfinished partition will still copy, and every component stops once all partitions are done; a migration
// with a collated collection of string-like _ids starts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/rollover/resilience.h"
#include "tests/kelvane/access/access_fixture.h"
#include "tests/kelvane/replay/run/test_record.h"

namespace kelvane::rollover {
namespace {

namespace bp = quarn::bson::primitive;
using bp::A;
using bp::D;
using labelederror::LabeledError;

// No wait between the cycles: a cycle runs as soon as the previous one has ended.
constexpr base::Duration kInterval = std::chrono::seconds(0);

// Polls (bounded) until the condition holds.
bool EventuallyORR(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class ORRWiringTest : public access::testing::AccessTest {
 protected:
  void SetUp() override {
    lc.flags->NumEventApplierThreads = 2;
    lc.flags->CEAMaxMemoryGB = 1;
    lc.flags->CRUDEventBatchFlushInterval = std::chrono::milliseconds(25);
    lc.flags->DispatcherCheckpointIntervalSecs = 1;
    lc.flags->TransactionLifetimeLimitSeconds = 60;
    StartClusters();
  }

  std::shared_ptr<quarn::Client> rawSrc() { return clusters->source->RawClient().value(); }
  std::shared_ptr<quarn::Client> rawDst() { return clusters->destination->RawClient().value(); }

  bp::Timestamp sourceTime() {
    auto [reply, err] = rawSrc()->Database("admin").RunCommand(bg, D{{"ping", 1}}).Raw();
    EXPECT_FALSE(err) << err.Message();
    auto ts = reply.Lookup("operationTime").TimestampOK();
    return ts ? bp::Timestamp{ts->first, ts->second} : bp::Timestamp{};
  }


  // The coordinator of a one-instance migration that started at startAt, its record stored.
  std::unique_ptr<replay::testing::TestReplayRecord> coordinator(bp::Timestamp startAt, bool collated) {
    auto rd = std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator"));
    rd->DirectionMapping.Source = "cluster0";
    rd->DirectionMapping.Destination = "cluster1";
    auto gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({}));
    gs->BootstrapData.Coordinator = "coordinator";
    gs->ChangeStreamStartAtTs = startAt;
    gs->CollatedCollectionWithPotentialStringIDExists = collated;
    auto rec = std::make_unique<replay::testing::TestReplayRecord>();
    rec->id = "coordinator";
    rec->src = source;
    rec->dst = destination;
    rec->syncedMetaData->ReplaceResumedata(rd);
    rec->syncedMetaData->ReplaceGlobalState(gs);
    const LabeledError err = replay::testing::PersistStartedMigration(lc.Make(), *rec);
    EXPECT_FALSE(err) << err.Error();
    return rec;
  }

  // A partition document of shop.items, [lower, upper), as the copy stores it.
  void storePartition(const quarnlib::uuid::UUID& uuid, int32_t lower, int32_t upper, const std::string& phase,
                      bp::Timestamp started, bp::Timestamp finished) {
    const D key{{"srcUUID", uuid}, {"id", "coordinator"}, {"lowerBound", lower}};
    const D doc{{"_id", key},
                {"namespace", D{{"db", "shop"}, {"coll", "items"}}},
                {"partitionPhase", phase},
                {"upperBound", upper},
                {"isCapped", false},
                {"startedAtTs", started},
                {"finishedAtTs", finished},
                {"copiedByteCount", int64_t{0}},
                {"totalByteCount", int64_t{100}},
                {"docCount", int64_t{0}}};
    auto res = rawDst()
                   ->Database("kelvane_reserved_for_internal_use")
                   .Collection("partitions")
                   .ReplaceOne(bg, D{{"_id", key}}, doc, {quarn::options::Replace().SetUpsert(true)});
    ASSERT_TRUE(res.Err == nullptr);
  }

  base::Context bg = base::Context::Background();
};

TEST_F(ORRWiringTest, ACycleAppliesEventsOutsideUnfinishedRangesAndAllComponentsStopWhenTheCopyIsDone) {
  for (auto* raw : {rawSrc().get(), rawDst().get()}) {
    ASSERT_TRUE(raw->Database("shop").RunCommand(bg, D{{"create", "items"}}).Err() == nullptr);
  }
  const bp::Timestamp startAt = sourceTime();
  auto rec = coordinator(startAt, false);
  state::globalstate::UUIDEntry e;
  e.SrcUUID = replay::testing::CollectionUUID(*rawSrc(), "shop", "items");
  e.DstUUID = replay::testing::CollectionUUID(*rawDst(), "shop", "items");
  e.SrcDBName = e.DstDBName = "shop";
  e.SrcCollName = e.DstCollName = "items";
  // The run's context, cancelled only if the cycles fail to end by themselves.
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  lc.root = run.ctx;
  const opcontext::C ctx = lc.Make();
  rec->uuidMap->InsertCachedEntry(ctx, e);
  ASSERT_FALSE(rec->uuidMap->InsertPersistedEntry(ctx, destination, e).second);

  // Written while the copy runs: _id 10 lies in the partition being copied, _id 200 in none.
  auto items = rawSrc()->Database("shop").Collection("items");
  ASSERT_TRUE(items.InsertOne(bg, D{{"_id", 10}}).Err == nullptr);
  ASSERT_TRUE(items.InsertOne(bg, D{{"_id", 200}}).Err == nullptr);
  // The copy of the first partition started after both writes (a cycle applies events before its bound).
  const bp::Timestamp lastWrite = sourceTime();
  const bp::Timestamp copyStarted{lastWrite.T, lastWrite.I + 1};
  ASSERT_TRUE(items.InsertOne(bg, D{{"_id", 300}}).Err == nullptr);
  storePartition(e.SrcUUID, 0, 50, "in progress", copyStarted, startAt);
  storePartition(e.SrcUUID, 50, 100, "not started", startAt, startAt);

  LabeledError runErr;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    runErr = RunOplogRolloverResilience(ctx, *rec, kInterval);
    ended = true;
  });
  auto dstItems = rawDst()->Database("shop").Collection("items");
  auto present = [&](int32_t id) {
    auto found = dstItems.FindOne(bg, D{{"_id", id}}).Raw();
    return found.second == nullptr;
  };
  EXPECT_TRUE(EventuallyORR([&] { return present(200); })) << "the event outside the unfinished ranges is applied";
  EXPECT_FALSE(present(10)) << "the event the partition copy will read is left out";
  EXPECT_FALSE(present(300)) << "the event after the bound waits for a later cycle";

  // The copy ends: every partition done after the start.
  storePartition(e.SrcUUID, 0, 50, "done", copyStarted, sourceTime());
  storePartition(e.SrcUUID, 50, 100, "done", copyStarted, sourceTime());
  EXPECT_TRUE(EventuallyORR([&] { return ended.load(); }));
  if (!ended) run.cancel();
  runner.join();
  EXPECT_FALSE(runErr) << runErr.Error();
  for (const char* line : {
           "All partitions are done; no more ORR cycles needed. Stopping all ORR components.",
           "CRUD Oplog Rollover Resilience components have successfully stopped. Stopping DDL Oplog Rollover "
           "Resilience components.",
           "DDL Oplog Rollover Resilience components have been successfully stopped by the CRUD Oplog Rollover "
           "Resilience components.",
           "All Oplog Rollover Resilience components have stopped.",
       }) {
    EXPECT_EQ(lc.LinesWithMessage(line).size(), 1u) << line;
  }
}

TEST_F(ORRWiringTest, ACollatedCollectionWithStringLikeIDsStartsNoCycle) {
  auto rec = coordinator(sourceTime(), true);
  EXPECT_FALSE(RunOplogRolloverResilience(lc.Make(), *rec, kInterval));
  EXPECT_EQ(lc.LinesWithMessage("Oplog Rollover Resilience components will not be started because kelvane is "
                                "migrating at least one collection with non-simple collation and a potential string "
                                "_id value.")
                .size(),
            1u);
  EXPECT_TRUE(
      lc.LinesWithMessage("Starting Oplog Rollover Resilience components to periodically apply change events every 0s.")
          .empty());
}

}  // namespace
}  // namespace kelvane::rollover

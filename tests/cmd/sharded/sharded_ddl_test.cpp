// Definition changes on a sharded source while one kelvane per source shard replays, through the real binary: a
// collection's create event is on its database's primary shard only, so the process of the other shard meets
// its documents (once its chunks reach that shard) in its own shard's stream without having seen it created
// (the coordinator applies the definition events of every shard). Each case of the table runs a
// whole migration between two sharded clusters of two shards and ends with both processes COMMITTED, the
// clusters equal (every document, option and index) and every document of the sharded collections once, on the
// destination shard that owns its chunk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quarnlib/uuid/uuid.h"
#include "tests/cmd/sharded/sharded_fixture.h"

namespace kelvane::testing {
namespace {

// The log lines by which a process shows that it met a collection another process created.
constexpr std::string_view kLearned = "Learned a UUID map entry that this process had not cached from the persisted UUID map.";
constexpr std::string_view kMade =
    "No process has recorded a UUID map entry for this event's collection yet. Creating the collection on the "
    "destination from the source's catalog; the create event's own applier adopts it.";

class ShardedDDL;

struct DDLCase {
  std::string name;
  // Runs on the source before the start, while the copy is held before its first read, and while both processes
  // replay; `midway` is called once in the middle of the replay's writes.
  std::function<void(ShardedDDL&)> beforeStart{};
  std::function<void(ShardedDDL&)> duringCopy{};
  std::function<void(ShardedDDL&, const std::function<void()>& midway)> duringReplay{};
  // The sharded collections whose documents are checked on the destination's shards: the source shard that is
  // their database's primary, and the collection's name.
  std::vector<std::pair<std::string, std::string>> sharded{};
  // The process (its id) that must have met a collection only another process saw created; "" for none.
  std::string learner{};
  // The follower is killed with SIGKILL at `midway` and started again.
  bool killFollowerMidway = false;
  // How HoldCoordinator keeps the coordinator behind: "stop" (SIGSTOP, then SIGCONT) or "kill" (SIGKILL, then
  // started again); "" when the case does not hold it.
  std::string holdCoordinator{};
  friend void PrintTo(const DDLCase& c, std::ostream* os) { *os << c.name; }
};

class ShardedDDL : public Sharded, public ::testing::WithParamInterface<DDLCase> {
 public:
  // The seeded database whose primary is that source shard.
  std::string DBOn(const std::string& shard) {
    for (const char* db : {"shop0", "shop1"}) {
      if (src.sc->Sim().catalog().PrimaryShard(db, false).value_or("") == shard) return db;
    }
    ADD_FAILURE() << "no seeded database has its primary on " << shard;
    return "shop0";
  }

  // Keeps the coordinator from applying anything (its definition events included) until ReleaseCoordinator.
  void HoldCoordinator() {
    const std::string& how = GetParam().holdCoordinator;
    ASSERT_TRUE(how == "stop" || how == "kill") << how;
    if (how == "stop") {
      coordinator_->proc->Signal(SIGSTOP);
    } else {
      coordinator_->proc->Kill();
    }
  }
  void ReleaseCoordinator() {
    if (GetParam().holdCoordinator == "stop") {
      coordinator_->proc->Signal(SIGCONT);
      return;
    }
    ASSERT_TRUE(coordinator_->proc->Restart().ok());
    ASSERT_TRUE(coordinator_->proc->WaitForMessage("Running webserver.")) << coordinator_->proc->Stderr();
  }

  // The source collection's UUID, in its text form.
  std::string SourceUUID(const std::string& db, const std::string& coll) {
    auto specs = src.client->Database(db).ListCollectionSpecifications(bg(), bp::D{{"name", coll}});
    EXPECT_TRUE(specs.ok() && specs->size() == 1 && (*specs)[0].UUID) << db << "." << coll;
    if (!specs.ok() || specs->empty() || !(*specs)[0].UUID) return "";
    auto u = quarnlib::uuid::ParseBinary(*(*specs)[0].UUID);
    EXPECT_TRUE(u.ok()) << u.error().Message();
    return u.ok() ? u->String() : "";
  }

  // How many documents of the collection the source shard holds.
  int64_t CountOnSourceShard(const std::string& shardName, const std::string& db, const std::string& coll) {
    for (const quarnsim::sharding::Shard& shard : src.sc->Sim().catalog().Shards()) {
      if (shard.name != shardName) continue;
      testsupport::ClientSlot slot;
      auto client = slot.Get(ShardURI(shard));
      EXPECT_TRUE(client.ok()) << client.error().Message();
      if (!client.ok()) return -1;
      auto n = (*client)->Database(db).Collection(coll).CountDocuments(bg(), bp::D{});
      slot.Disconnect();
      EXPECT_TRUE(n.ok()) << n.error().Message();
      return n.ok() ? *n : -1;
    }
    ADD_FAILURE() << "no source shard " << shardName;
    return -1;
  }

  // Waits until the follower has written every document of the source collection that shard1 holds into the
  // destination collection that it made under its temporary name (the coordinator, held, has applied neither the
  // drop of the collection's predecessor nor the new one's create).
  void AwaitFollowerWroteUnderTemporaryName(const std::string& db, const std::string& coll) {
    const int64_t want = CountOnSourceShard("shard1", db, coll);
    ASSERT_GT(want, 0);
    const std::string temp = "kelvane.tmp." + SourceUUID(db, coll);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      auto n = dst.client->Database(db).Collection(temp).CountDocuments(bg(), bp::D{});
      if (n.ok() && *n == want) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the follower wrote " << (n.ok() ? *n : -1) << " of the " << want << " documents of shard1 into " << db
          << "." << temp << "\n" << Tail(*follower_);
      ASSERT_TRUE(follower_->proc->Running()) << Tail(*follower_);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void Admin(const bp::D& cmd) {
    auto err = src.client->Database("admin").RunCommand(bg(), cmd).Err();
    ASSERT_FALSE(err) << err.Message() << " " << bp::ToString(cmd);
  }
  quarn::Collection Coll(const std::string& db, const std::string& coll) {
    return src.client->Database(db).Collection(coll);
  }

  // A new collection made by a write, changed and emptied again, as an application's first document may do.
  void CreateUpdateDelete(const std::string& db, const std::string& coll) {
    auto c = Coll(db, coll);
    ASSERT_FALSE(c.InsertOne(bg(), bp::D{{"_id", -1}, {"k", -1}}).Err);
    ASSERT_FALSE(c.UpdateOne(bg(), bp::D{{"_id", -1}}, bp::D{{"$set", bp::D{{"v", "first"}}}}).Err);
    ASSERT_FALSE(c.DeleteOne(bg(), bp::D{{"_id", -1}}).Err);
  }
  // Sharded while empty on a hashed key: its chunks are spread over both shards at once.
  void ShardHashed(const std::string& db, const std::string& coll) {
    Admin(bp::D{{"shardCollection", db + "." + coll}, {"key", bp::D{{"k", "hashed"}}}});
  }
  // Sharded with its documents on {k: 1}, split at `at` and the upper chunk moved to the other shard.
  void ShardRangedAndMove(const std::string& db, const std::string& coll, int at) {
    auto err = src.client->Database(db)
                   .RunCommand(bg(), bp::D{{"createIndexes", coll},
                                           {"indexes", bp::A{bp::D{{"key", bp::D{{"k", 1}}}, {"name", "k_1"}}}}})
                   .Err();
    ASSERT_FALSE(err) << err.Message();
    Admin(bp::D{{"shardCollection", db + "." + coll}, {"key", bp::D{{"k", 1}}}});
    Admin(bp::D{{"split", db + "." + coll}, {"middle", bp::D{{"k", at}}}});
    const std::string primary = src.sc->Sim().catalog().PrimaryShard(db, false).value_or("");
    Admin(bp::D{{"moveChunk", db + "." + coll}, {"find", bp::D{{"k", at}}}, {"to", primary == "shard0" ? "shard1" : "shard0"}});
  }
  void Insert(const std::string& db, const std::string& coll, int from, int to) {
    std::vector<bp::D> docs;
    for (int i = from; i < to; ++i) docs.push_back(bp::D{{"_id", i}, {"k", i}, {"v", fmt::format("doc-{}", i)}});
    std::vector<quarn::Encodable> items(docs.begin(), docs.end());  // they borrow the documents
    auto res = Coll(db, coll).InsertMany(bg(), items);
    ASSERT_FALSE(res.Err) << res.Err.Message();
  }
  // Documents [from, to) given the shard-key value k + by (retryable writes: the router moves those whose new value
  // belongs to the other shard), replaced, and deleted.
  void MoveReplaceDelete(const std::string& db, const std::string& coll, int from, int to, int by) {
    auto c = Coll(db, coll);
    for (int i = from; i < to; ++i) {
      auto r = c.UpdateOne(bg(), bp::D{{"_id", i}, {"k", i}}, bp::D{{"$set", bp::D{{"k", i + by}}}});
      ASSERT_FALSE(r.Err) << r.Err.Message();
      ASSERT_EQ(r.Result->MatchedCount, 1) << i;
    }
    for (int i = to; i < to + 10; ++i) {
      auto r = c.ReplaceOne(bg(), bp::D{{"_id", i}, {"k", i}}, bp::D{{"k", i}, {"v", "replaced"}});
      ASSERT_FALSE(r.Err) << r.Err.Message();
    }
    for (int i = to + 10; i < to + 20; ++i) ASSERT_FALSE(c.DeleteOne(bg(), bp::D{{"_id", i}, {"k", i}}).Err);
  }
  // Made by a first write, emptied, sharded empty on a hashed key, filled, then moved, replaced and deleted.
  void CreateShardFillAndMove(const std::string& db, const std::string& coll, const std::function<void()>& midway) {
    ASSERT_NO_FATAL_FAILURE(CreateUpdateDelete(db, coll));
    ASSERT_NO_FATAL_FAILURE(ShardHashed(db, coll));
    ASSERT_NO_FATAL_FAILURE(Insert(db, coll, 0, 600));
    midway();
    ASSERT_NO_FATAL_FAILURE(MoveReplaceDelete(db, coll, 0, 40, 5000));
  }

 protected:
  Instance* coordinator_ = nullptr;
  Instance* follower_ = nullptr;

  // Polls both processes until each has shown `phase` (or a later one).
  void WaitForBoth(Instance& a, Instance& b, const std::string& phase) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (Instance* in : {&a, &b}) {
      for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << in->expect.kelvaneID << " never reached " << phase
                                                              << "\n" << Tail(*in);
        ASSERT_TRUE(in->proc->Running()) << Tail(*in);
        json p = in->api->Progress();
        const std::string info = p.is_null() ? "" : p.value("info", "");
        if (!info.empty() && (in->phasesSeen.empty() || in->phasesSeen.back() != info)) in->phasesSeen.push_back(info);
        if (!info.empty() && PhaseIndex(info) >= PhaseIndex(phase)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
};

TEST_P(ShardedDDL, BothProcessesCommitWithEveryDocumentOnce) {
  const DDLCase& tc = GetParam();
  StartClusters({.shards = 2}, {.shards = 2});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testsupport::migration::Seed(*src.client, {.databases = 2, .docsPerCollection = 200}).ok());
  // A collection with a collation of its own cannot be migrated from a sharded source (the start refuses it).
  for (const char* db : {"shop0", "shop1"}) ASSERT_TRUE(src.client->Database(db).Collection("names").Drop(bg()).ok());
  ASSERT_NE(DBOn("shard0"), DBOn("shard1"));
  if (tc.beforeStart) {
    ASSERT_NO_FATAL_FAILURE(tc.beforeStart(*this));
  }

  // The copy's first read of shard0's database waits at the gate while the case writes.
  std::shared_ptr<testsupport::CommandGate> gate;
  if (tc.duringCopy) {
    gate = testsupport::CommandGate::On(src.sc->Sim().router(0));
    ASSERT_TRUE(src.sc->FailCommand({"find"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1},
                                                    {"namespace", DBOn("shard0") + ".orders"}})
                    .ok());
  }
  Instance coordinator, follower;
  coordinator_ = &coordinator;
  follower_ = &follower;
  ASSERT_NO_FATAL_FAILURE(StartOnePerShard(coordinator, follower, {}, ""));
  if (gate) {
    ASSERT_TRUE(gate->Entered()) << Report({&coordinator, &follower});
    ASSERT_NO_FATAL_FAILURE(tc.duringCopy(*this));
    gate->Open();
  }

  ASSERT_NO_FATAL_FAILURE(WaitForBoth(coordinator, follower, "change event application"));
  bool killed = false;
  auto midway = [&] {
    if (!tc.killFollowerMidway) return;
    // Killed once it has met the collection it did not see created, so that the restart resumes from there.
    ASSERT_TRUE(follower.proc->WaitForLogLine(
        [](const nlohmann::json& l) {
          const std::string msg = l.value("message", "");
          return msg == kLearned || msg == kMade;
        },
        std::chrono::seconds(120)))
        << Tail(follower);
    ASSERT_TRUE(follower.proc->Restart().ok());
    ASSERT_TRUE(follower.proc->WaitForMessage("Running webserver.")) << follower.proc->Stderr();
    killed = true;
  };
  ASSERT_NO_FATAL_FAILURE(tc.duringReplay(*this, midway));
  EXPECT_EQ(killed, tc.killFollowerMidway);
  ASSERT_NO_FATAL_FAILURE(RunToCommitted({&coordinator, &follower}, coordinator, nullptr, nullptr,
                                         {"change event application", "commit completed"}));

  MatchTTLType(*src.client);
  EXPECT_THAT(testsupport::migration::Compare(*src.client, *dst.client, {}), ::testing::IsEmpty());
  for (const auto& [shard, coll] : tc.sharded) {
    EXPECT_THAT(dst.sc->PlacementProblems(DBOn(shard), coll), ::testing::IsEmpty()) << coll;
  }
  // The case met what it is about: the other process's collection, learned or made.
  if (!tc.learner.empty()) {
    Instance& learner = tc.learner == "shard0" ? coordinator : follower;
    size_t met = 0;
    for (const auto& l : learner.proc->LogLines()) {
      const std::string msg = l.value("message", "");
      met += msg == kLearned || msg == kMade;
    }
    EXPECT_GT(met, 0u) << tc.learner << " never met another process's collection\n" << Tail(learner);
  }
}

// The coordinator falls behind (held as `how` says) while a sharded collection of the database whose primary is
// `dbShard` is dropped and created again, sharded empty and filled: the follower meets the new collection's
// documents before the drop of its predecessor, which still holds the name on the destination, sharded. Its
// writes must reach the new collection, made under its temporary name (from its create event when the database's
// primary is the follower's shard, from the source's catalog otherwise), which the coordinator moves into place
// once it applies the create.
DDLCase DroppedAndCreatedAgainBehindTheCoordinator(std::string name, std::string how, std::string dbShard) {
  const std::string learner = dbShard == "shard0" ? "shard1" : "";
  return DDLCase{.name = std::move(name),
                 .beforeStart =
                     [dbShard](ShardedDDL& t) {
                       const std::string db = t.DBOn(dbShard);
                       ASSERT_NO_FATAL_FAILURE(t.ShardHashed(db, "k6"));
                       ASSERT_NO_FATAL_FAILURE(t.Insert(db, "k6", 1000, 1300));
                     },
                 .duringReplay =
                     [dbShard](ShardedDDL& t, const std::function<void()>&) {
                       const std::string db = t.DBOn(dbShard);
                       ASSERT_NO_FATAL_FAILURE(t.HoldCoordinator());
                       ASSERT_TRUE(t.Coll(db, "k6").Drop(bg()).ok());
                       ASSERT_NO_FATAL_FAILURE(t.ShardHashed(db, "k6"));
                       ASSERT_NO_FATAL_FAILURE(t.Insert(db, "k6", 0, 600));
                       ASSERT_NO_FATAL_FAILURE(t.AwaitFollowerWroteUnderTemporaryName(db, "k6"));
                       ASSERT_NO_FATAL_FAILURE(t.ReleaseCoordinator());
                       ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "k6", 0, 40, 5000));
                       ASSERT_NO_FATAL_FAILURE(t.Insert(db, "k6", 600, 700));
                     },
                 .sharded = {{dbShard, "k6"}},
                 .learner = learner,
                 .holdCoordinator = std::move(how)};
}

INSTANTIATE_TEST_SUITE_P(
    Sharded, ShardedDDL,
    ::testing::Values(
        DDLCase{.name = "CreatedAndShardedEmptyOnTheCoordinatorsShardFollowerKilledMidway",
                .duringReplay =
                    [](ShardedDDL& t, const std::function<void()>& midway) {
                      t.CreateShardFillAndMove(t.DBOn("shard0"), "fresh", midway);
                    },
                .sharded = {{"shard0", "fresh"}},
                .learner = "shard1",
                .killFollowerMidway = true},
        DDLCase{.name = "CreatedAndShardedEmptyOnTheFollowersShard",
                .duringReplay =
                    [](ShardedDDL& t, const std::function<void()>& midway) {
                      t.CreateShardFillAndMove(t.DBOn("shard1"), "fresh", midway);
                    },
                .sharded = {{"shard1", "fresh"}}},
        DDLCase{.name = "CreatedDuringTheCopyShardedDuringTheReplay",
                .duringCopy = [](ShardedDDL& t) { t.Insert(t.DBOn("shard0"), "duringCopy", 0, 100); },
                .duringReplay =
                    [](ShardedDDL& t, const std::function<void()>& midway) {
                      const std::string db = t.DBOn("shard0");
                      ASSERT_NO_FATAL_FAILURE(t.ShardRangedAndMove(db, "duringCopy", 50));
                      midway();
                      ASSERT_NO_FATAL_FAILURE(t.Insert(db, "duringCopy", 100, 200));
                      ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "duringCopy", 0, 20, 60));
                      ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "duringCopy", 150, 170, -120));
                    },
                .sharded = {{"shard0", "duringCopy"}},
                .learner = "shard1"},
        DDLCase{.name = "DroppedAndCreatedAgainSharded",
                .beforeStart =
                    [](ShardedDDL& t) {
                      const std::string db = t.DBOn("shard0");
                      ASSERT_NO_FATAL_FAILURE(t.ShardHashed(db, "again"));
                      ASSERT_NO_FATAL_FAILURE(t.Insert(db, "again", 1000, 1300));
                    },
                .duringReplay =
                    [](ShardedDDL& t, const std::function<void()>& midway) {
                      const std::string db = t.DBOn("shard0");
                      ASSERT_TRUE(t.Coll(db, "again").Drop(bg()).ok());
                      ASSERT_NO_FATAL_FAILURE(t.ShardHashed(db, "again"));
                      ASSERT_NO_FATAL_FAILURE(t.Insert(db, "again", 0, 600));
                      midway();
                      ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "again", 0, 40, 5000));
                    },
                .sharded = {{"shard0", "again"}},
                .learner = "shard1"},
        DroppedAndCreatedAgainBehindTheCoordinator("DroppedAndCreatedAgainOnTheFollowersShardWhileTheCoordinatorIsStopped",
                                                   "stop", "shard1"),
        DroppedAndCreatedAgainBehindTheCoordinator("DroppedAndCreatedAgainOnTheFollowersShardWhileTheCoordinatorIsKilled",
                                                   "kill", "shard1"),
        DroppedAndCreatedAgainBehindTheCoordinator("DroppedAndCreatedAgainOnTheCoordinatorsShardWhileItIsStopped", "stop",
                                                   "shard0"),
        DDLCase{.name = "ExistingUnshardedShardedWithDataAndChunksMoved",
                .beforeStart = [](ShardedDDL& t) { t.Insert(t.DBOn("shard0"), "existing", 0, 300); },
                .duringReplay =
                    [](ShardedDDL& t, const std::function<void()>& midway) {
                      const std::string db = t.DBOn("shard0");
                      ASSERT_NO_FATAL_FAILURE(t.ShardRangedAndMove(db, "existing", 150));
                      midway();
                      ASSERT_NO_FATAL_FAILURE(t.Insert(db, "existing", 300, 400));
                      ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "existing", 0, 30, 200));
                      ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "existing", 200, 230, -180));
                    },
                .sharded = {{"shard0", "existing"}}},
        DDLCase{.name = "RenamedThenShardedAndMoved",
                .beforeStart = [](ShardedDDL& t) { t.Insert(t.DBOn("shard0"), "before", 0, 100); },
                .duringReplay =
                    [](ShardedDDL& t, const std::function<void()>& midway) {
                      const std::string db = t.DBOn("shard0");
                      t.Admin(bp::D{{"renameCollection", db + ".before"}, {"to", db + ".after"}});
                      ASSERT_NO_FATAL_FAILURE(t.ShardRangedAndMove(db, "after", 50));
                      midway();
                      ASSERT_NO_FATAL_FAILURE(t.Insert(db, "after", 100, 160));
                      ASSERT_NO_FATAL_FAILURE(t.MoveReplaceDelete(db, "after", 0, 20, 100));
                    },
                .sharded = {{"shard0", "after"}}}),
    [](const ::testing::TestParamInfo<DDLCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane::testing

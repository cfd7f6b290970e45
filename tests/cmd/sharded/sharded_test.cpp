// Migrations with sharded clusters through the real binary and its HTTP API, against quarnsim clusters: a
// replica set into a sharded cluster with the start request's sharding section (the destination's keys, chunks
// and the place of every document checked), documents moved across the destination's chunks during the copy
// and the replay (with and without a kill between them) ending once each, a sharded cluster into a sharded cluster with one process per source
// shard meeting through the destination's metadata (one killed and restarted during its copy), and the start
// refusals of the topologies that are not supported; and the reversal of a sharded migration with one process
// per source shard, its old destination's writes replayed back, committed a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "testing/quarnsim/sharding/catalog.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/value.h"
#include "tests/cmd/lifecycle/lifecycle.h"
#include "testing/support/clusters/clusters.h"
#include "testing/support/clusters/command_gate.h"
#include "testing/support/kelvaneapi/kelvaneapi.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"
#include "testing/support/migration/migration.h"
#include "tests/cmd/sharded/sharded_fixture.h"

namespace kelvane::testing {
namespace {

TEST_F(Sharded, ReplicaSetIntoShardedClusterByTheShardingSection) {
  StartClusters({.shards = 0}, {.shards = 2});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testsupport::migration::Seed(*src.client, {.databases = 2, .docsPerCollection = 3000}).ok());
  Instance k;
  Launch(k, "");
  if (HasFatalFailure()) return;
  testsupport::migration::LiveWriter writer(src.client, {.databases = 2, .opsPerSecond = 200});
  json r = k.api->Post("/start", StartBody(kShardingEntries));
  ASSERT_EQ(r["success"], true) << r.dump() << Tail(k);
  RunToCommitted({&k}, k, writer);
  if (HasFatalFailure()) return;

  // The requested keys, and nothing else sharded among the user collections.
  auto& sc = dst.sc->Sim();
  for (const auto& [db, coll, key] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"shop0", "orders", R"({ customer: 1 })"},
           {"shop1", "orders", R"({ _id: "hashed" })"}}) {
    auto c = sc.catalog().Find(db, coll);
    ASSERT_TRUE(c.has_value()) << db << "." << coll;
    EXPECT_EQ(quarnsim::storage::Render(c->key), key) << db << "." << coll;
    EXPECT_FALSE(c->unique);
    for (const auto& problem : PlacementProblems(sc, db, coll)) ADD_FAILURE() << problem;
  }
  for (const char* coll : {"events", "log", "users", "names"}) {
    EXPECT_FALSE(sc.catalog().Find("shop0", coll).has_value()) << coll;
  }
  // The supporting indexes the destination needed: made alike on the source, the two clusters then compare equal
  // (an index missing on the destination, or made differently, is a difference).
  for (const auto& [db, key, name] : std::vector<std::tuple<std::string, bp::D, std::string>>{
           {"shop0", bp::D{{"customer", 1}}, "customer_1"}, {"shop1", bp::D{{"_id", "hashed"}}, "_id_hashed"}}) {
    auto [reply, err] = src.client->Database(db)
                            .RunCommand(bg(), bp::D{{"createIndexes", "orders"},
                                                    {"indexes", bp::A{bp::D{{"key", key}, {"name", name}}}}})
                            .Raw();
    ASSERT_FALSE(err) << err.Message();
  }
  MatchTTLType(*src.client);
  EXPECT_THAT(testsupport::migration::Compare(*src.client, *dst.client, {}), ::testing::IsEmpty());
}

// Which of the two processes is killed with SIGKILL during its copy and restarted.
struct KillCase {
  std::string name;
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
  bool coordinator = false;
};

class ShardedKill : public Sharded, public ::testing::WithParamInterface<KillCase> {};

// A sharded source of two shards into a sharded destination of two shards, one process per source shard: the
// first to start becomes the coordinator, the second its follower; they meet only through the destination's
// metadata. One of them is killed during its copy and restarted.
TEST_P(ShardedKill, ShardedIntoShardedWithOneProcessPerSourceShard) {
  StartClusters({.shards = 2}, {.shards = 2});
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(SeedShardedSource(src));

  Instance coordinator, follower;
  testsupport::migration::LiveWriter writer(src.client, {.databases = 2, .opsPerSecond = 200});
  ASSERT_NO_FATAL_FAILURE(StartOnePerShard(coordinator, follower, kSlowCopy, ""));
  RunToCommitted({&coordinator, &follower}, coordinator, writer, GetParam().coordinator ? &coordinator : &follower);
  if (HasFatalFailure()) return;

  // Each process read its own shard's change stream.
  for (Instance* in : {&coordinator, &follower}) {
    const std::string want = "will watch change stream on shard " + in->expect.kelvaneID + ".";
    EXPECT_TRUE(in->proc->WaitForLogLine(
        [&](const nlohmann::json& l) { return l.value("message", "").ends_with(want); }, std::chrono::seconds(1)))
        << in->expect.kelvaneID;
  }
  auto& dsc = dst.sc->Sim();
  auto spread = dsc.catalog().Find("spread", "items");
  ASSERT_TRUE(spread.has_value());
  EXPECT_EQ(quarnsim::storage::Render(spread->key), R"({ _id: "hashed" })");
  for (const auto& problem : PlacementProblems(dsc, "spread", "items")) ADD_FAILURE() << problem;
  MatchTTLType(*src.client);
  EXPECT_THAT(testsupport::migration::Compare(*src.client, *dst.client, {}), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sharded, ShardedKill,
                         ::testing::Values(KillCase{"FollowerKilled", false}, KillCase{"CoordinatorKilled", true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// A replica set into a sharded cluster whose collection is sharded on {sk: 1}, where _id is unique only per
// shard: documents inserted and moved across chunks in both directions (sk 1 and 999 lie on different shards)
// while the copy is held before its first read of the collection, and again while the events are applied; the
// process is killed between the copy and the replay, or not. Committed, the destination holds every source
// document once, on the shard its sk belongs to.
struct MoveCase {
  std::string name;
  bool killBetweenCopyAndReplay = false;
  friend void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }
};

class ShardKeyMoves : public Sharded, public ::testing::WithParamInterface<MoveCase> {
 protected:
  // Inserts documents with sk on one side of the split and moves them to the other, both ways, starting at _id
  // first (four each way, odd _ids the seed does not use), and moves two seeded documents across.
  void InsertAndMove(int first) {
    auto c = src.client->Database("db").Collection("c");
    auto check = [](const auto& r) { ASSERT_FALSE(r.Err) << r.Err.Message(); };
    for (int k = 0; k < 4; ++k) {
      const int up = first + 2 * k, down = first + 100 + 2 * k;
      check(c.InsertOne(bg(), bp::D{{"_id", up}, {"sk", 1}}));
      check(c.UpdateOne(bg(), bp::D{{"_id", up}}, bp::D{{"$set", bp::D{{"sk", 999}}}}));
      check(c.InsertOne(bg(), bp::D{{"_id", down}, {"sk", 999}}));
      check(c.UpdateOne(bg(), bp::D{{"_id", down}}, bp::D{{"$set", bp::D{{"sk", 1}}}}));
    }
    const int seeded = (first % 1000) / 2 * 2;  // an even _id of the seed, its sk equal to it
    check(c.UpdateOne(bg(), bp::D{{"_id", seeded}}, bp::D{{"$set", bp::D{{"sk", 998}}}}));
    check(c.ReplaceOne(bg(), bp::D{{"_id", 998 - seeded}}, bp::D{{"sk", 2}, {"moved", true}}));
  }

  int64_t Count(quarn::Client& client) {
    auto [reply, err] = client.Database("db").RunCommand(bg(), bp::D{{"count", "c"}}).Raw();
    EXPECT_FALSE(err) << err.Message();
    return err ? -1 : reply.Lookup("n").AsInt64();
  }
};

TEST_P(ShardKeyMoves, EveryDocumentOnceWhateverItsShardKeyDid) {
  StartClusters({.shards = 0}, {.shards = 2});
  if (HasFatalFailure()) return;
  {
    std::vector<bp::D> docs;
    for (int i = 0; i < 500; ++i) docs.push_back(bp::D{{"_id", 2 * i}, {"sk", 2 * i}});
    std::vector<quarn::Encodable> items(docs.begin(), docs.end());
    auto ins = src.client->Database("db").Collection("c").InsertMany(bg(), items);
    ASSERT_FALSE(ins.Err) << ins.Err.Message();
  }
  Instance k;
  Launch(k, "");
  if (HasFatalFailure()) return;
  // The copy's first read of db.c waits at the gate.
  auto gate = testsupport::CommandGate::On(src.rs->Primary());
  ASSERT_TRUE(src.rs->FailCommand({"find"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1}, {"namespace", "db.c"}})
                  .ok());
  json r = k.api->Post("/start", StartBody(R"("sharding": {"createSupportingIndexes": true, "shardingEntries": [
      {"database": "db", "collection": "c", "shardCollection": {"key": [{"sk": 1}]}}]})"));
  ASSERT_EQ(r["success"], true) << r.dump() << Tail(k);
  ASSERT_TRUE(gate->Entered()) << Tail(k);
  ASSERT_NO_FATAL_FAILURE(InsertAndMove(501));
  gate->Open();

  bool killed = !GetParam().killBetweenCopyAndReplay, movedDuringReplay = false, committed = false;
  std::vector<std::string> phases;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ::testing::PrintToString(phases) << Tail(k);
    ASSERT_TRUE(k.proc->Running()) << Tail(k);
    json p = k.api->Progress();
    if (p.is_null()) {  // a restarted process answers once its start-up is done
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const std::string info = p.value("info", "");
    if (phases.empty() || phases.back() != info) phases.push_back(info);
    if (!killed && PhaseIndex(info) > PhaseIndex("collection copy")) {
      ASSERT_TRUE(k.proc->Restart().ok());
      killed = true;
      ASSERT_TRUE(k.proc->WaitForMessage("Running webserver.")) << k.proc->Stderr();
      continue;
    }
    if (killed && info == "change event application" && !movedDuringReplay) {
      ASSERT_NO_FATAL_FAILURE(InsertAndMove(701));
      movedDuringReplay = true;
    }
    if (movedDuringReplay && p["canCommit"] == true && !committed) {
      json c = k.api->Post("/commit", "{}");
      ASSERT_EQ(c["success"], true) << c.dump() << Tail(k);
      committed = true;
    }
    if (committed && p["state"] == "COMMITTED" && p["canWrite"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(phases, ::testing::IsSupersetOf({"collection copy", "change event application", "commit completed"}));
  EXPECT_EQ(k.proc->Runs(), GetParam().killBetweenCopyAndReplay ? 2 : 1);

  // The premise: sk 1 and 999 lie on different shards of the destination.
  auto sharded = dst.sc->Sim().catalog().Find("db", "c");
  ASSERT_TRUE(sharded.has_value());
  auto shardOf = [&](int32_t sk) {
    return sharded->ChunkFor(sharded->RoutingKey(quarnsim::storage::Value::Doc({{"sk", quarnsim::storage::Value::Int32(sk)}})))
        .shard;
  };
  EXPECT_NE(shardOf(1), shardOf(999));

  const int64_t want = Count(*src.client);
  EXPECT_EQ(want, 500 + 16);
  EXPECT_EQ(Count(*dst.client), want) << "documents on the destination against the source's";
  EXPECT_THAT(dst.sc->PlacementProblems("db", "c"), ::testing::IsEmpty());
  // The supporting index the destination needed, made alike on the source: the clusters then compare equal.
  auto [reply, err] = src.client->Database("db")
                          .RunCommand(bg(), bp::D{{"createIndexes", "c"},
                                                  {"indexes", bp::A{bp::D{{"key", bp::D{{"sk", 1}}}, {"name", "sk_1"}}}}})
                          .Raw();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(testsupport::migration::Compare(*src.client, *dst.client, {}), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sharded, ShardKeyMoves,
                         ::testing::Values(MoveCase{"Uninterrupted", false}, MoveCase{"KilledBetweenCopyAndReplay", true}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

// The binary logs in as root; the application as a user that may write but not bypass a write block.
const std::vector<quarnsim::server::UserOptions> kUsers = {
    {.name = "root", .password = "pw-root"},
    {.name = "app", .password = "pw-app", .roles = {"readWriteAnyDatabase"}}};

// Whether the application may write on the cluster: an update that matches nothing, so nothing changes.
bool AppMayWrite(quarn::Client& app) {
  auto r = app.Database("shop0").Collection("orders").UpdateOne(bg(), bp::D{{"_id", "no such order"}},
                                                                bp::D{{"$set", bp::D{{"x", 1}}}});
  return !r.Err;
}

// Whether one of the routers received setUserWriteBlockMode with that value of "global".
bool ReceivedWriteBlock(testsupport::ShardedCluster& sc, bool global) {
  for (const auto& c : sc.Received("setUserWriteBlockMode")) {
    auto doc = quarnsim::storage::DecodeDocument(std::span<const uint8_t>(c.body.data(), c.body.size()));
    if (!doc.ok()) continue;
    const quarnsim::storage::Value* g = doc->get("global");
    if (g != nullptr && g->type == quarnsim::storage::Type::kBool && g->b == global) return true;
  }
  return false;
}

// A sharded migration between two clusters of two shards, one process per source shard, started reversible
// with user write blocking: committed, the application moves to the old destination and writes there, each
// process is asked to reverse, the old destination's writes are replayed to the old source, and a second commit
// leaves both clusters equal with the writes allowed on the old source only.
TEST_F(Sharded, ReversalOfShardedIntoShardedWithOneProcessPerSourceShard) {
  StartClusters({.shards = 2}, {.shards = 2}, kUsers);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(SeedShardedSource(src));
  testsupport::ClientSlot appSlot0, appSlot1;
  auto a0 = appSlot0.Get(src.ConnectionStringAs(&kUsers[1]));
  auto a1 = appSlot1.Get(dst.ConnectionStringAs(&kUsers[1]));
  ASSERT_TRUE(a0.ok() && a1.ok());
  std::shared_ptr<quarn::Client> app0 = *a0, app1 = *a1;

  Instance coordinator, follower;
  ASSERT_NO_FATAL_FAILURE(
      StartOnePerShard(coordinator, follower, {}, R"("reversible": true, "enableUserWriteBlocking": true)"));
  auto writer = std::make_unique<testsupport::migration::LiveWriter>(
      src.client, testsupport::migration::LiveWriter::Options{.databases = 2, .opsPerSecond = 100});
  // The destination takes the application's writes again only at the end of the coordinator's commit, after
  // every follower has committed: that lifting of the block is held for a while, and a follower asked to reverse
  // meanwhile is refused.
  ASSERT_TRUE(dst.sc->FailCommand({"setUserWriteBlockMode"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 10000}})
                  .ok());
  std::atomic<bool> giveUp{false};
  json early;
  std::thread earlyReverse([&, port = follower.proc->Port()] {
    while (!giveUp && !ReceivedWriteBlock(*dst.sc, false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (giveUp) return;
    testsupport::KelvaneApi own(port);
    early = own.Post("/reverse", "{}");
  });
  RunToCommitted({&coordinator, &follower}, coordinator, *writer);
  giveUp = true;
  earlyReverse.join();
  if (HasFatalFailure()) return;
  EXPECT_EQ(early["success"], false) << early.dump();
  EXPECT_EQ(early["error"], "InvalidPhaseChange") << early.dump();
  EXPECT_EQ(early["errorDescription"], "We can only start the reverse process if all kelvanes have been committed");
  dst.sc->ClearFailPoints();
  // The commit blocked the application's writes on the source and let them through on the destination.
  EXPECT_FALSE(AppMayWrite(*app0));
  EXPECT_TRUE(AppMayWrite(*app1));

  // The application moves to the old destination and writes there, also before the reversal starts.
  writer = std::make_unique<testsupport::migration::LiveWriter>(
      app1, testsupport::migration::LiveWriter::Options{.databases = 2, .opsPerSecond = 100});
  {
    std::vector<bp::D> docs;
    for (int i = 0; i < 30; ++i) docs.push_back(bp::D{{"_id", i}, {"v", fmt::format("late-{}", i)}});
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());  // they borrow the documents
    auto res = app1->Database("shop0").Collection("madeAfterTheCommit").InsertMany(bg(), enc);
    ASSERT_FALSE(res.Err) << res.Err.Message();
  }

  // Each process gets its own request; each returns once the reversal is complete, which needs the other.
  std::vector<json> replies(2);
  std::vector<std::thread> requests;
  for (size_t i = 0; i < 2; ++i) {
    requests.emplace_back([&replies, i, port = (i == 0 ? coordinator : follower).proc->Port()] {
      testsupport::KelvaneApi own(port);
      replies[i] = own.Post("/reverse", "{}");
    });
  }
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(replies[0]["success"], true) << replies[0].dump() << Tail(coordinator);
  EXPECT_EQ(replies[1]["success"], true) << replies[1].dump() << Tail(follower);
  if (HasFailure()) return;

  // The old destination keeps no metadata; the new one counts each instance's reversal and swapped its direction.
  auto names = dst.client->ListDatabaseNames(bg(), bp::D{});
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ::testing::Not(::testing::Contains(lifecycle::kMetadataDB)));
  for (Instance* in : {&coordinator, &follower}) {
    bp::D rd;
    (void)src.client->Database(lifecycle::kMetadataDB)
        .Collection("resumeData")
        .FindOne(bg(), bp::D{{"_id", in->expect.kelvaneID}})
        .Decode(rd);
    EXPECT_EQ(lifecycle::Number(lifecycle::Field(rd, "resumeDataReversalCount")), 2) << in->expect.kelvaneID;
    const bp::Any mapping = lifecycle::Field(rd, "directionMapping");
    const bp::D direction = mapping.Get<bp::D>() ? *mapping.Get<bp::D>() : bp::D{};
    EXPECT_EQ(lifecycle::Text(lifecycle::Field(direction, "source")), "cluster1") << in->expect.kelvaneID;
    EXPECT_EQ(lifecycle::Text(lifecycle::Field(direction, "destination")), "cluster0") << in->expect.kelvaneID;
    // A second reversal needs a second commit.
    json again = in->api->Post("/reverse", "{}");
    EXPECT_EQ(again["errorDescription"], "We can only start the reverse process if kelvane has committed")
        << again.dump();
    in->expect.source = lifecycle::kReversed.source;
    in->expect.destination = lifecycle::kReversed.destination;
    in->phasesSeen.clear();
    in->committed = false;
  }

  RunToCommitted({&coordinator, &follower}, coordinator, *writer, nullptr,
                 {"change event application", "commit completed"});
  if (HasFatalFailure()) return;
  EXPECT_GT(writer->Ops(), 0);
  EXPECT_EQ(writer->Failures(), 0);
  EXPECT_FALSE(AppMayWrite(*app1));
  EXPECT_TRUE(AppMayWrite(*app0));
  auto late = src.client->Database("shop0").Collection("madeAfterTheCommit").CountDocuments(bg(), bp::D{});
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, 30);
  EXPECT_THAT(testsupport::migration::Compare(*dst.client, *src.client, {}), ::testing::IsEmpty());
}

// SIGTERM while a reverse waits for another instance that never comes: the follower, asked first, waits for its
// coordinator's record; the coordinator, asked once the follower has ended, waits for its follower. Each process
// ends in an orderly way (status 0) when the shutdown's grace has passed and what its request waits for has been
// cancelled, its web server saying so; nothing but SIGKILL ended such a wait before.
TEST_F(Sharded, SIGTERMEndsAReverseThatWaitsForAnotherInstance) {
  StartClusters({.shards = 2}, {.shards = 2}, kUsers);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(SeedShardedSource(src));
  Instance coordinator, follower;
  // The follower looks for its coordinator's record for as long as its retry time: the default, so that only the
  // shutdown can end that wait here.
  ASSERT_NO_FATAL_FAILURE(StartOnePerShard(coordinator, follower, {"--retryTime", "600"},
                                           R"("reversible": true, "enableUserWriteBlocking": true)"));
  testsupport::migration::LiveWriter writer(src.client, {.databases = 2, .opsPerSecond = 100});
  RunToCommitted({&coordinator, &follower}, coordinator, writer);
  if (HasFatalFailure()) return;

  struct waitingReverse {
    Instance* in;
    std::string waitsFor;
  };
  for (const waitingReverse& c : {waitingReverse{&follower, "shard0"}, waitingReverse{&coordinator, "shard1"}}) {
    Instance* in = c.in;
    SCOPED_TRACE(in->expect.kelvaneID);
    const std::string waitLine = fmt::format("Waiting for kelvane with id '{}' to reach phases ", c.waitsFor);
    auto waits = [&] {
      size_t n = 0;
      for (const auto& l : in->proc->LogLines()) n += l.value("message", "").rfind(waitLine, 0) == 0;
      return n;
    };
    const size_t waitsBefore = waits();
    std::thread request([port = in->proc->Port()] {
      testsupport::KelvaneApi own(port);
      (void)own.Post("/reverse", "{}");
    });
    // The reverse has reached its last meeting and waits there.
    bool waiting = in->proc->WaitForMessage("Waiting for reverse to complete", std::chrono::seconds(120));
    for (int i = 0; waiting && waits() == waitsBefore; ++i) {
      waiting = i < 1200 && in->proc->Running();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(waiting) << Tail(*in);
    in->proc->Signal(SIGTERM);
    std::optional<testsupport::KelvaneExit> exit = in->proc->WaitForExit(std::chrono::seconds(60));
    if (!exit) (void)in->proc->Kill();
    request.join();
    ASSERT_TRUE(exit) << "still running 60 s after SIGTERM\n" << Tail(*in);
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0) << Tail(*in);
    std::vector<nlohmann::json> shutdown;
    for (const auto& l : in->proc->RunLogLines()) {
      if (l.value("message", "") == "Web server could not gracefully shut down.") shutdown.push_back(l);
      EXPECT_NE(l.value("message", ""), "Kelvane exited with an error.") << l.dump();
    }
    ASSERT_EQ(shutdown.size(), 1u) << Tail(*in);
    EXPECT_EQ(shutdown[0]["level"], "warn");
    EXPECT_EQ(shutdown[0]["error"]["message"], "requests in flight outlasted the shutdown grace and were cancelled")
        << shutdown[0].dump();
  }
}

// Start requests refused for the topologies they name: answered with the refusal's name and text, nothing written
// on the destination, and the process goes on serving in "IDLE".
TEST_F(Sharded, StartRefusalsOfTopologies) {
  const std::string docs = "Please refer to the documentation at docs/running-kelvane.md#id";
  const std::string reversible = R"("reversible": true, "enableUserWriteBlocking": true)";
  struct Case {
    std::string name;
    Topology source, destination;
    std::string id;     // --id of the process, when given
    std::string extra;  // members added to the start request
    std::string error, description;
  };
  for (const Case& c : std::vector<Case>{
           {"sharded into a replica set", {2}, {0}, "", "", "UnsupportedClusterTopologies",
            "Sharded Cluster to Replica Set migration is not supported"},
           {"reversible between unequal shard counts", {2}, {1}, "", reversible, "InvalidRsToScOptions",
            "Reversible can only be enabled if the source and destination clusters have the same number of shards"},
           {"reversible from a replica set into a sharded cluster", {0}, {2}, "", reversible + ", " + kShardingEntries,
            "InvalidRsToScOptions",
            "Reversible can only be enabled if the source and destination clusters have the same number of shards"},
           {"replica set into a sharded cluster without sharding", {0}, {2}, "", "", "InvalidRsToScOptions",
            "Must provide `sharding` option for Replica Set to Sharded Cluster migration"},
           {"sharding between replica sets", {0}, {0}, "", kShardingEntries, "InvalidRsToScOptions",
            "`sharding` option can only be provided for Replica Set to Sharded Cluster migration"},
           {"sharding between sharded clusters", {2}, {2}, "", kShardingEntries, "InvalidRsToScOptions",
            "`sharding` option can only be provided for Replica Set to Sharded Cluster migration"},
           {"a sharding entry naming no source collection", {0}, {2}, "",
            R"("sharding": {"shardingEntries": [
                {"database": "shop0", "collection": "orders", "shardCollection": {"key": [{"_id": 1}]}},
                {"database": "shop0", "collection": "missing", "shardCollection": {"key": [{"_id": 1}]}}]})",
            "InvalidRsToScOptions",
            R"({"ignoreUnusedShardingEntries": false} was specified but we found unused entries: [shop0.missing]. )"
            R"(Please fix "sharding" or "includeNamespaces" in /start and re-run /start.)"},
           {"a sharding entry the namespace filter leaves out", {0}, {2}, "",
            R"("includeNamespaces": [{"database": "shop1"}], "sharding": {"shardingEntries": [
                {"database": "shop0", "collection": "orders", "shardCollection": {"key": [{"_id": 1}]}}]})",
            "InvalidRsToScOptions",
            R"({"ignoreUnusedShardingEntries": false} was specified but we found unused entries: [shop0.orders]. )"
            R"(Please fix "sharding" or "includeNamespaces" in /start and re-run /start.)"},
           {"an instance id with a replica-set source", {0}, {0}, "shard0", "", "StartRefused",
            "No shards were found on the source clusters. The --id flag cannot be used if the source cluster is a "
            "replica set." + docs},
           {"an instance id naming no source shard", {2}, {2}, "shard7", "", "StartRefused",
            "No shard found with the specified Kelvane id 'shard7' on the source cluster." + docs},
       }) {
    SCOPED_TRACE(c.name);
    StartClusters(c.source, c.destination);
    if (HasFatalFailure()) return;
    for (const char* db : {"shop0", "shop1"}) {
      auto res = src.client->Database(db).Collection("orders").InsertOne(bg(), bp::D{{"_id", 1}});
      ASSERT_FALSE(res.Err) << res.Err.Message();
    }
    Instance k;
    Launch(k, c.id);
    if (HasFatalFailure()) return;
    json r = k.api->Post("/start", StartBody(c.extra));
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_EQ(r["error"], c.error) << r.dump();
    EXPECT_EQ(r["errorDescription"], c.description) << r.dump();
    ASSERT_TRUE(k.proc->Running()) << Tail(k);
    EXPECT_EQ(k.api->Progress()["state"], "IDLE");
    auto names = dst.client->ListDatabaseNames(bg(), bp::D{});
    ASSERT_TRUE(names.ok());
    EXPECT_THAT(*names, ::testing::Not(::testing::Contains("kelvane_reserved_for_internal_use")));
    k.proc.reset();
    src = {};
    dst = {};
  }
}

}  // namespace
}  // namespace kelvane::testing

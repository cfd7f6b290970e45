#pragma once
// What the suites of migrations with sharded clusters share: the two sides (a replica set or a sharded cluster
// of quarnsim), kelvane processes with their APIs, the run of one or more processes to COMMITTED with each
// progress document checked, where a sharded destination's documents lie, and a sharded source's seed.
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


namespace kelvane::testing {

namespace bp = quarn::bson::primitive;
using json = nlohmann::ordered_json;
using testsupport::KelvaneApi;
using testsupport::KelvaneProcess;
using testsupport::PhaseIndex;
using testsupport::ProgressExpect;

inline base::Context bg() { return base::Context::Background(); }

// One side of a migration: a replica set (shards == 0) or a sharded cluster of that many shards.
struct Topology {
  int shards = 0;
};

// A started cluster of either kind, with the driver client the test seeds and reads through (logged in as the
// first user, when there are users).
struct Side {
  std::unique_ptr<testsupport::Cluster> rs;
  std::unique_ptr<testsupport::ShardedCluster> sc;
  std::shared_ptr<quarn::Client> client;
  std::vector<quarnsim::server::UserOptions> users{};

  // What the binary connects with: as the first user, when there are users.
  std::string ConnectionString() const { return ConnectionStringAs(users.empty() ? nullptr : &users.front()); }
  std::string ConnectionStringAs(const quarnsim::server::UserOptions* u) const {
    if (u == nullptr) return rs ? rs->ConnectionString() : sc->ConnectionString();
    const std::string options = "authSource=" + u->db;
    return rs ? rs->ConnectionStringAs(u->name, u->password, options)
              : sc->ConnectionStringAs(u->name, u->password, options);
  }
};

inline base::Result<Side> StartSide(Topology t, const std::string& setName,
                             const std::vector<quarnsim::server::UserOptions>& users) {
  Side s;
  s.users = users;
  if (t.shards == 0) {
    auto c = testsupport::Cluster::Start({.setName = setName, .users = users});
    if (!c.ok()) return c.error();
    s.rs = std::move(c).value();
    auto cl = s.rs->RawClient();
    if (!cl.ok()) return cl.error();
    s.client = *cl;
    return s;
  }
  auto c = testsupport::ShardedCluster::Start({.shards = t.shards, .users = users});
  if (!c.ok()) return c.error();
  s.sc = std::move(c).value();
  auto cl = s.sc->RawClient();
  if (!cl.ok()) return cl.error();
  s.client = *cl;
  // A migration refuses a sharded cluster whose balancer runs.
  auto [reply, err] = s.client->Database("admin").RunCommand(bg(), bp::D{{"balancerStop", 1}}).Raw();
  if (err) return base::Wrap(err, "balancerStop");
  return s;
}

inline std::string StartBody(const std::string& extra) {
  return R"({"source": "cluster0", "destination": "cluster1", "verification": {"enabled": false})" +
         (extra.empty() ? std::string("}") : ", " + extra + "}");
}

// The two sharding entries of the replica-set-to-sharded runs: a ranged key on a field that needs a supporting
// index, and a hashed key on _id.
inline const std::string kShardingEntries = R"("sharding": {"createSupportingIndexes": true, "shardingEntries": [
    {"database": "shop0", "collection": "orders", "shardCollection": {"key": [{"customer": 1}]}},
    {"database": "shop1", "collection": "orders", "shardCollection": {"key": [{"_id": "hashed"}]}}]})";

// One kelvane process with its API and what its progress documents must show.
struct Instance {
  std::unique_ptr<KelvaneProcess> proc;
  std::unique_ptr<KelvaneApi> api;
  ProgressExpect expect{};
  std::vector<std::string> phasesSeen{};
  bool committed = false;
};

// The connection string of one shard's replica set, for a client that reads that shard directly.
inline std::string ShardURI(const quarnsim::sharding::Shard& shard) {
  const std::string cs = shard.connectionString();  // "set/h1:p1,..."
  const size_t slash = cs.find('/');
  return fmt::format("quarndb://{}/?replicaSet={}", cs.substr(slash + 1), cs.substr(0, slash));
}

// Where the documents of a sharded destination collection live: each shard's documents must fall in chunks that
// shard owns, the chunks must be spread over every shard, and every shard must hold some of the documents.
inline std::vector<std::string> PlacementProblems(quarnsim::ShardedClusterServer& sc, const std::string& db,
                                           const std::string& coll) {
  std::vector<std::string> out;
  auto sharded = sc.catalog().Find(db, coll);
  if (!sharded) return {db + "." + coll + " is not sharded"};
  const std::vector<std::string> shardNames = sc.catalog().ShardNames();
  if (sharded->Shards(shardNames) != shardNames) {
    out.push_back(fmt::format("{}.{}: the {} chunks are not spread over every shard", db, coll,
                              sharded->chunks.size()));
  }
  for (const quarnsim::sharding::Shard& shard : sc.catalog().Shards()) {
    testsupport::ClientSlot slot;
    auto client = slot.Get(ShardURI(shard));
    if (!client.ok()) return {client.error().Message()};
    auto cursor = (*client)->Database(db).Collection(coll).Find(bg(), bp::D{});
    if (!cursor.ok()) return {cursor.error().Message()};
    int64_t n = 0;
    while ((*cursor)->Next(bg())) {
      ++n;
      const auto bytes = (*cursor)->Current.bytes();
      auto doc = quarnsim::storage::DecodeDocument(std::span<const uint8_t>(bytes.data(), bytes.size()));
      if (!doc.ok()) return {doc.error().Message()};
      const std::string owner = sharded->ChunkFor(sharded->RoutingKey(*doc)).shard;
      if (owner != shard.name && out.size() < 10) {
        out.push_back(fmt::format("{}.{}: {} is on {} but its chunk is on {}", db, coll,
                                  (*cursor)->Current.String(), shard.name, owner));
      }
    }
    if (n == 0) out.push_back(fmt::format("{}.{}: no documents on {}", db, coll, shard.name));
    slot.Disconnect();
  }
  return out;
}

// The commit sets the destination's TTL as a 64-bit integer (the same value); the seeded source is given the same
// type so that the catalogs compare byte for byte.
inline void MatchTTLType(quarn::Client& source) {
  for (const char* db : {"shop0", "shop1"}) {
    auto [reply, err] = source.Database(db)
                            .RunCommand(bg(), bp::D{{"collMod", "users"},
                                                    {"index", bp::D{{"name", "lastSeen_1"},
                                                                    {"expireAfterSeconds", int64_t{30 * 24 * 3600}}}}})
                            .Raw();
    ASSERT_FALSE(err) << err.Message();
  }
}

class Sharded : public ::testing::Test {
 protected:
  void StartClusters(Topology source, Topology destination,
                     const std::vector<quarnsim::server::UserOptions>& users = {}) {
    auto s = StartSide(source, "src", users);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    src = std::move(s).value();
    auto d = StartSide(destination, "dst", users);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dst = std::move(d).value();
  }

  // Starts a kelvane process between the two clusters (with --id when id is given) and waits until it serves.
  void Launch(Instance& in, const std::string& id, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--retryTime", "30", "--syncStartDelay", "0"});
    auto k = KelvaneProcess::Start({.cluster0 = src.ConnectionString(),
                                    .cluster1 = dst.ConnectionString(),
                                    .id = id,
                                    .verbosity = "INFO",
                                    .extraArgs = flags});
    ASSERT_TRUE(k.ok()) << k.error().Message();
    in.proc = std::move(k).value();
    ASSERT_TRUE(in.proc->WaitForMessage("Running webserver.")) << in.proc->Stderr();
    in.api = std::make_unique<KelvaneApi>(in.proc->Port());
    if (!id.empty()) in.expect.kelvaneID = id;
  }

  // One process per source shard ("shard0" first, then "shard1"), each started with the members of `extra`:
  // the first becomes the coordinator, the second its follower.
  void StartOnePerShard(Instance& coordinator, Instance& follower, const std::vector<std::string>& flags,
                        const std::string& extra) {
    ASSERT_NO_FATAL_FAILURE(Launch(coordinator, "shard0", flags));
    ASSERT_NO_FATAL_FAILURE(Launch(follower, "shard1", flags));
    coordinator.expect.coordinatorID = follower.expect.coordinatorID = "shard0";
    json r = coordinator.api->Post("/start", StartBody(extra));
    ASSERT_EQ(r["success"], true) << r.dump() << Tail(coordinator);
    EXPECT_TRUE(coordinator.proc->WaitForMessage("The global state document was successfully created. This kelvane "
                                                 "is now the coordinator."));
    r = follower.api->Post("/start", StartBody(extra));
    ASSERT_EQ(r["success"], true) << r.dump() << Tail(follower);
    EXPECT_TRUE(follower.proc->WaitForMessage("The global state document was already created on the destination "
                                              "cluster. This kelvane is now a follower."));
  }

  static std::string Tail(Instance& in) {
    return in.proc ? in.proc->LogTail() : std::string();
  }

  // Each instance's phases and last log lines.
  static std::string Report(const std::vector<Instance*>& all) {
    std::string out;
    for (Instance* in : all) {
      out += in->expect.kelvaneID + " phases seen: " + ::testing::PrintToString(in->phasesSeen) + "\n" + Tail(*in);
    }
    return out;
  }

  // Polls every instance until all are COMMITTED: each progress document is checked, phases never go back, the
  // coordinator's commit is requested once it can commit (the writer stopped first), and `kill` (when given) is
  // killed and restarted once when it first reports the copy. Every instance must have shown the phases of
  // `mustSee` on the way.
  void RunToCommitted(std::vector<Instance*> all, Instance& coordinator, testsupport::migration::LiveWriter& writer,
                      Instance* kill = nullptr,
                      const std::vector<std::string>& mustSee = {"collection copy", "change event application",
                                                                 "commit completed"}) {
    RunToCommitted(std::move(all), coordinator, &writer, kill, mustSee);
  }
  // The same without a writer when writer is null.
  void RunToCommitted(std::vector<Instance*> all, Instance& coordinator, testsupport::migration::LiveWriter* writer,
                      Instance* kill, const std::vector<std::string>& mustSee) {
    bool killed = kill == nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
      bool allCommitted = true;
      for (Instance* in : all) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Report(all);
        ASSERT_TRUE(in->proc->Running()) << in->expect.kelvaneID << "\n" << Tail(*in);
        json p = in->api->Progress();
        if (p.is_null()) {
          allCommitted = false;  // a restarted process answers once its start-up is done
          continue;
        }
        for (const auto& problem : testsupport::ProgressProblems(p, in->expect)) {
          ADD_FAILURE() << in->expect.kelvaneID << ": " << problem;
        }
        const std::string info = p.value("info", "");
        if (in->phasesSeen.empty() || in->phasesSeen.back() != info) {
          if (!in->phasesSeen.empty()) {
            EXPECT_GE(PhaseIndex(info), PhaseIndex(in->phasesSeen.back())) << in->expect.kelvaneID << " " << info;
          }
          in->phasesSeen.push_back(info);
        }
        // Killed once its copy has begun: a poll may see the phase before it is stored.
        if (!killed && in == kill && info == "collection copy" &&
            p["collectionCopy"].value("estimatedCopiedBytes", int64_t{0}) > 0) {
          ASSERT_TRUE(in->proc->Restart().ok());
          killed = true;
          ASSERT_TRUE(in->proc->WaitForMessage("Running webserver.")) << in->proc->Stderr();
          allCommitted = false;
          continue;
        }
        // Each instance gets its own commit request, the coordinator's first; the first fixes the commit time for
        // all, the others adopt it.
        if (p["canCommit"] == true && !in->committed && killed && (in == &coordinator || coordinator.committed)) {
          // Writes stop before the commit, as the application would.
          if (writer != nullptr) {
            writer->Stop();
            EXPECT_GT(writer->Ops(), 0);
          }
          json c = in->api->Post("/commit", "{}");
          ASSERT_EQ(c["success"], true) << c.dump() << Tail(*in);
          in->committed = true;
        }
        if (!(p["state"] == "COMMITTED" && p["canWrite"] == true)) allCommitted = false;
      }
      if (allCommitted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A short phase can begin and end between two polls: one the polls missed counts as shown when the process
    // logged its start.
    for (Instance* in : all) {
      std::vector<std::string> started;
      for (const auto& l : in->proc->LogLines()) {
        const std::string msg = l.value("message", "");
        for (const std::string& ph : mustSee) {
          if (msg == "Starting " + ph + " phase." || msg == "Starting Kelvane from \"" + ph + "\" phase.") {
            started.push_back(ph);
          }
        }
      }
      for (const std::string& ph : mustSee) {
        EXPECT_TRUE(std::count(in->phasesSeen.begin(), in->phasesSeen.end(), ph) > 0 ||
                    std::count(started.begin(), started.end(), ph) > 0)
            << in->expect.kelvaneID << " never showed " << ph << "; polls saw "
            << ::testing::PrintToString(in->phasesSeen);
      }
    }
    if (kill != nullptr) {
      EXPECT_EQ(kill->proc->Runs(), 2);
    }
  }

  Side src, dst;
};

// The copy is made slow (one small partition at a time, small batches) so that a poll sees it.
inline const std::vector<std::string> kSlowCopy = {"--numParallelPartitions", "1",    "--numTotalInserters",        "1",
                                            "--docBufferMaxNumDocs",   "50",   "--partitionCursorBatchSize", "50",
                                            "--partitionSizeInBytes",  "65536"};

// Seeds a sharded source: a collection sharded there (its documents on both shards) beside the seeded ones,
// whose databases have their primaries on different shards.
inline void SeedShardedSource(Side& src) {
  auto [r0, e0] = src.client->Database("admin")
                      .RunCommand(bg(), bp::D{{"shardCollection", "spread.items"}, {"key", bp::D{{"_id", "hashed"}}}})
                      .Raw();
  ASSERT_FALSE(e0) << e0.Message();
  std::vector<bp::D> docs;
  for (int i = 0; i < 4000; ++i) docs.push_back(bp::D{{"_id", i}, {"v", fmt::format("item-{}", i)}});
  std::vector<quarn::Encodable> items(docs.begin(), docs.end());  // they borrow the documents
  auto ins = src.client->Database("spread").Collection("items").InsertMany(bg(), items);
  ASSERT_FALSE(ins.Err) << ins.Err.Message();
  ASSERT_TRUE(testsupport::migration::Seed(*src.client, {.databases = 2, .docsPerCollection = 3000}).ok());
  // A collection with a collation of its own cannot be migrated from a sharded source (the start refuses it).
  for (const char* db : {"shop0", "shop1"}) ASSERT_TRUE(src.client->Database(db).Collection("names").Drop(bg()).ok());
  for (const char* db : {"shop0", "shop1", "spread"}) {
    EXPECT_TRUE(src.sc->Sim().catalog().PrimaryShard(db, false).ok()) << db;
  }
  EXPECT_NE(*src.sc->Sim().catalog().PrimaryShard("shop0", false), *src.sc->Sim().catalog().PrimaryShard("shop1", false));
}

}  // namespace kelvane::testing

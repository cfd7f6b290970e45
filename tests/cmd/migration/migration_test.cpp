// Whole migrations through the real binary and its HTTP API, between two quarnsim replica sets: a source seeded
// with every kind of collection, live writes and collection creations and drops during the copy and the replay,
// the progress report checked against its member order and state table at every poll, the commit, and both
// clusters compared at the end. The same run is also killed with SIGKILL once in a chosen phase and restarted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/quarn/session.h"
#include "testing/support/clusters/clusters.h"
#include "testing/support/clusters/command_gate.h"
#include "testing/support/kelvaneapi/kelvaneapi.h"
#include "testing/support/kelvaneprocess/kelvaneprocess.h"
#include "testing/support/migration/fixture.h"
#include "testing/support/migration/migration.h"

namespace kelvane::testing {
namespace {

namespace bp = quarn::bson::primitive;
using json = nlohmann::ordered_json;
using testsupport::KelvaneApi;
using testsupport::KelvaneProcess;
using testsupport::PhaseIndex;

const std::string kStartWithoutVerification =
    R"({"source": "cluster0", "destination": "cluster1", "verification": {"enabled": false}})";

// A phase at which a run is killed with SIGKILL once and restarted.
enum class KillIn { nothing, copy, replay, commit };

class Migration : public testsupport::migration::ClusterPairTest {
 protected:
  void SetUp() override { StartClusters(); }

  // Seeds the source, starts the binary and runs the migration to COMMITTED, killing it once where asked.
  // copyFlags slow the copy down enough that a poll sees it.
  void RunMigration(KillIn kill, int64_t docs, const std::vector<std::string>& copyFlags = {}) {
    // With "dollars": string _ids beginning with "$" (sampled into several partitions under the slow copy's
    // small partition size), which must be partitioned and copied by value.
    ASSERT_TRUE(
        testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = docs, .dollarIDDocs = docs / 4}).ok());
    StartKelvane(copyFlags);
    if (HasFatalFailure()) return;
    KelvaneApi api(proc->Port());

    auto writer = std::make_unique<testsupport::migration::LiveWriter>(
        src, testsupport::migration::LiveWriter::Options{.databases = 2, .opsPerSecond = 100, .transactionEvery = 10});
    json r = api.Post("/start", kStartWithoutVerification);
    ASSERT_EQ(r["success"], true) << r.dump() << proc->Stderr();
    // A collection made and one dropped after the start timestamp: the copy or the replay carries both.
    Write([&] { return CreateWithDocs("shop0", "madeDuringCopy", 30); });
    Write([&] { return Drop("shop1", "events"); });

    std::vector<std::string> phasesSeen;
    bool killed = kill == KillIn::nothing, replayWritesDone = false, committed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "phases seen: " << ::testing::PrintToString(phasesSeen)
                                                            << "\n" << Tail();
      ASSERT_TRUE(proc->Running()) << Tail();
      json p = api.Progress();
      if (p.is_null()) {
        // A restarted process answers once its start-up is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      for (const auto& problem : testsupport::ProgressProblems(p, {})) ADD_FAILURE() << problem;
      const std::string info = p.value("info", "");
      if (phasesSeen.empty() || phasesSeen.back() != info) {
        // A phase never goes back, also across a restart.
        if (!phasesSeen.empty()) {
          EXPECT_GE(PhaseIndex(info), PhaseIndex(phasesSeen.back())) << info;
        }
        phasesSeen.push_back(info);
      }
      // Killed once the phase's own work has begun: the progress may show a phase a moment before it is
      // stored, and a restart resumes from the stored one.
      const bool copying = info == "collection copy" && p["collectionCopy"].is_object() &&
                           p["collectionCopy"].value("estimatedCopiedBytes", 0) > 0;
      const bool replaying =
          info == "change event application" && replayWritesDone && p.value("totalEventsApplied", 0) > 0;
      if (!killed && ((kill == KillIn::copy && copying) || (kill == KillIn::replay && replaying))) {
        Restart(killed);
        if (HasFatalFailure()) return;
        continue;
      }
      if (p["canCommit"] == true && !replayWritesDone) {
        Write([&] { return CreateWithDocs("shop1", "madeDuringReplay", 20); });
        Write([&] { return Drop("shop0", "madeDuringCopy"); });
        replayWritesDone = true;
        continue;
      }
      if (p["canCommit"] == true && (killed || kill == KillIn::commit) && !committed) {
        // Writes stop before the commit, as the application would: nothing is written after the commit time.
        writer->Stop();
        EXPECT_GT(writer->Ops(), 0);
        // The source took every write while the migration ran: nothing blocked or lost them.
        EXPECT_EQ(writer->Failures(), 0);
        json c = api.Post("/commit", "{}");
        ASSERT_EQ(c["success"], true) << c.dump() << Tail();
        committed = true;
        // A second commit is refused by the state, and changes nothing.
        json again = api.Post("/commit", "{}");
        EXPECT_EQ(again["success"], false);
        EXPECT_EQ(again["error"], "InvalidStateTransition") << again.dump();
        // The commit has persisted "COMMITTING" when it answers; the replication task finishes it.
        if (!killed) Restart(killed);
        if (HasFatalFailure()) return;
        continue;
      }
      if (p["state"] == "COMMITTED" && p["canWrite"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Every phase but the partitioning (its runner may end between two polls) was seen in order.
    for (const char* ph : {"collection copy", "change event application", "commit completed"}) {
      EXPECT_THAT(phasesSeen, ::testing::Contains(ph));
    }
    if (kill != KillIn::nothing) {
      EXPECT_EQ(proc->Runs(), 2);
    }
    // The destination takes writes again: no block was left behind.
    EXPECT_FALSE(dst->Database("shop0").Collection("afterCommit").InsertOne(bg(), bp::D{{"_id", 1}}).Err);
    ASSERT_TRUE(dst->Database("shop0").Collection("afterCommit").Drop(bg()).ok());
    auto diffs = testsupport::migration::Compare(*src, *dst, {});
    EXPECT_TRUE(diffs.empty()) << fmt::format("{}", fmt::join(diffs, "\n"));
    if (std::find(copyFlags.begin(), copyFlags.end(), "--partitionSizeInBytes") != copyFlags.end()) {
      // Small partitions: each "dollars" collection was sampled into several, with "$" strings as their bounds.
      int sampled = 0;
      for (const auto& line : proc->LogLines()) {
        const std::string msg = line.value("message", "");
        if (line.value("collection", "") != "dollars" || msg.rfind("Creating ", 0) != 0) continue;
        EXPECT_THAT(msg, ::testing::HasSubstr(R"(with lower _id bound "$$min" and upper _id bound "$~".)"));
        sampled += std::atoi(msg.c_str() + 9) > 2;  // NOLINT(cert-err34-c): the count follows "Creating "
      }
      EXPECT_EQ(sampled, 2);
    }
  }

  // With KELVANE_E2E_LOG_DIR set, a failed case leaves the binary's whole log there (its last lines are in the
  // failure message).
  void TearDown() override {
    const char* dir = std::getenv("KELVANE_E2E_LOG_DIR");  // NOLINT(concurrency-mt-unsafe): read before threads
    if (!dir || !proc || !HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ofstream out(fmt::format("{}/{}.{}.log", dir, info->test_suite_name(), info->name()));
    for (const auto& line : proc->LogLines()) out << line.dump() << "\n";
  }

  // Starts the binary with the test's flags and the given ones, and waits for its HTTP API.
  void StartKelvane(const std::vector<std::string>& extra) {
    std::vector<std::string> flags = {"--retryTime", "30", "--syncStartDelay", "0"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    auto k = KelvaneProcess::Start({.cluster0 = clusters->source->ConnectionString(),
                                    .cluster1 = clusters->destination->ConnectionString(),
                                    .verbosity = "INFO",
                                    .extraArgs = flags});
    ASSERT_TRUE(k.ok()) << k.error().Message();
    proc = std::move(k).value();
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.")) << proc->Stderr();
  }

  void Restart(bool& killed) {
    ASSERT_TRUE(proc->Restart().ok());
    killed = true;
    ASSERT_TRUE(proc->WaitForMessage("Running webserver.")) << proc->Stderr();
  }

  static base::Context bg() { return base::Context::Background(); }

  // Polls the progress report until done says so; the process must keep running and never fail.
  void WaitForProgress(KelvaneApi& api, const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail();
      ASSERT_TRUE(proc->Running()) << Tail();
      json p = api.Progress();
      if (!p.is_null()) {
        ASSERT_NE(p.value("state", ""), "FAILED") << p.dump() << "\n" << Tail();
        if (done(p)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Starts the binary with the test's flags and the given ones, and a migration without verification; returns
  // once it can commit.
  void StartAndReachTheReplay(const std::vector<std::string>& extra) {
    StartKelvane(extra);
    if (HasFatalFailure()) return;
    KelvaneApi api(proc->Port());
    json r = api.Post("/start", kStartWithoutVerification);
    ASSERT_EQ(r["success"], true) << r.dump() << proc->Stderr();
    WaitForProgress(api, [](const json& p) { return p["canCommit"] == true; });
  }

  // Asks for the commit and waits until the migration is committed and the destination takes writes.
  void CommitAndWait(KelvaneApi& api) {
    json c = api.Post("/commit", "{}");
    ASSERT_EQ(c["success"], true) << c.dump() << Tail();
    WaitForProgress(api, [](const json& p) { return p["state"] == "COMMITTED" && p["canWrite"] == true; });
  }

  base::Status CreateWithDocs(const std::string& db, const std::string& coll, int n) {
    std::vector<bp::D> docs;
    for (int i = 0; i < n; ++i) docs.push_back(bp::D{{"_id", i}, {"v", fmt::format("{}-{}", coll, i)}});
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    auto res = src->Database(db).Collection(coll).InsertMany(bg(), enc);
    if (res.Err) return base::Status(res.Err);
    return {};
  }
  // The index "v_1", unique on v, on the source collection.
  base::Status CreateUniqueIndexOnV(const std::string& db, const std::string& coll) {
    const bp::D index{{"key", bp::D{{"v", 1}}}, {"name", "v_1"}, {"unique", true}};
    return base::Status(
        src->Database(db).RunCommand(bg(), bp::D{{"createIndexes", coll}, {"indexes", bp::A{index}}}).Err());
  }
  base::Status Drop(const std::string& db, const std::string& coll) { return src->Database(db).Collection(coll).Drop(bg()); }
  void Write(const std::function<base::Status()>& fn) {
    auto st = fn();
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

};

TEST_F(Migration, CommitsWithTheClustersEqual) { RunMigration(KillIn::nothing, 3000); }

// The copy is made slow (one small partition at a time, small batches) so that a poll sees it.
const std::vector<std::string> kSlowCopy = {"--numParallelPartitions", "1",    "--numTotalInserters",     "1",
                                            "--docBufferMaxNumDocs",   "50",   "--partitionCursorBatchSize", "50",
                                            "--partitionSizeInBytes",  "65536"};

TEST_F(Migration, CommitIsRefusedUntilTheReplayRuns) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = 20000}).ok());
  StartKelvane(kSlowCopy);
  if (HasFatalFailure()) return;
  KelvaneApi api(proc->Port());

  // No migration yet: refused by the state, and the process goes on serving.
  json r = api.Post("/commit", "{}");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "InvalidStateTransition") << r.dump();
  EXPECT_EQ(r["errorDescription"],
            "the current state: `IDLE` is not equal to the expected current state: `RUNNING` or kelvane cannot "
            "transition from: `IDLE` to: `COMMITTING`");
  ASSERT_TRUE(proc->Running());

  r = api.Post("/start", kStartWithoutVerification);
  ASSERT_EQ(r["success"], true) << r.dump();
  // Before the replay: refused by the phase; nothing is stored and the process goes on.
  r = api.Post("/commit", "{}");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "InvalidPhaseChange") << r.dump();
  EXPECT_THAT(r["errorDescription"].get<std::string>(),
              ::testing::StartsWith("we can only start the commit process if kelvane has started Change Event "
                                    "Application but it is in the \""));
  ASSERT_TRUE(proc->Running()) << Tail();
  json p = api.Progress();
  EXPECT_EQ(p["state"], "RUNNING") << p.dump();
  EXPECT_EQ(p["canCommit"], false);
}

TEST_F(Migration, KilledDuringTheCopyAndRestarted) { RunMigration(KillIn::copy, 6000, kSlowCopy); }
TEST_F(Migration, KilledDuringTheReplayAndRestarted) { RunMigration(KillIn::replay, 3000); }
TEST_F(Migration, KilledWhileCommittingAndRestarted) { RunMigration(KillIn::commit, 3000); }

// A checkpoint stores the position of the last event dispatched before it, once every processor has applied
// up to there. Here the replay lags behind the writes (one applier, every insert on the destination held back a
// while), so events keep arriving while each checkpoint waits for its processors; the process is killed as soon
// as such a checkpoint is stored, and the restarted replay must still carry every write over.
TEST_F(Migration, KilledRightAfterACheckpointWhileTheReplayLagsAndRestarted) {
  Write([&] { return CreateWithDocs("lag", "docs", 10); });
  StartAndReachTheReplay({"--numEventApplierThreads", "1", "--dispatcherCheckpointIntervalSecs", "1"});
  if (HasFatalFailure()) return;
  KelvaneApi api(proc->Port());

  ASSERT_TRUE(clusters->destination
                  ->FailCommand({"insert"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1000}}, /*times=*/-1)
                  .ok());
  // The cluster time of the first write the lagging replay gets.
  auto [reply, err] =
      src->Database("lag").RunCommand(bg(), bp::D{{"insert", "docs"}, {"documents", bp::A{bp::D{{"_id", 10}}}}}).Raw();
  ASSERT_FALSE(err) << err.Message();
  const auto firstTs = reply.Lookup("operationTime").TimestampOK();
  ASSERT_TRUE(firstTs.has_value()) << reply.String();
  // The CRUD position the last checkpoint stored on the destination.
  auto stored = [&]() -> std::pair<uint32_t, uint32_t> {
    auto [doc, findErr] =
        dst->Database("kelvane_reserved_for_internal_use").Collection("resumeData").FindOne(bg(), bp::D{}).Raw();
    if (findErr) return {0, 0};
    return doc.Lookup("crudChangeStreamResumeInfo", "lastEventTs").TimestampOK().value_or(std::pair<uint32_t, uint32_t>{});
  };
  int next = 11;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (stored() < *firstTs) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail();
    ASSERT_FALSE(src->Database("lag").Collection("docs").InsertOne(bg(), bp::D{{"_id", next}}).Err);
    ++next;
  }
  proc->Kill();
  clusters->destination->ClearFailPoints();
  bool killed = false;
  Restart(killed);
  if (HasFatalFailure()) return;
  WaitForProgress(api, [](const json& p) { return p["canCommit"] == true; });
  if (HasFatalFailure()) return;
  json c = api.Post("/commit", "{}");
  ASSERT_EQ(c["success"], true) << c.dump() << Tail();
  WaitForProgress(api, [](const json& p) { return p["state"] == "COMMITTED" && p["canWrite"] == true; });
  if (HasFatalFailure()) return;
  auto count = dst->Database("lag").Collection("docs").CountDocuments(bg(), bp::D{});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, next) << "writes after the first checkpoint of the lagging replay: " << next - 10;
  auto diffs = testsupport::migration::Compare(*src, *dst, {});
  EXPECT_TRUE(diffs.empty()) << fmt::format("{}", fmt::join(diffs, "\n"));
}

// A view replaced by a collection of its name: "early" between the start time and the catalog read (the
// start-up waits before reading the catalog, so the replacement lands there) and "late" during the replay. The
// view's drop event, replayed from the start time, names "early" when the destination already holds the
// copied collection: it drops no collection, and both arrive with their documents.
TEST_F(Migration, AViewReplacedByACollectionOfItsNameKeepsTheCollection) {
  auto createView = [&](const std::string& name) {
    return base::Status(
        src->Database("swap").RunCommand(bg(), bp::D{{"create", name}, {"viewOn", "base"}, {"pipeline", bp::A{}}}).Err());
  };
  Write([&] { return CreateWithDocs("swap", "base", 10); });
  Write([&] { return createView("early"); });
  Write([&] { return createView("late"); });
  StartKelvane({"--kelvaneSleepBeforeInitMS", "3000"});
  if (HasFatalFailure()) return;
  KelvaneApi api(proc->Port());
  json r = api.Post("/start", kStartWithoutVerification);
  ASSERT_EQ(r["success"], true) << r.dump() << proc->Stderr();
  Write([&] { return Drop("swap", "early"); });
  Write([&] { return CreateWithDocs("swap", "early", 25); });

  bool replaced = false, committed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail();
    ASSERT_TRUE(proc->Running()) << Tail();
    json p = api.Progress();
    if (p.is_null()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ASSERT_NE(p.value("state", ""), "FAILED") << p.dump() << "\n" << Tail();
    if (p["canCommit"] == true && !replaced) {
      Write([&] { return Drop("swap", "late"); });
      Write([&] { return CreateWithDocs("swap", "late", 15); });
      replaced = true;
    } else if (p["canCommit"] == true && !committed) {
      json c = api.Post("/commit", "{}");
      ASSERT_EQ(c["success"], true) << c.dump() << Tail();
      committed = true;
    } else if (p["state"] == "COMMITTED" && p["canWrite"] == true) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto [coll, n] : {std::pair{"early", 25}, std::pair{"late", 15}}) {
    auto count = dst->Database("swap").Collection(coll).CountDocuments(bg(), bp::D{});
    ASSERT_TRUE(count.ok()) << coll;
    EXPECT_EQ(*count, n) << coll;
  }
  auto diffs = testsupport::migration::Compare(*src, *dst, {});
  EXPECT_TRUE(diffs.empty()) << fmt::format("{}", fmt::join(diffs, "\n"));
}

// Documents that exchange values on a unique index during the replay, through a value neither keeps, as an
// application must: in one source transaction (each statement checked against the transaction's own view), then
// in plain writes. The replay carries both over and the migration commits with both sides equal.
TEST_F(Migration, DocumentsSwappingUniqueValuesDuringTheReplayCommitEqual) {
  Write([&] { return CreateUniqueIndexOnV("uniq", "u"); });
  Write([&] { return CreateWithDocs("uniq", "u", 3); });
  StartAndReachTheReplay({});
  if (HasFatalFailure()) return;
  KelvaneApi api(proc->Port());
  using change = std::pair<int, std::string>;
  const auto coll = src->Database("uniq").Collection("u");
  // 0 and 1 exchange their values in one transaction.
  auto started = src->StartSession();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::shared_ptr<quarn::Session> session = std::move(started).value();
  quarn::TransactionOutcome out = session->WithTransaction(bg(), [&](quarn::SessionContext& sctx) {
    for (const auto& [id, v] : std::vector<change>{{0, "tmp"}, {1, "u-0"}, {0, "u-1"}}) {
      if (base::Error err = coll.UpdateOne(sctx, bp::D{{"_id", id}}, bp::D{{"$set", bp::D{{"v", v}}}}).Err) {
        return quarn::TransactionOutcome{{}, err};
      }
    }
    return quarn::TransactionOutcome{};
  });
  session->EndSession(bg());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  // Then 0, 1 and 2 rotate theirs one write at a time.
  for (const auto& [id, v] : std::vector<change>{{2, "tmp"}, {0, "u-2"}, {1, "u-1"}, {2, "u-0"}}) {
    ASSERT_FALSE(coll.UpdateOne(bg(), bp::D{{"_id", id}}, bp::D{{"$set", bp::D{{"v", v}}}}).Err);
  }
  CommitAndWait(api);
  if (HasFatalFailure()) return;
  auto diffs = testsupport::migration::Compare(*src, *dst, {});
  EXPECT_TRUE(diffs.empty()) << fmt::format("{}", fmt::join(diffs, "\n"));
}

// A source older than 6.0 migrated with pre60GA (verification is off for such sources): a collection dropped on
// the source during the replay, and a commit asked for right after, end the run with the refusal of definition
// events on such sources, instead of a commit that leaves the collection on the destination.
class OlderSourceMigration : public Migration {
 protected:
  void SetUp() override { StartClusters({.version = "4.4.29"}); }
};

TEST_F(OlderSourceMigration, ACollectionDroppedDuringTheReplayEndsTheRunWithTheRefusal) {
  Write([&] { return CreateWithDocs("old", "kept", 10); });
  Write([&] { return CreateWithDocs("old", "dropped", 10); });
  StartKelvane({"--pre60GA"});
  if (HasFatalFailure()) return;
  KelvaneApi api(proc->Port());
  json r = api.Post("/start", kStartWithoutVerification);
  ASSERT_EQ(r["success"], true) << r.dump() << proc->Stderr();
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (proc->Running()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail();
    json p = api.Progress();
    if (!p.is_null()) {
      ASSERT_NE(p.value("state", ""), "COMMITTED") << p.dump();
      if (p["canCommit"] == true && !dropped) {
        Write([&] { return Drop("old", "dropped"); });
        dropped = true;
        // The commit drains the replay up to a time after the drop: it must never be reached. The process may
        // already have ended when the request arrives.
        (void)api.Post("/commit", "{}");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dropped) << Tail();
  bool refused = false;
  for (const auto& line : proc->LogLines()) {
    refused = refused || line.dump().find("detected a `drop` event: DDL events are unsupported on pre-6.0 source "
                                          "clusters") != std::string::npos;
  }
  EXPECT_TRUE(refused) << Tail();
}

// Clusters older than 6.0 on both sides: the destination builds its unique indexes before the copy, so a
// document whose value another copied document holds is refused. The copy is held after the first batch of its
// first partition; the test then changes, on the source, a copied document A and a document B its partitions
// have not read yet, so that B is read with the value A holds on the destination.
class OlderClustersMigration : public Migration {
 protected:
  void SetUp() override { StartClusters({.version = "5.0.27"}, {.version = "5.0.27"}); }

  static constexpr int kDocs = 3000;

  struct doc {
    int32_t id;
    std::string v;
  };

  // uniq.u seeded with documents of distinct values on a unique index, the binary started with a slow copy of
  // small partitions, and the migration started with the copy held; `change` is then given A and B (with their
  // values) and the copy goes on.
  void StartWithHeldCopy(const std::function<void(const doc& a, const doc& b)>& change) {
    Write([&] { return CreateUniqueIndexOnV("uniq", "u"); });
    std::vector<bp::D> docs;
    for (int i = 0; i < kDocs; ++i) {
      docs.push_back(bp::D{{"_id", i}, {"v", fmt::format("v{}", i)}, {"pad", std::string(60, 'p')}});
    }
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    ASSERT_FALSE(src->Database("uniq").Collection("u").InsertMany(bg(), enc).Err);
    // The getMore commands of the uniq database are the copy's partition reads (their namespace is the database).
    auto gate = testsupport::CommandGate::On(clusters->source->Primary());
    ASSERT_TRUE(
        clusters->source
            ->FailCommand({"getMore"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1}, {"namespace", "uniq"}}, 1)
            .ok());
    // One small partition at a time, read in batches of 50 and written in buffers of 25: a held read has
    // written part of its first batch. Support of clusters older than 6.0 is the orchestrated deployment's.
    StartKelvane({"--numParallelPartitions", "1", "--numTotalInserters", "1", "--docBufferMaxNumDocs", "25",
                  "--partitionCursorBatchSize", "50", "--partitionSizeInBytes", "65536", "--orchestrator",
                  "vantorLiveMigrate"});
    if (HasFatalFailure()) return;
    KelvaneApi api(proc->Port());
    json r = api.Post("/start", R"({"source": "cluster0", "destination": "cluster1", "supportOlderVersions": true, )"
                                R"("verification": {"enabled": false}})");
    ASSERT_EQ(r["success"], true) << r.dump() << Tail();
    ASSERT_TRUE(gate->Entered()) << Tail();
    // The held partition's first batch reaches the destination: A is one of its documents.
    auto dstColl = dst->Database("uniq").Collection("u");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (dstColl.CountDocuments(bg(), bp::D{}).value_or(0) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << Tail();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto [a, aerr] = dstColl.FindOne(bg(), bp::D{}).Raw();
    ASSERT_FALSE(aerr) << aerr.Message();
    // B: a document no partition has read yet (each partition holds far more than one batch).
    std::optional<doc> b;
    for (int32_t id = kDocs - 1; id >= 0 && !b; --id) {
      if (dstColl.CountDocuments(bg(), bp::D{{"_id", id}}).value_or(1) == 0) b = doc{id, fmt::format("v{}", id)};
    }
    ASSERT_TRUE(b.has_value());
    change(doc{a.Lookup("_id").Int32(), std::string(a.Lookup("v").StringValue())}, *b);
    if (HasFatalFailure()) return;
    gate->Open();
  }

  void SetV(int32_t id, const std::string& v) {
    auto res =
        src->Database("uniq").Collection("u").UpdateOne(bg(), bp::D{{"_id", id}}, bp::D{{"$set", bp::D{{"v", v}}}});
    ASSERT_FALSE(res.Err) << res.Err.Message();
  }

  // Whether the binary logged a line whose message, or the message of its error, holds text.
  bool Logged(const std::string& text) {
    for (const auto& line : proc->LogLines()) {
      std::string err;
      if (auto e = line.find("error"); e != line.end() && e->is_object()) err = e->value("message", "");
      if (line.value("message", "").find(text) != std::string::npos || err.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A and B exchange their values between the reads of their partitions: B is kept out by the copy and
  // recorded; the replay and the resolution settle it, and the migration commits with both sides equal. With
  // restart, the process is killed with B's conflict still unresolved and started again before the commit.
  void SwapIsSettled(bool restart) {
    int32_t bID = -1;
    StartWithHeldCopy([&](const doc& a, const doc& b) {
      bID = b.id;
      SetV(a.id, "tmp");
      SetV(b.id, a.v);
      SetV(a.id, b.v);
    });
    if (HasFatalFailure()) return;
    KelvaneApi api(proc->Port());
    WaitForProgress(api, [](const json& p) { return p["canCommit"] == true; });
    if (HasFatalFailure()) return;
    // The copy recorded B rather than ending.
    EXPECT_TRUE(Logged(fmt::format(R"(The destination refused the document with _id {{"$numberInt":"{}"}} as a )"
                                   "duplicate key of another document on a unique index",
                                   bID)))
        << Tail();
    if (restart) {
      // The resolver's first cycle is a minute away: the conflict is recorded and unresolved.
      auto unresolved = dst->Database("kelvane_reserved_for_internal_use")
                            .Collection("docConflict")
                            .CountDocuments(bg(), bp::D{{"_id.docID", bID},
                                                        {"lastResolvedCounter", bp::D{{"$exists", false}}}});
      ASSERT_EQ(unresolved.value_or(-1), 1) << Tail();
      bool killed = false;
      Restart(killed);
      if (HasFatalFailure()) return;
      WaitForProgress(api, [](const json& p) { return p["canCommit"] == true; });
      if (HasFatalFailure()) return;
    }
    CommitAndWait(api);
    if (HasFatalFailure()) return;
    auto diffs = testsupport::migration::Compare(*src, *dst, {});
    EXPECT_TRUE(diffs.empty()) << fmt::format("{}", fmt::join(diffs, "\n"));
    EXPECT_EQ(dst->Database("uniq").Collection("u").CountDocuments(bg(), bp::D{}).value_or(-1), kDocs);
  }
};

TEST_F(OlderClustersMigration, ASwapBetweenTwoPartitionReadsIsSettledAndTheMigrationCommits) { SwapIsSettled(false); }
TEST_F(OlderClustersMigration, ASwapSettledAfterARestartBeforeTheCommit) { SwapIsSettled(true); }

// The source's unique index is dropped (no event a source of these versions reports) and B takes A's value: B
// can never be written to the destination, and the commit fails naming the index and both documents.
TEST_F(OlderClustersMigration, AConflictStandingAtTheCommitFailsItNamingTheIndexAndBothDocuments) {
  int32_t aID = -1, bID = -1;
  StartWithHeldCopy([&](const doc& a, const doc& b) {
    aID = a.id;
    bID = b.id;
    Write([&] {
      return base::Status(
          src->Database("uniq").RunCommand(bg(), bp::D{{"dropIndexes", "u"}, {"index", "v_1"}}).Err());
    });
    SetV(b.id, a.v);
  });
  if (HasFatalFailure()) return;
  KelvaneApi api(proc->Port());
  WaitForProgress(api, [](const json& p) { return p["canCommit"] == true; });
  if (HasFatalFailure()) return;
  json c = api.Post("/commit", "{}");
  ASSERT_EQ(c["success"], true) << c.dump() << Tail();
  const std::string expected = fmt::format(
      R"(document conflict on the unique index v_1 of namespace uniq.u still stands: the document with _id )"
      R"({{"$numberInt":"{}"}} cannot be written to the destination, where the document with _id )"
      R"({{"$numberInt":"{}"}} holds its value on that index)",
      bID, aID);
  // The failed commit ends the process.
  auto exit = proc->WaitForExit(std::chrono::minutes(5));
  ASSERT_TRUE(exit.has_value()) << Tail();
  EXPECT_FALSE(exit->exited && exit->status == 0) << Tail();
  EXPECT_TRUE(Logged(expected)) << Tail();
  // Nothing of the commit's end was done: B is not on the destination, and its conflict is kept for the next try.
  auto [resume, rerr] =
      dst->Database("kelvane_reserved_for_internal_use").Collection("resumeData").FindOne(bg(), bp::D{}).Raw();
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(resume.Lookup("state").StringValue(), "COMMITTING") << resume.String();
  EXPECT_EQ(dst->Database("uniq").Collection("u").CountDocuments(bg(), bp::D{{"_id", bID}}).value_or(-1), 0);
  EXPECT_EQ(dst->Database("kelvane_reserved_for_internal_use")
                .Collection("docConflict")
                .CountDocuments(bg(), bp::D{{"_id.docID", bID}})
                .value_or(-1),
            1);
}

}  // namespace
}  // namespace kelvane::testing

#include "verifier/auditor/auditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/scope_exit.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/storage/engine.h"
#include "testing/support/clusters/clusters.h"
#include "verifier/sim_fixture.h"

namespace verifier::auditor {
namespace {

using testing::A;
using testing::D;
namespace versions = quarnlib::versions;

std::string connString(testing::SimFixture& f) {
  return "quarndb://" + f.rs->addresses().at(0) + "/?replicaSet=rs0&serverSelectionTimeoutMS=20000";
}

TEST(AuditorGuardrails, VersionsAndSchemesRefusedBeforeSixPointZero) {
  struct tc {
    std::string version;
    std::string scheme;
    quarnlib::clienttype::ClientType side;
    std::string want;  // empty: accepted
  };
  const std::string srv = "quarndb+srv";
  const std::string plain = "quarndb";
  for (const tc& c : std::vector<tc>{
           {"4.2", plain, quarnlib::clienttype::Source,
            "source cluster version must be at least 4.4: the embedded verifier does not support the provided "
            "QuarnDB server version"},
           {"4.4", plain, quarnlib::clienttype::Source, ""},
           {"5.0", plain, quarnlib::clienttype::Destination,
            "destination cluster version must be at least 6.0: the embedded verifier does not support the provided "
            "QuarnDB server version"},
           {"6.0", plain, quarnlib::clienttype::Destination, ""},
           {"4.4", srv, quarnlib::clienttype::Source,
            "a SRV connection string cannot be used for a cluster with version pre-5.0; please restart the embedded "
            "verifier and use a standard connection string for the cluster instead"},
           {"5.0", srv, quarnlib::clienttype::Source, ""},
       }) {
    SCOPED_TRACE(c.version + " " + c.scheme + " " + c.side.String());
    base::Error err = checkGuardrailsForScheme(versions::FromDecimalString(c.version).value(), c.scheme, c.side);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  // Without the pre-6.0 switch nothing is checked, not even the connection string.
  EXPECT_FALSE(checkPostConnectGuardrails(false, versions::V42, "not a connection string", quarnlib::clienttype::Source));
  base::Error bad = checkPostConnectGuardrails(true, versions::V60, "not a connection string", quarnlib::clienttype::Source);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message().rfind("failed to parse and validate connection string: ", 0), 0u) << bad.Message();
  EXPECT_THROW((void)checkGuardrailsForScheme(versions::V60, "quarndb", quarnlib::clienttype::ClientType()),
               base::ProgrammingError);
}

TEST(AuditorConnections, AzureOIDCNeedsAllFourVariables) {
  const std::string uri =
      "quarndb://127.0.0.1:1/?authMechanism=QUARNDB-OIDC&authMechanismProperties=ENVIRONMENT:azure,TOKEN_RESOURCE:x";
  kelvane::access::connect::Settings some;
  some.lookupEnv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AZURE_TENANT_ID") return std::string("t");
    return std::nullopt;
  };
  auto refused = verifierClientOptions(uri, some);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "must set all of AZURE_TENANT_ID, AZURE_APP_CLIENT, AZURE_IDENTITY_CLIENT_ID, and AZURE_FEDERATED_TOKEN_FILE "
            "for Azure managed Identity");

  kelvane::access::connect::Settings all;
  all.lookupEnv = [](const std::string&) -> std::optional<std::string> { return std::string("v"); };
  auto opts = verifierClientOptions(uri, all);
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  EXPECT_TRUE((*opts)->Auth->OIDCMachineCallback != nullptr);
  EXPECT_FALSE((*opts)->Auth->AuthMechanismProperties->contains("ENVIRONMENT"));
  EXPECT_EQ((*opts)->AppName, "Kelvane embedded verifier");
  EXPECT_EQ((*opts)->Timeout, kClientTimeout);
}

// An auditor over a one-member set, run in a task of its own.
struct auditorFixture : testing::SimFixture, testing::LogFixture {
  std::unique_ptr<ClusterAuditor> auditor;
  std::thread runner;
  base::Error runErr;
  base::CancelableContext runCtx = base::WithCancel(bg);

  explicit auditorFixture(std::string version = "6.0.17", std::function<void(quarnsim::StartOptions&)> configure = nullptr)
      : SimFixture(std::move(version), std::move(configure)) {}
  ~auditorFixture() {
    runCtx.cancel();
    if (runner.joinable()) runner.join();
    auditor.reset();
  }
  void make(Options o = {}) {
    o.Logger = log;
    o.WatcherConnString = connString(*this);
    o.MetadataConnString = connString(*this);
    if (o.ClientType.String().empty()) o.ClientType = quarnlib::clienttype::Source;
    auto a = ClusterAuditor::New(bg, o);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    auditor = std::move(*a);
  }
  void start(const base::Context& ctx) {
    runner = std::thread([this, ctx] { runErr = auditor->Run(ctx); });
  }
  void start() { start(runCtx.ctx); }
  void waitForPhase(const Phase& p) {
    while (auditor->Progress().phase != p) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void run(const std::string& db, D cmd) {
    auto [raw, err] = client->Database(db).RunCommand(bg, cmd).Raw();
    ASSERT_FALSE(err) << err.Message();
  }
  base::Error finish() {
    base::Error err = auditor->FinishHashing(bg, clusterTime());
    if (runner.joinable()) runner.join();
    return err;
  }
  // "db.coll" to the aggregator's documents.
  std::map<std::string, std::map<std::string, uint64_t>> results() {
    std::map<std::string, std::map<std::string, uint64_t>> out;
    auditor->ForEachHashAggregator([&](const components::CollectionOptions& c, aggregator::HashAggregator& a) {
      out[c.NS()] = testing::Contents(a);
    });
    return out;
  }
};

TEST(ClusterAuditor, HashesEveryCollectionThroughScanAndStreamAndFinishes) {
  auditorFixture f;
  std::vector<D> a = testing::Docs(0, 50), b = testing::Docs(0, 5, "other");
  f.insert("a", a);
  f.insert("b", b);
  f.run("db", D{{"create", "capped"}, {"capped", true}, {"size", int32_t(4096)}});
  Options o;
  o.MaxNumInitialHashers = 1;
  f.make(o);
  EXPECT_EQ(f.auditor->Progress().phase, verifier::controller::PhaseNotStarted);
  EXPECT_FALSE(f.auditor->Progress().lagTimeSeconds.has_value());
  base::Error early = f.auditor->FinishHashing(f.bg, f.clusterTime());
  ASSERT_TRUE(early);
  EXPECT_EQ(early.Message(), "FinishingHashing called before Run");

  f.start();
  f.waitForPhase(verifier::controller::PhaseStreamHashing);
  // Changes after the scans reach the aggregators through the stream.
  std::vector<D> more = testing::Docs(50, 60);
  f.insert("a", more);
  ASSERT_FALSE(f.coll("b").DeleteOne(f.bg, D{{"_id", 0}}).Err);
  ASSERT_FALSE(f.finish());
  EXPECT_FALSE(f.runErr);

  a.insert(a.end(), more.begin(), more.end());
  b.erase(b.begin());
  auto got = f.results();
  EXPECT_EQ(got["db.a"], testing::Digests(a));
  EXPECT_EQ(got["db.b"], testing::Digests(b));
  EXPECT_FALSE(got.contains("db.capped"));  // skipped
  EXPECT_EQ(got.size(), 2u);

  Progress p = f.auditor->Progress();
  EXPECT_EQ(p.totalCollectionCount, 2);
  EXPECT_EQ(p.scannedCollectionCount, 2);
  EXPECT_EQ(p.hashedDocumentCount, uint64_t(a.size() + b.size()));
  EXPECT_EQ(p.estimatedDocumentCount, uint64_t(a.size() + b.size()));
  EXPECT_EQ(p.phase, verifier::controller::PhaseStreamHashing);
  ASSERT_TRUE(p.lagTimeSeconds.has_value());
  EXPECT_GE(*p.lagTimeSeconds, 0);

  // A forced phase replaces the computed one and hides the lag.
  f.auditor->ForcePhase(verifier::controller::PhaseGeneratingResult);
  EXPECT_EQ(f.auditor->Progress().phase, verifier::controller::PhaseGeneratingResult);
  EXPECT_FALSE(f.auditor->Progress().lagTimeSeconds.has_value());

  base::Error again = f.auditor->FinishHashing(f.bg, f.clusterTime());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "FinishHashing called more than once");

  // Lookups by name find the aggregator whatever UUID the caller gives.
  EXPECT_NE(f.auditor->HashAggregatorForCollection({"db", "a", quarnlib::uuid::UUID()}), nullptr);
  EXPECT_EQ(f.auditor->HashAggregatorForCollection({"db", "capped", quarnlib::uuid::UUID()}), nullptr);
  EXPECT_GE(f.Count("Creating hash controller for this collection."), 2u);
  EXPECT_EQ(f.Count("Initial hashing for all collections is done."), 1u);
}

TEST(ClusterAuditor, DefinitionEventsChangeWhatIsVerified) {
  auditorFixture f;
  f.insert("dropme", testing::Docs(0, 3));
  f.insert("renameme", testing::Docs(0, 4));
  f.insert("ttl", testing::Docs(0, 2));
  f.make();
  f.start();
  f.waitForPhase(verifier::controller::PhaseStreamHashing);
  std::vector<D> created = testing::Docs(0, 6);
  f.insert("created", created);
  f.run("db", D{{"create", "cappednew"}, {"capped", true}, {"size", int32_t(4096)}});
  f.run("db", D{{"drop", "dropme"}});
  f.run("admin", D{{"renameCollection", "db.renameme"}, {"to", "db.renamed"}});
  f.run("db", D{{"createIndexes", "ttl"},
                {"indexes", A{D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", int32_t(30)}}}}});
  // The TTL index is the last change: once it was handled, every earlier event was too.
  f.WaitForMessage("Skipping verification for collection because a TTL index was created during verification.");
  ASSERT_FALSE(f.finish());
  auto got = f.results();
  EXPECT_EQ(got["db.created"], testing::Digests(created));
  EXPECT_EQ(got["db.renamed"], testing::Digests(testing::Docs(0, 4)));
  EXPECT_FALSE(got.contains("db.dropme"));
  EXPECT_FALSE(got.contains("db.renameme"));
  EXPECT_FALSE(got.contains("db.ttl"));
  EXPECT_FALSE(got.contains("db.cappednew"));
  EXPECT_EQ(got.size(), 2u);
  // The dropped collection still counts nowhere; the TTL one has left verification.
  EXPECT_EQ(f.auditor->Progress().totalCollectionCount, 2);
  auto skip = f.LinesWithMessage("Skipping verification for namespace.");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0]["collection"], "cappednew");
}

// Collections created under one name and renamed (as the sync's replay does on the destination), or sharded,
// while they still wait for a scan slot: each is scanned once, under its final name, by one controller, and the
// finish is not left waiting for a hasher that no longer runs. Both slots are held by scans that fail once and
// report it only when the test moves the clock, so every definition event is handled while the collections are
// queued.
TEST(ClusterAuditor, RestartsOfQueuedCollectionsStartOneControllerEach) {
  auditorFixture f;
  f.insert("blockerA", testing::Docs(0, 2));
  f.insert("blockerB", testing::Docs(0, 2));
  Options o;
  o.MaxNumInitialHashers = 2;
  f.make(o);
  f.failCommand({"find"}, D{{"errorCode", int32_t(2)}}, 2);
  f.runCtx = base::WithCancel(f.root);
  // The clock moves only while `ticking`; whatever happens, the run is stopped and joined with the clock moving,
  // since a scan's pause before reporting a failure outlasts a cancellation.
  std::atomic<bool> ticking{false}, stopTicker{false};
  std::thread ticker([&] {
    while (!stopTicker) {
      if (ticking) f.clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const base::ScopeExit stopRun([&] {
    ticking = true;
    f.runCtx.cancel();
    if (f.runner.joinable()) f.runner.join();
    stopTicker = true;
    ticker.join();
  });
  // Waits for a condition that holds in a correct run soon after it is asked; the bound only ends a hang.
  auto eventually = [](const std::function<bool()>& cond) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  f.start();
  // Initialisation waits a second of the clock for the first operation time. Half-second steps: a step taken
  // after the blockers' scans began their one-second pause cannot end it.
  while (f.Count("Starting main run loop.") == 0) {
    f.clock.Advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(eventually(
      [&] { return f.Count("Sleeping for 1s before sending ExitWithRetry initial hasher exited message.") == 2; }));

  // name → documents, as the finish must find them.
  std::map<std::string, std::vector<D>> want;
  for (int i = 0; i < 3; ++i) {
    const std::string tmp = "tmp" + std::to_string(i), final = "renamed" + std::to_string(i);
    want[final] = testing::Docs(0, 3 + i);
    f.insert(tmp, want[final]);
    if (i == 2) {  // renamed twice while queued: the second name is the one scanned
      f.run("admin", D{{"renameCollection", "db." + tmp}, {"to", "db.between"}});
      f.run("admin", D{{"renameCollection", "db.between"}, {"to", "db." + final}});
    } else {
      f.run("admin", D{{"renameCollection", "db." + tmp}, {"to", "db." + final}});
    }
  }
  for (int i = 0; i < 2; ++i) {
    const std::string name = "sharded" + std::to_string(i);
    want[name] = testing::Docs(10, 12 + i);
    f.insert(name, want[name]);
    // What a sharded cluster's primary shard records when the collection is sharded.
    f.primary().backend().engine.Write([&](quarnsim::storage::Writer& w) {
      namespace st = quarnsim::storage;
      st::Collection* c = w.find("db", name);
      ASSERT_NE(c, nullptr);
      w.Announce(st::ChangeEvent::Kind::kShardCollection, "db", name, c->uuid,
                 st::Value::Doc({{"shardKey", st::Value::Doc({{"_id", st::Value::Int32(1)}})},
                                 {"unique", st::Value::Bool(false)}}));
    });
  }
  // A skipped collection last: once its create event was handled, so was every event before it.
  f.run("db", D{{"create", "marker"}, {"capped", true}, {"size", int32_t(4096)}});
  ASSERT_TRUE(eventually([&] { return f.Count("Skipping verification for namespace.") == 1; }));
  ASSERT_EQ(f.Count("Creating hash controller for this collection."), 2u);  // the slots are still held

  // The held scans report their failure; every queued collection is scanned, then the blockers again. A correct
  // finish takes a moment; the deadline only bounds a finish that waits for a hasher that no longer runs.
  ticking = true;
  base::CancelableContext bounded = base::WithTimeout(f.bg, std::chrono::seconds(60));
  base::Error err = f.auditor->FinishHashing(bounded.ctx, f.clusterTime());

  std::map<std::string, int> controllers;
  for (const auto& l : f.LinesWithMessage("Creating hash controller for this collection.")) {
    ++controllers[l.value("collection", "")];
  }
  for (const auto& [name, docs] : want) EXPECT_EQ(controllers[name], 1) << name;
  // The blockers were started again after their failure; no collection was ever scanned under an old name.
  EXPECT_EQ(controllers["blockerA"], 2);
  EXPECT_EQ(controllers["blockerB"], 2);
  EXPECT_EQ(controllers.size(), want.size() + 2);
  ASSERT_FALSE(err) << err.Message();
  f.runner.join();
  EXPECT_FALSE(f.runErr) << f.runErr.Message();

  auto got = f.results();
  for (const auto& [name, docs] : want) EXPECT_EQ(got["db." + name], testing::Digests(docs)) << name;
  EXPECT_EQ(got.size(), want.size() + 2);
  EXPECT_EQ(f.auditor->Progress().scannedCollectionCount, int64_t(want.size() + 2));
}

TEST(ClusterAuditor, TTLIndexEndsTheAuditorWhenSoConfigured) {
  auditorFixture f;
  f.insert("c", testing::Docs(0, 2));
  Options o;
  o.FailOnTTLIndex = true;
  f.make(o);
  f.start();
  f.waitForPhase(verifier::controller::PhaseStreamHashing);
  f.run("db", D{{"createIndexes", "c"},
                {"indexes", A{D{{"key", D{{"t", 1}}}, {"name", "t_1"}, {"expireAfterSeconds", int32_t(30)}}}}});
  f.runner.join();
  ASSERT_TRUE(f.runErr);
  EXPECT_EQ(f.runErr.Message(),
            "failed to dispatch event: found TTL index (t_1) on namespace db.c after verifier was configured to fail "
            "on TTL indexes");
}

TEST(ClusterAuditor, AScanThatKeepsFailingEndsTheAuditorWithItsError) {
  auditorFixture f;
  f.insert("c", testing::Docs(0, 3));
  f.make();
  // Every scan of the collection fails with an error that is not transient; each is started again a second
  // later on the fake clock, which the test moves a minute at a time.
  f.failCommand({"find"}, D{{"errorCode", int32_t(2)}}, 1000000);
  base::CancelableContext ctx = base::WithCancel(f.root);
  std::atomic<bool> ended{false};
  f.runner = std::thread([&] {
    f.runErr = f.auditor->Run(ctx.ctx);
    ended = true;
  });
  // Initialisation waits a second of the clock for the first operation time.
  while (!ended && f.Count("Starting main run loop.") == 0) {
    f.clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each new scan needs at least one more minute, so the limit is passed within a dozen scans; an auditor that
  // is still scanning after thirty has no limit, and is stopped here.
  const std::string gaveUpLine = "Initial hashing of this collection kept failing; giving up.";
  while (!ended && f.Count(gaveUpLine) == 0 && f.Count("Starting initial hashing for this collection.") < 30) {
    f.clock.Advance(std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ctx.cancel();
  while (!ended) {  // a controller's pause before its next scan outlasts a cancellation
    f.clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.runner.join();
  ASSERT_TRUE(f.runErr);
  ASSERT_EQ(f.Count(gaveUpLine), 1u) << f.runErr.Message();
  EXPECT_EQ(f.runErr.Message().rfind("failed to handle hasher exited event: initial hashing of collection db.c failed ", 0),
            0u)
      << f.runErr.Message();
  EXPECT_NE(f.runErr.Message().find("failed to scan and hash collection db.c: "), std::string::npos)
      << f.runErr.Message();
  EXPECT_EQ(f.auditor->Progress().phase, verifier::controller::PhaseFoundVerificationProblem);
  auto retried = f.LinesWithMessage("Initial hashing of this collection failed; it will be started again.");
  ASSERT_GE(retried.size(), 1u);
  EXPECT_EQ(retried[0]["level"], "warn");
  EXPECT_EQ(retried[0]["collection"], "c");
  auto gaveUp = f.LinesWithMessage("Initial hashing of this collection kept failing; giving up.");
  ASSERT_EQ(gaveUp.size(), 1u);
  EXPECT_EQ(gaveUp[0]["level"], "error");
  EXPECT_EQ(gaveUp[0]["failedAttempts"], int64_t(retried.size() + 1));
}

TEST(ClusterAuditor, FirstOperationTimeMustComeWithinSixtySeconds) {
  auditorFixture f;
  f.make();
  f.clock.SetAutoAdvance(true);
  // Every note fails with an error that is not retried, so the service never has a time.
  f.failCommand({"appendOplogNote"}, D{{"errorCode", int32_t(8)}}, 1000000);
  base::Error err = f.auditor->Run(f.root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to initialize cluster auditor: timed out after 1m0s during startup while waiting for last op "
            "service to provide an op time");
  EXPECT_GE(f.Count("Waiting 1s for the last op time service to provide an initial op time"), 1u);
}

TEST(ClusterAuditor, ShardedClusterIsRefused) {
  auto sc = testsupport::ShardedCluster::Start({.shards = 1});
  ASSERT_TRUE(sc.ok()) << sc.error().Message();
  testing::LogFixture lf;
  Options o;
  o.Logger = lf.log;
  o.WatcherConnString = (*sc)->ConnectionString();
  o.MetadataConnString = (*sc)->ConnectionString();
  o.ClientType = quarnlib::clienttype::Source;
  auto a = ClusterAuditor::New(base::Context::Background(), o);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  base::Error err = (*a)->Run(base::Context::Background());
  EXPECT_TRUE(base::Is(err, errShardedClustersUnsupported()));
  EXPECT_EQ(err.Message(), "failed to initialize cluster auditor: the embedded verifier does not yet support sharded clusters");
}

TEST(ClusterAuditor, NewFailsWhenTheWatchedClusterIsTooOldUnderThePreSixSwitch) {
  auditorFixture f("5.0.26");
  Options o;
  o.IsPre60GA = true;
  o.ClientType = quarnlib::clienttype::Destination;
  o.Logger = f.log;
  o.WatcherConnString = connString(f);
  o.MetadataConnString = connString(f);
  auto a = ClusterAuditor::New(f.bg, o);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(base::Is(a.error(), errUnsupportedServerVersion()));
  // The verifier's clients name themselves.
  bool named = false;
  for (auto& c : f.primary().record().Named("hello")) {
    quarn::bsoncore::Document d(base::ByteView(c.body.data(), c.body.size()));
    if (d.Lookup("client", "application", "name").StringValueOK() == std::optional<std::string>("Kelvane embedded verifier")) {
      named = true;
    }
  }
  for (auto& c : f.primary().record().Named("isMaster")) {
    quarn::bsoncore::Document d(base::ByteView(c.body.data(), c.body.size()));
    if (d.Lookup("client", "application", "name").StringValueOK() == std::optional<std::string>("Kelvane embedded verifier")) {
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace verifier::auditor

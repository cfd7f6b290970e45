// The coordinator with the embedded verifier itself (no verifier of the test's own), against two quarnsim
// replica sets: which starts verify, the verifier built and run beside a replication task that holds until
// cancelled, its progress in the report, its verdict on equal and on tampered clusters, a restart that
// verifies again from the beginning, and a verifier that fails while running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "verifier_fixture.h"

namespace kelvane {
namespace {

using coordinator::verification::defaultVerifierBuilder;
using coordinator::verification::Verifier;
using coordinator::verification::VerifierOptions;

using labelederror::LabeledError;
using ::testing::HasSubstr;
using verifiertest::Eventually;
namespace bp = quarn::bson::primitive;

constexpr uint64_t kHostBytes = uint64_t{64} << 30;

// Stands for the sync's phases: holds until cancelled.
class HoldingPhases final : public coordinator::phases::PhaseMachine {
 public:
  LabeledError Run(const opcontext::C& ctx, coordinator::record::MigrationRecord&) override {
    ctx.Context().WaitDone();
    return labelederror::NewFromError(ctx.Err());
  }
};

class EmbeddedVerifierTest : public verifiertest::CoordinatorTest {
 protected:
  std::unique_ptr<Kelvane> make(std::shared_ptr<Verifier> verifier = nullptr) {
    KelvaneSettings settings;
    settings.verifier = std::move(verifier);
    settings.phaseMachine = std::make_shared<HoldingPhases>();
    settings.totalMemoryBytes = [] { return kHostBytes; };
    return makeCoordinator(std::move(settings));
  }

  quarn::Collection coll(testsupport::Cluster& c, const std::string& name) {
    return c.RawClient().value()->Database("db").Collection(name);
  }
  void insert(testsupport::Cluster& c, const std::string& name, int32_t n) {
    std::vector<bp::D> values;
    for (int32_t i = 0; i < n; ++i) values.push_back(bp::D{{"_id", i}, {"v", i}});
    // Encodables refer to their documents, which must outlive the insert.
    const std::vector<quarn::Encodable> docs(values.begin(), values.end());
    ASSERT_FALSE(coll(c, name).InsertMany(base::Context::Background(), docs).Err);
  }
  // The cluster's latest operation time.
  static bp::Timestamp now(testsupport::Cluster& c) {
    auto [raw, err] =
        c.RawClient()
            .value()
            ->Database("admin")
            .RunCommand(base::Context::Background(), bp::D{{"appendOplogNote", 1}, {"data", bp::D{{"t", 1}}}})
            .Raw();
    EXPECT_FALSE(err);
    auto ts = raw.Lookup("operationTime").TimestampOK();
    return ts ? bp::Timestamp{ts->first, ts->second} : bp::Timestamp{};
  }
  // Both auditors are past their start-up (their results can be asked for), as their log lines since the
  // mark say.
  bool auditorsRunning() {
    bool src = false, dst = false;
    for (const auto& l : lc.LinesWithMessage("Starting main run loop.")) {
      src = src || l.value("auditorID", "") == "srcAuditor";
      dst = dst || l.value("auditorID", "") == "dstAuditor";
    }
    return src && dst;
  }
  // The source's initial scan is over (the destination, empty when the migration starts, has nothing to scan).
  static bool sourceStreaming(const Verifier& v) { return v.Progress().first.Phase == "stream hashing"; }
  // Both phases and the lines above info level, for a failed wait.
  std::string phases(const Verifier& v) {
    auto [src, dst] = v.Progress();
    std::string out = src.Phase + " / " + dst.Phase;
    for (const auto& l : lc.Lines()) {
      if (l.value("level", "") != "info" && l.value("level", "") != "debug" && l.value("level", "") != "trace") {
        out += "\n" + l.dump();
      }
    }
    return out;
  }
  // The next case starts on empty clusters.
  void dropMigration() {
    for (testsupport::Cluster* c : {clusters->source.get(), clusters->destination.get()}) {
      for (const char* db : {"db", "kelvane_reserved_for_internal_use"}) {
        (void)c->RawClient().value()->Database(db).Drop(base::Context::Background());
      }
    }
  }
  // Cancels both tasks as a pause does and waits until they have returned (a verifier that already gave its
  // result returned before).
  void stop(Kelvane& kl) {
    const bool verifierRunning =
        kl.Verification().GetVerifier() && kl.Verification().TaskState().State() != taskstate::Done;
    kl.Phases().CancelReplication(ctx(kl));
    ASSERT_TRUE(Eventually([&] { return kl.Phases().MainTaskState().State() == taskstate::Done; }));
    if (verifierRunning) {
      ASSERT_TRUE(Eventually([&] { return kl.Verification().TaskState().State() == taskstate::Done; }));
    }
  }
};

TEST_F(EmbeddedVerifierTest, WhichStartsVerify) {
  struct Row {
    const char* name;
    std::optional<bool> verification;
    const char* storedMode;
    bool byDefault;
  };
  const Row rows[] = {
      {"no verification member: on by default between 6.0 replica sets", std::nullopt, "v1", true},
      {"asked for", true, "v1", false},
      {"turned off", false, "disabled", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto kl = make();
    ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
    lc.Mark();
    LabeledError err = kl->Start(ctx(*kl), request(r.verification));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(storedVerificationMode(), r.storedMode);
    EXPECT_EQ(lc.LinesWithMessage("Enabling embedded verification by default.").size(), r.byDefault ? 1u : 0u);
    const bool verifies = std::string(r.storedMode) == "v1";
    EXPECT_EQ(kl->Verification().GetVerifier() != nullptr, verifies);
    if (verifies) {
      ASSERT_TRUE(Eventually([&] { return kl->Verification().TaskState().State() == taskstate::Running; }));
    }
    stop(*kl);
    EXPECT_TRUE(lc.LinesWithMessage("Got an error during verification (skipping fatal error for testing).").empty());
    dropMigration();
  }
}

// What the verifier says at commit: equal clusters pass; a document changed on the destination behind the
// sync's back fails.
TEST_F(EmbeddedVerifierTest, TheVerdictOnTheClustersTheSyncLeaves) {
  struct Row {
    const char* name;
    bool tamper;
    bool success;
  };
  const Row rows[] = {{"equal clusters", false, true}, {"changed behind the sync's back", true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto kl = make();
    ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
    insert(*clusters->source, "before", 10);
    lc.Mark();
    ASSERT_FALSE(kl->Start(ctx(*kl), request(std::nullopt)));
    std::shared_ptr<Verifier> v = kl->Verification().GetVerifier();
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(Eventually([&] { return sourceStreaming(*v) && auditorsRunning(); })) << phases(*v);

    // The progress report shows the verifier's own figures.
    auto [p, perr] = kl->GetProgress(ctx(*kl));
    ASSERT_FALSE(perr);
    EXPECT_THAT(p.Text, HasSubstr(R"("verification":{"source":{"scannedCollectionCount":1,"totalCollectionCount":1,)"
                                  R"("phase":"stream hashing",)"));

    // What the sync would have written, and writes during the replay on both sides.
    insert(*clusters->destination, "before", 10);
    insert(*clusters->source, "during", 5);
    insert(*clusters->destination, "during", 5);
    for (testsupport::Cluster* c : {clusters->source.get(), clusters->destination.get()}) {
      ASSERT_FALSE(coll(*c, "before")
                       .UpdateOne(base::Context::Background(), bp::D{{"_id", 3}}, bp::D{{"$set", bp::D{{"v", 30}}}})
                       .Err);
    }
    if (r.tamper) {
      ASSERT_FALSE(coll(*clusters->destination, "during")
                       .UpdateOne(base::Context::Background(), bp::D{{"_id", 1}}, bp::D{{"$set", bp::D{{"v", -1}}}})
                       .Err);
    }
    auto [result, err] = v->GenerateResult(ctx(*kl), now(*clusters->source), now(*clusters->destination));
    ASSERT_FALSE(err) << err.Error();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->IsSuccess(), r.success);
    auto [src, dst] = v->Progress();
    EXPECT_EQ(src.HashedDocumentCount, 15u);
    EXPECT_EQ(dst.TotalCollectionCount, 2);
    // The verifier's run ends with its result.
    ASSERT_TRUE(Eventually([&] { return kl->Verification().TaskState().State() == taskstate::Done; }));
    stop(*kl);
    EXPECT_TRUE(lc.LinesWithMessage("Got an error during verification (skipping fatal error for testing).").empty());
    dropMigration();
  }
}

TEST_F(EmbeddedVerifierTest, ARestartVerifiesAgainFromTheBeginning) {
  lc.flags->BaseMemoryRequirementGB = 10;
  lc.flags->VerifierMemoryRateGBPerMillionDocs = 0.5;
  insert(*clusters->source, "a", 4);
  auto kl = make();
  ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
  ASSERT_FALSE(kl->Start(ctx(*kl), request(true)));
  std::shared_ptr<Verifier> first = kl->Verification().GetVerifier();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Eventually([&] { return sourceStreaming(*first); })) << phases(*first);
  stop(*kl);

  lc.Mark();
  auto restarted = make();
  ASSERT_FALSE(restarted->InitializeAndRun(ctx(*restarted)));
  std::shared_ptr<Verifier> second = restarted->Verification().GetVerifier();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(lc.LinesWithMessage("Verification is enabled for this migration. The verifier will compare the source "
                                "and destination clusters for consistency. See docs/embedded-verification.md for "
                                "what the verifier does not validate. The expected memory usage is 11 GB. "
                                "Verification will restart from scratch if the migration is interrupted.")
                .size(),
            1u);
  ASSERT_TRUE(Eventually([&] { return sourceStreaming(*second); })) << phases(*second);
  // The new verifier hashes the source's documents again (its figures are refreshed every few seconds).
  EXPECT_TRUE(Eventually([&] { return second->Progress().first.HashedDocumentCount == 4; }));
  stop(*restarted);
}

TEST_F(EmbeddedVerifierTest, TheDefaultBuilderReturnsTheVerifiersError) {
  VerifierOptions opts;
  opts.SrcClusterURI = "not a connection string";
  opts.DstClusterURI = clusters->destination->ConnectionString();
  auto [v, err] = defaultVerifierBuilder(lc.Make(), opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(v, nullptr);
  EXPECT_THAT(err.Error(), HasSubstr("failed to connect to watched cluster"));
}

// A source older than the verifier supports: the verifier is built but its run fails, which the wiring
// labels (and, outside tests, turns into the end of the process).
class OldSourceVerifierTest : public EmbeddedVerifierTest {
 protected:
  testsupport::ClusterSpec sourceSpec() override { return testsupport::ClusterSpec{.version = "4.4.29"}; }
};

TEST_F(OldSourceVerifierTest, ARunningVerifiersErrorIsLabelled) {
  VerifierOptions opts;
  opts.SrcClusterURI = clusters->source->ConnectionString();
  opts.DstClusterURI = clusters->destination->ConnectionString();
  auto [v, err] = defaultVerifierBuilder(lc.Make(), opts);
  ASSERT_FALSE(err) << err.Error();
  auto kl = make(v);
  auto [taskCtx, cancel] = ctx(*kl).WithCancel();
  kl->Verification().maybeLaunchVerifier(taskCtx);
  ASSERT_TRUE(Eventually([&] { return kl->Verification().TaskState().State() == taskstate::Done; }));
  ASSERT_TRUE(Eventually([&] {
    return !lc.LinesWithMessage("Got an error during verification (skipping fatal error for testing).").empty();
  }));
  const auto line = lc.LinesWithMessage("Got an error during verification (skipping fatal error for testing).")[0];
  EXPECT_THAT(line.dump(), HasSubstr("verifierError"));
  EXPECT_TRUE(lc.LinesWithMessage("The verification task exited due to context cancellation.").empty());
  cancel();
}

}  // namespace
}  // namespace kelvane

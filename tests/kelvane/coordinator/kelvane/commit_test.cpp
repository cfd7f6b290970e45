// User write blocking of a migration against quarnsim replica sets, in this process: the commit blocks the
// source's user writes when the start asked for it.
#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/coordinator/kelvane/lifecycle_fixture.h"

namespace kelvane {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

// Takes a coordinator through start, a hand-set phase and a commit, then judges the source's write
// block from outside, with an insert by the application's user. The instances connect as the other
// user, so the block can stop the probe without stopping the sync.
class CommitTest : public lifecycletesting::LifecycleTest {
 protected:
  // With authentication on: the sync's user may bypass user write blocking, the application's may not.
  void SetUp() override {
    const std::vector<quarnsim::server::UserOptions> users{{.name = "kl", .password = "pw"},
                                                          {.name = "app", .password = "pw", .roles = {"readWriteAnyDatabase"}}};
    auto c = testsupport::Clusters::Start({.users = users}, {.users = users});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
  }
  // Drops the application's clients while the clusters still run: clusters belongs to the base
  // fixture and is destroyed only after TearDown.
  void TearDown() override {
    srcApp.Disconnect();
    dstApp.Disconnect();
  }

  std::unique_ptr<Kelvane> MakeInstance(const std::string& id, KelvaneSettings settings) {
    options::Options opts;
    opts.Cluster0 = clusters->source->ConnectionStringAs("kl", "pw", "authSource=admin");
    opts.Cluster1 = clusters->destination->ConnectionStringAs("kl", "pw", "authSource=admin");
    opts.ID = id;
    opts.Verbosity = "DEBUG";
    opts.DisableTelemetry = true;
    opts.RetryDurationLimit = std::chrono::seconds(1);
    opts.HiddenFlags = flags;
    // Replaces whatever phase machine the caller's settings held; the other settings pass through
    // unchanged. The parked task never advances the migration, so the tests set its phase
    // themselves.
    settings.phaseMachine = std::make_shared<lifecycletesting::ParkedPhases>();
    auto [kl, ctx] = NewKelvane(lc.Make(), opts, std::move(settings));
    return std::move(kl);
  }

  // The coordinator of a migration started with or without user write blocking.
  std::unique_ptr<Kelvane> StartedCoordinator(bool blockWrites, KelvaneSettings settings = {}) {
    auto kl = MakeInstance("coordinator", std::move(settings));
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failed start-up is
    // recorded and the helper goes on.
    EXPECT_FALSE(err) << err.Error();
    webapi::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    r.EnableUserWriteBlocking = blockWrites;
    r.Verification = webapi::VerificationOptions{.Enabled = false};
    err = kl->Start(Ctx(*kl), r);
    EXPECT_FALSE(err) << err.Error();
    return kl;
  }

  // Does by hand what the parked phases leave undone: it sets the phase in the instance's metadata
  // to change event application. Call it after the start and before the commit.
  static void ReplayingChanges(Kelvane& kl) {
    kl.GetSyncedMetaData()->CallWithWriteData(
        [](resumedata::ResumeData* rd, globalstate::GlobalState*, testtracker::TestTracker*) {
          rd->Phase = phase::ChangeEventApplication;
        });
  }

  // Whether an application's insert is accepted.
  static bool AcceptsWrites(testsupport::Cluster& cluster, testsupport::ClientSlot& app) {
    auto client = app.Get(cluster.ConnectionStringAs("app", "pw", "authSource=admin"));
    EXPECT_TRUE(client.ok());
    // Any insert error counts as a refusal. The case without blocking shows the same user's insert
    // accepted, so a lack of rights does not explain a refusal in the other case.
    return !(*client)->Database("app").Collection("probe").InsertOne(base::Context::Background(), bp::D{{"n", 1}}).Err;
  }
  bool SourceAcceptsWrites() { return AcceptsWrites(*clusters->source, srcApp); }

  testsupport::ClientSlot srcApp, dstApp;

  resumedata::State StateOf(Kelvane& kl) {
    resumedata::State s;
    kl.GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) { s = rd->State; });
    return s;
  }
};

// WithParamInterface adds only GetParam; TestWithParam would bring in a second ::testing::Test
// base beside the one from CommitTest.
class CommitBlocking : public CommitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommitBlocking, TheSourceIsBlockedOnlyWhenTheStartAskedForIt) {
  const bool blockWrites = GetParam();
  auto kl = StartedCoordinator(blockWrites);
  ReplayingChanges(*kl);
  // Forgets the commands of the start-up and the start, so the count below covers the commit
  // alone.
  clusters->source->ClearReceived();
  LabeledError err = kl->Commit(Ctx(*kl));
  ASSERT_FALSE(err) << err.Error();
  // The parked task does not carry the commit any further, so the state can be read here before
  // the migration moves on.
  EXPECT_EQ(StateOf(*kl), resumedata::Committing);
  // Checks the command, and the next line its effect: with true, one command and a refused insert;
  // with false, no command and an accepted insert.
  EXPECT_EQ(clusters->source->Received("setUserWriteBlockMode").size(), blockWrites ? 1u : 0u);
  EXPECT_EQ(SourceAcceptsWrites(), !blockWrites);
  kl->CancelReplication(Ctx(*kl));
}

// Bool() yields false and true, so the suite runs twice, with names ending in NotAsked and Asked.
INSTANTIATE_TEST_SUITE_P(UserWriteBlocking, CommitBlocking, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Asked" : "NotAsked"; });

}  // namespace
}  // namespace kelvane

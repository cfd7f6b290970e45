// User write blocking of a migration against quarnsim replica sets, in this process: the commit blocks the
// source's user writes when the start asked for it; a commit that fails before its timestamp is stored lifts that
// block only when no other instance of the migration may rely on it; a restart blocks the destination again
// until the commit has lifted its block.
#include <gtest/gtest.h>

#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/coordinator/instance/lifecycle_fixture.h"

namespace kelvane {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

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
    opts.IsMultipleReplicatorConfiguration = id != "coordinator";
    opts.HiddenFlags = flags;
    settings.phaseMachine = std::make_shared<lifecycletesting::ParkedPhases>();
    auto [kl, ctx] = NewKelvane(lc.Make(), opts, std::move(settings));
    return std::move(kl);
  }

  // The coordinator of a migration started with or without user write blocking.
  std::unique_ptr<Kelvane> StartedCoordinator(bool blockWrites, KelvaneSettings settings = {}) {
    auto kl = MakeInstance("coordinator", std::move(settings));
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    EXPECT_FALSE(err) << err.Error();
    coordinator::operations::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    r.EnableUserWriteBlocking = blockWrites;
    r.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    err = kl->Start(Ctx(*kl), r);
    EXPECT_FALSE(err) << err.Error();
    return kl;
  }

  // A second instance of the same migration, restarted over a copy of the coordinator's resume data.
  std::unique_ptr<Kelvane> Follower() {
    auto meta = rawDst()->Database("kelvane_reserved_for_internal_use").Collection("resumeData");
    auto cursor = meta.Find(bg, bp::D{{"_id", "coordinator"}});
    EXPECT_TRUE(cursor.ok() && (*cursor)->Next(bg));
    bp::D doc;
    EXPECT_TRUE((*cursor)->Decode(doc).ok());
    for (auto& e : doc)
      if (e.Key == "_id") e.Value = std::string("follower");
    EXPECT_FALSE(meta.InsertOne(bg, doc).Err);
    auto kl = MakeInstance("follower", {});
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    EXPECT_FALSE(err) << err.Error();
    return kl;
  }

  static void ReplayingChanges(Kelvane& kl) {
    kl.Record().GetSyncedMetaData()->CallWithWriteData(
        [](state::resumedata::ResumeData* rd, state::globalstate::GlobalState*, testtracker::TestTracker*) {
          rd->Phase = phase::ChangeEventApplication;
        });
  }

  // The source's next commit-timestamp read fails (not a transient error).
  // Every timestamp read on the source fails until StopFailingTimestampReads: the instances' last-operation
  // services read it too, in the background, and one of them could take a failure meant for the commit.
  void FailTimestampReads() {
    bp::D cmd{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bp::D{{"failCommands", bp::A{"appendOplogNote"}}, {"errorCode", 2}}}};
    ASSERT_FALSE(rawSrc()->Database("admin").RunCommand(bg, cmd).Err());
  }
  void StopFailingTimestampReads() {
    bp::D cmd{{"configureFailPoint", "failCommand"}, {"mode", "off"}};
    ASSERT_FALSE(rawSrc()->Database("admin").RunCommand(bg, cmd).Err());
  }

  // Whether an application's insert is accepted.
  static bool AcceptsWrites(testsupport::Cluster& cluster, testsupport::ClientSlot& app) {
    auto client = app.Get(cluster.ConnectionStringAs("app", "pw", "authSource=admin"));
    EXPECT_TRUE(client.ok());
    return !(*client)->Database("app").Collection("probe").InsertOne(base::Context::Background(), bp::D{{"n", 1}}).Err;
  }
  bool SourceAcceptsWrites() { return AcceptsWrites(*clusters->source, srcApp); }
  bool DestinationAcceptsWrites() { return AcceptsWrites(*clusters->destination, dstApp); }

  testsupport::ClientSlot srcApp, dstApp;

  state::resumedata::State StateOf(Kelvane& kl) {
    state::resumedata::State s;
    kl.Record().GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) { s = rd->State; });
    return s;
  }
};

class CommitBlocking : public CommitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommitBlocking, TheSourceIsBlockedOnlyWhenTheStartAskedForIt) {
  const bool blockWrites = GetParam();
  auto kl = StartedCoordinator(blockWrites);
  ReplayingChanges(*kl);
  clusters->source->ClearReceived();
  LabeledError err = kl->Commit(Ctx(*kl));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(StateOf(*kl), state::resumedata::Committing);
  EXPECT_EQ(clusters->source->Received("setUserWriteBlockMode").size(), blockWrites ? 1u : 0u);
  EXPECT_EQ(SourceAcceptsWrites(), !blockWrites);
  kl->Phases().CancelReplication(Ctx(*kl));
}

INSTANTIATE_TEST_SUITE_P(UserWriteBlocking, CommitBlocking, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Asked" : "NotAsked"; });

struct failedCommitCase {
  const char* name;
  // What the other instance has done when this one's timestamp read fails.
  enum { nothing, registered, committed } other;
  bool sourceBlockedAfter;
};

class FailedCommit : public CommitTest, public ::testing::WithParamInterface<failedCommitCase> {};

TEST_P(FailedCommit, LiftsTheSourceBlockOnlyWhenNoOtherInstanceMayRelyOnIt) {
  const failedCommitCase& c = GetParam();
  std::unique_ptr<Kelvane> other;
  KelvaneSettings settings;
  int reads = 0;
  settings.beforeCommitTsRead = [&] {
    if (++reads > 1) return;  // only the first commit fails
    if (c.other == failedCommitCase::committed) {
      ReplayingChanges(*other);
      LabeledError err = other->Commit(Ctx(*other));
      EXPECT_FALSE(err) << err.Error();
    } else if (c.other == failedCommitCase::registered) {
      // Between its block and its timestamp's write.
      EXPECT_FALSE(state::globalstate::RegisterCommitWriteBlock(Ctx(*other), other->Record().DstClient(),
                                                                other->Record().Retryer(), "follower"));
    }
    FailTimestampReads();
  };
  auto kl = StartedCoordinator(true, std::move(settings));
  other = Follower();
  ReplayingChanges(*kl);

  LabeledError err = kl->Commit(Ctx(*kl));
  StopFailingTimestampReads();
  ASSERT_TRUE(err);
  EXPECT_EQ(StateOf(*kl), state::resumedata::Running);
  EXPECT_EQ(SourceAcceptsWrites(), !c.sourceBlockedAfter);

  if (c.other == failedCommitCase::nothing) {
    // The lift has ended: a repeated commit blocks again and fixes its timestamp.
    err = kl->Commit(Ctx(*kl));
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(StateOf(*kl), state::resumedata::Committing);
    EXPECT_FALSE(SourceAcceptsWrites());
  }
  kl->Phases().CancelReplication(Ctx(*kl));
  other->Phases().CancelReplication(Ctx(*other));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCommit,
    ::testing::Values(failedCommitCase{"Alone", failedCommitCase::nothing, false},
                      failedCommitCase{"AnotherInstanceIsCommitting", failedCommitCase::registered, true},
                      failedCommitCase{"AnotherInstanceStoredItsTimestamp", failedCommitCase::committed, true}),
    [](const ::testing::TestParamInfo<failedCommitCase>& i) { return std::string(i.param.name); });

struct restartCase {
  const char* name;
  const char* state;
  const char* phase;
  bool destinationBlocked;
};

class RestartWithWriteBlocking : public CommitTest, public ::testing::WithParamInterface<restartCase> {};

// A process that ended between storing the migration and blocking the destination (or whose block failed) left
// the destination writable: the restart blocks it again until the commit has lifted the block.
TEST_P(RestartWithWriteBlocking, AppliesTheStoredChoiceBeforeTheTaskGoesOn) {
  const restartCase& c = GetParam();
  {
    auto kl = StartedCoordinator(true);
    EXPECT_FALSE(DestinationAcceptsWrites());
    kl->Phases().CancelReplication(Ctx(*kl));
  }
  ASSERT_FALSE(rawDst()->Database("admin").RunCommand(bg, bp::D{{"setUserWriteBlockMode", 1}, {"global", false}}).Err());
  ASSERT_TRUE(DestinationAcceptsWrites());
  auto stored = rawDst()->Database("kelvane_reserved_for_internal_use").Collection("resumeData");
  ASSERT_FALSE(stored.UpdateOne(bg, bp::D{{"_id", "coordinator"}},
                                bp::D{{"$set", bp::D{{"state", c.state}, {"syncPhase", c.phase}}}})
                   .Err);

  auto kl = MakeInstance("coordinator", {});
  LabeledError err = kl->InitializeAndRun(Ctx(*kl));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(DestinationAcceptsWrites(), !c.destinationBlocked);
  kl->Phases().CancelReplication(Ctx(*kl));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartWithWriteBlocking,
    ::testing::Values(
        restartCase{"Copying", "RUNNING", "initializing collections and indexes", true},
        restartCase{"Replaying", "RUNNING", "change event application", true},
        restartCase{"Committing", "COMMITTING", "waiting for commit to complete", true},
        restartCase{"AfterTheLift", "COMMITTING", "waiting for index constraint enablement at the end of commit", false}),
    [](const ::testing::TestParamInfo<restartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kelvane

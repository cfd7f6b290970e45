// The coordinator object against quarnsim replica sets, in this process: the replication task's trackers and
// its cancellation, the meeting points, a restart from the persisted state, and the write-blocking privilege
// check that keeps a failure to read the privileges apart from a missing privilege.
#include "kelvane/coordinator/instance/kelvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/meeting/meeting.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/core/errors/webapi_errors.h"

namespace kelvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

// Holds the replication task until it is cancelled (or ends at once), counting its runs.
class FakePhases final : public coordinator::phases::PhaseMachine {
 public:
  explicit FakePhases(bool hold) : hold_(hold) {}
  LabeledError Run(const opcontext::C& ctx, coordinator::record::MigrationRecord&) override {
    runs.fetch_add(1);
    if (!hold_) return nullptr;
    ctx.Context().WaitDone();
    return labelederror::NewFromError(ctx.Err());
  }
  std::atomic<int> runs{0};

 private:
  const bool hold_;
};

// Polls (bounded) until the condition holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::Clusters::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
  }

  std::unique_ptr<Kelvane> Make(std::shared_ptr<coordinator::phases::PhaseMachine> phases, std::string cluster1 = "",
                                std::string orchestrator = "") {
    options::Options opts;
    opts.Cluster0 = clusters->source->ConnectionString();
    opts.Cluster1 = cluster1.empty() ? clusters->destination->ConnectionString() : cluster1;
    opts.ID = "coordinator";
    opts.Verbosity = "INFO";
    opts.DisableTelemetry = true;
    opts.RetryDurationLimit = std::chrono::seconds(1);
    auto flags = std::make_shared<flagvalues::HiddenFlagValues>();
    if (!orchestrator.empty()) flags->Orchestrator = orchestrator;
    opts.HiddenFlags = flags;
    auto [kl, ctx] = NewKelvane(lc.Make(), opts, KelvaneSettings{.phaseMachine = std::move(phases)});
    return std::move(kl);
  }
  opcontext::C Ctx(Kelvane& kl) { return kl.NewCtx(base::Context::Background(), lc.log); }

  coordinator::operations::StartRequest Request() {
    coordinator::operations::StartRequest r;
    r.Source = "cluster0";
    r.Destination = "cluster1";
    // These cases are about the replication task; the verifier's task has suites of its own.
    r.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    return r;
  }

  access::testing::LoggedCtx lc;
  std::unique_ptr<testsupport::Clusters> clusters;
};

TEST_F(CoordinatorTest, CancelReplicationWithoutATaskChangesNothing) {
  auto kl = Make(std::make_shared<FakePhases>(true));
  kl->Phases().CancelReplication(Ctx(*kl));
  kl->Phases().CancelReplication(Ctx(*kl));
  EXPECT_EQ(kl->Phases().MainTaskState().State(), taskstate::Unstarted);
  EXPECT_EQ(kl->Verification().TaskState().State(), taskstate::Unstarted);
}

TEST_F(CoordinatorTest, StartLaunchesTheTaskAndACancelEndsItDone) {
  auto phases = std::make_shared<FakePhases>(true);
  auto kl = Make(phases);
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  LabeledError err = kl->Start(Ctx(*kl), Request());
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(Eventually([&] { return phases->runs.load() == 1; }));
  EXPECT_EQ(kl->Phases().MainTaskState().State(), taskstate::Running);

  // A pause cancels a running task: "Canceled" first, then "Done" when the task returns.
  kl->Phases().CancelReplication(Ctx(*kl));
  ASSERT_TRUE(Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Done; }));
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(kl->Record().GetFinalError()); }));
  EXPECT_TRUE(base::Is(kl->Record().GetFinalError(), base::ContextCanceled()));

  // Meeting points of a migration served by one instance.
  auto dst = kl->Record().DstClient();
  coordinator::meeting::MeetingPoints meetings(kl->Record());
  EXPECT_FALSE(meetings.WaitForFollowersToReachPhase(Ctx(*kl), dst, phase::CollectionCopy, std::chrono::hours(1)));
  err = meetings.WaitForKelvaneToReachAnyPhase(Ctx(*kl), dst, "coordinator", std::chrono::milliseconds(300),
                                          phase::CollectionCopy, {phase::WaitingToStartChangeEventApplication});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::As<errors::TimeoutWaitingForPhasesError>(err.AsError()) != nullptr);
  EXPECT_THAT(err.Error(), StartsWith("timed out while waiting for kelvane with id 'coordinator' to reach phases "
                                      "[collection copy waiting to start change event application] after waiting "));
  EXPECT_FALSE(meetings.WaitForKelvaneToReachAnyPhase(Ctx(*kl), dst, "coordinator", std::chrono::hours(1),
                                                 phase::CollectionCopy, {phase::InitializingCollectionsAndIndexes}));
  err = meetings.WaitForKelvaneToReachAnyPhase(Ctx(*kl), dst, "never-started", std::chrono::hours(1), phase::CollectionCopy);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), StartsWith("error waiting for kelvane with id 'never-started' to reach phases "
                                      "[\"collection copy\"]: "));
  EXPECT_THAT(err.Error(), HasSubstr("this may be because kelvane with id 'never-started' was never started"));
}

TEST_F(CoordinatorTest, ATaskThatEndsByItselfEndsCanceledAndARestartRelaunchesIt) {
  auto phases = std::make_shared<FakePhases>(false);
  {
    auto kl = Make(phases);
    ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
    ASSERT_FALSE(kl->Start(Ctx(*kl), Request()));
    ASSERT_TRUE(Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Canceled; }));
    EXPECT_FALSE(kl->Record().GetFinalError());
  }
  auto restarted = std::make_shared<FakePhases>(true);
  auto kl = Make(restarted);
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  ASSERT_TRUE(Eventually([&] { return restarted->runs.load() == 1; }));
  std::string state;
  kl->Record().GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        state = rd->State.String();
      });
  EXPECT_EQ(state, "RUNNING");
  EXPECT_TRUE(kl->Record().GetSyncedMetaData()->IsCoordinator());
}

TEST_F(CoordinatorTest, AFailureToReadPrivilegesIsNotAMissingPrivilege) {
  auto kl = Make(std::make_shared<FakePhases>(true));
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  ASSERT_TRUE(clusters->source->FailCommand({"connectionStatus"}, bp::D{{"errorCode", 2}}, -1).ok());
  coordinator::operations::StartRequest req = Request();
  req.EnableUserWriteBlocking = true;
  LabeledError err = kl->Start(Ctx(*kl), req);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::FindWebAPIError(err), nullptr) << err.Error();
  EXPECT_THAT(err.Error(), StartsWith("failed to read the privileges of the source user: "));
  clusters->source->ClearFailPoints();
  // Read successfully, the privileges of a connection without a user hold no cluster action: really missing.
  err = kl->Start(Ctx(*kl), req);
  ASSERT_TRUE(err);
  const errors::WebAPIError* web = errors::FindWebAPIError(err);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(errors::GetWebAPIErrorName(web), "MissingPrivileges");
  EXPECT_TRUE(web->Fatal());
}

// Pauses and resumes start a replication task each time: an ended task's thread is joined when the next one
// starts, so a process that pauses and resumes many times holds one replication thread, not one per resume.
TEST_F(CoordinatorTest, EndedTaskThreadsAreJoined) {
  const int before = base::Thread::Count("replication");
  auto phases = std::make_shared<FakePhases>(true);
  auto kl = Make(phases);
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  ASSERT_FALSE(kl->Start(Ctx(*kl), Request()));
  for (int cycle = 1; cycle <= 4; ++cycle) {
    ASSERT_TRUE(Eventually([&] { return phases->runs.load() == cycle; }));
    ASSERT_FALSE(kl->Pause(Ctx(*kl))) << "cycle " << cycle;
    ASSERT_FALSE(kl->Resume(Ctx(*kl))) << "cycle " << cycle;
    // The resume's task, and at most the paused one if its thread was still on its last lines when the resume
    // started; never the threads of earlier cycles.
    EXPECT_LE(base::Thread::Count("replication") - before, 2) << "cycle " << cycle;
  }
}

// Two connection strings for one replica set whose cluster identifiers cannot be read: a start that would drop
// the destination's databases is refused (they would be the source's), and nothing is stored. Two different
// sets without readable identifiers are told apart by their names and members.
TEST_F(CoordinatorTest, ADestructiveStartIsRefusedWhileTheClustersMayBeOne) {
  const bp::D unauthorized{{"errorCode", 13}};
  ASSERT_TRUE(clusters->source->FailCommand({"replSetGetConfig"}, unauthorized, -1).ok());
  ASSERT_TRUE(clusters->destination->FailCommand({"replSetGetConfig"}, unauthorized, -1).ok());
  coordinator::operations::StartRequest req = Request();
  req.DestinationDataHandling = "dropAllNamespaces";
  {
    auto kl = Make(std::make_shared<FakePhases>(true), clusters->source->ConnectionString("appName=otherHostString"),
                   "vantorLiveMigrate");
    ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
    LabeledError err = kl->Start(Ctx(*kl), req);
    ASSERT_TRUE(err);
    const errors::WebAPIError* web = errors::FindWebAPIError(err);
    ASSERT_NE(web, nullptr) << err.Error();
    EXPECT_EQ(errors::GetWebAPIErrorName(web), "StartRefused");
    EXPECT_THAT(err.Error(), HasSubstr(std::string(coordinator::start::kMaybeSameClusterText)));
    std::string state;
    kl->Record().GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
          state = rd ? rd->State.String() : "";
        });
    EXPECT_NE(state, "RUNNING");
  }
  auto kl = Make(std::make_shared<FakePhases>(true), "", "vantorLiveMigrate");
  ASSERT_FALSE(kl->InitializeAndRun(Ctx(*kl)));
  LabeledError err = kl->Start(Ctx(*kl), req);
  EXPECT_FALSE(err) << err.Error();
}

}  // namespace
}  // namespace kelvane

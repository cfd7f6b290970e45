// The progress report built from a coordinator's memory: the member order, every row of the state table, the
// lag, the event and byte counts, the direction mapping, the verifier's progress and the hosted-service
// members, against quarnsim replica sets; and the slow-operation warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/core/errors/errors.h"
#include "tests/kelvane/coordinator/progress/partition_maker.h"

namespace kelvane {
namespace {

using coordinator::verification::VerificationResult;
using coordinator::verification::Verifier;
using coordinator::verification::VerifierOptions;
using coordinator::verification::VerifierProgress;

namespace bp = quarn::bson::primitive;
using OptTs = std::optional<bp::Timestamp>;

// A verifier whose progress is fixed; it is never run here.
class FixedProgressVerifier final : public Verifier {
 public:
  std::pair<std::shared_ptr<const VerificationResult>, labelederror::LabeledError> GenerateResult(
      const opcontext::C&, const bp::Timestamp&, const bp::Timestamp&) override {
    return {nullptr, labelederror::New("not used")};
  }
  std::pair<VerifierProgress, VerifierProgress> Progress() const override {
    return {VerifierProgress{3, 5, "initial scan", 12, 1000, 2000}, VerifierProgress{2, 5, "stream", {}, 900, 1900}};
  }
  labelederror::LabeledError Run(const opcontext::C& ctx) override {
    ctx.Context().WaitDone();
    return nullptr;
  }
};

// Connection strings with credentials, a path and options: the report shows the hosts alone.
constexpr const char* kCluster0 = "quarndb://alice:s3cret@127.0.0.1:27017/admin?tls=false";
constexpr const char* kCluster1 = "quarndb+srv://bob:p@ss@cluster1.localhost/db?retryWrites=true";

// A coordinator of no clusters; the lines it logs while built are behind the mark.
std::unique_ptr<Kelvane> offlineKelvane(access::testing::LoggedCtx& lc, KelvaneSettings settings = {}) {
  options::Options opts;
  opts.Cluster0 = kCluster0;
  opts.Cluster1 = kCluster1;
  opts.ID = "coordinator";
  opts.Verbosity = "INFO";
  opts.DisableTelemetry = true;
  opts.HiddenFlags = lc.flags;
  auto kl = NewKelvane(lc.Make(), opts, std::move(settings)).first;
  lc.Mark();
  return kl;
}

class ProgressTest : public access::testing::AccessTest {
 protected:
  void SetUp() override { kl = offlineKelvane(lc); }

  // The records as a coordinator holds them in the given state and phase.
  void install(const std::string& state, const phase::Phase& ph, OptTs commitTs = std::nullopt,
               const std::string& sourceName = "cluster0") {
    auto rd = std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator"));
    rd->State = state::resumedata::State(state);
    rd->Phase = ph;
    rd->DirectionMapping = {sourceName, sourceName == "cluster0" ? "cluster1" : "cluster0"};
    auto gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({.Coordinator = "coordinator"}));
    gs->ChangeStreamCommitTs = commitTs;
    kl->Record().GetSyncedMetaData()->ReplaceResumedata(rd);
    kl->Record().GetSyncedMetaData()->ReplaceGlobalState(gs);
  }

  void connectDestination() {
    StartClusters();
    kl->Record().AdoptClients(destinationOnly());
  }
  // The clients of a start that connected only the destination.
  clientsetup::Clients destinationOnly() const {
    clientsetup::Clients c;
    c.dstClient = destination;
    c.longTimeoutDstClient = destination;
    return c;
  }

  // Runs change beside three threads that query the progress until it returns; the number of queries that
  // failed or whose state was none of the states given.
  int queriesBeside(const std::function<void()>& change, const std::vector<std::string>& states) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      change();
      stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          auto got = Report().GetProgress(lc.Make());
          const std::string& text = std::get<0>(got).Text;
          const bool known = std::any_of(states.begin(), states.end(), [&](const std::string& st) {
            return text.rfind(R"({"state":")" + st + R"(",)", 0) == 0;
          });
          if (std::get<1>(got) || !known) failures.fetch_add(1);
        }
      });
    }
    changer.join();
    for (auto& t : readers) t.join();
    return failures.load();
  }

  // The progress report over the coordinator's record and verifier, with the partitions and the start-up's lock
  // the test holds, as the coordinator builds its own.
  coordinator::progress::ProgressReport Report() {
    return coordinator::progress::ProgressReport(kl->Record(), owned, kl->Verification(), metadataLock);
  }

  std::string progress() {
    auto [p, err] = Report().GetProgress(lc.Make());
    EXPECT_FALSE(err) << err.Error();
    return p.Text;
  }

  std::unique_ptr<Kelvane> kl;
  coordinator::owned_partitions::OwnedPartitions owned;
  base::SharedMutex metadataLock;
};

TEST_F(ProgressTest, AProcessThatKnowsNoMigrationIsIdle) {
  const std::string idle =
      R"({"state":"IDLE","canCommit":false,"canWrite":false,"info":null,"lagTimeSeconds":null,)"
      R"("collectionCopy":null,"directionMapping":null,"kelvaneID":"coordinator","coordinatorID":""})";
  // Before any record is installed.
  EXPECT_EQ(progress(), idle);
  // Records of a running migration, but no destination client: "IDLE" without the phase, and none of the
  // members that only a migration this process serves has.
  install("RUNNING", phase::CollectionCopy);
  EXPECT_EQ(progress(),
            R"({"state":"IDLE","canCommit":false,"canWrite":false,"info":null,"lagTimeSeconds":null,)"
            R"("collectionCopy":null,)"
            R"("directionMapping":{"Source":"cluster0: 127.0.0.1:27017","Destination":"cluster1: cluster1.localhost"},)"
            R"("kelvaneID":"coordinator","coordinatorID":"coordinator"})");
}

// The members every state but "IDLE" shows between "lagTimeSeconds" and "verification".
const std::string kMiddle =
    R"("collectionCopy":{"estimatedTotalBytes":400,"estimatedCopiedBytes":130},)"
    R"("directionMapping":{"Source":"cluster0: 127.0.0.1:27017","Destination":"cluster1: cluster1.localhost"},)"
    R"("totalEventsApplied":7,"kelvaneID":"coordinator","coordinatorID":"coordinator")";
const std::string kVerification =
    R"(,"verification":{"source":{"scannedCollectionCount":3,"totalCollectionCount":5,"phase":"initial scan",)"
    R"("lagTimeSeconds":12,"hashedDocumentCount":1000,"estimatedDocumentCount":2000},)"
    R"("destination":{"scannedCollectionCount":2,"totalCollectionCount":5,"phase":"stream",)"
    R"("hashedDocumentCount":900,"estimatedDocumentCount":1900}})";

std::string head(const std::string& state, bool canCommit, bool canWrite, const std::string& info,
                 const std::string& lag) {
  return R"({"state":")" + state + R"(","canCommit":)" + (canCommit ? "true" : "false") + R"(,"canWrite":)" +
         (canWrite ? "true" : "false") + R"(,"info":")" + info + R"(","lagTimeSeconds":)" + lag + ",";
}

TEST_F(ProgressTest, EveryStateAndPhaseOfTheTable) {
  connectDestination();
  const opcontext::C ctx = lc.Make();
  auto a = progresstest::MakePartition(ctx, "a", 1, 100);
  auto b = progresstest::MakePartition(ctx, "b", 1, 300);
  progresstest::AddCopied(a, 100);
  progresstest::AddCopied(b, 30);
  auto lastOp = std::shared_ptr<access::last_optime::LastOperationService>(access::last_optime::NewService(source));
  kl = offlineKelvane(lc, KelvaneSettings{.record = {.lastOpService = lastOp},
                                          .verifier = std::make_shared<FixedProgressVerifier>()});
  kl->Record().AdoptClients(destinationOnly());
  owned.Set({a, b});
  kl->Record().GetStats()->AddTotalEventsApplied(7);

  struct Row {
    std::string name;
    std::string state;
    phase::Phase phase;
    OptTs commitTs, sourceTs, crudTs, ddlTs;
    std::string want;
  };
  const bp::Timestamp t990{990, 9}, t995{995, 1}, t1000{1000, 1}, t1005{1005, 1}, t1010{1010, 1};
  const std::vector<Row> rows = {
      {"running, copying, nothing applied yet", "RUNNING", phase::CollectionCopy, {}, t1000, {}, {},
       head("RUNNING", false, false, "collection copy", "null") + kMiddle + kVerification + "}"},
      {"running, only the DDL time known", "RUNNING", phase::ChangeEventApplication, {}, t1000, {}, t995,
       head("RUNNING", true, false, "change event application", "5") + kMiddle + kVerification + "}"},
      {"running, source time unknown", "RUNNING", phase::ChangeEventApplication, {}, {}, t990, t995,
       head("RUNNING", true, false, "change event application", "null") + kMiddle + kVerification + "}"},
      {"running, the older applied time counts, increments ignored", "RUNNING", phase::ChangeEventApplication, {},
       t1000, t990, t995, head("RUNNING", true, false, "change event application", "10") + kMiddle + kVerification + "}"},
      {"running, applied times newer than the source", "RUNNING", phase::ChangeEventApplication, {}, t1000, t1005,
       t1010, head("RUNNING", true, false, "change event application", "0") + kMiddle + kVerification + "}"},
      {"running, still waiting to apply", "RUNNING", phase::WaitingToStartChangeEventApplication, {}, t1000, t990,
       t990, head("RUNNING", false, false, "waiting to start change event application", "10") + kMiddle +
                 kVerification + "}"},
      {"paused", "PAUSED", phase::ChangeEventApplication, {}, t1000, t990, t995,
       head("PAUSED", false, false, "change event application", "null") + kMiddle + "}"},
      {"committing: lag against the commit time, not the source's", "COMMITTING", phase::WaitingForCommitComplete,
       t1010, t1000, t995, t1005,
       head("COMMITTING", false, false, "waiting for commit to complete", "15") + kMiddle + kVerification + "}"},
      {"committing without a commit time", "COMMITTING", phase::WaitingForCommitComplete, {}, t1000, t995, t995,
       head("COMMITTING", false, false, "waiting for commit to complete", "null") + kMiddle + kVerification + "}"},
      {"committing, index constraints next: writes allowed", "COMMITTING", phase::WaitingForIndexConstraintEnablement,
       t1010, t1000, t1010, t1010,
       head("COMMITTING", false, true, "waiting for index constraint enablement at the end of commit", "0") +
           kMiddle + kVerification + "}"},
      {"committing, completed", "COMMITTING", phase::CommitComplete, t1010, t1000, t1010, t1010,
       head("COMMITTING", false, true, "commit completed", "0") + kMiddle + kVerification + "}"},
      {"committed", "COMMITTED", phase::CommitComplete, t1010, t1000, t990, t990,
       head("COMMITTED", false, true, "commit completed", "0") + kMiddle + kVerification + "}"},
      {"reversing", "REVERSING", phase::Reversing, t1010, t1000, t990, t990,
       head("REVERSING", false, false, "reversing", "0") + kMiddle + "}"},
      {"failed, no final error", "FAILED", phase::SynchronizationFailed, t1010, t1000, t990, t990,
       head("FAILED", false, false, "synchronization failed", "null") + kMiddle + "}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    install(r.state, r.phase, r.commitTs);
    lastOp->SetLastOpTime(r.sourceTs);
    kl->Record().GetStats()->SetLastAppliedCrudTs(r.crudTs);
    // An absent time leaves the last one: no row sets a time that a later row leaves out.
    kl->Record().GetStats()->SetLastAppliedDDLTs(ctx, r.ddlTs);
    EXPECT_EQ(progress(), r.want);
  }
}

TEST_F(ProgressTest, IdleWithADestinationShowsTheCoordinator) {
  connectDestination();
  install("IDLE", phase::Uninitialized);
  EXPECT_EQ(progress(),
            R"({"state":"IDLE","canCommit":false,"canWrite":false,"info":null,"lagTimeSeconds":null,)"
            R"("collectionCopy":null,"directionMapping":null,"kelvaneID":"coordinator","coordinatorID":"coordinator"})");
}

TEST_F(ProgressTest, UnknownStateFailsTheCall) {
  connectDestination();
  install("SLEEPING", phase::CollectionCopy);
  auto [p, err] = Report().GetProgress(lc.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Unknown state: SLEEPING");
  EXPECT_EQ(p.Text, "");
  // The lock was released: the next call answers.
  install("PAUSED", phase::CollectionCopy);
  EXPECT_FALSE(Report().GetProgress(lc.Make()).second);
}

TEST_F(ProgressTest, NoPartitionsNoVerifierAndAReversedDirection) {
  // A verifier the run had, cleared by a start that disables verification.
  kl = offlineKelvane(lc, KelvaneSettings{.verifier = std::make_shared<FixedProgressVerifier>()});
  connectDestination();
  lc.flags->DisableVerification = true;
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(lc.Make(), {}, {}));
  ASSERT_EQ(kl->Verification().GetVerifier(), nullptr);
  lc.flags->DisableVerification = false;
  install("COMMITTED", phase::CommitComplete, bp::Timestamp{5, 1}, "cluster1");
  EXPECT_EQ(progress(),
            R"({"state":"COMMITTED","canCommit":false,"canWrite":true,"info":"commit completed","lagTimeSeconds":0,)"
            R"("collectionCopy":{"estimatedTotalBytes":1,"estimatedCopiedBytes":0},)"
            R"("directionMapping":{"Source":"cluster1: cluster1.localhost","Destination":"cluster0: 127.0.0.1:27017"},)"
            R"("totalEventsApplied":0,"kelvaneID":"coordinator","coordinatorID":"coordinator"})");
}

TEST_F(ProgressTest, HostedLiveMigrationAddsCollectionCountsAndPhaseHistory) {
  lc.flags->Orchestrator = "vantorLiveMigrate";
  connectDestination();
  const opcontext::C ctx = lc.Make();
  auto a1 = progresstest::MakePartition(ctx, "a", 1, 10);
  auto a2 = progresstest::MakePartition(ctx, "a", 2, 10);
  auto b = progresstest::MakePartition(ctx, "b", 1, 10);
  progresstest::MarkDone(a1);
  progresstest::MarkDone(b);
  owned.Set({a1, a2, b});

  install("PAUSED", phase::CollectionCopy);
  const std::string tail =
      R"("directionMapping":{"Source":"cluster0: 127.0.0.1:27017","Destination":"cluster1: cluster1.localhost"},)"
      R"("totalEventsApplied":0,"kelvaneID":"coordinator","coordinatorID":"coordinator",)";
  const std::string copy =
      R"("collectionCopy":{"estimatedTotalBytes":30,"estimatedCopiedBytes":0,"initialNumCollectionsTotal":2,)"
      R"("initialNumCollectionsCopied":1},)";
  EXPECT_EQ(progress(), head("PAUSED", false, false, "collection copy", "null") + copy + tail +
                            R"("vantorLiveMigrateMetrics":{"PhaseTransitions":null}})");

  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [](state::resumedata::ResumeData* rd, state::globalstate::GlobalState*, testtracker::TestTracker*) {
        rd->PhaseTransitions = std::vector<state::resumedata::PhaseTransition>{
            {phase::InitializingCollectionsAndIndexes, bp::Timestamp{100, 0}}, {phase::CollectionCopy, {100, 1}}};
      });
  EXPECT_EQ(progress(), head("PAUSED", false, false, "collection copy", "null") + copy + tail +
                            R"("vantorLiveMigrateMetrics":{"PhaseTransitions":[)"
                            R"({"Phase":"initializing collections and indexes","Ts":{"T":100,"I":0}},)"
                            R"({"Phase":"collection copy","Ts":{"T":100,"I":1}}]}})");

  // Only "IDLE" leaves the hosted members out.
  install("IDLE", phase::Uninitialized);
  EXPECT_THAT(progress(), ::testing::Not(::testing::HasSubstr("vantorLiveMigrateMetrics")));
}

TEST_F(ProgressTest, QueriesRunBesideStateChangesAndRunners) {
  // Every rebuild of the verifier replaces it: with one, or with none on every third.
  std::atomic<int> builds{0};
  kl = offlineKelvane(lc, KelvaneSettings{.verifierBuilder = [&](const opcontext::C&, const VerifierOptions&) {
                        const bool none = builds.fetch_add(1) % 3 == 0;
                        return std::pair<std::shared_ptr<Verifier>, labelederror::LabeledError>{
                            none ? nullptr : std::make_shared<FixedProgressVerifier>(), nullptr};
                      }});
  connectDestination();
  install("RUNNING", phase::CollectionCopy);
  kl->Record().GetSyncedMetaData()->CallWithWriteData([](state::resumedata::ResumeData*,
                                                         state::globalstate::GlobalState* gs,
                                                         testtracker::TestTracker*) { gs->VerificationMode = "v1"; });
  const opcontext::C ctx = lc.Make();
  std::vector<copy::partitions::PartitionPtr> list = {progresstest::MakePartition(ctx, "a", 1, 10)};
  EXPECT_EQ(queriesBeside(
                [&] {
                  for (int i = 0; i < 300; ++i) {
                    owned.Set(i % 2 ? list : std::vector<copy::partitions::PartitionPtr>{});
                    kl->Record().GetSyncedMetaData()->CallWithWriteData([&](state::resumedata::ResumeData* rd,
                                                                            state::globalstate::GlobalState*,
                                                                            testtracker::TestTracker*) {
                      rd->Phase = i % 2 ? phase::ChangeEventApplication : phase::CollectionCopy;
                    });
                    kl->Record().GetStats()->IncrementTotalEventsApplied();
                    EXPECT_FALSE(kl->Verification().maybeRecreateVerifier(ctx, {}, {}));
                  }
                },
                {"RUNNING"}),
            0);
  EXPECT_EQ(builds.load(), 300) << "every round rebuilt the verifier";
}

// Start and reverse replace the destination client while queries run: a query sees either no client (IDLE) or
// the whole new one, never a handle half replaced (the thread sanitizer tree checks the reads).
TEST_F(ProgressTest, QueriesRunBesideAClientReplacement) {
  connectDestination();
  install("RUNNING", phase::ChangeEventApplication);
  EXPECT_EQ(queriesBeside(
                [&] {
                  for (int i = 0; i < 300; ++i)
                    kl->Record().AdoptClients(i % 2 ? destinationOnly() : clientsetup::Clients{});
                  kl->Record().AdoptClients(destinationOnly());
                },
                {"RUNNING", "IDLE"}),
            0);
}

TEST(SlowOperationWarning, KindsOverTheThresholdInOneLine) {
  struct Case {
    std::string name;
    int64_t explicitLoadLevel;
    std::string suffix;
  };
  for (const Case& c : std::vector<Case>{{"no explicit load level", 0, ", and consider using a lower --loadLevel setting"},
                                         {"load level 3 given", 3, ", and consider using a lower --loadLevel setting"},
                                         {"load level 1 given", 1, ""}}) {
    SCOPED_TRACE(c.name);
    access::testing::LoggedCtx lc;
    lc.flags->SlowOperationWarningThreshold = std::chrono::seconds(60);
    lc.flags->ExplicitLoadLevelValue = c.explicitLoadLevel;
    const opcontext::C ctx = lc.Make();
    auto& stats = *ctx.OpTimeStats();
    stats.CollectionCopySourceReadOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(61));
    stats.CollectionCopySourceReadOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(61));
    stats.CollectionCopyDestinationWriteOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(30));
    stats.CEASourceReadOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(89));
    stats.CEASourceReadOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(91));
    // Exactly at the threshold is not over it.
    stats.CEADestinationWriteOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(60));
    coordinator::progress::LogSlowOperationWarning(ctx);
    auto lines = lc.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["slow operations"],
              nlohmann::json::array({"CollectionCopySourceRead (avg 61.00s)", "CEASourceRead (avg 90.00s)"}));
    EXPECT_EQ(lines[0]["message"],
              "Average server operation duration is higher than the threshold of 60.00s. This may indicate network "
              "congestion or resource strain on the source or destination. Please see docs/slow-operations.md for "
              "more details" + c.suffix + ".");
  }
}

TEST(SlowOperationWarning, NothingWhenNoKindIsSlow) {
  access::testing::LoggedCtx lc;
  lc.flags->SlowOperationWarningThreshold = std::chrono::seconds(60);
  const opcontext::C ctx = lc.Make();
  ctx.OpTimeStats()->CEADestinationWriteOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(2));
  coordinator::progress::LogSlowOperationWarning(ctx);
  EXPECT_TRUE(lc.Lines().empty());
}

}  // namespace
}  // namespace kelvane

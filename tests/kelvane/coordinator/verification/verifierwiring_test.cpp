// The coordinator's side of the embedded verifier, against quarnsim replica sets, with verifiers of the test's
// own: the coordinator builds the verifier from the migration's settings, runs it beside the replication task
// and shows its progress; the rules that leave an instance without one; the memory check; and the failed
// migration after a mismatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvane/core/errors/errors.h"
#include "verifier_fixture.h"

namespace kelvane {
namespace {

using coordinator::verification::VerificationResult;
using coordinator::verification::Verifier;
using coordinator::verification::VerifierBuilderFunc;
using coordinator::verification::VerifierOptions;
using coordinator::verification::VerifierProgress;

using labelederror::LabeledError;
using ::testing::HasSubstr;
using verifiertest::Eventually;
namespace bp = quarn::bson::primitive;

// Runs until cancelled, or ends at once with the given error.
class RecordingVerifier final : public Verifier {
 public:
  explicit RecordingVerifier(LabeledError runErr = nullptr) : runErr_(std::move(runErr)) {}
  // The null result comes with an error, so a caller that did get here would see a failure and not
  // take the missing result for a success.
  std::pair<std::shared_ptr<const VerificationResult>, LabeledError> GenerateResult(const opcontext::C&,
                                                                                    const bp::Timestamp&,
                                                                                    const bp::Timestamp&) override {
    return {nullptr, labelederror::New("not used")};
  }
  // The two sides carry different values, so swapped sides or fields would show in the progress
  // text. The source's fourth value is left empty and its lagTimeSeconds is then absent from the
  // JSON, while the destination's 4 is printed.
  std::pair<VerifierProgress, VerifierProgress> Progress() const override {
    return {VerifierProgress{1, 2, "src phase", {}, 10, 20}, VerifierProgress{1, 2, "dst phase", 4, 11, 21}};
  }
  LabeledError Run(const opcontext::C& ctx) override {
    // Counted before the error check, so a run that fails at once counts too.
    runs.fetch_add(1);
    if (runErr_) return runErr_;
    // Blocks the calling thread until the context ends. Start returns in the meantime, so the
    // coordinator must run this on another thread, and the result is then the context's own error,
    // which it logs as a cancellation.
    ctx.Context().WaitDone();
    return labelederror::NewFromError(ctx.Err());
  }
  // Atomic because the verifier's task writes it while the test thread reads it.
  std::atomic<int> runs{0};

 private:
  LabeledError runErr_;
};

// Holds the replication task until it is cancelled or the state becomes "COMMITTING", where it ends with a
// verifier mismatch.
class MismatchAtCommitPhases final : public coordinator::phases::PhaseMachine {
 public:
  // Polls the record every 5 ms and copies only a flag out of the read callback, so the error is
  // built and returned after the callback has ended. A cancelled context ends the loop with the
  // context's error instead of the mismatch.
  LabeledError Run(const opcontext::C& ctx, coordinator::record::MigrationRecord& record) override {
    while (!ctx.Done()) {
      bool committing = false;
      record.GetSyncedMetaData()->CallWithReadData(
          [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
            committing = rd->State == state::resumedata::Committing;
          });
      // The text given to Wrap becomes the prefix of the error: the last test finds "commit
      // failed: verifier indicated a mismatch ..." as the errorDescription in the progress.
      if (committing) return labelederror::Wrap(errors::ErrVerifierIndicatedMismatch(), "commit failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return labelederror::NewFromError(ctx.Err());
  }
};

// Inserts n documents with the _ids 0 to n - 1, so a second call on the same collection would
// collide. The ASSERT returns from this helper only: the test goes on after a failed insert,
// though it is marked as failed.
void insert(testsupport::Cluster& c, const std::string& db, const std::string& coll, int n) {
  std::vector<bp::D> docs;
  for (int i = 0; i < n; ++i) docs.push_back(bp::D{{"_id", i}});
  // An encodable refers to its document: the documents outlive the insert.
  const std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
  auto res = c.RawClient().value()->Database(db).Collection(coll).InsertMany(base::Context::Background(), enc);
  ASSERT_TRUE(res.Err == nullptr) << res.Err.Message();
}

class VerifierWiringTest : public verifiertest::CoordinatorTest {
 protected:
  // Fills in MismatchAtCommitPhases only when the settings name no phase machine, so a started
  // migration stays in its replication task until a test cancels it or moves the state to
  // Committing.
  std::unique_ptr<Kelvane> make(KelvaneSettings settings = {}) {
    if (!settings.phaseMachine) settings.phaseMachine = std::make_shared<MismatchAtCommitPhases>();
    return makeCoordinator(std::move(settings));
  }

  // A builder that records the options it was given and hands out one verifier.
  VerifierBuilderFunc recordingBuilder(std::shared_ptr<RecordingVerifier> v) {
    // The lambda keeps the verifier alive by its shared pointer but holds the fixture by a plain
    // this, so a coordinator made with it must not outlive the test. The coordinators here are
    // locals of the test body and go first.
    return [this, v](const opcontext::C&, const VerifierOptions& opts) {
      built.push_back(opts);
      return std::pair<std::shared_ptr<Verifier>, LabeledError>{v, nullptr};
    };
  }

  // One entry for each call of a recording builder, in call order, across all coordinators of the
  // test. An unchanged size after a rebuild therefore shows that this builder was not called.
  std::vector<VerifierOptions> built;
};

// Follows one migration through Start, which calls the builder, the running task, the progress
// text, the cancellation and a second coordinator over the same clusters.
TEST_F(VerifierWiringTest, TheCoordinatorBuildsRunsAndShowsItsVerifier) {
  auto v = std::make_shared<RecordingVerifier>();
  auto kl = make(KelvaneSettings{.verifierBuilder = recordingBuilder(v)});
  // Flags set after make still count, because the coordinator's options hold the same flags object
  // as lc.
  lc.flags->VerifierNumInitialHashers = 6;
  // With a base of 0 and an empty source the estimate is ceil(0 * 0.5) + 0, the "0 GB" in the log
  // line expected below.
  lc.flags->BaseMemoryRequirementGB = 0;
  lc.flags->VerifierMemoryRateGBPerMillionDocs = 0.5;
  ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
  coordinator::operations::StartRequest req = request(std::nullopt);  // enabled by default: two 6.0 replica sets
  req.BuildIndexes = "never";
  publicapi::NamespaceFilterEntry onlyDB;
  onlyDB.Database = "db";
  req.IncludeNamespaces = std::vector<publicapi::NamespaceFilterEntry>{onlyDB};
  lc.Mark();
  ASSERT_FALSE(kl->Start(ctx(*kl), req));
  // Read back from the destination cluster, so this shows that the mode was persisted and not
  // merely set in the coordinator's memory.
  EXPECT_EQ(storedVerificationMode(), "v1");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].SrcClusterURI, clusters->source->ConnectionString());
  EXPECT_EQ(built[0].DstClusterURI, clusters->destination->ConnectionString());
  EXPECT_EQ(built[0].MaxNumInitialHashers, 6);
  EXPECT_TRUE(built[0].FailOnTTLIndex);
  ASSERT_EQ(built[0].IncludeNamespaces.size(), 1u);
  EXPECT_EQ(built[0].IncludeNamespaces[0].Database, "db");
  EXPECT_TRUE(built[0].ExcludeNamespaces.empty());
  EXPECT_EQ(lc.LinesWithMessage("Verification is enabled for this migration. The verifier will compare the source "
                                "and destination clusters for consistency. See docs/embedded-verification.md for "
                                "what the verifier does not validate. The expected memory usage is 0 GB. "
                                "Verification will restart from scratch if the migration is interrupted.")
                .size(),
            1u);

  // Start does not wait for the verifier's task, so its state is polled. The progress is asked for
  // only once the task runs.
  ASSERT_TRUE(Eventually([&] { return kl->Verification().TaskState().State() == taskstate::Running; }));
  EXPECT_EQ(v->runs.load(), 1);
  auto [p, perr] = kl->GetProgress(ctx(*kl));
  ASSERT_FALSE(perr);
  EXPECT_THAT(p.Text, HasSubstr(R"("verification":{"source":{"scannedCollectionCount":1,"totalCollectionCount":2,)"
                                R"("phase":"src phase","hashedDocumentCount":10,"estimatedDocumentCount":20},)"
                                R"("destination":{"scannedCollectionCount":1,"totalCollectionCount":2,)"
                                R"("phase":"dst phase","lagTimeSeconds":4,"hashedDocumentCount":11,)"
                                R"("estimatedDocumentCount":21}})"));

  // A pause's cancellation ends both tasks; the verifier's end is only logged.
  kl->Phases().CancelReplication(ctx(*kl));
  ASSERT_TRUE(Eventually([&] { return kl->Verification().TaskState().State() == taskstate::Done; }));
  // Awaited on its own, so the test does not assume that the line is already logged when the state
  // reads Done.
  ASSERT_TRUE(Eventually(
      [&] { return !lc.LinesWithMessage("The verification task exited due to context cancellation.").empty(); }));

  // A restart of the migration builds the verifier anew from the stored namespace filter.
  auto restarted = make(KelvaneSettings{.verifierBuilder = recordingBuilder(std::make_shared<RecordingVerifier>())});
  // No Start is made here: the second coordinator finds the started migration in the stored state
  // and builds during initialization. Its builder appends to the same vector, so the new options
  // are built[1].
  ASSERT_FALSE(restarted->InitializeAndRun(ctx(*restarted)));
  ASSERT_EQ(built.size(), 2u);
  ASSERT_EQ(built[1].IncludeNamespaces.size(), 1u);
  EXPECT_EQ(built[1].IncludeNamespaces[0].Database, "db");
  EXPECT_TRUE(built[1].FailOnTTLIndex);
}

TEST_F(VerifierWiringTest, InstancesThatRunNoVerifier) {
  // The records of a started coordinator with verification "v1", then changed one rule at a time.
  auto v = std::make_shared<RecordingVerifier>();
  // The builder of every rebuild, replaced as the case goes on.
  VerifierBuilderFunc builder = recordingBuilder(v);
  // The coordinator gets a lambda that looks up the local builder at each call, so assigning to
  // builder changes the next rebuild without a new coordinator. The lambda refers to that local,
  // which has to be declared before kl to outlive it.
  auto kl = make(KelvaneSettings{
      .verifierBuilder = [&](const opcontext::C& c, const VerifierOptions& o) { return builder(c, o); }});
  ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
  ASSERT_FALSE(kl->Start(ctx(*kl), request(true)));
  ASSERT_EQ(built.size(), 1u);
  // The replication task must be over before the records are changed by hand, since its phase
  // machine keeps reading them until it is cancelled.
  kl->Phases().CancelReplication(ctx(*kl));
  ASSERT_TRUE(Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Done; }));

  // Changes the coordinator's in-memory record through its write callback. Each change stays until
  // it is set back, so a rule has to be undone before the next one is tried.
  auto set = [&](const std::function<void(state::resumedata::ResumeData&, state::globalstate::GlobalState&)>& f) {
    kl->Record().GetSyncedMetaData()->CallWithWriteData([&](state::resumedata::ResumeData* rd,
                                                            state::globalstate::GlobalState* gs,
                                                            testtracker::TestTracker*) { f(*rd, *gs); });
  };
  // Reads the mode from the in-memory record, unlike storedVerificationMode, which asks the
  // destination. The string is copied out, so nothing refers to the global state after the
  // callback.
  auto mode = [&] {
    std::string m;
    kl->Record().GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          m = gs->VerificationMode;
        });
    return m;
  };

  // A follower keeps what it has (none: the coordinator's last rebuild made none) and builds nothing.
  builder = [](const opcontext::C&, const VerifierOptions&) {
    // A builder that succeeds with a null verifier clears the one Start left. Without this step
    // the null expected in the follower case could not be told from a verifier that was kept.
    return std::pair<std::shared_ptr<Verifier>, LabeledError>{nullptr, nullptr};
  };
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {}));
  ASSERT_EQ(kl->Verification().GetVerifier(), nullptr);
  builder = recordingBuilder(v);
  set([](state::resumedata::ResumeData&, state::globalstate::GlobalState& gs) {
    // The instance's own ID is "coordinator", so any other name in the record makes it a follower.
    // The recording builder is back in place by now, and built staying at 1 shows that it was not
    // asked.
    gs.BootstrapData.Coordinator = "other";
  });
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {}));
  EXPECT_EQ(kl->Verification().GetVerifier(), nullptr);
  EXPECT_EQ(built.size(), 1u);
  set([](state::resumedata::ResumeData&, state::globalstate::GlobalState& gs) {
    // Made the coordinator again, as otherwise the follower rule would end each of the following
    // rebuilds first.
    gs.BootstrapData.Coordinator = "coordinator";
  });

  // After a reversal the source is cluster1, and after a second one no verifier runs.
  set([](state::resumedata::ResumeData& rd, state::globalstate::GlobalState&) {
    // Swaps the clusters: the first entry is the source, so the builder now gets the destination
    // cluster's connection string as SrcClusterURI.
    rd.DirectionMapping = {"cluster1", "cluster0"};
  });
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {}));
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1].SrcClusterURI, clusters->destination->ConnectionString());
  EXPECT_FALSE(built[1].FailOnTTLIndex);
  set([](state::resumedata::ResumeData& rd, state::globalstate::GlobalState&) {
    rd.BootstrapData.ResumeDataReversalCount = 2;
  });
  lc.Mark();
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {}));
  // The rebuild before this one had installed a verifier, so the null shows that the reversal rule
  // also drops an existing verifier and does not just skip the builder.
  EXPECT_EQ(kl->Verification().GetVerifier(), nullptr);
  EXPECT_EQ(built.size(), 2u);
  EXPECT_EQ(lc.LinesWithMessage("Will not run verification because the reversal count is 2, which is greater than "
                                "the initial count of 1.")
                .size(),
            1u);
  set([](state::resumedata::ResumeData& rd, state::globalstate::GlobalState&) {
    // Back to the initial count, so that the next rebuild reaches the builder and its error.
    rd.BootstrapData.ResumeDataReversalCount = 1;
  });

  // The builder's error is the caller's.
  builder = [](const opcontext::C&, const VerifierOptions&) {
    return std::pair<std::shared_ptr<Verifier>, LabeledError>{nullptr, labelederror::New("cannot reach the auditors")};
  };
  LabeledError err = kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "cannot reach the auditors");

  // disableVerification: none, and the mode reads "disabled" although the migration was started with it.
  builder = recordingBuilder(v);
  // Puts a verifier in place first, so that the null after the flag is set can only come from
  // disableVerification.
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {}));
  ASSERT_EQ(kl->Verification().GetVerifier(), v);
  lc.flags->DisableVerification = true;
  lc.Mark();
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx(*kl), {}, {}));
  EXPECT_EQ(kl->Verification().GetVerifier(), nullptr);
  EXPECT_EQ(mode(), "disabled");
  EXPECT_EQ(lc.LinesWithMessage("Will not run verification since disableVerification was set.").size(), 1u);
}

TEST_F(VerifierWiringTest, MemoryForTheVerifier) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Both coordinators of this test read the host's memory through a lambda that refers to this
  // variable, so assigning to it changes the host between checks.
  uint64_t hostBytes = 0;
  auto kl = make(KelvaneSettings{.totalMemoryBytes = [&] { return hostBytes; }});
  lc.flags->BaseMemoryRequirementGB = 10;
  lc.flags->VerifierMemoryRateGBPerMillionDocs = 0.5;
  const opcontext::C c = lc.Make();
  struct Row {
    int64_t docs;
    int64_t gb;
  };
  // The estimate is ceil(docs / 1,000,000 * 0.5) + 10, with only the verifier's share rounded up.
  // One document gives ceil(0.0000005) = 1, so 11; 3,000,000 and 3,000,001 both round up to 2, so
  // 12; 4,000,001 just passes 2 and gives 3, so 13.
  for (const Row& r :
       std::vector<Row>{{0, 10}, {1, 11}, {1'000'000, 11}, {3'000'000, 12}, {3'000'001, 12}, {4'000'001, 13}}) {
    EXPECT_EQ(kl->Verification().EstimateVerifierMemoryRequirementGB(c, r.docs), r.gb) << r.docs;
  }

  // Without a verifier nothing is checked.
  hostBytes = 1 * kGiB;
  // 1 GiB is far below the base requirement of 10 GB, so only the missing verifier can explain
  // that no error comes back.
  EXPECT_FALSE(kl->Verification().maybeCheckAndLimitMemoryForVerifier(c, nullptr));

  // Three source documents at half a gigabyte each need ceil(1.5) + 10 = 12 GB; 11.9 GiB is 11 whole GiB.
  lc.flags->VerifierMemoryRateGBPerMillionDocs = 500'000;
  // An instance with a verifier, connected to the source.
  kl = make(KelvaneSettings{.totalMemoryBytes = [&] { return hostBytes; },
                            .record = {.srcClient = source},
                            .verifier = std::make_shared<RecordingVerifier>()});
  ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
  // This test never calls Start, so a new global state is put into the record by hand before the
  // estimate and the check.
  kl->Record().GetSyncedMetaData()->ReplaceGlobalState(
      std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({})));
  // The documents are spread over two databases, so the expected 3 = 2 + 1 also shows that the
  // estimate adds up over databases.
  insert(*clusters->source, "db", "two", 2);
  insert(*clusters->source, "db2", "one", 1);
  auto [n, nErr] = kl->Verification().estimateNumDocsToMigrate(c, nullptr);
  ASSERT_FALSE(nErr) << nErr.Error();
  EXPECT_EQ(n, 3);
  hostBytes = 11 * kGiB + 9 * kGiB / 10;
  LabeledError err = kl->Verification().maybeCheckAndLimitMemoryForVerifier(c, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "Approximately 3 docs found on the source cluster. At least 12 GB of RAM is estimated to be "
            "required for running kelvane with verification in this migration, but only 11 GB is available. Please "
            "increase the available memory and restart kelvane or disable verification. See docs/verification.md "
            "for other ways to verify a migration.");
  // Exactly the required amount is enough: the check refuses only when the whole GiB available are
  // fewer than the estimate.
  hostBytes = 12 * kGiB;
  EXPECT_FALSE(kl->Verification().maybeCheckAndLimitMemoryForVerifier(c, nullptr));
}

// Two separate failures: the verifier's own error is only logged and leaves the migration running,
// while the mismatch returned by the replication task during the commit ends it as failed.
TEST_F(VerifierWiringTest, AVerifierErrorIsLabelledAndAMismatchAtCommitFailsTheMigration) {
  auto failing = std::make_shared<RecordingVerifier>(labelederror::New("hash aggregation failed"));
  auto kl = make(KelvaneSettings{.verifierBuilder = recordingBuilder(failing)});
  lc.flags->VerifierV2Test = true;
  ASSERT_FALSE(kl->InitializeAndRun(ctx(*kl)));
  lc.Mark();
  ASSERT_FALSE(kl->Start(ctx(*kl), request(true)));
  // The error comes from the verifier's task after Start has succeeded, so the test waits for the
  // log line. It can do so because the fixture turns fatal verifier errors off.
  ASSERT_TRUE(Eventually([&] {
    return !lc.LinesWithMessage("Got an error during verification (skipping fatal error for testing).").empty();
  }));
  auto line = lc.LinesWithMessage("Got an error during verification (skipping fatal error for testing).")[0];
  EXPECT_THAT(line.dump(), HasSubstr("verifierError"));
  EXPECT_EQ(kl->Verification().TaskState().State(), taskstate::Done);

  // The commit's mismatch: the task's final error is kept, then the migration moves to "FAILED".
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState*, testtracker::TestTracker* tt) {
        // The phase is set first and the state second, within one write callback, because the
        // phase machine's loop returns its mismatch as soon as it reads Committing.
        rd->UpdatePhase(lc.Make(), phase::WaitingForCommitComplete, tt);
        rd->TransitionState(lc.Make(), state::resumedata::Committing, tt);
      });
  // The stored resume data shows both writes, in order.
  state::resumedata::ResumeData stored;
  // Each poll overwrites stored, so once the wait succeeds it holds the very document that met the
  // condition, and the checks below need no further read.
  ASSERT_TRUE(Eventually([&] {
    auto [got, err] =
        state::resumedata::GetResumeDataByKelvaneID(lc.Make(), retry::Retryer::New(std::chrono::seconds(5)),
                                                    destination, "coordinator", base::Duration::zero(), std::nullopt);
    stored = got;
    return !err && got.Phase == phase::SynchronizationFailed;
  }));
  EXPECT_EQ(stored.State.String(), "FAILED");
  ASSERT_TRUE(stored.PhaseTransitions.has_value());
  // Guards the index below: size() is unsigned, and size() - 2 would wrap around with fewer than
  // two transitions.
  ASSERT_GE(stored.PhaseTransitions->size(), 2u);
  // The last transition is the failed phase just waited for, so the one before it shows that the
  // report phase was written first and not skipped.
  EXPECT_EQ((*stored.PhaseTransitions)[stored.PhaseTransitions->size() - 2].Phase, phase::GeneratingVerificationReport);
  auto [p, perr] = kl->GetProgress(ctx(*kl));
  ASSERT_FALSE(perr);
  EXPECT_THAT(p.Text, HasSubstr(R"("error":"verifierMismatch","errorDescription":"commit failed: verifier )"
                                R"(indicated a mismatch between source & destination"})"));
}

}  // namespace
}  // namespace kelvane

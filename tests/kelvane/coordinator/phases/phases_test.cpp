// The phase machine and its runners against two quarnsim replica sets, in this process: a migration recorded by
// the start operation, the destination prepared as initialization leaves it, and then the real runners: the copy,
// the meeting points, the replay up to the commit, a restart in "waiting for commit to complete", a follower's
// path over two resume data documents, and a task started after the migration ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/coordinator/timestamps/synctimestamps.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/prep/collection_setup/create.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/options/readoptions.h"

namespace kelvane {
namespace {

using coordinator::verification::VerificationResult;
using coordinator::verification::Verifier;
using coordinator::verification::VerifierOptions;
using coordinator::verification::VerifierProgress;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

// A task body that returns at once: the start records the migration and nothing else runs.
class noPhases final : public coordinator::phases::PhaseMachine {
 public:
  LabeledError Run(const klcontext::C&, coordinator::record::MigrationRecord&) override { return nullptr; }
};

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

base::Context bg() { return base::Context::Background(); }

quarn::bson::RawValue rawValueOf(const bp::Any& v) {
  quarn::bson::Raw raw(quarn::bson::Marshal(bp::D{{"v", v}}).value());
  auto val = raw.LookupErr("v").value();
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}

constexpr std::string_view kMetaDB = "kelvane_reserved_for_internal_use";

class PhasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy's and the replay's settings as the command line gives them by default (a fresh set is all zero).
    lc.flags->NumParallelPartitions = 4;
    lc.flags->NumInsertersPerPartition = 2;
    lc.flags->NumDocBuffersPerInserter = 2;
    lc.flags->DocBufferMaxNumDocs = 1000;
    lc.flags->DocBufferFlushBytes = 15728640;
    lc.flags->PartitionCursorBatchSize = 500;
    lc.flags->NumEventApplierThreads = 4;
    lc.flags->DispatcherCheckpointIntervalSecs = 5;
    lc.flags->CRUDEventBatchFlushInterval = std::chrono::milliseconds(100);
    lc.flags->CEAMaxMemoryGB = 4;
    lc.flags->TransactionLifetimeLimitSeconds = 60;
    lc.flags->SlowOperationWarningThreshold = std::chrono::seconds(60);
    lc.flags->MaxNumDocsToSamplePerPartition = 10;
    lc.flags->PartitionSizeInBytes = 400 << 20;
    auto c = testsupport::Clusters::Start();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
    src = clusters->source->RawClient().value();
    dst = clusters->destination->RawClient().value();
  }

  // A coordinator object of this process; with no phase machine given, the real one.
  std::unique_ptr<Kelvane> Make(const std::string& id, std::shared_ptr<coordinator::phases::PhaseMachine> phases,
                                KelvaneSettings settings = {}) {
    options::Options opts;
    opts.Cluster0 = clusters->source->ConnectionString();
    opts.Cluster1 = clusters->destination->ConnectionString();
    opts.ID = id;
    opts.Verbosity = "INFO";
    opts.DisableTelemetry = true;
    opts.RetryDurationLimit = std::chrono::seconds(5);
    opts.IsMultipleReplicatorConfiguration = id != "coordinator";
    opts.HiddenFlags = lc.flags;
    settings.phaseMachine = std::move(phases);
    auto [kl, ctx] = NewKelvane(lc.Make(), opts, std::move(settings));
    return std::move(kl);
  }
  klcontext::C Ctx(Kelvane& kl) { return kl.NewCtx(bg(), lc.log); }

  // The migration as the start operation records it, "app.items" on both sides, its UUID map entry and one
  // partition over the whole collection for each owner, persisted with the phase `at` as the runners of the
  // initialization phases would. The object used is gone afterwards.
  void RecordMigration(const phase::Phase& at, const std::vector<std::string>& owners = {"coordinator"}) {
    auto kl = Make("coordinator", std::make_shared<noPhases>());
    klcontext::C ctx = Ctx(*kl);
    ASSERT_FALSE(kl->InitializeAndRun(ctx));
    coordinator::operations::StartRequest req;
    req.Source = "cluster0";
    req.Destination = "cluster1";
    // The verifier's verdict is given by the cases that need one (SetVerifier); the real one has suites of its own.
    req.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    LabeledError err = kl->Start(ctx, req);
    ASSERT_FALSE(err) << err.Error();
    ASSERT_TRUE(Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Canceled; }));

    for (auto* c : {src.get(), dst.get()}) {
      ASSERT_FALSE(c->Database("app").RunCommand(bg(), bp::D{{"create", "items"}}).Err());
    }
    Insert(0, 500);
    state::globalstate::UUIDEntry e;
    e.SrcUUID = UUIDOf(*src, "app", "items");
    e.DstUUID = UUIDOf(*dst, "app", "items");
    e.SrcDBName = e.DstDBName = "app";
    e.SrcCollName = e.DstCollName = "items";
    kl->Record().GetUUIDMap()->InsertCachedEntry(ctx, e);
    // The collection's statistics as initialization stores them; a follower takes the coordinator's.
    err = kl->Record().AddAndPersistCollectionStats(
        ctx, prep::collection_setup::NewCollectionStats{"coordinator", e.SrcUUID, 500 * 40, 1});
    ASSERT_FALSE(err) << err.Error();
    std::optional<bp::Timestamp> startTs;
    kl->Record().GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          startTs = gs->ChangeStreamStartAtTs;
        });
    std::vector<copy::partitions::PartitionPtr> list;
    for (const std::string& owner : owners) {
      list.push_back(copy::partitions::NewPartition(ctx, e.SrcUUID, owner, rawValueOf(bp::MinKey{}), {"app", "items"},
                                              copy::partitions::PartitionNotStarted, rawValueOf(bp::MaxKey{}), false, startTs,
                                              1000));
    }
    copy::partitions::Partitions stored(list);
    err = kl->Record().GetSyncedMetaData()->CallWithWriteDataAndPersist(
        ctx, state::metadata_gate::WriteMask::UpdateResumeData, kl->Record().DstClient(), kl->Record().Retryer(),
        [&](const klcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
            testtracker::TestTracker* t) -> LabeledError {
          if (at != phase::InitializingCollectionsAndIndexes) rd->UpdatePhase(c, at, t);
          return nullptr;
        },
        {kl->Record().GetUUIDMap().get(), &stored});
    ASSERT_FALSE(err) << err.Error();
  }

  // An instance restarted over the recorded migration: clients, metadata, UUID map and statistics restored,
  // with a task body that returns at once so that the test drives the phase machine itself.
  std::unique_ptr<Kelvane> Restarted(const std::string& id, KelvaneSettings settings = {}) {
    auto kl = Make(id, std::make_shared<noPhases>(), std::move(settings));
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    EXPECT_FALSE(err) << err.Error();
    EXPECT_TRUE(Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Canceled; }));
    return kl;
  }

  void Insert(int from, int to) {
    std::vector<bp::D> docs;
    for (int i = from; i < to; ++i) docs.push_back(bp::D{{"_id", i}, {"n", i}});
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    auto res = src->Database("app").Collection("items").InsertMany(bg(), enc);
    ASSERT_TRUE(res.Err == nullptr) << res.Err.Message();
  }

  static quarnlib::uuid::UUID UUIDOf(quarn::Client& c, const std::string& db, const std::string& coll) {
    auto specs = c.Database(db).ListCollectionSpecifications(bg(), bp::D{{"name", coll}});
    if (!specs.ok() || specs->empty() || !(*specs)[0].UUID) return {};
    return quarnlib::uuid::ParseBinary(*(*specs)[0].UUID).value();
  }

  static int64_t Count(quarn::Client& c, const std::string& db, const std::string& coll) {
    auto n = c.Database(db).Collection(coll).CountDocuments(bg(), bp::D{});
    return n.ok() ? *n : -1;
  }

  // The stored resume data of an instance.
  nlohmann::json Stored(const std::string& id) {
    auto cursor = dst->Database(std::string(kMetaDB)).Collection("resumeData").Find(bg(), bp::D{{"_id", id}});
    if (!cursor.ok() || !(*cursor)->Next(bg())) return {};
    bp::D doc;
    if (!(*cursor)->Decode(doc).ok()) return {};
    return nlohmann::json::parse(quarn::bson::MarshalExtJSON(doc, false, false).value());
  }
  std::vector<std::string> PhaseHistory(const std::string& id) {
    std::vector<std::string> out;
    const nlohmann::json doc = Stored(id);
    if (!doc.contains("phaseTransitions")) return out;
    for (const auto& t : doc["phaseTransitions"]) out.push_back(t["phase"]);
    return out;
  }
  void SetStoredPhase(const std::string& id, const phase::Phase& p) {
    auto res = dst->Database(std::string(kMetaDB))
                   .Collection("resumeData")
                   .UpdateOne(bg(), bp::D{{"_id", id}}, bp::D{{"$set", bp::D{{"syncPhase", p.String()}}}});
    ASSERT_TRUE(res.Err == nullptr);
  }

  // Runs the phase machine of kl on a thread of its own under a context the test cancels.
  struct running {
    base::CancelFunc cancel;
    std::future<LabeledError> result;
  };
  // What ended a machine that stopped early, for a failure message.
  std::string Outcome(running& m) {
    if (m.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::string out = "still running; last lines:";
      auto lines = lc.writer->Lines();
      for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) out += "\n" + lines[i];
      return out;
    }
    LabeledError err = m.result.get();
    return err ? err.Error() : "ended without error";
  }
  running RunMachine(Kelvane& kl) {
    auto [ctx, cancel] = Ctx(kl).WithCancel();
    auto fut = std::async(std::launch::async, [&kl, ctx = ctx] { return kl.Phases().runFromCurrentPhase(ctx); });
    return {cancel, std::move(fut)};
  }

  access::testing::LoggedCtx lc;
  std::unique_ptr<testsupport::Clusters> clusters;
  std::shared_ptr<quarn::Client> src, dst;
};

TEST_F(PhasesTest, SingleInstanceCopiesMeetsNobodyAndReplaysUntilStopped) {
  RecordMigration(phase::CollectionCopy);
  auto kl = Restarted("coordinator");
  running m = RunMachine(*kl);
  ASSERT_TRUE(Eventually([&] { return Stored("coordinator")["syncPhase"] == "change event application"; }))
      << Outcome(m);
  // The copy took every document; writes made now reach the destination through the replay.
  EXPECT_EQ(Count(*dst, "app", "items"), 500);
  Insert(500, 520);
  EXPECT_TRUE(Eventually([&] { return Count(*dst, "app", "items") == 520; }));
  EXPECT_THAT(PhaseHistory("coordinator"),
              ElementsAre("initializing collections and indexes", "collection copy",
                          "waiting to start change event application", "change event application"));
  // One instance: no meeting point read another instance's resume data.
  EXPECT_TRUE(lc.LinesWithMessage("Waiting for kelvane with id 'coordinator' to reach phases [\"waiting to start "
                                  "change event application\"].")
                  .empty());
  m.cancel(base::NewError("test ends"));
  LabeledError err = m.result.get();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), HasSubstr("change event application failed"));
  // The phase of an interrupted replay stays for the next start.
  EXPECT_EQ(Stored("coordinator")["syncPhase"], "change event application");
  EXPECT_EQ(Stored("coordinator")["state"], "RUNNING");
}

TEST_F(PhasesTest, FollowerSkipsPartitioningAndWaitsForTheCoordinatorBeforeReplaying) {
  RecordMigration(phase::CollectionCopy, {"coordinator", "follower"});
  // The follower's own record, as the start of a second instance leaves it.
  nlohmann::json coordinatorDoc = Stored("coordinator");
  {
    auto cursor = dst->Database(std::string(kMetaDB)).Collection("resumeData").Find(bg(), bp::D{{"_id", "coordinator"}});
    ASSERT_TRUE(cursor.ok() && (*cursor)->Next(bg()));
    bp::D doc;
    ASSERT_TRUE((*cursor)->Decode(doc).ok());
    for (auto& e : doc) {
      if (e.Key == "_id") e.Value = std::string("follower");
      if (e.Key == "syncPhase") e.Value = phase::InitializingCollectionsAndIndexes.String();
    }
    ASSERT_FALSE(dst->Database(std::string(kMetaDB)).Collection("resumeData").InsertOne(bg(), doc).Err);
  }
  auto follower = Restarted("follower");
  ASSERT_FALSE(follower->Record().GetSyncedMetaData()->IsCoordinator());
  running m = RunMachine(*follower);
  // Past its copy the follower waits for the coordinator to start replaying.
  ASSERT_TRUE(Eventually([&] { return Stored("follower")["syncPhase"] == "waiting to start change event application"; }))
      << Outcome(m);
  ASSERT_TRUE(Eventually([&] {
    return !lc.LinesWithMessage("Waiting for kelvane with id 'coordinator' to reach phases [\"change event "
                                "application\" \"waiting for commit to complete\"].")
                .empty();
  }));
  // The follower's copy is done; it stays at the meeting point while the coordinator has not moved on.
  EXPECT_EQ(Count(*dst, "app", "items"), 500);
  EXPECT_EQ(Stored("follower")["syncPhase"], "waiting to start change event application");

  SetStoredPhase("coordinator", phase::ChangeEventApplication);
  // (A follower reads its own shard's change stream, which a replica-set source does not have: its replay is
  // not exercised here, only the meeting point.)
  ASSERT_TRUE(Eventually([&] { return Stored("follower")["syncPhase"] == "change event application"; }));
  // The follower's history (its record began as a copy of the coordinator's) ends with its own phases and
  // never names the partitioning, which only the coordinator does.
  // The history entry is written after the phase itself: wait for it.
  std::vector<std::string> history;
  ASSERT_TRUE(Eventually([&] {
    history = PhaseHistory("follower");
    return !history.empty() && history.back() == "change event application";
  }));
  ASSERT_GE(history.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(history.end() - 3, history.end()),
              ElementsAre("collection copy", "waiting to start change event application", "change event application"));
  EXPECT_THAT(history, ::testing::Not(::testing::Contains("initializing partitions")));
  m.cancel(base::NewError("test ends"));
  EXPECT_TRUE(m.result.get());
}

TEST_F(PhasesTest, CoordinatorWaitsAfterItsCopyForEveryFollower) {
  RecordMigration(phase::CollectionCopy);
  auto kl = Restarted("coordinator");
  // A second instance in the in-memory list that has not finished its copy.
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        state::globalstate::Replicator follower;
        follower.ID = "follower";
        gs->Replicators.push_back(follower);
      });
  {
    bp::D doc{{"_id", "follower"}, {"syncPhase", phase::CollectionCopy.String()}, {"state", "RUNNING"}};
    ASSERT_FALSE(dst->Database(std::string(kMetaDB)).Collection("resumeData").InsertOne(bg(), doc).Err);
  }
  running m = RunMachine(*kl);
  ASSERT_TRUE(Eventually([&] {
    return !lc.LinesWithMessage("Waiting for kelvane with id 'follower' to reach phases [\"waiting to start change "
                                "event application\"].")
                .empty();
  }));
  EXPECT_EQ(Count(*dst, "app", "items"), 500);
  EXPECT_EQ(Stored("coordinator")["syncPhase"], "collection copy");
  SetStoredPhase("follower", phase::WaitingToStartChangeEventApplication);
  ASSERT_TRUE(Eventually([&] { return Stored("coordinator")["syncPhase"] == "change event application"; }));
  m.cancel(base::NewError("test ends"));
  EXPECT_TRUE(m.result.get());
}

struct restartCase {
  std::string name;
  bool commitTsSet;
  // Seconds after the commit time of the last applied CRUD and DDL events (nullopt: none applied).
  std::optional<int> crudAfter, ddlAfter;
  bool replays;
  std::string error;  // empty: the commit completes
};

class RestartWhileWaitingForCommit : public PhasesTest, public ::testing::WithParamInterface<restartCase> {};

TEST_P(RestartWhileWaitingForCommit, ReplaysOnlyWhatIsMissingThenFinishesTheCommit) {
  const restartCase& tc = GetParam();
  RecordMigration(phase::ChangeEventApplication);
  auto kl = Restarted("coordinator");
  // The commit time is the source's time now: a replay reaches it without further writes.
  auto fromSource = coordinator::timestamps::SyncTimestamps(kl->Record()).GetCommitTsFromSource(Ctx(*kl));
  ASSERT_FALSE(fromSource.second) << fromSource.second.Error();
  const bp::Timestamp commitTs = fromSource.first;
  auto at = [&](const std::optional<int>& after) -> std::optional<bp::Timestamp> {
    if (!after) return std::nullopt;
    return bp::Timestamp{static_cast<uint32_t>(static_cast<int64_t>(commitTs.T) + *after), commitTs.I};
  };
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        rd->State = state::resumedata::Committing;
        rd->Phase = phase::WaitingForCommitComplete;
        rd->CRUDResumeInfo.LastEventTs = at(tc.crudAfter);
        rd->DDLResumeInfo.LastEventTs = at(tc.ddlAfter);
        gs->ChangeStreamCommitTs = tc.commitTsSet ? std::optional<bp::Timestamp>(commitTs) : std::nullopt;
      });
  lc.Mark();
  running m = RunMachine(*kl);
  ASSERT_EQ(m.result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << Outcome(m);
  LabeledError err = m.result.get();
  const bool replayed =
      !lc.LinesWithMessage("Resuming change event application to finish applying change events before finishing commit")
           .empty();
  EXPECT_EQ(replayed, tc.replays);
  if (!tc.error.empty()) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), tc.error);
    EXPECT_TRUE(lc.LinesWithMessage("Finishing commit from phase \"waiting for commit to complete\".").empty());
    return;
  }
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(lc.LinesWithMessage("Finishing commit from phase \"waiting for commit to complete\".").size(), 1u);
  // Commit finishing has run both of its steps: the phase history ends with them, and the documents copied are
  // on the destination. The metadata database is dropped at the end of the commit, so the in-memory record
  // is what tells the end.
  phase::Phase end;
  state::resumedata::State state;
  kl->Record().GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        end = rd->Phase;
        state = rd->State;
      });
  EXPECT_EQ(end, phase::CommitComplete);
  EXPECT_EQ(state, state::resumedata::Committed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartWhileWaitingForCommit,
    ::testing::Values(
        restartCase{"NoCommitTimestamp", false, 0, 0, false, "kelvane attempted to resume commit but commitTs is not set"},
        restartCase{"BothStreamsAtTheCommitTime", true, 0, 0, false, ""},
        restartCase{"BothStreamsPastIt", true, 5, 5, false, ""},
        restartCase{"DefinitionStreamBehind", true, 0, -5, true, ""},
        restartCase{"NothingAppliedYet", true, std::nullopt, std::nullopt, true, ""}),
    [](const ::testing::TestParamInfo<restartCase>& info) { return info.param.name; });

TEST_F(PhasesTest, ATaskStartedAfterTheEndCreatesTheMetadataCollectionsAndRunsNoPhase) {
  RecordMigration(phase::ChangeEventApplication);
  for (const phase::Phase& end : {phase::CommitComplete, phase::SynchronizationFailed}) {
    SCOPED_TRACE(end.String());
    SetStoredPhase("coordinator", end);
    // Collections a task needs that are gone: the task makes them again before it looks at the phase.
    for (const char* coll : {"uuidMap", "partitions"}) {
      ASSERT_TRUE(dst->Database(std::string(kMetaDB)).Collection(coll).Drop(bg()).ok());
    }
    lc.Mark();
    // The start-up launches the real replication task over the stored migration.
    auto kl = Make("coordinator", nullptr);
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    ASSERT_FALSE(err) << err.Error();
    const std::string startLine = "Starting Kelvane from \"" + end.String() + "\" phase.";
    ASSERT_TRUE(Eventually([&] {
      return !lc.LinesWithMessage(startLine).empty() && kl->Phases().MainTaskState().State() != taskstate::Running;
    }));
    EXPECT_EQ(lc.LinesWithMessage(startLine).size(), 1u);
    auto names = dst->Database(std::string(kMetaDB)).ListCollectionNames(bg(), bp::D{});
    ASSERT_TRUE(names.ok());
    for (const char* coll : {"resumeData", "uuidMap", "partitions"}) {
      EXPECT_THAT(*names, ::testing::Contains(coll));
    }
    // No phase ran and the task ended without an error.
    for (const auto& l : lc.Lines()) {
      const std::string msg = l.value("message", "");
      if (msg.starts_with("Starting ")) {
        EXPECT_TRUE(msg.starts_with("Starting Kelvane from")) << msg;
      }
      EXPECT_NE(msg, "Got an error during replication.");
    }
    EXPECT_FALSE(kl->Record().GetFinalError());
  }
}

// A verifier whose verdict the test chooses; it keeps the final times it was asked about.
class verdictVerifier final : public Verifier {
 public:
  struct verdict final : VerificationResult {
    explicit verdict(bool ok) : ok(ok) {}
    bool IsSuccess() const override { return ok; }
    bool ok;
  };
  std::pair<std::shared_ptr<const VerificationResult>, LabeledError> GenerateResult(
      const klcontext::C&, const bp::Timestamp& srcFinalTs, const bp::Timestamp& dstFinalTs) override {
    src = srcFinalTs;
    dst = dstFinalTs;
    ++calls;
    if (fail) return {nullptr, labelederror::New("hashes unavailable")};
    return {std::make_shared<verdict>(success), nullptr};
  }
  std::pair<VerifierProgress, VerifierProgress> Progress() const override { return {}; }
  LabeledError Run(const klcontext::C&) override { return nullptr; }
  bool success = true, fail = false;
  bp::Timestamp src{}, dst{};
  int calls = 0;
};

TEST_F(PhasesTest, TheVerifierIsAskedForItsVerdictUpToTheCommitTime) {
  RecordMigration(phase::ChangeEventApplication);
  // The verifier each rebuild of this run's verifier makes.
  std::shared_ptr<Verifier> next;
  auto kl = Restarted("coordinator", KelvaneSettings{.verifierBuilder = [&](const klcontext::C&, const VerifierOptions&) {
                        return std::pair<std::shared_ptr<Verifier>, LabeledError>{next, nullptr};
                      }});
  const bp::Timestamp commitTs{1'700'000'000, 7};
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        gs->ChangeStreamCommitTs = commitTs;
        gs->VerificationMode = "v1";
      });
  klcontext::C ctx = Ctx(*kl);
  // A committer over the coordinator's record and verifier, built as the coordinator builds its own.
  coordinator::meeting::MeetingPoints meetings(kl->Record());
  const coordinator::timestamps::SyncTimestamps timestamps(kl->Record());
  const coordinator::owned_partitions::OwnedPartitions owned;
  const coordinator::usage::UsageEvents usage(kl->Record(), owned, kl->Verification());
  coordinator::commit::Committer committer(kl->Record(), meetings, timestamps, usage, kl->Verification(), {});
  // Without a verifier there is nothing to ask.
  ASSERT_EQ(kl->Verification().GetVerifier(), nullptr);
  EXPECT_FALSE(committer.generateVerifierResultIfNeeded(ctx));

  struct verdictCase {
    std::string name;
    bool success, fail;
    std::string error;  // empty: no error
    std::string label;
  };
  const std::vector<verdictCase> cases = {
      {"equal", true, false, "", ""},
      {"mismatch", false, false, "verifier indicated a mismatch between source & destination", "verifierMismatch"},
      {"no verdict", true, true, "verifier failed to generate result: hashes unavailable", "verifierError"},
  };
  for (const verdictCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = std::make_shared<verdictVerifier>();
    v->success = tc.success;
    v->fail = tc.fail;
    next = v;
    ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx, {}, {}));
    LabeledError err = committer.generateVerifierResultIfNeeded(ctx);
    EXPECT_EQ(v->calls, 1);
    // The source's final time is the commit time; the destination's is its own time, read just now.
    EXPECT_EQ(v->src, commitTs);
    EXPECT_GT(v->dst.T, 0u);
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err.Error();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), tc.error);
    std::vector<std::string> labels;
    for (const auto& l : err.Labels()) labels.push_back(l.String());
    EXPECT_THAT(labels, ::testing::Contains(tc.label));
  }
  next = nullptr;
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(ctx, {}, {}));
}

TEST_F(PhasesTest, APhaseWithoutARowEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto kl = Make("coordinator", nullptr);
  klcontext::C ctx = Ctx(*kl);
  for (const phase::Phase& p : {phase::Uninitialized, phase::Reversing, phase::GeneratingVerificationReport}) {
    EXPECT_EXIT(kl->Phases().getPhaseDefinition(ctx, p), ::testing::ExitedWithCode(1), "") << p.String();
  }
}

}  // namespace
}  // namespace kelvane

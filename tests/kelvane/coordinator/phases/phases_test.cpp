// The phase machine and its runners against two quarnsim replica sets, in this process: a migration recorded by
// the start operation, the destination prepared as initialization leaves it, and then the real runners: the copy,
// the meeting points, the replay up to the commit, a restart in "waiting for commit to complete", a follower's
// path over two resume data documents, and a task started after the migration ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/scope_exit.h"
#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/coordinator/timestamps/synctimestamps.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/prep/collection_setup/create.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/options/readoptions.h"
#include "testing/support/clusters/command_gate.h"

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
  LabeledError Run(const opcontext::C&, coordinator::record::MigrationRecord&) override { return nullptr; }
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
    auto c = testsupport::Clusters::Start(ClusterSpec(), ClusterSpec());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    clusters = std::move(c).value();
    src = clusters->source->RawClient().value();
    dst = clusters->destination->RawClient().value();
  }

  // Both clusters' settings.
  virtual testsupport::ClusterSpec ClusterSpec() const { return {}; }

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
  opcontext::C Ctx(Kelvane& kl) { return kl.NewCtx(bg(), lc.log); }

  // The migration as the start operation records it, "app.items" on both sides, its UUID map entry and one
  // partition over the whole collection for each owner, persisted with the phase `at` as the runners of the
  // initialization phases would. The object used is gone afterwards.
  void RecordMigration(const phase::Phase& at, const std::vector<std::string>& owners = {"coordinator"}) {
    auto kl = StartedMigration();
    if (!kl) return;
    opcontext::C ctx = Ctx(*kl);
    for (auto* c : {src.get(), dst.get()}) {
      ASSERT_FALSE(c->Database("app").RunCommand(bg(), bp::D{{"create", "items"}}).Err());
    }
    Insert(0, 500);
    std::vector<partitionSpec> parts;
    for (const std::string& owner : owners) parts.push_back({owner, bp::MinKey{}, bp::MaxKey{}});
    RecordCopy(*kl, "items", 500, at, parts);
  }

  // The start operation on a coordinator object whose task does nothing; nullptr after a failure. The object
  // is gone once the migration is recorded.
  std::unique_ptr<Kelvane> StartedMigration(bool olderVersions = false) {
    auto kl = Make("coordinator", std::make_shared<noPhases>());
    opcontext::C ctx = Ctx(*kl);
    LabeledError err = kl->InitializeAndRun(ctx);
    EXPECT_FALSE(err) << err.Error();
    coordinator::operations::StartRequest req;
    req.Source = "cluster0";
    req.Destination = "cluster1";
    req.SupportOlderVersions = olderVersions;
    // The verifier's verdict is given by the cases that need one (SetVerifier); the real one has suites of its own.
    req.Verification = coordinator::operations::VerificationOptions{.Enabled = false};
    err = kl->Start(ctx, req);
    EXPECT_FALSE(err) << err.Error();
    if (err) return nullptr;
    EXPECT_TRUE(Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Canceled; }));
    return kl;
  }

  struct partitionSpec {
    std::string owner;
    bp::Any lower, upper;
  };
  // What initialization and partitioning leave for app.<coll> (on both sides already, with `docs` documents):
  // its UUID map entry and statistics, and its partitions, persisted with the phase `at`.
  void RecordCopy(Kelvane& kl, const std::string& coll, int64_t docs, const phase::Phase& at,
                  const std::vector<partitionSpec>& parts) {
    opcontext::C ctx = Ctx(kl);
    state::globalstate::UUIDEntry e;
    e.SrcUUID = UUIDOf(*src, "app", coll);
    e.DstUUID = UUIDOf(*dst, "app", coll);
    e.SrcDBName = e.DstDBName = "app";
    e.SrcCollName = e.DstCollName = coll;
    kl.Record().GetUUIDMap()->InsertCachedEntry(ctx, e);
    // The collection's statistics as initialization stores them; a follower takes the coordinator's.
    LabeledError err = kl.Record().AddAndPersistCollectionStats(
        ctx, prep::collection_setup::NewCollectionStats{"coordinator", e.SrcUUID, docs * 40, 1});
    ASSERT_FALSE(err) << err.Error();
    std::optional<bp::Timestamp> startTs;
    kl.Record().GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          startTs = gs->ChangeStreamStartAtTs;
        });
    std::vector<copy::partitions::PartitionPtr> list;
    for (const partitionSpec& p : parts) {
      list.push_back(copy::partitions::NewPartition(ctx, e.SrcUUID, p.owner, rawValueOf(p.lower), {"app", coll},
                                                    copy::partitions::PartitionNotStarted, rawValueOf(p.upper), false,
                                                    startTs, 1000));
    }
    copy::partitions::Partitions stored(list);
    err = kl.Record().GetSyncedMetaData()->CallWithWriteDataAndPersist(
        ctx, state::metadata_gate::WriteMask::UpdateResumeData, kl.Record().DstClient(), kl.Record().Retryer(),
        [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
            testtracker::TestTracker* t) -> LabeledError {
          if (at != phase::InitializingCollectionsAndIndexes) rd->UpdatePhase(c, at, t);
          return nullptr;
        },
        {kl.Record().GetUUIDMap().get(), &stored});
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
      const opcontext::C&, const bp::Timestamp& srcFinalTs, const bp::Timestamp& dstFinalTs) override {
    src = srcFinalTs;
    dst = dstFinalTs;
    ++calls;
    if (fail) return {nullptr, labelederror::New("hashes unavailable")};
    return {std::make_shared<verdict>(success), nullptr};
  }
  std::pair<VerifierProgress, VerifierProgress> Progress() const override { return {}; }
  LabeledError Run(const opcontext::C&) override { return nullptr; }
  bool success = true, fail = false;
  bp::Timestamp src{}, dst{};
  int calls = 0;
};

TEST_F(PhasesTest, TheVerifierIsAskedForItsVerdictUpToTheCommitTime) {
  RecordMigration(phase::ChangeEventApplication);
  // The verifier each rebuild of this run's verifier makes.
  std::shared_ptr<Verifier> next;
  auto kl = Restarted("coordinator", KelvaneSettings{.verifierBuilder = [&](const opcontext::C&, const VerifierOptions&) {
                        return std::pair<std::shared_ptr<Verifier>, LabeledError>{next, nullptr};
                      }});
  const bp::Timestamp commitTs{1'700'000'000, 7};
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        gs->ChangeStreamCommitTs = commitTs;
        gs->VerificationMode = "v1";
      });
  opcontext::C ctx = Ctx(*kl);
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
  opcontext::C ctx = Ctx(*kl);
  for (const phase::Phase& p : {phase::Uninitialized, phase::Reversing, phase::GeneratingVerificationReport}) {
    EXPECT_EXIT(kl->Phases().getPhaseDefinition(ctx, p), ::testing::ExitedWithCode(1), "") << p.String();
  }
}

// A migration between clusters older than 6.0, whose destination builds unique indexes before the copy and
// whose replay records what it cannot write in the document-conflict collection, resolved at the commit.
class OlderClustersTest : public PhasesTest {
 protected:
  testsupport::ClusterSpec ClusterSpec() const override { return {.version = "5.0.27"}; }

  // app.<coll> seeded on the source (with the unique index on v when sourceUnique), the index unique on the
  // destination as its initialization builds it there, and the copy recorded with two partitions read one after
  // the other, [0, 900] and [1000, 2000], in either order. Returns the restarted coordinator.
  std::unique_ptr<Kelvane> RecordUniqueCopy(const std::string& coll, bool sourceUnique,
                                            const std::vector<bp::D>& docs) {
    lc.flags->NumParallelPartitions = 1;
    const bp::D index{{"createIndexes", coll},
                      {"indexes", bp::A{bp::D{{"key", bp::D{{"v", 1}}}, {"name", "v_1"}, {"unique", true}}}}};
    EXPECT_FALSE(src->Database("app").RunCommand(bg(), sourceUnique ? index : bp::D{{"create", coll}}).Err());
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    EXPECT_TRUE(src->Database("app").Collection(coll).InsertMany(bg(), enc).Err == nullptr);
    auto started = StartedMigration(true);
    if (!started) return nullptr;
    EXPECT_FALSE(dst->Database("app").RunCommand(bg(), index).Err());
    RecordCopy(*started, coll, static_cast<int64_t>(docs.size()), phase::CollectionCopy,
               {{"coordinator", 0, 900}, {"coordinator", 1000, 2000}});
    started.reset();
    return Restarted("coordinator");
  }

  void SetV(int id, const std::string& v) {
    auto res =
        src->Database("app").Collection("u").UpdateOne(bg(), bp::D{{"_id", id}}, bp::D{{"$set", bp::D{{"v", v}}}});
    ASSERT_TRUE(res.Err == nullptr) << res.Err.Message();
  }

  // The stored conflict entries of document `id` of app.<coll>.
  int64_t ConflictEntries(const std::string& coll, int id) {
    auto n = dst->Database(std::string(kMetaDB))
                 .Collection("docConflict")
                 .CountDocuments(bg(), bp::D{{"_id", bp::D{{"db", "app"}, {"coll", coll}, {"docID", id}}}});
    return n.ok() ? *n : -1;
  }

  static std::vector<std::string> Docs(quarn::Client& c, const std::string& coll) {
    std::vector<std::string> out;
    auto cursor =
        c.Database("app").Collection(coll).Find(bg(), bp::D{}, {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    if (!cursor.ok()) return {"<find failed>"};
    while ((*cursor)->Next(bg())) out.push_back((*cursor)->Current.String());
    return out;
  }

  // Waits for the machine to be past the copy, then asks for the commit; `result` receives the machine's result.
  void CopyReplayAndCommit(Kelvane& kl, running& m, const std::string& coll, LabeledError& result) {
    ASSERT_TRUE(Eventually([&] { return Stored("coordinator")["syncPhase"] == "change event application"; }))
        << Outcome(m);
    // The copy recorded the document another one's value kept out: the one its partition read second.
    EXPECT_EQ(ConflictEntries(coll, 0) + ConflictEntries(coll, 1000), 1);
    LabeledError err = kl.Commit(Ctx(kl));
    ASSERT_FALSE(err) << err.Error();
    ASSERT_EQ(m.result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << Outcome(m);
    result = m.result.get();
  }
};

// Documents 0 to 599 and 1000 to 1599, each partition's more than its first batch: 0 holds `first` and 1000
// `second`, the others values of their own.
std::vector<bp::D> uniqueDocs(const std::string& first, const std::string& second) {
  std::vector<bp::D> docs;
  for (int from : {0, 1000}) {
    for (int i = from; i < from + 600; ++i) {
      docs.push_back(bp::D{{"_id", i}, {"v", i == 0 ? first : i == 1000 ? second : "v" + std::to_string(i)}});
    }
  }
  return docs;
}

TEST_F(OlderClustersTest, ASwapBetweenTwoPartitionsReadsIsSettledByTheReplay) {
  auto kl = RecordUniqueCopy("u", true, uniqueDocs("x", "y"));
  ASSERT_TRUE(kl);
  // The first partition's read is held after its first batch, which holds its document 0 or 1000.
  auto gate = testsupport::CommandGate::On(clusters->source->Primary());
  ASSERT_TRUE(clusters->source->FailCommand({"getMore"}, bp::D{{"blockConnection", true}, {"blockTimeMS", 1}}, 1).ok());
  running m = RunMachine(*kl);
  const base::ScopeExit stop([&m] { m.cancel(base::NewError("test ends")); });
  ASSERT_TRUE(gate->Entered()) << Outcome(m);
  // 0 and 1000 exchange their values: the second partition reads its document with the value the first copied
  // for the other one.
  SetV(0, "tmp");
  SetV(1000, "x");
  SetV(0, "y");
  gate->Open();
  LabeledError err;
  ASSERT_NO_FATAL_FAILURE(CopyReplayAndCommit(*kl, m, "u", err));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(Stored("coordinator")["state"], "COMMITTED");
  EXPECT_EQ(Docs(*dst, "u"), Docs(*src, "u"));
  for (auto [id, v] : {std::pair{0, "y"}, std::pair{1000, "x"}}) {
    auto doc = dst->Database("app").Collection("u").FindOne(bg(), bp::D{{"_id", id}}).Raw();
    ASSERT_FALSE(doc.second) << id;
    EXPECT_EQ(doc.first.Lookup("v").StringValue(), v);
  }
}

TEST_F(OlderClustersTest, AConflictThatStillStandsAtTheCommitFailsItNamingTheIndexAndBothDocuments) {
  // The source keeps no unique index: its two documents of one value can never both be on the destination.
  auto kl = RecordUniqueCopy("u", false, uniqueDocs("x", "x"));
  ASSERT_TRUE(kl);
  running m = RunMachine(*kl);
  const base::ScopeExit stop([&m] { m.cancel(base::NewError("test ends")); });
  LabeledError err;
  ASSERT_NO_FATAL_FAILURE(CopyReplayAndCommit(*kl, m, "u", err));
  ASSERT_TRUE(err);
  // The partition read second brought the document kept out.
  const bool outIs1000 = ConflictEntries("u", 1000) == 1;
  EXPECT_THAT(err.Error(), HasSubstr(fmt::format(
                               R"(document conflict on the unique index v_1 of namespace app.u still stands: the )"
                               R"(document with _id {{"$numberInt":"{}"}} cannot be written to the destination, where )"
                               R"(the document with _id {{"$numberInt":"{}"}} holds its value on that index)",
                               outIs1000 ? 1000 : 0, outIs1000 ? 0 : 1000)))
      << err.Error();
  // Nothing of the commit's end was done, and the conflict is kept for the next try.
  EXPECT_EQ(Stored("coordinator")["state"], "COMMITTING");
  EXPECT_EQ(Stored("coordinator")["syncPhase"], "waiting for commit to complete");
  EXPECT_EQ(ConflictEntries("u", 0) + ConflictEntries("u", 1000), 1);
  EXPECT_EQ(dst->Database("app").Collection("u").CountDocuments(bg(), bp::D{}).value_or(-1), 1199);
}

}  // namespace
}  // namespace kelvane

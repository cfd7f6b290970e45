// The coordinator's sync timestamps and its initialization-phase record against quarnsim: the commit timestamp
// of a replica set and of a sharded source, the destination's last operation time kept in the stored global
// state, LockFailed retried, other failures returned; and the initialization phase run through the coordinator
// itself, whose statistics land in the destination's statistics collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "kelvane/coordinator/instance/kelvane.h"
#include "kelvane/coordinator/timestamps/synctimestamps.h"
#include "kelvane/prep/init_phase/init_phase.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "tests/kelvane/access/access_fixture.h"

namespace kelvane {
namespace {

namespace bp = quarn::bson::primitive;
using bp::D;
using labelederror::LabeledError;

// Fixture that builds a coordinator over simulated clusters. SetUp must have run before Instance
// is called, since that uses the connected destination. Tests then wrap the coordinator's record
// in SyncTimestamps and judge the result by the notes the cluster received, the stored global
// state and the copy in memory.
class SyncTimestampsTest : public access::testing::AccessTest {
 protected:
  void SetUp() override {
    StartClusters();
    // Retry back-offs pass at once; connecting keeps the real clock.
    clock.SetAutoAdvance(true);
    lc.root = base::Context::Background(clock);
  }

  // Builds a coordinator on the given source and the fixture's destination. The source is a
  // parameter so that a test can bring its own cluster. The metadata is filled in memory only;
  // tests that need the stored global state call EnsureGlobalStateColl themselves.
  std::unique_ptr<Kelvane> Instance(const access::handles::SourceClient& src) {
    options::Options opts;
    opts.ID = "coordinator";
    opts.IsMultipleReplicatorConfiguration = false;
    opts.DisableTelemetry = true;
    opts.HiddenFlags = lc.flags;
    const retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
    auto sm = std::make_shared<state::metadata_gate::SyncedMetadata>();
    auto gs = std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({}));
    // The same name is used for the options' ID, the global state's coordinator and the resume
    // data, so all three describe one instance. Change them together.
    gs->BootstrapData.Coordinator = "coordinator";
    // Resume data and global state are both installed before NewKelvane receives the metadata.
    // Callbacks in the tests dereference the global state without a null check, so it has to be
    // there.
    sm->ReplaceResumedata(
        std::make_shared<state::resumedata::ResumeData>(state::resumedata::NewResumeData("coordinator")));
    sm->ReplaceGlobalState(gs);
    auto [kl, kctx] = NewKelvane(
        lc.Make(), opts,
        KelvaneSettings{.record = {.srcClient = src,
                                   .dstClient = destination,
                                   .retryer = retryer,
                                   .syncedMetaData = sm,
                                   .uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer)}});
    (void)kctx;
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move is written out.
    return std::move(kl);
  }

  base::FakeClock clock;

  // The operation time of a command the cluster just ran.
  static bp::Timestamp TimeOf(quarn::Client& client) {
    // A ping writes no data, so its operationTime serves as a mark to compare other timestamps
    // with.
    auto [reply, err] = client.Database("admin").RunCommand(base::Context::Background(), D{{"ping", 1}}).Raw();
    EXPECT_FALSE(err);
    auto ts = reply.Lookup("operationTime").TimestampOK();
    EXPECT_TRUE(ts.has_value());
    // GoogleTest's ASSERT macros need a void function, so the checks above do not stop here; a
    // missing time yields a zero timestamp instead of dereferencing an empty optional.
    return ts ? bp::Timestamp{ts->first, ts->second} : bp::Timestamp{};
  }

  // The "maxClusterTime" of every appendOplogNote received, absent as "none".
  template <typename ClusterT>
  static std::vector<std::string> Notes(ClusterT& c) {
    // One entry per note in the order received, as "T,I": a maxClusterTime of (100, 3) becomes
    // "100,3". It is a template because tests pass both a single cluster and a sharded one.
    std::vector<std::string> out;
    for (const auto& r : c.Received("appendOplogNote")) {
      quarn::bsoncore::Document body(quarn::bsoncore::ByteView(r.body.data(), r.body.size()));
      auto max = body.Lookup("maxClusterTime").TimestampOK();
      out.push_back(max ? std::to_string(max->first) + "," + std::to_string(max->second) : "none");
    }
    return out;
  }
};

TEST_F(SyncTimestampsTest, CommitTimestampOfAReplicaSetIsOneNote) {
  auto kl = Instance(source);
  auto raw = clusters->source->RawClient().value();
  ASSERT_FALSE(raw->Database("a").Collection("c").InsertOne(base::Context::Background(), D{{"_id", 1}}).Err);
  // Read after the insert and before the note, so a commit timestamp greater than this also lies
  // after the insert.
  const bp::Timestamp before = TimeOf(*raw);
  auto [ts, err] = coordinator::timestamps::SyncTimestamps(kl->Record()).GetCommitTsFromSource(lc.Make());
  ASSERT_FALSE(err) << err.Error();
  // The note is a write of its own after everything written before.
  EXPECT_GT(ts, before);
  EXPECT_EQ(Notes(*clusters->source), (std::vector<std::string>{"none"}));

  // Asking for the partition start time appends a further note instead of reusing the earlier
  // timestamp, hence the later time and the total of two.
  auto [partitionTs, perr] = coordinator::timestamps::SyncTimestamps(kl->Record()).FetchSourceLastOpTimeForPartition(lc.Make());
  ASSERT_FALSE(perr) << perr.Error();
  EXPECT_GT(partitionTs, ts);
  EXPECT_EQ(Notes(*clusters->source).size(), 2u);
}

// Two notes are expected. The first has no maxClusterTime, and the second carries the returned
// timestamp as its maxClusterTime: a result of (100, 3) gives "none" then "100,3".
TEST_F(SyncTimestampsTest, CommitTimestampOfAShardedSourceBringsEveryShardUpToIt) {
  auto sc = testsupport::ShardedCluster::Start({.shards = 2});
  ASSERT_TRUE(sc.ok()) << sc.error().Message();
  // SetUp has already put lc.root on the fake clock, so connecting to this extra cluster needs a
  // context built from a plain Background.
  const opcontext::C real =
      opcontext::New(base::Context::Background(), nullptr, lc.log, lc.flags, "kelvane_reserved_for_internal_use", "");
  auto src = access::testing::Connect<access::handles::SourceClient>(real, **sc, access::handles::SourceClientType);
  auto kl = Instance(src);
  auto [ts, err] = coordinator::timestamps::SyncTimestamps(kl->Record()).GetCommitTsFromSource(lc.Make());
  ASSERT_FALSE(err) << err.Error();
  const std::string want = std::to_string(ts.T) + "," + std::to_string(ts.I);
  EXPECT_EQ(Notes(**sc), (std::vector<std::string>{"none", want}));
  (void)src.Disconnect(real);
}

TEST_F(SyncTimestampsTest, DestinationLastOpTimeIsStoredInTheGlobalState) {
  auto kl = Instance(source);
  const opcontext::C ctx = lc.Make();
  // The global state has to be stored first, since the call under test records its timestamp
  // there.
  ASSERT_FALSE(kelvane::coordinator::shared_record::EnsureGlobalStateColl(ctx, kl->Record()));
  // LockFailed is retried like a transient error.
  ASSERT_TRUE(clusters->destination->FailCommand({"appendOplogNote"}, D{{"errorCode", 107}}, 1).ok());
  LabeledError err = coordinator::timestamps::SyncTimestamps(kl->Record()).FetchAndPersistDestinationLastOpTime(ctx);
  ASSERT_FALSE(err) << err.Error();
  // The attempt that failed counts as received too: one failure plus one successful retry makes
  // two.
  EXPECT_EQ(clusters->destination->Received("appendOplogNote").size(), 2u);
  auto [stored, serr] = state::globalstate::GetPersistedGlobalState(ctx, destination, kl->Record().Retryer());
  ASSERT_FALSE(serr) << serr.Error();
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->DestinationLastOpTs.has_value());
  // The ping runs after the value was stored, so its time is an upper bound. Equality is allowed
  // because a ping need not advance the time.
  EXPECT_LE(*stored->DestinationLastOpTs, TimeOf(*clusters->destination->RawClient().value()));
  std::optional<bp::Timestamp> inMemory;
  // The value is copied out inside the callback, so the global state pointer is not used after the
  // call returns. Memory and storage must agree in the end.
  kl->Record().SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        inMemory = gs->DestinationLastOpTs;
      });
  EXPECT_EQ(inMemory, stored->DestinationLastOpTs);
}

// Each case pairs a call with the cluster its note goes to, because the failure must be set on
// that cluster. The lambdas reduce the calls to their error, taking the second of the pair where a
// timestamp is returned as well.
TEST_F(SyncTimestampsTest, AFailedNoteIsReturnedAndNothingIsStored) {
  struct Case {
    std::string name;
    std::function<LabeledError(Kelvane&, const opcontext::C&)> call;
    testsupport::Cluster* cluster;
  };
  const std::vector<Case> cases = {
      {"commit timestamp",
       [](Kelvane& k, const opcontext::C& c) { return coordinator::timestamps::SyncTimestamps(k.Record()).GetCommitTsFromSource(c).second; },
       clusters->source.get()},
      {"partition start time",
       [](Kelvane& k, const opcontext::C& c) { return coordinator::timestamps::SyncTimestamps(k.Record()).FetchSourceLastOpTimeForPartition(c).second; },
       clusters->source.get()},
      {"destination last operation time",
       [](Kelvane& k, const opcontext::C& c) { return coordinator::timestamps::SyncTimestamps(k.Record()).FetchAndPersistDestinationLastOpTime(c); },
       clusters->destination.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new coordinator for each case, so a timestamp left in memory by one case cannot affect the
    // next.
    auto kl = Instance(source);
    // Unauthorized is not retried.
    ASSERT_TRUE(c.cluster->FailCommand({"appendOplogNote"}, D{{"errorCode", 13}}, 1).ok());
    // The fail point covers a single command. If the error were retried, the second attempt would
    // succeed and the check for an error below would fail.
    LabeledError err = c.call(*kl, lc.Make());
    // The first two cases share the source cluster, so a failure left unused must not reach the
    // next one.
    c.cluster->ClearFailPoints();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("failed to run appendOplogNote command"), std::string::npos) << err.Error();
    std::optional<bp::Timestamp> inMemory;
    kl->Record().SyncedMetaData().CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          inMemory = gs->DestinationLastOpTs;
        });
    EXPECT_FALSE(inMemory.has_value());
  }
}

TEST_F(SyncTimestampsTest, InitializationThroughTheCoordinatorKeepsItsStatistics) {
  auto raw = clusters->source->RawClient().value();
  ASSERT_FALSE(raw->Database("a").Collection("c").InsertOne(base::Context::Background(), D{{"_id", 1}}).Err);
  auto kl = Instance(source);
  const bp::Timestamp start = TimeOf(*raw);
  // The start time has to be in the global state before the phase runs: the last applied CRUD time
  // is expected to equal it afterwards.
  kl->Record().GetSyncedMetaData()->CallWithWriteData(
      [&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
        gs->ChangeStreamStartAtTs = start;
      });
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(kelvane::coordinator::shared_record::EnsureGlobalStateColl(ctx, kl->Record()));
  LabeledError err = prep::init_phase::InitializeCollectionsAndIndexes(kl->Record(), ctx);
  ASSERT_FALSE(err) << err.Error();

  // The one collection inserted above, a.c, accounts for this count and for the single UUID map
  // entry at the end.
  EXPECT_EQ(kl->Record().GetStats()->GetNumCollections(), 1);
  EXPECT_EQ(kl->Record().GetStats()->GetLastAppliedCrudTs(), start);
  // The statistics collection holds the collection's record and the two last applied times.
  auto dst = clusters->destination->RawClient().value();
  auto cursor = dst->Database("kelvane_reserved_for_internal_use")
                    .Collection("statistics")
                    .Find(base::Context::Background(), D{});
  ASSERT_TRUE(cursor.ok());
  std::vector<std::string> fields;
  while ((*cursor)->Next(base::Context::Background())) {
    // The field name sits inside the compound _id. A record without it is listed as "?", so it
    // shows up in the comparison instead of being skipped.
    auto field = (*cursor)->Current.Lookup("_id", "fieldName").StringValueOK();
    fields.push_back(field ? std::string(*field) : "?");
  }
  // Find without a sort promises no order, so the names are sorted to match the alphabetical list
  // below.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"collectionStats", "lastAppliedCrudTs", "lastAppliedDDLTs"}));
  EXPECT_EQ(kl->Record().GetUUIDMap()->NumEntries(), 1u);
}

}  // namespace
}  // namespace kelvane

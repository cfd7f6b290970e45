// Reversal of a committed migration against quarnsim replica sets, in this process: the refusals with their
// texts, and a whole reversal of one instance (clients swapped, the reversal recorded on the old source, the
// index-correction entries carried over under the new source's UUIDs, the old destination's metadata dropped,
// the replication task relaunched in "change event application").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "kelvane/config/constants/constants.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/coordinator/instance/lifecycle_fixture.h"

namespace kelvane {
namespace {

using coordinator::verification::VerificationResult;
using coordinator::verification::Verifier;
using coordinator::verification::VerifierOptions;
using coordinator::verification::VerifierProgress;

using ::testing::Contains;
using ::testing::Not;
using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;

// Database the tests look for on both clusters; its presence tells which cluster holds the
// migration's metadata.
constexpr const char* kMetaDB = "kelvane_reserved_for_internal_use";

// A verifier that is never run: it only has to be there when the reversal starts.
class unusedVerifier final : public Verifier {
 public:
  std::pair<std::shared_ptr<const VerificationResult>, LabeledError> GenerateResult(const opcontext::C&,
                                                                                   const bp::Timestamp&,
                                                                                   const bp::Timestamp&) override {
    // Running or asking this verifier gives an error instead of a fake success, so a test that
    // came to depend on its result would not pass unnoticed.
    return {nullptr, labelederror::New("not used")};
  }
  std::pair<VerifierProgress, VerifierProgress> Progress() const override { return {}; }
  LabeledError Run(const opcontext::C&) override { return labelederror::New("not used"); }
};

// Gives each test a migration that looks committed without copying data. The phases are parked:
// they count their runs and do no replication, so a relaunch shows as the count going from 1 to 2.
class ReverseTest : public lifecycletesting::LifecycleTest {
 protected:
  // The base set-up comes first because it provides the clients. The collection must exist on the
  // source before Committed asks for its UUID.
  void SetUp() override {
    LifecycleTest::SetUp();
    ASSERT_TRUE(rawSrc()->Database("shop").RunCommand(bg, bp::D{{"create", "items"}}).Err() == nullptr);
  }

  // Asks the server for a collection's UUID. The name filter leaves at most one collection, so
  // batch element 0 is the wanted one. The helper returns a value, which rules out ASSERT macros,
  // so a failed lookup is recorded and the test goes on with an unusable UUID.
  static quarnlib::uuid::UUID uuidOf(quarn::Client& client, const std::string& db, const std::string& coll) {
    auto [raw, err] =
        client.Database(db)
            .RunCommand(base::Context::Background(), bp::D{{"listCollections", 1}, {"filter", bp::D{{"name", coll}}}})
            .Raw();
    EXPECT_TRUE(err == nullptr);
    quarnlib::uuid::UUID u;
    EXPECT_TRUE(raw.Lookup("cursor", "firstBatch", "0", "info", "uuid").Unmarshal(u).ok());
    return u;
  }

  // A started one-instance migration (cluster0 to cluster1) whose task was then stopped, its metadata made that
  // of a committed migration: reversible as asked, shop.items in the UUID map.
  std::unique_ptr<Kelvane> Committed(bool reversible, const phase::Phase& p = phase::CommitComplete,
                                     KelvaneSettings settings = {}) {
    auto kl = Make("coordinator", phases, std::move(settings));
    StartUp(*kl);
    // The first run has to be under way before it is cancelled. Every later check of the run count
    // builds on this 1.
    EXPECT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 1; }));
    kl->Phases().CancelReplication(Ctx(*kl));
    // Cancelling is asynchronous, so the metadata is rewritten only once the main task reports
    // Done and no run of it is active beside the rewrite.
    EXPECT_TRUE(lifecycletesting::Eventually([&] { return kl->Phases().MainTaskState().State() == taskstate::Done; }));

    // The copy made the collection on the destination (the start wants an empty one).
    EXPECT_TRUE(rawDst()->Database("shop").RunCommand(bg, bp::D{{"create", "items"}}).Err() == nullptr);
    const opcontext::C ctx = Ctx(*kl);
    // Each cluster gave its own UUID to its shop.items, so the two sides are looked up separately.
    // The tests later tell the directions apart by these two values.
    entry.SrcUUID = uuidOf(*rawSrc(), "shop", "items");
    entry.DstUUID = uuidOf(*rawDst(), "shop", "items");
    entry.SrcDBName = entry.DstDBName = "shop";
    entry.SrcCollName = entry.DstCollName = "items";
    kl->Record().GetUUIDMap()->InsertCachedEntry(ctx, entry);
    // The entry goes both into the cache and into the stored map, so that memory and the
    // destination's metadata agree when the reversal starts.
    EXPECT_FALSE(kl->Record().GetUUIDMap()->InsertPersistedEntry(ctx, kl->Record().DstClient(), entry).second);
    // Both halves of the metadata are changed in one call, and the mask names both, since the
    // callback below edits the global state and the resume data.
    LabeledError err = kl->Record().GetSyncedMetaData()->CallWithWriteDataAndPersist(
        ctx, state::metadata_gate::WriteMask::UpdateGlobalState | state::metadata_gate::WriteMask::UpdateResumeData,
        kl->Record().DstClient(), kl->Record().Retryer(),
        [&](const opcontext::C&, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
            testtracker::TestTracker*) -> LabeledError {
          gs->Reversible = reversible;
          gs->DestinationLastOpTs = kDstLastOp;
          // The commit time lies five seconds after the last destination operation, 1700000005
          // against 1700000000, so a reversed stream started from the wrong one of the two would
          // show in the stored start time.
          gs->ChangeStreamCommitTs = bp::Timestamp{kDstLastOp.T + 5, 1};
          rd->State = state::resumedata::Committed;
          // The state is Committed whatever the caller passes; only the phase varies. This lets a
          // test pair a committed state with an unfinished phase.
          rd->Phase = p;
          return nullptr;
        });
    EXPECT_FALSE(err) << err.Error();
    return kl;
  }

  // Reads a whole metadata collection as JSON. A failed find gives an empty list and an
  // undecodable document is skipped, so callers check the size before they index into the result.
  std::vector<nlohmann::json> Stored(quarn::Client& client, const std::string& coll) {
    std::vector<nlohmann::json> out;
    auto cursor = client.Database(kMetaDB).Collection(coll).Find(bg, bp::D{});
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(bg)) {
      bp::D doc;
      if (!(*cursor)->Decode(doc).ok()) continue;
      auto text = quarn::bson::MarshalExtJSON(doc, false, false);  // relaxed: numbers as numbers
      if (text.ok()) out.push_back(nlohmann::json::parse(*text));
    }
    return out;
  }
  // A failed listing is recorded as a test failure and returned as an empty list. A check that a
  // database is absent would match that empty list, but the test still fails.
  std::vector<std::string> Databases(quarn::Client& client) {
    auto names = client.ListDatabaseNames(bg, bp::D{});
    EXPECT_TRUE(names.ok());
    return names.ok() ? *names : std::vector<std::string>{};
  }

  // Time of the last operation on the old destination. The reversed change stream is expected to
  // start at exactly this second and increment.
  static constexpr bp::Timestamp kDstLastOp{1700000000, 3};
  // Shared by the coordinators a test makes, so its run counter covers the runs launched before
  // and after a reversal.
  std::shared_ptr<lifecycletesting::ParkedPhases> phases = std::make_shared<lifecycletesting::ParkedPhases>();
  // Filled by Committed and read by the tests afterwards. Its source and destination keep the
  // meaning of the first direction, even after the clients have been swapped.
  state::globalstate::UUIDEntry entry;
};

// Both refusals must come before anything is touched: no metadata moved, none dropped and no task
// launched.
TEST_F(ReverseTest, RefusalsChangeNothing) {
  struct refusal {
    bool reversible;
    phase::Phase phase;
    std::string name;
    std::string text;
  };
  // Each case breaks one condition and keeps the other, so the text shows which check refused: the
  // first has the right phase without the setting, the second the setting without the right phase.
  const refusal cases[] = {
      {false, phase::CommitComplete, "ReverseNotEnabled",
       "reversing is only allowed if kelvane was started with 'reversible': true"},
      {true, phase::WaitingForCommitComplete, "InvalidPhaseChange",
       "We can only start the reverse process if kelvane has committed"},
  };
  auto kl = Committed(true);
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.text);
    // One coordinator serves both cases, so each sets both fields and inherits nothing from the
    // case before. This also relies on a refusal leaving the coordinator usable.
    kl->Record().GetSyncedMetaData()->CallWithWriteData(
        [&](state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
          gs->Reversible = c.reversible;
          rd->Phase = c.phase;
        });
    LabeledError err = kl->Reverse(Ctx(*kl));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.text);
    const errors::WebAPIError* web = errors::FindWebAPIError(err);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(errors::GetWebAPIErrorName(web), c.name);
    // A refused request must not end the process: the migration stays as it was and the caller may
    // ask again.
    EXPECT_FALSE(web->Fatal());
    EXPECT_THAT(Databases(*rawDst()), Contains(kMetaDB)) << "the destination keeps its metadata";
    EXPECT_THAT(Databases(*rawSrc()), Not(Contains(kMetaDB))) << "nothing is recorded on the source";
    // The single run is the one Committed started and cancelled. A 2 here would mean that a
    // refused reversal had launched the task.
    EXPECT_EQ(phases->runs.load(), 1);
  }
}

TEST_F(ReverseTest, AReversalRecordsItselfOnTheOldSourceAndRelaunchesTheTaskTheOtherWay) {
  auto kl = Committed(true, phase::CommitComplete,
                     KelvaneSettings{.verifierBuilder = [](const opcontext::C&, const VerifierOptions&) {
                       return std::pair<std::shared_ptr<Verifier>, LabeledError>{std::make_shared<unusedVerifier>(),
                                                                                 nullptr};
                     }});
  // The IDs are kept now because the reversal swaps them in the record. The stored documents are
  // compared with these copies further down.
  const auto oldSrcID = kl->Record().ClusterIds().Src;
  const auto oldDstID = kl->Record().ClusterIds().Dst;
  // An index-correction entry of the first direction names its collection by the old source's UUID.
  {
    const prep::indexes::IndexCorrection stored(kl->Record().DstClient(), kl->Record().Retryer());
    // The collection is created on the current destination, where the metadata of the first
    // direction lives, before an entry is put into it.
    ASSERT_FALSE(stored.CreateIndexCorrectionCollection(Ctx(*kl), kl->Record().DstClient()));
    prep::indexes::IndexCorrectionEntry e;
    e.Key = {"shop", entry.SrcUUID, "sku_1"};
    // An arbitrary value that is not the default. It is read back under the new key at the end,
    // which shows that the entry's content moved and not just its key.
    e.ShouldCorrectCounter = 3;
    ASSERT_FALSE(stored.SetIndexCorrectionEntry(Ctx(*kl), e));
  }

  // A verified first direction: its verifier is not carried into the reversed migration.
  kl->Record().GetSyncedMetaData()->CallWithWriteData([](state::resumedata::ResumeData*,
                                                         state::globalstate::GlobalState* gs,
                                                         testtracker::TestTracker*) { gs->VerificationMode = "v1"; });
  ASSERT_FALSE(kl->Verification().maybeRecreateVerifier(Ctx(*kl), {}, {}));
  // Without a verifier at this point, the null check after the reversal would hold even if the
  // reversal never cleared anything.
  ASSERT_NE(kl->Verification().GetVerifier(), nullptr);

  LabeledError err = kl->Reverse(Ctx(*kl));
  ASSERT_FALSE(err) << err.Error();
  // The relaunch happens on another thread, so the count is awaited: one run from the set-up plus
  // one from the reversal. The stored documents are read after this wait.
  ASSERT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 2; })) << "the task runs again";
  // The verifier built above is gone and none took its place, for the reason given by the log line
  // checked next.
  EXPECT_EQ(kl->Verification().GetVerifier(), nullptr);
  EXPECT_EQ(lc.LinesWithMessage("Will not run verification because the reversal count is 2, which is greater than "
                                "the initial count of 1.")
                .size(),
            1u);

  // The old destination no longer has metadata; the old source holds the reversed migration.
  EXPECT_THAT(Databases(*rawDst()), Not(Contains(kMetaDB)));
  // The old source is now the destination, so the metadata is looked for there. Exactly one
  // document is expected, and the lines below index element 0.
  auto rd = Stored(*rawSrc(), "resumeData");
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_EQ(rd[0]["state"], "RUNNING");
  EXPECT_EQ(rd[0]["syncPhase"], "change event application");
  EXPECT_EQ(rd[0]["resumeDataReversalCount"], 2);
  EXPECT_EQ(rd[0]["directionMapping"], nlohmann::json::parse(R"({"source": "cluster1", "destination": "cluster0"})"));
  // A resume token belongs to the old source's change stream and means nothing on the other
  // cluster. The reversed stream starts from a time instead, which is checked below.
  EXPECT_FALSE(rd[0]["crudChangeStreamResumeInfo"].contains("changeStreamResumeToken"));

  auto gs = Stored(*rawSrc(), "globalState");
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0]["sourceClusterID"]["$oid"], oldDstID.Hex());
  EXPECT_EQ(gs[0]["destinationClusterID"]["$oid"], oldSrcID.Hex());
  // Writes made on the old destination after this time are what the reversed direction has to
  // replay, hence the start at its last operation and not at the commit time, whose seconds are 5
  // higher.
  EXPECT_EQ(gs[0]["changeStreamStartTime"]["$timestamp"]["t"], kDstLastOp.T);
  EXPECT_EQ(gs[0]["changeStreamStartTime"]["$timestamp"]["i"], kDstLastOp.I);
  // The commit marks of the first direction must not survive into the second. A missing key and a
  // null both count as cleared.
  EXPECT_TRUE(!gs[0].contains("changeStreamCommitTime") || gs[0]["changeStreamCommitTime"].is_null());
  EXPECT_TRUE(!gs[0].contains("destinationLastOpTs") || gs[0]["destinationLastOpTs"].is_null());

  // The UUID map and the index-correction entry name the collection by the new source's UUID.
  auto uuids = Stored(*rawSrc(), "uuidMap");
  ASSERT_EQ(uuids.size(), 1u);
  // The cache is looked up by source UUID, so the UUID that was the destination's in the first
  // direction now finds the entry, with the old source's UUID as its counterpart.
  auto reversedEntry = kl->Record().GetUUIDMap()->GetCachedEntry(Ctx(*kl), entry.DstUUID);
  ASSERT_TRUE(reversedEntry);
  EXPECT_EQ(reversedEntry->DstUUID, entry.SrcUUID);
  auto corrections = Stored(*rawSrc(), "indexCorrection");
  ASSERT_EQ(corrections.size(), 1u);
  // The record's destination client now points at the old source, so this object reads the carried
  // collection and not the one the entry was first written to.
  const prep::indexes::IndexCorrection carried(kl->Record().DstClient(), kl->Record().Retryer());
  // Same database and index name as before, but with the new source's UUID in the middle of the
  // key.
  auto [found, gerr] = carried.GetIndexCorrectionEntry(Ctx(*kl), {"shop", entry.DstUUID, "sku_1"});
  ASSERT_FALSE(gerr) << gerr.Error();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ShouldCorrectCounter, 3);
  // The new destination is ready for the replay of the other direction.
  auto colls = rawSrc()->Database(kMetaDB).ListCollectionNames(bg, bp::D{});
  ASSERT_TRUE(colls.ok());
  EXPECT_THAT(*colls, Contains(constants::GetLastWriteStatesCollName("shop")));

  // The clients changed sides: the source is now cluster1.
  EXPECT_EQ(kl->Record().ClusterIds().Src, oldDstID);
  EXPECT_EQ(lc.LinesWithMessage("Finished reversing, launching the replication process.").size(), 1u);

  // A second reverse finds the migration running again.
  err = kl->Reverse(Ctx(*kl));
  // The phase is now "change event application", so the same phase check as in the refusal test
  // applies, and a repeated request cannot swap the clients back.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "We can only start the reverse process if kelvane has committed");
  // Ends the second parked run before the coordinator goes out of scope.
  kl->Phases().CancelReplication(Ctx(*kl));
}

// A UUID that the map cannot translate must stop the copy with an error. Skipping it would
// silently lose an index correction.
TEST_F(ReverseTest, AnIndexCorrectionEntryOfACollectionOutsideTheMapFailsTheCopy) {
  auto kl = Committed(true);
  const prep::indexes::IndexCorrection stored(kl->Record().DstClient(), kl->Record().Retryer());
  ASSERT_FALSE(stored.CreateIndexCorrectionCollection(Ctx(*kl), kl->Record().DstClient()));
  prep::indexes::IndexCorrectionEntry e;
  // This is the real UUID of shop.items and the first coordinator's map knows it. It becomes a
  // stray only because the reversed coordinator below is given a new, empty map.
  const quarnlib::uuid::UUID stray = uuidOf(*rawSrc(), "shop", "items");
  e.Key = {"shop", stray, "sku_1"};
  ASSERT_FALSE(stored.SetIndexCorrectionEntry(Ctx(*kl), e));
  // Seen from the reversed side (source: the old destination) with an empty map.
  const access::handles::DestinationClient& dst = kl->Record().DstClient();
  const access::handles::SourceClient& src = kl->Record().SrcClient();
  // The same two connections with their roles exchanged: the old destination is read as source and
  // the old source is written as destination. This does by hand what a whole reversal does before
  // its copy step.
  access::handles::SourceClient oldDst =
      access::handles::NewSourceClient(dst.GetClient(), dst.GetClientOptions(), dst.GetVersion(), false);
  access::handles::DestinationClient oldSrc =
      access::handles::NewDestinationClient(src.GetClient(), src.GetClientOptions(), src.GetVersion(), false);
  auto reversed =
      Make("coordinator", phases,
           KelvaneSettings{
               .record = {.srcClient = oldDst,
                          .dstClient = oldSrc,
                          .retryer = kl->Record().Retryer(),
                          .syncedMetaData = kl->Record().GetSyncedMetaData(),
                          .uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(kl->Record().Retryer())}});
  // A reversal over the reversed coordinator's record, built as the coordinator builds its own.
  coordinator::meeting::MeetingPoints meetings(reversed->Record());
  const coordinator::owned_partitions::OwnedPartitions owned;
  const coordinator::usage::UsageEvents usage(reversed->Record(), owned, reversed->Verification());
  // Declared before the reversal that takes it, so it is destroyed after it.
  base::TaskThreads tasks;
  coordinator::reverse::Reversal reversal(reversed->Record(), reversed->Phases(), meetings, reversed->Verification(),
                                          usage, tasks);
  // The copy step is called alone, since a whole Reverse would first go through checks and steps
  // that are not the subject here.
  LabeledError err = reversal.CopyIndexCorrectionCollection(Ctx(*reversed));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "failed to find entry in uuid map for coll uuid " + stray.String());
  // Nothing was written under the collection the map does not know.
  EXPECT_THAT(Stored(*rawSrc(), "indexCorrection"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kelvane

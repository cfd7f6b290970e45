// The live metadata upgrade at start-up against quarnsim replica sets, in this process: a running migration
// recorded in the previous format is upgraded by its coordinator and continues; versions this build cannot take
// over, and a restricted sync, end the start-up with their texts before anything changes; a follower waits for
// the coordinator's record; an interrupted upgrade skips the collections that have their receipts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fake_clock.h"
#include "kelvane/coordinator/live_upgrade/metadataupgrade.h"
#include "kelvane/state/format_upgrade/upgrade.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "tests/kelvane/coordinator/instance/lifecycle_fixture.h"
#include "tests/kelvane/state/format_upgrade/v3_fixture.h"

namespace kelvane::coordinator::live_upgrade {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;
namespace v3 = state::testing::v3;

constexpr const char* kUpgradeDB = "kelvane_reserved_for_internal_use";

class LiveUpgradeTest : public lifecycletesting::LifecycleTest {
 protected:
  quarn::Collection meta(const std::string& coll) { return rawDst()->Database(kUpgradeDB).Collection(coll); }

  // What a build of the previous format left on the destination: a running instance "kelvane-a" in change event
  // application, the global state with the given version, and two UUID map entries.
  void StorePreviousFormat(int64_t version, bool restrictedSync = false) {
    bp::D gs = v3::GlobalStateDoc(restrictedSync);
    for (auto& e : gs) {
      if (e.Key == "metadataVersion") e.Value = version;
    }
    ASSERT_TRUE(meta("globalState").InsertOne(bg, gs).Err == nullptr);
    for (const auto& e : v3::UUIDMapDocs()) ASSERT_TRUE(meta("uuidMap").InsertOne(bg, e.doc).Err == nullptr);
    state::resumedata::ResumeData rd = state::resumedata::NewResumeData("kelvane-a");
    rd.State = state::resumedata::Running;
    rd.Phase = phase::ChangeEventApplication;
    rd.DirectionMapping = {"cluster0", "cluster1"};
    ASSERT_TRUE(meta("resumeData").InsertOne(bg, rd).Err == nullptr);
  }

  std::unique_ptr<Kelvane> Make(const std::string& id, KelvaneRecordParts record = {}) {
    flags->SyncStartDelay = base::Duration::zero();
    return LifecycleTest::Make(id, phases, KelvaneSettings{.record = std::move(record)});
  }

  int64_t StoredVersion() {
    auto found = meta("globalState").FindOne(bg, bp::D{{"_id", "globalStateDoc"}}).Raw();
    EXPECT_FALSE(found.second);
    auto v = found.first.Lookup("metadataVersion").AsInt64OK();
    return v ? *v : -100;
  }
  std::vector<std::string> MetadataCollections() {
    auto names = rawDst()->Database(kUpgradeDB).ListCollectionNames(bg, bp::D{});
    EXPECT_TRUE(names.ok());
    return names.ok() ? *names : std::vector<std::string>{};
  }

  std::shared_ptr<lifecycletesting::ParkedPhases> phases = std::make_shared<lifecycletesting::ParkedPhases>();
};

TEST_F(LiveUpgradeTest, ThePreviousFormatIsUpgradedAtStartUpAndTheMigrationContinues) {
  StorePreviousFormat(3);
  auto kl = Make("kelvane-a");
  LabeledError err = kl->InitializeAndRun(Ctx(*kl));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(StoredVersion(), 4);
  EXPECT_THAT(MetadataCollections(), ::testing::Not(::testing::Contains("upgradeProgress")))
      << "the receipts go once the version is recorded";
  // The UUID map was read back in this build's layout: both sides' database names, the renamed collection.
  const auto entries = v3::UUIDMapDocs();
  auto renamed = kl->Record().GetUUIDMap()->GetCachedEntry(Ctx(*kl), entries[1].src);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->DstUUID, entries[1].dst);
  EXPECT_EQ(renamed->SrcDBName, "sales");
  EXPECT_EQ(renamed->DstDBName, "sales");
  EXPECT_EQ(renamed->DstCollName, "items_renamed");
  EXPECT_EQ(lc.LinesWithMessage("Will upgrade metadata for collection.").size(), 9u);
  // The persisted state was "RUNNING": the replication task runs again on the upgraded metadata.
  EXPECT_TRUE(lifecycletesting::Eventually([&] { return phases->runs.load() == 1; }));
  kl->Phases().CancelReplication(Ctx(*kl));

  // The next start finds the current version and leaves everything as it is.
  lc.Mark();
  auto again = Make("kelvane-a");
  ASSERT_FALSE(again->InitializeAndRun(Ctx(*again)));
  EXPECT_EQ(lc.LinesWithMessage("Persisted metadata version equals global metadata version: 4. Skipping live upgrade.")
                .size(),
            1u);
  EXPECT_TRUE(lc.LinesWithMessage("Will upgrade metadata for collection.").empty());
  again->Phases().CancelReplication(Ctx(*again));
}

TEST_F(LiveUpgradeTest, VersionsThisBuildCannotTakeOverEndTheStartUpUnchanged) {
  struct refusal {
    int64_t version;
    bool restrictedSync;
    std::string text;
  };
  const refusal cases[] = {
      {5, false,
       "Live downgrade is not supported. Persisted metadata version: 5 is greater than the global metadata version: 4. "
       "Please refer to the non-live downgrade documentation: " +
           std::string(kNonLiveDowngradeDocs) + "."},
      {2, false,
       "Cannot live upgrade from this kelvane version. Persisted metadata version: 2 is lower than the minimum "
       "supported metadata version: 3. Please refer to the live upgrade documentation for the minimum kelvane "
       "version that can be live upgraded: " +
           std::string(kLiveUpgradeDocs) + "."},
      {-1, false, "Cannot live upgrade to or from a kelvane beta version."},
      {3, true,
       "failed to upgrade metadata for collection: failed to upgrade global state from metadata version 3: restricted "
       "sync migrations cannot live upgrade to a newer kelvane version because restricted sync is no longer "
       "supported; please delete all migrated data on the destination cluster and start a new migration using the "
       "new kelvane version"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(rawDst()->Database(kUpgradeDB).Drop(bg).ok());
    StorePreviousFormat(c.version, c.restrictedSync);
    auto kl = Make("kelvane-a");
    LabeledError err = kl->InitializeAndRun(Ctx(*kl));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.text);
    EXPECT_THAT(err.Labels(), ::testing::Contains(labelederror::UnsupportedKelvaneOperationError));
    EXPECT_EQ(StoredVersion(), c.version);
    EXPECT_EQ(phases->runs.load(), 0) << "nothing runs";
  }
}

TEST_F(LiveUpgradeTest, AFollowerWaitsForTheCoordinatorsRecordAndACurrentFollowerTouchesNothing) {
  StorePreviousFormat(3);
  auto follower = Make("kelvane-b", {.dstClient = access::testing::Connect<access::handles::DestinationClient>(
                                         lc.Make(), *clusters->destination, access::handles::DestinationClientType)});
  // The polls' pauses pass at once on this clock.
  base::FakeClock clock;
  clock.SetAutoAdvance(true);
  std::atomic<bool> done{false};
  LabeledError ferr;
  std::thread waiting([&] {
    ferr = coordinator::live_upgrade::MetadataUpgrade(follower->Record()).WaitForMetadataVersionToBeUpdated(follower->NewCtx(base::Context::Background(clock), lc.log));
    done = true;
  });
  ASSERT_TRUE(lifecycletesting::Eventually([&] {
    return !lc.LinesWithMessage("Waiting for the persisted metadata version: 3 to be updated to the global metadata "
                                "version: 4")
                .empty();
  }));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(meta("globalState")
                  .UpdateOne(bg, bp::D{{"_id", "globalStateDoc"}},
                             bp::D{{"$set", bp::D{{"metadataVersion", int64_t{4}}}}})
                  .Err == nullptr);
  waiting.join();
  EXPECT_FALSE(ferr) << ferr.Error();
  EXPECT_EQ(lc.LinesWithMessage("Persisted metadata version has been updated.").size(), 1u);

  // A follower that finds the current version leaves a lingering receipt collection to its coordinator.
  ASSERT_TRUE(rawDst()->Database(kUpgradeDB).RunCommand(bg, bp::D{{"create", "upgradeProgress"}}).Err() == nullptr);
  ASSERT_FALSE(coordinator::live_upgrade::MetadataUpgrade(follower->Record()).MaybeLiveUpgrade(Ctx(*follower)));
  EXPECT_THAT(MetadataCollections(), ::testing::Contains("upgradeProgress"));
}

TEST_F(LiveUpgradeTest, AnInterruptedUpgradeSkipsTheCollectionsWithReceipts) {
  StorePreviousFormat(3);
  auto dst = access::testing::Connect<access::handles::DestinationClient>(lc.Make(), *clusters->destination,
                                                                  access::handles::DestinationClientType);
  auto kl = Make("kelvane-a", {.dstClient = dst});
  const opcontext::C ctx = Ctx(*kl);
  ASSERT_FALSE(state::format_upgrade::CreateUpgradeProgressCollection(ctx, kl->Record().Retryer(), dst));
  for (const char* done : {"globalState", "resumeData"}) {
    ASSERT_FALSE(state::format_upgrade::WriteCollectionLevelReceipt(ctx, kl->Record().Retryer(), dst, done));
  }
  // A receipt of another version must not make its collection skip.
  ASSERT_TRUE(meta("upgradeProgress")
                  .InsertOne(bg, bp::D{{"_id", bp::D{{"collection", "uuidMap"},
                                                     {"collectionID", bp::Null{}},
                                                     {"isCollectionReceipt", true}}},
                                       {"version", int64_t{3}}})
                  .Err == nullptr);
  ASSERT_FALSE(coordinator::live_upgrade::MetadataUpgrade(kl->Record()).UpgradeAllMetadata(ctx, 3));
  EXPECT_EQ(lc.LinesWithMessage("Have collection-level receipt; will not try upgrading again.").size(), 2u);
  std::vector<std::string> upgraded;
  for (const auto& l : lc.LinesWithMessage("Will upgrade metadata for collection.")) upgraded.push_back(l["collection"]);
  EXPECT_EQ(upgraded, (std::vector<std::string>{"partitions", "uuidMap", "lastWriteStates", "collation", "docConflict",
                                                "indexCorrection", "statistics"}));
}

}  // namespace
}  // namespace kelvane::coordinator::live_upgrade

// Metadata of the previous format through the real binary: a running migration whose stored global state and
// UUID map are rewritten in the previous layout while the process is down (or paused) is upgraded when the
// process starts (or resumes) and goes on to its commit; metadata of versions the binary cannot take over, and a
// restricted sync, end the start-up with their texts and leave the stored metadata as it was.
#include "tests/cmd/lifecycle/lifecycle.h"

namespace kelvane::testing::lifecycle {
namespace {

const bp::Any kGlobalStateID = bp::Any(std::string("globalStateDoc"));

// The previous layout of the global state: its keys in the order that format stored them. "migrationFilter" held
// what is now "namespaceFilter"; the cluster ids and the verification mode were not stored.
bp::D GlobalStateInPreviousFormat(const bp::D& current) {
  bp::D out;
  for (const char* key :
       {"coordinator", "metadataVersion", "_id", "changeStreamStartTime", "kelvaneIDToShardMap", "sharding",
        "reversible", "enableUserWriteBlocking", "dropAllDestinationData", "buildIndexes", "initializationNamespaces",
        "namespaceFilter", "changeStreamCommitTime", "destinationLastOpTs", "sessionUUID",
        "containsCollatedCollection"}) {
    if (!HasField(current, key)) continue;
    const std::string k(key);
    if (k == "metadataVersion") {
      out.push_back({k, int64_t{3}});
    } else if (k == "namespaceFilter") {
      out.push_back({"migrationFilter", Field(current, key)});
    } else {
      out.push_back({k, Field(current, key)});
    }
  }
  out.push_back({"runRestrictedSync", false});
  return out;
}

// The previous layout of a UUID map entry: one database name for both sides.
bp::D UUIDEntryInPreviousFormat(const bp::D& current) {
  bp::D out;
  for (const char* key : {"_id", "dstUUID", "collation", "cappedSpec", "shouldKeepDummyShardKeyIndex", "srcDBName",
                          "srcCollName", "dstCollName"}) {
    if (!HasField(current, key)) continue;
    const std::string k(key);
    out.push_back({k == "srcDBName" ? std::string("dbName") : k, Field(current, key)});
  }
  return out;
}

struct UpgradeCase {
  std::string name;
  friend void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }
  // The metadata is rewritten while the migration is paused and upgraded by the resume; otherwise while the
  // process is killed, and upgraded when it starts again.
  bool whilePaused = false;
};

class PreviousFormat : public Lifecycle, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(PreviousFormat, IsUpgradedAndTheMigrationGoesOn) {
  ASSERT_TRUE(testsupport::migration::Seed(*src, {.databases = 2, .docsPerCollection = 3000}).ok());
  ASSERT_NO_FATAL_FAILURE(StartKelvane());
  testsupport::migration::LiveWriter writer(src, {.databases = 2, .opsPerSecond = 100});
  ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/start", kStartPlain));
  ASSERT_NO_FATAL_FAILURE(WaitForProgress(CanCommit));

  if (GetParam().whilePaused) {
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/pause"));
  } else {
    proc->Kill();
  }
  const bp::D current = Stored(*dst, "globalState", kGlobalStateID);
  ASSERT_TRUE(HasField(current, "sourceClusterID")) << current.size();
  const std::vector<bp::D> entries = StoredAll(*dst, "uuidMap");
  ASSERT_FALSE(entries.empty());
  auto meta = dst->Database(kMetadataDB);
  ASSERT_FALSE(meta.Collection("globalState")
                   .ReplaceOne(Bg(), bp::D{{"_id", kGlobalStateID}}, GlobalStateInPreviousFormat(current))
                   .Err);
  ASSERT_FALSE(meta.Collection("uuidMap").DeleteMany(Bg(), bp::D{}).Err);
  std::vector<bp::D> previous;
  for (const auto& e : entries) previous.push_back(UUIDEntryInPreviousFormat(e));
  ASSERT_FALSE(meta.Collection("uuidMap").InsertMany(Bg(), std::vector<quarn::Encodable>(previous.begin(), previous.end())).Err);

  if (GetParam().whilePaused) {
    ASSERT_NO_FATAL_FAILURE(ExpectSuccess("/resume"));
  } else {
    ASSERT_NO_FATAL_FAILURE(RestartKelvane());
  }
  ASSERT_NO_FATAL_FAILURE(WaitForProgress([](const json& p) { return p["state"] == "RUNNING"; }));

  // The stored metadata is in the current layout again, with the clusters' ids, and the receipts are gone.
  const bp::D upgraded = Stored(*dst, "globalState", kGlobalStateID);
  EXPECT_EQ(Number(Field(upgraded, "metadataVersion")), 4);
  EXPECT_FALSE(HasField(upgraded, "migrationFilter"));
  EXPECT_FALSE(HasField(upgraded, "runRestrictedSync"));
  for (const char* key : {"namespaceFilter", "sourceClusterID", "destinationClusterID", "changeStreamStartTime",
                          "sessionUUID", "kelvaneIDToShardMap", "initializationNamespaces"}) {
    EXPECT_EQ(ExtJSON(bp::D{{key, Field(upgraded, key)}}), ExtJSON(bp::D{{key, Field(current, key)}}));
  }
  std::vector<bp::D> after = StoredAll(*dst, "uuidMap");
  EXPECT_EQ(after.size(), entries.size());
  for (const auto& e : after) {
    EXPECT_FALSE(HasField(e, "dbName"));
    EXPECT_EQ(Field(e, "srcDBName"), Field(e, "dstDBName"));
    EXPECT_TRUE(Field(e, "srcDBName").Get<std::string>()) << Text(Field(e, "srcCollName"));
  }
  EXPECT_FALSE(HasCollection(*dst, kMetadataDB, "upgradeProgress"));

  // The replay goes on from where it stopped.
  ASSERT_NO_FATAL_FAILURE(CreateWithDocs(*src, "shop1", "madeAfterTheUpgrade", 20));
  ASSERT_NO_FATAL_FAILURE(CommitWhenReady(writer));
  EXPECT_EQ(Count(*dst, "shop1", "madeAfterTheUpgrade"), 20);
  EXPECT_THAT(testsupport::migration::Compare(*src, *dst, {}), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, PreviousFormat,
                         ::testing::Values(UpgradeCase{"AtStartUp", false}, UpgradeCase{"OnResume", true}),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

// Stored metadata that the binary refuses to take over.
struct RefusedCase {
  std::string name;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
  int64_t version = 3;
  bool restrictedSync = false;
  std::string refusal;
};

class RefusedMetadata : public Lifecycle, public ::testing::WithParamInterface<RefusedCase> {};

// A migration's global state as the previous format stored it, with this instance's resume data (whose layout
// did not change): enough for the binary to pick the destination and read the version.
bp::D GlobalStateFixture(int64_t version, bool restrictedSync) {
  return bp::D{
      {"coordinator", "coordinator"},
      {"metadataVersion", version},
      {"_id", "globalStateDoc"},
      {"changeStreamStartTime", bp::Timestamp{1700000000, 7}},
      {"kelvaneIDToShardMap", bp::D{{"coordinator", bp::D{{"cluster0", bp::A{}}, {"cluster1", bp::A{}}}}}},
      {"reversible", false},
      {"enableUserWriteBlocking", false},
      {"dropAllDestinationData", false},
      {"initializationNamespaces", bp::D{{"shop0", bp::A{"orders"}}}},
      {"changeStreamCommitTime", bp::Null{}},
      {"sessionUUID", bp::Binary{4, std::vector<uint8_t>(16, 0x5a)}},
      {"containsCollatedCollection", false},
      {"runRestrictedSync", restrictedSync},
  };
}

bp::D ResumeDataFixture() {
  return bp::D{{"resumeDataReversalCount", 1},
               {"_id", "coordinator"},
               {"syncPhase", "change event application"},
               {"crudChangeStreamResumeInfo", bp::D{{"lastEventTs", bp::Timestamp{1700000000, 9}}}},
               {"ddlChangeStreamResumeInfo", bp::D{{"lastEventTs", bp::Timestamp{1700000000, 9}}}},
               {"state", "RUNNING"},
               {"directionMapping", bp::D{{"source", "cluster0"}, {"destination", "cluster1"}}}};
}

TEST_P(RefusedMetadata, EndsTheStartUpAndChangesNothing) {
  const RefusedCase& c = GetParam();
  auto meta = dst->Database(kMetadataDB);
  const bp::D stored = GlobalStateFixture(c.version, c.restrictedSync);
  ASSERT_FALSE(meta.Collection("globalState").InsertOne(Bg(), stored).Err);
  ASSERT_FALSE(meta.Collection("resumeData").InsertOne(Bg(), ResumeDataFixture()).Err);

  auto k = testsupport::KelvaneProcess::Start({.cluster0 = clusters->source->ConnectionString(),
                                               .cluster1 = clusters->destination->ConnectionString(),
                                               .verbosity = "INFO",
                                               .extraArgs = {"--retryTime", "30", "--syncStartDelay", "0"}});
  ASSERT_TRUE(k.ok()) << k.error().Message();
  proc = std::move(k).value();
  auto exit = proc->WaitForExit(std::chrono::seconds(120));
  ASSERT_TRUE(exit.has_value()) << Tail();
  EXPECT_FALSE(exit->exited && exit->status == 0) << Tail();
  bool told = false;
  for (const auto& line : proc->LogLines()) told = told || line.dump().find(c.refusal) != std::string::npos;
  EXPECT_TRUE(told) << c.refusal << "\n" << Tail();

  // The server keeps "_id" first; every other key as written.
  bp::D unchanged{{"_id", kGlobalStateID}};
  for (const auto& e : stored) {
    if (e.Key != "_id") unchanged.push_back(e);
  }
  EXPECT_EQ(ExtJSON(Stored(*dst, "globalState", kGlobalStateID)), ExtJSON(unchanged));
  if (!c.restrictedSync) {
    EXPECT_FALSE(HasCollection(*dst, kMetadataDB, "upgradeProgress"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, RefusedMetadata,
    ::testing::Values(
        RefusedCase{"RestrictedSync", 3, true,
                    "restricted sync migrations cannot live upgrade to a newer kelvane version because restricted sync "
                    "is no longer supported; please delete all migrated data on the destination cluster and start a "
                    "new migration using the new kelvane version"},
        RefusedCase{"NewerVersion", 5, false,
                    "Live downgrade is not supported. Persisted metadata version: 5 is greater than the global "
                    "metadata version: 4. Please refer to the non-live downgrade documentation: "},
        RefusedCase{"TooOldVersion", 2, false,
                    "Cannot live upgrade from this kelvane version. Persisted metadata version: 2 is lower than the "
                    "minimum supported metadata version: 3. Please refer to the live upgrade documentation for the "
                    "minimum kelvane version that can be live upgraded: "},
        RefusedCase{"BetaVersion", -1, false, "Cannot live upgrade to or from a kelvane beta version."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane::testing::lifecycle

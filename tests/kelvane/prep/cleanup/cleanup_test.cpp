// The destination's user namespaces and the clean-up of commit: temporary collections, metadata collections,
// dummy indexes and the real limits of capped collections.
#include "kelvane/prep/cleanup/cleanup.h"

#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Track sets up what the clean-up reads, a pair of collections and their UUID map entry, and
// CollMods reads back what it sent to the destination. The cluster, record and flag members come
// from DestinationTest.
class CleanupTest : public DestinationTest {
 protected:
  // A source collection and its destination copy, recorded in the UUID map.
  state::globalstate::UUIDEntry Track(const std::string& name, const std::string& srcCreate, const std::string& dstCreate,
                               std::optional<int64_t> recordedMax) {
    RunJSON(*clusters->source, "db", srcCreate);
    RunJSON(*clusters->destination, "db", dstCreate);
    state::globalstate::UUIDEntry e;
    // Both collections must exist by now, because their UUIDs are looked up on the clusters.
    e.SrcUUID = UUIDOf(*clusters->source, "db", name);
    e.DstUUID = UUIDOf(*clusters->destination, "db", name);
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = e.DstCollName = name;
    // The size is 2 to the power of 50, or 1125899906842624, the same value the destination
    // collections are created with. An empty recordedMax means that no document limit was
    // recorded.
    e.CappedSpec = std::make_shared<state::globalstate::CappedSpec>(state::globalstate::CappedSpec{int64_t{1} << 50, recordedMax});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed insert is
    // reported but does not stop the test.
    EXPECT_TRUE(record->UUIDMap().InsertCachedEntry(Fast(), e));
    return e;
  }
  // Maps each collection to its last collMod command. A second command for the same collection
  // replaces the first, so the map's size counts collections, not commands. It covers everything
  // the destination has recorded, so a test must clear the record between two passes.
  std::map<std::string, std::string> CollMods() {
    std::map<std::string, std::string> out;
    for (const bp::D& body : Bodies(*clusters->destination, "collMod")) {
      bp::D fields = UserFields(body);
      // The collection UUID differs on every run, so it is removed before the comparison with
      // fixed JSON.
      fields.erase(std::remove_if(fields.begin(), fields.end(), [](const bp::E& e) { return e.Key == "collectionUUID"; }),
                   fields.end());
      out[*Field(body, "collMod")->Get<std::string>()] = JSON(fields);
    }
    return out;
  }
};

TEST_F(CleanupTest, UserNamespacesLeaveOutSystemAndMetadataDatabases) {
  // Near misses on both sides of the filter: "admin2" and "kelvane_internal" count as user
  // databases, while "kelvane_internal_other" and "kelvane_reserved_for_internal_use" do not.
  for (const std::string db : {"u", "admin2", "kelvane_internal_other", "kelvane_reserved_for_internal_use",
                               "kelvane_internal"}) {
    RunJSON(*clusters->destination, db, R"({"create": "c"})");
  }
  RunJSON(*clusters->destination, "u", R"({"create": "d"})");
  auto [set, err] = prep::cleanup::GetDstNamespacesForNonSystemDBs(*record, Fast(), bp::D{});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(set.String(), "{ admin2 : { c }, kelvane_internal : { c }, u : { c, d } }");

  // The filter reaches the listing: "u" holds both c and d, and only d comes back.
  auto [names, nerr] = prep::cleanup::listDstCollectionsForDB(*record, Fast(), "u", Doc(R"({"name": "d"})"));
  ASSERT_FALSE(nerr);
  EXPECT_THAT(names, ElementsAre("d"));
}

TEST_F(CleanupTest, AFailedListingFailsTheWholeGroup) {
  RunJSON(*clusters->destination, "u", R"({"create": "c"})");
  // A single failed listing must surface as an error of the whole call, not as a set with one
  // database left out.
  ASSERT_TRUE(clusters->destination->FailCommand({"listCollections"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  auto [set, err] = prep::cleanup::GetDstNamespacesForNonSystemDBs(*record, Fast(), bp::D{});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::StartsWith("`Fetch Destination Namespaces` failed: "));
}

TEST_F(CleanupTest, TemporaryCollectionsOfThisMigrationOnly) {
  // One name for each way to match or miss: the prefix with a migration ID, the prefix alone, no
  // prefix, and the prefix text that does not stand at the start.
  for (const std::string c : {"m1.kelvane.tmp.a", "kelvane.tmp.b", "keep", "xkelvane.tmp.c"}) {
    RunJSON(*clusters->destination, "u", R"({"create": ")" + c + R"("})");
  }
  RunJSON(*clusters->destination, "v", R"({"create": "m1.kelvane.tmp.d"})");
  // With ID "m1" the prefix is "m1.kelvane.tmp.", so the collection with the bare prefix survives.
  // Database "v" is cleaned in the same call, so the drop is not limited to one database.
  ASSERT_FALSE(prep::cleanup::DropTemporaryCollections(*record, Fast("m1"), destination));
  EXPECT_THAT(CollectionNames(*clusters->destination, "u"), ElementsAre("keep", "kelvane.tmp.b", "xkelvane.tmp.c"));
  EXPECT_TRUE(CollectionNames(*clusters->destination, "v").empty());

  // Without an ID the bare prefix "kelvane.tmp." applies. The pattern is anchored at the start,
  // which is why "xkelvane.tmp.c" stays in both passes.
  ASSERT_FALSE(prep::cleanup::DropTemporaryCollections(*record, Fast(), destination));
  EXPECT_THAT(CollectionNames(*clusters->destination, "u"), ElementsAre("keep", "xkelvane.tmp.c"));
  // \Q and \E quote the text between them, so the dots match only real dots.
  EXPECT_EQ(prep::cleanup::TemporaryCollectionPattern(Fast("m1")), "^\\Qm1.kelvane.tmp.\\E");
}

TEST_F(CleanupTest, MetadataCollectionsAfterCommit) {
  const std::string meta = "kelvane_reserved_for_internal_use";
  for (const std::string c : {"globalState", "resumeData", "uuidMap", "statistics", "indexCorrection", "partitions",
                              "docConflict", "lastWriteStates.db"}) {
    RunJSON(*clusters->destination, meta, R"({"create": ")" + c + R"("})");
  }
  // The flag overrides the drop list: all eight collections must still be there after the call.
  // The same set then serves the pass with the flag off.
  lc.flags->RetainAllMetadataAfterCommit = true;
  ASSERT_FALSE(prep::cleanup::MaybeDropDestinationMetadataCollectionsAfterCommit(*record, Fast()));
  EXPECT_EQ(CollectionNames(*clusters->destination, meta).size(), 8u);

  lc.flags->RetainAllMetadataAfterCommit = false;
  ASSERT_FALSE(prep::cleanup::MaybeDropDestinationMetadataCollectionsAfterCommit(*record, Fast()));
  // Three of the eight are gone: partitions, docConflict and lastWriteStates.db. The last shows
  // that a dot in a collection name does not hinder the drop.
  EXPECT_THAT(CollectionNames(*clusters->destination, meta),
              UnorderedElementsAre("globalState", "resumeData", "uuidMap", "statistics", "indexCorrection"));

  // The pass above removed this collection, so it is made again to give the failing drop a target.
  RunJSON(*clusters->destination, meta, R"({"create": "partitions"})");
  ASSERT_TRUE(clusters->destination->FailCommand({"drop"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  labelederror::LabeledError err = prep::cleanup::MaybeDropDestinationMetadataCollectionsAfterCommit(*record, Fast());
  ASSERT_TRUE(err);
  // The message names the collection whose drop failed, not just the server's error.
  EXPECT_THAT(err.Error(), ::testing::StartsWith("failed to drop metadata collection partitions: "));
}

TEST_F(CleanupTest, CappedCollectionsGetTheSourceLimitsAtCommit) {
  // The size given to capped collections on the destination during the migration, 2 to the power
  // of 50. It leaves room far beyond the few kilobytes of the source limits below.
  const std::string big = R"("capped": true, "size": {"$numberLong": "1125899906842624"})";
  Track("noMax", R"({"create": "noMax", "capped": true, "size": 4096})", R"({"create": "noMax", )" + big + "}",
        std::nullopt);
  // The entry recorded a document limit that the source no longer has: the largest limit is set.
  Track("maxGone", R"({"create": "maxGone", "capped": true, "size": 8192})", R"({"create": "maxGone", )" + big + "}",
        int64_t{10});
  Track("withMax", R"({"create": "withMax", "capped": true, "size": 8192, "max": 7})",
        R"({"create": "withMax", )" + big + "}", int64_t{7});
  // Dropped on the source before commit: skipped.
  Track("dropped", R"({"create": "dropped", "capped": true, "size": 4096})", R"({"create": "dropped", )" + big + "}",
        std::nullopt);
  // Must come after Track, which needs the source collection for its UUID.
  RunJSON(*clusters->source, "db", R"({"drop": "dropped"})");
  // Not capped: never modified.
  RunJSON(*clusters->destination, "db", R"({"create": "plain"})");
  // CappedSpec stays unset, which marks the entry as not capped. The source UUID is made up, as no
  // such collection exists on the source.
  state::globalstate::UUIDEntry plain;
  plain.SrcUUID = quarnlib::uuid::New();
  plain.DstUUID = UUIDOf(*clusters->destination, "db", "plain");
  plain.SrcDBName = plain.DstDBName = "db";
  plain.SrcCollName = plain.DstCollName = "plain";
  ASSERT_TRUE(record->UUIDMap().InsertCachedEntry(Fast(), plain));

  // The last argument selects the direction: true applies the source's current limits at commit,
  // false puts the largest ones back.
  labelederror::LabeledError err = prep::cleanup::CollModCappedCollections(*record, Fast(), true);
  ASSERT_FALSE(err) << err.Error();
  auto sent = CollMods();
  // noMax, maxGone and withMax. The dropped collection is skipped because the source no longer has
  // it, and the plain one because it is not capped.
  EXPECT_EQ(sent.size(), 3u);
  // No limit was recorded and the source has none, so cappedMax is left out of the command
  // altogether.
  EXPECT_TRUE(access::testing::SameJSON(sent["noMax"], R"({"collMod": "noMax", "cappedSize": 4096})"));
  EXPECT_TRUE(access::testing::SameJSON(sent["maxGone"],
                                        R"({"collMod": "maxGone", "cappedSize": 8192, "cappedMax": 2147483647})"));
  EXPECT_TRUE(access::testing::SameJSON(sent["withMax"], R"({"collMod": "withMax", "cappedSize": 8192, "cappedMax": 7})"));

  // At reverse the largest limits come back, without asking the source.
  clusters->destination->ClearReceived();
  // Commands from the commit pass must go from both records: CollMods would mix them with the new
  // ones, and the check for source listings below has to cover the second pass alone.
  clusters->source->ClearReceived();
  err = prep::cleanup::CollModCappedCollections(*record, Fast(), false);
  ASSERT_FALSE(err) << err.Error();
  sent = CollMods();
  // One more than at commit. The source is not consulted in this direction, so the collection
  // dropped there is modified too.
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(
      access::testing::SameJSON(sent["noMax"], R"({"collMod": "noMax", "cappedSize": 1125899906842624})"));
  // The recorded limit of 7 is replaced by 2147483647, the largest signed 32-bit value, while
  // noMax above again gets no cappedMax.
  EXPECT_TRUE(access::testing::SameJSON(
      sent["withMax"], R"({"collMod": "withMax", "cappedSize": 1125899906842624, "cappedMax": 2147483647})"));
  EXPECT_TRUE(clusters->source->Received("listCollections").empty());

  ASSERT_TRUE(clusters->destination->FailCommand({"collMod"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  err = prep::cleanup::CollModCappedCollections(*record, Fast(), false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::HasSubstr("failed on destination cluster"));
}

// The same index is tried twice, and only the BuildIndexes setting changes between the attempts.
// The order matters: the first call must leave the index in place for the second one to drop.
TEST_F(CleanupTest, DummyShardKeyIndexStaysWhenUserIndexesWereNotBuilt) {
  RunJSON(*clusters->destination, "db", R"({"create": "c"})");
  RunJSON(*clusters->destination, "db",
          R"({"createIndexes": "c", "indexes": [{"key": {"a": 1, "_id": 1, "kelvane_key_reserved": 1}, "name": "_kelvane_dummy_shard_key_index"}]})");
  state::globalstate::UUIDEntry e;
  e.SrcUUID = quarnlib::uuid::New();
  e.DstUUID = UUIDOf(*clusters->destination, "db", "c");
  e.SrcDBName = e.DstDBName = "db";
  e.SrcCollName = e.DstCollName = "c";
  ASSERT_TRUE(record->UUIDMap().InsertCachedEntry(Fast(), e));

  // With "never" the user's own indexes do not exist on the destination, so the dummy shard key
  // index must remain.
  record->WithGlobalState([](state::globalstate::GlobalState& gs) { gs.BuildIndexes = "never"; });
  EXPECT_FALSE(prep::cleanup::didBuildUserIndexes(*record));
  prep::cleanup::DropDummyKelvaneIndexes(*record, Fast());
  EXPECT_EQ(Indexes(*clusters->destination, "db", "c").count("_kelvane_dummy_shard_key_index"), 1u);

  // Now the user's indexes count as built, and the dummy index is no longer kept.
  record->WithGlobalState([](state::globalstate::GlobalState& gs) { gs.BuildIndexes = "beforeDataCopy"; });
  EXPECT_TRUE(prep::cleanup::didBuildUserIndexes(*record));
  prep::cleanup::DropDummyKelvaneIndexes(*record, Fast());
  EXPECT_EQ(Indexes(*clusters->destination, "db", "c").count("_kelvane_dummy_shard_key_index"), 0u);
}

}  // namespace
}  // namespace kelvane::prep::testing

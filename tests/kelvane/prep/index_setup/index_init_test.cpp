/*
 * Checks how the indexes of a source collection are selected and then created on the destination
 * without their constraints, which are kept in the indexCorrection collection instead. A test
 * calls Start first, takes the list from Selected and passes it to InitializeIndexesOnDestination,
 * which rewrites the specifications in that list. The outcome is read back from the destination's
 * index listing, the stored entries, the commands it received and the log. Version flags come from
 * Ctx and server versions from Start, so a test about an older server sets both.
 */
#include "kelvane/prep/index_setup/index_init.h"

#include <gtest/gtest.h>

#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane {
namespace {

namespace bp = quarn::bson::primitive;

using prep::indexes::IndexCollModOptions;
using prep::indexes::IndexInfo;
using prep::testing::JSON;
using versionflags::GlobalVersionFlag;

class IndexInitTest : public prep::testing::PrepTest {
 protected:
  // Takes the place of a SetUp because the versions differ by test, and must run before anything
  // else in the fixture is used. The switch for unfinished index builds goes into the source's
  // options before the start and is bound to its simulator afterwards, once that exists.
  void Start(std::string srcVersion, std::string dstVersion) {
    StartClusters({.version = std::move(srcVersion), .configure = stuck.Configure()}, {.version = std::move(dstVersion)});
    stuck.Bind(clusters->source->Sim());
    record = std::make_unique<prep::testing::FakeRecord>(destination, retryer);
    RunJSON(*clusters->source, "db", R"({"create": "c"})");
    // Each index covers one treatment: u_1 has two options that are held back, h_1 has one, and
    // p_1 has a filter that is part of the index and stays. With the built-in _id_ the source has
    // four.
    RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [
        {"key": {"u": 1}, "name": "u_1", "unique": true, "expireAfterSeconds": {"$numberInt": "3600"}},
        {"key": {"h": 1}, "name": "h_1", "hidden": true},
        {"key": {"p": 1}, "name": "p_1", "partialFilterExpression": {"p": {"$gt": 5}}}]})");
    RunJSON(*clusters->destination, "db", R"({"create": "c"})");
    spec.DbName = "db";
    spec.CollName = "c";
    spec.Ns = "db.c";
    spec.Type = "collection";
    // The specification describes the source collection, so the UUID is the source's. The
    // destination's "c" was created separately and has its own.
    spec.UUID = UUIDOf(*clusters->source, "db", "c");
  }
  opcontext::C Ctx(std::set<GlobalVersionFlag> flags = {}) {
    return lc.Make().WithVersionFlags(std::make_shared<versionflags::GlobalVersionFlags>(
        versionflags::versionFlags<GlobalVersionFlag>(std::move(flags))));
  }
  // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
  // value. After a failure the test goes on with whatever list came back.
  std::vector<IndexInfo> Selected(const opcontext::C& ctx) {
    auto [indexes, err] = prep::index_setup::GetFilteredSrcCollectionIndexes(*record, ctx, source.Database("db"), spec, bp::Timestamp{1, 1});
    EXPECT_FALSE(err) << err.Error();
    return indexes;
  }
  std::map<std::string, std::string> DstIndexes() { return Indexes(*clusters->destination, "db", "c"); }
  // Gives the stored entries by index name, without their _id, so that the rest can be compared as
  // fixed text.
  std::map<std::string, std::string> Entries() {
    std::map<std::string, std::string> out;
    for (const std::string& e : Stored(*clusters->destination, "kelvane_reserved_for_internal_use", "indexCorrection")) {
      bp::D d = prep::testing::Doc(e);
      // The id is copied, not pointed to, because it is still read after the erase below has
      // removed it from the document.
      const bp::D id = *Field(d, "_id")->Get<bp::D>();
      EXPECT_EQ(*Field(id, "dbName")->Get<std::string>(), "db");
      d.erase(d.begin());
      out[*Field(id, "indexName")->Get<std::string>()] = JSON(d);
    }
    return out;
  }

  prep::testing::StuckIndexSwitch stuck;
  std::unique_ptr<prep::testing::FakeRecord> record;
  prep::source_catalog::ListCatalogSpecification spec;
};

TEST_F(IndexInitTest, IndexesAreCreatedWithoutConstraintsWhichGoToIndexCorrection) {
  Start("6.0.17", "6.0.17");
  auto ctx = Ctx();
  std::vector<IndexInfo> indexes = Selected(ctx);
  ASSERT_EQ(indexes.size(), 4u) << "_id_ is selected too";
  // Clearing here, after the setup and the selection, makes the command count below cover the
  // initialization alone.
  clusters->destination->ClearReceived();
  ASSERT_FALSE(prep::index_setup::InitializeIndexesOnDestination(*record, ctx, source.Database("db"), destination.Database("db"), spec,
                                              bp::Timestamp{1, 1}, true, indexes));

  // The hidden and unique options are gone, while the time-to-live of u_1 is not removed but
  // replaced by the placeholder 1654368606. The partial filter is unchanged.
  EXPECT_EQ(DstIndexes(), (std::map<std::string, std::string>{
                              {"_id_", R"({"v":2,"key":{"_id":1},"name":"_id_"})"},
                              {"h_1", R"({"v":2,"key":{"h":1},"name":"h_1"})"},
                              {"p_1", R"({"v":2,"key":{"p":1},"name":"p_1","partialFilterExpression":{"p":{"$gt":5}}})"},
                              {"u_1", R"({"v":2,"key":{"u":1},"name":"u_1","expireAfterSeconds":1654368606})"},
                          }));
  // The cluster time is the {1, 1} passed to the call. Both counters start at 0, so a new entry
  // asks for no correction.
  const std::string common = R"({"lastEventClusterTime":{"$timestamp":{"t":1,"i":1}},"shouldCorrectCounter":0,"lastCorrectedCounter":0,)";
  // Only indexes that lost something get an entry, so _id_ and p_1 have none. The entry of u_1
  // keeps the source's 3600, not the placeholder.
  EXPECT_EQ(Entries(), (std::map<std::string, std::string>{
                           {"h_1", common + R"("collModOptions":{"hidden":true}})"},
                           {"u_1", common + R"("collModOptions":{"unique":true,"expireAfterSeconds":3600}})"},
                       }));
  auto creates = Bodies(*clusters->destination, "createIndexes");
  // One command is sent for each secondary index; _id_ came with the collection.
  ASSERT_EQ(creates.size(), 3u);
  for (const auto& c : creates) {
    EXPECT_EQ(*Field(c, "commitQuorum")->Get<std::string>(), "majority") << JSON(c);
    EXPECT_EQ(*Field(c, "ignoreUnknownIndexOptions")->Get<bool>(), true) << JSON(c);
  }
  // The caller's list holds the specifications as created.
  for (const auto& i : indexes) {
    if (i.Name == "u_1") {
      // The list shows the placeholder and no unique option, plus an explicit simple collation
      // that the destination's own listing leaves out.
      EXPECT_EQ(JSON(i.Spec), R"({"v":2,"key":{"u":1},"name":"u_1","expireAfterSeconds":1654368606,"collation":{"locale":"simple"}})");
    }
  }
}

// With the flag set, the unique option goes into the creation itself, so only the time-to-live is
// left to give back later.
TEST_F(IndexInitTest, OlderDestinationBuildsUniqueIndexesAtOnce) {
  Start("6.0.17", "5.0.26");
  auto ctx = Ctx({GlobalVersionFlag::CreateUniqueIndexesOnDestination});
  std::vector<IndexInfo> indexes = Selected(ctx);
  clusters->destination->ClearReceived();
  ASSERT_FALSE(prep::index_setup::InitializeIndexesOnDestination(*record, ctx, source.Database("db"), destination.Database("db"), spec,
                                              bp::Timestamp{1, 1}, true, indexes));
  EXPECT_EQ(DstIndexes()["u_1"],
            R"({"v":2,"key":{"u":1},"name":"u_1","expireAfterSeconds":1654368606,"unique":true})");
  // The searched text includes both braces of collModOptions, so it matches only if the
  // time-to-live is the sole option stored.
  EXPECT_NE(Entries()["u_1"].find(R"("collModOptions":{"expireAfterSeconds":3600})"), std::string::npos)
      << Entries()["u_1"];
  for (const auto& c : Bodies(*clusters->destination, "createIndexes")) {
    // No commit quorum is sent in this setting, unlike the "majority" in the test above.
    EXPECT_EQ(Field(c, "commitQuorum"), nullptr) << JSON(c);
  }
}

TEST_F(IndexInitTest, NeverBuildingIndexesCreatesNothingButKeepsTheSelection) {
  Start("6.0.17", "6.0.17");
  auto ctx = Ctx();
  std::vector<IndexInfo> indexes = Selected(ctx);
  clusters->destination->ClearReceived();
  lc.Mark();
  // The false argument turns index building off; the other tests pass true.
  ASSERT_FALSE(prep::index_setup::InitializeIndexesOnDestination(*record, ctx, source.Database("db"), destination.Database("db"), spec,
                                              bp::Timestamp{1, 1}, false, indexes));
  EXPECT_TRUE(clusters->destination->Received("createIndexes").empty());
  EXPECT_TRUE(clusters->destination->Received("create").empty());
  // The caller's list still holds all four indexes, although none was created.
  EXPECT_EQ(indexes.size(), 4u);
  size_t skipped = 0;
  for (const auto& l : lc.Lines()) {
    // The message goes on with the index's details after the bracket, so only its fixed start is
    // compared.
    if (l.value("message", "").rfind("During Initialization: Skipping creating index [", 0) == 0) ++skipped;
  }
  EXPECT_EQ(skipped, 3u);
}

TEST_F(IndexInitTest, ConflictingDestinationIndexIsLoggedAndPassedOver) {
  Start("6.0.17", "6.0.17");
  // The destination already has the key {h: 1} under another name, which makes the creation of h_1
  // fail.
  RunJSON(*clusters->destination, "db", R"({"createIndexes": "c", "indexes": [{"key": {"h": 1}, "name": "other"}]})");
  auto ctx = Ctx();
  std::vector<IndexInfo> indexes = Selected(ctx);
  lc.Mark();
  ASSERT_FALSE(prep::index_setup::InitializeIndexesOnDestination(*record, ctx, source.Database("db"), destination.Database("db"), spec,
                                              bp::Timestamp{1, 1}, true, indexes));
  EXPECT_EQ(lc.LinesWithMessage("Ignoring index creation error on destination collection").size(), 1u);
  auto dst = DstIndexes();
  // The conflict costs only h_1: the call still returns no error, and u_1 and p_1 are built.
  EXPECT_EQ(dst.count("h_1"), 0u);
  EXPECT_EQ(dst.count("u_1"), 1u);
  EXPECT_EQ(dst.count("p_1"), 1u);
}

TEST_F(IndexInitTest, SourceIndexesThatCannotBeCreatedYet) {
  Start("6.0.17", "6.0.17");
  // The index already exists at this point; the switch makes the source report p_1 as still being
  // built.
  stuck.Set("p_1");
  auto ctx = Ctx();
  std::vector<IndexInfo> indexes = Selected(ctx);
  std::vector<std::string> names;
  for (const auto& i : indexes) names.push_back(i.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "h_1", "u_1"})) << "a build in progress waits for its event";

  // With this flag an unfinished build is not quietly left out as above. The selection fails with
  // a typed error that carries the index and collection names.
  auto [none, err] = prep::index_setup::GetFilteredSrcCollectionIndexes(*record, Ctx({GlobalVersionFlag::DoNotRunDDLEventApplier}),
                                                     source.Database("db"), spec, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, prep::index_setup::IndexStillBeingBuiltErr()));
  EXPECT_EQ(err.IndexName(), "p_1");
  EXPECT_EQ(err.Collection(), "c");
}

}  // namespace
}  // namespace kelvane

// Partition initialization against a quarnsim source: every collection of the UUID map partitioned, the
// statistics lines with the ten largest collections, collections gone from the source, failures naming the
// collection, and the placeholder partitions of the size check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kelvane/copy/partition_setup/partition_init.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

using copy::partitions::PartitionPtr;

// Runs initializeAllPartitions against a live source and initializeDummyPartitions with no cluster
// started, both through initRecord, which holds the retryer, client, UUID map and metadata those
// functions ask for. In the cluster tests, Add creates and fills a source collection and registers
// it in the UUID map. The initializer is then called, and the partitions it returns are compared
// with that map and with the log lines written since the last Mark. SetState has to supply the
// owners and the start time before a call, and the client has to be assigned after the clusters
// are up.
class initRecord final : public copy::partition_setup::PartitionInitRecord {
 public:
  initRecord() {
    // SetState writes through the GlobalState pointer its callback receives, so a state object is
    // installed here before a test can call it.
    meta.ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>(state::globalstate::New({})));
    meta.ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>());
  }
  retry::Retryer Retryer() const override { return retryer; }
  const access::handles::SourceClient& LongTimeoutSrcClient() const override { return src; }
  std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const override { return uuidMap; }
  state::metadata_gate::SyncedMetadata& SyncedMetaData() const override { return meta; }

  // Replaces the owners instead of adding to them, so a test can narrow the two that SetUp
  // installs down to one. Owners and start time change in one write callback.
  void SetState(std::vector<std::string> ids, std::optional<bp::Timestamp> startAt) {
    meta.CallWithWriteData([&](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
      gs->Replicators.clear();
      for (auto& id : ids) gs->Replicators.push_back({id});
      gs->ChangeStreamStartAtTs = startAt;
    });
  }

  // Must stay declared above uuidMap: members are initialized in declaration order, and the map's
  // initializer takes this retryer.
  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
  access::handles::SourceClient src;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer);
  // Mutable because SyncedMetaData is a const override that hands out a non-const reference.
  mutable state::metadata_gate::SyncedMetadata meta;
};

class PartitionInitTest : public CopyTest {
 protected:
  // The base SetUp runs first because it starts the clusters, and Now() below sends a ping to the
  // source.
  void SetUp() override {
    CopyTest::SetUp();
    // 400 × 1024 × 1024 bytes, far above what these tests insert, so a collection of a few
    // documents comes out as one partition and the expected counts can be exact.
    lc.flags->PartitionSizeInBytes = 419430400;
    lc.flags->MaxNumDocsToSamplePerPartition = 10;
    k.src = source;
    k.SetState({"A", "B"}, Now());
  }

  // A source collection of n documents of the same size, and its UUID-map entry.
  quarnlib::uuid::UUID Add(const std::string& coll, int n, bp::D collation = {}) {
    // The explicit create matters twice: a collation can be given to a collection only when it is
    // created, and with n of 0 Seed returns without inserting, so nothing else would create the
    // collection.
    bp::D create{{"create", coll}};
    if (!collation.empty()) create.push_back({"collation", collation});
    EXPECT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(bg(), create).Err());
    std::vector<bp::D> docs;
    for (int i = 0; i < n; ++i) docs.push_back(bp::D{{"_id", i}, {"pad", std::string(20, 'p')}});
    Seed(*clusters->source, "db", coll, docs);
    state::globalstate::UUIDEntry e;
    // Read back after the create because the server assigns this UUID, and UUIDOf yields an empty
    // one for a collection it cannot find. The destination UUID is simply a fresh one, as no
    // destination collection is made here.
    e.SrcUUID = UUIDOf(*clusters->source, "db", coll);
    e.DstUUID = quarnlib::uuid::New();
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = e.DstCollName = coll;
    e.Collation = collation;
    k.uuidMap->InsertCachedEntry(lc.Make(), e);
    return e.SrcUUID;
  }

  // The collection names of the largest-collections line, in its order.
  std::vector<std::string> Largest() {
    for (const auto& l : lc.Lines()) {
      if (!l.contains("largestCollections")) continue;
      std::vector<std::string> out;
      for (const auto& s : l["largestCollections"]) out.push_back(s["collection"]);
      return out;
    }
    // ADD_FAILURE is used because gtest's fatal assertions return void and cannot stand in a
    // function with a result. The empty list returned next makes the caller's comparison fail too.
    ADD_FAILURE() << "no largestCollections line";
    return {};
  }

  initRecord k;
};

TEST_F(PartitionInitTest, TenLargestCollectionsAndTheTotals) {
  // Twelve collections of 1..12 documents, except that "c01" and "c02" hold 2 each: they compete for the tenth
  // place, which the one partitioned first keeps.
  const std::vector<int> sizes = {1, 2, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t i = 0; i < sizes.size(); ++i) Add(fmt::format("c{:02}", i), sizes[i]);
  const opcontext::C ctx = lc.Make();
  lc.Mark();
  auto [res, err] = copy::partition_setup::initializeAllPartitions(k, ctx);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(res.partitions.size(), 12u);
  EXPECT_FALSE(res.collatedCollectionWithPotentialStringIDExists);

  // Grouped by collection, in the order the map gave them.
  std::vector<std::string> visited;
  for (const auto& e : k.uuidMap->GetAllCachedEntries()) visited.push_back(e->SrcCollName);
  std::vector<std::string> got;
  // The lists can be compared element by element because each collection here has exactly one
  // partition. The expected order is read from the map, so the test does not depend on what that
  // order is.
  for (const PartitionPtr& p : res.partitions) got.push_back(p->Ns.Coll);
  EXPECT_EQ(got, visited);
  // The iterator is dereferenced unchecked, which holds because both names were added above. If
  // the map gives c02 before c01, c02 is the expected tenth name.
  const std::string firstTied =
      *std::find_if(visited.begin(), visited.end(), [](const std::string& n) { return n == "c01" || n == "c02"; });
  EXPECT_EQ(Largest(), (std::vector<std::string>{"c11", "c10", "c09", "c08", "c07", "c06", "c05", "c04", "c03",
                                                 firstTied}));

  auto totals = lc.LinesWithMessage("Collection & partition statistics");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0]["totalCollections"], 12);
  EXPECT_EQ(totals[0]["totalPartitions"], 12);
  // 1+2+2+4+5+6+7+8+9+10+11+12 = 77. The twelve indexes below are the _id index of each
  // collection.
  EXPECT_EQ(totals[0]["estimatedTotalDocuments"], 77);
  EXPECT_EQ(totals[0]["totalIndexes"], 12);
  // Each record carries the log keys in order.
  for (const auto& l : lc.Lines()) {
    if (!l.contains("largestCollections")) continue;
    std::vector<std::string> keys;
    for (auto it = l["largestCollections"][0].begin(); it != l["largestCollections"][0].end(); ++it) {
      keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());  // the parsed object does not keep the order; the text does
    EXPECT_EQ(keys, (std::vector<std::string>{"collection", "db", "indexesCount", "partitions", "totalBytes",
                                              "totalDocs"}));
  }
  const std::vector<std::string> raw = lc.writer->Lines();
  const auto line = std::find_if(raw.begin(), raw.end(),
                                 [](const std::string& s) { return s.find("largestCollections") != std::string::npos; });
  ASSERT_NE(line, raw.end());
  // The byte count is left open because the test does not fix the size the server reports.
  EXPECT_NE(line->find(R"({"db":"db","collection":"c11","totalBytes":)"), std::string::npos) << *line;
  auto trace = lc.LinesWithMessage("Per-collection statistics");
  ASSERT_EQ(trace.size(), 12u);
  // The match stops at the "c" shared by the twelve names, since which collection is logged first
  // depends on the map's order.
  EXPECT_NE(trace[0]["stats"].get<std::string>().find("kelvane.collStats{dbName:\"db\", collName:\"c"),
            std::string::npos)
      << trace[0].dump();
}

TEST_F(PartitionInitTest, DroppedCollectionsAreLeftOutAndOtherFailuresNameTheCollection) {
  Add("kept", 3);
  Add("gone", 3);
  // Dropped after Add has registered it, so the map still holds an entry whose UUID no longer
  // exists on the source.
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(bg(), bp::D{{"drop", "gone"}}).Err());
  const opcontext::C ctx = lc.Make();
  // With one owner left, the KelvaneID expected below can only be A.
  k.SetState({"A"}, Now());
  lc.Mark();
  auto [res, err] = copy::partition_setup::initializeAllPartitions(k, ctx);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(res.partitions.size(), 1u);
  EXPECT_EQ(res.partitions[0]->Ns.Coll, "kept");
  EXPECT_EQ(res.partitions[0]->Key.KelvaneID, "A");
  auto totals = lc.LinesWithMessage("Collection & partition statistics");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0]["totalCollections"], 1);
  EXPECT_EQ(Largest(), (std::vector<std::string>{"kept"}));

  // Any other failure ends the phase naming the collection.
  ASSERT_TRUE(clusters->source->FailCommand({"aggregate"}, bp::D{{"errorCode", 2}}, 100).ok());
  auto [none, ferr] = copy::partition_setup::initializeAllPartitions(k, ctx);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would skip
  // it.
  clusters->source->ClearFailPoints();
  ASSERT_TRUE(ferr);
  EXPECT_TRUE(none.partitions.empty());
  // rfind with position 0 is a prefix test. The prefix ends before the collection's name because
  // the map holds both kept and gone, and either may be reached first.
  EXPECT_TRUE(ferr.Error().rfind("could not initialize partitions for source collection db.", 0) == 0) << ferr.Error();
}

TEST_F(PartitionInitTest, CollatedCollectionWithStringIDsIsReported) {
  Add("plain", 2);
  // Zero documents, because Add writes integer _ids; the string _ids are seeded next. One such
  // collection is enough to set the flag for the whole result, although "plain" has no collation.
  const auto uuid = Add("collated", 0, bp::D{{"locale", "fr"}});
  Seed(*clusters->source, "db", "collated", {bp::D{{"_id", "a"}}, bp::D{{"_id", "b"}}});
  (void)uuid;
  auto [res, err] = copy::partition_setup::initializeAllPartitions(k, lc.Make());
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(res.collatedCollectionWithPotentialStringIDExists);
  EXPECT_EQ(res.partitions.size(), 2u);
}

TEST(DummyPartitions, OnePerCatalogEntryWithOneObjectIDBound) {
  access::testing::LoggedCtx lc;
  initRecord k;
  k.SetState({"A"}, bp::Timestamp{7, 3});
  auto spec = [](const std::string& db, const std::string& name, prep::source_catalog::CollectionType type) {
    auto s = std::make_shared<prep::source_catalog::ListCatalogSpecification>();
    s->DbName = db;
    s->CollName = name;
    s->Type = type;
    s->Ns = db + "." + name;
    return s;
  };
  prep::source_catalog::SpecsByDB specs;
  specs["a"] = {spec("a", "c1", prep::source_catalog::CollectionTypeCollection), spec("a", "v1", prep::source_catalog::CollectionTypeView)};
  specs["b"] = {spec("b", "c2", prep::source_catalog::CollectionTypeCollection), spec("b", "c3", prep::source_catalog::CollectionTypeCollection),
                spec("b", "v2", prep::source_catalog::CollectionTypeView)};
  std::vector<PartitionPtr> ps = copy::partition_setup::initializeDummyPartitions(k, lc.Make(), specs);
  ASSERT_EQ(ps.size(), 5u);
  std::set<std::string> names, uuids;
  for (const PartitionPtr& p : ps) {
    EXPECT_EQ(p->Phase, copy::partitions::PartitionDummy);
    EXPECT_EQ(p->Key.Lower.Type, quarn::bson::bsontype::Type::ObjectID);
    EXPECT_TRUE(copy::partitions::BoundsEqual(p->Key.Lower, ps[0]->Key.Lower));
    // Lower and upper bound are the same ObjectID, and it is shared by the whole list, not made
    // per partition.
    EXPECT_TRUE(copy::partitions::BoundsEqual(p->Upper, ps[0]->Key.Lower));
    EXPECT_FALSE(p->IsCapped);
    // Both times come from the start time given to SetState.
    EXPECT_EQ(p->StartedAtTs, (bp::Timestamp{7, 3}));
    EXPECT_EQ(p->FinishedAtTs, (bp::Timestamp{7, 3}));
    EXPECT_EQ(p->GetPartitionStats(), std::make_pair(copy::partition_setup::kDummyPartitionTotalBytes, int64_t{0}));
    names.insert(p->Ns.DB + "." + p->Ns.Coll);
    uuids.insert(p->Key.SourceUUID.String());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.c1", "a.v1", "b.c2", "b.c3", "b.v2"}));
  EXPECT_EQ(uuids.size(), 5u);  // a fresh UUID each
}

}  // namespace
}  // namespace kelvane::copy::testing

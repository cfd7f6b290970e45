// Partitioning by sampling against quarnsim: empty, small, capped and sampled collections, the owners' blocks, the
// extra partition of older clusters, and how the two ends' samples are joined.
#include <gtest/gtest.h>

#include <map>

#include "kelvane/copy/partitions/partitioning.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

using copy::partitions::PartitionPtr;
using copy::partitions::RawValue;

// Tests partitioning at three levels: trimMidIDBounds on plain values, PartitionCollection against
// a live source, and the command GetSampleCmd builds, which is compared but not sent. In the
// server tests a collection is created or seeded first, Entry then reads its UUID from the source,
// and Run passes that entry on with the current cluster time and the owners. That order matters,
// because Entry finds no UUID for a collection that does not exist. The results are checked
// through the partitions' bounds, owners and sizes and through the log.
RawValue val(int v) {
  quarn::bson::Raw raw(quarn::bson::Marshal(bp::D{{"v", v}}).value());
  auto x = raw.LookupErr("v").value();
  // The bytes are copied into an owning value because raw is a local and ends with this function.
  return RawValue::Owning(x.Type, std::vector<uint8_t>(x.Value.begin(), x.Value.end()));
}

// Reads the values as 32-bit integers without checking their type, so it suits values made by val,
// whose int is stored as one.
std::vector<int> ints(const std::vector<RawValue>& vs) {
  std::vector<int> out;
  for (const auto& v : vs) out.push_back(v.Int32());
  return out;
}

TEST(TrimMidIDBounds, JoinsTheTwoEnds) {
  struct Case {
    const char* name;
    std::vector<int> head, tail;
    int64_t numPartitions;
    std::vector<int> want;
  };
  // N partitions need N-1 inner bounds, so 5 asks for four. Two and two fit; three and two lose
  // the 3; three and three still lose just one value and stay at five; one and one get the halfway
  // value and end at three. With 3 partitions, an empty head and two tail values already fit.
  const std::vector<Case> cases = {
      {"exact", {1, 2}, {6, 7}, 5, {1, 2, 6, 7}},
      {"one too many: the last head value goes", {1, 2, 3}, {6, 7}, 5, {1, 2, 6, 7}},
      {"two too many: still only one goes", {1, 2, 3}, {6, 7, 8}, 5, {1, 2, 6, 7, 8}},
      {"too few: the halfway value joins them", {1}, {6}, 5, {1, 5, 6}},
      {"empty head keeps the tail", {}, {6, 7}, 3, {6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawValue> head, tail;
    for (int h : c.head) head.push_back(val(h));
    for (int t : c.tail) tail.push_back(val(t));
    // The halfway value is 5 throughout, between the heads and the tails, so a 5 in the result
    // shows that it was inserted.
    EXPECT_EQ(ints(copy::partitions::trimMidIDBounds(head, tail, val(5), c.numPartitions)), c.want);
  }
}

class PartitioningTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    // Large enough that the small collections below stay whole; the sampling test lowers it before
    // it makes its context.
    lc.flags->PartitionSizeInBytes = 419430400;
    lc.flags->MaxNumDocsToSamplePerPartition = 10;
  }

  // Collation and capped spec are left unset, even if the collection has them. A test that needs
  // them fills them in, so it controls what the partitioner is told.
  state::globalstate::UUIDEntry Entry(const std::string& coll) {
    state::globalstate::UUIDEntry e;
    e.SrcUUID = UUIDOf(*clusters->source, "db", coll);
    e.DstUUID = quarnlib::uuid::New();
    e.SrcDBName = e.DstDBName = "db";
    e.SrcCollName = e.DstCollName = coll;
    return e;
  }

  std::pair<copy::partitions::PartitionCollectionResult, labelederror::LabeledError> Run(
      const opcontext::C& ctx, const state::globalstate::UUIDEntry& e, std::vector<std::string> ids = {"A"}) {
    std::vector<state::globalstate::Replicator> reps;
    for (auto& id : ids) reps.push_back({id});
    // Now() is evaluated at the call, so the timestamp is taken after the test has seeded its
    // documents.
    return copy::partitions::PartitionCollection(ctx, e, Now(), retryer, source, reps);
  }
};

TEST_F(PartitioningTest, EmptySmallAndCappedCollections) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(bg(), bp::D{{"create", "empty"}}).Err());
  auto [empty, eerr] = Run(ctx, Entry("empty"));
  ASSERT_FALSE(eerr) << eerr.Error();
  // An empty collection is a success with no partitions, so callers cannot count on at least one.
  EXPECT_TRUE(empty.partitions.empty());

  std::vector<bp::D> docs;
  // _ids 0, 2, ... 98: the bounds checked below are the smallest and largest _id present, and the
  // upper one belongs to the partition.
  for (int i = 0; i < 50; ++i) docs.push_back(bp::D{{"_id", i * 2}});
  Seed(*clusters->source, "db", "small", docs);
  auto [small, serr] = Run(ctx, Entry("small"));
  ASSERT_FALSE(serr) << serr.Error();
  ASSERT_EQ(small.partitions.size(), 1u);
  EXPECT_EQ(small.partitions[0]->Key.Lower.Int32(), 0);
  EXPECT_EQ(small.partitions[0]->Upper.Int32(), 98);
  EXPECT_EQ(small.collDocCount, 50);

  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(
      bg(), bp::D{{"create", "capped"}, {"capped", true}, {"size", int64_t{1} << 20}}).Err());
  Seed(*clusters->source, "db", "capped", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  state::globalstate::UUIDEntry ce = Entry("capped");
  ce.CappedSpec = std::make_shared<state::globalstate::CappedSpec>(state::globalstate::CappedSpec{int64_t{1} << 20, {}});
  // Neither the min/max flag nor a second owner splits a capped collection: it stays one partition
  // from MinKey to MaxKey that carries the whole collection's size.
  auto [capped, cerr] = Run(WithFlags(ctx, {versionflags::GlobalVersionFlag::SetMinMaxForPartitionFilter}), ce,
                            {"A", "B"});
  ASSERT_FALSE(cerr) << cerr.Error();
  ASSERT_EQ(capped.partitions.size(), 1u);
  EXPECT_TRUE(capped.partitions[0]->IsCapped);
  EXPECT_EQ(capped.partitions[0]->Key.Lower.Type, quarn::bson::bsontype::Type::MinKey);
  EXPECT_EQ(capped.partitions[0]->Upper.Type, quarn::bson::bsontype::Type::MaxKey);
  EXPECT_EQ(capped.partitions[0]->GetPartitionStats().first, capped.collSizeInBytes);
}

TEST_F(PartitioningTest, SampledBoundsCoverTheCollectionInBlocksPerInstance) {
  std::vector<bp::D> docs;
  // The padding alone is 3000 × 100 = 300,000 bytes, more than seven times the partition size set
  // below.
  for (int i = 0; i < 3000; ++i) docs.push_back(bp::D{{"_id", i}, {"pad", std::string(100, 'p')}});
  Seed(*clusters->source, "db", "big", docs);
  // Small partitions, so that the collection is split into several.
  lc.flags->PartitionSizeInBytes = 40000;
  const opcontext::C ctx = WithFlags(lc.Make(), {versionflags::GlobalVersionFlag::SetMinMaxForPartitionFilter});
  auto [res, err] = Run(ctx, Entry("big"), {"A", "B", "C"});
  ASSERT_FALSE(err) << err.Error();
  const std::vector<PartitionPtr>& ps = res.partitions;
  // At least four: one regular partition for each of the three owners, and the extra one at the
  // end.
  ASSERT_GT(ps.size(), 3u);
  // Bounds from the smallest to the largest _id, neighbours sharing theirs, strictly ascending.
  EXPECT_EQ(ps.front()->Key.Lower.Int32(), 0);
  // Stops short of the extra partition, which does not continue the chain of ranges. With five
  // partitions, 0 to 3 are regular and the pairs checked start at 0, 1 and 2.
  for (size_t i = 0; i + 2 < ps.size(); ++i) {
    EXPECT_TRUE(copy::partitions::BoundsEqual(ps[i]->Upper, ps[i + 1]->Key.Lower)) << i;
    EXPECT_LT(ps[i]->Key.Lower.Int32(), ps[i]->Upper.Int32()) << i;
  }
  // The extra partition of older clusters: the largest _id alone, owned by the last instance.
  EXPECT_EQ(ps.back()->Key.Lower.Int32(), 2999);
  EXPECT_TRUE(ps.back()->IsSingleDocument());
  EXPECT_EQ(ps.back()->Key.KelvaneID, "C");
  // Owners in contiguous blocks whose sizes differ by at most one.
  std::map<std::string, int> count;
  std::string last;
  std::vector<std::string> order;
  for (size_t i = 0; i + 1 < ps.size(); ++i) {
    // An owner is recorded when it differs from the previous one, so a split block such as A, B, A
    // would list A twice and fail the comparison.
    if (ps[i]->Key.KelvaneID != last) order.push_back(ps[i]->Key.KelvaneID);
    last = ps[i]->Key.KelvaneID;
    count[last]++;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  // Together the two checks let A have the same number as C or one more. Eight regular partitions
  // could be split 3, 3, 2 but not 2, 3, 3.
  EXPECT_LE(count["A"] - count["C"], 1);
  EXPECT_GE(count["A"], count["C"]);
}

TEST_F(PartitioningTest, NonSimpleCollationIsNotedOnlyWhenTheBoundsLeaveRoomForAStringID) {
  // Strings sort after numbers and before embedded documents: bounds of two numbers leave no room for one.
  struct Case {
    const char* name;
    std::vector<bp::Any> ids;
    bp::D collation;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"numbers under a collation", {1, 5, 9}, bp::D{{"locale", "fr"}}, false},
      {"strings under a collation", {"a", "m", "z"}, bp::D{{"locale", "fr"}}, true},
      {"a number up to a string under a collation", {1, "z"}, bp::D{{"locale", "fr"}}, true},
      {"strings without a collation", {"a", "m", "z"}, bp::D{}, false},
  };
  const opcontext::C ctx = lc.Make();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collection per case keeps the _ids of one case out of the bounds of the next.
    const std::string coll = "coll" + std::to_string(n++);
    std::vector<bp::D> docs;
    for (const bp::Any& id : c.ids) docs.push_back(bp::D{{"_id", id}});
    Seed(*clusters->source, "db", coll, docs);
    state::globalstate::UUIDEntry e = Entry(coll);
    // Set on the entry alone; the collection was created by a plain insert. The outcome therefore
    // follows from the entry's collation and the bounds.
    e.Collation = c.collation;
    // Marked for each case, so a note logged for an earlier one is not counted again.
    lc.Mark();
    auto [res, err] = Run(ctx, e);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(res.collatedCollectionWithPotentialStringIDExists, c.noted);
    size_t notes = 0;
    for (const auto& l : lc.Lines()) {
      if (l.value("message", "").rfind("Source collection has non-simple collation", 0) == 0) ++notes;
    }
    EXPECT_EQ(notes, c.noted ? 1u : 0u);
    EXPECT_EQ(res.partitions.size(), 1u);
    EXPECT_EQ(res.collDocCount, static_cast<int64_t>(c.ids.size()));
  }
}

TEST_F(PartitioningTest, DroppedCollectionHasNoPartitionsAndNoError) {
  const opcontext::C ctx = lc.Make();
  Seed(*clusters->source, "db", "gone", {bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  // Read before the drop, since UUIDOf could not find the collection afterwards.
  const state::globalstate::UUIDEntry e = Entry("gone");
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(bg(), bp::D{{"drop", "gone"}}).Err());
  lc.Mark();
  auto [res, err] = Run(ctx, e);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(res.partitions.empty());
  EXPECT_EQ(lc.LinesWithMessage("Source collection was dropped.").size(), 1u);
}

TEST_F(PartitioningTest, SampleCommandShape) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(bg(), bp::D{{"create", "s"}}).Err());
  state::globalstate::UUIDEntry e = Entry("s");
  const bp::D rc{{"level", "majority"}};
  // -1 asks for the descending end of the collection. Sort and limit come before the sample rate,
  // so sampling sees just that end, and the bounds 3 and 900 are themselves excluded. $literal
  // keeps a bound from being read as an expression.
  bp::D cmd = copy::partitions::GetSampleCmd(ctx, source, "s", e, rc, -1, 0.5, 1000, val(3), val(900));
  const bp::D want{
      {"aggregate", "s"},
      {"collectionUUID", e.SrcUUID},
      {"pipeline",
       bp::A{bp::D{{"$sort", bp::D{{"_id", -1}}}}, bp::D{{"$limit", int64_t{600}}}, bp::D{{"$project", bp::D{{"_id", 1}}}},
             bp::D{{"$match", bp::D{{"$sampleRate", 0.5}}}},
             bp::D{{"$match",
                    bp::D{{"$expr", bp::D{{"$and", bp::A{bp::D{{"$gt", bp::A{"$_id", bp::D{{"$literal", 3}}}}},
                                                         bp::D{{"$lt", bp::A{"$_id", bp::D{{"$literal", 900}}}}}}}}}}}}}},
      {"cursor", bp::D{}},
      {"readConcern", rc}};
  // Canonical Extended JSON keeps field order and number types, so a 32-bit limit or a moved stage
  // would fail.
  EXPECT_EQ(JSON(cmd), JSON(want));
}

}  // namespace
}  // namespace kelvane::copy::testing

// Partition records and the partitions collection: the find and delete commands as the servers receive them and
// as quarnsim answers them for _ids of every type, the stored document, and the collection's operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kelvane/copy/partitions/partitions.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/index_view.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

using copy::partitions::Namespace;
using copy::partitions::NewPartition;
using copy::partitions::PartitionPtr;
using versionflags::GlobalVersionFlag;

// Checks partition records from the commands they build to how they are stored.
// PartitionCommandTest needs no cluster: it compares find and delete commands, statistics and text
// forms with expected values. PartitionServerTest runs the same commands on a source and a
// destination, where a partition used for a find must carry the collection's real UUID, and then
// persists, reloads, counts and indexes partitions in the metadata database. rawOf turns plain
// values into bounds, and idsInOrder supplies the mixed-type _ids whose positions the range tests
// rely on.
quarn::bson::RawValue rawOf(const bp::Any& v) {
  // BSON is marshalled as whole documents, so the value is wrapped in a field and taken out again.
  bp::D d{{"v", v}};
  quarn::bson::Raw raw(quarn::bson::Marshal(d).value());
  auto val = raw.LookupErr("v").value();
  // Copied into an owning value, because raw ends with this function while the bound lives on in a
  // partition.
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}
quarn::bson::RawValue minKey() { return rawOf(bp::MinKey{}); }
quarn::bson::RawValue maxKey() { return rawOf(bp::MaxKey{}); }

// NewPartition uses this for both the started and the finished time, which is why a new partition
// shows {1 1} for each.
const bp::Timestamp kStart{1, 1};
// Shared by what makePartition builds, whatever collection name is passed. It belongs to no real
// collection, so tests that send a find to the server call NewPartition with the UUID they looked
// up.
const quarnlib::uuid::UUID kSrcUUID = quarnlib::uuid::New();

PartitionPtr makePartition(const opcontext::C& ctx, const bp::Any& lower, const bp::Any& upper, bool capped = false,
                           const std::string& owner = "A", const std::string& coll = "c") {
  // The last argument is the estimated total of 1000 bytes, which the statistics checks below
  // start from.
  return NewPartition(ctx, kSrcUUID, owner, rawOf(lower), Namespace{"db", coll}, copy::partitions::PartitionNotStarted,
                      rawOf(upper), capped, kStart, 1000);
}

class PartitionCommandTest : public ::testing::Test {
 protected:
  access::testing::LoggedCtx lc;
};

// The expected _id range. Inside $expr, comparisons follow the order across BSON types, while a
// plain $gte or $lte on a field matches values of the bound's own type only. $literal keeps a
// string such as "$s" from being read as a field path. The lower bound is always included; upperOp
// decides about the upper one.
bp::D rangeCond(const bp::Any& lower, const bp::Any& upper, const char* upperOp = "$lte") {
  bp::D gte{{"$expr", bp::D{{"$gte", bp::A{"$_id", bp::D{{"$literal", lower}}}}}}};
  bp::D lt{{"$expr", bp::D{{upperOp, bp::A{"$_id", bp::D{{"$literal", upper}}}}}}};
  return bp::D{{"$and", bp::A{gte, lt}}};
}

TEST_F(PartitionCommandTest, FindCommandsByKindOfPartition) {
  const opcontext::C ctx = lc.Make();
  // The fields each find here starts with, in order. The case's own fields are appended after
  // them, and the order counts because the commands are compared as text.
  auto head = [](bp::D rest) {
    bp::D d{{"find", "cur"},
            {"collectionUUID", kSrcUUID},
            {"readConcern", bp::D{{"level", "majority"}, {"afterClusterTime", bp::Timestamp{5, 6}}}},
            {"noCursorTimeout", true}};
    for (auto& e : rest) d.push_back(e);
    return d;
  };
  // An aggregation expression and not a query, which is why the expected filters wrap it in $expr.
  const bp::D docFilter{{"$eq", bp::A{"$a", 1}}};
  const bp::D one{{"_id", 1}};
  struct Case {
    const char* name;
    PartitionPtr p;
    std::optional<bp::D> filter;
    std::optional<int32_t> batch;
    std::set<GlobalVersionFlag> flags;
    bp::D rest;
    bool excludeUpper = false;
  };
  // A capped partition is read in natural order with no _id range. Equal bounds become a plain
  // $eq, and the min/max flag adds nothing to it; "$x" needs no $literal there because a query
  // operator takes it as a value. Under that flag a range gets min, max and the _id hint besides
  // its filter. A document filter is put in front of the range within one $and.
  const std::vector<Case> cases = {
      {"capped without filter", makePartition(ctx, bp::MinKey{}, bp::MaxKey{}, true), {}, {}, {},
       bp::D{{"sort", bp::D{{"$natural", 1}}}}},
      {"capped with filter", makePartition(ctx, bp::MinKey{}, bp::MaxKey{}, true), docFilter, {}, {},
       bp::D{{"sort", bp::D{{"$natural", 1}}}, {"filter", bp::D{{"$expr", docFilter}}}}},
      {"single document under the min/max flag", makePartition(ctx, "$x", "$x"), {}, {},
       {GlobalVersionFlag::SetMinMaxForPartitionFilter}, bp::D{{"filter", bp::D{{"_id", bp::D{{"$eq", "$x"}}}}}}},
      {"range of mixed types", makePartition(ctx, 5, "$s"), {}, {}, {}, bp::D{{"filter", rangeCond(5, "$s")}}},
      {"range with document filter and batch size", makePartition(ctx, 5, 9), docFilter, 7, {},
       bp::D{{"batchSize", 7}, {"filter", bp::D{{"$and", bp::A{bp::D{{"$expr", docFilter}}, rangeCond(5, 9)}}}}}},
      {"range under the min/max flag", makePartition(ctx, 5, 9), {}, 7, {GlobalVersionFlag::SetMinMaxForPartitionFilter},
       bp::D{{"batchSize", 7},
             {"min", bp::D{{"_id", 5}}},
             {"max", bp::D{{"_id", 9}}},
             {"hint", one},
             {"filter", rangeCond(5, 9)}}},
      // The upper bound left to the neighbouring partition (a destination whose _id is unique only per shard).
      {"range without its upper bound", makePartition(ctx, 5, "$s"), {}, {}, {},
       bp::D{{"filter", rangeCond(5, "$s", "$lt")}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp::D cmd =
        c.p->FindCmd(WithFlags(ctx, c.flags), "cur", bp::Timestamp{5, 6}, c.filter, c.batch, c.excludeUpper);
    // Canonical Extended JSON tells 32-bit from 64-bit numbers and keeps field order, so this pins
    // the exact command and not just an equivalent one.
    EXPECT_EQ(JSON(cmd), JSON(head(c.rest)));
  }
}

TEST_F(PartitionCommandTest, DeleteCommandsByVersionFlags) {
  const opcontext::C ctx = lc.Make();
  // The delete names the destination collection's UUID, passed in separately, because the
  // partition itself carries the source's.
  const quarnlib::uuid::UUID dst = quarnlib::uuid::New();
  const bp::D hint{{"_id", 1}};
  struct Case {
    const char* name;
    std::set<GlobalVersionFlag> flags;
    bp::Any lower, upper;
    bp::D statement;
    copy::partitions::Partition::DeleteOptions opts{};
  };
  // A destination whose _id is unique only per shard deletes all the partition may have written: its upper
  // bound too when it reads it, and mixed-type ranges by expression also before 5.0.
  const copy::partitions::Partition::DeleteOptions whole{.includeUpper = true, .mixedTypesByExpr = true};
  const copy::partitions::Partition::DeleteOptions byExpr{.includeUpper = false, .mixedTypesByExpr = true};
  // By default the upper bound is excluded with $lt, and limit 0 removes every match. Under the
  // mixed-type flag the range turns into plain comparisons, unless mixedTypesByExpr is set and the
  // bounds differ in type: 1 to "$s" stays an expression, while 1 to 4 does not. The single
  // document 4 to 4 needs includeUpper, as $gte 4 with $lt 4 matches nothing.
  const std::vector<Case> cases = {
      {"expression form with hint", {}, 1, "$s", bp::D{{"q", rangeCond(1, "$s", "$lt")}, {"limit", 0}, {"hint", hint}}},
      {"no hint on older destinations", {GlobalVersionFlag::HintInPartitionDeletionNotSupported}, 1, 4,
       bp::D{{"q", rangeCond(1, 4, "$lt")}, {"limit", 0}}},
      {"plain comparisons before 5.0", {GlobalVersionFlag::MixedTypeIdsPartitionDeletionNotSupported}, 1, 4,
       bp::D{{"q", bp::D{{"$and", bp::A{bp::D{{"_id", bp::D{{"$gte", 1}}}}, bp::D{{"_id", bp::D{{"$lt", 4}}}}}}}},
             {"limit", 0},
             {"hint", hint}}},
      {"upper bound included", {}, 1, 4, bp::D{{"q", rangeCond(1, 4, "$lte")}, {"limit", 0}, {"hint", hint}}, whole},
      {"a single document", {}, 4, 4, bp::D{{"q", rangeCond(4, 4, "$lte")}, {"limit", 0}, {"hint", hint}}, whole},
      {"mixed types by expression before 5.0", {GlobalVersionFlag::MixedTypeIdsPartitionDeletionNotSupported}, 1,
       "$s", bp::D{{"q", rangeCond(1, "$s", "$lt")}, {"limit", 0}, {"hint", hint}}, byExpr},
      {"one type by plain comparisons before 5.0", {GlobalVersionFlag::MixedTypeIdsPartitionDeletionNotSupported}, 1,
       4,
       bp::D{{"q", bp::D{{"$and", bp::A{bp::D{{"_id", bp::D{{"$gte", 1}}}}, bp::D{{"_id", bp::D{{"$lte", 4}}}}}}}},
             {"limit", 0},
             {"hint", hint}},
       whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp::D cmd = makePartition(ctx, c.lower, c.upper)->DeleteCmd(WithFlags(ctx, c.flags), "dc", dst, c.opts);
    EXPECT_EQ(JSON(cmd), JSON(bp::D{{"delete", "dc"},
                                    {"collectionUUID", dst},
                                    {"ordered", false},
                                    {"deletes", bp::A{c.statement}}}));
  }
}

// The pair is total bytes, then copied bytes. Updates add up: 600 + 700 = 1300 exceeds the
// estimate of 1000, so the total becomes 1300, and 3 + 4 documents make 7.
TEST_F(PartitionCommandTest, StatisticsUnderTheirLock) {
  const opcontext::C ctx = lc.Make();
  PartitionPtr p = makePartition(ctx, 1, 2);
  EXPECT_EQ(p->GetPartitionStats(), std::make_pair(int64_t{1000}, int64_t{0}));
  p->UpdatePartitionStats(600, 3);
  EXPECT_EQ(p->GetPartitionStats(), std::make_pair(int64_t{1000}, int64_t{600}));
  p->UpdatePartitionStats(700, 4);  // past the estimate: the estimate follows
  EXPECT_EQ(p->GetPartitionStats(), std::make_pair(int64_t{1300}, int64_t{1300}));
  EXPECT_EQ(p->CopiedDocCount(), 7);
  // A reset clears the copied bytes and documents but keeps the raised total of 1300; it does not
  // go back to 1000.
  p->ResetPartitionStats();
  EXPECT_EQ(p->GetPartitionStats(), std::make_pair(int64_t{1300}, int64_t{0}));
  EXPECT_EQ(p->CopiedDocCount(), 0);
  p->UpdatePartitionStats(10, 1);
  // Reconciling sets the total to what was really copied, here from 1300 down to 10.
  p->ReconcilePartitionStats();
  EXPECT_EQ(p->GetPartitionStats(), std::make_pair(int64_t{10}, int64_t{10}));
}

TEST_F(PartitionCommandTest, TextAndLogForms) {
  const opcontext::C ctx = lc.Make();
  PartitionPtr p = makePartition(ctx, 1, "b");
  p->UpdatePartitionStats(5, 2);
  // Bounds appear as canonical Extended JSON, so the integer is spelled as a $numberInt object and
  // the string keeps its quotes. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(p->String(), fmt::format("{{ 'db': 'db', 'coll': 'c', 'collUUID': '{}', 'kelvaneID': 'A', 'lower': '{{\"$numberInt\":\"1\"}}', "
                                     "'upper': '\"b\"', 'phase': 'not started', 'isCapped': false, 'startedAtTs': "
                                     "{{1 1}}, 'finishedAtTs': {{1 1}}, 'copiedByteCount': 5, 'copiedDocCount': 2, "
                                     "'totalByteCount': 1000 }}",
                                     kSrcUUID.String()));
  lc.Mark();
  ctx.Logger().Info().Partition(*p).Msg("m");
  auto lines = lc.LinesWithMessage("m");
  ASSERT_EQ(lines.size(), 1u);
  // The log form nests the names under an inner partition object and writes bounds as JSON values,
  // not as quoted text. Unlike the string form it has no total byte count. The whole object is
  // compared, so an added or missing key fails, while key order does not matter.
  nlohmann::json want = {{"partition", {{"db", "db"}, {"coll", "c"}, {"collUUID", kSrcUUID.String()}}},
                         {"lower", {{"$numberInt", "1"}}},
                         {"upper", "b"},
                         {"phase", "not started"},
                         {"isCapped", false},
                         {"kelvaneID", "A"},
                         {"startedAtTs", {{"T", 1}, {"I", 1}}},
                         {"finishedAtTs", {{"T", 1}, {"I", 1}}},
                         {"byteCount", 5},
                         {"docCount", 2}};
  EXPECT_EQ(lines[0]["partition"], want) << lines[0].dump();
}

// _ids of every type that may be an _id, one of each, in the server's sort order.
std::vector<bp::Any> idsInOrder() {
  // The tests below choose bounds and expected results by position in this list, so an insertion
  // or a move shifts their numbers. -5, 2.5 and 7 differ in BSON type but sort together as
  // numbers. "$abc" is there to show that a leading dollar sign is taken literally.
  return {bp::MinKey{},
          bp::Null{},
          int32_t{-5},
          2.5,
          int64_t{7},
          "$abc",
          "b",
          bp::D{{"x", 1}},
          bp::Binary{0, {1, 2}},
          bp::ObjectID{},
          false,
          true,
          bp::DateTime(1000),
          bp::Timestamp{3, 4},
          bp::MaxKey{}};
}

class PartitionServerTest : public CopyTest {};

TEST_F(PartitionServerTest, RangesOverMixedTypesCoverEveryDocumentOnce) {
  const opcontext::C ctx = lc.Make();
  const std::vector<bp::Any> ids = idsInOrder();
  std::vector<bp::D> docs;
  // The position is stored in i, so a document can be recognized without comparing _ids of
  // different types.
  for (size_t i = 0; i < ids.size(); ++i) docs.push_back(bp::D{{"_id", ids[i]}, {"i", int32_t(i)}});
  Seed(*clusters->source, "db", "c", docs);
  const quarnlib::uuid::UUID uuid = UUIDOf(*clusters->source, "db", "c");
  // Six ranges over the fifteen _ids, most of them crossing types: 6 to 9 runs from "b" through
  // the embedded document and the binary to the ObjectID. Together they reach from MinKey to
  // MaxKey without a gap.
  const std::vector<size_t> bounds = {0, 2, 5, 6, 9, 13, 14};
  std::map<int, int> seen;
  // Cleared so that the first find examined at the end is one this loop sent.
  clusters->source->ClearReceived();
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    auto p = NewPartition(ctx, uuid, "A", rawOf(ids[bounds[b]]), Namespace{"db", "c"}, copy::partitions::PartitionNotStarted,
                          rawOf(ids[bounds[b + 1]]), false, kStart, 0);
    // A batch size of 2 is smaller than ranges such as positions 2 to 5, which hold four
    // documents, so the cursor has to fetch further batches.
    auto [cursor, err] = source.Database("db").RunCommandCursor(ctx, p->FindCmd(ctx, "c", kStart, {}, 2));
    ASSERT_FALSE(err) << err.Error();
    while (cursor->Next(ctx.Context())) seen[cursor->Current.Lookup("i").Int32()]++;
    ASSERT_FALSE(cursor->Err());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // A find includes both its bounds, so the inner bounds 2, 5, 6, 9 and 13 are read by two
    // neighbouring partitions and counted twice. The outermost two, 0 and 14, are not shared. Code
    // that consumes these finds has to expect such repeats.
    const bool shared = std::find(bounds.begin() + 1, bounds.end() - 1, i) != bounds.end() - 1;
    EXPECT_EQ(seen[int(i)], shared ? 2 : 1) << "document " << i;
  }
  // The server saw the read concern, the cursor option and the batch size.
  auto finds = clusters->source->Received("find");
  ASSERT_FALSE(finds.empty());
  quarn::bson::Raw first(std::vector<uint8_t>(finds[0].body.begin(), finds[0].body.end()));
  EXPECT_EQ(first.Lookup("readConcern", "level").StringValue(), "majority");
  EXPECT_TRUE(first.Lookup("noCursorTimeout").Boolean());
  EXPECT_EQ(first.Lookup("batchSize").Int32(), 2);
}

TEST_F(PartitionServerTest, SingleDocumentAndCappedFinds) {
  const opcontext::C ctx = lc.Make();
  // "x" and 1 are there to be missed: the find for "$x" must return that string alone and not
  // treat it as a path.
  Seed(*clusters->source, "db", "c", {bp::D{{"_id", "$x"}}, bp::D{{"_id", 1}}, bp::D{{"_id", "x"}}});
  // The find names the collection by its UUID too: the partition carries the collection's own.
  auto single = NewPartition(ctx, UUIDOf(*clusters->source, "db", "c"), "A", rawOf("$x"), Namespace{"db", "c"},
                             copy::partitions::PartitionNotStarted, rawOf("$x"), false, kStart, 0);
  auto [cursor, err] = source.Database("db").RunCommandCursor(ctx, single->FindCmd(ctx, "c", kStart, {}, {}));
  ASSERT_FALSE(err) << err.Error();
  std::vector<std::string> got;
  while (cursor->Next(ctx.Context())) got.push_back(cursor->Current.String());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], JSON(bp::D{{"_id", "$x"}}));

  ASSERT_FALSE(clusters->source->RawClient().value()->Database("db").RunCommand(
      bg(), bp::D{{"create", "capped"}, {"capped", true}, {"size", int64_t{1} << 20}}).Err());
  // Inserted out of _id order, so that natural order and _id order give different results.
  Seed(*clusters->source, "db", "capped", {bp::D{{"_id", 3}}, bp::D{{"_id", 1}}, bp::D{{"_id", 2}}});
  // Uses the real UUID with MinKey and MaxKey, the same bounds PartitionCollection gives a capped
  // collection.
  auto cp = NewPartition(ctx, UUIDOf(*clusters->source, "db", "capped"), "A", minKey(), Namespace{"db", "capped"},
                         copy::partitions::PartitionNotStarted, maxKey(), true, kStart, 0);
  auto [ccur, cerr] = source.Database("db").RunCommandCursor(ctx, cp->FindCmd(ctx, "capped", kStart, {}, {}));
  ASSERT_FALSE(cerr) << cerr.Error();
  std::vector<int> order;
  while (ccur->Next(ctx.Context())) order.push_back(ccur->Current.Lookup("_id").Int32());
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));  // natural order, not _id order
}

TEST_F(PartitionServerTest, DeleteRemovesTheRangeUpToTheUpperBound) {
  const opcontext::C ctx = lc.Make();
  const std::vector<bp::Any> ids = idsInOrder();
  std::vector<bp::D> docs;
  for (size_t i = 0; i < ids.size(); ++i) docs.push_back(bp::D{{"_id", ids[i]}, {"i", int32_t(i)}});
  Seed(*clusters->destination, "db", "d", docs);
  const quarnlib::uuid::UUID dstUUID = UUIDOf(*clusters->destination, "db", "d");
  // From a number to a binary: numbers, strings and the document go; the binary (upper bound) stays.
  auto p = makePartition(ctx, int32_t{-5}, bp::Binary{0, {1, 2}});
  // Sent without version flags, so the range is an expression; it has to be, since it crosses
  // types. The partition's made-up source UUID does no harm, because the command uses dstUUID.
  auto res = destination.Database("db").RunCommand(ctx, p->DeleteCmd(ctx, "d", dstUUID));
  auto raw = res.Raw();
  ASSERT_TRUE(raw.second == nullptr) << raw.second.Error();
  // Positions 2 to 7 of idsInOrder: three numbers, two strings and the embedded document.
  EXPECT_EQ(raw.first.Lookup("n").AsInt64(), 6);
  std::vector<std::string> left = All(*clusters->destination, "db", "d");
  ASSERT_EQ(left.size(), ids.size() - 6);
  // Positions 0 and 1 lie below the range, so the third document left is number 8, the binary.
  EXPECT_NE(left[2].find(R"("i": {"$numberInt":"8"})"), std::string::npos) << left[2];  // the upper bound stays
  // Takes the last delete received, to show that the _id hint really reaches the server.
  auto deletes = clusters->destination->Received("delete");
  ASSERT_FALSE(deletes.empty());
  quarn::bson::Raw sent(std::vector<uint8_t>(deletes.back().body.begin(), deletes.back().body.end()));
  EXPECT_EQ(sent.Lookup("deletes").Array().Index(0).Value().Document().Lookup("hint", "_id").AsInt64(), 1);
}

TEST_F(PartitionServerTest, PersistReplacesByIdAndReadsBack) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(copy::partitions::CreatePartitionColl(ctx, destination, retryer));
  PartitionPtr p = makePartition(ctx, bp::MinKey{}, "$m");
  // Stored once as created and again after the changes. Source UUID, owner and lower bound form
  // the _id and stay the same, so the second write replaces the first and one document remains.
  ASSERT_FALSE(p->Persist(ctx, retryer, destination));
  p->Phase = copy::partitions::PartitionInProgress;
  p->StartedAtTs = bp::Timestamp{9, 2};
  // 2000 bytes exceed the estimate of 1000, so the stored total is expected to be 2000 as well.
  p->UpdatePartitionStats(2000, 5);
  ASSERT_FALSE(p->Persist(ctx, retryer, destination));
  auto stored = All(*clusters->destination, ctx.GetMetadataDBName(), "partitions");
  ASSERT_EQ(stored.size(), 1u);
  // The finished time is still {1, 1} from creation, as the test moved only the phase, the start
  // and the statistics. Byte and document counts are stored as 64-bit integers.
  const std::string want = JSON(bp::D{{"_id", bp::D{{"srcUUID", kSrcUUID}, {"id", "A"}, {"lowerBound", bp::MinKey{}}}},
                                      {"namespace", bp::D{{"db", "db"}, {"coll", "c"}}},
                                      {"partitionPhase", "in progress"},
                                      {"upperBound", "$m"},
                                      {"isCapped", false},
                                      {"startedAtTs", bp::Timestamp{9, 2}},
                                      {"finishedAtTs", bp::Timestamp{1, 1}},
                                      {"copiedByteCount", int64_t{2000}},
                                      {"totalByteCount", int64_t{2000}},
                                      {"docCount", int64_t{5}}});
  EXPECT_EQ(stored[0], want);

  auto [mine, err] = copy::partitions::GetAssignedPartitions(ctx, "A", retryer, destination);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(mine.size(), 1u);
  // The string form contains names, bounds, phase, times and counts, so equal strings mean that
  // these survived the round trip.
  EXPECT_EQ(mine[0]->String(), p->String());
  EXPECT_EQ(mine[0]->Key.Lower.Type, quarn::bson::bsontype::Type::MinKey);
  // An owner with no partitions gets an empty list and no error.
  auto [theirs, terr] = copy::partitions::GetAssignedPartitions(ctx, "B", retryer, destination);
  ASSERT_FALSE(terr);
  EXPECT_TRUE(theirs.empty());
}

TEST_F(PartitionServerTest, CountsAndBulkPersist) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(copy::partitions::CreatePartitionColl(ctx, destination, retryer));
  // Counting an empty collection gives two zeros and no error.
  auto [none, nerr] = copy::partitions::GetNumPartitions(ctx, destination, retryer, "A");
  ASSERT_FALSE(nerr) << nerr.Error();
  EXPECT_EQ(std::make_pair(none.ForAllKelvanes, none.ForCurrentKelvane), std::make_pair(int64_t{0}, int64_t{0}));

  // Cleared here so that the insert counts below belong to the two bulk calls alone.
  clusters->destination->ClearReceived();
  copy::partitions::Partitions empty;
  // An empty list succeeds without sending an insert.
  ASSERT_FALSE(empty.Persist(ctx, destination));
  EXPECT_TRUE(clusters->destination->Received("insert").empty());

  // The lower bounds 1, 5 and 9 keep the three _ids distinct. One belongs to A and two to B, which
  // gives the 3 and 2 expected below.
  copy::partitions::Partitions list({makePartition(ctx, 1, 5, false, "A"), makePartition(ctx, 5, 9, false, "B"),
                               makePartition(ctx, 9, 12, false, "B")});
  ASSERT_FALSE(list.Persist(ctx, destination));
  // The three partitions travel in a single insert command.
  EXPECT_EQ(clusters->destination->Received("insert").size(), 1u);
  auto [n, err] = copy::partitions::GetNumPartitions(ctx, destination, retryer, "B");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(std::make_pair(n.ForAllKelvanes, n.ForCurrentKelvane), std::make_pair(int64_t{3}, int64_t{2}));
  // For an owner with no partitions the overall count is still 3 and its own is 0.
  auto [c, cerr] = copy::partitions::GetNumPartitions(ctx, destination, retryer, "C");
  ASSERT_FALSE(cerr);
  EXPECT_EQ(std::make_pair(c.ForAllKelvanes, c.ForCurrentKelvane), std::make_pair(int64_t{3}, int64_t{0}));
  // A second insert of the same partitions fails on their _ids: the guard's transaction sees the failure.
  EXPECT_TRUE(list.Persist(ctx, destination));
}

TEST_F(PartitionServerTest, IndexesCreatedOnceAndConflictsTakenAsExisting) {
  const opcontext::C ctx = lc.Make();
  ASSERT_FALSE(copy::partitions::CreatePartitionColl(ctx, destination, retryer));
  // An index of the first name with other keys conflicts with ours.
  auto coll = clusters->destination->RawClient().value()->Database(ctx.GetMetadataDBName()).Collection("partitions");
  // Same name but other keys, so the server cannot create the expected index under that name. This
  // must be in place before CreatePartitionIndexes runs.
  ASSERT_TRUE(coll.Indexes()
                  .CreateOne(bg(), quarn::IndexModel{bp::D{{"x", 1}},
                                                     std::make_shared<const quarn::options::IndexOptions>(
                                                         quarn::options::Index().SetName("partitionPhase_1_startedAtTs_1"))})
                  .ok());
  lc.Mark();
  // The conflict is logged and not returned as an error, so a caller cannot tell from the result
  // that the index there has other keys.
  ASSERT_FALSE(copy::partitions::CreatePartitionIndexes(ctx, destination, retryer));
  EXPECT_EQ(lc.LinesWithMessage("Partition index on the 'partitionPhase' and 'startedAtTs' fields already exists. "
                                "Continuing with sync operations.")
                .size(),
            1u);
  // A repeated call, when the names are all taken, must succeed too.
  ASSERT_FALSE(copy::partitions::CreatePartitionIndexes(ctx, destination, retryer));
  auto specs = coll.Indexes().ListSpecifications(bg());
  ASSERT_TRUE(specs.ok());
  std::set<std::string> names;
  for (const auto& s : *specs) names.insert(s.Name);
  // Finding the other two names shows that the conflict on the first index did not stop the rest
  // from being created. Names are compared here, not keys.
  EXPECT_EQ(names, (std::set<std::string>{"_id_", "partitionPhase_1_startedAtTs_1", "partitionPhase_1_finishedAtTs_-1",
                                          "_id.srcUUID_1__id.lowerBound_1"}));
}

TEST(PartitionSummaries, BytesAndCopiedCollections) {
  access::testing::LoggedCtx lc;
  const opcontext::C ctx = lc.Make();
  // No partitions give zeros for both summaries.
  EXPECT_EQ(copy::partitions::GetTotalAndCopiedColls({}), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(copy::partitions::GetByteStatsDuringCollectionCopy({}), std::make_pair(int64_t{0}, int64_t{0}));
  PartitionPtr a1 = makePartition(ctx, 1, 2, false, "A", "a");
  PartitionPtr a2 = makePartition(ctx, 2, 3, false, "A", "a");
  PartitionPtr b1 = makePartition(ctx, 1, 2, false, "A", "b");
  // Same names, another UUID: still the collection "db.b".
  PartitionPtr b2 = NewPartition(ctx, quarnlib::uuid::New(), "A", rawOf(2), Namespace{"db", "b"},
                                 copy::partitions::PartitionDone, rawOf(3), false, kStart, 1000);
  // A collection counts as copied when its partitions are all done. b qualifies, since b2 was
  // created as done; a does not, because a2 is still not started.
  a1->Phase = copy::partitions::PartitionDone;
  b1->Phase = copy::partitions::PartitionDone;
  // 1500 exceeds a2's estimate of 1000 and raises its total to 1500.
  a2->UpdatePartitionStats(1500, 1);
  // Two collections, one of them copied: partitions are grouped by database and collection name,
  // so b2's different UUID does not make a third.
  EXPECT_EQ(copy::partitions::GetTotalAndCopiedColls({a1, a2, b1, b2}), std::make_pair(int64_t{2}, int64_t{1}));
  // The total is 1000 + 1500 + 1000 + 1000 = 4500. Copied bytes come from the statistics and not
  // from the phase, so the finished a1, b1 and b2 add nothing and a2 gives the 1500.
  EXPECT_EQ(copy::partitions::GetByteStatsDuringCollectionCopy({a1, a2, b1, b2}),
            std::make_pair(int64_t{4500}, int64_t{1500}));
}

}  // namespace
}  // namespace kelvane::copy::testing

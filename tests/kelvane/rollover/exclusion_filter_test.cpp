// The oplog-rollover exclusion filter: unfinished partitions merged into ranges per collection, the filter
// document and what it lets through a real change stream, the read of every instance's partitions, the worst-case
// filter of a partition list, and the change stream filter's size check built on it.
#include "kelvane/rollover/exclusion_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/rollover/filter_size.h"
#include "quarn-driver/options/readoptions.h"
#include "tests/kelvane/copy/copy_fixture.h"

namespace kelvane::copy::testing {
namespace {

using rollover::CompressedIDRange;
using copy::partitions::Namespace;
using rollover::ORRExclusionEntry;
using rollover::ORRExclusionFilter;
using copy::partitions::PartitionPtr;

// Encodes one value by marshalling it as the only field of a document and looking that field up
// again. The bytes are copied into an owning value because the looked-up view points into the
// local document, which is gone when the function returns.
quarn::bson::RawValue orrRaw(const bp::Any& v) {
  quarn::bson::Raw raw(quarn::bson::Marshal(bp::D{{"v", v}}).value());
  auto val = raw.LookupErr("v").value();
  return quarn::bson::RawValue::Owning(val.Type, std::vector<uint8_t>(val.Value.begin(), val.Value.end()));
}

const bp::Timestamp kORRStart{1, 1};

// Builds a partition of database "db" with both bounds encoded by orrRaw. Only the bounds, the
// phase, the collection and the owning instance vary; the start timestamp and the remaining
// arguments are the same for each partition, so no test result hangs on them.
PartitionPtr orrPartition(const opcontext::C& ctx, const quarnlib::uuid::UUID& uuid, const std::string& coll,
                          const bp::Any& lower, const bp::Any& upper, const copy::partitions::PartitionPhase& ph,
                          const std::string& owner = "A") {
  return copy::partitions::NewPartition(ctx, uuid, owner, orrRaw(lower), Namespace{"db", coll}, ph, orrRaw(upper), false,
                                  kORRStart, 1000);
}

// The ranges of an entry as Extended JSON: [[lower, upper], ...].
std::string rangesJSON(const std::vector<rollover::CompressedIDRange>& ranges) {
  bp::A list;
  for (const rollover::CompressedIDRange& r : ranges) list.push_back(bp::A{r.Lower, r.Upper});
  return JSON(bp::D{{"r", list}});
}
// The expected side of rangesJSON. It must wrap its list in the same "r" field, since the tests
// compare the two texts. Encoded bounds and plain values are thereby compared without converting
// one into the other.
std::string wantRangesJSON(const std::vector<std::pair<bp::Any, bp::Any>>& ranges) {
  bp::A list;
  for (const auto& [lower, upper] : ranges) list.push_back(bp::A{lower, upper});
  return JSON(bp::D{{"r", list}});
}

// Two source UUIDs in the order the server sorts them (same length and subtype: by bytes).
std::pair<quarnlib::uuid::UUID, quarnlib::uuid::UUID> orderedUUIDs() {
  // New UUIDs come in no useful order, so they are swapped when needed. Tests that expect entry 0
  // to belong to the first UUID rely on this.
  quarnlib::uuid::UUID a = quarnlib::uuid::New();
  quarnlib::uuid::UUID b = quarnlib::uuid::New();
  if (b < a) std::swap(a, b);
  return {a, b};
}

// Needs no server: these tests call the filter functions directly and look only at their results
// and at the log lines of lc.
class ORRFilterUnitTest : public ::testing::Test {
 protected:
  access::testing::LoggedCtx lc;
};

// A run of neighbouring unfinished partitions becomes one range, and a done partition ends the
// run. In the first case the partitions at 1 and 2 join into [10, 30], the done one at 3 closes
// that range, and the one at 4 opens [40, 50].
TEST_F(ORRFilterUnitTest, UnfinishedPartitionsMergeIntoRangesThatDonePartitionsSplit) {
  const opcontext::C ctx = lc.Make();
  const quarnlib::uuid::UUID uuid = quarnlib::uuid::New();
  const std::string D = copy::partitions::PartitionDone;
  const std::string N = copy::partitions::PartitionNotStarted;
  const std::string P = copy::partitions::PartitionInProgress;
  struct Case {
    const char* name;
    std::vector<std::string> phases;  // of the partitions [0,10] [10,20] [20,30] ...
    // When false, no entry at all is expected for the collection, rather than an entry with an
    // empty range list; ranges is then not read.
    bool hasEntry;
    std::vector<std::pair<bp::Any, bp::Any>> ranges;
  };
  const std::vector<Case> cases = {
      {"done, not started, in progress, done, not started", {D, N, P, D, N}, true, {{10, 30}, {40, 50}}},
      {"all done", {D, D, D}, false, {}},
      {"all not started", {N, N, N, N}, true, {{0, 40}}},
      {"unfinished at both ends", {P, D, D, P}, true, {{0, 10}, {30, 40}}},
      {"one unfinished partition", {N}, true, {{0, 10}}},
      {"alternating", {N, D, P, D, N}, true, {{0, 10}, {20, 30}, {40, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PartitionPtr> group;
    for (size_t i = 0; i < c.phases.size(); ++i) {
      // Each upper bound equals the next lower bound, as in [10, 20] and [20, 30], so neighbours
      // can be merged without a gap. The casts give the bounds the same integer type as the
      // literals in the table.
      group.push_back(orrPartition(ctx, uuid, "c", int32_t(i * 10), int32_t(i * 10 + 10), c.phases[i]));
    }
    auto entries = rollover::createExclusionEntries(ctx, {group});
    // An assertion that stops the test here, because the checks below index entries[0].
    ASSERT_EQ(entries.size(), c.hasEntry ? 1u : 0u);
    if (!c.hasEntry) continue;
    EXPECT_EQ(entries[0].SrcCollUUID, uuid);
    EXPECT_EQ(entries[0].SrcNamespace, (Namespace{"db", "c"}));
    EXPECT_EQ(rangesJSON(entries[0].CompressedIDRanges), wantRangesJSON(c.ranges));
  }
}

// Follows a flat, sorted list through both steps: grouping by source UUID, then merging inside
// each group. The bounds are integers, strings and doubles in turn, so neither step may depend on
// one _id type.
TEST_F(ORRFilterUnitTest, PartitionsAreGroupedPerCollectionAndCounted) {
  const opcontext::C ctx = lc.Make();
  auto [u1, u2] = orderedUUIDs();
  // Not ordered against the other two. The list is handed over directly and the expected groups
  // follow its order, so it is enough that partitions with equal UUIDs stand next to each other.
  const quarnlib::uuid::UUID u3 = quarnlib::uuid::New();
  const std::vector<PartitionPtr> sorted = {
      orrPartition(ctx, u1, "a", 0, 5, copy::partitions::PartitionNotStarted),
      orrPartition(ctx, u1, "a", 5, 9, copy::partitions::PartitionInProgress),
      orrPartition(ctx, u2, "b", "k", "m", copy::partitions::PartitionDone),
      orrPartition(ctx, u3, "c", 1.5, 2.5, copy::partitions::PartitionDone),
      orrPartition(ctx, u3, "c", 2.5, 3.5, copy::partitions::PartitionNotStarted),
  };
  // The finished collection still forms a group of its own here. It is dropped only in the next
  // step, when the entries are created.
  auto groups = rollover::unflattenSortedPartitionsByCollection(sorted);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[1].size(), 1u);
  EXPECT_EQ(groups[2].size(), 2u);

  auto entries = rollover::createExclusionEntries(ctx, groups);
  // The collection whose only partition is done has no entry; the others keep their first partition's identity.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].SrcCollUUID, u1);
  EXPECT_EQ(entries[0].SrcNamespace.Coll, "a");
  EXPECT_EQ(rangesJSON(entries[0].CompressedIDRanges), wantRangesJSON({{0, 9}}));
  // Collection "b" leaves no gap in the result, so the entry of "c" moves up to index 1.
  EXPECT_EQ(entries[1].SrcCollUUID, u3);
  EXPECT_EQ(rangesJSON(entries[1].CompressedIDRanges), wantRangesJSON({{2.5, 3.5}}));
  // The three unfinished partitions are two of "a" and one of "c". The two predicates are [0, 9]
  // and [2.5, 3.5], so the line counts partitions before merging and ranges after it.
  EXPECT_EQ(lc.LinesWithMessage("Combined 3 total unfinished partitions into 2 total predicates for partition filter.")
                .size(),
            1u);
}

// Pins the exact filter document, field order included, for both ways of naming a collection, and
// then what an empty filter contributes.
TEST_F(ORRFilterUnitTest, FilterDocumentByCollectionUUIDOrByNamespace) {
  const opcontext::C ctx = lc.Make();
  const quarnlib::uuid::UUID uuid = quarnlib::uuid::New();
  const rollover::ORRExclusionFilter filter(
      {rollover::ORRExclusionEntry{uuid,
                         Namespace{"db", "c"},
                         {rollover::CompressedIDRange{orrRaw(1), orrRaw(4)}, rollover::CompressedIDRange{orrRaw("x"), orrRaw("z")}}}});
  // The expected predicate for one range. Both comparisons are strict, so a document whose _id
  // equals a bound is not excluded by that range. $literal keeps a bound from being evaluated as
  // an expression, which would happen to a string that starts with a dollar sign.
  auto range = [](const bp::Any& lower, const bp::Any& upper) {
    return bp::D{
        {"$and", bp::A{bp::D{{"$expr", bp::D{{"$gt", bp::A{"$documentKey._id", bp::D{{"$literal", lower}}}}}}},
                       bp::D{{"$expr", bp::D{{"$lt", bp::A{"$documentKey._id", bp::D{{"$literal", upper}}}}}}}}}};
  };
  // An event is rejected when it belongs to the collection and its _id lies in at least one of the
  // ranges. The $nor turns that match into an exclusion, so events of other collections pass
  // whatever their _id is.
  auto want = [&](bp::D collPredicate) {
    return JSON(bp::D{
        {"$and",
         bp::A{bp::D{{"$nor", bp::A{bp::D{{"$and", bp::A{collPredicate,
                                                         bp::D{{"$or", bp::A{range(1, 4), range("x", "z")}}}}}}}}}}}});
  };
  EXPECT_EQ(JSON(filter.CreateMatchStageForOplogRolloverResilience(ctx)), want(bp::D{{"collectionUUID", uuid}}));
  // Sources older than 6.0 name the collection: "db" before "coll".
  const opcontext::C old = WithFlags(ctx, {versionflags::GlobalVersionFlag::UseNamespaceOverUUID});
  // The order of the two fields matters beyond the text comparison: an equality match on an
  // embedded document also compares field order.
  EXPECT_EQ(JSON(filter.CreateMatchStageForOplogRolloverResilience(old)),
            want(bp::D{{"ns", bp::D{{"db", "db"}, {"coll", "c"}}}}));

  const rollover::ORRExclusionFilter empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.CreateMatchStageForOplogRolloverResilience(ctx).empty());
  EXPECT_FALSE(filter.IsEmpty());
  // An empty exclusion filter adds nothing to the change stream filter.
  EXPECT_FALSE(replay::stream::CreateChangeStreamFilter(ctx, nullptr, &empty).has_value());
  // With a non-empty exclusion filter the result has a value even though the other filter argument
  // is null, so the exclusion alone is enough to produce a change stream filter.
  auto joined = replay::stream::CreateChangeStreamFilter(ctx, nullptr, &filter);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->HasORRExclusionFilter());
}

// The worst case per collection is bounded by copiers times instances and by half the partitions,
// rounded down, plus one; the smaller number wins. Merging neighbours leaves at most every second
// partition as a separate range, so the second bound is never too low. For 10 partitions and 8
// copiers it is min(8, 6) = 6, and for 9 partitions with 2 copiers on 2 instances min(4, 5) = 4.
TEST_F(ORRFilterUnitTest, LargestFilterKeepsTheLongestLowerBoundsPerCollection) {
  const opcontext::C ctx = lc.Make();
  struct Case {
    const char* name;
    size_t numPartitions;
    int numParallelPartitions;
    int numKelvanes;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"9 partitions, 4 copiers", 9, 4, 1, 4},
      {"3 partitions, 4 copiers: half plus one", 3, 4, 1, 2},
      {"9 partitions, 2 copiers on each of 2 instances", 9, 2, 2, 4},
      {"one partition", 1, 4, 1, 1},
      {"10 partitions, 8 copiers: half plus one", 10, 8, 1, 6},
      {"9 partitions, 1 copier", 9, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [u1, u2] = orderedUUIDs();
    // Lower bounds of lengths that differ per partition and are not in length order; phases do not matter.
    std::vector<PartitionPtr> list;
    std::vector<std::string> bounds;
    for (size_t i = 0; i < c.numPartitions; ++i) {
      // The lengths run 1, 9, 4, 12, 7, 15, 10, 18, 13, 21. No two are equal, so sorting by length
      // has one possible result, and each bound has its own letter, so a wrong pick shows in the
      // text.
      bounds.push_back(std::string(1 + (i * 7) % 13 + i, 'a' + char(i)));
      list.push_back(orrPartition(ctx, u1, "a", bounds.back(), "zz", copy::partitions::PartitionDone));
    }
    // A second collection with a single partition shows that the limit applies to each collection
    // separately: it keeps its one bound however many the first collection contributes.
    list.push_back(orrPartition(ctx, u2, "b", int32_t{1}, int32_t{2}, copy::partitions::PartitionNotStarted));
    rollover::ORRExclusionFilter f =
        rollover::CreateLargestPossibleORRExclusionFilter(ctx, list, c.numParallelPartitions, c.numKelvanes);
    ASSERT_EQ(f.Entries.size(), 2u);
    EXPECT_EQ(f.Entries[0].SrcCollUUID, u1);
    // Longest first, the order expected in the filter. With 9 partitions and 4 copiers the bounds
    // of lengths 18, 15, 13 and 12 are kept.
    std::sort(bounds.begin(), bounds.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::vector<std::pair<bp::Any, bp::Any>> want;
    // The lower bound stands on both sides of the range. The real upper bound "zz" does not
    // appear, nor does the 2 of the second collection below.
    for (size_t i = 0; i < c.want; ++i) want.push_back({bounds[i], bounds[i]});
    EXPECT_EQ(rangesJSON(f.Entries[0].CompressedIDRanges), wantRangesJSON(want));
    EXPECT_EQ(rangesJSON(f.Entries[1].CompressedIDRanges), wantRangesJSON({{1, 1}}));
  }
  // No partitions means no collections, so the filter has no entries rather than an error.
  EXPECT_TRUE(rollover::CreateLargestPossibleORRExclusionFilter(ctx, {}, 4, 1).IsEmpty());
}

// Runs the filter against real clusters: the filter document in a change stream on the source, and
// the partition read on the destination.
class ORRFilterOnServer : public CopyTest {
 protected:
  // The _ids of the inserts on db.c and db.d that pass the filter, in stream order ("c:1", "d:5", ...).
  std::vector<std::string> passedInserts(const opcontext::C& ctx, const bp::D& filter) {
    quarn::options::ChangeStreamOptions opts;
    // Expanded events carry the collectionUUID field, which the filter matches on unless it names
    // collections by namespace.
    opts.SetShowExpandedEvents(true);
    // The stream is opened before the inserts below, so they reach it without a start time, and
    // older documents do not appear.
    auto [stream, err] = source.Watch(ctx, replay::stream::Pipeline{bp::D{{"$match", filter}}}, {opts});
    EXPECT_FALSE(err) << err.Error();
    std::vector<std::string> out;
    if (err) return out;
    std::vector<bp::D> docs;
    for (int32_t i = 1; i <= 8; ++i) docs.push_back(bp::D{{"_id", i}});
    Seed(*clusters->source, "db", "c", docs);
    Seed(*clusters->source, "db", "d", {bp::D{{"_id", 5}}});
    // A new sentinel document each time: its insert ends the read.
    Seed(*clusters->source, "zzend", "x", {bp::D{{"_id", ++sentinels}}});
    // The database is checked before documentKey is read, so any event on "zzend" ends the loop,
    // even one that has no document key. The exclusion filter must therefore let events of that
    // database through, or the loop would go on waiting.
    while (stream->Next(bg())) {
      const quarn::bson::Raw ev = stream->Current;
      const std::string coll = ev.Lookup("ns", "coll").StringValue();
      if (ev.Lookup("ns", "db").StringValue() == "zzend") break;
      out.push_back(coll + ":" + std::to_string(ev.Lookup("documentKey", "_id").Int32()));
    }
    // The loop also ends when Next returns false, so a stream failure is told apart here from a
    // normal end.
    EXPECT_FALSE(stream->Err()) << stream->Err().Message();
    (void)stream->Close(bg());
    return out;
  }
  // Kept across calls because nothing clears zzend.x: the first call inserts _id 1 and the second
  // _id 2, where a repeated _id would collide with the stored document.
  int32_t sentinels = 0;
};

// Sends the same inserts through both forms of the filter and expects the same events to pass.
TEST_F(ORRFilterOnServer, EventsStrictlyInsideAnUnfinishedRangeAreExcluded) {
  // Creating both collections first gives the filter a UUID to name. It also keeps their create
  // events out of the stream, where the helper would look for an _id in documentKey. The _id 0
  // documents are older than the stream and so are not in the wanted list.
  Seed(*clusters->source, "db", "c", {bp::D{{"_id", 0}}});
  Seed(*clusters->source, "db", "d", {bp::D{{"_id", 0}}});
  const quarnlib::uuid::UUID uuid = UUIDOf(*clusters->source, "db", "c");
  // Of the ids 1 to 8 in db.c, 3 and 4 lie inside the first range and 7 inside the second. The
  // bounds 2, 5, 6 and 8 are outside and pass.
  const rollover::ORRExclusionFilter filter({rollover::ORRExclusionEntry{
      uuid, Namespace{"db", "c"}, {rollover::CompressedIDRange{orrRaw(2), orrRaw(5)}, rollover::CompressedIDRange{orrRaw(6), orrRaw(8)}}}});
  const std::vector<std::string> want = {"c:1", "c:2", "c:5", "c:6", "c:8", "d:5"};
  struct Case {
    const char* name;
    bool byNamespace;
  };
  for (const Case& c : {Case{"by collection UUID", false}, Case{"by namespace", true}}) {
    SCOPED_TRACE(c.name);
    opcontext::C ctx = lc.Make();
    if (c.byNamespace) ctx = WithFlags(ctx, {versionflags::GlobalVersionFlag::UseNamespaceOverUUID});
    EXPECT_EQ(passedInserts(ctx, filter.CreateMatchStageForOplogRolloverResilience(ctx)), want);
    // Empties both collections of the inserted documents so that the next case can insert the same
    // ids. The collections are not dropped, because the filter was built with the UUID of db.c and
    // a new collection would get another.
    for (const char* coll : {"c", "d"}) {
      ASSERT_TRUE(clusters->source->RawClient()
                      .value()
                      ->Database("db")
                      .Collection(coll)
                      .DeleteMany(bg(), bp::D{{"_id", bp::D{{"$gt", 0}}}})
                      .Err == nullptr);
    }
  }
}

// Stores the partitions of two instances, builds the filter from the destination, and checks both
// the merged result and the command that read them.
TEST_F(ORRFilterOnServer, TheFilterIsBuiltFromThePartitionsOfEveryInstance) {
  const opcontext::C ctx = lc.Make();
  auto [u1, u2] = orderedUUIDs();
  // Stored out of order and by two instances; the read sorts by source UUID, then lower bound.
  copy::partitions::Partitions stored({
      orrPartition(ctx, u2, "b", 20, 30, copy::partitions::PartitionNotStarted, "B"),
      orrPartition(ctx, u1, "a", 10, 20, copy::partitions::PartitionDone, "B"),
      orrPartition(ctx, u2, "b", 10, 20, copy::partitions::PartitionInProgress, "A"),
      orrPartition(ctx, u1, "a", 0, 10, copy::partitions::PartitionNotStarted, "A"),
      orrPartition(ctx, u1, "a", 20, 30, copy::partitions::PartitionInProgress, "A"),
      orrPartition(ctx, u2, "b", 0, 10, copy::partitions::PartitionDone, "B"),
  });
  ASSERT_FALSE(stored.Persist(ctx, destination));

  auto [filter, err] = rollover::CreateORRExclusionFilter(ctx, retryer, destination);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(filter.Entries.size(), 2u);
  EXPECT_EQ(filter.Entries[0].SrcCollUUID, u1);
  // In sorted order "a" is not started, done, in progress, so the middle partition splits it into
  // two ranges.
  EXPECT_EQ(rangesJSON(filter.Entries[0].CompressedIDRanges), wantRangesJSON({{0, 10}, {20, 30}}));
  EXPECT_EQ(filter.Entries[1].SrcCollUUID, u2);
  EXPECT_EQ(filter.Entries[1].SrcNamespace.Coll, "b");
  // The partitions [10, 20] of instance A and [20, 30] of instance B merge, so ownership does not
  // separate ranges. They were stored with the later one first, so this relies on the sort by
  // lower bound.
  EXPECT_EQ(rangesJSON(filter.Entries[1].CompressedIDRanges), wantRangesJSON({{10, 30}}));

  std::vector<uint8_t> keep;
  auto body = LastBody(*clusters->destination, "aggregate", &keep);
  std::vector<std::string> keys;
  auto elements = body.Elements();
  ASSERT_TRUE(elements.ok());
  for (auto& e : *elements) keys.emplace_back(e.Key());
  // Guards the range of four keys taken below. Only these leading fields are compared; later ones
  // may vary.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"aggregate", "pipeline", "allowDiskUse", "cursor"}));
  const quarn::bson::Raw sent(std::vector<uint8_t>(body.bytes().begin(), body.bytes().end()));
  // The pipeline sorts and does not select by phase. Done partitions have to be read as well,
  // because they are what splits the ranges of a collection.
  EXPECT_EQ(JSON(bp::D{{"p", sent.Lookup("pipeline")}}),
            JSON(bp::D{{"p", bp::A{bp::D{{"$sort", bp::D{{"_id.srcUUID", 1}, {"_id.lowerBound", 1}}}}}}}));

  // When every partition is done there is nothing to exclude.
  ASSERT_TRUE(clusters->destination->RawClient()
                  .value()
                  ->Database("kelvane_reserved_for_internal_use")
                  .Collection("partitions")
                  .UpdateMany(bg(), bp::D{}, bp::D{{"$set", bp::D{{"partitionPhase", "done"}}}})
                  .Err == nullptr);
  // The same read now finds six partitions, all done, and gives an empty filter without an error.
  auto [none, nerr] = rollover::CreateORRExclusionFilter(ctx, retryer, destination);
  ASSERT_FALSE(nerr) << nerr.Error();
  EXPECT_TRUE(none.IsEmpty());
}

// The stored document has a string where the partition key belongs and a number as its phase. The
// read must fail as a whole: skipping the document would leave its range out of the filter.
TEST_F(ORRFilterOnServer, APartitionThatDoesNotDecodeFailsTheRead) {
  const opcontext::C ctx = lc.Make();
  Seed(*clusters->destination, "kelvane_reserved_for_internal_use", "partitions",
       {bp::D{{"_id", "not a partition key"}, {"partitionPhase", 7}}});
  auto [filter, err] = rollover::CreateORRExclusionFilter(ctx, retryer, destination);
  ASSERT_TRUE(err);
  // Searching from position 0 makes this a prefix test, so the decoder's own detail after it is
  // free to change.
  EXPECT_EQ(err.Error().rfind("failed to get all sorted partitions: failed to decode partition", 0), 0u) << err.Error();
  EXPECT_TRUE(filter.IsEmpty());
}

// The check builds the worst-case filter of the given partitions and tests it only when an
// interval is set. The table varies the interval, the partition list and the dummy flag, and looks
// at the result and the log lines.
TEST_F(ORRFilterOnServer, TheSizeCheckRunsOnlyWithAnIntervalAndRefusesAFilterTooLarge) {
  opcontext::C ctx = lc.Make();
  state::metadata_gate::SyncedMetadata metadata;
  state::globalstate::Options gsOpts;
  // With one instance and the four parallel partitions set below, five partitions give min(4, 3) =
  // 3 ranges.
  gsOpts.Replicators = {state::globalstate::Replicator{"A"}};
  metadata.ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>(state::globalstate::New(gsOpts)));
  const quarnlib::uuid::UUID uuid = quarnlib::uuid::New();
  // Each bound is one letter repeated, from "a" to "e", so the bounds are distinct and all sort
  // below the upper bound "z". At 4 MiB the three kept bounds, each written twice, come to 24 MiB;
  // at 8 bytes they come to 48 bytes.
  auto withBounds = [&](size_t boundSize) {
    std::vector<PartitionPtr> list;
    for (int i = 0; i < 5; ++i) {
      list.push_back(orrPartition(ctx, uuid, "c", std::string(boundSize, char('a' + i)), "z", copy::partitions::PartitionDummy));
    }
    return list;
  };
  // Three of five 4 MiB bounds, each twice in the filter: more than a change stream can carry.
  const std::vector<PartitionPtr> huge = withBounds(4u << 20);
  const std::vector<PartitionPtr> small = withBounds(8);
  const quarnlib::option::Option<std::chrono::nanoseconds> interval =
      quarnlib::option::Some<std::chrono::nanoseconds>(std::chrono::seconds(10));
  // Set before the loop, since each case makes its context from lc there.
  lc.flags->NumParallelPartitions = 4;
  const std::string tooLarge = "migration size is too large and not compatible with Oplog Rollover Resilience: ";
  struct Case {
    const char* name;
    bool withInterval;
    // A pointer, so that the table does not copy the 20 MiB of bounds in the large list.
    const std::vector<PartitionPtr>* partitions;
    // Chooses between the two validation messages; the small list is accepted with either value.
    bool dummy;
    const char* logLine;  // null: no validation line
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no interval: nothing checked", false, &huge, true, nullptr, false},
      {"dummy partitions that fit", true, &small, true,
       "Validating ORR change stream filter size using dummy partitions.", false},
      {"actual partitions that fit", true, &small, false,
       "Validating ORR change stream filter size using actual partitions.", false},
      {"too large", true, &huge, false, "Validating ORR change stream filter size using actual partitions.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the log count afresh. Two cases expect the same message exactly once, which would
    // fail if earlier lines were still counted.
    lc.Mark();
    const rollover::ORRFilterSizeInputs in{c.withInterval ? interval : quarnlib::option::Option<std::chrono::nanoseconds>{},
                                 metadata, source};
    labelederror::LabeledError err = rollover::CheckORRChangeStreamFilterSize(lc.Make(), in, *c.partitions, c.dummy);
    EXPECT_EQ(bool(err), c.refused) << (err ? err.Error() : "");
    if (err) {
      EXPECT_EQ(err.Error().rfind(tooLarge, 0), 0u) << err.Error();
    }
    const std::vector<std::string> validating = {"Validating ORR change stream filter size using dummy partitions.",
                                                 "Validating ORR change stream filter size using actual partitions."};
    // Summing both messages and then checking the expected one shows that the other was not
    // logged.
    size_t lines = 0;
    for (const std::string& l : validating) lines += lc.LinesWithMessage(l).size();
    EXPECT_EQ(lines, c.logLine ? 1u : 0u);
    if (c.logLine) {
      EXPECT_EQ(lc.LinesWithMessage(c.logLine).size(), 1u);
    }
    EXPECT_EQ(lc.LinesWithMessage("Checking compatibility of migration size with Oplog Rollover Resilience.").size(),
              c.logLine ? 1u : 0u);
  }
  // With no partition and no namespace filter there is no change stream filter to check.
  lc.Mark();
  // An interval is given here, so it is the empty partition list that makes the check return
  // early, with no error and no log line.
  EXPECT_FALSE(rollover::CheckORRChangeStreamFilterSize(lc.Make(), {interval, metadata, source}, {}, false));
  EXPECT_TRUE(lc.LinesWithMessage("Checking compatibility of migration size with Oplog Rollover Resilience.").empty());
}

}  // namespace
}  // namespace kelvane::copy::testing

// The read options the sync's copy, refetch, verifier and partitioning send: find with noCursorTimeout, a
// $natural sort and $expr with $literal bounds; deletes with a hint; aggregate with a hint, allowDiskUse, $sample,
// {$match: {$sampleRate}} and $bucketAuto over _id; the feature compatibility version document.
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "testing/quarnsim/storage/compare.h"
#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

class ReadOptions : public TextSimTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TextSimTest::SetUp());
    // _ids of several types, inserted out of order: 3, 'b', 1, 'a', 2.
    run("db", "{insert: 'c', documents: [{_id: 3}, {_id: 'b'}, {_id: 1}, {_id: '$x'}, {_id: 2}]}");
    run("db", "{createIndexes: 'c', indexes: [{key: {v: 1}, name: 'v_1'}, {key: {h: 1}, name: 'h_1', hidden: true}]}");
  }
  std::string batch(const std::string& text) { return TextSimTest::batch("db", text); }
};

struct ReadCase {
  const char* command;
  const char* result;
};

TEST_F(ReadOptions, FindAsThePartitionCopyAndTheVerifierSendIt) {
  const std::vector<ReadCase> cases = {
      {"{find: 'c', sort: {$natural: 1}}", "[ { _id: 3 }, { _id: \"b\" }, { _id: 1 }, { _id: \"$x\" }, { _id: 2 } ]"},
      {"{find: 'c', sort: {$natural: -1}, noCursorTimeout: true}",
       "[ { _id: 2 }, { _id: \"$x\" }, { _id: 1 }, { _id: \"b\" }, { _id: 3 } ]"},
      // Inclusive bounds compared across types in the canonical order; a bound starting with $ is a literal.
      {"{find: 'c', filter: {$and: [{$expr: {$gte: ['$_id', {$literal: 2}]}}, {$expr: {$lte: ['$_id', {$literal: "
       "'$x'}]}}]}, readConcern: {level: 'majority', afterClusterTime: Timestamp(1, 1)}, noCursorTimeout: true}",
       "[ { _id: 3 }, { _id: \"$x\" }, { _id: 2 } ]"},
      {"{find: 'c', filter: {_id: {$eq: 'b'}}, noCursorTimeout: true}", "[ { _id: \"b\" } ]"},
      {"{find: 'c', filter: {_id: 1}, hint: {_id: 1}}", "[ { _id: 1 } ]"},
      {"{find: 'c', filter: {_id: 1}, hint: 'v_1'}", "[ { _id: 1 } ]"},
      {"{find: 'c', hint: 'h_1'}", "error 2"},
      {"{find: 'c', hint: {nope: 1}}", "error 2"},
      {"{find: 'c', sort: {$natural: 1, _id: 1}}", "error 2"},
      {"{find: 'c', noCursorTimeout: 'yes'}", "error 14"},
  };
  for (const ReadCase& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(batch(k.command), k.result);
  }
}

// noCursorTimeout keeps a cursor past the idle time-out, though not past its session's.
TEST(NoCursorTimeout, KeepsTheCursorUntilTheSessionWouldEnd) {
  base::FakeClock clock;
  StartOptions o = ReplSet();
  o.server.clock = &clock;
  o.server.cursorTimeout = std::chrono::minutes(10);
  o.server.logicalSessionTimeoutMinutes = 30;
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  RunText(c, "db", "{insert: 'c', documents: [{_id: 1}, {_id: 2}, {_id: 3}, {_id: 4}]}");
  auto open = [&](bool noTimeout) {
    return RenderAt(
        RunText(c, "db",
                std::string("{find: 'c', batchSize: 1, noCursorTimeout: ") + (noTimeout ? "true" : "false") + "}"),
        "cursor.id");
  };
  auto more = [&](const std::string& id) {
    Value r = RunText(c, "db", "{getMore: NumberLong(" + id + "), collection: 'c', batchSize: 1}");
    return RenderAt(r, "ok") == "1.0" ? std::string("ok") : "error " + RenderAt(r, "code");
  };
  std::string kept = open(true), plain = open(false);
  clock.Advance(std::chrono::minutes(20));
  EXPECT_EQ(more(plain), "error 43");
  EXPECT_EQ(more(kept), "ok");
  clock.Advance(std::chrono::minutes(29));
  EXPECT_EQ(more(kept), "ok") << "each use starts the idle time again";
  clock.Advance(std::chrono::minutes(30));
  EXPECT_EQ(more(kept), "error 43");
}

TEST_F(ReadOptions, DeleteOfARangeWithAHint) {
  const std::vector<ReadCase> cases = {
      {"{delete: 'c', ordered: false, deletes: [{q: {_id: 1}, limit: 0, hint: {nope: 1}}]}", "2"},
      {"{delete: 'c', ordered: false, deletes: [{q: {_id: 1}, limit: 0, hint: 'h_1'}]}", "2"},
      // Lower bound included, upper bound left for the next range.
      {"{delete: 'c', ordered: false, deletes: [{q: {$and: [{$expr: {$gte: ['$_id', {$literal: 2}]}}, {$expr: "
       "{$lt: ['$_id', {$literal: '$x'}]}}]}, limit: 0, hint: {_id: 1}}]}",
       "ok 2"},
      {"{delete: 'missing', deletes: [{q: {}, limit: 0, hint: {_id: 1}}]}", "ok 0"},
  };
  for (const ReadCase& k : cases) {
    SCOPED_TRACE(k.command);
    Value r = run("db", k.command);
    std::string got = r.get("writeErrors") ? RenderAt(r, "writeErrors.0.code") : "ok " + RenderAt(r, "n");
    EXPECT_EQ(got, k.result);
  }
  EXPECT_EQ(batch("{find: 'c'}"), "[ { _id: \"b\" }, { _id: 1 }, { _id: \"$x\" } ]");
}

TEST_F(ReadOptions, AggregateOuterBoundsWithAHint) {
  for (const auto& [order, bound] : std::vector<std::pair<const char*, const char*>>{{"1", "1"}, {"-1", "\"b\""}}) {
    SCOPED_TRACE(order);
    std::string cmd = std::string("{aggregate: 'c', pipeline: [{$sort: {_id: ") + order +
                      "}}, {$limit: 1}, {$project: {_id: 1}}], hint: {_id: 1}, allowDiskUse: true, cursor: {}}";
    EXPECT_EQ(batch(cmd), std::string("[ { _id: ") + bound + " } ]");
  }
  EXPECT_EQ(batch("{aggregate: 'c', pipeline: [{$count: 'n'}], hint: '_id_', cursor: {}}"), "[ { n: 5 } ]");
  EXPECT_EQ(batch("{aggregate: 'c', pipeline: [], hint: 'nope', cursor: {}}"), "error 2");
  EXPECT_EQ(batch("{aggregate: 'c', pipeline: [], allowDiskUse: 'yes', cursor: {}}"), "error 14");
}

class Sampling : public TextSimTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TextSimTest::SetUp());
    std::string docs;
    for (int i = 0; i < 200; ++i) docs += (i ? ", " : "") + std::string("{_id: ") + std::to_string(i) + "}";
    RunText(*client, "db", "{insert: 'c', documents: [" + docs + "]}");
  }
  Value firstBatch(const std::string& text) {
    Value r = RunText(*client, "db", text);
    const Value* c = r.get("cursor");
    if (c == nullptr) {
      ADD_FAILURE() << storage::Render(r);
      return Value::OfType(storage::Type::kArray);
    }
    return *c->get("firstBatch");
  }
};

TEST_F(Sampling, SampleRateKeepsAboutItsShare) {
  // The partitioner's sampling pipeline: half of the _id index from one end, then a rate, then strict bounds.
  Value ids = firstBatch(
      "{aggregate: 'c', pipeline: [{$sort: {_id: 1}}, {$limit: NumberLong(120)}, {$project: {_id: 1}}, {$match: "
      "{$sampleRate: 0.5}}, {$match: {$expr: {$and: [{$gt: ['$_id', 0]}, {$lt: ['$_id', 100]}]}}}], cursor: "
      "{batchSize: 1000}}");
  // 99 candidates kept with probability 1/2: 49.5 expected, fewer than 20 or more than 80 about once in 10^9 runs.
  EXPECT_GT(ids.elems.size(), 20u);
  EXPECT_LT(ids.elems.size(), 80u);
  for (size_t k = 0; k < ids.elems.size(); ++k) {
    int64_t id = ids.elems[k].get("_id")->i;
    EXPECT_GT(id, 0);
    EXPECT_LT(id, 100);
    if (k > 0) {
      EXPECT_GT(id, ids.elems[k - 1].get("_id")->i) << "the rate keeps the order";
    }
  }
  EXPECT_EQ(firstBatch("{aggregate: 'c', pipeline: [{$match: {$sampleRate: 0}}], cursor: {}}").elems.size(), 0u);
  EXPECT_EQ(
      firstBatch("{aggregate: 'c', pipeline: [{$match: {$sampleRate: 1}}], cursor: {batchSize: 1000}}").elems.size(),
      200u);
  for (const char* bad : {"1.5", "-0.1", "'half'"}) {
    SCOPED_TRACE(bad);
    Value r = RunText(*client, "db",
                      std::string("{aggregate: 'c', pipeline: [{$match: {$sampleRate: ") + bad + "}}], cursor: {}}");
    EXPECT_EQ(RenderAt(r, "code"), "2");
  }
}

TEST_F(Sampling, SampleThenBucketAutoGivesContiguousRanges) {
  // The presplit's sample: a projection of the shard key through $arrayToObject, buckets over the whole document.
  Value buckets = firstBatch(
      "{aggregate: 'c', pipeline: [{$sample: {size: 100}}, {$replaceWith: {$arrayToObject: [[{k: '_id', v: "
      "{$ifNull: ['$_id', null]}}]]}}, {$bucketAuto: {groupBy: '$$ROOT', buckets: 4}}], allowDiskUse: true, cursor: "
      "{}, readConcern: {afterClusterTime: Timestamp(1, 1)}}");
  ASSERT_EQ(buckets.elems.size(), 4u);
  int64_t total = 0;
  for (size_t k = 0; k < buckets.elems.size(); ++k) {
    const Value& b = buckets.elems[k];
    total += b.get("count")->i;
    if (k + 1 < buckets.elems.size()) {
      EXPECT_EQ(storage::Render(*b.get("_id")->get("max")),
                storage::Render(*buckets.elems[k + 1].get("_id")->get("min")));
    }
    EXPECT_LT(storage::Compare(*b.get("_id")->get("min"), *b.get("_id")->get("max")), 0);
  }
  EXPECT_EQ(total, 100);
  // Written without the argument list's own brackets, the projection is one argument, a document, which
  // $arrayToObject does not take: the new root is no document and the stage fails as a server's does.
  Value r = RunText(*client, "db",
                    "{aggregate: 'c', pipeline: [{$sample: {size: 10}}, {$replaceWith: {$arrayToObject: [{k: '_id', "
                    "v: '$_id'}]}}], cursor: {}}");
  EXPECT_EQ(RenderAt(r, "code"), "40228");
  // A size of 0 samples nothing, and no buckets follow; the halfway point takes one sampled _id.
  EXPECT_EQ(firstBatch("{aggregate: 'c', pipeline: [{$sample: {size: NumberLong(0)}}, {$bucketAuto: {groupBy: "
                       "'$$ROOT', buckets: 2}}], cursor: {}}")
                .elems.size(),
            0u);
  Value half = firstBatch(
      "{aggregate: 'c', pipeline: [{$sample: {size: NumberLong(8)}}, {$sort: {_id: 1}}, {$skip: NumberLong(4)}, "
      "{$limit: 1}, {$project: {_id: 1}}], cursor: {}}");
  ASSERT_EQ(half.elems.size(), 1u);
  EXPECT_EQ(half.elems[0].fields.size(), 1u);
}

TEST(FeatureCompatibility, TheDocumentFollowsTheVersion) {
  for (const auto& [version, fcv] :
       std::vector<std::pair<const char*, const char*>>{{"6.0.17", "6.0"}, {"7.0.12", "7.0"}}) {
    SCOPED_TRACE(version);
    auto sim = StartSimAt(version);
    ASSERT_TRUE(sim);
    RawClient c(sim->port());
    Value r = RunText(c, "admin",
                      "{find: 'system.version', filter: {_id: 'featureCompatibilityVersion'}, readConcern: {level: "
                      "'linearizable'}}");
    EXPECT_EQ(RenderAt(r, "cursor.firstBatch"),
              std::string("[ { _id: \"featureCompatibilityVersion\", version: \"") + fcv + "\" } ]");
    EXPECT_EQ(RenderAt(RunText(c, "admin", "{find: 'system.version', filter: {_id: 'other'}}"), "cursor.firstBatch"),
              "[]");
    // An upgrade in progress, as a test sets it up.
    sim->backend().SetFeatureCompatibilityDocument(
        V("{_id: 'featureCompatibilityVersion', version: '6.0', targetVersion: '7.0'}"));
    EXPECT_EQ(RenderAt(RunText(c, "admin", "{find: 'system.version'}"), "cursor.firstBatch.0.targetVersion"),
              "\"7.0\"");
  }
}

}  // namespace
}  // namespace quarnsim::testing

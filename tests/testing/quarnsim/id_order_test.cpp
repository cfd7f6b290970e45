// Reads served from the _id index (a range of _id compared with constants in $expr, a list of _ids under $in,
// a sort on _id alone, an aggregation that starts with {$sort: {_id: ...}} and a $limit) give exactly what
// matching and sorting every document gives: each case runs beside a form of the same request that the index
// cannot serve.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

// _ids of many types, inserted out of order. In the canonical order: MinKey, null, NaN, -1, 0, 1.5, 2,
// 2.25, 3, 'a', 'b', 'c', {k: 0}, {k: 1}, BinData, ObjectId, true, Date, Timestamp, MaxKey.
const char* kIdDocs[] = {
    "{_id: 'b', v: 1}",          "{_id: 2, v: 2}",
    "{_id: MinKey, v: 3}",       "{_id: {k: 1}, v: 4}",
    "{_id: NumberLong(3), v: 5}", "{_id: ObjectId('0102030405060708090a0b0c'), v: 6}",
    "{_id: 1.5, v: 7}",          "{_id: NaN, v: 8}",
    "{_id: true, v: 9}",         "{_id: 'a', v: 10}",
    "{_id: MaxKey, v: 11}",      "{_id: null, v: 12}",
    "{_id: NumberDecimal('2.25'), v: 13}", "{_id: Date(5), v: 14}",
    "{_id: Timestamp(1, 1), v: 15}", "{_id: -1, v: 16}",
    "{_id: 'c', v: 17}",         "{_id: {k: 0}, v: 18}",
    "{_id: BinData(0, '00'), v: 19}", "{_id: 0, v: 20}",
};

class IdOrderTest : public TextSimTest {
 protected:
  void SetUp() override {
    TextSimTest::SetUp();
    ASSERT_EQ(Outcome(run("db", "{create: 'clustered', clusteredIndex: {key: {_id: 1}, unique: true}}")), "ok");
    for (const char* coll : {"plain", "clustered"}) {
      std::string docs;
      for (const char* d : kIdDocs) docs += std::string(docs.empty() ? "" : ", ") + d;
      ASSERT_EQ(Outcome(run("db", std::string("{insert: '") + coll + "', documents: [" + docs + "]}")), "ok");
    }
  }
  std::string find(const std::string& coll, const std::string& filter, const std::string& sort,
                   const std::string& limit) {
    return batch("db", "{find: '" + coll + "', filter: " + filter + ", sort: " + sort + ", limit: " + limit +
                           ", projection: {v: 1, _id: 0}}");
  }
  // The filter selects `idOrder` (by v, in _id order), and finds in every order and limit, and counts, give what
  // the same filter under $or gives, which every document is matched against.
  void expectServedAsAFullScan(const std::string& coll, const std::string& f, const char* idOrder) {
    const std::string slow = "{$or: [" + f + "]}";
    EXPECT_EQ(find(coll, f, "{_id: 1}", "0"), storage::Render(V(idOrder)));
    for (const char* sort : {"{}", "{$natural: -1}", "{_id: 1}", "{_id: -1}"}) {
      std::string slowSort = sort;
      // A sort with a second key is not served from the index.
      if (slowSort.starts_with("{_id")) slowSort.insert(slowSort.size() - 1, ", z: 1");
      for (const char* limit : {"0", "2"}) {
        SCOPED_TRACE(std::string(sort) + " limit " + limit);
        EXPECT_EQ(find(coll, f, sort, limit), find(coll, slow, slowSort, limit));
      }
    }
    EXPECT_EQ(RenderAt(run("db", "{count: '" + coll + "', query: " + f + "}"), "n"),
              RenderAt(run("db", "{count: '" + coll + "', query: " + slow + "}"), "n"));
  }
  // A multi-update marks exactly the documents the filter selects, then a delete removes exactly them; the
  // collection is put back afterwards.
  void expectWritesTakeExactly(const std::string& f) {
    const std::string kept = find("plain", "{$nor: [" + f + "]}", "{}", "0");
    const std::string selected = find("plain", f, "{}", "0");
    ASSERT_EQ(Outcome(run("db", "{update: 'plain', updates: [{q: " + f + ", u: {$set: {hit: 1}}, multi: true}]}")),
              "ok");
    EXPECT_EQ(find("plain", "{hit: 1}", "{}", "0"), selected);
    storage::Value r = run("db", "{delete: 'plain', deletes: [{q: " + f + ", limit: 0}]}");
    ASSERT_EQ(Outcome(r), "ok");
    EXPECT_EQ(find("plain", "{}", "{}", "0"), kept);
    ASSERT_EQ(Outcome(run("db", "{delete: 'plain', deletes: [{q: {}, limit: 0}]}")), "ok");
    std::string docs;
    for (const char* d : kIdDocs) docs += std::string(docs.empty() ? "" : ", ") + d;
    ASSERT_EQ(Outcome(run("db", "{insert: 'plain', documents: [" + docs + "]}")), "ok");
  }
};

// Filters whose $expr pieces bound _id, with what they select in _id order (by v).
struct RangeCase {
  const char* filter;
  const char* idOrder;
};

const RangeCase kRanges[] = {
    // Inclusive bounds across types, numbers compared by value whatever their type.
    {"{$and: [{$expr: {$gte: ['$_id', {$literal: 1}]}}, {$expr: {$lte: ['$_id', {$literal: 'b'}]}}]}",
     "[{v: 7}, {v: 2}, {v: 13}, {v: 5}, {v: 10}, {v: 1}]"},
    // Exclusive bounds that equal stored _ids of other numeric types.
    {"{$and: [{$expr: {$gt: ['$_id', NumberDecimal('2')]}}, {$expr: {$lt: ['$_id', 3.0]}}]}", "[{v: 13}]"},
    // Lower bound only, a document as a literal; upper bound only, NaN below every other number.
    {"{$expr: {$gt: ['$_id', {$literal: {k: 0}}]}}", "[{v: 4}, {v: 19}, {v: 6}, {v: 9}, {v: 14}, {v: 15}, {v: 11}]"},
    {"{$expr: {$lte: ['$_id', NaN]}}", "[{v: 3}, {v: 12}, {v: 8}]"},
    // The whole key space, and a range that is empty.
    {"{$and: [{$expr: {$gte: ['$_id', MinKey]}}, {$expr: {$lte: ['$_id', MaxKey]}}]}",
     "[{v: 3}, {v: 12}, {v: 8}, {v: 16}, {v: 20}, {v: 7}, {v: 2}, {v: 13}, {v: 5}, {v: 10}, {v: 1}, {v: 17}, "
     "{v: 18}, {v: 4}, {v: 19}, {v: 6}, {v: 9}, {v: 14}, {v: 15}, {v: 11}]"},
    {"{$and: [{$expr: {$gte: ['$_id', 'c']}}, {$expr: {$lte: ['$_id', 'a']}}]}", "[]"},
    // Nested $and: the tighter of two lower bounds holds; another predicate still filters.
    {"{$and: [{$expr: {$gt: ['$_id', MinKey]}}, {$and: [{$expr: {$gte: ['$_id', 'a']}}, {v: {$gt: 5}}]}, "
     "{$expr: {$lt: ['$_id', {$literal: {k: 5}}]}}]}",
     "[{v: 10}, {v: 17}, {v: 18}]"},
    // Not bounds: a field path, the bound under $or, _id on the right; every document is still looked at.
    {"{$expr: {$gte: ['$_id', '$v']}}",
     "[{v: 2}, {v: 10}, {v: 1}, {v: 17}, {v: 18}, {v: 4}, {v: 19}, {v: 6}, {v: 9}, {v: 14}, {v: 15}, {v: 11}]"},
    {"{$or: [{$expr: {$lt: ['$_id', 0]}}, {v: 17}]}", "[{v: 3}, {v: 12}, {v: 8}, {v: 16}, {v: 17}]"},
    {"{$expr: {$gt: [{$literal: 'b'}, '$_id']}}",
     "[{v: 3}, {v: 12}, {v: 8}, {v: 16}, {v: 20}, {v: 7}, {v: 2}, {v: 13}, {v: 5}, {v: 10}]"},
};

// Filters that list _ids under $in, with what they select in _id order (by v).
const RangeCase kLists[] = {
    // One listed _id absent; a document _id.
    {"{_id: {$in: [2, 'a', {k: 1}, 99]}}", "[{v: 2}, {v: 10}, {v: 4}]"},
    // Numbers equal across types find one document once; NaN finds NaN.
    {"{_id: {$in: [NumberLong(2), 2.0, 3, NumberDecimal('3')]}}", "[{v: 2}, {v: 5}]"},
    {"{_id: {$in: [NumberDecimal('2.25'), NumberDecimal('1.50'), NaN]}}", "[{v: 8}, {v: 7}, {v: 13}]"},
    // Listed out of order and twice; the type brackets' ends.
    {"{_id: {$in: ['b', 'a', 'b', 0, MinKey]}}", "[{v: 3}, {v: 20}, {v: 10}, {v: 1}]"},
    {"{$and: [{v: {$lt: 15}}, {_id: {$in: ['c', MinKey, MaxKey, Date(5)]}}]}", "[{v: 3}, {v: 14}, {v: 11}]"},
    // Every other predicate still filters: another field, an _id range, a second list.
    {"{_id: {$in: [2, 'a', 'b']}, v: {$gt: 1}}", "[{v: 2}, {v: 10}]"},
    {"{_id: {$in: [1.5, 2, 'a']}, $expr: {$gt: ['$_id', 1.5]}}", "[{v: 2}, {v: 10}]"},
    {"{$and: [{_id: {$in: [2, 3, 'a']}}, {_id: {$in: ['a', 'b', 3]}}]}", "[{v: 5}, {v: 10}]"},
    {"{_id: {$in: []}}", "[]"},
    // Lists with a regex, null or an array match more than equal _ids; negations select the rest.
    {"{_id: {$in: [/^a/, 2]}}", "[{v: 2}, {v: 10}]"},
    {"{_id: {$in: [null, 2]}}", "[{v: 12}, {v: 2}]"},
    {"{_id: {$in: [[1], 2, {k: 0}]}}", "[{v: 2}, {v: 18}]"},
    {"{$nor: [{_id: {$in: [2, 'a']}}]}",
     "[{v: 3}, {v: 12}, {v: 8}, {v: 16}, {v: 20}, {v: 7}, {v: 13}, {v: 5}, {v: 1}, {v: 17}, {v: 18}, {v: 4}, "
     "{v: 19}, {v: 6}, {v: 9}, {v: 14}, {v: 15}, {v: 11}]"},
    {"{_id: {$not: {$in: [2, 'a']}}}",
     "[{v: 3}, {v: 12}, {v: 8}, {v: 16}, {v: 20}, {v: 7}, {v: 13}, {v: 5}, {v: 1}, {v: 17}, {v: 18}, {v: 4}, "
     "{v: 19}, {v: 6}, {v: 9}, {v: 14}, {v: 15}, {v: 11}]"},
};

TEST_F(IdOrderTest, RangeFindsAndIdSortsMatchEveryDocumentScans) {
  for (const char* coll : {"plain", "clustered"}) {
    for (const RangeCase& c : kRanges) {
      SCOPED_TRACE(std::string(coll) + " " + c.filter);
      expectServedAsAFullScan(coll, c.filter, c.idOrder);
    }
  }
}

TEST_F(IdOrderTest, ListedIdFindsMatchEveryDocumentScans) {
  for (const char* coll : {"plain", "clustered"}) {
    for (const RangeCase& c : kLists) {
      SCOPED_TRACE(std::string(coll) + " " + c.filter);
      expectServedAsAFullScan(coll, c.filter, c.idOrder);
    }
  }
}

TEST_F(IdOrderTest, RangeAndListWritesTakeExactlyTheirDocuments) {
  for (const auto& table : {std::span<const RangeCase>(kRanges), std::span<const RangeCase>(kLists)}) {
    for (const RangeCase& c : table) {
      SCOPED_TRACE(c.filter);
      expectWritesTakeExactly(c.filter);
    }
  }
}

TEST_F(IdOrderTest, AggregationStartingWithAnIdSortMatchesTheFullSort) {
  // Each pipeline beside the same one behind an empty $match, which reads every document and sorts them.
  const char* pipelines[] = {
      "{$sort: {_id: 1}}, {$limit: 1}, {$project: {_id: 0, v: 1}}",
      "{$sort: {_id: -1}}, {$limit: 1}, {$project: {_id: 0, v: 1}}",
      "{$sort: {_id: 1}}, {$limit: 7}, {$skip: 2}, {$project: {_id: 0, v: 1}}",
      "{$sort: {_id: -1}}, {$limit: 100}, {$project: {_id: 0, v: 1}}",
      "{$sort: {_id: 1}}, {$project: {_id: 0, v: 1}}",
      "{$sort: {_id: 1}}, {$skip: 3}, {$limit: 2}, {$project: {_id: 0, v: 1}}",
      ("{$sort: {_id: 1}}, {$limit: 12}, {$match: {$expr: {$and: [{$gt: ['$_id', 0]}, {$lt: ['$_id', 'c']}]}}}, "
       "{$project: {_id: 0, v: 1}}"),
  };
  for (const char* coll : {"plain", "clustered"}) {
    for (const char* p : pipelines) {
      SCOPED_TRACE(std::string(coll) + " " + p);
      const std::string head = "{aggregate: '" + std::string(coll) + "', cursor: {}, pipeline: [";
      std::string fast = batch("db", head + p + "]}");
      EXPECT_EQ(fast, batch("db", head + "{$match: {}}, " + p + "]}"));
      EXPECT_NE(fast.substr(0, 5), "error");
    }
  }
  EXPECT_EQ(batch("db", "{aggregate: 'plain', cursor: {}, pipeline: [{$sort: {_id: 1}}, {$limit: 1}]}"),
            storage::Render(V("[{_id: MinKey, v: 3}]")));
  EXPECT_EQ(batch("db", "{aggregate: 'clustered', cursor: {}, pipeline: [{$sort: {_id: -1}}, {$limit: 2}]}"),
            storage::Render(V("[{_id: MaxKey, v: 11}, {_id: Timestamp(1, 1), v: 15}]")));
  // A bad stage after the sort is refused as before; an absent collection has no documents.
  EXPECT_EQ(batch("db", "{aggregate: 'plain', cursor: {}, pipeline: [{$sort: {_id: 1}}, {$limit: -1}]}").substr(0, 5),
            "error");
  EXPECT_EQ(batch("db", "{aggregate: 'none', cursor: {}, pipeline: [{$sort: {_id: 1}}, {$limit: 1}]}"), "[]");
}

}  // namespace
}  // namespace quarnsim::testing

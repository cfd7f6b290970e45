/*
 * Runs aggregate commands against a test server and compares the results with expected text. The
 * fixture starts a server for each test and fills db.c from kDocs; its Run turns pipeline text
 * into a command and the reply into one string, with error replies folded into the same string, so
 * a single comparison covers success and refusal alike. Expected values written as text are mostly
 * parsed and rendered again before the comparison, which makes their spacing irrelevant. Tests
 * that need other data insert it into collections of their own, beside db.c.
 */
#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Bridges two buffer types: the encoder yields a vector, while the command builder and the client
// take base::Buffer, hence the copy.
base::Buffer Bytes(const Value& v) {
  std::vector<uint8_t> b = storage::EncodeDocument(v);
  return base::Buffer(b.begin(), b.end());
}

// Expected results further down are computed from these values, so a changed or added document
// alters several tables. For example, the $group total is 1 + 2 + 2 + 5.5 = 10.5, and the a of 2
// that two documents share is what gives a group with n: 2. The arrays cover a plain, an empty and
// a nested case, and o is a document, null or absent.
const char* kDocs[] = {
    "{_id: 1, a: 1, arr: [1, 2, 3], s: 'abc', o: {x: 1, y: 'z'}, n: null}",
    "{_id: 2, a: 2, arr: [], s: 'xyz', o: null}",
    "{_id: 3, a: 2, arr: [2, 4], s: 'ab'}",
    "{_id: 4, a: 5.5, arr: [[1, 2], 'q'], s: 'b'}",
};

// Runs a pipeline over db.c holding kDocs and renders the whole result ("[ ... ]").
class Aggregate : public ::testing::Test {
 protected:
  // A fatal ASSERT failure in SetUp makes GoogleTest skip the test body, so the tests can use
  // client without checking it first.
  void SetUp() override {
    sim = StartSim();
    ASSERT_TRUE(sim);
    client = std::make_unique<RawClient>(sim->port());
    std::vector<base::Buffer> docs;
    for (const char* d : kDocs) docs.push_back(Bytes(V(d)));
    auto r = client->Command("db", Doc().String("insert", "c").Docs("documents", docs).Build());
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0);
  }
  // `extra`: more command fields (e.g. a hint), appended after the cursor.
  std::string Run(std::string_view pipeline, std::string_view extra = "{}", std::string_view coll = "c") {
    // Run reads firstBatch and never asks for more, so the batch size has to exceed the number of
    // documents a pipeline here returns; the largest expected result in the tables has five.
    Value cmd = Value::Doc({{"aggregate", Value::String(std::string(coll))},
                            {"pipeline", V(pipeline)},
                            {"cursor", Value::Doc({{"batchSize", Value::Int32(1000)}})}});
    // The default "{}" has no fields and adds nothing. Appending keeps the aggregate field first,
    // whatever the extra text holds.
    for (const storage::Field& f : V(extra).fields) cmd.append(f.name, f.value);
    auto r = client->Command("db", Bytes(cmd));
    if (!r) return "<no reply>";
    // Produces strings such as "error 2: hint provided does not correspond to an existing index";
    // some tests compare the whole string, others just the part up to the colon.
    if (Ok(*r) != 1.0) return "error " + std::to_string(Code(*r)) + ": " + Str(*r, "errmsg");
    auto decoded = storage::DecodeDocument(r->doc.bytes());
    if (!decoded.ok()) return "<bad reply>";
    // The lookups are dereferenced unchecked: this relies on a reply with ok 1.0 carrying
    // cursor.firstBatch. Error replies have already returned above.
    return storage::Render(*decoded->get("cursor")->get("firstBatch"));
  }
  // Members are destroyed in reverse order of declaration, so the client goes before the server it
  // is connected to. Keep sim declared first.
  std::unique_ptr<Server> sim;
  std::unique_ptr<RawClient> client;
};

struct PipelineCase {
  const char* input;   // a pipeline, or (for expressions) an expression evaluated on document 1
  const char* output;  // the rendered result
};

TEST_F(Aggregate, ExpressionsOnOneDocument) {
  // A few results worth tracing on document 1: $arrayElemAt with -1 counts from the end of [1, 2,
  // 3] and gives 3. The $reduce starts at 10; element 1 is not greater than 1, so the value
  // becomes 0, and elements 2 and 3 pass the old value on, which leaves 0. $and and $or give plain
  // booleans, even where an operand is a number or missing.
  const std::vector<PipelineCase> cases = {
      {"{$cond: [{$gt: ['$a', 0]}, 'pos', 'neg']}", "'pos'"},
      {"{$cond: {if: {$lt: ['$a', 0]}, then: 'neg', else: 'pos'}}", "'pos'"},
      {"{$eq: ['$a', 1]}", "true"},
      {"{$ne: ['$a', 1]}", "false"},
      {"{$gt: ['$a', 1]}", "false"},
      {"{$gte: ['$a', 1]}", "true"},
      {"{$lt: ['$a', 1]}", "false"},
      {"{$lte: ['$a', 1]}", "true"},
      {"{$and: [true, '$a']}", "true"},
      {"{$or: [false, '$missing']}", "false"},
      {"{$not: ['$n']}", "true"},
      {"{$in: [2, '$arr']}", "true"},
      {"{$in: [9, '$arr']}", "false"},
      {"{$type: '$o'}", "'object'"},
      {"{$type: '$missing'}", "'missing'"},
      {"{$ifNull: ['$n', '$missing', 'fallback']}", "'fallback'"},
      {"{$literal: '$a'}", "'$a'"},
      {"{$let: {vars: {two: {$size: '$arr'}}, in: {$gt: ['$$two', 2]}}}", "true"},
      // A document filter's form: field paths of the body read the rebound current document.
      {"{$let: {vars: {CURRENT: '$o'}, in: {$and: [{$eq: ['$y', 'z']}, {$eq: ['$$CURRENT.x', 1]}]}}}", "true"},
      {"{$ifNull: [{$let: {vars: {CURRENT: '$o'}, in: '$a'}}, 'none']}", "'none'"},
      {"{$size: '$arr'}", "3"},
      {"{$arrayElemAt: ['$arr', -1]}", "3"},
      {"{$first: '$arr'}", "1"},
      {"{$objectToArray: '$o'}", "[{k: 'x', v: 1}, {k: 'y', v: 'z'}]"},
      {"{$arrayToObject: [[['p', 1], ['q', 2]]]}", "{p: 1, q: 2}"},
      {"{$setUnion: ['$arr', [3, 4]]}", "[1, 2, 3, 4]"},
      {"{$setIntersection: ['$arr', [3, 2, 7]]}", "[2, 3]"},
      {"{$setDifference: ['$arr', [2]]}", "[1, 3]"},
      {"{$reduce: {input: '$arr', initialValue: 10, in: {$cond: [{$gt: ['$$this', 1]}, '$$value', 0]}}}", "0"},
      {"{$allElementsTrue: [['$a', 1, 'x']]}", "true"},
      {"{$allElementsTrue: [[1, 0]]}", "false"},
      {"{$toBool: 0}", "false"},
      {"{$toInt: '42'}", "42"},
      {"{$toInt: 2.9}", "2"},
      {"{$regexMatch: {input: '$s', regex: '^A', options: 'i'}}", "true"},
      {"{$regexMatch: {input: '$s', regex: /c$/}}", "true"},
      {"{$eq: [{$toHashedIndexKey: 1}, {$toHashedIndexKey: 1.0}]}", "true"},
      {"{$eq: [{$toHashedIndexKey: 1}, {$toHashedIndexKey: 2}]}", "false"},
      {"{$type: {$toHashedIndexKey: {$_internalKeyStringValue: {input: '$_id'}}}}", "'long'"},
      {"'$$ROOT.o.y'", "'z'"},
      {"'$$CURRENT.a'", "1"},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.input);
    // The $match leaves one document and _id: 0 drops its id, so the result holds r alone. With
    // {$size: '$arr'} as input, the text to meet is the rendering of [{r: 3}].
    std::string pipeline = std::string("[{$match: {_id: 1}}, {$project: {_id: 0, r: ") + c.input + "}}]";
    // The expected text is a bare value such as 3 or 'pos', so it is wrapped here in the document
    // and array that the pipeline puts around it.
    EXPECT_EQ(Run(pipeline), storage::Render(Value::Arr({Value::Doc({{"r", V(c.output)}})})));
  }
}

TEST_F(Aggregate, StagesAndAccumulators) {
  // Results are compared whole, so document order counts; the $group by '$a' is followed by a
  // $sort to fix it. $sample may pick different documents, so just their number is checked. In
  // $bucketAuto a bucket's max is the next one's min, except that the last bucket ends at the
  // largest value: ids 1 to 4 in two buckets give 1 to 3 and 3 to 4, with two documents in each.
  // Equal values stay in one bucket, as ids 2 and 3 do when grouping by a.
  const std::vector<PipelineCase> cases = {
      {"[{$match: {a: 2}}, {$project: {s: 1}}]", "[{_id: 2, s: 'xyz'}, {_id: 3, s: 'ab'}]"},
      {"[{$addFields: {b: {$size: '$arr'}}}, {$project: {b: 1}}, {$limit: 2}]", "[{_id: 1, b: 3}, {_id: 2, b: 0}]"},
      {"[{$set: {o: '$$REMOVE', 'p.q': 1}}, {$match: {_id: 1}}, {$project: {o: 1, p: 1}}]", "[{_id: 1, p: {q: 1}}]"},
      {"[{$unset: ['arr', 'o', 'n', 's']}, {$sort: {a: -1, _id: 1}}, {$skip: 1}]",
       "[{_id: 2, a: 2}, {_id: 3, a: 2}, {_id: 1, a: 1}]"},
      {"[{$match: {_id: 1}}, {$replaceWith: '$o'}]", "[{x: 1, y: 'z'}]"},
      {"[{$match: {_id: 1}}, {$project: {_id: '$missing', a: 1}}]", "[{a: 1}]"},
      {"[{$match: {_id: 1}}, {$project: {_id: '$s', n: {$size: '$arr'}}}]", "[{_id: 'abc', n: 3}]"},
      {"[{$match: {_id: 1}}, {$replaceRoot: {newRoot: {v: '$a'}}}]", "[{v: 1}]"},
      {"[{$count: 'n'}]", "[{n: 4}]"},
      {"[{$match: {_id: 9}}, {$count: 'n'}]", "[]"},
      {"[{$group: {_id: '$a', n: {$sum: 1}, ids: {$push: '$_id'}, first: {$first: '$s'}}}, {$sort: {_id: 1}}]",
       "[{_id: 1, n: 1, ids: [1], first: 'abc'}, {_id: 2, n: 2, ids: [2, 3], first: 'xyz'}, "
       "{_id: 5.5, n: 1, ids: [4], first: 'b'}]"},
      {"[{$group: {_id: null, total: {$sum: '$a'}, lo: {$min: '$s'}, hi: {$max: '$a'}, set: {$addToSet: '$a'}}}]",
       "[{_id: null, total: 10.5, lo: 'ab', hi: 5.5, set: [1, 2, 5.5]}]"},
      {"[{$match: {_id: {$lt: 4}}}, {$unwind: '$arr'}, {$project: {arr: 1}}]",
       "[{_id: 1, arr: 1}, {_id: 1, arr: 2}, {_id: 1, arr: 3}, {_id: 3, arr: 2}, {_id: 3, arr: 4}]"},
      {"[{$match: {_id: {$in: [2, 3]}}}, {$unwind: {path: '$arr', includeArrayIndex: 'i', preserveNullAndEmptyArrays: "
       "true}}, "
       "{$project: {arr: 1, i: 1}}]",
       "[{_id: 2, i: null}, {_id: 3, arr: 2, i: NumberLong(0)}, {_id: 3, arr: 4, i: NumberLong(1)}]"},
      {"[{$sample: {size: 2}}, {$count: 'n'}]", "[{n: 2}]"},
      {"[{$facet: {small: [{$match: {a: {$lt: 2}}}, {$project: {_id: 1}}], all: [{$count: 'n'}]}}]",
       "[{small: [{_id: 1}], all: [{n: 4}]}]"},
      {"[{$bucketAuto: {groupBy: '$_id', buckets: 2}}]",
       "[{_id: {min: 1, max: 3}, count: 2}, {_id: {min: 3, max: 4}, count: 2}]"},
      {"[{$bucketAuto: {groupBy: '$a', buckets: 3, output: {ids: {$push: '$_id'}}}}]",
       "[{_id: {min: 1, max: 2}, ids: [1]}, {_id: {min: 2, max: 5.5}, ids: [2, 3]}, {_id: {min: 5.5, max: 5.5}, ids: "
       "[4]}]"},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Run(c.input), storage::Render(V(c.output)));
  }
}

TEST_F(Aggregate, MetaIndexKeyFollowsTheHintedIndex) {
  // ASSERT returns from the lambda, not from the test: after a failed createIndexes the test goes
  // on, and the cases that depend on the index fail as well.
  auto index = [&](const char* coll, const char* spec) {
    auto r = client->Command(
        "db", Bytes(Value::Doc({{"createIndexes", Value::String(coll)}, {"indexes", Value::Arr({V(spec)})}})));
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
  };
  // This index is created over documents that already exist, whereas the one on t exists before
  // its documents are inserted.
  index("c", "{key: {a: 1, 'o.x': -1, missing: 1}, name: 'a_ox'}");
  index("t", "{key: {eventID: 1}, name: 'collationIndex'}");
  std::vector<base::Buffer> events;
  // One event has a string key, one a document key with an array inside, and one lacks eventID
  // altogether, which gives the null key expected below.
  for (const char* d : {"{_id: 1, eventID: 'Abc'}", "{_id: 2, eventID: {k: [1, 2]}}", "{_id: 3, other: 1}"}) {
    events.push_back(Bytes(V(d)));
  }
  auto r = client->Command("db", Doc().String("insert", "t").Docs("documents", events).Build());
  ASSERT_TRUE(r);
  ASSERT_EQ(Ok(*r), 1.0);
  // Holds plain pointers, so text built at run time must outlive the cases.
  struct MetaCase {
    const char* coll;
    const char* pipeline;
    const char* extra;
    const char* output;
  };
  // The % marks where the matched value goes. The first $project replaces _id by the whole index
  // key, such as {eventID: 'Abc'}, and the second takes the value out of it, giving {_id: 'Abc'}.
  // Without an index key there is nothing to take out, and the result is the empty document in the
  // last case of the table.
  const char* translate =
      "[{$match: {eventID: %}}, {$project: {_id: {$meta: 'indexKey'}}}, "
      "{$project: {_id: '$_id.eventID'}}, {$limit: 1}]";
  // Works on a copy, so the template keeps its % for the next call. The deduced return type is
  // std::string, not the reference that replace returns, so the caller does not get a dangling
  // reference to p.
  auto withId = [&](const char* id) {
    std::string p = translate;
    return p.replace(p.find('%'), 1, id);
  };
  // These must live as long as cases, which keeps the pointers from c_str().
  const std::string byString = withId("'Abc'"), byDoc = withId("{k: [1, 2]}");
  // The -1 in the key pattern of a_ox is a sort direction and does not show in the key: 'o.x' is 1
  // for document 1 because that is the stored value. In document 2 o is null, so the dotted path
  // gives null, like the field that no document has.
  const std::vector<MetaCase> cases = {
      // The collated-id pipeline: the key of the hinted index, by name and by key pattern.
      {"t", byString.c_str(), "{hint: 'collationIndex'}", "[{_id: 'Abc'}]"},
      {"t", byDoc.c_str(), "{hint: {eventID: 1}}", "[{_id: {k: [1, 2]}}]"},
      // A document without the key's field gives null, as an index entry holds.
      {"t", "[{$match: {_id: 3}}, {$project: {_id: 0, k: {$meta: 'indexKey'}}}]", "{hint: 'collationIndex'}",
       "[{k: {eventID: null}}]"},
      // Compound and dotted keys keep the key pattern's names and order.
      {"c", "[{$match: {_id: 1}}, {$project: {k: {$meta: 'indexKey'}}}]", "{hint: 'a_ox'}",
       "[{_id: 1, k: {a: 1, 'o.x': 1, missing: null}}]"},
      {"c", "[{$match: {_id: 2}}, {$addFields: {k: {$meta: 'indexKey'}}}, {$project: {k: 1}}]", "{hint: 'a_ox'}",
       "[{_id: 2, k: {a: 2, 'o.x': null, missing: null}}]"},
      {"c", "[{$match: {_id: 1}}, {$project: {k: {$meta: 'indexKey'}}}]", "{hint: '_id_'}", "[{_id: 1, k: {_id: 1}}]"},
      // No index read: the field is left out.
      {"c", "[{$match: {_id: 1}}, {$project: {k: {$meta: 'indexKey'}}}]", "{}", "[{_id: 1}]"},
      {"c", "[{$match: {_id: 1}}, {$project: {k: {$meta: 'indexKey'}}}]", "{hint: {$natural: 1}}", "[{_id: 1}]"},
      {"t", byString.c_str(), "{}", "[{}]"},
  };
  for (const MetaCase& c : cases) {
    // The same pipeline appears with several hints, so the trace needs both to identify a case.
    SCOPED_TRACE(std::string(c.pipeline) + " " + c.extra);
    EXPECT_EQ(Run(c.pipeline, c.extra, c.coll), storage::Render(V(c.output)));
  }
  // In the last case the pipeline itself is valid, so the refusal must come from the hint, which
  // is neither a name nor a key pattern.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"[{$project: {k: {$meta: 'indexKey'}}}]", "{hint: 'noSuchIndex'}"},
      {"[{$project: {k: {$meta: 'indexKey'}}}]", "{hint: {nosuch: 1}}"},
      {"[{$project: {k: {$meta: 'noSuchMeta'}}}]", "{hint: 'a_ox'}"},
      {"[{$project: {k: {$meta: 1}}}]", "{}"},
      {"[{$project: {k: 1}}]", "{hint: 7}"},
  };
  for (const auto& [pipeline, extra] : refused) {
    SCOPED_TRACE(std::string(pipeline) + " " + extra);
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix without searching the rest of the string.
    EXPECT_EQ(Run(pipeline, extra).rfind("error ", 0), 0u);
  }
  EXPECT_EQ(Run("[{$project: {k: {$meta: 'noSuchMeta'}}}]"), "error 17308: Unsupported argument to $meta: noSuchMeta");
  EXPECT_EQ(Run("[{$project: {k: {$meta: 'indexKey'}}}]", "{hint: 'noSuchIndex'}"),
            "error 2: hint provided does not correspond to an existing index");
}

TEST_F(Aggregate, BadPipelinesAreRefused) {
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"[{$nosuch: 1}]", 40324},
      {"[{$match: 1}]", 15959},
      {"[{$limit: 0}]", 15958},
      {"[{$group: {n: {$sum: 1}}}]", 15955},
      {"[{$group: {_id: null, n: {$median: 1}}}]", 15952},
      {"[{$unwind: 'arr'}]", 28650},
      {"[{$project: {r: {$nosuch: 1}}}]", 168},
      {"[{$project: {r: '$$undefinedVar'}}]", 17276},
      {"[{$bucketAuto: {groupBy: '$a', buckets: 0}}]", 40243},
  };
  for (const auto& [pipeline, code] : cases) {
    SCOPED_TRACE(pipeline);
    std::string r = Run(pipeline);
    // The colon ends the number: without it, an expected 168 would also accept a code such as
    // 1680. The message after it is left unchecked but is printed on failure.
    EXPECT_EQ(r.rfind("error " + std::to_string(code) + ":", 0), 0u) << r;
  }
}

// Stages and $reduce can nest their results without end (each step wrapping the last, or using it twice); past
// the depth a stored document may have, or a reduce's value past what the server holds, the command fails
// instead of the server recursing through the tree or filling its memory.
TEST_F(Aggregate, ResultsNestedPastTheLimitAreRefused) {
  // Joins n copies into a pipeline: three copies of a stage s give "[s, s, s]".
  auto repeated = [](std::string_view stage, int n) {
    std::string p = "[";
    for (int i = 0; i < n; ++i) p += std::string(i ? ", " : "") + std::string(stage);
    return p + "]";
  };
  // $reduce evaluates in once per element, so the array of zeros serves as a step counter and its
  // values are never read. $literal makes the array a constant instead of a list of expressions to
  // evaluate.
  auto reduceTo = [](int steps, std::string_view in) {
    std::string arr = "[";
    for (int i = 0; i < steps; ++i) arr += std::string(i ? ", " : "") + "0";
    return "[{$match: {_id: 1}}, {$project: {_id: 0, r: {$reduce: {input: {$literal: " + arr +
           "]}, initialValue: 0, in: " + std::string(in) + "}}}}]";
  };
  // The refused $reduce that doubles its value must give this text too, although its 100 steps
  // nest less deeply than 180.
  const std::string tooDeep = "error 15: Document exceeds maximum nesting depth of 180";
  // The flag says whether the pipeline must succeed. Wrapping 170 times stays under the limit of
  // 180 with room for the levels around it; 1000 or 20000 times goes far past it.
  const std::pair<std::string, bool> cases[] = {
      {repeated("{$replaceRoot: {newRoot: {a: '$$ROOT'}}}", 170), true},
      {repeated("{$replaceRoot: {newRoot: {a: '$$ROOT'}}}", 1000), false},
      {repeated("{$replaceWith: {a: ['$$ROOT']}}", 1000), false},
      {repeated("{$group: {_id: null, x: {$push: '$$ROOT'}}}", 1000), false},
      {repeated("{$facet: {x: [{$match: {}}]}}", 1000), false},
      {repeated("{$addFields: {o: {p: '$o'}}}", 1000), false},
      {reduceTo(170, "{a: '$$value'}"), true},
      {reduceTo(20000, "{a: '$$value'}"), false},
      {reduceTo(20000, "['$$value']"), false},
      // Each step holds the value twice: a hundred steps would make 2^100 copies of the first.
      {reduceTo(100, "{a: '$$value', b: '$$value'}"), false},
  };
  for (const auto& [pipeline, ok] : cases) {
    // The longest pipelines hold 20000 elements, so the trace shows just the start.
    SCOPED_TRACE(pipeline.substr(0, 60));
    std::string r = Run(pipeline);
    if (ok) {
      EXPECT_EQ(r.rfind("[ {", 0), 0u) << r.substr(0, 100);
    } else {
      EXPECT_EQ(r, tooDeep);
    }
  }
  // Stages that hold the document twice double it at each one: refused long before 60 of them.
  EXPECT_EQ(Run(repeated("{$replaceWith: {a: '$$ROOT', b: '$$ROOT'}}", 60)),
            "error 10334: document constructed by a pipeline stage holds more than 262144 values");
  // Document 1 holds about a dozen values, so ten doublings make some twelve thousand, well under
  // 262144. Eighteen doublings alone would reach 2^18 = 262144 copies.
  EXPECT_EQ(Run(repeated("{$replaceWith: {a: '$$ROOT', b: '$$ROOT'}}", 10)).rfind("[ {", 0), 0u);
}

// What a pipeline may build is bounded: its length, $facet inside $facet, what one $facet accumulates and
// what a result document may hold once it is to be returned.
TEST_F(Aggregate, PipelineLengthFacetsAndResultSizesAreBounded) {
  // One document of 1.2 MB whose 90 array elements $unwind makes into 90 such documents.
  std::string numbers;
  // Gives "0, 1, ..., 89": ninety elements, so $unwind makes ninety documents, and each of them
  // carries the large string too.
  for (int i = 0; i < 90; ++i) numbers += std::string(i ? ", " : "") + std::to_string(i);
  Value big = V("{_id: 1, n: [" + numbers + "]}");
  // Appended to the parsed value, so the 1.2 million characters do not have to pass through the
  // text parser.
  big.append("s", Value::String(std::string(1200 * 1000, 'x')));
  auto inserted = client->Command("db", Doc().String("insert", "big").Docs("documents", {Bytes(big)}).Build());
  ASSERT_TRUE(inserted);
  ASSERT_EQ(Ok(*inserted), 1.0);
  // An empty $match lets every document through, so the number of stages is the one thing that
  // varies.
  auto stages = [](int n) {
    std::string p = "[";
    for (int i = 0; i < n; ++i) p += std::string(i ? ", " : "") + "{$match: {}}";
    return p + "]";
  };
  // The strings are owned here because several pipelines are put together at run time.
  struct Case {
    const char* what;
    std::string pipeline;
    std::string coll;
    std::string want;  // the start of the result
  };
  // The sizes follow from the 1.2 MB document. Sixteen copies make one document of about 19.2 MB,
  // too large to return; with a $project that reduces it to a count, the same array is accepted,
  // so that limit applies to what is returned and not to what passes between stages. All ninety
  // copies come to about 108 MB, over the 100 MB bound of $facet, and fail although the final
  // document would be small.
  const std::vector<Case> cases = {
      {"1000 stages", stages(1000), "c", "[ {"},
      {"1001 stages", stages(1001), "c", "error 9: Pipeline length must be no longer than 1000 stages"},
      {"1001 stages in a $facet branch", "[{$facet: {a: " + stages(1001) + "}}]", "c", "error 9:"},
      {"$facet in $facet", "[{$facet: {a: [{$facet: {b: [{$match: {}}]}}]}}]", "c",
       "error 40600: $facet is not allowed to be used within a $facet stage"},
      {"a result over the largest document", "[{$facet: {a: [{$unwind: '$n'}, {$limit: 16}]}}]", "big",
       "error 10334: BSONObj size: "},
      {"the same made small again", "[{$facet: {a: [{$unwind: '$n'}, {$limit: 16}]}}, {$project: {c: {$size: '$a'}}}]",
       "big", "[ { c: 16 } ]"},
      {"a $facet past 100 MB", "[{$facet: {a: [{$unwind: '$n'}]}}, {$project: {c: {$size: '$a'}}}]", "big",
       "error 4031700: document constructed by $facet is "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string r = Run(k.pipeline, "{}", k.coll);
    // substr stops at the end of a shorter result, which then simply compares unequal. The failure
    // text is cut because a wrong result could run to megabytes.
    EXPECT_EQ(r.substr(0, k.want.size()), k.want) << r.substr(0, 200);
  }
}

}  // namespace
}  // namespace quarnsim::testing

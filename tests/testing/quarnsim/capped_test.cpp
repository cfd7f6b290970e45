// Capped collections keep their newest documents within their size and count limits.
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Helpers for tests that insert numbered documents and compare the ids that remain. ids() and
// expect() both give rendered text, so an expected list can be written freely and still compare
// equal.
class Capped : public TextSimTest {
 protected:
  std::string ids(const std::string& coll) { return batch("db", "{find: '" + coll + "', projection: {_id: 1}}"); }
  std::string expect(const std::string& text) { return storage::Render(V(text)); }
  // Inserts the ids from and to inclusive with a single command. The padding sets the length of p
  // and with it the size of each document.
  std::string insertIds(const std::string& coll, int from, int to, size_t padding = 0) {
    std::string docs;
    for (int k = from; k <= to; ++k) {
      if (!docs.empty()) docs += ", ";
      docs += "{_id: " + std::to_string(k) + ", p: '" + std::string(padding, 'x') + "'}";
    }
    return Outcome(run("db", "{insert: '" + coll + "', documents: [" + docs + "]}"));
  }
};

TEST_F(Capped, TheOldestDocumentsGoWhenALimitIsPassed) {
  // By count: max 3 of any size.
  ASSERT_EQ(Outcome(run("db", "{create: 'n', capped: true, size: 100000, max: 3}")), "ok");
  // The fourth document pushes out 1 and the fifth pushes out 2, all within one insert command.
  ASSERT_EQ(insertIds("n", 1, 5), "ok");
  EXPECT_EQ(ids("n"), expect("[{_id: 3}, {_id: 4}, {_id: 5}]"));
  // By size: documents of about 330 bytes in 1000 bytes leave room for three.
  ASSERT_EQ(Outcome(run("db", "{create: 's', capped: true, size: 1000}")), "ok");
  // A document takes 4 + 9 + 308 + 1 = 322 bytes with its int32 id and 300 characters of padding.
  // Three make 966 and fit in 1000; a fourth would make 1288, so the oldest goes.
  ASSERT_EQ(insertIds("s", 1, 3, 300), "ok");
  EXPECT_EQ(ids("s"), expect("[{_id: 1}, {_id: 2}, {_id: 3}]"));
  ASSERT_EQ(insertIds("s", 4, 4, 300), "ok");
  EXPECT_EQ(ids("s"), expect("[{_id: 2}, {_id: 3}, {_id: 4}]"));
  Value stats = run("db", "{aggregate: 's', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}}");
  int64_t size = 0;
  ASSERT_TRUE(
      storage::AsInt64(*stats.get("cursor")->get("firstBatch")->elems[0].get("storageStats")->get("size"), &size));
  // Three documents of 322 bytes give 966, between the two bounds; two would give 644 and fail the
  // lower one.
  EXPECT_LE(size, 1000);
  EXPECT_GT(size, 900);
  // A document larger than the whole size still goes in, alone.
  ASSERT_EQ(insertIds("s", 5, 5, 1200), "ok");
  EXPECT_EQ(ids("s"), expect("[{_id: 5}]"));
  // New limits by collMod hold from the next insert on.
  ASSERT_EQ(Outcome(run("db", "{collMod: 'n', cappedMax: 2}")), "ok");
  // The collection still holds 3, 4 and 5, so this single insert has to remove two documents to
  // get down to the new limit of 2.
  ASSERT_EQ(insertIds("n", 6, 6), "ok");
  EXPECT_EQ(ids("n"), expect("[{_id: 5}, {_id: 6}]"));
  // An uncapped collection keeps everything.
  ASSERT_EQ(insertIds("plain", 1, 5), "ok");
  EXPECT_EQ(RenderAt(run("db", "{count: 'plain'}"), "n"), "5");
}

TEST_F(Capped, AnOrderedInsertReportsItsDuplicateKeyAndStops) {
  ASSERT_EQ(Outcome(run("db", "{create: 'c', capped: true, size: 4096, max: 10}")), "ok");
  // The second document repeats _id 1 and fails at index 1. The insert stops there, so 2 is not
  // stored although nothing is wrong with it.
  Value r = run("db", "{insert: 'c', documents: [{_id: 1}, {_id: 1}, {_id: 2}]}");
  EXPECT_EQ(RenderAt(r, "n"), "1");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.index"), "1");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.code"), "11000");
  EXPECT_EQ(ids("c"), expect("[{_id: 1}]"));
}

TEST_F(Capped, RemovedDocumentsAreDeleteEvents) {
  ASSERT_EQ(Outcome(run("db", "{create: 'c', capped: true, size: 4096, max: 2}")), "ok");
  // Opened before the inserts, with a batch size of 0, so that the events all arrive through the
  // getMore below.
  Value open = run("db", "{aggregate: 'c', pipeline: [{$changeStream: {}}], cursor: {batchSize: 0}}");
  ASSERT_EQ(Outcome(open), "ok");
  ASSERT_EQ(insertIds("c", 1, 3), "ok");
  Value more = run("db", "{getMore: NumberLong(" + std::to_string(open.get("cursor")->get("id")->i) +
                             "), collection: 'c', maxTimeMS: NumberLong(1)}");
  std::vector<std::string> seen;
  for (const Value& ev : more.get("cursor")->get("nextBatch")->elems) {
    seen.push_back(ev.get("operationType")->s + " " + RenderAt(ev, "documentKey._id"));
  }
  // The removal is reported after the insert that caused it: 3 goes in first, then 1 goes out to
  // keep the maximum of 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"insert 1", "insert 2", "insert 3", "delete 1"}));
}

TEST_F(Capped, ConvertToCappedGoesThroughATemporaryCollection) {
  ASSERT_EQ(insertIds("c", 1, 3), "ok");
  // Watches the whole database, because the conversion touches two collection names. The create
  // event is looked for with expanded events turned on.
  Value open = run("db",
                   "{aggregate: 1, pipeline: [{$changeStream: {showExpandedEvents: true}}], "
                   "cursor: {batchSize: 0}}");
  ASSERT_EQ(Outcome(open), "ok");
  ASSERT_EQ(Outcome(run("db", "{convertToCapped: 'c', size: 4096}")), "ok");
  EXPECT_EQ(ids("c"), expect("[{_id: 1}, {_id: 2}, {_id: 3}]"));
  EXPECT_EQ(RenderAt(run("db", "{listCollections: 1, filter: {name: 'c'}}"), "cursor.firstBatch.0.options"),
            expect("{capped: true, size: NumberLong(4096)}"));
  Value more = run("db", "{getMore: NumberLong(" + std::to_string(open.get("cursor")->get("id")->i) +
                             "), collection: '$cmd.aggregate', maxTimeMS: NumberLong(1)}");
  const Value& events = *more.get("cursor")->get("nextBatch");
  // Stops here if events are too few, since front() and back() below need a list that isn't empty.
  // What lies between create and rename is not checked.
  ASSERT_GE(events.elems.size(), 2u) << storage::Render(events);
  const Value& create = events.elems.front();
  EXPECT_EQ(RenderAt(create, "operationType"), "\"create\"");
  const std::string tmp = create.get("ns")->get("coll")->s;
  // The 5 is the varying part of the name, which the test leaves open; 18 is the length of
  // ".convertToCapped.c". The whole name has 26 characters.
  EXPECT_TRUE(tmp.starts_with("tmp") && tmp.ends_with(".convertToCapped.c") && tmp.size() == 3 + 5 + 18) << tmp;
  EXPECT_EQ(RenderAt(create, "operationDescription.capped"), "true");
  const Value& rename = events.elems.back();
  EXPECT_EQ(RenderAt(rename, "operationType"), "\"rename\"");
  EXPECT_EQ(create.get("ns")->get("coll")->s, rename.get("ns")->get("coll")->s);
  EXPECT_EQ(RenderAt(rename, "to"), expect("{db: 'db', coll: 'c'}"));
  // The rename replaces the old c, so the event has to carry dropTarget; its value is not
  // compared.
  EXPECT_NE(rename.get("operationDescription")->get("dropTarget"), nullptr);
  // In order: a collection that doesn't exist, a command without its size, and a size out of
  // range.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{convertToCapped: 'missing', size: 4096}", "error 26"},
      {"{convertToCapped: 'c'}", "error 40414"},
      {"{convertToCapped: 'c', size: 0}", "error 72"},
  };
  for (const auto& [command, outcome] : refusals) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Outcome(run("db", command)), outcome);
  }
}

}  // namespace
}  // namespace quarnsim::testing

// Views: their definitions in listings and change events, reads that run their pipelines, refused writes.
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// db.c holds three documents; db.big is a view of those with a >= 2, and db.top a view on that view.
class Views : public TextSimTest {
 protected:
  // Runs before each test, so every test starts from the same three documents and two views and
  // may change them freely. ASSERT_NO_FATAL_FAILURE is needed because a failed ASSERT inside the
  // base SetUp returns only from that function; without it this one would carry on with a
  // half-built fixture.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TextSimTest::SetUp());
    ASSERT_EQ(Outcome(run("db", "{insert: 'c', documents: [{_id: 1, a: 1}, {_id: 2, a: 2}, {_id: 3, a: 3}]}")), "ok");
    // Of the three documents, big lets through _id 2 and _id 3.
    ASSERT_EQ(Outcome(run("db", "{create: 'big', viewOn: 'c', pipeline: [{$match: {a: {$gte: 2}}}]}")), "ok");
    // The view top reads from big, not from c, so its source must be created first. Its $project
    // keeps _id by default and computes high: false for a 2, true for a 3.
    ASSERT_EQ(Outcome(run("db",
                          "{create: 'top', viewOn: 'big', pipeline: [{$project: {a: 1, high: "
                          "{$gte: ['$a', 3]}}}]}")),
              "ok");
  }
  // Puts the expected literal through V and Render, so a test can write it in loose shell style
  // and still compare it as a string with a rendered result.
  std::string expect(const std::string& text) { return storage::Render(V(text)); }
};

// A filter, sort, skip or limit of the command works on what the view's pipeline puts out, not on
// the documents of c. A filter on high can only match because top has computed that field first.
TEST_F(Views, ReadsRunThePipelinesDownToTheCollection) {
  // The skip case has no sort, so it relies on documents coming back in insertion order: _id 2 is
  // skipped and _id 3 is left. The $group case adds up a over top, 2 + 3 = 5; had it reached c
  // directly the sum would be 6.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"{find: 'big'}", "[{_id: 2, a: 2}, {_id: 3, a: 3}]"},
      {"{find: 'big', filter: {a: 3}}", "[{_id: 3, a: 3}]"},
      {"{find: 'big', sort: {a: -1}, limit: 1}", "[{_id: 3, a: 3}]"},
      {"{find: 'big', skip: 1}", "[{_id: 3, a: 3}]"},
      {"{find: 'top', filter: {high: true}}", "[{_id: 3, a: 3, high: true}]"},
      {"{aggregate: 'top', pipeline: [{$group: {_id: null, n: {$sum: '$a'}}}], cursor: {}}", "[{_id: null, n: 5}]"},
  };
  for (const auto& [command, docs] : reads) {
    SCOPED_TRACE(command);
    EXPECT_EQ(batch("db", command), expect(docs));
  }
  EXPECT_EQ(RenderAt(run("db", "{count: 'top'}"), "n"), "2");
  // Counts within the view: the documents of big have a 2 and a 3, and the query keeps one of
  // them.
  EXPECT_EQ(RenderAt(run("db", "{count: 'big', query: {a: 2}}"), "n"), "1");
  EXPECT_EQ(RenderAt(run("db", "{distinct: 'top', key: 'high'}"), "values"), expect("[false, true]"));
  // A write to the collection shows through the views at once.
  ASSERT_EQ(Outcome(run("db", "{insert: 'c', documents: [{_id: 4, a: 9}]}")), "ok");
  // The new document has a 9, so it passes the $match of big and raises the count of top from 2 to
  // 3.
  EXPECT_EQ(RenderAt(run("db", "{count: 'top'}"), "n"), "3");
}

// The cases run in order against one database, so each refusal must leave nothing behind. The v2
// cases all use the same name; if one of them created the view, the next would meet an existing
// namespace and give another outcome.
TEST_F(Views, WritesAndCollectionOptionsAreRefused) {
  // The insert into big and the last insert into c use the same _id 5. Had the refused one been
  // written through to c, the last one would fail as a duplicate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{insert: 'big', documents: [{_id: 5}]}", "error 166"},
      {"{update: 'big', updates: [{q: {}, u: {$set: {a: 0}}, upsert: true}]}", "error 166"},
      {"{delete: 'big', deletes: [{q: {}, limit: 0}]}", "error 166"},
      {"{findAndModify: 'big', query: {}, remove: true}", "error 166"},
      {"{createIndexes: 'big', indexes: [{key: {a: 1}, name: 'a_1'}]}", "error 166"},
      {"{dropIndexes: 'big', index: '*'}", "error 166"},
      {"{listIndexes: 'big'}", "error 166"},
      {"{aggregate: 'big', pipeline: [{$indexStats: {}}], cursor: {}}", "error 166"},
      {"{aggregate: 'big', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}}", "error 40280"},
      {"{aggregate: 'big', pipeline: [{$collStats: {count: {}}}], cursor: {}}", "error 40280"},
      {"{create: 'v2', viewOn: 'c', pipeline: [], capped: true, size: 100}", "error 167"},
      {"{create: 'v2', viewOn: 'c', clusteredIndex: {key: {_id: 1}, unique: true}}", "error 167"},
      {"{create: 'v2', pipeline: []}", "error 2"},
      {"{create: 'v2', viewOn: 'c', pipeline: [{$bogus: 1}]}", "error 40324"},
      {"{create: 'v2', viewOn: 'c', pipeline: {}}", "error 14"},
      {"{create: 'big', viewOn: 'c'}", "error 48"},
      {"{collMod: 'big', validator: {a: 1}}", "error 167"},
      {"{collMod: 'c', viewOn: 'big', pipeline: []}", "error 72"},
      // The collection behind a view takes writes.
      {"{insert: 'c', documents: [{_id: 5}]}", "ok"},
  };
  for (const auto& [command, outcome] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Outcome(run("db", command)), outcome);
  }
  // The filter leaves out the three seeded documents, so the result shows just what the table
  // added: the one insert made on c itself.
  EXPECT_EQ(batch("db", "{find: 'c', filter: {_id: {$gt: 3}}}"), expect("[{_id: 5}]"));
}

// Whole entries are compared as text, so an extra field such as a UUID in info would fail the
// test. The last listing also projects '$collation', which these views do not have; a projected
// path with no value is dropped, so the expected options hold only viewOn and pipeline.
TEST_F(Views, ListingsShowTheDefinitionWithoutUUID) {
  Value listed = run("db", "{listCollections: 1, filter: {type: 'view'}}");
  EXPECT_EQ(RenderAt(listed, "cursor.firstBatch"),
            expect("[{name: 'big', type: 'view', options: {viewOn: 'c', pipeline: [{$match: {a: {$gte: 2}}}]}, "
                   "info: {readOnly: true}}, {name: 'top', type: 'view', options: {viewOn: 'big', pipeline: "
                   "[{$project: {a: 1, high: {$gte: ['$a', 3]}}}]}, info: {readOnly: true}}]"));
  // $listCatalog runs on admin as a database-level aggregate and covers other databases too, so
  // the $match on type and name narrows it to one entry.
  EXPECT_EQ(batch("admin",
                  "{aggregate: 1, pipeline: [{$listCatalog: {}}, {$match: {type: 'view', name: 'big'}}], cursor: {}}"),
            expect("[{db: 'db', name: 'big', type: 'view', ns: 'db.big', viewOn: 'c', pipeline: "
                   "[{$match: {a: {$gte: 2}}}]}]"));
  // The sync's own listing stage turns the entry into {viewOn, pipeline} options.
  EXPECT_EQ(batch("admin",
                  "{aggregate: 1, pipeline: [{$listCatalog: {}}, {$match: {name: 'big'}}, {$project: {_id: 0, "
                  "options: {$cond: {if: {$eq: ['$type', 'view']}, then: {viewOn: '$viewOn', pipeline: "
                  "'$pipeline', collation: '$collation'}, else: '$md.options'}}}}], cursor: {}}"),
            expect("[{options: {viewOn: 'c', pipeline: [{$match: {a: {$gte: 2}}}]}}]"));
}

TEST_F(Views, DefinitionChangesAsExpandedEvents) {
  // The stream is opened before the writes, over the whole database, so that it covers them. A
  // batchSize of 0 returns just the cursor and leaves all events to the getMore below.
  Value open =
      run("db", "{aggregate: 1, pipeline: [{$changeStream: {showExpandedEvents: true}}], cursor: {batchSize: 0}}");
  // Checked before the reply is taken apart, since an error reply has no cursor to read the id
  // from.
  ASSERT_EQ(Outcome(open), "ok");
  const int64_t id = open.get("cursor")->get("id")->i;
  // Each write yields one event, in this order. The simple collation given to create is the
  // default behaviour and does not appear in the expected event.
  const std::vector<std::string> writes = {
      "{create: 'v', viewOn: 'c', pipeline: [{$match: {a: 1}}], collation: {locale: 'simple'}}",
      "{collMod: 'v', viewOn: 'big', pipeline: []}",
      "{drop: 'v'}",
  };
  for (const std::string& w : writes) ASSERT_EQ(Outcome(run("db", w)), "ok") << w;
  // The cursor belongs to the database rather than a collection, hence the name '$cmd.aggregate'.
  // Cursor ids are 64-bit, so the id is written as NumberLong, and the small maxTimeMS keeps the
  // wait for events short.
  Value more = run("db", "{getMore: NumberLong(" + std::to_string(id) +
                             "), collection: '$cmd.aggregate', "
                             "maxTimeMS: NumberLong(1)}");
  ASSERT_EQ(Outcome(more), "ok") << RenderAt(more, "errmsg");
  // A reference into the reply, so more has to stay alive and unchanged while the events are
  // checked.
  const Value& events = *more.get("cursor")->get("nextBatch");
  // Stops the test here on a wrong count, because the elements are indexed below.
  ASSERT_EQ(events.elems.size(), 3u) << storage::Render(events);
  // Takes the event by value, so the fields that differ from run to run are removed from a copy
  // and the rest can be compared exactly.
  auto strip = [](Value ev) {
    for (const char* f : {"_id", "clusterTime", "wallTime"}) ev.remove(f);
    return storage::Render(ev);
  };
  EXPECT_EQ(strip(events.elems[0]), expect("{operationType: 'create', ns: {db: 'db', coll: 'v'}, operationDescription: "
                                           "{viewOn: 'c', pipeline: [{$match: {a: 1}}]}}"));
  // The modify event carries the new definition in operationDescription and the old one, as create
  // left it, in stateBeforeChange.
  EXPECT_EQ(strip(events.elems[1]),
            expect("{operationType: 'modify', ns: {db: 'db', coll: 'v'}, operationDescription: "
                   "{viewOn: 'big', pipeline: []}, stateBeforeChange: {collectionOptions: {viewOn: 'c', pipeline: "
                   "[{$match: {a: 1}}]}}}"));
  EXPECT_EQ(strip(events.elems[2]), expect("{operationType: 'drop', ns: {db: 'db', coll: 'v'}}"));
}

}  // namespace
}  // namespace quarnsim::testing

// renameCollection into another database on a replica set: the collection arrives whole under a new UUID, made
// by steps that change streams show one by one, and a refused rename changes nothing.
#include <gtest/gtest.h>

#include <set>

#include "event_lines.h"
#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// What a client can see of both databases: their collections (with options and UUIDs), indexes and documents.
std::string catalogAndData(RawClient& c) {
  std::string out;
  for (const char* db : {"db1", "db2"}) {
    Value colls = RunText(c, db, "{listCollections: 1}");
    out += std::string(db) + ": " + RenderAt(colls, "cursor.firstBatch") + "\n";
    const Value* batch = colls.get("cursor") ? colls.get("cursor")->get("firstBatch") : nullptr;
    for (const Value& e : batch != nullptr ? batch->elems : std::vector<Value>{}) {
      const std::string name = e.get("name")->s;
      out += RenderAt(RunText(c, db, "{listIndexes: '" + name + "'}"), "cursor.firstBatch") + "\n";
      out += RenderAt(RunText(c, db, "{find: '" + name + "'}"), "cursor.firstBatch") + "\n";
    }
  }
  return out;
}

// The entry of db.coll in listCollections without its name and UUID, the indexes and the documents: what a
// rename must carry over.
std::string contents(RawClient& c, std::string_view db, std::string_view coll) {
  Value entry = RunText(c, db, "{listCollections: 1, filter: {name: '" + std::string(coll) + "'}}");
  return RenderAt(entry, "cursor.firstBatch.0.type") + " " + RenderAt(entry, "cursor.firstBatch.0.options") + " " +
         RenderAt(entry, "cursor.firstBatch.0.idIndex") + "\n" +
         RenderAt(RunText(c, db, "{listIndexes: '" + std::string(coll) + "'}"), "cursor.firstBatch") + "\n" +
         RenderAt(RunText(c, db, "{find: '" + std::string(coll) + "'}"), "cursor.firstBatch");
}

std::string uuidAt(RawClient& c, std::string_view db, std::string_view coll) {
  return RenderAt(RunText(c, db, "{listCollections: 1, filter: {name: '" + std::string(coll) + "'}}"),
                  "cursor.firstBatch.0.info.uuid");
}

// Opens a stream of every change of the server, expanded events included; returns its cursor id.
int64_t watchAll(RawClient& c) {
  Value open = RunText(c, "admin",
                       "{aggregate: 1, pipeline: [{$changeStream: {allChangesForCluster: true, showExpandedEvents: "
                       "true}}], cursor: {batchSize: 0}}");
  EXPECT_EQ(Outcome(open), "ok");
  const Value* id = open.get("cursor") != nullptr ? open.get("cursor")->get("id") : nullptr;
  return id != nullptr ? id->i : 0;
}

// The events the stream has to give now.
std::vector<Value> eventsOf(RawClient& c, int64_t id) {
  Value more = RunText(c, "admin",
                       "{getMore: NumberLong(" + std::to_string(id) + "), collection: '$cmd.aggregate', maxTimeMS: 1}");
  const Value* batch = more.get("cursor") != nullptr ? more.get("cursor")->get("nextBatch") : nullptr;
  if (batch == nullptr) {
    ADD_FAILURE() << storage::Render(more);
    return {};
  }
  return batch->elems;
}

struct Case {
  const char* name;
  const char* create;  // makes db1.s; then an index a_1, the documents _id 1 and 2
  const char* more;    // run on db1 after the documents, or ""
  const char* target;  // run on db2 first (making db2.t), or ""
  const char* rename;  // run on admin
  const char* outcome;
  std::vector<std::string> events;
};

const std::vector<std::string> kSteps = {"create db2.<tmp>",   "createIndexes db2.<tmp> \"a_1\"", "insert db2.<tmp> 1",
                                         "insert db2.<tmp> 2", "rename db2.<tmp> -> db2.t",       "drop db1.s"};

TEST(RenameAcrossDatabases, CopiesIntoATemporaryCollectionRenamesItThereAndDropsTheSource) {
  const std::vector<Case> cases = {
      {"options and indexes", "{create: 's', collation: {locale: 'fr', strength: 2}, validator: {a: {$gte: 0}}}", "",
       "", "{renameCollection: 'db1.s', to: 'db2.t'}", "ok", kSteps},
      {"capped", "{create: 's', capped: true, size: 4096, max: 5}", "", "", "{renameCollection: 'db1.s', to: 'db2.t'}",
       "ok", kSteps},
      {"clustered", "{create: 's', clusteredIndex: {key: {_id: 1}, unique: true, name: 'byId'}}", "", "",
       "{renameCollection: 'db1.s', to: 'db2.t'}", "ok", kSteps},
      // Its documents already hold duplicates, which the index would refuse as new ones: it is built after them.
      {"an index preparing uniqueness",
       "{create: 's'}",
       "{createIndexes: 's', indexes: [{key: {b: 1}, name: 'b_1', prepareUnique: true}]}",
       "",
       "{renameCollection: 'db1.s', to: 'db2.t'}",
       "ok",
       {"create db2.<tmp>", "createIndexes db2.<tmp> \"a_1\"", "insert db2.<tmp> 1", "insert db2.<tmp> 2",
        "createIndexes db2.<tmp> \"b_1\"", "rename db2.<tmp> -> db2.t", "drop db1.s"}},
      {"dropTarget over an existing target",
       "{create: 's'}",
       "",
       "{insert: 't', documents: [{_id: 9}]}",
       "{renameCollection: 'db1.s', to: 'db2.t', dropTarget: true}",
       "ok",
       {"create db2.<tmp>", "createIndexes db2.<tmp> \"a_1\"", "insert db2.<tmp> 1", "insert db2.<tmp> 2", "drop db2.t",
        "rename db2.<tmp> -> db2.t dropTarget", "drop db1.s"}},
      {"dropTarget with no target", "{create: 's'}", "", "",
       "{renameCollection: 'db1.s', to: 'db2.t', dropTarget: true}", "ok", kSteps},
      {"target exists without dropTarget",
       "{create: 's'}",
       "",
       "{insert: 't', documents: [{_id: 9}]}",
       "{renameCollection: 'db1.s', to: 'db2.t'}",
       "error 48",
       {}},
      {"missing source", "{create: 's'}", "", "", "{renameCollection: 'db1.missing', to: 'db2.t'}", "error 26", {}},
      {"source pinned to another UUID",
       "{create: 's'}",
       "",
       "",
       "{renameCollection: 'db1.s', to: 'db2.t', collectionUUID: UUID('0123456789abcdef0123456789abcdef')}",
       "error 361",
       {}},
      {"a view",
       "{create: 's'}",
       "{create: 'v', viewOn: 's', pipeline: []}",
       "",
       "{renameCollection: 'db1.v', to: 'db2.t'}",
       "error 166",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<Server> sim = StartSim(ReplSet());
    ASSERT_TRUE(sim);
    RawClient c(sim->port());
    for (const std::string& setup :
         std::vector<std::string>{k.create, "{createIndexes: 's', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}",
                                  "{insert: 's', documents: [{_id: 1, a: 1, b: 0}, {_id: 2, a: 2, b: 0}]}", k.more}) {
      if (!setup.empty()) {
        ASSERT_EQ(Outcome(RunText(c, "db1", setup)), "ok") << setup;
      }
    }
    if (*k.target != '\0') {
      ASSERT_EQ(Outcome(RunText(c, "db2", k.target)), "ok");
    }
    const std::string before = catalogAndData(c);
    const std::string source = contents(c, "db1", "s");
    const std::string sourceUuid = uuidAt(c, "db1", "s");
    const std::string targetUuid = uuidAt(c, "db2", "t");
    const int64_t id = watchAll(c);
    ASSERT_NE(id, 0);

    EXPECT_EQ(Outcome(RunText(c, "admin", k.rename)), k.outcome);

    const std::vector<Value> events = eventsOf(c, id);
    EXPECT_EQ(EventLines(events), k.events);
    if (k.outcome != std::string("ok")) {
      EXPECT_EQ(catalogAndData(c), before);
      continue;
    }
    // The collection arrived whole, under a new UUID (the temporary collection's), and the source is gone.
    EXPECT_EQ(contents(c, "db2", "t"), source);
    EXPECT_EQ(RenderAt(RunText(c, "db1", "{listCollections: 1}"), "cursor.firstBatch"), "[]");
    EXPECT_EQ(RenderAt(RunText(c, "db2", "{listCollections: 1, nameOnly: true}"), "cursor.firstBatch"),
              "[ { name: \"t\", type: \"collection\" } ]");
    const std::string renamed = uuidAt(c, "db2", "t");
    EXPECT_NE(renamed, sourceUuid);
    if (events.size() != k.events.size()) continue;  // told above; the events' details need them all
    std::set<std::string> temporaries;
    for (const Value& ev : events) {
      // No event names a target in another database than its own.
      if (ev.get("to") != nullptr) {
        EXPECT_EQ(RenderAt(ev, "to.db"), RenderAt(ev, "ns.db"));
      }
      const Value* coll = ev.get("ns") != nullptr ? ev.get("ns")->get("coll") : nullptr;
      if (coll != nullptr && IsRenameTemporary(coll->s)) {
        temporaries.insert(coll->s);
        EXPECT_EQ(RenderAt(ev, "collectionUUID"), renamed) << EventLine(ev);
      }
    }
    EXPECT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(RenderAt(events.back(), "collectionUUID"), sourceUuid);
    const Value& rename = events[events.size() - 2];
    EXPECT_EQ(RenderAt(rename, "operationDescription.dropTarget"), *k.target != '\0' ? targetUuid : "<missing>");
  }
}

// The same database: the collection moves in one rename, keeping its UUID.
TEST(RenameAcrossDatabases, WithinOneDatabaseTheCollectionMovesInOneRename) {
  std::unique_ptr<Server> sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_EQ(Outcome(RunText(c, "db1", "{insert: 's', documents: [{_id: 1}]}")), "ok");
  const std::string uuid = uuidAt(c, "db1", "s");
  const int64_t id = watchAll(c);
  ASSERT_NE(id, 0);
  ASSERT_EQ(Outcome(RunText(c, "admin", "{renameCollection: 'db1.s', to: 'db1.t'}")), "ok");
  EXPECT_EQ(EventLines(eventsOf(c, id)), (std::vector<std::string>{"rename db1.s -> db1.t"}));
  EXPECT_EQ(uuidAt(c, "db1", "t"), uuid);
}

}  // namespace
}  // namespace quarnsim::testing

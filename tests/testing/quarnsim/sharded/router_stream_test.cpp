#include <gtest/gtest.h>

#include "sharded_fixture.h"
#include "testing/quarnsim/event_lines.h"

namespace quarnsim::testing {
namespace {

class RouterStream : public ShardedTest {
 protected:
  // Opens a stream (the aggregate's extra fields after the pipeline) and returns its cursor id.
  int64_t Open(std::string_view db, const std::string& aggregate) {
    storage::Value r = Run(db, aggregate);
    EXPECT_EQ(OkOf(r), 1.0) << storage::Render(r);
    const storage::Value* id = r.get("cursor") ? r.get("cursor")->get("id") : nullptr;
    return id != nullptr ? id->i : 0;
  }

  // Every event the cursor gives until `want` arrived (bounded by getMore calls, each waiting up to 1 s).
  std::vector<storage::Value> Events(std::string_view db, std::string_view coll, int64_t id, size_t want) {
    std::vector<storage::Value> out;
    for (int round = 0; round < 20 && out.size() < want; ++round) {
      storage::Value r = RunValue(*router, db,
                                  storage::Value::Doc({{"getMore", storage::Value::Int64(id)},
                                                       {"collection", storage::Value::String(std::string(coll))},
                                                       {"maxTimeMS", storage::Value::Int32(1000)}}));
      const storage::Value* batch = r.get("cursor") ? r.get("cursor")->get("nextBatch") : nullptr;
      if (batch == nullptr) {
        ADD_FAILURE() << storage::Render(r);
        break;
      }
      out.insert(out.end(), batch->elems.begin(), batch->elems.end());
    }
    return out;
  }

  // (operationType, ns.coll, documentKey) of each event, and their cluster times in order.
  static std::vector<std::string> Summary(const std::vector<storage::Value>& events) {
    std::vector<std::string> out;
    for (const storage::Value& e : events) {
      out.push_back(RenderAt(e, "operationType") + " " + RenderAt(e, "ns.coll") + " " + RenderAt(e, "documentKey"));
    }
    return out;
  }
};

TEST_F(RouterStream, MergedAndPerShardStreamsGiveTheSameEventsInClusterTimeOrder) {
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.h', key: {_id: 'hashed'}}")), 1.0);
  int64_t merged = Open("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}}");
  int64_t s0 = Open("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}, $_passthroughToShard: "
                           "{shard: 'shard0'}}");
  int64_t s1 = Open("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}, $_passthroughToShard: "
                           "{shard: 'shard1'}}");
  ASSERT_NE(merged, 0);
  ASSERT_NE(s0, 0);
  ASSERT_NE(s1, 0);
  // One insert per statement: each takes its own cluster time, alternating between the shards as the keys fall.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(OkOf(Run("app", "{insert: 'h', documents: [{_id: " + std::to_string(i) + "}]}")), 1.0);
  }
  ASSERT_EQ(OkOf(Run("app", "{update: 'h', updates: [{q: {_id: 3}, u: {$set: {x: 1}}}]}")), 1.0);
  ASSERT_EQ(OkOf(Run("app", "{delete: 'h', deletes: [{q: {_id: 4}, limit: 1}]}")), 1.0);

  std::vector<storage::Value> all = Events("app", "h", merged, 14);
  std::vector<storage::Value> first = Events("app", "h", s0, 1);
  std::vector<storage::Value> second = Events("app", "h", s1, 1);
  ASSERT_EQ(all.size(), 14u);
  ASSERT_EQ(first.size() + second.size(), 14u);
  // The merged stream is the two shard streams merged by cluster time, tokens and all.
  std::vector<storage::Value> both = first;
  both.insert(both.end(), second.begin(), second.end());
  std::stable_sort(both.begin(), both.end(), [](const storage::Value& a, const storage::Value& b) {
    return storage::Compare(*a.get("clusterTime"), *b.get("clusterTime")) < 0;
  });
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(storage::Render(all[i]), storage::Render(both[i]));
    if (i > 0) {
      EXPECT_LT(storage::Compare(*all[i - 1].get("clusterTime"), *all[i].get("clusterTime")), 0);
    }
  }
  EXPECT_EQ(Summary(all)[13], "\"delete\" \"h\" { _id: 4 }");
  // Each shard's stream holds exactly the events of the documents it holds.
  for (const storage::Value& e : first) EXPECT_EQ(ShardOf("app", "h", *e.get("documentKey")), 0);
  for (const storage::Value& e : second) EXPECT_EQ(ShardOf("app", "h", *e.get("documentKey")), 1);
}

// The documentKey of a sharded collection's events holds the shard key's fields before _id, with the values the
// document had before the write (the insert's own): an update that moves the document across shards is, on
// the shards, a delete of the old key and an insert of the new one.
TEST_F(RouterStream, DocumentKeysHoldTheShardKeyBeforeTheWrite) {
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.r', key: {k: 1, 'sub.x': 1}}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{split: 'app.r', middle: {k: 50, 'sub.x': 0}}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{moveChunk: 'app.r', find: {k: 50, 'sub.x': 0}, to: 'shard1'}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.i', key: {_id: 1}}")), 1.0);
  int64_t id = Open("app", "{aggregate: 1, pipeline: [{$changeStream: {}}], cursor: {}}");
  ASSERT_NE(id, 0);
  auto session = [](int n) {
    return ", lsid: {id: UUID('00000000000000000000000000000abd')}, txnNumber: NumberLong(" + std::to_string(n) + ")";
  };
  for (const std::string& cmd : std::vector<std::string>{
           "{insert: 'r', documents: [{_id: 1, k: 1, sub: {x: 2}}, {_id: 2, k: 3}]}",
           "{update: 'r', updates: [{q: {_id: 1}, u: {$set: {v: 1}}}]}",
           "{update: 'r', updates: [{q: {k: 1, 'sub.x': 2}, u: {$set: {k: 7}}}]" + session(1) + "}",
           "{update: 'r', updates: [{q: {k: 7, 'sub.x': 2}, u: {$set: {k: 70}}}]" + session(2) + "}",
           "{delete: 'r', deletes: [{q: {_id: 2}, limit: 1}]}",
           "{insert: 'i', documents: [{_id: 5}]}",
       }) {
    storage::Value r = Run("app", cmd);
    ASSERT_EQ(OkOf(r), 1.0) << cmd << ": " << storage::Render(r);
    ASSERT_EQ(RenderAt(r, "writeErrors"), "<missing>") << cmd << ": " << storage::Render(r);
  }
  EXPECT_EQ(Summary(Events("app", "r", id, 8)),
            (std::vector<std::string>{"\"insert\" \"r\" { k: 1, sub.x: 2, _id: 1 }", "\"insert\" \"r\" { k: 3, _id: 2 }",
                                      "\"update\" \"r\" { k: 1, sub.x: 2, _id: 1 }",
                                      "\"update\" \"r\" { k: 1, sub.x: 2, _id: 1 }",
                                      "\"delete\" \"r\" { k: 7, sub.x: 2, _id: 1 }",
                                      "\"insert\" \"r\" { k: 70, sub.x: 2, _id: 1 }", "\"delete\" \"r\" { k: 3, _id: 2 }",
                                      "\"insert\" \"i\" { _id: 5 }"}));
}

TEST_F(RouterStream, AMergedStreamResumesAfterAnyShardsEvent) {
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.h', key: {_id: 'hashed'}}")), 1.0);
  int64_t merged = Open("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}}");
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(OkOf(Run("app", "{insert: 'h', documents: [{_id: " + std::to_string(i) + "}]}")), 1.0);
  }
  std::vector<storage::Value> all = Events("app", "h", merged, 8);
  ASSERT_EQ(all.size(), 8u);
  for (size_t at : {size_t{0}, size_t{3}, size_t{6}}) {
    SCOPED_TRACE(at);
    storage::Value cmd = V("{aggregate: 'h', pipeline: [{$changeStream: {resumeAfter: {}}}], cursor: {}}");
    cmd.get("pipeline")->elems[0].fields[0].value.set("resumeAfter", *all[at].get("_id"));
    storage::Value r = RunValue(*router, "app", cmd);
    std::vector<storage::Value> rest = FirstBatch(r);
    ASSERT_EQ(rest.size(), 7 - at) << storage::Render(r);
    for (size_t k = 0; k < rest.size(); ++k) EXPECT_EQ(storage::Render(rest[k]), storage::Render(all[at + 1 + k]));
  }
  // The batch's resume token moves past what it handed out; resuming there gives nothing old.
  storage::Value r = RunValue(*router, "app",
                              storage::Value::Doc({{"getMore", storage::Value::Int64(merged)},
                                                   {"collection", storage::Value::String("h")},
                                                   {"maxTimeMS", storage::Value::Int32(10)}}));
  const storage::Value* pbrt = r.get("cursor")->get("postBatchResumeToken");
  ASSERT_NE(pbrt, nullptr);
  storage::Value again = V("{aggregate: 'h', pipeline: [{$changeStream: {resumeAfter: {}}}], cursor: {}}");
  again.get("pipeline")->elems[0].fields[0].value.set("resumeAfter", *pbrt);
  EXPECT_EQ(FirstBatch(RunValue(*router, "app", again)).size(), 0u);
}

TEST_F(RouterStream, ShardingEventsShowWithExpandedEvents) {
  ASSERT_EQ(OkOf(Admin("{enableSharding: 'app', primaryShard: 'shard0'}")), 1.0);
  ASSERT_EQ(OkOf(Run("app", "{create: 'r'}")), 1.0);
  int64_t plain = Open("admin", "{aggregate: 1, pipeline: [{$changeStream: {allChangesForCluster: true}}], cursor: {}}");
  int64_t expanded = Open("admin", "{aggregate: 1, pipeline: [{$changeStream: {allChangesForCluster: true, "
                                   "showExpandedEvents: true}}], cursor: {}}");
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.r', key: {x: 1}, unique: true}")), 1.0);
  ASSERT_EQ(OkOf(Run("app", "{insert: 'r', documents: [{_id: 1, x: 5}, {_id: 2, x: 50}]}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{moveChunk: 'app.r', find: {x: 0}, to: 'shard1'}")), 1.0);
  ASSERT_EQ(OkOf(Run("app", "{insert: 'r', documents: [{_id: 3, x: 7}]}")), 1.0);

  std::vector<storage::Value> ev = Events("admin", "$cmd.aggregate", expanded, 6);
  std::vector<std::string> kinds;
  for (const storage::Value& e : ev) kinds.push_back(RenderAt(e, "operationType"));
  // The index the key needed, the sharding, two inserts, the last chunk leaving shard0, the later insert; the
  // migration's own copies and removals show nowhere.
  EXPECT_EQ(kinds, (std::vector<std::string>{"\"createIndexes\"", "\"shardCollection\"", "\"insert\"", "\"insert\"",
                                             "\"migrateLastChunkFromShard\"", "\"insert\""}));
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(RenderAt(ev[1], "operationDescription"),
            "{ shardKey: { x: 1 }, unique: true, collation: { locale: \"simple\" } }");
  EXPECT_EQ(RenderAt(ev[1], "ns"), "{ db: \"app\", coll: \"r\" }");
  EXPECT_EQ(storage::Render(*ev[1].get("collectionUUID")), storage::Render(V(UuidOf(*router, "app", "r"))));
  EXPECT_EQ(RenderAt(ev[4], "operationDescription.shardId"), "\"shard0\"");
  std::vector<storage::Value> basic = Events("admin", "$cmd.aggregate", plain, 3);
  ASSERT_EQ(basic.size(), 3u);
  for (const storage::Value& e : basic) EXPECT_EQ(RenderAt(e, "operationType"), "\"insert\"");
}

// A stream opened with an empty first batch (batchSize 0) from a time before the writes: the first batch holds
// no event and its token passes none of them (a client bounded by a time takes the token as read up to there);
// the events come with the getMores, every one after that token.
TEST_F(RouterStream, AnEmptyFirstBatchsTokenPassesNoEventToCome) {
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.h', key: {_id: 'hashed'}}")), 1.0);
  storage::Value first = Run("app", "{insert: 'h', documents: [{_id: -1}]}");
  ASSERT_EQ(OkOf(first), 1.0) << storage::Render(first);
  const storage::Value* at = first.get("operationTime");
  ASSERT_TRUE(at != nullptr && at->type == storage::Type::kTimestamp) << storage::Render(first);
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(OkOf(Run("app", "{insert: 'h', documents: [{_id: " + std::to_string(i) + "}]}")), 1.0);
  }
  const auto startAt = storage::Value::Timestamp(static_cast<uint32_t>(at->ts >> 32), static_cast<uint32_t>(at->ts));
  struct Case {
    const char* name;
    const char* shard;  // passed through to that shard; merged over both when null
  };
  for (const Case& c : {Case{"merged", nullptr}, Case{"shard0", "shard0"}, Case{"shard1", "shard1"}}) {
    SCOPED_TRACE(c.name);
    storage::Value cmd = storage::Value::Doc(
        {{"aggregate", storage::Value::String("h")},
         {"pipeline", storage::Value::Arr({storage::Value::Doc(
                          {{"$changeStream", storage::Value::Doc({{"startAtOperationTime", startAt}})}})})},
         {"cursor", storage::Value::Doc({{"batchSize", storage::Value::Int32(0)}})}});
    if (c.shard != nullptr) {
      cmd.append("$_passthroughToShard", storage::Value::Doc({{"shard", storage::Value::String(c.shard)}}));
    }
    storage::Value r = RunValue(*router, "app", cmd);
    ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
    EXPECT_EQ(RenderAt(r, "cursor.firstBatch"), "[]");
    const std::string token = RenderAt(r, "cursor.postBatchResumeToken._data");
    const storage::Value* id = r.get("cursor")->get("id");
    ASSERT_TRUE(id != nullptr && id->i != 0);
    size_t want = 13;
    if (c.shard != nullptr) {
      want = 0;
      for (int i = -1; i < 12; ++i) want += ShardOf("app", "h", V("{_id: " + std::to_string(i) + "}")) == c.shard[5] - '0';
    }
    std::vector<storage::Value> events = Events("app", "h", id->i, want);
    EXPECT_EQ(events.size(), want);
    for (const storage::Value& e : events) EXPECT_GT(RenderAt(e, "_id._data"), token) << storage::Render(e);
  }
}

TEST_F(RouterStream, PassthroughNamesAKnownShard) {
  EXPECT_EQ(CodeOf(Run("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}, $_passthroughToShard: "
                              "{shard: 'shard9'}}")),
            70);
  EXPECT_EQ(CodeOf(Run("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}, $_passthroughToShard: "
                              "'shard0'}")),
            2);
  // A shard's refusal comes back as it is.
  EXPECT_EQ(CodeOf(Run("app", "{aggregate: 'h', pipeline: [{$changeStream: {bogus: 1}}], cursor: {}}")), 40415);
  // killCursors ends a router stream.
  int64_t id = Open("app", "{aggregate: 'h', pipeline: [{$changeStream: {}}], cursor: {}}");
  storage::Value k = RunValue(*router, "app", storage::Value::Doc({{"killCursors", storage::Value::String("h")},
                                                                   {"cursors", storage::Value::Arr({storage::Value::Int64(id)})}}));
  EXPECT_EQ(RenderAt(k, "cursorsKilled.0"), storage::Render(storage::Value::Int64(id)));
  storage::Value gone = RunValue(*router, "app", storage::Value::Doc({{"getMore", storage::Value::Int64(id)},
                                                                      {"collection", storage::Value::String("h")}}));
  EXPECT_EQ(CodeOf(gone), 43);
}

// A rename into another database through the router: the collection ends on the target database's primary shard,
// where later writes through the router reach it, and the merged stream shows the steps of the rename. The
// source database's primary is shard0; a database the rename makes gets that shard too.
TEST_F(RouterStream, ARenameIntoAnotherDatabaseEndsWhereTheRouterLooks) {
  struct Case {
    const char* name;
    const char* targetPrimary;  // enableSharding of "tgt" first, or "" for a database the rename makes
    int holder;                 // the shard holding tgt.t afterwards
  };
  for (const Case& c : std::vector<Case>{{"same primary", "shard0", 0},
                                         {"different primaries", "shard1", 1},
                                         {"a new database", "", 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start({.shards = 2, .members = 1, .routers = 1}));
    ASSERT_EQ(OkOf(Admin("{enableSharding: 'src', primaryShard: 'shard0'}")), 1.0);
    // Another database on shard0, so that a database the router makes on its own goes to shard1.
    ASSERT_EQ(OkOf(Admin("{enableSharding: 'busy', primaryShard: 'shard0'}")), 1.0);
    if (*c.targetPrimary != '\0') {
      ASSERT_EQ(OkOf(Admin(std::string("{enableSharding: 'tgt', primaryShard: '") + c.targetPrimary + "'}")), 1.0);
    }
    for (const char* cmd : {"{create: 's', collation: {locale: 'fr', strength: 2}}",
                            "{createIndexes: 's', indexes: [{key: {a: 1}, name: 'a_1'}]}",
                            "{insert: 's', documents: [{_id: 1, a: 1}, {_id: 2, a: 2}]}"}) {
      ASSERT_EQ(OkOf(Run("src", cmd)), 1.0) << cmd;
    }
    const std::string sourceUuid = RenderAt(Run("src", "{listCollections: 1}"), "cursor.firstBatch.0.info.uuid");
    const std::string options = RenderAt(Run("src", "{listCollections: 1}"), "cursor.firstBatch.0.options");
    int64_t id = Open("admin",
                      "{aggregate: 1, pipeline: [{$changeStream: {allChangesForCluster: true, showExpandedEvents: "
                      "true}}], cursor: {}}");
    ASSERT_NE(id, 0);

    storage::Value renamed = Admin("{renameCollection: 'src.s', to: 'tgt.t'}");
    ASSERT_EQ(OkOf(renamed), 1.0) << storage::Render(renamed);
    ASSERT_EQ(OkOf(Run("tgt", "{insert: 't', documents: [{_id: 3, a: 3}]}")), 1.0);

    // One collection, the renamed one, holds the later write too, on one shard.
    storage::Value listing = Run("tgt", "{listCollections: 1}");
    ASSERT_EQ(FirstBatch(listing).size(), 1u) << storage::Render(listing);
    EXPECT_EQ(RenderAt(listing, "cursor.firstBatch.0.name"), "\"t\"");
    EXPECT_EQ(RenderAt(listing, "cursor.firstBatch.0.options"), options);
    const std::string uuid = RenderAt(listing, "cursor.firstBatch.0.info.uuid");
    EXPECT_NE(uuid, sourceUuid);
    EXPECT_EQ(RenderAt(Run("tgt", "{find: 't'}"), "cursor.firstBatch"),
              "[ { _id: 1, a: 1 }, { _id: 2, a: 2 }, { _id: 3, a: 3 } ]");
    EXPECT_EQ(RenderAt(Run("tgt", "{listIndexes: 't'}"), "cursor.firstBatch.1.name"), "\"a_1\"");
    EXPECT_EQ(OnShard(c.holder, "tgt", "t").size(), 3u);
    EXPECT_EQ(OnShard(1 - c.holder, "tgt", "t").size(), 0u);
    EXPECT_EQ(OnShard(0, "src", "s").size(), 0u);
    EXPECT_EQ(FirstBatch(Run("src", "{listCollections: 1}")).size(), 0u);

    std::vector<storage::Value> events = Events("admin", "$cmd.aggregate", id, 7);
    EXPECT_EQ(EventLines(events),
              (std::vector<std::string>{"create tgt.<tmp>", "createIndexes tgt.<tmp> \"a_1\"", "insert tgt.<tmp> 1",
                                        "insert tgt.<tmp> 2", "rename tgt.<tmp> -> tgt.t", "drop src.s",
                                        "insert tgt.t 3"}));
    if (events.size() == 7) {
      EXPECT_EQ(RenderAt(events[0], "collectionUUID"), uuid);
      EXPECT_EQ(RenderAt(events[4], "collectionUUID"), uuid);
      EXPECT_EQ(RenderAt(events[6], "collectionUUID"), uuid);
    }
  }
}

// Refused renames into another database change nothing: no collection moves and no database is recorded.
TEST_F(RouterStream, ARefusedRenameIntoAnotherDatabaseChangesNothing) {
  ASSERT_EQ(OkOf(Admin("{enableSharding: 'src', primaryShard: 'shard0'}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{enableSharding: 'tgt', primaryShard: 'shard1'}")), 1.0);
  ASSERT_EQ(OkOf(Run("src", "{insert: 's', documents: [{_id: 1}]}")), 1.0);
  ASSERT_EQ(OkOf(Run("tgt", "{insert: 't', documents: [{_id: 9}]}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'tgt.h', key: {_id: 'hashed'}}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'src.h', key: {_id: 'hashed'}}")), 1.0);
  auto state = [&] {
    std::string out = RenderAt(Run("config", "{find: 'databases', projection: {_id: 1, primary: 1}}"),
                               "cursor.firstBatch");
    for (int shard : {0, 1}) {
      RawClient direct(cluster->shard(shard).member(0).port());
      for (const char* db : {"src", "tgt", "new"}) {
        out += "\n" + RenderAt(RunText(direct, db, "{listCollections: 1, nameOnly: true}"), "cursor.firstBatch");
      }
    }
    return out;
  };
  const std::string before = state();
  int64_t id = Open("admin",
                    "{aggregate: 1, pipeline: [{$changeStream: {allChangesForCluster: true, showExpandedEvents: "
                    "true}}], cursor: {}}");
  ASSERT_NE(id, 0);
  struct Case {
    const char* rename;
    int64_t code;
  };
  for (const Case& c : std::vector<Case>{{"{renameCollection: 'src.s', to: 'tgt.t'}", 48},
                                         {"{renameCollection: 'src.missing', to: 'tgt.x'}", 26},
                                         {"{renameCollection: 'src.missing', to: 'new.x'}", 26},
                                         {"{renameCollection: 'src.s', to: 'tgt.h', dropTarget: true}", 20},
                                         {"{renameCollection: 'src.h', to: 'tgt.x'}", 20}}) {
    SCOPED_TRACE(c.rename);
    EXPECT_EQ(CodeOf(Admin(c.rename)), c.code);
    EXPECT_EQ(state(), before);
  }
  // Nothing happened on the way either: the stream's next event is a later write's.
  ASSERT_EQ(OkOf(Run("src", "{insert: 'later', documents: [{_id: 1}]}")), 1.0);
  EXPECT_EQ(EventLines(Events("admin", "$cmd.aggregate", id, 2)),
            (std::vector<std::string>{"create src.later", "insert src.later 1"}));
}

}  // namespace
}  // namespace quarnsim::testing

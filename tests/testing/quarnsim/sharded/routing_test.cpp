/*
 * The tests send commands to a router in front of two shards and check three things: the answer,
 * which shards received the command, and what each shard stores when read directly. The fixture
 * shards app.h on a hashed k and fills it through the router, then picks one key per shard so that
 * a test can aim at either side. Routing is observed through the command record of each shard's
 * member 0, which also holds the setup's own traffic until it is cleared. Steps inside a test
 * often build on the documents left by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>

#include "sharded_fixture.h"

namespace quarnsim::testing {
namespace {

class Routing : public ShardedTest {
 protected:
  void SetUp() override {
    ShardedTest::SetUp();
    ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.h', key: {k: 'hashed'}}")), 1.0);
    std::string docs;
    for (int i = 0; i < 40; ++i) {
      // _id and k are both i, so a test can address the same document with the shard key or
      // without it. g cycles through 0 to 3, giving ten documents for each value; the expected
      // counts below rest on this.
      docs += (i ? ", " : "") + std::string("{_id: ") + std::to_string(i) + ", k: " + std::to_string(i) +
              ", g: " + std::to_string(i % 4) + "}";
    }
    ASSERT_EQ(RenderAt(Run("app", "{insert: 'h', documents: [" + docs + "]}"), "n"), "40");
    // Two keys that route to different shards.
    for (int i = 0; i < 40 && (onShard[0] < 0 || onShard[1] < 0); ++i) {
      // A document holding just the shard key is enough here. The first key found for a shard is
      // kept, and the loop stops once both shards have one.
      int s = ShardOf("app", "h", V("{k: " + std::to_string(i) + "}"));
      if (onShard[s] < 0) onShard[s] = i;
    }
    // If all 40 keys landed on one shard, the other entry would still be -1 and the tests would
    // aim at a key that does not exist. A fatal failure in SetUp keeps the test body from running.
    ASSERT_GE(onShard[0], 0);
    ASSERT_GE(onShard[1], 0);
  }

  // How many commands of that name shard i received since the last Clear.
  size_t Received(int i, std::string_view name) { return cluster->shard(i).member(0).record().Named(name).size(); }
  // Call this right before the command under test, or the counts include earlier commands of the
  // same name.
  void Clear() {
    for (int i = 0; i < 2; ++i) cluster->shard(i).member(0).record().Clear();
  }

  // Indexed by shard; the value is a key stored there, and also the _id of the seeded document
  // with that key. -1 means none found yet.
  int onShard[2] = {-1, -1};
};

TEST_F(Routing, AQueryOnTheShardKeyGoesToOneShardOthersToAll) {
  struct Case {
    std::string filter;
    // How many of the two shards must receive at least one find; which one it is gets checked
    // after the loop.
    int shardsAsked;
    size_t found;
  } cases[] = {
      {"{k: " + std::to_string(onShard[1]) + "}", 1, 1},
      {"{k: {$eq: " + std::to_string(onShard[0]) + "}}", 1, 1},
      {"{g: 1}", 2, 10},
      {"{k: {$gt: 5}}", 2, 34},
      {"{k: {$in: [1, 2]}}", 2, 2},
  };
  // The counts follow from the seed: g 1 matches 10 of 40, and k above 5 matches 6 to 39, which is
  // 34. Hashing does not keep the order of keys, so a range on k cannot be narrowed to one shard.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Clear();
    storage::Value r = Run("app", "{find: 'h', filter: " + c.filter + "}");
    EXPECT_EQ(FirstBatch(r).size(), c.found) << storage::Render(r);
    EXPECT_EQ(static_cast<int>((Received(0, "find") > 0) + (Received(1, "find") > 0)), c.shardsAsked);
  }
  // The loop would also pass if a keyed query went to the wrong shard and still found its
  // document, so this pins the target: shard 1 gets exactly one find and shard 0 none.
  Clear();
  Run("app", "{find: 'h', filter: {k: " + std::to_string(onShard[1]) + "}}");
  EXPECT_EQ(Received(0, "find"), 0u);
  EXPECT_EQ(Received(1, "find"), 1u);
}

TEST_F(Routing, ABroadcastQueryMergesSortsSkipsAndLimits) {
  // Skip and limit apply to the merged order. Descending k starts 39, 38, 37, which are skipped,
  // so the five results are 36 down to 32. Skipping three on each shard separately would drop up
  // to six documents.
  storage::Value r = Run("app", "{find: 'h', filter: {}, sort: {k: -1}, skip: 3, limit: 5}");
  std::vector<storage::Value> docs = FirstBatch(r);
  ASSERT_EQ(docs.size(), 5u) << storage::Render(r);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(RenderAt(docs[i], "k"), std::to_string(36 - i));
  EXPECT_EQ(RenderAt(r, "cursor.id"), "0");
  EXPECT_EQ(RenderAt(r, "cursor.ns"), "\"app.h\"");

  // Batches come from the router's own cursor.
  storage::Value first = Run("app", "{find: 'h', filter: {}, sort: {_id: 1}, batchSize: 15}");
  ASSERT_EQ(FirstBatch(first).size(), 15u);
  const storage::Value* id = first.get("cursor")->get("id");
  // A nonzero id means the cursor is still open: 15 of the 40 documents have been returned.
  ASSERT_NE(id->i, 0);
  // The id goes back as the value taken from the reply, not through rendered text. Without a
  // batchSize the getMore returns the remaining 25, starting at _id 15, and the id of 0 then says
  // the cursor is exhausted.
  storage::Value more = RunValue(*router, "app", storage::Value::Doc({{"getMore", *id},
                                                                      {"collection", storage::Value::String("h")}}));
  ASSERT_EQ(more.get("cursor")->get("nextBatch")->elems.size(), 25u) << storage::Render(more);
  EXPECT_EQ(RenderAt(more, "cursor.nextBatch.0._id"), "15");
  EXPECT_EQ(RenderAt(more, "cursor.id"), "0");
}

TEST_F(Routing, CountDistinctAndAggregateSpanEveryShard) {
  EXPECT_EQ(RenderAt(Run("app", "{count: 'h', query: {g: {$lt: 2}}}"), "n"), "20");
  // The skip must be taken from the total: 40 - 30 leaves 10, capped at 4. With 20 documents on
  // each shard, a skip of 30 applied per shard would count none.
  EXPECT_EQ(RenderAt(Run("app", "{count: 'h', query: {}, skip: 30, limit: 4}"), "n"), "4");
  EXPECT_EQ(RenderAt(Run("app", "{distinct: 'h', key: 'g'}"), "values"), "[ 0, 1, 2, 3 ]");
  // Documents of one g value can lie on both shards, so partial groups have to be combined: one
  // result per g with n 10, not one per shard.
  storage::Value g = Run("app", "{aggregate: 'h', pipeline: [{$match: {g: {$gte: 2}}}, {$group: {_id: '$g', n: {$sum: "
                                "1}}}, {$sort: {_id: 1}}], cursor: {}}");
  EXPECT_EQ(storage::Render(*g.get("cursor")->get("firstBatch")), "[ { _id: 2, n: 10 }, { _id: 3, n: 10 } ]");
  // The size is for the whole collection; seven from each shard would give 14.
  storage::Value sample = Run("app", "{aggregate: 'h', pipeline: [{$sample: {size: 7}}], cursor: {}}");
  EXPECT_EQ(FirstBatch(sample).size(), 7u);
  // Unlike the stages above, this one yields a document per shard, named by its shard field. The
  // split depends on the hash, so the test checks the sum of the counts.
  storage::Value stats = Run("app", "{aggregate: 'h', pipeline: [{$collStats: {count: {}}}], cursor: {}}");
  std::vector<storage::Value> perShard = FirstBatch(stats);
  ASSERT_EQ(perShard.size(), 2u) << storage::Render(stats);
  int64_t total = 0;
  for (const storage::Value& s : perShard) {
    int64_t n = 0;
    storage::AsInt64(*s.get("count"), &n);
    total += n;
  }
  EXPECT_EQ(total, 40);
  EXPECT_EQ(RenderAt(perShard[0], "shard"), "\"shard0\"");
  EXPECT_EQ(RenderAt(perShard[1], "shard"), "\"shard1\"");
  // The collection's catalog entry, from each shard holding it, with the later stages run over them.
  storage::Value cat = Run("app", "{aggregate: 'h', pipeline: [{$listCatalog: {}}, {$addFields: {ns: '$md.ns'}}, "
                                  "{$project: {ns: 1, shard: 1, _id: 0}}], cursor: {}}");
  // The field order is part of the comparison. An inclusive $project keeps the order of the
  // incoming document, and $addFields appended ns after shard, so shard comes first although the
  // projection names ns first.
  EXPECT_EQ(storage::Render(*cat.get("cursor")->get("firstBatch")),
            "[ { shard: \"shard0\", ns: \"app.h\" }, { shard: \"shard1\", ns: \"app.h\" } ]")
      << storage::Render(cat);
}

// The steps share one collection: the documents added by the upsert and the inserts are still
// there for the deletes and the findAndModify at the end.
TEST_F(Routing, WritesGoWhereTheirKeyRoutes) {
  std::string k0 = std::to_string(onShard[0]), k1 = std::to_string(onShard[1]);
  // A targeted update reaches one shard; a multi update without the key reaches both.
  Clear();
  storage::Value u = Run("app", "{update: 'h', updates: [{q: {k: " + k1 + "}, u: {$set: {t: 1}}}]}");
  EXPECT_EQ(RenderAt(u, "nModified"), "1") << storage::Render(u);
  EXPECT_EQ(Received(0, "update"), 0u);
  EXPECT_EQ(Received(1, "update"), 1u);
  storage::Value m = Run("app", "{update: 'h', updates: [{q: {g: 0}, u: {$set: {t: 2}}, multi: true}]}");
  EXPECT_EQ(RenderAt(m, "n"), "10") << storage::Render(m);
  // A single-document update without the key changes one document, wherever it is.
  storage::Value one = Run("app", "{update: 'h', updates: [{q: {_id: " + k0 + "}, u: {$set: {t: 3}}}]}");
  EXPECT_EQ(RenderAt(one, "nModified"), "1") << storage::Render(one);
  // _id is not the shard key, so the read back cannot be routed by it either.
  EXPECT_EQ(RenderAt(FirstBatch(Run("app", "{find: 'h', filter: {_id: " + k0 + "}}"))[0], "t"), "3");
  // An upsert must name the whole key.
  storage::Value up = Run("app", "{update: 'h', updates: [{q: {g: 9}, u: {$set: {t: 4}}, upsert: true}]}");
  EXPECT_EQ(RenderAt(up, "writeErrors.0.code"), "61") << storage::Render(up);
  // No seeded document has k 1000, so the upsert has to insert; the reported index is the
  // statement's position in the command.
  storage::Value up2 = Run("app", "{update: 'h', updates: [{q: {k: 1000}, u: {$set: {t: 4}}, upsert: true}]}");
  EXPECT_EQ(RenderAt(up2, "upserted.0.index"), "0") << storage::Render(up2);
  EXPECT_EQ(FirstBatch(Run("app", "{find: 'h', filter: {k: 1000}}")).size(), 1u);

  // Inserts spread over both shards keep their statement indexes in errors.
  storage::Value ins = Run("app", "{insert: 'h', documents: [{_id: 100, k: " + k0 + "}, {_id: " + k1 + ", k: " + k1 +
                                      "}, {_id: 101, k: " + k1 + "}], ordered: false}");
  // The middle document repeats the _id of the seeded one with key k1 and goes to that same shard,
  // where the duplicate is detected. ordered: false lets the third still go in, hence n 2. Among
  // the documents bound for shard 1 the duplicate is at position 0, but the client must see its
  // position in the original command, 1.
  EXPECT_EQ(RenderAt(ins, "n"), "2") << storage::Render(ins);
  EXPECT_EQ(RenderAt(ins, "writeErrors.0.index"), "1");
  EXPECT_EQ(RenderAt(ins, "writeErrors.0.code"), "11000");
  // A document without _id gets one at the router, and is routed by it where the key is _id.
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.ids', key: {_id: 'hashed'}}")), 1.0);
  ASSERT_EQ(RenderAt(Run("app", "{insert: 'ids', documents: [{a: 1}, {a: 2}, {a: 3}, {a: 4}]}"), "n"), "4");
  // The generated _id values differ from run to run, so the expected shard is computed from each
  // stored document. A shard that received none of the four adds no check.
  for (int s = 0; s < 2; ++s) {
    for (const storage::Value& d : OnShard(s, "app", "ids")) EXPECT_EQ(ShardOf("app", "ids", d), s);
  }

  // Limit 0 deletes all ten documents with g 1, and the second statement deletes one more, giving
  // 11. That holds even if the seeded k0 document had g 1 and is already gone, because _id 100
  // carries the same key.
  storage::Value del = Run("app", "{delete: 'h', deletes: [{q: {g: 1}, limit: 0}, {q: {k: " + k0 + "}, limit: 1}]}");
  EXPECT_EQ(RenderAt(del, "n"), "11") << storage::Render(del);
  // _id 101 still has this key even if the seeded document was deleted above. new: true returns
  // the document after the update, so f can be read from the reply.
  storage::Value fam = Run("app", "{findAndModify: 'h', query: {k: " + k1 + "}, update: {$set: {f: 1}}, new: true}");
  EXPECT_EQ(RenderAt(fam, "value.f"), "1") << storage::Render(fam);
  // Documents with g 3 still exist, so the refusal comes from the missing key and not from a
  // failed match. It is the command's own error, not an entry in writeErrors as for update.
  EXPECT_EQ(CodeOf(Run("app", "{findAndModify: 'h', query: {g: 3}, update: {$set: {f: 1}}, upsert: true}")), 61);
}

// A single-document update that changes the shard key value: refused without the whole key in its filter or
// outside a transaction and a retryable write; otherwise the document ends on the shard its new value belongs
// to, and on no other.
TEST_F(Routing, AnUpdateOfTheShardKeyMovesTheDocumentOrIsRefused) {
  const std::string k0 = std::to_string(onShard[0]), k1 = std::to_string(onShard[1]);
  // A second key on shard0, for a change that keeps the document there.
  int sameShard = -1;
  // Starting at 1000 avoids the seeded keys 0 to 39.
  for (int i = 1000; sameShard < 0; ++i) {
    if (ShardOf("app", "h", V("{k: " + std::to_string(i) + "}")) == 0) sameShard = i;
  }
  int number = 20;
  // Each call takes a new transaction number and replaces the body's closing brace with the
  // session fields. With txn false there is no autocommit field, which makes the command a
  // retryable write instead of a transaction.
  auto session = [&](const std::string& body, bool txn) {
    ++number;
    std::string s = body.substr(0, body.size() - 1) +
                    ", lsid: {id: UUID('00000000000000000000000000000fed')}, txnNumber: NumberLong(" +
                    std::to_string(number) + ")";
    return s + (txn ? ", autocommit: false, startTransaction: true}" : "}");
  };
  // Commits the number most recently handed out by session, so it has to run before session is
  // called again.
  auto commit = [&] {
    return Run("admin", "{commitTransaction: 1, lsid: {id: UUID('00000000000000000000000000000fed')}, txnNumber: "
                        "NumberLong(" + std::to_string(number) + "), autocommit: false}");
  };
  // Where the document of that _id is, shard by shard, as its k.
  auto where = [&](const std::string& id) {
    // Both shards are read directly, and each copy found adds an entry such as "shard0:5 " with
    // its trailing space. A document left behind on its old shard would show as two entries, a
    // lost one as an empty string.
    std::string out;
    for (int s = 0; s < 2; ++s) {
      for (const storage::Value& d : OnShard(s, "app", "h")) {
        if (storage::Render(*d.get("_id")) == id) out += "shard" + std::to_string(s) + ":" + storage::Render(*d.get("k")) + " ";
      }
    }
    return out;
  };
  const std::string toK1 = "u: {$set: {k: " + k1 + "}}";
  struct Case {
    std::string name;
    std::string command;
    bool txn;
    // Empty when the update must succeed.
    std::string code;    // the statement's write error
    std::string placed;  // where the document is afterwards
  };
  // The cases run in this order on one document, the one whose _id is k0. The first three leave it
  // in place, the fourth moves it to shard1, the fifth brings it back and the sixth changes its
  // key within shard0. After the fourth, two documents have k1 as their key, so the fifth also
  // names the _id.
  const std::vector<Case> cases = {
      {"filter without the key", "{update: 'h', updates: [{q: {_id: " + k0 + "}, " + toK1 + "}]}", true, "31025",
       "shard0:" + k0 + " "},
      {"neither a transaction nor a retryable write", "{update: 'h', updates: [{q: {k: " + k0 + "}, " + toK1 + "}]}",
       false, "20", "shard0:" + k0 + " "},
      {"several statements", "{update: 'h', updates: [{q: {k: " + k0 + "}, " + toK1 + "}, {q: {k: " + k1 +
                                 "}, u: {$set: {t: 9}}}]}",
       true, "283", "shard0:" + k0 + " "},
      {"moved in a transaction", "{update: 'h', updates: [{q: {k: " + k0 + "}, " + toK1 + "}]}", true, "",
       "shard1:" + k1 + " "},
      {"moved back by a retryable replacement",
       "{update: 'h', updates: [{q: {k: " + k1 + ", _id: " + k0 + "}, u: [{$replaceWith: {$literal: {_id: " + k0 +
           ", k: " + k0 + ", r: 1}}}]}]}",
       false, "", "shard0:" + k0 + " "},
      {"changed on the same shard", "{update: 'h', updates: [{q: {k: " + k0 + "}, u: {$set: {k: " +
                                        std::to_string(sameShard) + "}}}]}",
       true, "", "shard0:" + std::to_string(sameShard) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is recognized by its name, so a renamed case must be renamed here too; otherwise it
    // would get a session and a transaction number and become a retryable write.
    const std::string cmd = c.name == "neither a transaction nor a retryable write" ? c.command : session(c.command, c.txn);
    storage::Value r = Run("app", cmd);
    // A refused statement still gives an ok reply; the refusal is in writeErrors.
    ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
    if (c.code.empty()) {
      EXPECT_EQ(RenderAt(r, "writeErrors"), "<missing>") << storage::Render(r);
      EXPECT_EQ(RenderAt(r, "nModified"), "1") << storage::Render(r);
    } else {
      EXPECT_EQ(RenderAt(r, "writeErrors.0.code"), c.code) << storage::Render(r);
    }
    // The commit is sent after a refused statement too, but its answer counts only where the
    // update succeeded. It must precede the placement check, since a move inside a transaction is
    // not visible outside before the commit.
    if (c.txn) {
      storage::Value done = commit();
      if (c.code.empty()) {
        EXPECT_EQ(OkOf(done), 1.0) << storage::Render(done);
      }
    }
    EXPECT_EQ(where(k0), c.placed);
  }
}

TEST_F(Routing, ATransactionAcrossShardsCommitsOrAbortsOnBoth) {
  // Adds the session fields to the body; start is true just for the first command of each
  // transaction number.
  auto txn = [&](int n, const std::string& body, bool start) {
    std::string s = body.substr(0, body.size() - 1) + ", lsid: {id: UUID('0123456789abcdef0123456789abcdef')}, txnNumber: NumberLong(" +
                    std::to_string(n) + "), autocommit: false" + (start ? ", startTransaction: true" : "") + "}";
    return s;
  };
  std::string k0 = std::to_string(onShard[0]), k1 = std::to_string(onShard[1]);
  storage::Value a = Run("app", txn(1, "{insert: 'h', documents: [{_id: 200, k: " + k0 + "}]}", true));
  ASSERT_EQ(OkOf(a), 1.0) << storage::Render(a);
  ASSERT_EQ(OkOf(Run("app", txn(1, "{insert: 'h', documents: [{_id: 201, k: " + k1 + "}]}", false))), 1.0);
  // Nobody outside sees them yet.
  EXPECT_EQ(FirstBatch(Run("app", "{find: 'h', filter: {_id: {$gte: 200}}}")).size(), 0u);
  // The transaction sees both.
  EXPECT_EQ(FirstBatch(Run("app", txn(1, "{find: 'h', filter: {_id: {$gte: 200}}}", false))).size(), 2u);
  storage::Value c = Run("admin", txn(1, "{commitTransaction: 1}", false));
  ASSERT_EQ(OkOf(c), 1.0) << storage::Render(c);
  EXPECT_EQ(FirstBatch(Run("app", "{find: 'h', filter: {_id: {$gte: 200}}}")).size(), 2u);
  // The 40 seeded documents plus the two committed inserts, counted on the shards themselves.
  EXPECT_EQ(OnShard(0, "app", "h").size() + OnShard(1, "app", "h").size(), 42u);
  // The record was not cleared, but no commit came before this one, so one per shard is the whole
  // count.
  EXPECT_EQ(cluster->shard(0).member(0).record().Named("commitTransaction").size(), 1u);
  EXPECT_EQ(cluster->shard(1).member(0).record().Named("commitTransaction").size(), 1u);

  // The second transaction inserts on shard 0 and deletes on shard 1, so the abort has to undo a
  // different kind of write on each. Afterwards _id 300 is absent and key k1 again has two
  // documents, the seeded one and _id 201.
  ASSERT_EQ(OkOf(Run("app", txn(2, "{insert: 'h', documents: [{_id: 300, k: " + k0 + "}]}", true))), 1.0);
  ASSERT_EQ(OkOf(Run("app", txn(2, "{delete: 'h', deletes: [{q: {k: " + k1 + "}, limit: 1}]}", false))), 1.0);
  ASSERT_EQ(OkOf(Run("admin", txn(2, "{abortTransaction: 1}", false))), 1.0);
  EXPECT_EQ(FirstBatch(Run("app", "{find: 'h', filter: {_id: 300}}")).size(), 0u);
  EXPECT_EQ(FirstBatch(Run("app", "{find: 'h', filter: {k: " + k1 + "}}")).size(), 2u);
  // A transaction that reached no shard has nothing to abort.
  EXPECT_EQ(CodeOf(Run("admin", txn(3, "{abortTransaction: 1}", false))), 251);
}

// The client's first command of a transaction carries startTransaction, and may reach a shard more than once
// (a write by _id is first looked for on the shards, then sent where the document is) or reach several shards:
// each shard starts the transaction once, and the later commands of the transaction continue it everywhere.
TEST_F(Routing, ATransactionStartedByACommandReachingSeveralShardsContinuesOnAll) {
  auto txn = [&](int n, const std::string& body, bool start) {
    return body.substr(0, body.size() - 1) + ", lsid: {id: UUID('00000000000000000000000000000def')}, txnNumber: " +
           "NumberLong(" + std::to_string(n) + "), autocommit: false" + (start ? ", startTransaction: true" : "") + "}";
  };
  std::string k0 = std::to_string(onShard[0]), k1 = std::to_string(onShard[1]);
  struct Case {
    std::string first;  // starts the transaction
    std::string then;   // a later command of it, reaching both shards
    std::string check;  // the filter of the documents the transaction wrote
    size_t found;
  };
  int number = 10;
  // In the first case each update changes one document although two now share its key, so two end
  // up with t 1. In the second, the update by _id gives one document t 2 and the inserts add two
  // more, which makes three.
  for (const Case& c : std::vector<Case>{
           {"{insert: 'h', documents: [{_id: 600, k: " + k0 + "}, {_id: 601, k: " + k1 + "}]}",
            "{update: 'h', updates: [{q: {k: " + k0 + "}, u: {$set: {t: 1}}}, {q: {k: " + k1 + "}, u: {$set: {t: 1}}}]}",
            "{t: 1}", 2},
           {"{update: 'h', updates: [{q: {_id: " + k1 + "}, u: {$set: {t: 2}}}]}",
            "{insert: 'h', documents: [{_id: 700, k: " + k0 + ", t: 2}, {_id: 701, k: " + k1 + ", t: 2}]}",
            "{t: 2}", 3},
       }) {
    SCOPED_TRACE(c.first);
    ++number;
    storage::Value a = Run("app", txn(number, c.first, true));
    ASSERT_EQ(OkOf(a), 1.0) << storage::Render(a);
    storage::Value b = Run("app", txn(number, c.then, false));
    ASSERT_EQ(OkOf(b), 1.0) << storage::Render(b);
    // An ok reply can still carry errors of single statements, so their absence is checked
    // separately.
    ASSERT_EQ(RenderAt(b, "writeErrors"), "<missing>") << storage::Render(b);
    storage::Value done = Run("admin", txn(number, "{commitTransaction: 1}", false));
    ASSERT_EQ(OkOf(done), 1.0) << storage::Render(done);
    // Read outside the transaction, so it counts what was committed.
    EXPECT_EQ(FirstBatch(Run("app", "{find: 'h', filter: " + c.check + "}")).size(), c.found);
  }
}

TEST_F(Routing, ARetriedWriteRunsOnce) {
  std::string k0 = std::to_string(onShard[0]), k1 = std::to_string(onShard[1]);
  // The session id and transaction number identify the write, and both sends use the same text.
  // Run a second time, the inserts would hit their own _id values and report duplicates; instead
  // the repeat must answer n 2 again, without errors, and leave two documents.
  std::string cmd = "{insert: 'h', documents: [{_id: 500, k: " + k0 + "}, {_id: 501, k: " + k1 +
                    "}], lsid: {id: UUID('00000000000000000000000000000abc')}, txnNumber: NumberLong(7)}";
  EXPECT_EQ(RenderAt(Run("app", cmd), "n"), "2");
  storage::Value again = Run("app", cmd);
  EXPECT_EQ(RenderAt(again, "n"), "2") << storage::Render(again);
  EXPECT_EQ(RenderAt(again, "writeErrors"), "<missing>");
  EXPECT_EQ(RenderAt(Run("app", "{count: 'h', query: {_id: {$gte: 500}}}"), "n"), "2");
}

TEST_F(Routing, CatalogCommandsReachEveryShardOfTheCollection) {
  storage::Value ci = Run("app", "{createIndexes: 'h', indexes: [{key: {g: 1}, name: 'g_1'}]}");
  ASSERT_EQ(OkOf(ci), 1.0) << storage::Render(ci);
  for (int s = 0; s < 2; ++s) {
    RawClient c(cluster->shard(s).member(0).port());
    // Three on each shard: the default _id index, the shard key's index and g_1. Asking the shards
    // directly shows that the router passed the command to both.
    EXPECT_EQ(FirstBatch(RunText(c, "app", "{listIndexes: 'h'}")).size(), 3u) << s;
  }
  storage::Value dbs = Admin("{listDatabases: 1, nameOnly: true}");
  // Both shards hold app, but the merged list names it once.
  EXPECT_EQ(storage::Render(*dbs.get("databases")), "[ { name: \"app\" } ]");
  ASSERT_EQ(OkOf(Run("app", "{drop: 'h'}")), 1.0);
  // The drop has to clear the collection in three places: the cluster's catalog, the config data
  // read through the router, and the shards' own documents.
  EXPECT_FALSE(cluster->catalog().Find("app", "h").has_value());
  EXPECT_EQ(FirstBatch(Run("config", "{find: 'collections', filter: {_id: 'app.h'}}")).size(), 0u);
  EXPECT_EQ(OnShard(0, "app", "h").size() + OnShard(1, "app", "h").size(), 0u);
}

}  // namespace
}  // namespace quarnsim::testing

// The index and collection options the sync's destination preparation sends: createIndexes with commitQuorum and
// ignoreUnknownIndexOptions, implicit creation, the conflicts 85 and 86, dropIndexes of an unknown name (27),
// collMod of hidden, prepareUnique, unique, forceNonUnique and expireAfterSeconds and of a capped collection's
// limits, clustered collections and the simple collation.
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Commands are written as text and run against the fixture's server, and the replies are compared
// as rendered text. That server accepts a commitQuorum, unlike the default one started in
// CommitQuorumNeedsAReplicaSet.
class IndexOptions : public TextSimTest {
 protected:
  // Returns the whole listing, the _id index included, so a comparison also catches an index that
  // should not be there.
  std::string indexes(std::string_view coll) { return batch("db", "{listIndexes: '" + std::string(coll) + "'}"); }
};

// A command with its expected result in the form that Outcome gives: "ok", or "error" followed by
// the code.
struct IndexCase {
  const char* command;
  const char* outcome;
};

// The rows share one collection and run in order, so the later ones meet the indexes that the
// earlier ones made.
TEST_F(IndexOptions, CreateIndexesOptionsAndConflicts) {
  // This index is the one the conflict rows below collide with.
  run("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
  // The first row builds b_1 and the next two find it already there. The quorums 2, 'dc1' and true
  // are still refused although b_1 exists, so the quorum is checked even when there is nothing to
  // build.
  const std::vector<IndexCase> cases = {
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: 'majority'}", "ok"},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: 'votingMembers'}", "ok"},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: 1}", "ok"},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: 2}", "error 100"},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: 'dc1'}", "error 79"},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: true}", "error 9"},
      // Same name, other key: 86; same key, other name or same name with other options: 85.
      {"{createIndexes: 'c', indexes: [{key: {z: 1}, name: 'a_1'}]}", "error 86"},
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'other'}]}", "error 85"},
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', sparse: true}]}", "error 85"},
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'other', unique: true}]}", "error 85"},
      // A partial index on the same key is another index.
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_part', partialFilterExpression: {a: {$gt: 5}}}]}", "ok"},
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', partialFilterExpression: {a: {$gt: 0}}}]}",
       "error 86"},
      // The simple collation is the collection's own: an index given it is the index without it.
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', collation: {locale: 'simple'}}]}", "ok"},
      {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', collation: {strength: 2}}]}", "error 40414"},
      {"{createIndexes: 'c', indexes: [{key: {c: 1}, name: 'c_1', frobnicate: 1}]}", "error 197"},
      {"{dropIndexes: 'c', index: 'nope'}", "error 27"},
      {"{dropIndexes: 'c', index: {nope: 1}}", "error 27"},
  };
  for (const IndexCase& k : cases) {
    SCOPED_TRACE(k.command);
    // EXPECT lets the remaining rows run after a mismatch, and the trace above names the row that
    // failed.
    EXPECT_EQ(Outcome(run("db", k.command)), k.outcome);
  }
  // The listing proves that the refused rows left nothing behind: c_1 is absent and a_1 has gained
  // neither sparse nor a collation. Only a_1, b_1 and a_part stand beside the _id index.
  EXPECT_EQ(indexes("c"), storage::Render(V("[{v: 2, key: {_id: 1}, name: '_id_'}, {v: 2, key: {a: 1}, name: 'a_1'}, "
                                            "{v: 2, key: {b: 1}, name: 'b_1'}, {v: 2, key: {a: 1}, name: "
                                            "'a_part', partialFilterExpression: {a: {$gt: 5}}}]")));
}

TEST_F(IndexOptions, UnknownOptionsDroppedOnRequestAndCollectionCreated) {
  // One request mixes an unknown option, which must be dropped, with hidden, which is known and
  // must be kept. The collection does not exist yet, so it has to be created on the way.
  Value r = run("db",
                "{createIndexes: 'fresh', indexes: [{key: {a: 1}, name: 'a_1', frobnicate: 1, hidden: true, "
                "collation: {locale: 'simple'}}], ignoreUnknownIndexOptions: true, commitQuorum: 'majority'}");
  EXPECT_EQ(Outcome(r), "ok");
  EXPECT_EQ(RenderAt(r, "createdCollectionAutomatically"), "true");
  // The count includes the _id index that came with the new collection, hence 2 for one requested
  // index.
  EXPECT_EQ(RenderAt(r, "indexesAfter"), "2");
  // Position 0 is the _id index. Neither frobnicate nor the simple collation is stored, so the
  // definition holds only the key, the name and hidden.
  EXPECT_EQ(RenderAt(run("db", "{listIndexes: 'fresh'}"), "cursor.firstBatch.1"),
            storage::Render(V("{v: 2, key: {a: 1}, name: 'a_1', hidden: true}")));
  // The same request again finds the index there.
  r = run("db",
          "{createIndexes: 'fresh', indexes: [{key: {a: 1}, name: 'a_1', hidden: true, other: 'x'}], "
          "ignoreUnknownIndexOptions: true}");
  // This request carries a different unknown option and no collation, yet it still matches the
  // stored index, because both are left out before the definitions are compared.
  EXPECT_EQ(RenderAt(r, "note"), "\"all indexes already exist\"");
  // A numeric quorum of 1 must also work when the collection is created by the same command.
  EXPECT_EQ(Outcome(run("db", "{createIndexes: 'single', indexes: [{key: {a: 1}, name: 'a_1'}], commitQuorum: 1}")),
            "ok");
}

TEST_F(IndexOptions, CommitQuorumNeedsAReplicaSet) {
  // A second server with default options is needed here, because the fixture's own server would
  // accept the quorum.
  auto lone = StartSim();
  ASSERT_TRUE(lone);
  RawClient c(lone->port());
  Value r = RunText(c, "db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}], commitQuorum: 'majority'}");
  EXPECT_EQ(RenderAt(r, "code"), "2");
}

TEST_F(IndexOptions, CollModIndexOptions) {
  // _id 1 and 2 share a: 1 and will block the change to unique, while _id 3 holds a: 2 for the
  // insert that must be refused.
  run("db", "{insert: 'c', documents: [{_id: 1, a: 1, t: Date(0)}, {_id: 2, a: 1, t: Date(0)}, {_id: 3, a: 2}]}");
  run("db",
      "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}, {key: {t: 1}, name: 't_1', expireAfterSeconds: "
      "1654368606}]}");
  // One command in a sequence, with its expected outcome and, where the outcome alone says too
  // little, one reply field to compare.
  struct Step {
    const char* command;
    const char* outcome;
    const char* path;  // a reply field to check, or ""
    const char* value;
  };
  // The order matters. After prepareUnique, inserting a: 2 is refused because _id 3 has it, while
  // the older pair _id 1 and 2 may stay. That pair then blocks unique with 359 and is listed under
  // violations; once _id 2 is deleted, a: 1 and a: 2 each occur once and the same command
  // succeeds.
  const std::vector<Step> steps = {
      // unique needs prepareUnique first, and no duplicates left.
      {"{collMod: 'c', index: {name: 'a_1', unique: true}}", "error 72", "", ""},
      {"{collMod: 'c', index: {name: 'a_1', prepareUnique: true}}", "ok", "prepareUnique_new", "true"},
      {"{insert: 'c', documents: [{_id: 4, a: 2}]}", "write error 11000", "", ""},
      {"{collMod: 'c', index: {name: 'a_1', unique: true}}", "error 359", "violations", "[ { ids: [ 1, 2 ] } ]"},
      {"{delete: 'c', deletes: [{q: {_id: 2}, limit: 1}]}", "ok", "n", "1"},
      {"{collMod: 'c', index: {name: 'a_1', unique: true}}", "ok", "unique_new", "true"},
      {"{collMod: 'c', index: {name: 'a_1', unique: false}}", "error 2", "", ""},
      {"{collMod: 'c', index: {keyPattern: {t: 1}, expireAfterSeconds: 3600, hidden: true}}", "ok",
       "expireAfterSeconds_old", "1654368606"},
      {"{collMod: 'c', index: {name: 'a_1', expireAfterSeconds: 10}}", "error 72", "", ""},
      {"{collMod: 'c', index: {name: 'nope', hidden: true}}", "error 27", "", ""},
      {"{collMod: 'c', index: {name: 'a_1'}}", "error 72", "", ""},
      {"{collMod: 'c', index: {name: '_id_', hidden: true}}", "error 2", "", ""},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.command);
    Value r = run("db", k.command);
    // The full reply is printed on a mismatch, since the outcome text alone drops the error
    // message.
    EXPECT_EQ(Outcome(r), k.outcome) << storage::Render(r);
    // An empty path means that the row has no field to check.
    if (*k.path != '\0') {
      EXPECT_EQ(RenderAt(r, k.path), k.value);
    }
  }
  // Turning unique on replaces prepareUnique, which is no longer listed. The refused
  // expireAfterSeconds: 10 left no trace on a_1, and the accepted 3600 is stored as a long
  // although the command sent an int.
  EXPECT_EQ(indexes("c"), storage::Render(V("[{v: 2, key: {_id: 1}, name: '_id_'}, {v: 2, key: {a: 1}, name: 'a_1', "
                                            "unique: true}, {v: 2, key: {t: 1}, name: 't_1', "
                                            "expireAfterSeconds: NumberLong(3600), hidden: true}]")));
  // Unique now: a duplicate is refused.
  EXPECT_EQ(Outcome(run("db", "{update: 'c', updates: [{q: {_id: 3}, u: {$set: {a: 1}}}]}")), "write error 11000");
  // Given up again: duplicates are taken, and only a unique index can give it up.
  Value r = run("db", "{collMod: 'c', index: {name: 'a_1', forceNonUnique: true}}");
  EXPECT_EQ(Outcome(r), "ok");
  EXPECT_EQ(RenderAt(r, "unique_new"), "false");
  // Neither unique nor prepareUnique remains, so the index is back to its plain definition.
  EXPECT_EQ(RenderAt(run("db", "{listIndexes: 'c'}"), "cursor.firstBatch.1"),
            storage::Render(V("{v: 2, key: {a: 1}, name: 'a_1'}")));
  // This is the update that was refused above; now _id 1 and _id 3 may both hold a: 1.
  EXPECT_EQ(Outcome(run("db", "{update: 'c', updates: [{q: {_id: 3}, u: {$set: {a: 1}}}]}")), "ok");
  EXPECT_EQ(Outcome(run("db", "{collMod: 'c', index: {name: 'a_1', forceNonUnique: true}}")), "error 72");
  EXPECT_EQ(Outcome(run("db", "{collMod: 'c', index: {name: 'a_1', forceNonUnique: false}}")), "error 2");
}

// New limits for a capped collection change its size and max, which the listings show; the modify event keeps
// the names the command used.
TEST_F(IndexOptions, CollModCappedLimits) {
  run("db", "{create: 'log', capped: true, size: 4096, max: 10}");
  run("db", "{create: 'plain'}");
  // The stream is opened before the changes so that it sees both. Modify events are reported only
  // when showExpandedEvents is set.
  Value stream = run("db", "{aggregate: 'log', pipeline: [{$changeStream: {showExpandedEvents: true}}], cursor: {}}");
  EXPECT_EQ(Outcome(run("db", "{collMod: 'log', cappedSize: NumberLong(8192)}")), "ok");
  EXPECT_EQ(Outcome(run("db", "{collMod: 'log', cappedMax: NumberLong(20), cappedSize: NumberLong(16384)}")), "ok");
  // The size went from 4096 to 8192 to 16384 and the max from 10 to 20, and only the last values
  // are kept. They are listed under size and max, not under the names that collMod uses.
  EXPECT_EQ(RenderAt(run("db", "{listCollections: 1, filter: {name: 'log'}}"), "cursor.firstBatch.0.options"),
            storage::Render(V("{capped: true, size: NumberLong(16384), max: NumberLong(20)}")));
  // The cursor id is rendered as plain digits, so it has to be wrapped in NumberLong again to form
  // a valid getMore.
  Value more = run("db", "{getMore: NumberLong(" + RenderAt(stream, "cursor.id") + "), collection: 'log'}");
  EXPECT_EQ(RenderAt(more, "cursor.nextBatch.0.operationDescription"),
            storage::Render(V("{cappedSize: NumberLong(8192)}")));
  // The fields keep the command's order, cappedMax first, whereas the listing above puts size
  // first.
  EXPECT_EQ(RenderAt(more, "cursor.nextBatch.1.operationDescription"),
            storage::Render(V("{cappedMax: NumberLong(20), cappedSize: NumberLong(16384)}")));
  // A collection that is not capped has no limits to change, and a negative max is refused with a
  // code of its own.
  EXPECT_EQ(Outcome(run("db", "{collMod: 'plain', cappedSize: NumberLong(8192)}")), "error 72");
  EXPECT_EQ(Outcome(run("db", "{collMod: 'log', cappedMax: -1}")), "error 51024");
}

// A hashed key takes one value: an array anywhere on its path refuses the document, in a write or an index build.
TEST_F(IndexOptions, HashedIndexesRefuseArrays) {
  // The index exists before the insert, so each document is checked as it is written.
  run("db", "{createIndexes: 'c', indexes: [{key: {'a.b': 'hashed'}, name: 'h'}]}");
  // _id 1 has its array at a.b and _id 2 has one at a. _id 4 has no a.b at all, and in _id 5 the
  // array lies below the indexed value, inside {c: [1]}, so neither is refused. The insert is
  // unordered so that the documents after a refused one are still tried.
  Value r = run("db",
                "{insert: 'c', ordered: false, documents: [{_id: 1, a: {b: [1]}}, {_id: 2, a: [{b: 1}]}, {_id: 3, a: "
                "{b: 1}}, {_id: 4, a: 5}, {_id: 5, a: {b: {c: [1]}}}]}");
  EXPECT_EQ(RenderAt(r, "n"), "3");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.code"), "16766");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.errmsg"),
            "\"hashed indexes do not currently support array values. Found array at path: a.b\"");
  // The index is the document's position in the request, so 1 stands for _id 2.
  EXPECT_EQ(RenderAt(r, "writeErrors.1.index"), "1");
  // The message names the place where the array was found, here a, and not the full indexed path
  // a.b.
  EXPECT_EQ(RenderAt(r, "writeErrors.1.errmsg"),
            "\"hashed indexes do not currently support array values. Found array at path: a\"");
  EXPECT_EQ(RenderAt(r, "writeErrors.2"), "<missing>");
  EXPECT_EQ(Outcome(run("db", "{update: 'c', updates: [{q: {_id: 3}, u: {$set: {'a.b': [2]}}}]}")),
            "write error 16766");
  // Here the array is stored first, so it is the index build that meets it, and the whole command
  // fails instead of a single write.
  run("db", "{insert: 'd', documents: [{_id: 1, t: [1, 2]}]}");
  EXPECT_EQ(Outcome(run("db", "{createIndexes: 'd', indexes: [{key: {t: 'hashed'}, name: 't_hashed'}]}")),
            "error 16766");
  // The same array is no obstacle to an ascending index, so the refusal belongs to hashed keys
  // alone.
  EXPECT_EQ(Outcome(run("db", "{createIndexes: 'd', indexes: [{key: {t: 1}, name: 't_1'}]}")), "ok");
}

TEST_F(IndexOptions, ClusteredCollections) {
  // The text is kept in a variable because it is sent twice: the second create is refused even
  // though its options are identical.
  const char* create =
      "{create: 'lws', collation: {locale: 'simple'}, clusteredIndex: {key: {_id: 1}, unique: true, name: '_id_'}}";
  EXPECT_EQ(Outcome(run("db", create)), "ok");
  EXPECT_EQ(Outcome(run("db", create)), "error 48");
  Value listed = run("db", "{listCollections: 1, filter: {name: 'lws'}}");
  // The simple collation is not listed, and the index version is filled in although the command
  // gave none.
  EXPECT_EQ(RenderAt(listed, "cursor.firstBatch.0.options"),
            storage::Render(V("{clusteredIndex: {v: 2, key: {_id: 1}, name: '_id_', unique: true}}")));
  // The clustered key is the only entry; no ordinary _id index is listed beside it.
  EXPECT_EQ(indexes("lws"), storage::Render(V("[{v: 2, key: {_id: 1}, name: '_id_', unique: true, clustered: true}]")));
  // Documents come back in _id order whatever the order of their inserts; a duplicate _id is refused.
  Value r = run("db",
                "{insert: 'lws', documents: [{_id: 3}, {_id: 1}, {_id: 2}, {_id: 1, again: true}], "
                "ordered: false}");
  // Three of the four documents are stored. The failing one is at position 3, where _id 1 comes a
  // second time.
  EXPECT_EQ(RenderAt(r, "n"), "3");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.index"), "3");
  EXPECT_EQ(RenderAt(r, "writeErrors.0.code"), "11000");
  EXPECT_EQ(RenderAt(run("db", "{find: 'lws', collation: {locale: 'simple'}}"), "cursor.firstBatch"),
            "[ { _id: 1 }, { _id: 2 }, { _id: 3 } ]");
  // Reverse natural order is descending _id order here, because a clustered collection's natural
  // order is its key order.
  EXPECT_EQ(RenderAt(run("db", "{find: 'lws', sort: {$natural: -1}}"), "cursor.firstBatch"),
            "[ { _id: 3 }, { _id: 2 }, { _id: 1 } ]");
  // The rows tell the kinds of refusal apart: a bad value gives 2, a missing unique 40414, an
  // extra field 40415 and a wrong type 14. They all try to create x, so a row that was wrongly
  // accepted would leave x in the way of the rows after it.
  const std::vector<IndexCase> refusals = {
      {"{create: 'x', clusteredIndex: {key: {a: 1}, unique: true}}", "error 2"},
      {"{create: 'x', clusteredIndex: {key: {_id: 1}, unique: false}}", "error 2"},
      {"{create: 'x', clusteredIndex: {key: {_id: 1}}}", "error 40414"},
      {"{create: 'x', clusteredIndex: {key: {_id: 1}, unique: true, extra: 1}}", "error 40415"},
      {"{create: 'x', clusteredIndex: 'yes'}", "error 14"},
      {"{create: 'x', collation: {locale: 'simple', strength: 2}}", "error 2"},
      {"{create: 'x', collation: 'simple'}", "error 14"},
  };
  for (const IndexCase& k : refusals) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(Outcome(run("db", k.command)), k.outcome);
  }
}

TEST_F(IndexOptions, SimpleCollationAcceptedWhereCommandsTakeOne) {
  run("db", "{create: 'c', collation: {locale: 'simple'}}");
  // Naming the simple collation changes nothing about the collection, so its options are listed as
  // empty.
  EXPECT_EQ(RenderAt(run("db", "{listCollections: 1}"), "cursor.firstBatch.0.options"), "{}");
  // The insert must come first, since the later rows read, update and finally delete the document
  // 'a'. The last two rows show that a collation document must have a locale and that the locale
  // must be a string.
  const std::vector<IndexCase> cases = {
      {"{insert: 'c', documents: [{_id: 'A'}, {_id: 'a'}]}", "ok"},
      {"{find: 'c', filter: {_id: 'a'}, collation: {locale: 'simple'}}", "ok"},
      {"{aggregate: 'c', pipeline: [], cursor: {}, collation: {locale: 'simple'}}", "ok"},
      {"{update: 'c', updates: [{q: {_id: 'a'}, u: {$set: {x: 1}}, collation: {locale: 'simple'}}]}", "ok"},
      {"{delete: 'c', deletes: [{q: {_id: 'a'}, limit: 1, collation: {locale: 'simple'}}]}", "ok"},
      {"{find: 'c', collation: {}}", "error 40414"},
      {"{find: 'c', collation: {locale: 1}}", "error 14"},
  };
  for (const IndexCase& k : cases) {
    SCOPED_TRACE(k.command);
    Value r = run("db", k.command);
    EXPECT_EQ(Outcome(r), k.outcome);
    // A write command can report ok and still carry failed writes, so the field must be absent
    // altogether; get returns a null pointer in that case.
    EXPECT_EQ(r.get("writeErrors"), nullptr);
  }
  // Under the simple collation "A" and "a" are two keys: the delete took only "a".
  EXPECT_EQ(RenderAt(run("db", "{find: 'c'}"), "cursor.firstBatch"), "[ { _id: \"A\" } ]");
}

}  // namespace
}  // namespace quarnsim::testing

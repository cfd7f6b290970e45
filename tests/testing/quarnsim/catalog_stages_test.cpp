// $listCatalog and $collStats: the entries and statistics the sync's catalog listing, index reader, collection
// discovery and size estimates read, with the pipelines those readers send after them.
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Starts each test with two collections in db and one in other. The tests write {C}, {CAPPED} and
// {X} in their command texts and expected results, and the helpers here put in the UUIDs that the
// server gave those collections.
class CatalogStages : public TextSimTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp() only returns from that function, so without this check
    // the lines below would go on with a fixture that isn't ready.
    ASSERT_NO_FATAL_FAILURE(TextSimTest::SetUp());
    run("db", "{insert: 'c', documents: [{_id: 1, a: 1}, {_id: 2, a: 2}]}");
    // The number for sparse and the double for expireAfterSeconds are deliberate input for the
    // tests below: catalog entries must show them as they were given, while a reader's pipeline
    // turns them into true and 3600.
    run("db",
        "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true, sparse: 1, "
        "expireAfterSeconds: 3600.0}]}");
    run("db", "{create: 'capped', capped: true, size: 4096}");
    // A second database shows that a listing on admin spans databases. Its UUID also serves as the
    // wrong one in the cases that expect error 361.
    run("other", "{create: 'x'}");
    // Read only after the collections exist. Until this point names is empty, so the commands
    // above can't use the braced names.
    names = {{"C", UuidOf(*client, "db", "c")},
             {"CAPPED", UuidOf(*client, "db", "capped")},
             {"X", UuidOf(*client, "other", "x")}};
  }
  // Hides the base method of the same name to fill in the UUIDs first. The call has to be
  // qualified, or it would call itself without end.
  Value run(std::string_view db, const std::string& text) { return TextSimTest::run(db, Fill(text, names)); }
  std::string batch(std::string_view db, const std::string& text) { return TextSimTest::batch(db, Fill(text, names)); }
  // Fills in the UUIDs, then parses and renders the text, so that the expected side is spelled the
  // way batch() spells a result.
  std::string expect(const std::string& text) { return storage::Render(V(Fill(text, names))); }

  // Maps the name between braces to the text of a UUID; Fill() reads it for commands and expected
  // results alike.
  std::map<std::string, std::string> names;
};

// Compares whole entries as text, so an additional field or an option changed in type, such as
// sparse: true for sparse: 1, fails the test. The _id index is expected although SetUp() never
// asks for it.
TEST_F(CatalogStages, ListCatalogEntries) {
  EXPECT_EQ(batch("db", "{aggregate: 'c', pipeline: [{$listCatalog: {}}], cursor: {}}"),
            expect("[{db: 'db', name: 'c', type: 'collection', md: {ns: 'db.c', options: {uuid: {C}}, indexes: ["
                   "{spec: {v: 2, key: {_id: 1}, name: '_id_'}, ready: true}, "
                   "{spec: {v: 2, key: {a: 1}, name: 'a_1', unique: true, sparse: 1, expireAfterSeconds: 3600.0}, "
                   "ready: true}]}}]"));
  // The whole catalog on admin, in namespace order; options as created, after the UUID.
  EXPECT_EQ(batch("admin",
                  "{aggregate: 1, pipeline: [{$listCatalog: {}}, {$project: {_id: 0, ns: '$md.ns', options: "
                  "'$md.options'}}], cursor: {}}"),
            expect("[{ns: 'db.c', options: {uuid: {C}}}, {ns: 'db.capped', options: {uuid: {CAPPED}, capped: true, "
                   "size: 4096}}, {ns: 'other.x', options: {uuid: {X}}}]"));
}

TEST_F(CatalogStages, ListCatalogErrorsAndMissingCollections) {
  // A missing collection gives an empty result and not an error. The errors are, in order: the
  // whole catalog asked for outside admin, the stage not in first place, an unknown option, an
  // argument that isn't an object, and a UUID that belongs to another collection.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{aggregate: 'missing', pipeline: [{$listCatalog: {}}], cursor: {}}", "[]"},
      {"{aggregate: 1, pipeline: [{$listCatalog: {}}], cursor: {}}", "error 73"},
      {"{aggregate: 'c', pipeline: [{$match: {}}, {$listCatalog: {}}], cursor: {}}", "error 40602"},
      {"{aggregate: 'c', pipeline: [{$listCatalog: {x: 1}}], cursor: {}}", "error 40415"},
      {"{aggregate: 'c', pipeline: [{$listCatalog: 1}], cursor: {}}", "error 9"},
      {"{aggregate: 'c', pipeline: [{$listCatalog: {}}], cursor: {}, collectionUUID: {X}}", "error 361"},
  };
  // Each command runs on db and changes nothing, so the cases don't depend on their order.
  for (const auto& [command, result] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(batch("db", command), result);
  }
}

// The read concerns the two sides' clients add to listings: majority or linearizable, or a cluster time alone.
TEST_F(CatalogStages, ListingsTakeTheClientsReadConcerns) {
  // A null or unset level is not among these; the first entry has a cluster time and no level, the
  // second and third a level and no time. Timestamp(1, 1) lies far in the past, so waiting for it
  // is no obstacle.
  for (const char* rc : {"{afterClusterTime: Timestamp(1, 1)}", "{level: 'linearizable'}", "{level: 'majority'}",
                         "{level: 'majority', afterClusterTime: Timestamp(1, 1)}", "{level: 'local'}"}) {
    SCOPED_TRACE(rc);
    // Checks the first name and not just ok, to see that the listing still has content under this
    // read concern. In db the name c sorts before capped.
    EXPECT_EQ(RenderAt(run("db", std::string("{listCollections: 1, nameOnly: true, readConcern: ") + rc + "}"),
                       "cursor.firstBatch.0.name"),
              "\"c\"");
    // The same for the whole catalog, where db.c comes first in namespace order.
    EXPECT_EQ(RenderAt(run("admin", std::string("{aggregate: 1, pipeline: [{$listCatalog: {}}], cursor: {}, "
                                                "readConcern: ") +
                                        rc + "}"),
                       "cursor.firstBatch.0.name"),
              "\"c\"");
  }
  // A time past the cluster's is refused; linearizable takes no time.
  EXPECT_EQ(
      RenderAt(run("db", "{listCollections: 1, readConcern: {afterClusterTime: Timestamp(4000000000, 1)}}"), "code"),
      "72");
  // The time itself is one that the loop above has shown to be acceptable, so the refusal comes
  // from its combination with linearizable.
  EXPECT_EQ(RenderAt(run("db",
                         "{listCollections: 1, readConcern: {level: 'linearizable', afterClusterTime: "
                         "Timestamp(1, 1)}}"),
                     "code"),
            "72");
}

// The readers' own pipelines after $listCatalog, as they send them.
TEST_F(CatalogStages, ReadersPipelinesOverTheCatalog) {
  // Cluster-wide listing: system databases and collections left out, views' and collections' options unified
  // ("options" taken before the UUID is projected away, so it keeps it here).
  EXPECT_EQ(
      batch("admin",
            "{aggregate: 1, pipeline: [{$listCatalog: {}}, "
            "{$match: {db: {$nin: [/^(admin|local|config|kelvane_reserved_for_internal_use|kelvane_internal_.+)$/]}}},"
            "{$match: {name: {$nin: [/^system[.]/]}}}, {$match: {db: 'other'}},"
            "{$addFields: {ns: {$cond: {if: {$eq: [{$type: '$ns'}, 'missing']}, then: '$md.ns', else: '$ns'}}, "
            "collectionUUID: '$md.options.uuid', options: {$cond: {if: {$eq: ['$type', 'view']}, then: {viewOn: "
            "'$viewOn', pipeline: '$pipeline', collation: '$collation'}, else: '$md.options'}}}},"
            "{$project: {'md.options.uuid': 0}}], cursor: {}, readConcern: {afterClusterTime: Timestamp(1, 1)}}"),
      expect("[{db: 'other', name: 'x', type: 'collection', md: {ns: 'other.x', options: {}, indexes: [{spec: {v: 2, "
             "key: {_id: 1}, name: '_id_'}, ready: true}]}, ns: 'other.x', collectionUUID: {X}, options: {uuid: "
             "{X}}}]"));
  // Collection-level listing: "options" added after the UUID was projected away.
  EXPECT_EQ(batch("db",
                  "{aggregate: 'capped', collectionUUID: {CAPPED}, pipeline: [{$listCatalog: {}}, {$addFields: "
                  "{collectionUUID: '$md.options.uuid'}}, {$addFields: {ns: '$md.ns'}}, {$project: "
                  "{'md.options.uuid': 0}}, {$addFields: {options: '$md.options'}}, {$project: {md: 0}}], cursor: {}}"),
            expect("[{db: 'db', name: 'capped', type: 'collection', collectionUUID: {CAPPED}, ns: 'db.capped', "
                   "options: {capped: true, size: 4096}}]"));
  // The index reader: one document per index name, options normalised, a replica set reporting no shards.
  EXPECT_EQ(
      batch("db",
            "{aggregate: 'c', readConcern: {level: 'majority', afterClusterTime: Timestamp(1, 1)}, pipeline: ["
            "{$listCatalog: {}},"
            "{$group: {_id: null, catalogEntry: {$push: '$$ROOT'}, allShards: {$addToSet: '$shard'}}},"
            "{$unwind: {path: '$catalogEntry'}}, {$unwind: {path: '$catalogEntry.md.indexes'}},"
            "{$unset: ['catalogEntry.md.indexes.spec.ns', 'catalogEntry.md.indexes.spec.background']},"
            "{$set: {'catalogEntry.md.indexes.spec.sparse': {$cond: {if: {$eq: ['missing', {$type: "
            "'$catalogEntry.md.indexes.spec.sparse'}]}, then: '$$REMOVE', else: {$toBool: "
            "'$catalogEntry.md.indexes.spec.sparse'}}}, 'catalogEntry.md.indexes.spec.expireAfterSeconds': {$cond: "
            "{if: {$eq: ['missing', {$type: '$catalogEntry.md.indexes.spec.expireAfterSeconds'}]}, then: '$$REMOVE', "
            "else: {$toInt: '$catalogEntry.md.indexes.spec.expireAfterSeconds'}}}}},"
            "{$group: {_id: '$catalogEntry.md.indexes.spec.name', shards: {$push: '$catalogEntry.shard'}, specs: "
            "{$push: {$objectToArray: {$ifNull: ['$catalogEntry.md.indexes.spec', {}]}}}, allShards: {$first: "
            "'$allShards'}, shardReadyStatuses: {$push: '$catalogEntry.md.indexes.ready'}}},"
            "{$match: {_id: 'a_1'}},"
            "{$project: {numShards: {$size: '$allShards'}, missingFromShards: {$setDifference: ['$allShards', "
            "'$shards']}, spec: {$arrayToObject: {$first: '$specs'}}, inconsistentOptions: {$setDifference: [{$reduce: "
            "{input: '$specs', initialValue: {$arrayElemAt: ['$specs', 0]}, in: {$setUnion: ['$$value', '$$this']}}}, "
            "{$reduce: {input: '$specs', initialValue: {$arrayElemAt: ['$specs', 0]}, in: {$setIntersection: "
            "['$$value', '$$this']}}}]}, ready: {$allElementsTrue: '$shardReadyStatuses'}}}], cursor: {}, "
            "collectionUUID: {C}}"),
      expect("[{_id: 'a_1', numShards: 0, missingFromShards: [], spec: {v: 2, key: {a: 1}, name: 'a_1', unique: true, "
             "sparse: true, expireAfterSeconds: 3600}, inconsistentOptions: [], ready: true}]"));
  // Collection discovery: regular expressions as plain texts under $not, a projection of the options.
  EXPECT_EQ(batch("admin",
                  "{aggregate: 1, pipeline: [{$listCatalog: {}}, {$match: {$and: [{db: {$not: {$regex: "
                  "'^(admin|local|config|kelvane_reserved_for_internal_use|kelvane_internal_.+)$'}}}, {name: {$not: "
                  "{$regex: '^system\\\\.'}}}]}}, {$project: {db: 1, name: 1, type: 1, uuid: '$md.options.uuid', "
                  "capped: '$md.options.capped', expireAfterSeconds: '$md.options.expireAfterSeconds', locale: "
                  "'$md.options.collation.locale', indexes: '$md.indexes'}}, {$match: {}}, {$project: {indexes: 0}}],"
                  " cursor: {}, readConcern: {level: 'majority', afterClusterTime: Timestamp(1, 1)}}"),
            expect("[{db: 'db', name: 'c', type: 'collection', uuid: {C}}, {db: 'db', name: 'capped', type: "
                   "'collection', uuid: {CAPPED}, capped: true}, {db: 'other', name: 'x', type: 'collection', "
                   "uuid: {X}}]"));
  // The UUID of a collection just created under a temporary name.
  EXPECT_EQ(batch("other",
                  "{aggregate: 'x', pipeline: [{$listCatalog: {}}, {$project: {uuid: '$md.options.uuid'}}], "
                  "cursor: {}, readConcern: {level: 'majority'}}"),
            expect("[{uuid: {X}}]"));
}

// Goes through the figures of storageStats one by one, then the count form, an empty collection
// and the refusals.
TEST_F(CatalogStages, CollStats) {
  // Two documents of 21 bytes each, two indexes.
  Value r = run("db",
                "{aggregate: 'c', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}, readConcern: {level: "
                "'majority', afterClusterTime: Timestamp(1, 1)}, collectionUUID: {C}}");
  Value stats = *r.get("cursor")->get("firstBatch")->elems.at(0).get("storageStats");
  // Each document is 21 bytes: 4 for its length, 9 for _id, 7 for a and 1 for the end, with int32
  // values. Two make 42.
  EXPECT_EQ(RenderAt(stats, "size"), "42");
  // The type is checked apart from the text, because an int64 is rendered here as a bare number,
  // just as an int32 is.
  EXPECT_EQ(stats.get("size")->type, storage::Type::kInt64);
  EXPECT_EQ(RenderAt(stats, "count"), "2");
  EXPECT_EQ(stats.get("count")->type, storage::Type::kInt64);
  // The _id index and a_1.
  EXPECT_EQ(RenderAt(stats, "nindexes"), "2");
  EXPECT_EQ(stats.get("nindexes")->type, storage::Type::kInt64);
  // The size divided by the count, 42 / 2.
  EXPECT_EQ(RenderAt(stats, "avgObjSize"), "21");
  EXPECT_EQ(RenderAt(stats, "capped"), "false");
  // The namespace stands beside storageStats in the result, not inside it, so it is read from the
  // whole reply.
  EXPECT_EQ(RenderAt(r, "cursor.firstBatch.0.ns"), "\"db.c\"");
  EXPECT_EQ(batch("db",
                  "{aggregate: 'c', pipeline: [{$collStats: {count: {}}}, {$project: {_id: 0, count: 1}}], "
                  "cursor: {}}"),
            "[ { count: 2 } ]");
  // The size is that of the documents held, not the limit: the collection was created with size
  // 4096 and is empty, so it reports 0.
  EXPECT_EQ(batch("db",
                  "{aggregate: 'capped', pipeline: [{$collStats: {storageStats: {}}}, {$project: {_id: 0, "
                  "s: '$storageStats.size', capped: '$storageStats.capped'}}], cursor: {}}"),
            "[ { s: 0, capped: true } ]");

  // Unlike $listCatalog, this stage treats a missing collection as an error. The others are a UUID
  // of another collection, the stage not in first place, an unknown option, storageStats that
  // isn't an object, and an aggregate that names no collection.
  const std::vector<std::pair<const char*, const char*>> errors = {
      {"{aggregate: 'missing', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}}", "error 26"},
      {"{aggregate: 'c', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}, collectionUUID: {X}}", "error 361"},
      {"{aggregate: 'c', pipeline: [{$match: {}}, {$collStats: {storageStats: {}}}], cursor: {}}", "error 40602"},
      {"{aggregate: 'c', pipeline: [{$collStats: {storageStats: {}, latencyStats: {}}}], cursor: {}}", "error 40415"},
      {"{aggregate: 'c', pipeline: [{$collStats: {storageStats: 1}}], cursor: {}}", "error 14"},
      {"{aggregate: 1, pipeline: [{$collStats: {storageStats: {}}}], cursor: {}}", "error 73"},
  };
  for (const auto& [command, result] : errors) {
    SCOPED_TRACE(command);
    EXPECT_EQ(batch("db", command), result);
  }
}

// A rename keeps the UUID, so a reader that knows a collection by its UUID can find it again: the
// refusal under the old name tells the new one, and the same request under that name succeeds.
TEST_F(CatalogStages, CollStatsFollowsARenameThroughTheUUID) {
  run("admin", "{renameCollection: 'db.c', to: 'db.renamed'}");
  Value r =
      run("db", "{aggregate: 'c', pipeline: [{$collStats: {storageStats: {}}}], cursor: {}, collectionUUID: {C}}");
  // The old name no longer exists, yet the answer is 361 and not the 26 of a missing collection,
  // because the request carries a UUID.
  EXPECT_EQ(RenderAt(r, "code"), "361");
  EXPECT_EQ(RenderAt(r, "actualCollection"), "\"renamed\"");
  // Uses the UUID read in SetUp(), before the rename. The count of 2 shows that the documents came
  // along.
  EXPECT_EQ(batch("db",
                  "{aggregate: 'renamed', pipeline: [{$collStats: {storageStats: {}}}, {$project: {_id: 0, n: "
                  "'$storageStats.count'}}], cursor: {}, collectionUUID: {C}}"),
            "[ { n: 2 } ]");
}

// The collated form of an id as the change event applier asks for it: inserted into a translation collection
// inside a transaction that is never committed, read back through the index key of the collated index.
TEST_F(CatalogStages, IndexKeyThroughAHintedIndexInsideATransaction) {
  const std::string db = "kelvane_reserved_for_internal_use";
  const std::string coll = "collation.db.0123";
  // Created outside the transaction, as is the index, so both outlast the abort and the count at
  // the end runs on an existing collection.
  run(db, "{create: '" + coll + "', collation: {locale: 'simple'}}");
  EXPECT_EQ(RenderAt(run(db, "{createIndexes: '" + coll +
                                 "', indexes: [{key: {eventID: 1}, name: 'collationIndex', "
                                 "collation: {locale: 'simple'}}]}"),
                     "ok"),
            "1.0");
  // Spliced into each statement of the transaction. The same session id and transaction number
  // make them belong together; startTransaction is added to the first one alone.
  const std::string session =
      "lsid: {id: UUID('00112233445566778899aabbccddeeff')}, txnNumber: NumberLong(1), "
      "autocommit: false";
  // This statement opens the transaction. The document stays uncommitted, and the aggregate below
  // can see it because it runs in the same transaction.
  EXPECT_EQ(RenderAt(run(db, "{insert: '" + coll + "', documents: [{eventID: {k: 'Abc', n: 1}}], " + session +
                                 ", startTransaction: true}"),
                     "n"),
            "1");
  // The hint makes the query run through the index, whose key is what the first projection asks
  // for. That gives {_id: {eventID: {k: 'Abc', n: 1}}}, and the second projection takes away the
  // eventID level.
  EXPECT_EQ(RenderAt(run(db, "{aggregate: '" + coll +
                                 "', pipeline: [{$match: {eventID: {k: 'Abc', n: 1}}}, {$project: {_id: {$meta: "
                                 "'indexKey'}}}, {$project: {_id: '$_id.eventID'}}, {$limit: 1}], collation: "
                                 "{locale: 'simple'}, hint: 'collationIndex', cursor: {}, " +
                                 session + "}"),
                     "cursor.firstBatch"),
            "[ { _id: { k: \"Abc\", n: 1 } } ]");
  // Sent to admin, although the transaction worked on another database; the session fields say
  // which transaction is meant.
  EXPECT_EQ(RenderAt(run("admin", "{abortTransaction: 1, " + session + "}"), "ok"), "1.0");
  // Counts without the session fields, so outside the transaction: the inserted document has gone
  // with the abort.
  EXPECT_EQ(RenderAt(run(db, "{count: '" + coll + "'}"), "n"), "0");
}

// Checks the entries themselves, the usage fields separately, a reader's pipeline over them, and
// then the refusals.
TEST_F(CatalogStages, IndexStats) {
  // The entries as they come, the usage fields aside.
  EXPECT_EQ(batch("db",
                  "{aggregate: 'c', pipeline: [{$indexStats: {}}, {$project: {accesses: 0, host: 0}}], "
                  "cursor: {}}"),
            expect("[{name: '_id_', key: {_id: 1}, spec: {v: 2, key: {_id: 1}, name: '_id_'}}, {name: 'a_1', key: "
                   "{a: 1}, spec: {v: 2, key: {a: 1}, name: 'a_1', unique: true, sparse: 1, expireAfterSeconds: "
                   "3600.0}}]"));
  // The limit leaves the entry of the _id index, which comes first. Its use count is still 0,
  // since no command before this one looked up a document by _id.
  Value one = run("db", "{aggregate: 'c', pipeline: [{$indexStats: {}}, {$limit: 1}], cursor: {}}");
  EXPECT_EQ(RenderAt(one, "cursor.firstBatch.0.accesses.ops"), "0");
  // The host is the address of this server and differs between runs, which is why the comparison
  // above projects it away.
  EXPECT_EQ(RenderAt(one, "cursor.firstBatch.0.host"), "\"" + sim->address() + "\"");
  // The index reader of servers without $listCatalog: ready where no build is under way, options as stored.
  EXPECT_EQ(
      batch("db",
            "{aggregate: 'c', pipeline: [{$indexStats: {}}, {$set: {ready: {$cond: {if: {$eq: ['missing', {$type: "
            "'$building'}]}, then: true, else: false}}}}, {$group: {_id: 'null', catalogEntry: {$push: '$$ROOT'}, "
            "allShards: {$addToSet: '$shard'}}}, {$unwind: {path: '$catalogEntry'}}, {$unset: "
            "['catalogEntry.spec.ns', 'catalogEntry.spec.background']}, {$group: {_id: '$catalogEntry.name', shards: "
            "{$push: '$catalogEntry.shard'}, specs: {$push: {$objectToArray: {$ifNull: ['$catalogEntry.spec', {}]}}}, "
            "allShards: {$first: '$allShards'}, shardReadyStatuses: {$push: '$catalogEntry.ready'}}}, {$match: {_id: "
            "'a_1'}}, {$project: {ready: {$allElementsTrue: '$shardReadyStatuses'}, numShards: {$size: '$allShards'}, "
            "missingFromShards: {$setDifference: ['$allShards', '$shards']}, spec: {$arrayToObject: {$arrayElemAt: "
            "['$specs', 0]}}, inconsistentOptions: {$setDifference: [{$reduce: {input: '$specs', initialValue: "
            "{$arrayElemAt: ['$specs', 0]}, in: {$setUnion: ['$$value', '$$this']}}}, {$reduce: {input: '$specs', "
            "initialValue: {$arrayElemAt: ['$specs', 0]}, in: {$setIntersection: ['$$value', '$$this']}}}]}}}], "
            "cursor: {}, readConcern: {afterClusterTime: Timestamp(1, 1)}}"),
      expect("[{_id: 'a_1', ready: true, numShards: 0, missingFromShards: [], spec: {v: 2, key: {a: 1}, name: "
             "'a_1', unique: true, sparse: 1, expireAfterSeconds: 3600.0}, inconsistentOptions: []}]"));
  // A missing collection gives an empty result here, as with $listCatalog and unlike $collStats.
  EXPECT_EQ(batch("db", "{aggregate: 'missing', pipeline: [{$indexStats: {}}], cursor: {}}"), "[]");
  // The stage takes an empty object; a field in it is refused with a code of its own and not with
  // the 40415 that the other two stages give.
  EXPECT_EQ(batch("db", "{aggregate: 'c', pipeline: [{$indexStats: {all: true}}], cursor: {}}"), "error 28803");
  EXPECT_EQ(batch("db", "{aggregate: 'c', pipeline: [{$match: {}}, {$indexStats: {}}], cursor: {}}"), "error 40602");
  EXPECT_EQ(batch("db", "{aggregate: 'c', collectionUUID: {X}, pipeline: [{$indexStats: {}}], cursor: {}}"),
            "error 361");
}

// A timeseries collection is listed as such, its options completed as a server completes them, so that the
// sync's discovery can refuse it; its documents are kept as in any collection.
TEST_F(CatalogStages, TimeseriesCollectionsInListings) {
  // Leaves the granularity out, so that the listing below can show the value filled in for it.
  EXPECT_EQ(Outcome(run("db", "{create: 'ts', timeseries: {timeField: 't', metaField: 'm'}}")), "ok");
  EXPECT_EQ(Outcome(run("db", "{create: 'th', timeseries: {timeField: 't', granularity: 'hours'}}")), "ok");
  // The results are read by position: th comes before ts by name, although it was created later.
  Value listed = run("db", "{listCollections: 1, filter: {type: 'timeseries'}}");
  EXPECT_EQ(RenderAt(listed, "cursor.firstBatch.0.name"), "\"th\"");
  // For hours the bucket span is 2592000 seconds, which is 30 days of 86400.
  EXPECT_EQ(RenderAt(listed, "cursor.firstBatch.0.options"),
            storage::Render(V("{timeseries: {timeField: 't', granularity: 'hours', bucketMaxSpanSeconds: 2592000}}")));
  // Without a granularity in the command the listing shows seconds, with a span of 3600. The
  // metaField appears here because ts was created with one, while th has none.
  EXPECT_EQ(RenderAt(listed, "cursor.firstBatch.1.options"),
            storage::Render(V("{timeseries: {timeField: 't', metaField: 'm', granularity: 'seconds', "
                              "bucketMaxSpanSeconds: 3600}}")));
  // The catalog stage has to give the same type as listCollections, since both are used for
  // discovery.
  EXPECT_EQ(batch("db",
                  "{aggregate: 'ts', pipeline: [{$listCatalog: {}}, {$project: {_id: 0, name: 1, type: 1}}], "
                  "cursor: {}}"),
            expect("[{name: 'ts', type: 'timeseries'}]"));
  EXPECT_EQ(Outcome(run("db", "{insert: 'ts', documents: [{t: Date(0), m: 1}]}")), "ok");
  // In order: no timeField, a granularity that isn't known, an option that isn't known, and a
  // timeseries value that isn't an object. All four can use the name x, because a refused create
  // leaves no collection behind in db.
  const std::vector<std::pair<const char*, const char*>> refusals = {
      {"{create: 'x', timeseries: {metaField: 'm'}}", "error 40414"},
      {"{create: 'x', timeseries: {timeField: 't', granularity: 'days'}}", "error 2"},
      {"{create: 'x', timeseries: {timeField: 't', expireAfter: 1}}", "error 40415"},
      {"{create: 'x', timeseries: 't'}", "error 14"},
  };
  for (const auto& [command, outcome] : refusals) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Outcome(run("db", command)), outcome);
  }
}

// What servers older than 6.0 (and 4.4) do not know yet, refused as they refuse it; 6.0 takes all of it.
TEST(VersionKnob, OlderServersRefuseWhatCameLater) {
  // One command with its outcome on the older versions. There is no field for 6.0.17, where the
  // loop expects "ok" for the whole list.
  struct Case {
    const char* command;
    const char* before60;  // outcome on 5.0 (and 4.2)
    const char* before44;  // outcome on 4.2 where it differs from 5.0, else null
  };
  // The commands run in this order on one server, so they must not get in each other's way: the
  // insert takes _id 9 because 1 is in use, and the second createIndexes repeats the definition of
  // b_1, which is accepted where the index already exists.
  const std::vector<Case> cases = {
      {"{aggregate: 'c', pipeline: [{$listCatalog: {}}], cursor: {}}", "error 40324", nullptr},
      {"{find: 'c', collectionUUID: {C}}", "error 40415", nullptr},
      {"{insert: 'c', documents: [{_id: 9}], collectionUUID: {C}}", "error 40415", nullptr},
      {"{aggregate: 'c', pipeline: [], cursor: {}, collectionUUID: {C}}", "error 40415", nullptr},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], collectionUUID: {C}}", "error 40415", nullptr},
      {"{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}], commitQuorum: 'majority'}", "error 40415", nullptr},
      {"{aggregate: 'c', pipeline: [{$changeStream: {showExpandedEvents: true}}], cursor: {}}", "error 40415", nullptr},
      {"{aggregate: 'c', pipeline: [{$changeStream: {showSystemEvents: true}}], cursor: {}}", "error 40415", nullptr},
      // Taken by all: raw update descriptions, and the rate of a sample from 4.4 on.
      {"{aggregate: 'c', pipeline: [{$changeStream: {showRawUpdateDescription: true}}], cursor: {}}", "ok", nullptr},
      {"{aggregate: 'c', pipeline: [{$match: {$sampleRate: 0.5}}], cursor: {}}", "ok", "error 2"},
      {"{aggregate: 'c', pipeline: [{$indexStats: {}}], cursor: {}}", "ok", nullptr},
  };
  // One version on each side of the two boundaries, 6.0 and 4.4, each with a server of its own.
  for (const char* version : {"6.0.17", "5.0.27", "4.2.25"}) {
    SCOPED_TRACE(version);
    auto sim = StartSimAt(version);
    ASSERT_TRUE(sim);
    RawClient c(sim->port());
    // Creates the collection, which has to exist before its UUID can be read.
    RunText(c, "db", "{insert: 'c', documents: [{_id: 1}]}");
    // A genuine UUID, so that 6.0.17 accepts the commands that carry it and the older versions
    // have only the field itself to refuse.
    const std::map<std::string, std::string> names = {{"C", UuidOf(c, "db", "c")}};
    const std::string v = version;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.command);
      // Takes before44 on 4.2.25 if there is one, and before60 otherwise. For $sampleRate that
      // gives "ok" on 5.0.27 and "error 2" on 4.2.25; for $listCatalog both give "error 40324".
      std::string want = v == "6.0.17" ? "ok" : (v == "4.2.25" && k.before44 ? k.before44 : k.before60);
      EXPECT_EQ(Outcome(RunText(c, "db", Fill(k.command, names))), want);
    }
  }
}

// A version as given to StartSimAt() and the rendered array that buildInfo should give for it.
struct VersionCase {
  const char* version;
  const char* versionArray;
};

// The version a server is started with must come back from buildInfo both as text and as an array,
// and the server must answer a ping whichever version it claims.
TEST(BuildInfo, FollowsTheVersionKnob) {
  for (const VersionCase& k : std::vector<VersionCase>{
           {"6.0.17", "[ 6, 0, 17, 0 ]"}, {"7.0.12", "[ 7, 0, 12, 0 ]"}, {"5.0.27", "[ 5, 0, 27, 0 ]"}}) {
    SCOPED_TRACE(k.version);
    auto sim = StartSimAt(k.version);
    ASSERT_TRUE(sim);
    RawClient c(sim->port());
    Value r = RunText(c, "admin", "{buildInfo: 1}");
    // Rendered strings carry their quotes, so they are added to the expected text.
    EXPECT_EQ(RenderAt(r, "version"), std::string("\"") + k.version + "\"");
    // The array has the three parts of the version and a closing 0, so "7.0.12" becomes 7, 0, 12,
    // 0.
    EXPECT_EQ(RenderAt(r, "versionArray"), k.versionArray);
    EXPECT_EQ(RenderAt(RunText(c, "admin", "{ping: 1}"), "ok"), "1.0");
  }
}

}  // namespace
}  // namespace quarnsim::testing

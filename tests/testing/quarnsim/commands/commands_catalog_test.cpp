/*
 * Checks the commands that create, list, rename and drop collections, databases and indexes, both
 * for the exact reply and for what a refused request leaves behind. A test sends command text
 * through ok(), fails() or refuses(), then reads the reply by dotted path or lists the catalog
 * again to see the effect. State builds up within a test, so later expectations depend on the
 * commands before them. Error cases sit in tables that run from top to bottom against that shared
 * state.
 */
#include "commands_fixture.h"

namespace quarnsim::commands::testing {
namespace {

using CatalogTest = CommandsTest;

TEST_F(CatalogTest, CreateAndListCollections) {
  // The request carries $db and lsid next to capped, so that the listing below can show which of
  // them are kept as collection options.
  ok("db", "{create: 'b', capped: false, $db: 'db', lsid: {id: UUID('0123456789abcdef0123456789abcdef')}}");
  ok("db", "{insert: 'a', documents: [{_id: 1}]}");
  storage::Value r = ok("db", "{listCollections: 1, cursor: {}}");
  EXPECT_EQ(field(r, "cursor.id"), "0");
  EXPECT_EQ(field(r, "cursor.ns"), "\"db.$cmd.listCollections\"");
  // 'b' was created before 'a', yet 'a' is expected at position 0: the listing is in name order,
  // not creation order. 'a' has empty options because an insert made it implicitly.
  EXPECT_EQ(field(r, "cursor.firstBatch.0.name"), "\"a\"");
  EXPECT_EQ(field(r, "cursor.firstBatch.0.type"), "\"collection\"");
  EXPECT_EQ(field(r, "cursor.firstBatch.0.options"), "{}");
  EXPECT_EQ(field(r, "cursor.firstBatch.1.options"), "{ capped: false }");  // generic fields are not options
  EXPECT_EQ(field(r, "cursor.firstBatch.0.info.readOnly"), "false");
  // This pointer reaches into r, as does uuid2 below, so both must be used before r is assigned
  // the next reply.
  const storage::Value* uuid = r.get("cursor")->get("firstBatch")->elems[0].get("info")->get("uuid");
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(uuid->type, storage::Type::kBinary);
  // Binary subtype 4 is the BSON subtype for a UUID, which is 16 bytes long.
  EXPECT_EQ(uuid->subtype, 4);
  EXPECT_EQ(uuid->s.size(), 16u);
  EXPECT_EQ(field(r, "cursor.firstBatch.0.idIndex"), "{ v: 2, key: { _id: 1 }, name: \"_id_\" }");
  // The names of the two collections' UUIDs differ.
  const storage::Value* uuid2 = r.get("cursor")->get("firstBatch")->elems[1].get("info")->get("uuid");
  EXPECT_NE(uuid->s, uuid2->s);

  r = ok("db", "{listCollections: 1, nameOnly: true, filter: {name: 'b'}}");
  // With nameOnly an entry shrinks to name and type; options, info and idIndex are left out.
  // Rendering the whole batch also proves that the filter removed 'a'.
  EXPECT_EQ(field(r, "cursor.firstBatch"), "[ { name: \"b\", type: \"collection\" } ]");
  // The filter runs over the listing entry itself, so a dotted path can reach into options. 'a'
  // has no capped option, and a missing field does not equal false, so one entry is left.
  r = ok("db", "{listCollections: 1, filter: {'options.capped': false}}");
  EXPECT_EQ(field(r, "cursor.firstBatch.0.name"), "\"b\"");
  EXPECT_EQ(field(r, "cursor.firstBatch.1"), "<missing>");
  // Listing a database that does not exist succeeds with an empty batch instead of failing.
  r = ok("nodb", "{listCollections: 1}");
  EXPECT_EQ(field(r, "cursor.firstBatch"), "[]");

  // 'a' exists through the earlier insert alone, which is enough for an explicit create to be
  // refused.
  storage::Value dup = fails("db", "{create: 'a'}", 48);
  EXPECT_EQ(field(dup, "errmsg"), "\"Collection db.a already exists.\"");
  EXPECT_EQ(field(dup, "codeName"), "\"NamespaceExists\"");
}

TEST_F(CatalogTest, ListCollectionsInBatches) {
  for (const char* name : {"c1", "c2", "c3"}) ok("db", std::string("{create: '") + name + "'}");
  // Three collections with a batch size of 2 leave c3 on the cursor, so the id must not be 0. The
  // ASSERT below stops the test before a getMore is built from a finished cursor.
  storage::Value r = ok("db", "{listCollections: 1, cursor: {batchSize: 2}}");
  EXPECT_EQ(field(r, "cursor.firstBatch.1.name"), "\"c2\"");
  std::string id = field(r, "cursor.id");
  ASSERT_NE(id, "0");
  // The collection name given here is the cursor's ns without the leading "db.": a listing cursor
  // belongs to this pseudo collection, not to a real one.
  r = ok("db", "{getMore: NumberLong(" + id + "), collection: '$cmd.listCollections'}");
  // The UUID differs from run to run, so it is taken from the reply itself and spliced into the
  // expected text; the other fields are compared literally.
  EXPECT_EQ(field(r, "cursor.nextBatch"),
            "[ { name: \"c3\", type: \"collection\", options: {}, info: { readOnly: "
            "false, uuid: " +
                field(r, "cursor.nextBatch.0.info.uuid") +
                " }, idIndex: { v: 2, key: { _id: 1 }, name: \"_id_\" } } ]");
  EXPECT_EQ(field(r, "cursor.id"), "0");
}

TEST_F(CatalogTest, ListDatabases) {
  // 'a' holds a document and 'b' just an empty collection. The difference drives the expected
  // empty flags and the sizes below.
  ok("a", "{insert: 'c', documents: [{_id: 1, x: 'abc'}]}");
  ok("b", "{create: 'c'}");
  // The fixture calls handlers directly, without a dispatcher, so the test looks at the flag in
  // the command table instead of expecting a refusal.
  EXPECT_TRUE(table_.Find("listDatabases")->adminOnly);
  storage::Value r = ok("admin", "{listDatabases: 1}");
  EXPECT_EQ(field(r, "databases.0.name"), "\"a\"");
  EXPECT_EQ(field(r, "databases.0.empty"), "false");
  EXPECT_EQ(field(r, "databases.1.sizeOnDisk"), "0");
  EXPECT_EQ(field(r, "databases.1.empty"), "true");
  // Rendered text does not tell a 64-bit integer from a 32-bit one, so the types are checked on
  // the values.
  EXPECT_EQ(r.get("databases")->elems[0].get("sizeOnDisk")->type, storage::Type::kInt64);
  EXPECT_EQ(r.get("totalSize")->type, storage::Type::kInt64);
  // 'b' has size 0, so the total must equal the size of 'a' alone.
  EXPECT_EQ(field(r, "totalSize"), field(r, "databases.0.sizeOnDisk"));
  r = ok("admin", "{listDatabases: 1, nameOnly: true}");
  EXPECT_EQ(field(r, "databases"), "[ { name: \"a\" }, { name: \"b\" } ]");
  EXPECT_EQ(field(r, "totalSize"), "<missing>");
  // The filter sees the computed fields of an entry, here empty, and not just its name.
  r = ok("admin", "{listDatabases: 1, filter: {empty: true}}");
  EXPECT_EQ(field(r, "databases.0.name"), "\"b\"");
  EXPECT_EQ(field(r, "databases.1"), "<missing>");
  fails("admin", "{listDatabases: 1, filter: {$bad: 1}}", 2);
}

TEST_F(CatalogTest, DropAndDropDatabase) {
  ok("db", "{insert: 'c', documents: [{_id: 1}]}");
  ok("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
  storage::Value r = ok("db", "{drop: 'c'}");
  // The two indexes are a_1 and the _id_ index that came with the collection.
  EXPECT_EQ(field(r, "nIndexesWas"), "2");
  EXPECT_EQ(field(r, "ns"), "\"db.c\"");
  // A successful drop is a write, so it must report an operation time.
  ASSERT_TRUE(lastOperationTime.has_value());
  r = fails("db", "{drop: 'c'}", 26);
  EXPECT_EQ(field(r, "errmsg"), "\"ns not found\"");
  EXPECT_EQ(field(r, "codeName"), "\"NamespaceNotFound\"");

  ok("db", "{create: 'x'}");
  r = ok("db", "{dropDatabase: 1}");
  EXPECT_EQ(field(r, "dropped"), "\"db\"");
  // 'x' was the one collection left, as 'c' was dropped above. The database must vanish from the
  // listing, not stay as an empty entry.
  EXPECT_EQ(field(ok("admin", "{listDatabases: 1}"), "databases"), "[]");
  ok("db", "{dropDatabase: 1}");  // dropping nothing still succeeds
}

TEST_F(CatalogTest, RenameCollection) {
  ok("db", "{insert: 'a', documents: [{_id: 1}]}");
  ok("db", "{insert: 'b', documents: [{_id: 2}]}");
  EXPECT_TRUE(table_.Find("renameCollection")->adminOnly);
  // Keeps the UUID of db.a as text, to be compared after the move into another database.
  std::string uuid = field(ok("db", "{listCollections: 1, filter: {name: 'a'}}"), "cursor.firstBatch.0.info.uuid");
  // None of these may change db.a or db.b, since the renames after the table still need both. The
  // second case is refused because it lacks dropTarget; the last rename of this test shows the
  // same kind of target being replaced. A null message checks the code alone.
  const Refusal cases[] = {
      {"{renameCollection: 'db.zz', to: 'db.c'}", 26, "Source collection db.zz does not exist"},
      {"{renameCollection: 'db.a', to: 'db.b'}", 48, "target namespace exists"},
      {"{renameCollection: 'db.a', to: 'db.a'}", 20, "Can't rename a collection to itself"},
      {"{renameCollection: 'db.a', to: 'nodot'}", 73, "Invalid namespace specified 'nodot'"},
      {"{renameCollection: 'db.a', to: 'db.'}", 73, "Invalid namespace specified 'db.'"},
      {"{renameCollection: 'db.a'}", 40414, "BSON field 'renameCollection.to' is missing but a required field"},
      {"{renameCollection: 1, to: 'db.c'}", 14, nullptr},
  };
  refuses("admin", cases);
  // Into another database the documents are copied into a new collection: it has a UUID of its own.
  ok("admin", "{renameCollection: 'db.a', to: 'other.c'}");
  EXPECT_NE(field(ok("other", "{listCollections: 1}"), "cursor.firstBatch.0.info.uuid"), uuid);
  EXPECT_EQ(field(ok("other", "{find: 'c'}"), "cursor.firstBatch"), "[ { _id: 1 } ]");
  // db.b held _id 2 until now. Finding just _id 1 afterwards shows that dropTarget replaced the
  // old contents and did not merge the two collections.
  ok("admin", "{renameCollection: 'other.c', to: 'db.b', dropTarget: true}");
  EXPECT_EQ(field(ok("db", "{find: 'b'}"), "cursor.firstBatch"), "[ { _id: 1 } ]");
}

// A database name that differs from an existing one only by case is refused wherever a database would be made;
// the same name, and names that differ otherwise, are taken.
TEST_F(CatalogTest, DatabaseNamesDifferingOnlyByCase) {
  ok("Sales", "{insert: 'a', documents: [{_id: 1}]}");
  const char* msg = "db already exists with different case already have: [Sales] trying to create [sales]";
  // Both commands would create the database as a side effect, so both must meet the name check
  // before anything is made.
  const Refusal cases[] = {
      {"{create: 'b'}", 13297, msg},
      {"{createIndexes: 'b', indexes: [{key: {x: 1}, name: 'x_1'}]}", 13297, msg},
  };
  refuses("sales", cases);
  // The source is found in 'Sales'; it is the target's database name that collides. The command
  // runs against admin, so the check has to use the database inside the target namespace.
  const Refusal renames[] = {{"{renameCollection: 'Sales.a', to: 'sales.a'}", 13297, msg}};
  refuses("admin", renames);
  // An insert reports the clash per statement: the command itself has ok: 1, the code is in
  // writeErrors and n stays 0. That is why ok() is used here and not fails().
  storage::Value w = ok("sales", "{insert: 'b', documents: [{_id: 1}]}");
  EXPECT_EQ(field(w, "writeErrors.0.code"), "13297");
  EXPECT_EQ(field(w, "n"), "0");
  ok("Sales", "{create: 'b'}");
  ok("Sales2", "{create: 'b'}");
  // 'sales' must be absent, so the refused create, createIndexes, rename and insert left no
  // database behind.
  EXPECT_EQ(field(ok("admin", "{listDatabases: 1, nameOnly: true}"), "databases"),
            "[ { name: \"Sales\" }, { name: \"Sales2\" } ]");
}

TEST_F(CatalogTest, CreateIndexesAndConflicts) {
  storage::Value r = ok("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}");
  // The collection did not exist, so the command makes it first. The count before is then 1, for
  // the _id_ index, and not 0.
  EXPECT_EQ(field(r, "indexesBefore"), "1");
  EXPECT_EQ(field(r, "indexesAfter"), "2");
  EXPECT_EQ(field(r, "createdCollectionAutomatically"), "true");
  EXPECT_EQ(field(r, "note"), "<missing>");
  // Repeating an identical specification is not a conflict: the count stays at 2 and a note says
  // that there was nothing to do.
  r = ok("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', unique: true}]}");
  EXPECT_EQ(field(r, "indexesAfter"), "2");
  EXPECT_EQ(field(r, "createdCollectionAutomatically"), "false");
  EXPECT_EQ(field(r, "note"), "\"all indexes already exist\"");
  r = ok("db",
         "{createIndexes: 'c', indexes: [{key: {b: -1, c: 1}, name: 'bc', sparse: true, "
         "partialFilterExpression: {b: {$gt: 1}}}]}");
  EXPECT_EQ(field(r, "indexesAfter"), "3");

  r = ok("db", "{listIndexes: 'c'}");
  EXPECT_EQ(field(r, "cursor.ns"), "\"db.c\"");
  // Indexes are expected in creation order with _id_ first, and an option appears in an entry just
  // when it was set.
  EXPECT_EQ(field(r, "cursor.firstBatch"),
            "[ { v: 2, key: { _id: 1 }, name: \"_id_\" }, { v: 2, key: { a: 1 }, name: \"a_1\", unique: true }, "
            "{ v: 2, key: { b: -1, c: 1 }, name: \"bc\", sparse: true, partialFilterExpression: { b: { $gt: 1 } } } "
            "]");
  r = ok("db", "{listIndexes: 'c', cursor: {batchSize: 1}}");
  // Three indexes with a batch size of 1 leave two on the cursor, so it must stay open.
  EXPECT_NE(field(r, "cursor.id"), "0");
  fails("db", "{listIndexes: 'nope'}", 26);

  struct Case {
    const char* indexes;
    int32_t code;
    const char* errmsg;
  };
  // The cases run against _id_, a_1 (unique) and bc. Code 86 is expected when the name is taken by
  // a different index, and 85 when an index with the same key exists under another name or with
  // other options. The x and y case conflicts within its own request, so specifications must be
  // compared with each other as well as with the existing indexes. The remaining cases are
  // malformed specifications.
  const Case cases[] = {
      {"[{key: {b: 1}, name: 'a_1'}]", 86, nullptr},
      {"[{key: {a: 1}, name: 'a_1'}]", 85, nullptr},  // same name and key, other options
      // Options that tell indexes apart: the same name for another index.
      {"[{key: {a: 1}, name: 'a_1', unique: true, partialFilterExpression: {a: {$gt: 0}}}]", 86, nullptr},
      {"[{key: {a: 1}, name: 'other', unique: true}]", 85, "Index already exists with a different name: a_1"},
      {"[{key: {a: 1}, name: 'other'}]", 85, nullptr},
      {"[{key: {x: 1}, name: 'x'}, {key: {x: 1}, name: 'y'}]", 85, "Index already exists with a different name: x"},
      {"[{name: 'k'}]", 9,
       "Error in specification { name: \"k\" } :: caused by :: The 'key' field is a required property of an index "
       "specification"},
      {"[{key: {k: 1}}]", 9, nullptr},
      {"[{key: {}, name: 'k'}]", 67, nullptr},
      {"[{key: {k: 0}, name: 'k'}]", 67, nullptr},
      {"[{key: {k: 'text'}, name: 'k'}]", 67, nullptr},
      {"[{key: {k: 1}, name: 5}]", 9, nullptr},
      {"[{key: {k: 1}, name: 'k', unique: 'yes'}]", 9, nullptr},
      {"[5]", 14, nullptr},
      {"[]", 2, "Must specify at least one index to create"},
  };
  for (const Case& c : cases) {
    storage::Value e = fails("db", std::string("{createIndexes: 'c', indexes: ") + c.indexes + "}", c.code);
    if (c.errmsg) {
      EXPECT_EQ(errmsg(e), c.errmsg) << c.indexes;
    }
  }
  fails("db", "{createIndexes: 'c'}", 40414);
  fails("db", "{createIndexes: 'c', indexes: {}}", 14);
  // Nothing half-built by the refused requests.
  EXPECT_EQ(ok("db", "{listIndexes: 'c'}").get("cursor")->get("firstBatch")->elems.size(), 3u);

  // A unique index over duplicates fails with DuplicateKey and leaves no index or new collection.
  ok("db", "{insert: 'd', documents: [{_id: 1, z: 1}, {_id: 2, z: 1}]}");
  storage::Value dup = fails("db", "{createIndexes: 'd', indexes: [{key: {z: 1}, name: 'z_1', unique: true}]}", 11000);
  EXPECT_EQ(field(dup, "errmsg"), "\"E11000 duplicate key error collection: db.d index: z_1 dup key: { z: 1 }\"");
  EXPECT_EQ(ok("db", "{listIndexes: 'd'}").get("cursor")->get("firstBatch")->elems.size(), 1u);
  // y_1 could be built by itself, but z_1 meets the duplicate z: 1. The request takes effect as a
  // whole or not at all, so the count below is still 1.
  fails("db", "{createIndexes: 'd', indexes: [{key: {y: 1}, name: 'y_1'}, {key: {z: 1}, name: 'z_1', unique: true}]}",
        11000);
  EXPECT_EQ(ok("db", "{listIndexes: 'd'}").get("cursor")->get("firstBatch")->elems.size(), 1u);
  // 'e' does not exist yet, and its two specifications clash over the key {z: 1}. The listIndexes
  // after it proves that the refusal came without leaving a new collection.
  fails("db", "{createIndexes: 'e', indexes: [{key: {z: 1}, name: 'z', unique: 1}, {key: {z: 1}, name: 'z2'}]}", 85);
  fails("db", "{listIndexes: 'e'}", 26);
}

TEST_F(CatalogTest, DropIndexes) {
  ok("db",
     "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}, {key: {b: 1}, name: 'b_1'}, "
     "{key: {c: 1}, name: 'c_1'}, {key: {d: 1}, name: 'd_1'}]}");
  struct Case {
    const char* index;
    int32_t code;  // 0: succeeds
    const char* errmsg;
  };
  // Order matters: the refused drops come first, while all five indexes exist. The list ['a_1',
  // 'nope'] must fail as a whole, because the later drop of 'a_1' still expects to find it and to
  // count 5.
  const Case cases[] = {
      {"'nope'", 27, "index not found with name [nope]"},
      {"{zz: 1}", 27, "can't find index with key: { zz: 1 }"},
      {"'_id_'", 72, "cannot drop _id index"},
      {"['a_1', 'nope']", 27, "index not found with name [nope]"},
      {"5", 14, nullptr},
      {"'a_1'", 0, nullptr},
      {"{b: 1}", 0, nullptr},
      {"['c_1']", 0, nullptr},
      {"'*'", 0, nullptr},
  };
  // Four indexes were created above, and _id_ makes five.
  int expectWas = 5;
  for (const Case& c : cases) {
    std::string cmd = std::string("{dropIndexes: 'c', index: ") + c.index + "}";
    if (c.code == 0) {
      storage::Value r = ok("db", cmd);
      EXPECT_EQ(field(r, "nIndexesWas"), std::to_string(expectWas)) << c.index;
      // The successful drops report 5, 4, 3 and 2 in turn. A single drop takes one away; '*'
      // removes everything but _id_, which leaves 1.
      expectWas = std::string(c.index) == "'*'" ? 1 : expectWas - 1;
      continue;
    }
    storage::Value r = fails("db", cmd, c.code);
    if (c.errmsg) {
      EXPECT_EQ(errmsg(r), c.errmsg) << c.index;
    }
  }
  EXPECT_EQ(field(ok("db", "{listIndexes: 'c'}"), "cursor.firstBatch"),
            "[ { v: 2, key: { _id: 1 }, name: \"_id_\" } ]");
  fails("db", "{dropIndexes: 'nope', index: '*'}", 26);
  fails("db", "{dropIndexes: 'c'}", 40414);
  // The older spelling reaches the same command.
  EXPECT_EQ(table_.Find("deleteIndexes"), table_.Find("dropIndexes"));
}

}  // namespace
}  // namespace quarnsim::commands::testing

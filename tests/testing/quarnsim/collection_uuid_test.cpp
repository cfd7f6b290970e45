// Commands pinned to a collection by its UUID: each runs when the named collection has that UUID and is refused
// with CollectionUUIDMismatch (361) otherwise, naming the collection that has it (a string) or none (null), at
// top level or, for the write commands, in the write error of the first statement.
#include <gtest/gtest.h>

#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// No collection in these tests has this UUID, so a mismatch on it must report null as the actual
// collection.
constexpr const char* kUnknown = "UUID('0123456789abcdef0123456789abcdef')";

class CollectionUUID : public TextSimTest {
 protected:
  // The base set-up comes first because it provides the client. The collections must exist before
  // their UUIDs can be read, so names is still empty while the first three commands run, and none
  // of them uses a placeholder. 'c' ends up with one document and the index a_1, 'd' with neither.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TextSimTest::SetUp());
    run("db", "{insert: 'c', documents: [{_id: 1, a: 1}]}");
    run("db", "{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
    run("db", "{create: 'd'}");
    names = {{"C", UuidOf(*client, "db", "c")}, {"D", UuidOf(*client, "db", "d")}, {"X", kUnknown}};
  }
  // Hides the base class's run so that {C}, {D} and {X} in a command are replaced by the UUIDs in
  // names before it is sent.
  Value run(std::string_view db, const std::string& text) { return TextSimTest::run(db, Fill(text, names)); }
  std::string count(std::string_view coll) { return RenderAt(run("db", "{count: '" + std::string(coll) + "'}"), "n"); }

  std::map<std::string, std::string> names;
};

struct MismatchCase {
  const char* db;
  const char* command;
  // A prefix put in front of each field's path: "writeErrors.0." and "code" make
  // "writeErrors.0.code".
  const char* where;   // "" for a top-level error, "writeErrors.0." for a write error
  const char* actual;  // the rendered actualCollection
};

TEST_F(CollectionUUID, MismatchNamesTheActualCollectionOrNull) {
  // All cases run against the same two collections, so each relies on the earlier ones having
  // changed nothing. The actual collection is reported whether the named one exists with another
  // UUID or does not exist at all.
  const std::vector<MismatchCase> cases = {
      {"db", "{find: 'd', collectionUUID: {C}}", "", "\"c\""},
      {"db", "{find: 'c', collectionUUID: {X}}", "", "null"},
      {"db", "{find: 'missing', collectionUUID: {C}}", "", "\"c\""},
      {"db", "{find: 'missing', collectionUUID: {X}}", "", "null"},
      {"db", "{aggregate: 'd', pipeline: [], cursor: {}, collectionUUID: {C}}", "", "\"c\""},
      {"db", "{aggregate: 'c', pipeline: [{$match: {}}], cursor: {}, collectionUUID: {X}}", "", "null"},
      {"db", "{insert: 'd', documents: [{_id: 5}], collectionUUID: {C}}", "writeErrors.0.", "\"c\""},
      {"db", "{insert: 'missing', documents: [{_id: 5}], collectionUUID: {X}}", "writeErrors.0.", "null"},
      {"db", "{update: 'd', updates: [{q: {}, u: {$set: {b: 1}}}], collectionUUID: {C}}", "writeErrors.0.", "\"c\""},
      {"db", "{delete: 'c', deletes: [{q: {}, limit: 0}], collectionUUID: {D}}", "writeErrors.0.", "\"d\""},
      {"db", "{createIndexes: 'missing', indexes: [{key: {b: 1}, name: 'b_1'}], collectionUUID: {X}}", "", "null"},
      {"db", "{createIndexes: 'd', indexes: [{key: {b: 1}, name: 'b_1'}], collectionUUID: {C}}", "", "\"c\""},
      {"db", "{dropIndexes: 'd', index: 'a_1', collectionUUID: {C}}", "", "\"c\""},
      {"db", "{collMod: 'd', index: {name: 'a_1', hidden: true}, collectionUUID: {C}}", "", "\"c\""},
      {"db", "{drop: 'd', collectionUUID: {C}}", "", "\"c\""},
      {"db", "{drop: 'gone', collectionUUID: {X}}", "", "null"},
      {"admin", "{renameCollection: 'db.d', to: 'db.e', collectionUUID: {C}}", "", "\"c\""},
  };
  for (const MismatchCase& k : cases) {
    SCOPED_TRACE(k.command);
    Value r = run(k.db, k.command);
    std::string at = k.where;
    // A write command that is refused still replies ok: 1 and carries the error in writeErrors, so
    // ok alone does not show the mismatch.
    EXPECT_EQ(RenderAt(r, "ok"), at.empty() ? "0.0" : "1.0");
    EXPECT_EQ(RenderAt(r, at + "code"), "361");
    EXPECT_EQ(RenderAt(r, at + "actualCollection"), k.actual);
    // This holds for the rename too: it is sent to admin, but the reply names the database of the
    // collection being renamed.
    EXPECT_EQ(RenderAt(r, at + "db"), "\"db\"");
    // Only a top-level error has a codeName; a write error carries just the number.
    if (at.empty()) {
      EXPECT_EQ(RenderAt(r, "codeName"), "\"CollectionUUIDMismatch\"");
    }
  }
  // Nothing was written, created, dropped or renamed.
  EXPECT_EQ(count("c"), "1");
  EXPECT_EQ(count("d"), "0");
  // The list shows that neither the insert nor createIndexes made 'missing', that 'd' outlived the
  // drop and that no 'e' came from the rename.
  EXPECT_EQ(RenderAt(run("db", "{listCollections: 1, nameOnly: true}"), "cursor.firstBatch"),
            "[ { name: \"c\", type: \"collection\" }, { name: \"d\", type: \"collection\" } ]");
  // dropIndexes named 'd' but carried the UUID of 'c'. That a_1 is still there shows the command
  // was refused and not redirected to the collection with that UUID.
  EXPECT_EQ(RenderAt(run("db", "{listIndexes: 'c'}"), "cursor.firstBatch.1.name"), "\"a_1\"");
}

TEST_F(CollectionUUID, MismatchReplyFields) {
  Value r = run("db", "{find: 'd', collectionUUID: {C}}");
  std::vector<std::string> keys;
  for (const storage::Field& f : r.fields) keys.push_back(f.name);
  // Comparing vectors checks the order of the fields as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "errmsg", "code", "codeName", "db", "collectionUUID",
                                            "expectedCollection", "actualCollection", "$clusterTime", "operationTime"}))
      << storage::Render(r);
  // The reply echoes the UUID that was sent, which is that of 'c', and not the UUID of 'd'.
  EXPECT_EQ(storage::Render(*r.get("collectionUUID")), storage::Render(V(names["C"])));
  EXPECT_EQ(RenderAt(r, "expectedCollection"), "\"d\"");
  // A write error carries the same fields between its code and its message.
  r = run("db", "{insert: 'd', documents: [{_id: 1}, {_id: 2}], ordered: false, collectionUUID: {C}}");
  // Even with ordered: false the mismatch refuses the whole command once: two documents give n 0
  // and a single write error, not one for each document.
  EXPECT_EQ(RenderAt(r, "n"), "0");
  std::vector<std::string> writeErrorKeys;
  for (const storage::Field& f : r.get("writeErrors")->elems.at(0).fields) writeErrorKeys.push_back(f.name);
  EXPECT_EQ(writeErrorKeys, (std::vector<std::string>{"index", "code", "db", "collectionUUID", "expectedCollection",
                                                      "actualCollection", "errmsg"}));
  EXPECT_EQ(r.get("writeErrors")->elems.size(), 1u);
}

TEST_F(CollectionUUID, MatchingUUIDRunsTheCommand) {
  // The order matters, as later cases use what earlier ones left. Document 2 is inserted, updated
  // and then deleted, and index b_1 is created, hidden and then dropped. Each path is a field that
  // the command's successful reply contains.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{find: 'c', collectionUUID: {C}}", "cursor.firstBatch.0.a"},
      {"{aggregate: 'c', pipeline: [], cursor: {}, collectionUUID: {C}}", "cursor.firstBatch.0.a"},
      {"{insert: 'c', documents: [{_id: 2, a: 2}], collectionUUID: {C}}", "n"},
      {"{update: 'c', updates: [{q: {_id: 2}, u: {$set: {a: 3}}}], collectionUUID: {C}}", "nModified"},
      {"{delete: 'c', deletes: [{q: {_id: 2}, limit: 1}], collectionUUID: {C}}", "n"},
      {"{createIndexes: 'd', indexes: [{key: {b: 1}, name: 'b_1'}], collectionUUID: {D}}", "indexesAfter"},
      {"{collMod: 'd', index: {name: 'b_1', hidden: true}, collectionUUID: {D}}", "hidden_new"},
      {"{dropIndexes: 'd', index: 'b_1', collectionUUID: {D}}", "nIndexesWas"},
  };
  for (const auto& [command, path] : cases) {
    SCOPED_TRACE(command);
    Value r = run("db", command);
    EXPECT_EQ(RenderAt(r, "ok"), "1.0") << storage::Render(r);
    // RenderAt gives "<missing>" for a path that the reply does not have.
    EXPECT_NE(RenderAt(r, path), "<missing>");
    // Needed besides the ok check, because a mismatch in a write command also comes with ok: 1.
    EXPECT_EQ(r.get("writeErrors"), nullptr);
  }
  // A rename follows the UUID to the new name; the old UUID then pins the new name.
  EXPECT_EQ(RenderAt(run("admin", "{renameCollection: 'db.d', to: 'db.e', collectionUUID: {D}}"), "ok"), "1.0");
  // The name 'd' is gone, but its UUID now belongs to 'e', so that is the collection reported.
  EXPECT_EQ(RenderAt(run("db", "{find: 'd', collectionUUID: {D}}"), "actualCollection"), "\"e\"");
  EXPECT_EQ(RenderAt(run("db", "{drop: 'e', collectionUUID: {D}}"), "ok"), "1.0");
  // After the drop no collection has the UUID any more, so the answer turns from "e" to null.
  EXPECT_EQ(RenderAt(run("db", "{find: 'e', collectionUUID: {D}}"), "actualCollection"), "null");
}

TEST_F(CollectionUUID, MalformedUUIDIsATypeMismatch) {
  // A string, binary data of the wrong subtype (a UUID has subtype 4), and subtype 4 with too few
  // bytes.
  for (const char* uuid : {"'c'", "BinData(0, '0123456789abcdef0123456789abcdef')", "BinData(4, '0123')"}) {
    SCOPED_TRACE(uuid);
    Value r = run("db", std::string("{find: 'c', collectionUUID: ") + uuid + "}");
    // The malformed value is refused as TypeMismatch (14) and never gets as far as the comparison
    // that gives 361.
    EXPECT_EQ(RenderAt(r, "code"), "14");
  }
}

}  // namespace
}  // namespace quarnsim::testing

// The case-insensitive collation: collated indexes, their keys as {$meta: "indexKey"} gives them, and queries.
#include <gtest/gtest.h>

#include "testing/quarnsim/storage/collation.h"
#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

using storage::Value;

// Case is folded at strength 1 and 2 only. A missing strength counts as the default of 3, and one
// that is not a number does not fold.
TEST(CollationKeys, OnlyCaseInsensitiveCollationsFoldAndOnlyStringsChange) {
  const std::vector<std::pair<const char*, bool>> collations = {
      {"{locale: 'en', strength: 2}", true},
      {"{locale: 'fr', strength: 1}", true},
      {"{locale: 'en'}", false},
      {"{locale: 'en', strength: 3}", false},
      {"{locale: 'simple'}", false},
      {"{locale: 'en', strength: 'x'}", false},
  };
  for (const auto& [text, folds] : collations) {
    Value c = V(text);
    EXPECT_EQ(storage::FoldsCase(&c), folds) << text;
  }
  // A null pointer stands for no collation at all.
  EXPECT_FALSE(storage::FoldsCase(nullptr));
  // Folding reaches strings inside arrays and nested documents, but the field name K and the
  // number 1 stay as they are.
  EXPECT_EQ(storage::Render(storage::CollationKey(V("{a: 'AbC', b: ['X', {c: 'Y'}], n: 1, k: {K: 'Z'}}"))),
            storage::Render(V("{a: 'abc', b: ['x', {c: 'y'}], n: 1, k: {K: 'z'}}")));
}

class Collation : public TextSimTest {
 protected:
  // Expected text goes through the same parser and renderer as the replies, so spacing and quoting
  // in the literals do not matter.
  std::string expect(const std::string& text) { return storage::Render(V(text)); }
};

TEST_F(Collation, ACollatedUniqueIndexRefusesKeysThatDifferOnlyByCase) {
  ASSERT_EQ(Outcome(run("db",
                        "{createIndexes: 'c', indexes: [{key: {k: 1}, name: 'k_ci', unique: true, "
                        "collation: {locale: 'en', strength: 2}}]}")),
            "ok");
  ASSERT_EQ(Outcome(run("db", "{insert: 'c', documents: [{_id: 1, k: 'Abc'}]}")), "ok");
  // 'aBC' equals the stored 'Abc' apart from case, so it is a duplicate key. The refusal arrives
  // as a write error inside the reply, while 'abd' below differs in a letter and is accepted.
  EXPECT_EQ(Outcome(run("db", "{insert: 'c', documents: [{_id: 2, k: 'aBC'}]}")), "write error 11000");
  EXPECT_EQ(Outcome(run("db", "{insert: 'c', documents: [{_id: 3, k: 'abd'}]}")), "ok");
  // A simple unique index tells the same strings apart.
  ASSERT_EQ(Outcome(run("db", "{createIndexes: 's', indexes: [{key: {k: 1}, name: 'k_1', unique: true}]}")), "ok");
  EXPECT_EQ(Outcome(run("db", "{insert: 's', documents: [{_id: 1, k: 'Abc'}, {_id: 2, k: 'aBC'}]}")), "ok");
}

TEST_F(Collation, TheTranslationAggregateGivesOneKeyForIdsEqualUnderTheCollation) {
  // The collection itself compares exactly, so folding in this test can come only from the index
  // and the command's collation.
  ASSERT_EQ(Outcome(run("db", "{create: 't', collation: {locale: 'simple'}}")), "ok");
  ASSERT_EQ(Outcome(run("db",
                        "{createIndexes: 't', indexes: [{key: {eventID: 1}, name: 'collationIndex', "
                        "collation: {locale: 'en', strength: 2}}]}")),
            "ok");
  // Inserts one document with this id, reads its index key and empties the collection again, so
  // that each call sees only its own document.
  auto keyOf = [&](const std::string& id) {
    EXPECT_EQ(Outcome(run("db", "{insert: 't', documents: [{eventID: " + id + "}]}")), "ok");
    // The command repeats the index's collation because an index serves string comparisons only
    // under the same one. The first $project yields the key as {eventID: key}, and the second
    // takes the bare value out of it.
    std::string b = batch("db", "{aggregate: 't', pipeline: [{$match: {eventID: " + id +
                                    "}}, {$project: {_id: {$meta: 'indexKey'}}}, {$project: {_id: '$_id.eventID'}}, "
                                    "{$limit: 1}], collation: {locale: 'en', strength: 2}, hint: 'collationIndex', "
                                    "cursor: {}}");
    EXPECT_EQ(Outcome(run("db", "{delete: 't', deletes: [{q: {}, limit: 0}]}")), "ok");
    return b;
  };
  // Keys of strings are compared with each other and not with a literal, so the test does not
  // depend on the form of a folded key. The number 7 has nothing to fold and is checked literally.
  EXPECT_EQ(keyOf("'Order-7'"), keyOf("'ORDER-7'"));
  EXPECT_NE(keyOf("'Order-7'"), keyOf("'Order-8'"));
  EXPECT_EQ(keyOf("{a: 'X'}"), keyOf("{a: 'x'}"));
  EXPECT_EQ(keyOf("7"), expect("[{_id: 7}]"));
  // A simple index keys the id as it is.
  ASSERT_EQ(Outcome(run("db", "{createIndexes: 't', indexes: [{key: {eventID: 1}, name: 'plain'}]}")), "ok");
  ASSERT_EQ(Outcome(run("db", "{insert: 't', documents: [{eventID: 'ABC'}]}")), "ok");
  // The deletes in keyOf left the collection empty, so 'ABC' is the only document. Without the
  // second $project the key keeps its field name.
  EXPECT_EQ(batch("db",
                  "{aggregate: 't', pipeline: [{$project: {_id: {$meta: 'indexKey'}}}], hint: 'plain', "
                  "cursor: {}}"),
            expect("[{_id: {eventID: 'ABC'}}]"));
}

TEST_F(Collation, QueriesCompareUnderTheCommandsOrTheCollectionsCollation) {
  ASSERT_EQ(Outcome(run("db", "{create: 'ci', collation: {locale: 'en', strength: 2}}")), "ok");
  ASSERT_EQ(Outcome(run("db", "{insert: 'ci', documents: [{_id: 1, k: 'b'}, {_id: 2, k: 'A'}, {_id: 3, k: 'a'}]}")),
            "ok");
  // 'cs' is created by this insert and so has no collation of its own, unlike 'ci'.
  ASSERT_EQ(Outcome(run("db",
                        "{insert: 'cs', documents: [{_id: 1, k: 'b'}, {_id: 2, k: 'A'}, {_id: 3, k: 'a'}, "
                        "{_id: 4, k: 'B'}]}")),
            "ok");
  // A command's collation overrides the collection's, as the 'simple' case on 'ci' shows. With $gt
  // 'A' on 'ci', 'a' is equal and not greater, so only 'b' is left. In the folded sort 'A' and 'a'
  // tie and _id decides, giving 2, 3, 1, 4. The plain sort puts capitals first, giving 2, 4, 3, 1.
  const std::vector<std::pair<std::string, std::string>> finds = {
      {"{find: 'ci', filter: {k: 'a'}}", "[{_id: 2, k: 'A'}, {_id: 3, k: 'a'}]"},
      {"{find: 'ci', filter: {k: {$gt: 'A'}}}", "[{_id: 1, k: 'b'}]"},
      {"{find: 'ci', filter: {k: 'a'}, collation: {locale: 'simple'}}", "[{_id: 3, k: 'a'}]"},
      {"{find: 'cs', filter: {k: 'a'}}", "[{_id: 3, k: 'a'}]"},
      {"{find: 'cs', filter: {k: 'a'}, collation: {locale: 'en', strength: 1}}",
       "[{_id: 2, k: 'A'}, {_id: 3, k: 'a'}]"},
      {"{find: 'cs', sort: {k: 1, _id: 1}, collation: {locale: 'en', strength: 2}}",
       "[{_id: 2, k: 'A'}, {_id: 3, k: 'a'}, {_id: 1, k: 'b'}, {_id: 4, k: 'B'}]"},
      {"{find: 'cs', sort: {k: 1, _id: 1}}",
       "[{_id: 2, k: 'A'}, {_id: 4, k: 'B'}, {_id: 3, k: 'a'}, {_id: 1, k: 'b'}]"},
  };
  for (const auto& [command, docs] : finds) {
    SCOPED_TRACE(command);
    EXPECT_EQ(batch("db", command), expect(docs));
  }
  // The same query matches 'A' and 'a' in 'ci' but only 'A' in 'cs'.
  EXPECT_EQ(RenderAt(run("db", "{count: 'ci', query: {k: 'A'}}"), "n"), "2");
  EXPECT_EQ(RenderAt(run("db", "{count: 'cs', query: {k: 'A'}}"), "n"), "1");
  // An index on a collated collection takes the collection's collation.
  ASSERT_EQ(Outcome(run("db", "{createIndexes: 'ci', indexes: [{key: {x: 1}, name: 'x_1'}]}")), "ok");
  // Position 0 holds the _id index, so x_1 is at position 1.
  EXPECT_EQ(RenderAt(run("db", "{listIndexes: 'ci'}"), "cursor.firstBatch.1.collation"),
            expect("{locale: 'en', strength: 2}"));
}

}  // namespace
}  // namespace quarnsim::testing

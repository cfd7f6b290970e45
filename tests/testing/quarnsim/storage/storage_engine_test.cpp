/*
 * Drives the storage engine directly, without a server: writes go through Engine::Write with a
 * Writer, and results are looked up through Engine::Read with a Catalog. Documents are given as
 * text, parsed by V, and rendered back to text for comparison, so field order and number types are
 * checked too. The tests cover _id rules, unique and sparse indexes, change events, renames and
 * concurrent use, mostly on the collection db.c. One test runs two engines side by side to show
 * that writing trees and writing encoded bytes have the same effects.
 */
#include <gtest/gtest.h>

#include <thread>

#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/engine.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::storage {
namespace {

using quarnsim::testing::V;

IndexSpec spec(std::string name, std::string_view key, bool unique, bool sparse = false) {
  IndexSpec s;
  s.name = std::move(name);
  s.key = V(key);
  s.unique = unique;
  s.sparse = sparse;
  // Built last because it copies the key and name already stored in the spec; the name parameter
  // has been moved from by now. Unique and sparse are not repeated in this document.
  s.entry = Value::Doc({{"v", Value::Int32(2)}, {"key", s.key}, {"name", Value::String(s.name)}});
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  // Needs no collection beforehand: the first insert creates it. Write hands back what the lambda
  // returns, so a refusal arrives here as the result's error.
  base::Result<OwnedDocument> insert(std::string_view doc) {
    return engine.Write([&](Writer& w) { return w.Insert("db", "c", V(doc)); });
  }
  // Creates the collection when it is missing, so a test may add its indexes before any document.
  // The collection pointer is used only inside the Write that obtained it. The lambda names its
  // return type because the macro returns an error from the middle of it.
  base::Status index(IndexSpec s) {
    return engine.Write([&](Writer& w) -> base::Status {
      Collection* c = w.find("db", "c");
      if (c == nullptr) {
        KL_ASSIGN_OR_RETURN(c, w.CreateCollection("db", "c", Value::OfType(Type::kDocument), false));
      }
      return w.CreateIndex(*c, std::move(s));
    });
  }
  // A missing collection counts as 0, the same as an empty one.
  size_t count() {
    return engine.Read([](const Catalog& cat) {
      const Collection* c = cat.find("db", "c");
      return c ? c->records.size() : 0;
    });
  }
  Engine engine;
};

TEST_F(EngineTest, InsertPutsIdFirstAndGeneratesOne) {
  auto a = insert("{x: 1, _id: 5}");
  ASSERT_TRUE(a.ok());
  // The _id was given second and is stored first.
  EXPECT_EQ(Render(Tree(*a)), "{ _id: 5, x: 1 }");
  auto b = insert("{x: 2}");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Tree(*b).fields.front().name, "_id");
  EXPECT_EQ(Tree(*b).fields.front().value.type, Type::kObjectId);
  // A bad _id is refused and leaves nothing behind.
  for (const char* bad : {"{_id: [1]}", "{_id: /x/}", "{_id: undefined}"}) {
    // An array, a regular expression and undefined cannot serve as _id; each is refused with code
    // 2.
    auto r = insert(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(CodeOf(r.error()), 2) << bad;
  }
  // Only the two good documents are there; the three refused ones added no record.
  EXPECT_EQ(count(), 2u);
}

TEST_F(EngineTest, DuplicateKeysAcrossNumericTypesAndIndexes) {
  // The document that most cases below collide with. It is inserted before the indexes exist, so
  // both are built from stored data.
  ASSERT_TRUE(insert("{_id: 1, a: 'x', b: 1, c: 1}").ok());
  ASSERT_TRUE(index(spec("a_1", "{a: 1}", true)).ok());
  ASSERT_TRUE(index(spec("b_1_c_-1", "{b: 1, c: -1}", true)).ok());
  struct Case {
    const char* doc;
    const char* errmsg;  // empty: accepted
  };
  // The cases run in order on one collection, so an accepted document can make a later one fail: 6
  // takes the null key of a, and 7 then collides with it. An array is indexed by element, so ['q',
  // 'x'] collides through 'x' alone, and the message shows just that element. A compound key
  // collides only when all its parts are equal: b 1 with c 2 is accepted beside b 1 with c 1.
  const Case cases[] = {
      // The message shows the key of the document refused.
      {"{_id: 1.0}", "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 1.0 }"},
      {"{_id: NumberLong(1), a: 'y'}", "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 1 }"},
      {"{_id: 2, a: 'x'}", "E11000 duplicate key error collection: db.c index: a_1 dup key: { a: \"x\" }"},
      {"{_id: 3, a: ['q', 'x']}", "E11000 duplicate key error collection: db.c index: a_1 dup key: { a: \"x\" }"},
      {"{_id: 4, a: 'z', b: 1.0, c: NumberDecimal('1')}",
       "E11000 duplicate key error collection: db.c index: b_1_c_-1 dup key: { b: 1.0, c: NumberDecimal(\"1\") }"},
      {"{_id: 5, a: 'w', b: 1, c: 2}", ""},
      // Missing fields index as null, so only one document may lack a unique field.
      {"{_id: 6}", ""},
      {"{_id: 7}", "E11000 duplicate key error collection: db.c index: a_1 dup key: { a: null }"},
  };
  for (const Case& c : cases) {
    auto r = insert(c.doc);
    if (std::string(c.errmsg).empty()) {
      EXPECT_TRUE(r.ok()) << c.doc << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(CodeOf(r.error()), 11000);
    EXPECT_EQ(r.error().Message(), c.errmsg);
  }
  // The first document and the accepted 5 and 6.
  EXPECT_EQ(count(), 3u);
  // The duplicate carries keyPattern and keyValue.
  auto r = insert("{_id: 8, a: 'x'}");
  const CodedError* e = base::As<CodedError>(r.error());
  ASSERT_NE(e, nullptr);
  // The pattern comes from the index and the value from the refused document, in a form a client
  // can read without parsing the message.
  EXPECT_EQ(Render(e->info()), "{ keyPattern: { a: 1 }, keyValue: { a: \"x\" } }");
}

TEST_F(EngineTest, UniqueIndexOnExistingDuplicatesFailsAndSparseSkipsMissing) {
  ASSERT_TRUE(insert("{_id: 1, a: 1}").ok());
  ASSERT_TRUE(insert("{_id: 2, a: 1.0}").ok());
  ASSERT_TRUE(insert("{_id: 3}").ok());
  ASSERT_TRUE(insert("{_id: 4}").ok());
  // 1 and 1.0 are equal as keys, and the two documents without the field would also share the null
  // key.
  auto st = index(spec("a_1", "{a: 1}", true));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(CodeOf(st.error()), 11000);
  // Four documents lack b, yet the index can be built and a fifth is accepted below, because a
  // sparse index makes no entry for a missing field. Present values must still be unique, so the
  // second b: 1 is refused.
  ASSERT_TRUE(index(spec("b_1", "{b: 1}", true, true)).ok());
  EXPECT_TRUE(insert("{_id: 5}").ok());
  EXPECT_TRUE(insert("{_id: 6, b: 1}").ok());
  EXPECT_FALSE(insert("{_id: 7, b: 1}").ok());
  size_t indexes = engine.Read([](const Catalog& cat) { return cat.find("db", "c")->indexes.size(); });
  // The _id index and b_1; the index that failed to build was not left in the catalog.
  EXPECT_EQ(indexes, 2u);
}

TEST_F(EngineTest, ReplaceAndDeleteKeepIndexesInStep) {
  ASSERT_TRUE(index(spec("a_1", "{a: 1}", true)).ok());
  ASSERT_TRUE(insert("{_id: 1, a: 1}").ok());
  ASSERT_TRUE(insert("{_id: 2, a: 2}").ok());
  // Replacing 1's a frees the value 1 and takes 3; 2 may then take 1.
  auto st = engine.Write([&](Writer& w) -> base::Status {
    Collection* c = w.find("db", "c");
    // Must come first: it frees the value 1 that document 2 takes below, and occupies the 3 that
    // makes the next replacement collide.
    KL_RETURN_IF_ERROR(w.Replace(*c, c->findById(Value::Int32(1)), V("{_id: 1, a: 3}")));
    // The error is kept in a variable instead of being returned, so the same Write goes on after a
    // refused replacement.
    auto clash = w.Replace(*c, c->findById(Value::Int32(2)), V("{_id: 2, a: 3}"));
    EXPECT_FALSE(clash.ok());
    KL_RETURN_IF_ERROR(w.Replace(*c, c->findById(Value::Int32(2)), V("{_id: 2, a: 1}")));
    w.Delete(*c, c->findById(Value::Int32(1)));
    // A null Status means success.
    return nullptr;
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The value 3 is free again because deleting document 1 removed its index entry, while 1 is now
  // held by document 2.
  EXPECT_TRUE(insert("{_id: 3, a: 3}").ok());
  EXPECT_FALSE(insert("{_id: 4, a: 1}").ok());
  // Natural order is insertion order, and a replaced document keeps its place.
  std::string ids = engine.Read([](const Catalog& cat) {
    std::string out;
    for (const auto& [rid, d] : cat.find("db", "c")->records) out += Render(*Tree(d).get("_id"));
    return out;
  });
  // Document 1 is gone, and 2 still comes before the later 3 although it was replaced.
  EXPECT_EQ(ids, "23");
}

// One engine writes documents as trees (Insert, Replace) and another the same documents as the bytes a
// transaction's snapshot stored (InsertStored, ReplaceStored): the records, every index's entries, the stored
// size, the errors and the change events come out the same, with only `_id`'s index and with a unique one beside
// it.
TEST(StoredWrites, SameAsWritingTheirTrees) {
  struct Step {
    // A replacement needs an _id that is already stored, as the record is looked up by it.
    bool replace;  // else insert; a replace takes the record of the document's _id
    const char* doc;
  };
  // With 300 characters both strings exceed the 200 byte limit set below. They are named variables
  // because the steps keep only pointers into them.
  const std::string big = "{_id: 9, s: '" + std::string(300, 'x') + "'}";
  const std::string bigReplacement = "{_id: 2, s: '" + std::string(300, 'x') + "'}";
  const Step steps[] = {
      {false, "{_id: 1, a: 'x'}"},
      {false, "{_id: 2, a: 'y', n: [1, 2]}"},
      {false, "{_id: 1.0, a: 'z'}"},  // duplicate _id
      {true, "{_id: 1, a: 'q', more: 1}"},
      {true, "{_id: 2, a: 'q'}"},  // duplicate a where a is unique
      {false, "{a: 'n', _id: 3}"},  // _id not first: it is moved first
      {false, "{_id: {k: 1, l: [1, 2]}, a: 'w'}"},
      {true, "{_id: {k: 1, l: [1, 2]}, a: 'v'}"},
      {false, "{_id: {k: 1.0, l: [NumberLong(1), 2]}, a: 'u'}"},  // duplicate document _id
      {false, big.c_str()},                                      // too large
      {true, bigReplacement.c_str()},                            // too large
      {true, "{_id: 1, s: 'shrunk'}"},
  };
  // The outcome of one step depends on this: giving document 2 the value 'q' is accepted without
  // the unique index and refused with it, as document 1 holds 'q' by then.
  for (bool uniqueIndex : {false, true}) {
    SCOPED_TRACE(uniqueIndex ? "with a unique index on a" : "only the _id index");
    Engine trees(EngineOptions{.maxBsonObjectSize = 200}), bytes(EngineOptions{.maxBsonObjectSize = 200});
    std::vector<std::string> events[2];
    int side = 0;
    for (Engine* e : {&trees, &bytes}) {
      // The sink is set before the collection is created, so the creation events are compared as
      // well. The side is captured by value; a reference would see the later increment and file
      // events under the wrong engine.
      e->SetChangeSink([&events, side](std::vector<ChangeEvent>&& evs) {
        for (const ChangeEvent& ev : evs) {
          events[side].push_back(std::to_string(static_cast<int>(ev.kind)) + " " + Render(Tree(ev.before)) + " " +
                                 Render(Tree(ev.after)) + (ev.replacement ? " replacement" : ""));
        }
      });
      ++side;
      ASSERT_TRUE(e->Write([&](Writer& w) -> base::Status {
                     KL_ASSIGN_OR_RETURN(Collection * c, w.CreateCollection("db", "c", Value::OfType(Type::kDocument), false));
                     if (!uniqueIndex) return nullptr;
                     return w.CreateIndex(*c, spec("a_1", "{a: 1}", true));
                   }).ok());
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(step.doc);
      const Value doc = V(step.doc);
      // Encoded in the order the step gives, so for the step with _id second the stored form also
      // has to move it to the front.
      const OwnedDocument encoded = OwnedDocument::Adopt(EncodeDocument(doc));
      auto write = [&](Engine& e, bool stored) {
        return e.Write([&](Writer& w) -> base::Result<OwnedDocument> {
          Collection* c = w.find("db", "c");
          if (!step.replace) return stored ? w.InsertStored("db", "c", encoded) : w.Insert("db", "c", doc);
          const int64_t rid = c->findById(*doc.get("_id"));
          // Record id 0 means not found.
          EXPECT_NE(rid, 0);
          return stored ? w.ReplaceStored(*c, rid, encoded, true) : w.Replace(*c, rid, doc, true);
        });
      };
      auto a = write(trees, false), b = write(bytes, true);
      ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error().Message() : a.error().Message());
      // A refusal must match in code and message too. There is no document to compare then, so the
      // loop moves on to the next step.
      if (!a.ok()) {
        EXPECT_EQ(CodeOf(a.error()), CodeOf(b.error()));
        EXPECT_EQ(a.error().Message(), b.error().Message());
        continue;
      }
      EXPECT_EQ(Render(Tree(*a)), Render(Tree(*b)));
    }
    // Writes out the stored size, the records and all index entries with their record ids, so a
    // difference in any of them shows up in one text comparison.
    auto state = [](const Engine& e) {
      return e.Read([](const Catalog& cat) {
        const Collection* c = cat.find("db", "c");
        std::string out = "bytes " + std::to_string(c->dataBytes) + "\n";
        for (const auto& [rid, d] : c->records) out += std::to_string(rid) + " " + Render(Tree(d)) + "\n";
        for (const Index& ix : c->indexes) {
          for (const auto& [key, rid] : ix.entries) out += ix.spec.name + " " + Render(Value::Arr(key.Values())) + " " + std::to_string(rid) + "\n";
        }
        return out;
      });
    };
    EXPECT_EQ(state(trees), state(bytes));
    EXPECT_EQ(events[0], events[1]);
    // The documents accepted and refused are the ones expected, not merely the same on both sides.
    EXPECT_EQ(trees.Read([](const Catalog& cat) { return cat.find("db", "c")->records.size(); }), 4u);
  }
}

TEST_F(EngineTest, EveryChangeReachesTheSinkInOrder) {
  std::vector<std::string> seen;
  engine.SetChangeSink([&](std::vector<ChangeEvent>&& events) {
    // Indexed by the numeric value of the event kind, so the names must stay in the order of that
    // enum.
    static const char* names[] = {"insert", "update",       "delete",      "create",   "drop",
                                  "rename", "dropDatabase", "createIndex", "dropIndex"};
    for (const ChangeEvent& ev : events) {
      seen.push_back(std::string(names[static_cast<int>(ev.kind)]) + " " + ev.db + "." + ev.coll);
    }
  });
  ASSERT_TRUE(insert("{_id: 1}").ok());
  ASSERT_FALSE(insert("{_id: 1}").ok());  // a failed write emits nothing
  ASSERT_TRUE(index(spec("a_1", "{a: 1}", false)).ok());
  // Several changes in one Write, each of which must still be reported as its own event and in the
  // order it was made.
  auto st = engine.Write([&](Writer& w) -> base::Status {
    Collection* c = w.find("db", "c");
    KL_RETURN_IF_ERROR(w.Replace(*c, c->findById(Value::Int32(1)), V("{_id: 1, a: 1}")));
    w.DropIndex(*c, "a_1");
    w.Delete(*c, c->findById(Value::Int32(1)));
    KL_RETURN_IF_ERROR(w.Rename("db", "c", "db2", "d", false));
    w.DropDatabase("db2");
    return nullptr;
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The first insert reports the collection it created before the document. A rename is reported
  // under the old name, and dropping a database reports its collections first, then itself with an
  // empty collection name.
  std::vector<std::string> want = {"create db.c", "insert db.c",    "createIndex db.c",
                                   "update db.c", "dropIndex db.c", "delete db.c",
                                   "rename db.c", "drop db2.d",     "dropDatabase db2."};
  EXPECT_EQ(seen, want);
  // Both are gone: db2 was dropped, and db did not outlast the renaming of its only collection.
  EXPECT_EQ(engine.Read([](const Catalog& cat) { return cat.databases.size(); }), 0u);
}

TEST_F(EngineTest, RenameKeepsUuidAndRefusesAnExistingTarget) {
  ASSERT_TRUE(insert("{_id: 1}").ok());
  ASSERT_TRUE(engine.Write([](Writer& w) { return w.Insert("db", "t", V("{_id: 9}")); }).ok());
  Uuid before = engine.Read([](const Catalog& cat) { return cat.find("db", "c")->uuid; });
  // The high four bits of byte 6 hold the version, and the top two bits of byte 8 are binary 10,
  // so that byte lies between 0x80 and 0xBF.
  EXPECT_EQ(before[6] >> 4, 4);  // version 4
  EXPECT_EQ(before[8] >> 6, 2);  // variant
  auto clash = engine.Write([](Writer& w) { return w.Rename("db", "c", "db", "t", false); });
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(CodeOf(clash.error()), 48);
  // With the last argument true the existing target is replaced; with false the same rename failed
  // with code 48 above.
  ASSERT_TRUE(engine.Write([](Writer& w) { return w.Rename("db", "c", "db", "t", true); }).ok());
  // The lambda returns nothing because the ASSERT macros leave a function with a plain return. The
  // target holds one document, with _id 1, so its former document 9 is gone.
  engine.Read([&](const Catalog& cat) {
    ASSERT_EQ(cat.find("db", "c"), nullptr);
    const Collection* t = cat.find("db", "t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->uuid, before);
    EXPECT_EQ(t->records.size(), 1u);
    EXPECT_NE(t->findById(Value::Int32(1)), 0);
  });
}

TEST_F(EngineTest, ConcurrentWritersAndReaders) {
  // Also creates the collection, so the readers below can use the result of find without a null
  // check.
  ASSERT_TRUE(index(spec("k_1", "{k: 1}", true)).ok());
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        // Every thread tries the same k values: exactly one insert per k wins.
        (void)engine.Write([&](Writer& w) {
          return w.Insert("db", "c", Value::Doc({{"k", Value::Int32(k)}, {"t", Value::Int32(t)}}));
        });
        engine.Read([](const Catalog& cat) { return cat.find("db", "c")->records.size(); });
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread won a value is left open; only the number of winners is fixed.
  EXPECT_EQ(count(), static_cast<size_t>(kPerThread));
}

}  // namespace
}  // namespace quarnsim::storage

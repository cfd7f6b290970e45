// Namespace sets: membership, set operations, texts, the stored form, and copies that share one set.
#include "kelvane/state/namespaces/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quarn-driver/bson/marshal.h"
#include "tests/kelvane/state/namespaces/set_of.h"

namespace kelvane::state::namespaces {
namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using ::testing::UnorderedElementsAre;
using testing::setOf;

// NamespaceSet is filled by Add or setOf and read back mostly through names, which flattens it to
// "database.collection" strings. Members are compared without regard to order, whereas the two
// text forms must come out sorted. Copying a set gives another handle on the same members; set
// operations and decoding give a handle members of its own. Since names joins with a dot, it
// cannot tell c.d + e from c + d.e, and the membership test uses counts for that case.
std::vector<std::string> names(const NamespaceSet& s) {
  std::vector<std::string> out;
  for (const Namespace& ns : s.GetNamespaces()) out.push_back(ns.String());
  return out;
}

TEST(NamespaceSet, MembershipAndCounts) {
  NamespaceSet s;
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(s.Add("a", "x"));
  // Add reports whether the member was new, so a repeat gives false and leaves the counts alone.
  EXPECT_FALSE(s.Add("a", "x"));
  EXPECT_TRUE(s.Add("a", "y"));
  EXPECT_TRUE(s.Add("b", "x"));
  // "a.b" + "c" and "a" + "b.c" print alike but are different members.
  EXPECT_TRUE(s.Add("c.d", "e"));
  EXPECT_TRUE(s.Add("c", "d.e"));
  EXPECT_TRUE(s.Contains("a", "y"));
  EXPECT_FALSE(s.Contains("b", "y"));
  EXPECT_FALSE(s.IsEmpty());
  // The five are a.x, a.y, b.x and the two that print as c.d.e; they span the databases a, b, c
  // and c.d.
  EXPECT_EQ(s.NumCollections(), 5);
  EXPECT_EQ(s.NumDatabases(), 4);
  EXPECT_THAT(s.GetDatabases(), UnorderedElementsAre("a", "b", "c", "c.d"));
}

TEST(NamespaceSet, SetOperations) {
  const NamespaceSet left = setOf({{"a", "x"}, {"a", "y"}, {"b", "z"}});
  const NamespaceSet right = setOf({{"a", "y"}, {"b", "z"}, {"c", "w"}});
  EXPECT_THAT(names(left.Intersection(right)), UnorderedElementsAre("a.y", "b.z"));
  EXPECT_THAT(names(left.Difference(right)), UnorderedElementsAre("a.x"));
  EXPECT_THAT(names(right.Difference(left)), UnorderedElementsAre("c.w"));
  // Both sets have three members, so equal counts must not be taken for equality.
  EXPECT_FALSE(left.Equals(right));
  EXPECT_TRUE(left.Equals(setOf({{"b", "z"}, {"a", "y"}, {"a", "x"}})));
  EXPECT_TRUE(left.Equals(left));
  EXPECT_TRUE(left.Difference(left).IsEmpty());
  // The results are sets of their own.
  NamespaceSet both = left.Intersection(right);
  // Were the result just another handle on left, this Add would show up in left.
  both.Add("d", "v");
  EXPECT_FALSE(left.Contains("d", "v"));
}

TEST(NamespaceSet, Texts) {
  struct Case {
    NamespaceSet set;
    std::string text;
    std::string dbs;
  };
  // The last row is added out of order and printed sorted by database, then by collection.
  const std::vector<Case> cases = {
      {NamespaceSet(), "{  }", "[  ]"},
      {setOf({{"a", "x"}}), "{ a : { x } }", "[ a ]"},
      {setOf({{"b", "z"}, {"a", "y"}, {"a", "x"}}), "{ a : { x, y }, b : { z } }", "[ a, b ]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set.String(), c.text);
    EXPECT_EQ(c.set.StringOfDatabases(), c.dbs);
  }
  EXPECT_EQ((Namespace{"a", "b.c"}).String(), "a.b.c");
}

TEST(NamespaceSet, StoredForm) {
  const NamespaceSet s = setOf({{"a", "x"}, {"a", "y"}, {"b", "z"}});
  std::vector<uint8_t> bytes = s.MarshalBSON().value();
  // Decoding into a plain map checks the stored shape without relying on the set's own decoder.
  std::map<std::string, std::vector<std::string>> stored;
  ASSERT_TRUE(quarn::bson::Unmarshal(bytes, stored).ok());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_THAT(stored["a"], UnorderedElementsAre("x", "y"));
  EXPECT_THAT(stored["b"], UnorderedElementsAre("z"));

  NamespaceSet back;
  ASSERT_TRUE(back.UnmarshalBSON(bytes).ok());
  EXPECT_TRUE(back.Equals(s));

  // An empty set is stored as an empty document, not as null.
  EXPECT_EQ(NamespaceSet().MarshalBSON().value(), quarn::bson::Marshal(D{}).value());

  // A database with no collections adds nothing.
  NamespaceSet sparse;
  ASSERT_TRUE(sparse.UnmarshalBSON(quarn::bson::Marshal(D{{"a", A{}}, {"b", A{"x"}}}).value()).ok());
  EXPECT_THAT(names(sparse), UnorderedElementsAre("b.x"));
}

TEST(NamespaceSet, UnmarshalReplacesOnlyThisHandlesSetAndKeepsItOnError) {
  NamespaceSet s = setOf({{"a", "x"}});
  NamespaceSet copy = s;
  copy.Add("a", "y");
  EXPECT_TRUE(s.Contains("a", "y")) << "copies share one set";

  // A string stands where an array is expected; after the failure both old members must still be
  // there.
  EXPECT_FALSE(s.UnmarshalBSON(quarn::bson::Marshal(D{{"a", "not an array"}}).value()).ok());
  EXPECT_THAT(names(s), UnorderedElementsAre("a.x", "a.y"));

  // On success s moves to a new set, while copy keeps the one they shared until now.
  ASSERT_TRUE(s.UnmarshalBSON(quarn::bson::Marshal(D{{"c", A{"z"}}}).value()).ok());
  EXPECT_THAT(names(s), UnorderedElementsAre("c.z"));
  EXPECT_THAT(names(copy), UnorderedElementsAre("a.x", "a.y"));
}

TEST(NamespaceSet, ConcurrentAddsAndReads) {
  NamespaceSet s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of s, but the copies share one set, so all four add to the
    // same members.
    threads.emplace_back([s, t]() mutable {
      for (int i = 0; i < 100; ++i) {
        s.Add("db" + std::to_string(t), "c" + std::to_string(i));
        // Every tenth add is followed by reads that overlap the other threads' adds, with the set
        // passed as both operands of Intersection.
        if (i % 10 == 0) {
          (void)s.Intersection(s);
          (void)s.String();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread fills a database of its own with 100 names, so a single lost add would bring the
  // count below 4 * 100.
  EXPECT_EQ(s.NumCollections(), 400);
  EXPECT_EQ(s.NumDatabases(), 4);
}

}  // namespace
}  // namespace kelvane::state::namespaces

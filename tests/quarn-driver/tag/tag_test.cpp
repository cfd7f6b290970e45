/*
 * Checks how tag sets print, match and are built from maps. A match needs name and value in the
 * same tag and respects case.
 */
#include <gtest/gtest.h>

#include "quarn-driver/tag/tag.h"

namespace quarn::tag {
namespace {

TEST(Tags, SetOperations) {
  Set s = {{"dc", "ny"}, {"rack", "1"}};
  EXPECT_EQ(s.String(), "dc=ny,rack=1");
  EXPECT_EQ(Set{}.String(), "");
  EXPECT_EQ((Tag{"a", "b"}).String(), "a=b");
  EXPECT_TRUE(s.Contains("dc", "ny"));
  EXPECT_FALSE(s.Contains("dc", "NY"));
  EXPECT_FALSE(s.Contains("rack", "ny"));
  struct Case {
    Set set;
    std::vector<Tag> want;
    bool contains;
  } cases[] = {
      {s, {}, true},
      {{}, {{"dc", "ny"}}, false},
      {s, {{"rack", "1"}, {"dc", "ny"}}, true},
      {s, {{"dc", "ny"}, {"dc", "sf"}}, false},
  };
  // An empty list is contained in any set, and order does not matter. Two values for one name fail
  // when the set holds just one of them.
  for (const Case& c : cases) EXPECT_EQ(c.set.ContainsAll(c.want), c.contains) << c.set.String();
}

TEST(Tags, FromMaps) {
  Set s = NewTagSetFromMap({{"dc", "ny"}, {"rack", "1"}});
  EXPECT_EQ(s.size(), 2u);
  // Checked without relying on the order in which the map's entries become tags.
  EXPECT_TRUE(s.ContainsAll({{"dc", "ny"}, {"rack", "1"}}));
  std::vector<Set> sets = NewTagSetsFromMaps({{{"a", "1"}}, {}, {{"b", "2"}}});
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].String(), "a=1");
  EXPECT_TRUE(sets[1].empty());
  EXPECT_EQ(sets[2].String(), "b=2");
}

}  // namespace
}  // namespace quarn::tag

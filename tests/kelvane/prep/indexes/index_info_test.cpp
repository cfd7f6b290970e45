/*
 * Exercises what IndexInfo works out from a specification in memory, with no cluster started:
 * extracting collMod options, producing a specification without them, comparing two
 * specifications, clearing inconsistencies that are mere field order, and adding the simple
 * collation. Most tests are tables of JSON specifications wrapped by infoWithSpec. The extraction
 * and reduction belong together, because what is left out of the specification to build is what
 * GetCollModSpec reports separately. Changing the set of options in one therefore calls for the
 * same change in the other and in the comparison.
 */
#include "kelvane/prep/indexes/index_info.h"

#include <gtest/gtest.h>

#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::indexes {
namespace {

namespace bp = quarn::bson::primitive;

using prep::testing::Doc;
using prep::testing::JSON;

// Name is fixed whatever the specification says, and several rows give no name in it. Shard count
// and inconsistencies keep their defaults, so tests that depend on them set them afterwards.
IndexInfo infoWithSpec(const std::string& spec) {
  IndexInfo i;
  i.Name = "x_1";
  i.Spec = Doc(spec);
  i.Ready = true;
  return i;
}

TEST(IndexInfo, CollModOptionsAreTakenFromTheSpecification) {
  access::testing::LoggedCtx lc;
  auto ctx = lc.Make();
  struct row {
    std::string spec;
    std::optional<IndexCollModOptions> want;
  };
  // A specification with no collMod option gives no value at all, not an empty set of options. An
  // option that is present but false stays set: prepareUnique false and hidden 0 both come back as
  // false, which differs from being absent.
  std::vector<row> rows = {
      {R"({"v": 2, "key": {"x": 1}, "name": "x_1"})", std::nullopt},
      {R"({"v": 2, "key": {"x": 1}, "unique": true, "expireAfterSeconds": {"$numberInt": "3600"}})",
       IndexCollModOptions{.Unique = true, .ExpireAfterSeconds = 3600}},
      // A fractional time-to-live is truncated; a number where a boolean belongs counts as true unless zero.
      {R"({"key": {"x": 1}, "expireAfterSeconds": {"$numberDouble": "7.9"}, "unique": {"$numberInt": "1"},
           "hidden": {"$numberInt": "0"}, "prepareUnique": false})",
       IndexCollModOptions{.PrepareUnique = false, .Unique = true, .ExpireAfterSeconds = 7, .Hidden = false}},
  };
  for (const auto& r : rows) {
    auto got = infoWithSpec(r.spec).GetCollModSpec(ctx);
    // Presence is asserted before the values are compared, because dereferencing an empty optional
    // is undefined.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.spec;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.spec << " gave " << got->String();
    }
  }
}

TEST(IndexInfo, SpecificationToBuildLeavesConstraintsOutAndKeepsAPlaceholderTimeToLive) {
  struct row {
    std::string spec;
    std::string want;
  };
  // The resulting time-to-live is the larger of the given value and 1654368606: 60 is raised to
  // it, 1654368606 and 1654368607 stay as they are. A specification without one does not gain one.
  std::vector<row> rows = {
      {R"({"v": 2, "key": {"x": 1}, "name": "x_1", "unique": true, "expireAfterSeconds": 60})",
       R"({"v":2,"key":{"x":1},"name":"x_1","expireAfterSeconds":1654368606})"},
      {R"({"v": 2, "key": {"x": 1}, "name": "x_1", "hidden": true, "prepareUnique": true, "sparse": true})",
       R"({"v":2,"key":{"x":1},"name":"x_1","sparse":true})"},
      {R"({"v": 2, "key": {"x": 1}, "name": "x_1"})", R"({"v":2,"key":{"x":1},"name":"x_1"})"},
      // A time-to-live longer than the placeholder is kept: the destination must not expire a document the
      // source still keeps.
      {R"({"v": 2, "key": {"x": 1}, "expireAfterSeconds": {"$numberInt": "2000000000"}})",
       R"({"v":2,"key":{"x":1},"expireAfterSeconds":2000000000})"},
      {R"({"v": 2, "key": {"x": 1}, "expireAfterSeconds": {"$numberInt": "1654368607"}})",
       R"({"v":2,"key":{"x":1},"expireAfterSeconds":1654368607})"},
      {R"({"v": 2, "key": {"x": 1}, "expireAfterSeconds": {"$numberInt": "1654368606"}})",
       R"({"v":2,"key":{"x":1},"expireAfterSeconds":1654368606})"},
  };
  for (const auto& r : rows) {
    IndexInfo i = infoWithSpec(r.spec);
    const auto before = i.Spec;
    EXPECT_EQ(JSON(i.SpecsWithoutCollModOptions()), r.want) << r.spec;
    EXPECT_EQ(i.Spec, before) << "the value itself must not change";
  }
}

TEST(IndexInfo, SpecificationsAreComparedWithoutTheirCollModOptions) {
  access::testing::LoggedCtx lc;
  auto ctx = lc.Make();
  struct row {
    std::string a, b;
    bool same;
  };
  // Two time-to-live values match even where the reduced specifications would differ: 10 would
  // become 1654368606 while 2000000000 would stay, yet that row expects true. Having the field on
  // one side alone is a mismatch. Order is ignored among the top-level fields but not inside key,
  // where x then y is a different index from y then x.
  std::vector<row> rows = {
      {R"({"key": {"x": 1}, "name": "x_1", "unique": true})", R"({"key": {"x": 1}, "name": "x_1"})", true},
      {R"({"key": {"x": 1}, "name": "x_1", "hidden": true, "prepareUnique": true})",
       R"({"name": "x_1", "key": {"x": 1}})", true},
      {R"({"key": {"x": 1}, "expireAfterSeconds": 10})", R"({"key": {"x": 1}, "expireAfterSeconds": 2000000000})",
       true},
      {R"({"key": {"x": 1}, "expireAfterSeconds": 10})", R"({"key": {"x": 1}})", false},
      {R"({"key": {"x": 1, "y": 1}})", R"({"key": {"y": 1, "x": 1}})", false},
      {R"({"key": {"x": 1}, "sparse": true})", R"({"key": {"x": 1}})", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(infoWithSpec(r.a).SameSpecsWithoutCollModOptions(ctx, infoWithSpec(r.b)), r.same) << r.a << " / " << r.b;
  }
}

TEST(IndexInfo, WildcardProjectionsThatOnlyDifferInOrderAreNotInconsistent) {
  access::testing::LoggedCtx lc;
  auto ctx = lc.Make();
  // Builds one name and value pair in the form InconsistentOptions holds, so a body can be varied
  // by field order or by value.
  const auto proj = [](const std::string& body) { return Doc(R"({"k": "wildcardProjection", "v": )" + body + "}"); };
  const auto ttl = Doc(R"({"k": "expireAfterSeconds", "v": 10})");

  IndexInfo threeOrders = infoWithSpec(R"({"key": {"$**": 1}})");
  threeOrders.NumShards = 3;
  // Three projections for three shards, equal once order is ignored, so all three are removed. The
  // time-to-live pair between them is another disagreement and has to survive, which takes the
  // list from four pairs to one.
  threeOrders.InconsistentOptions = {proj(R"({"a": 1, "b": 1})"), ttl, proj(R"({"b": 1, "a": 1})"),
                                     proj(R"({"b": 1, "a": 1})")};
  threeOrders.FixInconsistentWildcardProjectionOptions(ctx);
  ASSERT_EQ(threeOrders.InconsistentOptions.size(), 1u);
  EXPECT_EQ(threeOrders.InconsistentOptions[0], ttl);

  // Two pairs for three shards: one shard has another projection, or none.
  IndexInfo twoOfThree = infoWithSpec(R"({"key": {"$**": 1}})");
  twoOfThree.NumShards = 3;
  twoOfThree.InconsistentOptions = {proj(R"({"a": 1, "b": 1})"), proj(R"({"b": 1, "a": 1})")};
  twoOfThree.FixInconsistentWildcardProjectionOptions(ctx);
  EXPECT_EQ(twoOfThree.InconsistentOptions.size(), 2u);

  IndexInfo different = infoWithSpec(R"({"key": {"$**": 1}})");
  different.NumShards = 2;
  // The number of pairs equals the number of shards here, so the differing value, 1 against 0, is
  // what keeps both.
  different.InconsistentOptions = {proj(R"({"a": 1})"), proj(R"({"a": 0})")};
  different.FixInconsistentWildcardProjectionOptions(ctx);
  EXPECT_EQ(different.InconsistentOptions.size(), 2u);
}

TEST(IndexInfo, SimpleCollationIsAddedOnlyToVersionTwoSpecificationsWithoutOne) {
  struct row {
    std::string spec, want;
  };
  // The collation is appended after the existing fields, and one already present keeps its value
  // and place.
  std::vector<row> rows = {
      {R"({"v": {"$numberInt": "2"}, "key": {"x": 1}})", R"({"v":2,"key":{"x":1},"collation":{"locale":"simple"}})"},
      {R"({"v": {"$numberInt": "1"}, "key": {"x": 1}})", R"({"v":1,"key":{"x":1}})"},
      {R"({"v": {"$numberInt": "2"}, "collation": {"locale": "fr"}, "key": {"x": 1}})",
       R"({"v":2,"collation":{"locale":"fr"},"key":{"x":1}})"},
  };
  for (const auto& r : rows) {
    IndexInfo i = infoWithSpec(r.spec);
    // This edits Spec in place, unlike SpecsWithoutCollModOptions, which returns a separate
    // document.
    i.AddSimpleCollationFieldIfOmitted();
    EXPECT_EQ(JSON(i.Spec), r.want);
  }
}

}  // namespace
}  // namespace kelvane::prep::indexes

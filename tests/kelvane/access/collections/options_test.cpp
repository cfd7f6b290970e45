// A collection's options turned into what the destination needs: its collation and its create command.
#include "kelvane/access/collections/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarn-driver/bson/marshal.h"

namespace kelvane::access {
namespace {

namespace bp = quarn::bson::primitive;
using quarn::bson::Raw;

// A parse failure is recorded with the offending text, but the function still returns, since a
// fatal assertion cannot be used in a function that returns a value.
Raw Ev(std::string_view json) {
  Raw raw;
  base::Status s = quarn::bson::UnmarshalExtJSON(json, false, raw);
  EXPECT_TRUE(s.ok()) << json << ": " << (s.ok() ? "" : s.error().Message());
  return raw;
}

TEST(CollectionOptions, CappedCollectionsGetTheLargestSizeAndNoMax) {
  struct Case {
    std::string opts;
    bp::D want;
  };
  // 2^50 bytes, or 1125899906842624. It is 64-bit because the value does not fit an int32.
  const int64_t big = int64_t{1} << 50;
  const std::vector<Case> cases = {
      {R"({"capped": true, "size": 4096, "max": 100, "temp": true})", bp::D{{"create", "c"}, {"capped", true}, {"size", big}}},
      {R"({"capped": true})", bp::D{{"create", "c"}, {"capped", true}, {"size", big}}},
      {R"({"capped": false, "size": 10, "max": 5})",
       bp::D{{"create", "c"}, {"capped", false}, {"size", int32_t{10}}, {"max", int32_t{5}}}},
      {R"({"capped": 1, "max": 5})", bp::D{{"create", "c"}, {"capped", int32_t{1}}, {"max", int32_t{5}}}},
      {R"({"autoIndexId": true, "validator": {"a": 1}})", bp::D{{"create", "c"}, {"validator", bp::D{{"a", int32_t{1}}}}}},
  };
  // With capped true, the size is replaced or added and max is left out. With capped false, both
  // stay as given. A capped of 1 is not the boolean true, so no size is added and max 5 survives.
  // The temp and autoIndexId options do not reach the command.
  for (const Case& c : cases) {
    auto [cmd, err] = collections::GetCreateCmdFromCollOpts("c", Ev(c.opts));
    ASSERT_FALSE(err) << err.Error();
    // Both sides are compared as text after marshalling, so the order of the fields counts as
    // well.
    EXPECT_EQ(Raw(quarn::bson::Marshal(cmd).value()).String(), Raw(quarn::bson::Marshal(c.want).value()).String())
        << c.opts;
  }
}

TEST(CollectionOptions, CollationIsReadFromTheOptions) {
  auto [coll, collErr] = collections::GetCollationBson(Ev(R"({"collation": {"locale": "fr", "strength": 2}})"));
  ASSERT_FALSE(collErr);
  EXPECT_EQ(coll.size(), 2u);
  EXPECT_TRUE(collections::GetCollationBson(Ev(R"({"x": 1})")).first.empty());
  // A position of 0 means that the message starts with this text; the cause that follows is left
  // open.
  EXPECT_EQ(collections::GetCollationBson(Ev(R"({"collation": 1})")).second.Error().rfind(
                "failed to umarshal event operation description field into collation information: ", 0),
            0u);
}

}  // namespace
}  // namespace kelvane::access

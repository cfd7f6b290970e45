/*
 * Checks three helpers for names and collection options: the database-name check, the split of a
 * namespace into database and collection, and the walk that collects encrypted field paths from a
 * `$jsonSchema` validator. The name tests run tables of inputs and compare the parts or the error
 * text. The schema tests build options as ordered documents, turn them into raw BSON through one
 * small helper, and compare the returned paths or the start of the error. Message wording is
 * pinned here, so rewording an error in the library means changing these expectations too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"
#include "quarnlib/quarn/csfle.h"
#include "quarnlib/quarn/names.h"

namespace quarnlib::quarn {
namespace {

using ::quarn::bson::primitive::A;
using ::quarn::bson::primitive::D;
using ::testing::StartsWith;

// The length limit is exclusive: 63 bytes pass, 64 fail. The message about bad characters lists
// each one once and in byte order, not in order of appearance, so `a.b$c` reports `$.` and `a/b/c`
// reports a single slash.
TEST(ClusterNames, CheckDBNameValidity) {
  struct Case {
    std::string name;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"app", ""},
      {std::string(63, 'd'), ""},
      {"caf\xc3\xa9", ""},
      {"", "database string cannot be empty"},
      {std::string(64, 'd'),
       "database name (\"" + std::string(64, 'd') + "\") cannot be larger than or equal to 64 bytes"},
      // Length is checked first, even when prohibited characters are there too.
      {std::string(63, 'd') + "$",
       "database name (\"" + std::string(63, 'd') + "$\") cannot be larger than or equal to 64 bytes"},
      {"a b", "\"a b\" cannot be a database name because it contains an invalid character ( )."},
      {"a/b/c", "\"a/b/c\" cannot be a database name because it contains an invalid character (/)."},
      {"a.b$c", "\"a.b$c\" cannot be a database name because it contains invalid characters ($.)."},
      {"x/\\ \".$*<>:|?",
       "\"x/\\\\ \\\".$*<>:|?\" cannot be a database name because it contains invalid characters "
       "( \"$*./:<>?\\|)."},
      // Refused beyond the listed characters: a NUL byte and bytes that are not UTF-8.
      {std::string("a\0b", 3), "\"a\\x00b\" cannot be a database name because it contains an invalid character"},
      {"a\xff", "\"a\\xff\" cannot be a database name because it contains an invalid character (\xef\xbf\xbd)."},
  };
  for (const Case& c : cases) {
    base::Error err = CheckDBNameValidity(c.name);
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << err.Message();
    } else {
      // Fatal, because the next check calls Message() on this error.
      ASSERT_NE(err, nullptr) << c.name;
      // Comparing the start is enough, and it lets the NUL case leave out how that byte is printed
      // at the end of the message.
      EXPECT_THAT(err.Message(), StartsWith(c.err)) << c.name;
    }
  }
}

// The first dot separates and later ones belong to the collection, so `db.coll.sub` gives `db` and
// `coll.sub`. Either half may be empty without an error.
TEST(ClusterNames, SplitNamespace) {
  struct Case {
    std::string ns, db, coll;
  };
  const std::vector<Case> cases = {
      {"db.coll", "db", "coll"},
      {"db.coll.sub", "db", "coll.sub"},
      {"db.", "db", ""},
      {".c", "", "c"},
  };
  for (const Case& c : cases) {
    auto got = SplitNamespace(c.ns);
    ASSERT_TRUE(got.ok()) << c.ns;
    EXPECT_EQ(got->first, c.db);
    EXPECT_EQ(got->second, c.coll);
  }
  auto bad = SplitNamespace("nodot");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Invalid QuarnDB namespace: `nodot`");
  // A namespace that itself has a backtick is shown in double quotes, where `nodot` above was
  // shown between backticks.
  bad = SplitNamespace("a`b");
  EXPECT_EQ(bad.error().Message(), "Invalid QuarnDB namespace: \"a`b\"");
}

::quarn::bson::Raw raw(const D& d) { return ::quarn::bson::Raw(*::quarn::bson::Marshal(d)); }

// A field is reported as its path from the schema root, one string per level, so `street` inside
// `address` becomes {"address", "street"}.
TEST(ClusterCSFLE, EncryptedFieldsFromTheValidator) {
  const D encrypt{{"encrypt", D{{"bsonType", "string"}}}};
  const D options{
      {"validator",
       D{{"$jsonSchema",
          D{{"bsonType", "object"},
            {"properties", D{{"ssn", encrypt},
                             {"name", D{{"bsonType", "string"}}},
                             {"address", D{{"properties", D{{"street", encrypt}, {"zip", D{{"bsonType", "int"}}}}}}},
                             // Marked itself: what lies below is not looked at.
                             {"card", D{{"encrypt", D{}}, {"properties", D{{"number", encrypt}}}}}}}}}}}};
  auto got = GetCSFLEValidatedFields(raw(options));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The order of the paths is left open. `name` and `zip` have a type but no `encrypt` and are
  // absent; `number` is absent because `card` ends its own branch.
  EXPECT_THAT(*got, ::testing::UnorderedElementsAre(std::vector<std::string>{"ssn"},
                                                    std::vector<std::string>{"address", "street"},
                                                    std::vector<std::string>{"card"}));

  struct Case {
    std::string name;
    D options;
  };
  // Options that lack a validator, a schema or properties are ordinary collections: the result is
  // an empty list, not an error.
  const std::vector<Case> empty = {
      {"no validator", D{{"capped", true}}},
      {"no schema", D{{"validator", D{{"a", D{{"$gt", 1}}}}}}},
      {"no properties", D{{"validator", D{{"$jsonSchema", D{{"required", A{"a"}}}}}}}},
  };
  for (const Case& c : empty) {
    auto none = GetCSFLEValidatedFields(raw(c.options));
    ASSERT_TRUE(none.ok()) << c.name << ": " << none.error().Message();
    EXPECT_TRUE(none->empty()) << c.name;
  }

  auto bad = GetCSFLEValidatedFields(raw(D{{"validator", "x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to query collection options for validator: "));
  // The brackets in the message hold the path reached so far. They are empty here because the
  // malformed `properties` sits at the root of the schema.
  bad = GetCSFLEValidatedFields(raw(D{{"validator", D{{"$jsonSchema", D{{"properties", 5}}}}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to unmarshal validator (field: []): "));
  // A property whose schema is no document.
  bad = GetCSFLEValidatedFields(raw(D{{"validator", D{{"$jsonSchema", D{{"properties", D{{"a", 5}}}}}}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to "));
  // One level down the error is wrapped: the outer part names the property being entered, the
  // inner part the path whose `properties` could not be read. Both are [a] at this depth.
  bad = GetCSFLEValidatedFields(
      raw(D{{"validator", D{{"$jsonSchema", D{{"properties", D{{"a", D{{"properties", "x"}}}}}}}}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(),
              StartsWith("failed to recurse BSON field [a]: failed to unmarshal validator (field: [a]): "));
}

// Past the depth limit the walk must return an error rather than a shortened list, which would
// hide encrypted fields.
TEST(ClusterCSFLE, DeepSchemasAreRefused) {
  D level{{"encrypt", D{}}};
  // Builds from the inside out: each turn puts the previous value under `properties.f`, so the
  // `encrypt` mark stays at the bottom. Five extra levels go clearly past the limit and leave the
  // exact boundary untested.
  for (int i = 0; i < kMaxSchemaDepth + 5; ++i) level = D{{"properties", D{{"f", level}}}};
  auto got = GetCSFLEValidatedFields(raw(D{{"validator", D{{"$jsonSchema", level}}}}));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("deeper than 100 levels"));

  D shallow{{"encrypt", D{}}};
  for (int i = 0; i < 10; ++i) shallow = D{{"properties", D{{"f", shallow}}}};
  got = GetCSFLEValidatedFields(raw(D{{"validator", D{{"$jsonSchema", shallow}}}}));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  // Ten wraps around one marked leaf give a single path with ten components.
  EXPECT_EQ(got->front().size(), 10u);
}

}  // namespace
}  // namespace quarnlib::quarn

/*
 * Tests the two halves of document filter validation. GetAggExprAndTypes turns a field name and a
 * list of values into an aggregation expression and the list of value types, or refuses them with
 * a reason. FindUnsupportedCollectionError then takes such a type list and a collection's options,
 * and decides whether the collection can be filtered. The tests feed both from small ordered
 * documents marshalled to BSON, and compare messages in full because they tell the user what to
 * change.
 */
#include "kelvane/prep/checks/document_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/core/errors/webapi_errors.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::prep::checks {
namespace {

namespace bp = quarn::bson::primitive;
using quarn::bson::Raw;
using quarn::bson::RawValue;

// value() expects marshalling to succeed; the documents here are fixed literals, so a failure
// would be a mistake in the test.
Raw doc(const bp::D& d) { return Raw(quarn::bson::Marshal(d).value()); }

// The values of a document's elements, in order (each shares the document's bytes).
std::vector<RawValue> values(const bp::D& d) { return doc(d).Values().value(); }

// Tests for one label among possibly several, without fixing their order or number.
bool hasLabel(const labelederror::LabeledError& err, const labelederror::Label& l) {
  for (const auto& have : err.Labels()) {
    if (have == l) return true;
  }
  return false;
}

// The field name gains a "$" to become a path, and each value is wrapped in $literal so that it is
// taken as data and not evaluated. Duplicates are kept: 1, "x", 1 gives three literals and three
// types, in input order.
TEST(DocFilter, ValidFilterBecomesInExpressionOfLiterals) {
  auto [expr, types, err] = GetAggExprAndTypes("a.b", values(bp::D{{"0", int32_t{1}}, {"1", "x"}, {"2", int32_t{1}}}));
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(doc(expr).String(),
            R"({"$in": ["$a.b",[{"$literal": {"$numberInt":"1"}},{"$literal": "x"},{"$literal": {"$numberInt":"1"}}]]})");
  EXPECT_EQ(types, (std::vector<Type>{Type::Int32, Type::String, Type::Int32}));
}

// The first case breaks two rules at once and reports the field name, so that check comes before
// the one on the values.
TEST(DocFilter, RefusalsNameTheirReason) {
  struct Case {
    std::string name;
    std::string field;
    bp::D values;
    std::string reason;
  };
  const bp::Regex re{"a", ""};
  // Refused types are named once each, in alphabetical order, whatever order the values had. Null,
  // array, null gives "array or null"; regex, null, document gives "embedded document, null, or
  // regex", with commas from three names on. The allowed string in that last list is not
  // mentioned.
  const std::vector<Case> cases = {
      {"no field and no values", "", {}, "no field name given"},
      {"no values", "a", {}, "no match values given"},
      {"dollar at the start, valid values", "$a", {{"0", int32_t{1}}}, "field name must not contain \"$\""},
      {"dollar inside", "a.$b", {{"0", "x"}}, "field name must not contain \"$\""},
      {"two types", "a", {{"0", bp::Null{}}, {"1", bp::A{int32_t{1}}}, {"2", bp::Null{}}}, "match values cannot be array or null"},
      {"three types", "a", {{"0", re}, {"1", bp::Null{}}, {"2", bp::D{{"x", 1}}}, {"3", "ok"}},
       "match values cannot be embedded document, null, or regex"},
      {"timestamp", "a", {{"0", bp::Timestamp{1, 2}}}, "match values cannot be timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [expr, types, err] = GetAggExprAndTypes(c.field, values(c.values));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "document filter is not valid: " + c.reason);
    EXPECT_NE(base::As<errors::DocumentFilterValidationError>(err), nullptr);
    EXPECT_TRUE(hasLabel(err, labelederror::NonTransientError));
    EXPECT_TRUE(hasLabel(err, labelederror::InvalidUserInputError));
    // A refusal returns no partial result, even when some of the values were acceptable.
    EXPECT_TRUE(expr.empty());
    EXPECT_TRUE(types.empty());
  }
}

TEST(DocFilter, EveryAllowedTypePasses) {
  auto [expr, types, err] = GetAggExprAndTypes(
      "f", values(bp::D{{"0", 1.5}, {"1", int32_t{1}}, {"2", int64_t{2}}, {"3", bp::Decimal128{}}, {"4", "s"},
                        {"5", bp::Binary{0, {1}}}, {"6", bp::ObjectID{}}, {"7", true}, {"8", bp::DateTime{5}}}));
  EXPECT_FALSE(err) << err.Error();
  // One type per value, nine in all. Only the count is checked here; the order is covered by the
  // first test.
  EXPECT_EQ(types.size(), 9u);
}

// A collation matters only when the filter holds a string, because collation changes how strings
// compare. The schema rule does not depend on the value types.
TEST(DocFilter, UnsupportedCollections) {
  // With no string in the list, the French collation is accepted.
  const std::vector<Type> numbers = {Type::Int32, Type::Double};
  const std::vector<Type> withString = {Type::Int32, Type::String};
  const bp::D french{{"collation", bp::D{{"locale", "fr"}, {"strength", int32_t{2}}}}};
  const bp::D simple{{"collation", bp::D{{"locale", "simple"}}}};
  // Has no collation and is paired with the numeric types, so the "encrypt" keyword in the schema
  // is the one thing that can cause the refusal.
  const bp::D encrypted{
      {"validator",
       bp::D{{"$jsonSchema", bp::D{{"properties", bp::D{{"ssn", bp::D{{"encrypt", bp::D{{"bsonType", "string"}}}}}}}}}}}};
  // Ends inside an open parenthesis, so each expected message below must supply the closing one.
  const std::string prefix =
      "kelvane cannot migrate this collection while using document filters; restart the migration with this "
      "collection excluded (reason: ";
  struct Case {
    std::string name;
    bp::D opts;
    std::vector<Type> types;
    std::string want;  // empty: accepted
  };
  // A collation that lacks a locale is treated like a non-simple one. Only an explicit "simple",
  // or no collation at all, passes together with a string.
  const std::vector<Case> cases = {
      {"french collation, numbers only", french, numbers, ""},
      {"french collation, a string", french, withString,
       prefix + R"(cannot migrate a collection with collation ({"locale": "fr","strength": {"$numberInt":"2"}}) if )"
                "document filter contains a string; only simple-collated collection is supported)"},
      {"collation without locale, a string", bp::D{{"collation", bp::D{{"strength", int32_t{1}}}}}, withString,
       prefix + R"(cannot migrate a collection with collation ({"strength": {"$numberInt":"1"}}) if )"
                "document filter contains a string; only simple-collated collection is supported)"},
      {"simple collation, a string", simple, withString, ""},
      {"no options", {}, withString, ""},
      {"encrypted field, numbers only", encrypted, numbers,
       prefix + "this collection\u2019s schema validation requires Client-Side Field-Level Encryption (CSFLE), which "
                "document filtering does not support)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    labelederror::LabeledError err = FindUnsupportedCollectionError("db", "coll", c.types, doc(c.opts));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Error();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), c.want);
    // Compares the whole list, so any additional label would fail, unlike the hasLabel checks
    // above.
    EXPECT_EQ(err.Labels(), std::vector<labelederror::Label>{labelederror::UnsupportedCollectionTypeError});
    EXPECT_EQ(err.Database(), "db");
    EXPECT_EQ(err.Collection(), "coll");
  }
}

}  // namespace
}  // namespace kelvane::prep::checks

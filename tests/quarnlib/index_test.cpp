/*
 * Covers two operations on index specifications: rewriting legacy key values in place and deciding
 * whether two specs mean the same index. Modernizing replaces certain key values with int32 1 and
 * reports whether it changed anything. Comparison treats a legacy value as equal to its modern
 * form but leaves the caller's documents as they were, and it can also fail with an error. The
 * tests go from single values to whole documents, then to pairs of specs, and last to input that
 * cannot be compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarnlib/quarn/index/index.h"

namespace quarnlib::quarn::index {
namespace {

using ::quarn::bson::primitive::A;
using ::quarn::bson::primitive::Any;
using ::quarn::bson::primitive::D;
using ::quarn::bson::primitive::Decimal128;
using ::quarn::bson::primitive::M;
using ::testing::StartsWith;

Decimal128 decimal(const std::string& text) {
  auto d = ::quarn::bson::primitive::ParseDecimal128(text);
  EXPECT_TRUE(d.ok()) << text;
  return *d;
}

// Each value is put into a one-field key. Zero in its numeric forms, empty text, null, true,
// documents and arrays are replaced; -1, 1.0, non-empty text and NaN are kept.
TEST(Index, ModernizeSpec) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    Any value;
    bool replaced;
  };
  // Doubles use a tolerance on the absolute value: 1e-10 and -1e-10 count as zero, while 1e-9 is
  // already kept. Decimals count as zero whatever their sign or exponent, as `-0` and `0E+5` show.
  const std::vector<Case> cases = {
      {"zero", int32_t{0}, true},
      {"zero 64", int64_t{0}, true},
      {"empty text", std::string(), true},
      {"null", Any(), true},
      {"true", true, true},
      {"minus one", int32_t{-1}, false},
      {"hashed", "hashed", false},
      {"one as double", 1.0, false},
      {"tiny double", 1e-10, true},
      {"just above the limit", 1e-9, false},
      {"negative tiny", -1e-10, true},
      {"double NaN", nan, false},
      {"decimal zero with exponent", decimal("0E+5"), true},
      {"decimal minus zero", decimal("-0"), true},
      {"decimal NaN", decimal("NaN"), false},
      {"decimal one", decimal("1"), false},
      {"document", D{{"a", 1}}, true},
      {"array", A{1}, true},
  };
  for (const Case& c : cases) {
    D spec{{"key", D{{"f", c.value}}}, {"name", "f_1"}};
    EXPECT_EQ(ModernizeSpec(spec), c.replaced) << c.name;
    const Any& now = spec[0].Value.Get<D>()->at(0).Value;
    if (c.replaced) {
      // The replacement has type int32 whatever type the old value had.
      EXPECT_EQ(now, Any(int32_t{1})) << c.name;
    } else {
      // Compared as text because NaN is not equal to itself, so comparing the values would fail
      // for an untouched NaN.
      EXPECT_EQ(::quarn::bson::primitive::ToString(now), ::quarn::bson::primitive::ToString(c.value)) << c.name;
    }
  }
}

TEST(Index, ModernizeSpecWholeDocument) {
  D spec{
      {"v", 2},
      {"key", D{{"a", 0}, {"b", ""}, {"c", Any()}, {"d", true}, {"e", -1}, {"f", "hashed"}, {"g", 1.0}, {"h", 1e-10}}},
      {"name", "x"}};
  EXPECT_TRUE(ModernizeSpec(spec));
  // Five of the eight values become 1, while `e`, `f` and `g` keep both value and type. Field
  // order is unchanged, which matters because it is part of the index key.
  EXPECT_EQ(spec[1].Value,
            Any(D{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", -1}, {"f", "hashed"}, {"g", 1.0}, {"h", 1}}));
  EXPECT_FALSE(ModernizeSpec(spec));  // nothing left to change

  D noKey{{"name", "x"}, {"v", 0}};
  const D before = noKey;
  // `v` is 0 but lies outside `key`, so it is not a legacy key value and must stay.
  EXPECT_FALSE(ModernizeSpec(noKey));
  EXPECT_EQ(noKey, before);
  // The last "key" element counts.
  D twice{{"key", D{{"a", 0}}}, {"key", D{{"b", 1}}}};
  // The first `key` has a legacy 0, yet the result is false because the last one already holds 1.
  EXPECT_FALSE(ModernizeSpec(twice));
  // A key that is not an ordered document is left alone.
  D mapKey{{"key", M{{"a", 0}}}};
  EXPECT_FALSE(ModernizeSpec(mapKey));
}

// Order matters inside `key` and `partialFilterExpression`, but not among the top-level options or
// inside `collation`. Numeric types count as well: int32 1 and int64 1 in a key are different.
TEST(Index, AreSpecsEqual) {
  struct Case {
    std::string name;
    D a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"options in another order", D{{"key", D{{"a", 1}, {"b", 1}}}, {"name", "x"}, {"v", 2}},
       D{{"v", 2}, {"name", "x"}, {"key", D{{"a", 1}, {"b", 1}}}}, true},
      {"key fields in another order", D{{"key", D{{"a", 1}, {"b", 1}}}}, D{{"key", D{{"b", 1}, {"a", 1}}}}, false},
      {"legacy key value", D{{"key", D{{"a", 0}}}}, D{{"key", D{{"a", 1}}}}, true},
      {"int32 and int64 key", D{{"key", D{{"a", int32_t{1}}}}}, D{{"key", D{{"a", int64_t{1}}}}}, false},
      {"partial filter order", D{{"key", D{{"a", 1}}}, {"partialFilterExpression", D{{"x", 1}, {"y", 1}}}},
       D{{"key", D{{"a", 1}}}, {"partialFilterExpression", D{{"y", 1}, {"x", 1}}}}, false},
      {"collation order does not matter", D{{"key", D{{"a", 1}}}, {"collation", D{{"locale", "fr"}, {"strength", 2}}}},
       D{{"key", D{{"a", 1}}}, {"collation", D{{"strength", 2}, {"locale", "fr"}}}}, true},
      {"version", D{{"key", D{{"a", 1}}}, {"v", 1}}, D{{"key", D{{"a", 1}}}, {"v", 2}}, false},
      {"option missing on one side", D{{"key", D{{"a", 1}}}, {"sparse", true}}, D{{"key", D{{"a", 1}}}}, false},
      {"no key at all", D{{"name", "x"}}, D{{"name", "x"}}, true},
  };
  for (const Case& c : cases) {
    const D a = c.a, b = c.b;
    base::Result<bool> got = AreSpecsEqual(a, b);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Swapping the arguments must not change the answer, for example when `sparse` is present on
    // one side alone.
    EXPECT_EQ(*AreSpecsEqual(b, a), c.want) << c.name << " (swapped)";
    // The caller's documents are never changed, legacy values included.
    EXPECT_EQ(a, c.a) << c.name;
    EXPECT_EQ(b, c.b) << c.name;
  }
}

// Has no BSON encoding. Wrapped in an Any it fits into a document, and the failure shows up when
// the document is marshalled.
struct NoCodec {
  int x = 0;
};

TEST(Index, AreSpecsEqualErrors) {
  // A key that is not an ordered document on the first side.
  auto err = AreSpecsEqual(D{{"key", "x"}}, D{{"key", "x"}});
  // Both sides have the same bad key; the error names spec A, which shows that the first side is
  // looked up first.
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), StartsWith("failed to look up `key` in spec A ([{key x}]): the value for the "
                                                "requested path cannot be cast from a \"string\" to \"primitive.D\""));
  // Equal as maps, but the second side's key is a map rather than an ordered document.
  err = AreSpecsEqual(D{{"key", D{{"a", 1}}}}, D{{"key", M{{"a", 1}}}});
  // The key lookup must check the type on each side, since a plain map has no field order to
  // compare.
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), StartsWith("failed to look up `key` in spec B ("));
  // A value that cannot be written at all.
  err = AreSpecsEqual(D{{"key", D{{"a", 1}}}, {"odd", Any::Holding(NoCodec{})}}, D{{"key", D{{"a", 1}}}});
  // The error prints the specs themselves, so the prefix shows the document that held the odd
  // value.
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), StartsWith("failed to compare index specs (A: [{key [{a 1}]} {odd "));
}

}  // namespace
}  // namespace quarnlib::quarn::index

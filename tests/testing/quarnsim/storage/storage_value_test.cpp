/*
 * Checks the value layer by its ordering, its decimal text, its byte encoding and its text form.
 * Most inputs are written as text and turned into values by V, so a parser fault can also surface
 * in the ordering and codec tests. Tables of cases drive most tests, and failures inside the loops
 * mostly stream the offending input. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/decimal.h"
#include "testing/quarnsim/storage/errors.h"
#include "testing/quarnsim/storage/text.h"
#include "testing/quarnsim/text_value.h"

namespace quarnsim::storage {
namespace {

using quarnsim::testing::V;

// Only neighbours are compared, so a new entry must go exactly where it sorts. The BinData rows
// pin length before subtype before content: one byte ff of subtype 0, then one byte 00 of subtype
// 1, then two bytes of subtype 0.
TEST(CanonicalOrder, AscendingChainAcrossAndWithinTypes) {
  // Each value sorts strictly before the next.
  const char* chain[] = {
      "MinKey",
      "undefined",
      "null",
      "NaN",
      "-Infinity",
      "NumberLong(-9223372036854775807)",
      "-1.5",
      "NumberDecimal(\"-1.4\")",
      "-1",
      "0",
      "NumberDecimal(\"0.1\")",  // below the double 0.1, which is 0.1000000000000000055...
      "0.1",
      "1.0000000000000002",
      "2",
      "NumberLong(9007199254740993)",  // 2^53 + 1: above the double 2^53
      "Infinity",
      "''",
      "'A'",
      "'a'",
      "'ab'",
      "'b'",
      "{}",
      "{a: 1}",
      "{z: 2}",
      "{a: 'x'}",  // a string value ranks above a number value, whatever the names
      "{a: 'x', b: 1}",
      "{b: 'a'}",  // same type rank: the field name decides
      "[]",
      "[1]",
      "[1, 2]",
      "[2]",
      "BinData(0, 'ff')",
      "BinData(1, '00')",
      "BinData(0, '0000')",
      "ObjectId('000000000000000000000000')",
      "ObjectId('ffffffffffffffffffffffff')",
      "false",
      "true",
      "Date(-5)",
      "Date(5)",
      "Timestamp(1, 9)",
      "Timestamp(2, 1)",
      "/a/",
      "/a/i",
      "/b/",
      "MaxKey",
  };
  for (size_t k = 0; k + 1 < std::size(chain); ++k) {
    Value a = V(chain[k]), b = V(chain[k + 1]);
    EXPECT_LT(Compare(a, b), 0) << chain[k] << " < " << chain[k + 1];
    // The swapped call catches a comparison that answers "less" in both directions.
    EXPECT_GT(Compare(b, a), 0) << chain[k + 1] << " > " << chain[k];
  }
}

// Equality ignores numeric type, trailing decimal zeros and the sign of zero, also inside
// documents and arrays. NaN equals NaN here, unlike with the C++ == operator.
TEST(CanonicalOrder, NumbersEqualAcrossTypes) {
  const char* same[][2] = {
      {"1", "1.0"},
      {"1", "NumberLong(1)"},
      {"1", "NumberDecimal(\"1.000\")"},
      {"NumberDecimal(\"1E+2\")", "100"},
      {"0", "-0.0"},
      {"NumberDecimal(\"-0\")", "0"},
      {"NaN", "NumberDecimal(\"NaN\")"},
      {"{a: 1}", "{a: 1.0}"},
      {"[NumberLong(2)]", "[2.0]"},
  };
  for (const auto& p : same) EXPECT_EQ(Compare(V(p[0]), V(p[1])), 0) << p[0] << " == " << p[1];
  // A symbol compares with strings by content.
  Value sym = Value::String("x");
  // Retagging a string leaves the content alike on both sides, so only the type differs.
  sym.type = Type::kSymbol;
  EXPECT_EQ(Compare(sym, Value::String("x")), 0);
}

TEST(CanonicalOrder, Int64AgainstDoubleIsExact) {
  // 2^63 is not representable as int64; the largest int64 is below it.
  EXPECT_LT(Compare(Value::Int64(INT64_MAX), Value::Double(9223372036854775808.0)), 0);
  // Converting the integer to double would round it to -2^63 and make the two equal.
  EXPECT_GT(Compare(Value::Int64(INT64_MIN + 1), Value::Double(-9223372036854775808.0)), 0);
  EXPECT_EQ(Compare(Value::Int64(INT64_MIN), Value::Double(-9223372036854775808.0)), 0);
  // Truncating 3.5 to an integer would give a false tie; the negative pair below checks that the
  // fraction counts the other way.
  EXPECT_LT(Compare(Value::Int64(3), Value::Double(3.5)), 0);
  EXPECT_GT(Compare(Value::Int64(-3), Value::Double(-3.5)), 0);
}

TEST(Decimal, TextRoundTrip) {
  const char* texts[][2] = {
      {"1.5", "1.5"},
      {"-0", "-0"},
      {"100", "100"},
      {"1E+3", "1E+3"},
      {"0.000001", "0.000001"},
      {"1E-7", "1E-7"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"12345678901234567890123456789012", "12345678901234567890123456789012"},
  };
  for (const auto& t : texts) {
    uint64_t h = 0, l = 0;
    ASSERT_TRUE(DecimalFromString(t[0], &h, &l)) << t[0];
    EXPECT_EQ(DecimalToString(h, l), t[1]);
  }
  uint64_t h = 0, l = 0;
  // The last entry has 35 significant digits, one more than decimal128 holds, and is refused
  // instead of rounded.
  for (const char* bad : {"", "abc", "1e", "1.2.3", "12345678901234567890123456789012345"}) {
    EXPECT_FALSE(DecimalFromString(bad, &h, &l)) << bad;
  }
  // The low word is the coefficient 15; the result 15.0 shows that this high word scales it by
  // one.
  EXPECT_DOUBLE_EQ(DecimalToDouble(0x3040000000000000ull, 15), 15.0);
}

TEST(Codec, RoundTripsEveryType) {
  Value doc =
      V("{d: 1.5, s: 'x', o: {a: [1, NumberLong(2)]}, b: BinData(2, '0102'), u: undefined, id: "
        "ObjectId('0102030405060708090a0b0c'), t: true, dt: Date(7), n: null, re: /ab/i, i: NumberInt(3), "
        "ts: Timestamp(5, 6), l: NumberLong(-9), dec: NumberDecimal('2.50'), mn: MinKey, mx: MaxKey}");
  std::vector<uint8_t> bytes = EncodeDocument(doc);
  EXPECT_EQ(bytes.size(), EncodedSize(doc));
  auto back = DecodeDocument(bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Bytes are compared because Compare would accept a number that came back as another numeric
  // type.
  EXPECT_EQ(EncodeDocument(*back), bytes);
  // Fields keep their written order: dt is the eighth, hence index 7.
  EXPECT_EQ(Render(back->fields[7].value), "new Date(7)");
  // The seconds sit in the upper 32 bits, so the shift drops the increment 6.
  EXPECT_EQ(back->get("ts")->ts >> 32, 5u);
  EXPECT_EQ(Render(*back->get("dec")), "NumberDecimal(\"2.50\")");
}

TEST(Codec, RefusesMalformedBytes) {
  // The mutations below rely on this 30-byte layout: total length at 0, type of a at 4, its string
  // length at 7, nested document length at 17. Changing the text moves these offsets.
  std::vector<uint8_t> good = EncodeDocument(V("{a: 'xy', b: {c: 1}}"));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  std::vector<Case> cases = {
      {"truncated", [](auto& b) { b.resize(b.size() - 1); }},
      {"length too large", [](auto& b) { b[0] = static_cast<uint8_t>(b[0] + 1); }},
      {"length too small", [](auto& b) { b[0] = 4; }},
      {"trailing bytes", [](auto& b) { b.push_back(0); }},
      {"string length beyond end", [](auto& b) { b[7] = 0x7f; }},
      {"string length zero", [](auto& b) { b[7] = 0; }},
      {"unknown type", [](auto& b) { b[4] = 0x42; }},
      {"missing terminator", [](auto& b) { b.back() = 1; }},
      {"nested length beyond parent", [](auto& b) { b[17] = 0x40; }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so exactly one defect is present.
    std::vector<uint8_t> b = good;
    c.mutate(b);
    auto r = DecodeDocument(b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), 22) << c.name;
  }
  // Nesting past the limit is refused, not recursed into.
  Value deep = Value::OfType(Type::kDocument);
  // The loop wraps an empty document kMaxDepth + 5 times; the encoder must still produce bytes for
  // it, since the refusal is expected from the decoder.
  for (int k = 0; k < kMaxDepth + 5; ++k) deep = Value::Doc({{"a", std::move(deep)}});
  EXPECT_FALSE(DecodeDocument(EncodeDocument(deep)).ok());
}

TEST(Text, ParsesAndRefuses) {
  Value v = V("{'a b': [1, 2147483648, -1e3], c: {d: \"q\\\"\"}}");
  EXPECT_EQ(v.fields[0].name, "a b");
  EXPECT_EQ(v.fields[0].value.elems[0].type, Type::kInt32);
  // 2147483648 is 2^31, one past the int32 maximum, so it widens to int64.
  EXPECT_EQ(v.fields[0].value.elems[1].type, Type::kInt64);
  // The exponent makes this a double although its value is whole, and Render keeps that visible as
  // -1000.0.
  EXPECT_EQ(v.fields[0].value.elems[2].type, Type::kDouble);
  EXPECT_EQ(Render(v), "{ a b: [ 1, 2147483648, -1000.0 ], c: { d: \"q\\\"\" } }");
  for (const char* bad : {"{a: }", "{a 1}", "[1,", "Foo(1)", "{a: 1} x", "'open"}) {
    EXPECT_FALSE(ParseText(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quarnsim::storage

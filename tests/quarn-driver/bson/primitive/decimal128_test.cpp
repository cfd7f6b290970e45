/*
 * Checks how a 128-bit decimal moves between its two 64-bit words, its text, its
 * integer-and-exponent form and JSON. Expected values come either from words assembled by hand, so
 * that printing is tested without the parser, or from parsing, whose result is then printed.
 * Through all the paths runs one rule: a number that does not fit exactly in 34 digits with an
 * exponent from -6176 to 6111 is refused and not rounded, while zeros may move between coefficient
 * and exponent. The number of digits kept matters too, so 1.000 and 1 are different results.
 */
#include "quarn-driver/bson/primitive/decimal128.h"

#include <gtest/gtest.h>

namespace quarn::bson::primitive {
namespace {

// A decimal in the normal form from a coefficient (below 2^64 here) and an exponent.
Decimal128 make(bool negative, uint64_t coefficient, int exp) {
  // The exponent is stored with 6176 added, from bit 49 up: -1 becomes 6175 and 0 becomes 6176. It
  // must lie between -6176 and 6111, since 6112 would give 12288, whose two top bits are both set
  // and select the other layout. The coefficient fills just the low word, leaving the low 49 bits
  // of the high word zero.
  uint64_t h = static_cast<uint64_t>(exp + 6176) << 49;
  if (negative) h |= uint64_t{1} << 63;
  return Decimal128(h, coefficient);
}

TEST(Decimal128Test, StringForms) {
  struct Case {
    Decimal128 d;
    const char* text;
  };
  // Plain notation needs an exponent of at most 0 and a leading digit no lower than the sixth
  // decimal place. So 1 with exponent -6 prints as 0.000001, but 1234 with exponent -10 has its
  // leading digit at 3 - 10 = -7 and prints as 1.234E-7. A positive exponent forces the E form
  // even for small numbers, which keeps 100 and 1E+2 apart.
  const Case cases[] = {
      {make(false, 0, 0), "0"},
      {make(true, 0, 0), "-0"},
      {make(false, 0, -2), "0.00"},
      {make(false, 0, 3), "0E+3"},
      {make(false, 0, -7), "0E-7"},
      {make(false, 0, -6), "0.000000"},
      {make(false, 15, -1), "1.5"},
      {make(true, 15, -1), "-1.5"},
      {make(false, 1, -6), "0.000001"},
      {make(false, 1, -7), "1E-7"},
      {make(false, 1234, -10), "1.234E-7"},
      {make(false, 1, 5), "1E+5"},
      {make(false, 100, 0), "100"},
      {make(false, 1, 2), "1E+2"},
      {make(false, 123456, -3), "123.456"},
      {make(false, 5, -3), "0.005"},
      {Decimal128(0x7C00000000000000ULL, 0), "NaN"},
      {Decimal128(0xFC00000000000000ULL, 7), "NaN"},
      {Decimal128(0x7800000000000000ULL, 0), "Infinity"},
      {Decimal128(0xF800000000000000ULL, 0), "-Infinity"},
      // The "11" form: exponent from bits 47-60, coefficient zero. 0x6000... has exponent field 0x1000.
      {Decimal128(0x6000000000000000ULL | (uint64_t{6176} << 47), 99), "0"},
      {Decimal128(0x6000000000000000ULL | (uint64_t{6178} << 47), 0), "0E+2"},
      {Decimal128(0, 0), "0E-6176"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.String(), c.text);

  // 34 nines with the largest exponent.
  auto max = ParseDecimal128("9999999999999999999999999999999999E+6111");
  ASSERT_TRUE(max.ok());
  // One digit stands before the point and 33 after it, so the printed exponent is 6111 + 33 =
  // 6144.
  EXPECT_EQ(max->String(), "9.999999999999999999999999999999999E+6144");
  // A 113-bit coefficient (beyond 34 nines) read from elsewhere prints as it is.
  EXPECT_EQ(Decimal128(uint64_t{6176} << 49 | 0x1FFFFFFFFFFFFULL, ~uint64_t{0}).String(),
            "10384593717069655257060992658440191");
}

TEST(Decimal128Test, ParseAccepts) {
  struct Case {
    const char* in;
    const char* text;  // String of the result
  };
  // An exponent out of range is brought back by moving zeros. 1E+6112 becomes 10 with exponent
  // 6111 and so prints as 1.0E+6112, while 10E-6177 drops its zero to reach -6176. A zero
  // coefficient has nothing to lose, so its exponent is clamped to the nearest limit.
  const Case cases[] = {
      {".5", "0.5"},
      {"+.5", "0.5"},
      {"5.", "5"},
      {"-.5", "-0.5"},
      {"1.000", "1.000"},
      {"1E2", "1E+2"},
      {"1e-2", "0.01"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"-0E+3", "-0E+3"},
      {"0", "0"},
      {"1234567890123456789012345678901234", "1234567890123456789012345678901234"},
      {"+1234567890123456789012345678901234", "1234567890123456789012345678901234"},
      {"10000000000000000000000000000000000", "1.000000000000000000000000000000000E+34"},
      {"1E+6112", "1.0E+6112"},
      {"1E-6176", "1E-6176"},
      {"10E-6177", "1E-6176"},
      {"0E+9999", "0E+6111"},
      {"0E-9999", "0E-6176"},
      {"nan", "NaN"},
      {"-NaN", "NaN"},
      {"+INF", "Infinity"},
      {"-inf", "-Infinity"},
      {"Infinity", "Infinity"},
      {"-infinity", "-Infinity"},
      {"000000000000000000000000000000000000000000001", "1"},
      // Trailing zeros beyond 34 digits move into the exponent; more digits than 128 bits hold stay exact.
      {"1000000000000000000000000000000000000000", "1.000000000000000000000000000000000E+39"},
      {"90000000000000000000000000000000000000000000000000000000000000000000",
       "9.000000000000000000000000000000000E+67"},
      {"-1234567890123456789012345678901234000000000000E-10", "-1.234567890123456789012345678901234E+35"},
      {"10000000000000000000000000000000000000000000E-6200", "1.0000000000000000000E-6157"},
      {"1000000000000000000000000000000000000000E+6105", "1.000000000000000000000000000000000E+6144"},
  };
  for (const Case& c : cases) {
    auto r = ParseDecimal128(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.text) << c.in;
  }
  // The trailing zeros are part of the result: the coefficient stays 1000 with exponent -3 and is
  // not reduced to 1 with exponent 0.
  auto onePoint = ParseDecimal128("1.000");
  auto form = onePoint->BigIntValue();
  ASSERT_TRUE(form.ok());
  EXPECT_TRUE(form->value == 1000);
  EXPECT_EQ(form->exp, -3);
}

TEST(Decimal128Test, ParseRejects) {
  // The range cases sit one step past a limit. 1E+6145 would need 34 added zeros, making 35
  // digits, and 1E-6177 has no zero to drop. With the exponent 9223372036854775807, the largest
  // int64, moving even one zero out of the coefficient would overflow a 64-bit sum.
  const char* cases[] = {
      "",
      ".",
      "-",
      "+",
      "e5",
      "1_000",
      "1e",
      " 1",
      "1 ",
      "infinit",
      "12345678901234567890123456789012345",   // 35 digits
      "+12345678901234567890123456789012345",  // + and 35 digits
      "1E+6145",
      "1000000000000000000000000000000000000000E+6106",  // beyond the largest exponent once the zeros move
      "12345678901234567890123456789012345000000",       // 35 digits before the trailing zeros
      "10000000000000000000000000000000000E9223372036854775807",
      "1E-6177",
      "1E9223372036854775808",
      "1E-9223372036854775809",
      "0x10",
      "1.2.3",
  };
  for (const char* in : cases) {
    auto r = ParseDecimal128(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), "cannot parse " + std::string("\"") + in + "\" as a decimal128");
  }
  // Quoting escapes the input.
  EXPECT_EQ(ParseDecimal128("a\"b").error().Message(), "cannot parse \"a\\\"b\" as a decimal128");
}

TEST(Decimal128Test, FromBigIntNeverRounds) {
  Decimal128 d;
  EXPECT_TRUE(ParseDecimal128FromBigInt(10, -6177, &d));
  EXPECT_EQ(d.String(), "1E-6176");
  // Reaching -6176 from -6177 takes one digit off the coefficient. For 10 that digit is a zero,
  // for 11 it is a 1, so the conversion reports false.
  EXPECT_FALSE(ParseDecimal128FromBigInt(11, -6177, &d));
  EXPECT_TRUE(ParseDecimal128FromBigInt(-7, 6110, &d));
  EXPECT_EQ(d.String(), "-7E+6110");
  EXPECT_TRUE(ParseDecimal128FromBigInt(0, -100000, &d));
  EXPECT_EQ(d.String(), "0E-6176");
  BigInt big = 1;
  for (int i = 0; i < 35; ++i) big *= 10;  // 10^35 has 36 digits: loses only zeros
  EXPECT_TRUE(ParseDecimal128FromBigInt(big, 0, &d));
  EXPECT_EQ(d.String(), "1." + std::string(33, '0') + "E+35");
  // 10^35 + 1 ends in a 1, so none of its 36 digits can be dropped.
  EXPECT_FALSE(ParseDecimal128FromBigInt(big + 1, 0, &d));
}

TEST(Decimal128Test, TestsAndBigInt) {
  // IsZero looks at the bits, not the number: a parsed 0 has the exponent 0 stored as 6176, which
  // makes its high word nonzero.
  EXPECT_FALSE(ParseDecimal128("0")->IsZero());
  EXPECT_TRUE(Decimal128().IsZero());
  EXPECT_TRUE(ParseDecimal128("NaN")->IsNaN());
  EXPECT_EQ(ParseDecimal128("Infinity")->IsInf(), 1);
  EXPECT_EQ(ParseDecimal128("-Infinity")->IsInf(), -1);
  EXPECT_EQ(ParseDecimal128("1")->IsInf(), 0);

  struct Case {
    const char* in;
    long long value;
    int exp;
  };
  // The sign of -0 does not survive here, because the integer 0 has none; String does keep it.
  const Case cases[] = {{"0.00", 0, -2}, {"1.5", 15, -1}, {"-0", 0, 0}, {"-2.50", -250, -2}, {"0", 0, 0}};
  for (const Case& c : cases) {
    auto f = ParseDecimal128(c.in)->BigIntValue();
    ASSERT_TRUE(f.ok()) << c.in;
    EXPECT_TRUE(f->value == c.value) << c.in;
    EXPECT_EQ(f->exp, c.exp) << c.in;
  }
  EXPECT_EQ(ParseDecimal128("NaN")->BigIntValue().error(), ErrParseNaN());
  EXPECT_EQ(ParseDecimal128("Inf")->BigIntValue().error(), ErrParseInf());
  EXPECT_EQ(ParseDecimal128("-Inf")->BigIntValue().error(), ErrParseNegInf());
  // GetBytes gives the high word first. 6176 shifted left by 49 is 0x3040000000000000.
  auto [h, l] = ParseDecimal128("0")->GetBytes();
  EXPECT_EQ(h, 0x3040000000000000ULL);
  EXPECT_EQ(l, 0u);
}

TEST(Decimal128Test, JSON) {
  EXPECT_EQ(ParseDecimal128("1.5")->MarshalJSON(), "\"1.5\"");
  const Decimal128 start = *ParseDecimal128("7");
  struct Case {
    const char* in;
    const char* error;
    const char* text;
  };
  // The last column is the value after the call, starting from 7. null and inputs of the wrong
  // shape leave the 7 in place, but a string that fails to parse as a number overwrites it with
  // NaN.
  const Case cases[] = {
      {"null", nullptr, "7"},
      {"\"1.25\"", nullptr, "1.25"},
      {"{\"$numberDecimal\":\"-3E+2\"}", nullptr, "-3E+2"},
      {"1.5", "not an extended JSON Decimal128: expected document", "7"},
      {"{\"x\":\"1\"}", "not an extended JSON Decimal128: expected key $numberDecimal", "7"},
      {"{\"$numberDecimal\":1}", "not an extended JSON Decimal128: expected decimal to be string", "7"},
      {"\"abc\"", "cannot parse \"abc\" as a decimal128", "NaN"},
  };
  for (const Case& c : cases) {
    Decimal128 d = start;
    base::Status st = d.UnmarshalJSON(c.in);
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.in;
      EXPECT_EQ(st.error().Message(), c.error);
    } else {
      EXPECT_TRUE(st.ok()) << c.in;
    }
    EXPECT_EQ(d.String(), c.text) << c.in;
  }
  Decimal128 d = start;
  // Malformed JSON is refused before the target is written.
  EXPECT_FALSE(d.UnmarshalJSON("{broken").ok());
  EXPECT_EQ(d, start);
}

}  // namespace
}  // namespace quarn::bson::primitive

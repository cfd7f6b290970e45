/*
 * Pins down how an in-memory reader ends and which strings the integer and floating-point parsers
 * take or refuse. The parsers return a Result that holds either a value or an error, and the
 * tables check a NumberError's reason, which separates malformed text from a well-formed number
 * that does not fit. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/io.h"
#include "base/parse_number.h"

namespace base {
namespace {

// Five bytes read through a three-byte buffer come as 3, then 2, then 0, and the empty read
// carries the EOF.
TEST(IO, MemoryReaderEndsWithEOF) {
  const uint8_t data[] = {'a', 'b', 'c', 'd', 'e'};
  MemoryReader r(data);
  uint8_t buf[3];
  IOResult a = r.Read(buf);
  EXPECT_EQ(a.n, 3u);
  EXPECT_FALSE(a.err);
  IOResult b = r.Read(buf);
  EXPECT_EQ(b.n, 2u);
  EXPECT_EQ(buf[1], 'e');
  IOResult c = r.Read(buf);
  EXPECT_EQ(c.n, 0u);
  EXPECT_EQ(c.err, ErrEOF());
  EXPECT_EQ(ErrEOF().Message(), "EOF");
}

TEST(ParseNumber, Int64) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    // Compared only when ok is false, so rows that succeed leave it empty.
    NumberError::Reason reason;
  } cases[] = {
      {"0", true, 0, {}},
      {"+42", true, 42, {}},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), {}},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), {}},
      {"9223372036854775808", false, 0, NumberError::Reason::kRange},
      {"-9223372036854775809", false, 0, NumberError::Reason::kRange},
      {"99999999999999999999999999", false, 0, NumberError::Reason::kRange},
      {"+9223372036854775807", true, std::numeric_limits<int64_t>::max(), {}},
      {"9223372036854775806", true, std::numeric_limits<int64_t>::max() - 1, {}},
      {"-9223372036854775807", true, std::numeric_limits<int64_t>::min() + 1, {}},
      {"9223372036854775810", false, 0, NumberError::Reason::kRange},
      {"9223372036854775817", false, 0, NumberError::Reason::kRange},
      {"92233720368547758070", false, 0, NumberError::Reason::kRange},
      {"-9223372036854775818", false, 0, NumberError::Reason::kRange},
      {"000000000000000000009223372036854775807", true, std::numeric_limits<int64_t>::max(), {}},
      {"-00000000000000000000009223372036854775808", true, std::numeric_limits<int64_t>::min(), {}},
      {"-0", true, 0, {}},
      {"0007", true, 7, {}},
      {"99999999999999999999x", false, 0, NumberError::Reason::kSyntax},
      {"", false, 0, NumberError::Reason::kSyntax},
      {"-", false, 0, NumberError::Reason::kSyntax},
      {"+-1", false, 0, NumberError::Reason::kSyntax},
      {"1.0", false, 0, NumberError::Reason::kSyntax},
      {" 1", false, 0, NumberError::Reason::kSyntax},
  };
  // The limits are approached from both sides, and leading zeros must not count towards overflow.
  // A bad character wins over size: 99999999999999999999x is a syntax error although its digits
  // alone are already out of range.
  for (const auto& c : cases) {
    Result<int64_t> r = ParseInt64(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      const NumberError* e = As<NumberError>(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->WhatFailed(), c.reason) << c.in;
    }
  }
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Message(),
            "cannot read \"9223372036854775808\" as a number: value out of range");
  EXPECT_EQ(ParseInt64("x").error().Message(), "cannot read \"x\" as a number: invalid syntax");
}

// The last two arguments are the base and the width in bits: ff in base 16 is 255 and fits 8 bits,
// while 100 is 256 and does not. A plus sign and the 0x prefix are refused even in base 16.
TEST(ParseNumber, UintInBase) {
  EXPECT_EQ(*ParseUint("ff", 16, 8), 255u);
  EXPECT_EQ(*ParseUint("0004", 16, 8), 4u);
  EXPECT_EQ(*ParseUint("FF", 16, 8), 255u);
  EXPECT_FALSE(ParseUint("100", 16, 8).ok());
  EXPECT_FALSE(ParseUint("", 16, 8).ok());
  EXPECT_FALSE(ParseUint("0x1", 16, 8).ok());
  EXPECT_FALSE(ParseUint("+1", 16, 8).ok());
  EXPECT_FALSE(ParseUint("g", 16, 8).ok());
  EXPECT_EQ(*ParseUint("18446744073709551615", 10, 64), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(ParseUint("18446744073709551616", 10, 64).ok());
}

TEST(ParseNumber, Float64) {
  struct Case {
    std::string in;
    double want;
  } good[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-0", -0.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e2", 100.0},
      {"1E-2", 0.01},
      {"000.000", 0.0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"0.0000000000000000000000000000001e-400", 0.0},
  };
  for (const auto& c : good) {
    Result<double> r = ParseFloat64(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
    // -0.0 == 0.0 holds, so equality alone would miss a lost minus sign.
    EXPECT_EQ(std::signbit(*r), std::signbit(c.want)) << c.in;
  }
  // A magnitude too small for a double becomes zero, not a range error, and keeps its sign.
  EXPECT_TRUE(std::signbit(*ParseFloat64("-1e-400")));
  // Spellings that strtod would take, such as inf, nan and 0x10, are syntax errors here.
  for (std::string bad : {"", "-", ".", "e5", "1e", "1e+", "inf", "nan", "Infinity", "0x10", "1 ", "1,5", "--1"}) {
    Result<double> r = ParseFloat64(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(As<NumberError>(r.error())->WhatFailed(), NumberError::Reason::kSyntax) << bad;
  }
  // The largest double is about 1.797e308, so -1.8e308 is just past it. An exponent too long for
  // an int64 is still a range error, not a syntax error.
  for (std::string big : {"1e400", "-1.8e308", "1e99999999999999999999"}) {
    Result<double> r = ParseFloat64(big);
    ASSERT_FALSE(r.ok()) << big;
    EXPECT_EQ(As<NumberError>(r.error())->WhatFailed(), NumberError::Reason::kRange) << big;
  }
}

}  // namespace
}  // namespace base

/*
 * Compares text helpers with exact expected output: quoting, durations, doubles, hex, base64,
 * UTF-8 and splitting. Most tests loop over a table whose rows sit where the output changes form.
 * The first test differs: it counts destructor calls to show when temporaries in a formatted call
 * end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "base/format.h"

namespace base::format_test {
namespace {

using namespace std::chrono_literals;

// Counts over the whole program run, so the test sets it to 0 before each call it measures.
int formatTempsEnded = 0;

// Log lines are built as one statement over temporaries (a logger, an event) with a checked format string. Those
// temporaries must end with their statement: a compiler that keeps them to the end of the block also destroys
// them on the switch cases that never built them (the build turns the compile-time format check off for such a
// compiler).
int logOnFirstCase(int which) {
  struct Temp {
    ~Temp() { ++formatTempsEnded; }
    void Use(std::string* out, fmt::format_string<int> format, int v) {
      *out = fmt::vformat(format, fmt::make_format_args(v));
    }
  };
  std::string line;
  switch (which) {
    case 0:
      Temp().Use(&line, "n={}", 7);
      return line == "n=7" ? 1 : 0;
    default:
      return 2;
  }
}

TEST(Format, TemporaryInAFormattedCallEndsWithItsStatement) {
  formatTempsEnded = 0;
  EXPECT_EQ(logOnFirstCase(1), 2);
  EXPECT_EQ(formatTempsEnded, 0);  // never built on this case
  formatTempsEnded = 0;
  EXPECT_EQ(logOnFirstCase(0), 1);
  EXPECT_EQ(formatTempsEnded, 1);
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space is invisible
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Backquotes have no escapes, so they serve only text that can stand between them unchanged. A
// backquote, a newline, a control character other than tab or a byte that is not UTF-8 switches to
// the double-quoted form.
TEST(Format, QuoteBackquote) {
  const struct {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"a\tb", "`a\tb`"},
      {"", "``"},
      {"a`b", R"("a`b")"},
      {"a\nb", R"("a\nb")"},
      {"\x7F", R"("\x7f")"},
      {"\xC2\x85", R"("\u0085")"},         // C1 control
      {"\xFF", R"("\xff")"},               // not UTF-8
      {"\xEF\xBF\xBD", "`\xEF\xBF\xBD`"},  // a replacement character that is really there
      {"\xC2\xA0", "`\xC2\xA0`"},          // invisible but not a control character
      {"\xE2\x80\x8B", "`\xE2\x80\x8B`"},  // zero-width space
      {"\xC2\xA1", "`\xC2\xA1`"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBackquote(c.in), c.want) << base::Quote(c.in);
}

// Once a larger unit appears the smaller ones are written even at zero, so 600s is "10m0s". The
// int64 minimum has no positive counterpart: its text ends in 8 where the maximum ends in 7, and
// plain signed negation would overflow.
TEST(Format, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {600s, "10m0s"},
      {90min, "1h30m0s"},
      {std::chrono::hours(24 * 365), "8760h0m0s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The g form goes over to an exponent between 100000 and 1000000 and between 0.0001 and 0.00001.
// Exponents have at least two digits, and negative zero keeps its sign.
TEST(Format, Doubles) {
  struct Case {
    double v;
    std::string g, e;
  } cases[] = {
      {0, "0", "0e+00"},
      {-0.0, "-0", "-0e+00"},
      {1, "1", "1e+00"},
      {1.5, "1.5", "1.5e+00"},
      {100000, "100000", "1e+05"},
      {1000000, "1e+06", "1e+06"},
      {123456789, "1.23456789e+08", "1.23456789e+08"},
      {0.0001, "0.0001", "1e-04"},
      {0.00001, "1e-05", "1e-05"},
      {0.1, "0.1", "1e-01"},
      {1e21, "1e+21", "1e+21"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDoubleG(c.v), c.g) << c.g;
    EXPECT_EQ(FormatDoubleE(c.v), c.e) << c.e;
  }
  EXPECT_EQ(FormatDoubleF(1.005, 2), "1.00");  // the double is just below 1.005
  EXPECT_EQ(FormatDoubleF(2.5, 2), "2.50");
  // With precision -1 the value gets as many digits as it needs, and no exponent even at 1e21.
  EXPECT_EQ(FormatDoubleF(1e21, -1), "1000000000000000000000");
  EXPECT_EQ(FormatDoubleF(0.000123, -1), "0.000123");
}

// Whole numbers keep ".0" in plain form but not before an exponent: 123456 is "123456.0", 1e6 is
// "1E+06".
TEST(Format, DoubleCanonical) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1, "1.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {123456, "123456.0"},
      {0.0001, "0.0001"},
      {0.5, "0.5"},
      {1e6, "1E+06"},
      {1234567, "1.234567E+06"},
      {1e-5, "1E-05"},
      {5e-324, "5E-324"},
      {-1.5e300, "-1.5E+300"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDoubleCanonical(c.v), c.text);
}

TEST(Format, HexAndBase64) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // Lengths 0 to 6 go through each padding: "f" needs two signs, "fo" one, "foo" none.
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Base64Encode(plain[i]), coded[i]);
    EXPECT_EQ(Base64Decode(coded[i]), std::string(plain[i]));
  }
  // "Zh==" has the right shape, but h is 33, or 100001 in bits, and its last four bits belong to
  // no byte. They must be zero, as in "Zg==".
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zh==", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Format, Utf8) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // In order: an overlong zero, a surrogate, a value above U+10FFFF, a cut-off sequence, a lone
  // continuation byte and a five-byte form.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  }
  size_t size = 0;
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC", &size), U'\u20AC');
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(DecodeRune("\xE2\x82", &size), kRuneError);
  // A failed decode reports size 1, so a loop can step over one byte and go on.
  EXPECT_EQ(size, 1u);
  std::string out;
  AppendRune(&out, U'\U0001F600');
  // A surrogate is not a valid code point, so the replacement character, EF BF BD, is appended
  // instead.
  AppendRune(&out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Format, SplitAndHexDigits) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", {""}}, {"a", {"a"}}, {"a.b", {"a", "b"}}, {"a..b.", {"a", "", "b", ""}}, {".", {"", ""}},
  };
  // The number of pieces is one more than the number of separators, so "" gives one empty piece
  // and "a..b." gives four.
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, '.'), c.want) << c.text;
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // Most of these are the direct neighbours of the valid ranges, where a comparison off by one
  // would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace base::format_test

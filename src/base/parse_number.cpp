/*
 * Turns text into numbers and tells malformed text from a value that does not fit. The integer
 * parsers build the value digit by digit and keep scanning after an overflow, while ParseFloat64
 * checks the grammar by hand and leaves rounding to std::from_chars. Errors quote the whole input,
 * sign included.
 */
#include "base/parse_number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace base {

std::string NumberError::Message() const {
  return "cannot read \"" + text_ +
         "\" as a number: " + (reason_ == Reason::kSyntax ? "invalid syntax" : "value out of range");
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error SyntaxError(std::string_view text) { return MakeError<NumberError>(text, NumberError::Reason::kSyntax); }
Error RangeError(std::string_view text) { return MakeError<NumberError>(text, NumberError::Reason::kRange); }

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return SyntaxError(text);
  // Overflow is found by comparing with the limit split into its leading digits and its last digit, so no digit
  // needs a division.
  constexpr uint64_t kMaxHead = ((uint64_t{1} << 63) - 1) / 10;
  // The negative range reaches one further: with the head at 922337203685477580, a last digit of 8
  // fits "-9223372036854775808" but overflows without the sign.
  const uint64_t lastDigitMax = negative ? 8 : 7;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (!IsDigit(c)) return SyntaxError(text);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Only noted, not returned, so that a bad character further on still makes the text a syntax
    // error.
    if (v > kMaxHead || (v == kMaxHead && d > lastDigitMax)) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return RangeError(text);
  // Negating in unsigned arithmetic keeps a magnitude of 2^63 defined; it converts to the smallest
  // int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  if (base < 2 || base > 36 || bits < 1 || bits > 64) return SyntaxError(text);
  if (text.empty()) return SyntaxError(text);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 bits the limit is
  // 255.
  uint64_t max = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return SyntaxError(text);
    }
    if (d >= base) return SyntaxError(text);
    uint64_t ud = static_cast<uint64_t>(d);
    if (v > (max - ud) / static_cast<uint64_t>(base)) overflow = true;
    if (!overflow) v = v * static_cast<uint64_t>(base) + ud;
  }
  if (overflow) return RangeError(text);
  return v;
}

Result<double> ParseFloat64(std::string_view text) {
  // Check the grammar first: the standard conversion also takes "inf", "nan" and other spellings.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t bodyStart = i;
  size_t digits = 0;
  // Decimal exponent of the first non-zero digit, to tell an underflow from an overflow.
  int64_t leadExp = 0;
  bool sawNonZero = false;
  int64_t intDigits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (text[i] != '0' && !sawNonZero) sawNonZero = true;
    if (sawNonZero) ++intDigits;
  }
  int64_t fracLeadingZeros = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (!sawNonZero) {
        if (text[i] == '0') {
          ++fracLeadingZeros;
        } else {
          sawNonZero = true;
        }
      }
    }
  }
  // Digits on either side of the point count, so "5." and ".5" pass but "." and "+" do not.
  if (digits == 0) return SyntaxError(text);
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    size_t expStart = i;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');  // saturate: far beyond any double already
    }
    if (i == expStart) return SyntaxError(text);
    if (expNegative) exp = -exp;
  }
  if (i != text.size()) return SyntaxError(text);
  // A zero stays zero whatever its exponent, as in "0e999", and has no leading digit for the
  // estimate below.
  if (!sawNonZero) return negative ? -0.0 : 0.0;
  // "123.4e2" has three integer digits, giving 2 + 2 = 4; "0.005" has two zeros after the point,
  // giving -3.
  leadExp = (intDigits > 0 ? intDigits - 1 : -fracLeadingZeros - 1) + exp;

  // from_chars takes no leading '+'.
  std::string_view body = text.substr(bodyStart);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The same code covers both ends of the range, so leadExp decides: "1e-400" becomes zero and
  // "1e400" a range error.
  if (ec == std::errc::result_out_of_range) {
    if (leadExp < 0) return negative ? -0.0 : 0.0;
    return RangeError(text);
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return SyntaxError(text);
  // The body was parsed without its sign, so it is applied here.
  return negative ? -v : v;
}

}  // namespace base

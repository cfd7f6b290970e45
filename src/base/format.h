#pragma once
// Text formatting shared by the driver and the sync: quoted strings, durations, numbers in their shortest
// round-trip form, hexadecimal, Base64 and UTF-8. Pure functions; thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other control and
// non-printable characters as \xHH (bytes that are not UTF-8, and ASCII controls), \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);
// Between back quotes when the text is valid UTF-8 and has no back quote and no control character (C0, DEL,
// C1) other than tab; otherwise as Quote.
std::string QuoteBackquote(std::string_view s);
// Whether a code point prints as itself in quoted text.
bool IsPrintableRune(char32_t r);

// Duration text: "1h30m0s", "10m0s", "1.5s", "250ms", "1.5µs", "0s"; negative spans get a leading '-'.
std::string FormatDuration(std::chrono::nanoseconds d);

// Shortest text that reads back as the same double, in the %g layout: exponent form when the decimal
// exponent is below -4 or at least `eprec` (6 for the plain value text), otherwise positional.
// "NaN", "+Inf", "-Inf" for the special values.
std::string FormatDoubleG(double v);
// The canonical double text of Extended JSON: the shortest round-trip digits in the %g layout (exponent form
// when the decimal exponent is below -4 or at least 6) with an upper-case E, and ".0" appended when the text
// holds neither a point nor an exponent: "1.0", "-0.0", "0.0001", "1E+06", "1.5E-07", "5E-324".
// "Infinity", "-Infinity" and "NaN" for the special values.
std::string FormatDoubleCanonical(double v);
// Shortest exponent form: "1e+06", "1.5e-07" (at least two exponent digits).
std::string FormatDoubleE(double v);
// Positional form with `decimals` digits after the point (decimals < 0: the shortest round-trip digits).
std::string FormatDoubleF(double v, int decimals);
// Shortest round-trip decimal digits of |v| (no leading or trailing zeros, "0" for zero) and the position
// of the decimal point: value = 0.<digits> × 10^point. v must be finite.
struct DecimalDigits {
  std::string digits;
  int point = 0;
  bool negative = false;
};
DecimalDigits ShortestDigits(double v);

// The pieces of s between any of the separator bytes, empty pieces included ("a,,b" gives a, "", b).
std::vector<std::string_view> SplitAny(std::string_view s, std::string_view separators);

// ASCII letters A-Z lowered; every other byte stays as it is.
std::string ToLowerASCII(std::string_view s);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; nullopt on an odd length or a non-hex character.
std::optional<std::string> HexDecode(std::string_view text);

// The value of one hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char c);

// The parts of text between occurrences of sep, empty parts kept: "a..b" gives "a", "", "b" and an empty
// text gives one empty part. The parts are views into text.
std::vector<std::string_view> Split(std::string_view text, char sep);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet, padding required; nullopt on any malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

// UTF-8.
bool ValidUTF8(std::string_view s);
inline constexpr char32_t kRuneError = 0xFFFD;
// Decodes the first code point of s; on an empty text, a bad sequence, an overlong form or a surrogate it
// returns kRuneError with size 1 (0 for an empty text).
char32_t DecodeRune(std::string_view s, size_t* size);
// Appends the UTF-8 form of r; invalid code points (surrogates, > 0x10FFFF) append U+FFFD.
void AppendRune(std::string* out, char32_t r);

}  // namespace base

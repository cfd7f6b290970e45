/*
 * Turns bytes, durations and doubles into text, and decodes hexadecimal, Base64 and UTF-8. The
 * double formatters for shortest output share one path: ShortestDigits yields digits and a point
 * position, and FormatE or FormatF lays them out. Quoting and UTF-8 validation both rest on
 * DecodeRune, whose error result with size 1 marks a bad byte. The functions keep no state between
 * calls apart from a constant Base64 lookup table.
 */
#include "base/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string* out, unsigned char b) {
  out->push_back(kHexDigits[b >> 4]);
  out->push_back(kHexDigits[b & 0xF]);
}

// Code points that are not graphic: format characters, separators other than the ASCII space, private use
// and noncharacters. Unassigned code points are counted printable; quoting only needs to keep controls and
// invisible characters out of log texts.
bool IsInvisible(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0xE0001:
      return true;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x202A && r <= 0x202E) return true;
  if (r >= 0x2060 && r <= 0x206F) return true;
  if (r >= 0xD800 && r <= 0xF8FF) return true;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  // The mask drops the plane number and the lowest bit, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return true;  // noncharacters U+xxFFFE, U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  if (r >= 0xE0020 && r <= 0xE007F) return true;
  if (r >= 0xF0000) return true;  // private use planes
  return false;
}

}  // namespace

bool IsPrintableRune(char32_t r) { return r <= 0x10FFFF && !IsInvisible(r); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advance before the switch: its continue statements go straight back to the while loop,
      // which would otherwise see the same byte forever.
      ++i;
      switch (c) {
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '"':
          out += "\\\"";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHexByte(&out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), &size);
    // A U+FFFD written in the text decodes with size 3, so size 1 means a bad byte. Only that byte
    // is escaped and decoding resumes at the next one: E2 28 gives \xe2 followed by an open
    // parenthesis.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      AppendHexByte(&out, c);
      ++i;
      continue;
    }
    if (IsPrintableRune(r)) {
      out.append(s.substr(i, size));
    } else if (r < 0x10000) {
      // Six characters and the terminator fit, because r is below 0x10000 in this branch.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteBackquote(std::string_view s) {
  // Only what a reader could not see or tell apart forces double quotes: the back quote itself, control
  // characters other than tab (C0, DEL, C1) and bytes that are not UTF-8. Other invisible characters and a
  // replacement character written in the text stay between back quotes.
  if (!ValidUTF8(s)) return Quote(s);
  for (size_t i = 0; i < s.size();) {
    // The text has passed ValidUTF8, so DecodeRune reports a size of at least 1 and the loop moves
    // on.
    size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), &size);
    const bool control = r < 0x20 || (r >= 0x7F && r < 0xA0);
    if (r == '`' || (control && r != '\t')) return Quote(s);
    i += size;
  }
  std::string out = "`";
  out.append(s);
  out.push_back('`');
  return out;
}

namespace {

// Writes the fraction of v/10^prec (dropping trailing zeros, and the point when nothing is left) into the
// tail of buf; returns the new start and the integer part.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out lowest first, so print stays false through the trailing zeros. With v = 1500
  // and prec = 3, two zeros are skipped, 5 and then the point are written, and rest becomes 1.
  // With prec = 0 nothing is written and v passes through unchanged.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet the 0 is needed in texts such as "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the end towards the front, so w is the start of the text so far. The longest
  // result, for the most negative count, is "-2562047h47m16.854775808s", 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the most negative int64_t, whose magnitude 2^63
  // does not fit the signed type.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Under a second: the unit follows the size.
    int prec = 0;
    const char* unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    // Length in bytes, not characters: the micro sign takes two, so that unit is 3 long.
    size_t ulen = std::char_traits<char>::length(unit);
    w -= ulen;
    std::char_traits<char>::copy(buf + w, unit, ulen);
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    // For 90 minutes, u is 5400 after the fraction is split off: 5400 % 60 writes "0s", the
    // remaining 90 writes "30m", and the remaining 1 writes "1h". Minutes and hours appear only
    // when something is left for them, but seconds are written even when 0.
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

DecimalDigits ShortestDigits(double v) {
  DecimalDigits out;
  // signbit rather than v < 0, so that -0.0 keeps its sign.
  out.negative = std::signbit(v);
  double a = std::fabs(v);
  if (a == 0) {
    out.digits.assign(1, '0');  // not a literal assignment: g++ 12 misreports it under -Wrestrict
    out.point = 1;
    return out;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. 1250 becomes "1.25e+03", hence digits "125" and point 4, that is 0.125 × 10^4.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  for (char c : mant) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.point = exp + 1;
  return out;
}

namespace {

// Callers have already ruled out finite values; what is not NaN is taken for an infinity.
std::string Special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string FormatE(const DecimalDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  // One digit stands before the point here, whereas point counts from in front of the first digit,
  // hence the minus 1: "125" with point 4 gives "1.25e+03".
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

// Cuts digits off rather than rounding when decimals is too small, so callers pass at least
// digits.size() - point to keep the value exact.
std::string FormatF(const DecimalDigits& d, int decimals) {
  std::string out;
  if (d.negative) out.push_back('-');
  int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // Positions beyond the digits are filled with zeros: "12" with point 4 gives "1200".
    for (int i = 0; i < d.point; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  if (decimals > 0) {
    out.push_back('.');
    for (int i = 0; i < decimals; ++i) {
      // A negative j stands for a zero between the point and the first digit. 0.0015 has digits
      // "15" and point -2, so four decimals visit j = -2, -1, 0, 1 and give "0.0015".
      int j = d.point + i;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
  return out;
}

}  // namespace

std::string FormatDoubleG(double v) {
  if (!std::isfinite(v)) return Special(v);
  DecimalDigits d = ShortestDigits(v);
  int exp = d.digits == "0" ? 0 : d.point - 1;
  // exp is the power of ten of the first digit: 100000 has 5 and stays positional, 1000000 has 6
  // and becomes "1e+06".
  if (exp < -4 || exp >= 6) return FormatE(d);
  int decimals = static_cast<int>(d.digits.size()) - d.point;
  return FormatF(d, decimals > 0 ? decimals : 0);
}

std::string FormatDoubleCanonical(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::string s = FormatDoubleG(v);
  // Cleared by a point or an exponent. "1" stays plain and becomes "1.0", while "1e+06" only has
  // its letter raised, to "1E+06".
  bool plain = true;
  for (char& c : s) {
    if (c == 'e') c = 'E';
    if (c == 'E' || c == '.') plain = false;
  }
  if (plain) s += ".0";
  return s;
}

std::string FormatDoubleE(double v) {
  if (!std::isfinite(v)) return Special(v);
  return FormatE(ShortestDigits(v));
}

std::string FormatDoubleF(double v, int decimals) {
  if (!std::isfinite(v)) return Special(v);
  if (decimals < 0) {
    DecimalDigits d = ShortestDigits(v);
    int n = static_cast<int>(d.digits.size()) - d.point;
    return FormatF(d, n > 0 ? n : 0);
  }
  // printf rounds the value to the requested digits, which FormatF would not do. The largest
  // double has 309 digits before the point, so with sign, point and terminator 400 bytes leave
  // room for 88 decimals at that size.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHexByte(&out, c);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    // A start equal to the text's length is allowed and finds nothing, so a trailing separator
    // yields a last empty part.
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::optional<std::string> HexDecode(std::string_view text) {
  // Two digits make one byte: "4a" gives 4 << 4 | 10, which is 0x4A.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four, padding included: 4 bytes reserve (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
  // then set all the high bits of n.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. "abc" is 0x616263, giving 24, 22, 9
    // and 35, or "YWJj".
    uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kBase64[n >> 18 & 63]);
    out.push_back(kBase64[n >> 12 & 63]);
    out.push_back(kBase64[n >> 6 & 63]);
    out.push_back(kBase64[n & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left fills two characters, the second with four zero bits at its end: "a" gives
  // indexes 24 and 16, so "YQ==". Two bytes left fill three characters with two zero bits at the
  // end.
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kBase64[n >> 18 & 63]);
    out.push_back(kBase64[n >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kBase64[n >> 18 & 63]);
    out.push_back(kBase64[n >> 12 & 63]);
    out.push_back(kBase64[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Built once, on the first call, and only read afterwards; initialisation of a local static is
  // safe between threads. -1 marks characters outside the alphabet.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls through to the table, which holds -1 for it, and the text is rejected.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    // The number of bytes is 3 - pad; the zeros stored for padding must not come out as data.
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Padding bits must be zero, so that each text has one decoding.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

char32_t DecodeRune(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return kRuneError;
  }
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = u(0);
  *size = 1;
  // size is already 1 at this point, which serves ASCII and also the failure returns below, so a
  // caller that skips size bytes makes progress after a bad sequence.
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms, so they end in the last branch with stray
  // continuation bytes and leads above F4. min is the smallest code point that needs n bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  for (size_t i = 1; i < n; ++i) {
    if ((u(i) & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: C3 A9 starts with r = 3 and ends with 3 << 6 | 0x29 =
    // 0xE9.
    r = r << 6 | (u(i) & 0x3F);
  }
  // Needed even after the lead and continuation checks: E0 80 80 yields 0, below min, and F4 90 80
  // 80 yields 0x110000, above the last code point.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *size = n;
  return r;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), &size);
    // Testing the size as well keeps a properly encoded U+FFFD valid.
    if (r == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

void AppendRune(std::string* out, char32_t r) {
  // Replaced before the length is chosen, so an invalid value takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | r >> 6));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // 0x20AC splits into 2, 2 and 0x2C, giving the bytes E2 82 AC.
    out->push_back(static_cast<char>(0xE0 | r >> 12));
    out->push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | r >> 18));
    out->push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::vector<std::string_view> SplitAny(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the end, where the end acts as a separator and closes the last piece; an
  // empty text therefore gives one empty piece. The end test comes first so that s[i] is not read
  // there. The pieces are views into s, which must outlive them.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // A range test instead of tolower, so the locale has no influence and bytes of multi-byte
    // UTF-8 characters stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base

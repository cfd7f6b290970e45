/*
 * Converts a 128-bit decimal between its two stored words, text, JSON and an integer with a
 * power-of-ten exponent. Reading runs through split, which takes the words apart for String and
 * BigIntValue once the special values are ruled out. Writing runs the other way: ParseDecimal128
 * turns text into an integer and an exponent, and ParseDecimal128FromBigInt fits these into range
 * and packs them. The JSON methods are thin layers over String and ParseDecimal128. Values are
 * converted exactly or refused; nothing is rounded.
 */
#include "quarn-driver/bson/primitive/decimal128.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace quarn::bson::primitive {

KL_FIXED_ERROR(ErrParseNaN, "cannot parse NaN as a big integer")
KL_FIXED_ERROR(ErrParseInf, "cannot parse Infinity as a big integer")
KL_FIXED_ERROR(ErrParseNegInf, "cannot parse -Infinity as a big integer")

namespace {

using U128 = unsigned __int128;

// Added to the exponent before it is stored, so the smallest exponent, -6176, is stored as 0 and
// the number 1 carries 6176.
constexpr uint64_t kBias = 6176;
constexpr Decimal128 dNaN(0x7C00000000000000ULL, 0);
constexpr Decimal128 dPosInf(0x7800000000000000ULL, 0);
constexpr Decimal128 dNegInf(0xF800000000000000ULL, 0);

// 34 nines: the largest coefficient this library writes.
constexpr U128 maxS() {
  // The result, 10^34 - 1, is below 2^113, so its part above the low word fits the 49 bits under
  // the exponent field.
  U128 v = 0;
  for (int i = 0; i < 34; ++i) v = v * 10 + 9;
  return v;
}
constexpr U128 kMaxS = maxS();

struct Parts {
  bool negative;
  int exp;
  U128 coefficient;
};

// Callers must rule out NaN and infinity first: their bit patterns also take the first branch
// below and would come back as a zero with a meaningless exponent.
Parts split(uint64_t h, uint64_t l) {
  Parts p{(h >> 63) != 0, 0, 0};
  // With both bits set the exponent sits two places lower, and the coefficient is left at zero.
  if (((h >> 61) & 3) == 3) {
    p.exp = static_cast<int>((h >> 47) & 0x3FFF) - static_cast<int>(kBias);
  } else {
    p.exp = static_cast<int>((h >> 49) & 0x3FFF) - static_cast<int>(kBias);
    p.coefficient = (static_cast<U128>(h & ((uint64_t{1} << 49) - 1)) << 64) | l;
  }
  return p;
}

// Decimal digits of v without leading zeros, written from the right in chunks of nine.
std::string digitsOf(U128 v) {
  // An unsigned 128-bit integer has at most 39 digits, so 48 bytes are enough.
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  if (v == 0) *--p = '0';
  while (v != 0) {
    auto chunk = static_cast<uint32_t>(v % 1000000000U);
    v /= 1000000000U;
    // Inner chunks are padded to nine digits; only the leading chunk stops early. For 1000000005
    // the first chunk writes 000000005 and the second just 1.
    for (int i = 0; i < 9; ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
      if (v == 0 && chunk == 0) break;
    }
  }
  return std::string(p, end);
}

base::Error parseError(std::string_view s) {
  return base::NewError("cannot parse " + base::Quote(s) + " as a decimal128");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded, so the second argument must already be in lower case.
bool equalFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

int Decimal128::IsInf() const {
  // The five bits below the sign mark the special values: 0x1E is infinity and 0x1F is NaN.
  if (((h_ >> 58) & 0x1F) != 0x1E) return 0;
  return (h_ >> 63) != 0 ? -1 : 1;
}

std::string Decimal128::String() const {
  uint64_t top = (h_ >> 58) & 0x1F;
  if (top == 0x1F) return "NaN";
  if (top == 0x1E) return (h_ >> 63) != 0 ? "-Infinity" : "Infinity";
  Parts p = split(h_, l_);
  std::string out = p.negative ? "-" : "";
  if (p.coefficient == 0 && p.exp == 0) return out + "0";
  std::string digits = digitsOf(p.coefficient);
  int n = static_cast<int>(digits.size());
  int e = p.exp;
  // The power of ten of the first digit: 123 with exponent 2 gives 4, and prints as 1.23E+4.
  int adjusted = e + n - 1;
  // Plain notation needs no positive exponent and a first digit no further right than the sixth
  // decimal place. So 15 with exponent -1 gives 1.5 and 5 with -3 gives 0.005, but 5 with -7 gives
  // 5E-7. Zeros keep their exponent too: 0 with -2 prints 0.00.
  if (e <= 0 && adjusted >= -6) {
    if (e == 0) {
      out += digits;
    } else if (-e < n) {
      out.append(digits, 0, static_cast<size_t>(n + e));
      out += '.';
      out.append(digits, static_cast<size_t>(n + e), std::string::npos);
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-e - n), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'E';
  // std::to_string supplies the minus sign itself but no plus.
  if (adjusted > 0) out += '+';
  out += std::to_string(adjusted);
  return out;
}

base::Result<Decimal128::BigIntForm> Decimal128::BigIntValue() const {
  if (IsNaN()) return ErrParseNaN();
  switch (IsInf()) {
    case 1:
      return ErrParseInf();
    case -1:
      return ErrParseNegInf();
    default:
      break;
  }
  Parts p = split(h_, l_);
  // An integer has no negative zero, so the sign of -0 is lost here.
  if (p.coefficient == 0 && p.exp == 0) return BigIntForm{};
  auto v = static_cast<BigInt>(p.coefficient);
  return BigIntForm{p.negative ? -v : v, p.exp};
}

std::string Decimal128::MarshalJSON() const { return "\"" + String() + "\""; }

base::Status Decimal128::UnmarshalJSON(std::string_view data) {
  // Only these exact four characters count as null; with spaces around them the input is parsed
  // and then refused as not being a document.
  if (data == "null") return nullptr;
  nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::NewError("invalid JSON: cannot parse Decimal128 input");
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else {
    if (!j.is_object()) return base::NewError("not an extended JSON Decimal128: expected document");
    auto it = j.find("$numberDecimal");
    if (it == j.end()) return base::NewError("not an extended JSON Decimal128: expected key $numberDecimal");
    if (!it->is_string()) return base::NewError("not an extended JSON Decimal128: expected decimal to be string");
    text = it->get<std::string>();
  }
  auto r = ParseDecimal128(text);
  // Only this failure stores NaN; the error returns above leave the old value in place.
  if (!r.ok()) {
    *this = dNaN;
    return r.error();
  }
  *this = *r;
  return nullptr;
}

bool ParseDecimal128FromBigInt(BigInt value, int64_t exp, Decimal128* out) {
  bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the most negative BigInt, whose magnitude has
  // no signed form.
  U128 mag = negative ? static_cast<U128>(0) - static_cast<U128>(value) : static_cast<U128>(value);
  // Zero is the same number at every exponent, so it is moved into range in one step; the loops
  // below would walk there one by one.
  if (mag == 0) {
    if (exp < MinDecimal128Exp) exp = MinDecimal128Exp;
    if (exp > MaxDecimal128Exp) exp = MaxDecimal128Exp;
  }
  // Too large a coefficient may only shed trailing zeros: 10^34 with exponent 0 becomes 10^33 with
  // exponent 1.
  while (mag > kMaxS) {
    if (mag % 10 != 0) return false;
    mag /= 10;
    ++exp;
    if (exp > MaxDecimal128Exp) return false;
  }
  // 100 with exponent -6178 becomes 1 with -6176, while 5 with -6177 is refused.
  while (exp < MinDecimal128Exp) {
    if (mag % 10 != 0) return false;
    mag /= 10;
    ++exp;
  }
  // The opposite move: 1 with exponent 6113 becomes 100 with 6111. The coefficient is at most 34
  // digits before each multiplication, so the product cannot overflow.
  while (exp > MaxDecimal128Exp) {
    mag *= 10;
    if (mag > kMaxS) return false;
    --exp;
  }
  // The exponent is now within -6176 to 6111, so the biased value is 0 to 12287. Its top two bits
  // are then never both set, which keeps the result out of the special patterns and in the layout
  // whose coefficient split reads.
  uint64_t biased = static_cast<uint64_t>(exp + static_cast<int64_t>(kBias)) & 0x3FFF;
  uint64_t h = static_cast<uint64_t>(mag >> 64) | (biased << 49);
  if (negative) h |= uint64_t{1} << 63;
  *out = Decimal128(h, static_cast<uint64_t>(mag));
  return true;
}

base::Result<Decimal128> ParseDecimal128(std::string_view s) {
  if (s.empty()) return parseError(s);

  // [+-]? digits* ( . digits* )? ( [eE] [+-]? digits+ )?
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;

  while (i < s.size() && isDigit(s[i])) ++i;
  size_t intEnd = i;
  size_t fracBegin = i, fracEnd = i;
  if (i < s.size() && s[i] == '.') {
    fracBegin = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fracEnd = i;
  }
  bool hasExp = false;
  size_t expBegin = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t digitsBegin = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    // An e without digits is not consumed, so a text such as 1e falls into the leftover check
    // below and fails.
    if (j > digitsBegin) {
      hasExp = true;
      expBegin = i + 1;
      i = j;
    }
  }
  if (i != s.size()) {
    std::string_view rest = s;
    if (rest[0] == '+' || rest[0] == '-') rest.remove_prefix(1);
    if (equalFold(rest, "nan")) return dNaN;
    if (equalFold(rest, "inf") || equalFold(rest, "infinity")) return s[0] == '-' ? dNegInf : dPosInf;
    return parseError(s);
  }

  int64_t exp = 0;
  if (hasExp) {
    std::string_view e = s.substr(expBegin);
    bool negExp = false;
    if (e[0] == '+' || e[0] == '-') {
      negExp = e[0] == '-';
      e.remove_prefix(1);
    }
    // Accumulate as a negative number so that the most negative int64 is representable.
    int64_t acc = 0;
    for (char c : e) {
      int d = c - '0';
      // Tested before the multiplication, since signed overflow would be undefined.
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) return parseError(s);
      acc = acc * 10 - d;
    }
    if (!negExp) {
      if (acc == std::numeric_limits<int64_t>::min()) return parseError(s);
      acc = -acc;
    }
    exp = acc;
  }
  auto fracDigits = static_cast<int64_t>(fracEnd - fracBegin);
  // Each fractional digit lowers the exponent by one: 1.25E3 becomes 125 with exponent 3 - 2 = 1.
  if (__builtin_sub_overflow(exp, fracDigits, &exp)) return parseError(s);

  std::string joined(s.substr(0, intEnd));
  joined.append(s.substr(fracBegin, fracEnd - fracBegin));
  size_t a = joined.find_first_not_of("-0");
  size_t b = joined.find_last_not_of("-0");
  size_t trimmed = a == std::string::npos ? 0 : b - a + 1;
  if (trimmed > 35) return parseError(s);

  bool negative = false;
  size_t k = 0;
  if (k < joined.size() && (joined[k] == '+' || joined[k] == '-')) {
    negative = joined[k] == '-';
    ++k;
  }
  // Rejects texts without a digit, such as a lone sign or point.
  if (k == joined.size()) return parseError(s);
  // The trimming check above lets trailing zeros of any number through ("1" and 60 zeros is 1E+60): they move
  // into the exponent while the coefficient has more digits than it can hold, so at most 34 digits are ever
  // accumulated and the 128-bit integer cannot overflow. What still has more than 34 digits cannot be held
  // without losing a nonzero digit.
  std::string_view digits = std::string_view(joined).substr(k);
  // For an all-zero text the search finds nothing, and std::min turns that into the full length;
  // the view ends up empty and the value 0.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  while (digits.size() > 34 && digits.back() == '0') {
    digits.remove_suffix(1);
    if (__builtin_add_overflow(exp, 1, &exp)) return parseError(s);
  }
  if (digits.size() > 34) return parseError(s);
  BigInt value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (negative) value = -value;

  Decimal128 d;
  if (!ParseDecimal128FromBigInt(value, exp, &d)) return parseError(s);
  // The integer could not carry the sign of a negative zero, so it is taken from the text and set
  // directly in the high word.
  if (value == 0 && s[0] == '-') {
    auto [h, l] = d.GetBytes();
    d = Decimal128(h | (uint64_t{1} << 63), l);
  }
  return d;
}

}  // namespace quarn::bson::primitive

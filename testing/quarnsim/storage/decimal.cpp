/*
 * Brings decimal128 values, 64-bit integers and doubles to one normal form (kind, sign, digits and
 * the exponent of the first digit), so that numbers of different types compare by value. Decimals
 * are unpacked by decode, and nonzero finite values of each type go through normalise before
 * CompareKeys orders them. The remaining functions convert decimal128 to and from other forms,
 * leaving text to the driver's own type.
 */
#include "testing/quarnsim/storage/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quarn-driver/bson/primitive/decimal128.h"

namespace quarnsim::storage {

namespace {

using U128 = unsigned __int128;

constexpr int kBias = 6176;

struct Parts {
  DecimalKey::Kind kind = DecimalKey::kFinite;
  bool neg = false;
  U128 coef = 0;
  int exp = 0;  // power of ten of the coefficient's last digit
};

// Bits 62 and 61 both set mark the special layouts. Otherwise the 14 bits below the sign are the
// biased exponent, and the low 49 bits of high followed by low are the coefficient: 1 with biased
// exponent 6174 is 1e-2.
Parts decode(uint64_t high, uint64_t low) {
  Parts p;
  p.neg = (high >> 63) != 0;
  if (((high >> 61) & 3) == 3) {
    if (((high >> 58) & 0x1F) == 0x1F) {
      p.kind = DecimalKey::kNaN;
      return p;
    }
    if (((high >> 58) & 0x1F) == 0x1E) {
      p.kind = p.neg ? DecimalKey::kNegInf : DecimalKey::kPosInf;
      return p;
    }
    // The form whose coefficient would exceed 34 digits: always non-canonical, so zero.
    p.exp = static_cast<int>((high >> 47) & 0x3FFF) - kBias;
    p.coef = 0;
    return p;
  }
  p.exp = static_cast<int>((high >> 49) & 0x3FFF) - kBias;
  p.coef = (static_cast<U128>(high & 0x1FFFFFFFFFFFFull) << 64) | low;
  static const U128 kMax = [] {
    U128 m = 1;
    for (int k = 0; k < 34; ++k) m *= 10;
    return m - 1;
  }();
  // The 113 bits can hold more than 34 nines; such a coefficient counts as zero.
  if (p.coef > kMax) p.coef = 0;
  return p;
}

std::string digitsOf(U128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Equal values get equal keys: 1200 with last-digit exponent -2 and 12 with 0 both give digits 12
// and exponent 1. The exponent must be computed after leading zeros are dropped and before
// trailing ones are.
DecimalKey normalise(bool neg, std::string digits, int lastDigitExp) {
  DecimalKey k;
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return k;  // zero: no sign, no digits
  digits.erase(0, first);
  int exponent = lastDigitExp + static_cast<int>(digits.size()) - 1;
  size_t last = digits.find_last_not_of('0');
  digits.erase(last + 1);
  k.neg = neg;
  k.digits = std::move(digits);
  k.exponent = exponent;
  return k;
}

int rank(DecimalKey::Kind k) {
  switch (k) {
    case DecimalKey::kNaN:
      return 0;
    case DecimalKey::kNegInf:
      return 1;
    case DecimalKey::kFinite:
      return 2;
    case DecimalKey::kPosInf:
      return 3;
  }
  return 0;
}

}  // namespace

DecimalKey KeyOfDecimal(uint64_t high, uint64_t low) {
  Parts p = decode(high, low);
  if (p.kind != DecimalKey::kFinite) {
    DecimalKey k;
    k.kind = p.kind;
    return k;
  }
  return normalise(p.neg, digitsOf(p.coef), p.exp);
}

DecimalKey KeyOfInt64(int64_t v) {
  bool neg = v < 0;
  // Widened before negation, because the magnitude of the smallest int64_t does not fit in
  // int64_t.
  U128 mag = neg ? static_cast<U128>(-(static_cast<__int128>(v))) : static_cast<U128>(v);
  return normalise(neg, digitsOf(mag), 0);
}

DecimalKey KeyOfDouble(double v) {
  DecimalKey k;
  if (std::isnan(v)) {
    k.kind = DecimalKey::kNaN;
    return k;
  }
  if (std::isinf(v)) {
    k.kind = v > 0 ? DecimalKey::kPosInf : DecimalKey::kNegInf;
    return k;
  }
  if (v == 0) return k;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16e", v);  // d.dddddddddddddddde±x: 17 significant digits
  std::string_view s(buf);
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  // The printed exponent belongs to the first digit, but normalise takes that of the last: 2.5
  // prints as 17 digits with exponent 0, so -16 is passed.
  return normalise(neg, digits, exp10 - static_cast<int>(digits.size()) + 1);
}

std::strong_ordering CompareKeys(const DecimalKey& a, const DecimalKey& b) {
  if (a.kind != b.kind) return rank(a.kind) <=> rank(b.kind);
  if (a.kind != DecimalKey::kFinite) return std::strong_ordering::equal;
  int signA = a.digits.empty() ? 0 : (a.neg ? -1 : 1);
  int signB = b.digits.empty() ? 0 : (b.neg ? -1 : 1);
  if (signA != signB) return signA <=> signB;
  if (signA == 0) return std::strong_ordering::equal;
  // Both first digits are nonzero, so a larger exponent means a larger magnitude. With equal
  // exponents the digits compare as text: 12 is below 123, as 1.2 is below 1.23.
  std::strong_ordering mag = a.exponent <=> b.exponent;
  if (mag == std::strong_ordering::equal) {
    int c = a.digits.compare(b.digits);
    mag = c <=> 0;
  }
  return signA > 0 ? mag : (0 <=> mag);
}

double DecimalToDouble(uint64_t high, uint64_t low) {
  Parts p = decode(high, low);
  switch (p.kind) {
    case DecimalKey::kNaN:
      return std::nan("");
    case DecimalKey::kNegInf:
      return -HUGE_VAL;
    case DecimalKey::kPosInf:
      return HUGE_VAL;
    case DecimalKey::kFinite:
      break;
  }
  // The text has no decimal point, so strtod does not depend on the locale's one. A negative zero
  // keeps its sign here, unlike in a key.
  std::string text = (p.neg ? "-" : "") + digitsOf(p.coef) + "e" + std::to_string(p.exp);
  return std::strtod(text.c_str(), nullptr);
}

std::string DecimalToString(uint64_t high, uint64_t low) {
  return quarn::bson::primitive::Decimal128(high, low).String();
}

bool DecimalFromString(std::string_view text, uint64_t* high, uint64_t* low) {
  auto d = quarn::bson::primitive::ParseDecimal128(text);
  // On failure the outputs are left untouched.
  if (!d.ok()) return false;
  *high = d->High();
  *low = d->Low();
  return true;
}

void DecimalFromInt64(int64_t v, uint64_t* high, uint64_t* low) {
  bool neg = v < 0;
  // The magnitude fits in the low word, so high carries only the sign and the biased exponent for
  // a power of zero.
  uint64_t mag = neg ? static_cast<uint64_t>(-(static_cast<__int128>(v))) : static_cast<uint64_t>(v);
  *high = (neg ? (1ull << 63) : 0) | (static_cast<uint64_t>(kBias) << 49);
  *low = mag;
}

}  // namespace quarnsim::storage

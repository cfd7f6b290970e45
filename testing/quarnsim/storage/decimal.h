#pragma once
// The little decimal128 arithmetic the server needs: reading the 128-bit form, ordering it against the other
// numeric types, rendering it and building one from an integer or a double. Pure functions; thread-safe.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnsim::storage {

// A number in the form (-1)^neg × digits × 10^(exponent - digits.size() + 1): `digits` has no leading or
// trailing zeros (empty for zero) and `exponent` is the power of ten of its first digit.
struct DecimalKey {
  enum Kind { kNaN, kNegInf, kFinite, kPosInf } kind = kFinite;
  bool neg = false;
  std::string digits;
  int exponent = 0;
};

DecimalKey KeyOfDecimal(uint64_t high, uint64_t low);
DecimalKey KeyOfInt64(int64_t v);
// Exact for doubles up to 17 significant digits (what round-trips); NaN and infinities map to their kinds.
DecimalKey KeyOfDouble(double v);
// NaN sorts first and equals NaN; -0 equals 0.
std::strong_ordering CompareKeys(const DecimalKey& a, const DecimalKey& b);

double DecimalToDouble(uint64_t high, uint64_t low);
// The canonical text ("1.5", "1E+3", "-0", "NaN", "Infinity").
std::string DecimalToString(uint64_t high, uint64_t low);
// Parses the usual decimal texts (up to 34 significant digits; "NaN", "Infinity", "-Infinity"); false when
// the text is not one. Writes {low, high}.
bool DecimalFromString(std::string_view text, uint64_t* high, uint64_t* low);
void DecimalFromInt64(int64_t v, uint64_t* high, uint64_t* low);

}  // namespace quarnsim::storage

#pragma once
// Decimal128: the BSON 128-bit decimal (binary-integer significand), kept as its two 64-bit words.
// Plain immutable value; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quarn::bson::primitive {

// The integer half of a decimal's (integer, exponent) form. Coefficients have at most 113 bits and parsed
// texts at most 35 digits, so a signed 128-bit integer holds every value the conversions meet.
using BigInt = __int128;

inline constexpr int MinDecimal128Exp = -6176;
inline constexpr int MaxDecimal128Exp = 6111;

const base::Error& ErrParseNaN();
const base::Error& ErrParseInf();
const base::Error& ErrParseNegInf();

class Decimal128 {
 public:
  constexpr Decimal128() = default;
  // From the high and the low word, as read from a document.
  constexpr Decimal128(uint64_t h, uint64_t l) : h_(h), l_(l) {}

  // (high, low)
  std::pair<uint64_t, uint64_t> GetBytes() const { return {h_, l_}; }
  uint64_t High() const { return h_; }
  uint64_t Low() const { return l_; }

  // Canonical text: "1.5", "1E+2", "-0", "NaN", "-Infinity", ...
  std::string String() const;

  struct BigIntForm {
    BigInt value = 0;
    int exp = 0;
  };
  // The value as integer × 10^exp; ErrParseNaN / ErrParseInf / ErrParseNegInf for the special values.
  base::Result<BigIntForm> BigIntValue() const;

  bool IsNaN() const { return ((h_ >> 58) & 0x1F) == 0x1F; }
  // 1 for +Infinity, -1 for -Infinity, 0 otherwise.
  int IsInf() const;
  // True only for two zero words (zero with the smallest exponent).
  bool IsZero() const { return h_ == 0 && l_ == 0; }

  std::string MarshalJSON() const;
  // null leaves the value unchanged; a JSON string or {"$numberDecimal": "..."} is parsed, and a text that
  // fails to parse leaves NaN behind together with the parse error.
  base::Status UnmarshalJSON(std::string_view data);

  friend bool operator==(const Decimal128&, const Decimal128&) = default;

 private:
  uint64_t h_ = 0;
  uint64_t l_ = 0;
};

inline Decimal128 NewDecimal128(uint64_t h, uint64_t l) { return Decimal128(h, l); }

// Parses the canonical and the usual decimal texts exactly; never rounds. Failure: "cannot parse %q as a
// decimal128".
base::Result<Decimal128> ParseDecimal128(std::string_view s);
// Integer × 10^exp as a decimal, without losing any nonzero digit; nullopt-like false when it cannot.
bool ParseDecimal128FromBigInt(BigInt value, int64_t exp, Decimal128* out);

}  // namespace quarn::bson::primitive

#pragma once
// Reading numbers from text: decimal integers, decimal floating-point numbers and unsigned integers in a
// given base, with a plain error that names the text and says whether its syntax was wrong or its value out
// of range. Pure functions; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

class NumberError final : public ErrorBase {
 public:
  enum class Reason { kSyntax, kRange };
  NumberError(std::string_view text, Reason reason) : text_(text), reason_(reason) {}
  // cannot read "<text>" as a number: invalid syntax | value out of range
  std::string Message() const override;
  const std::string& Text() const { return text_; }
  Reason WhatFailed() const { return reason_; }

 private:
  std::string text_;
  Reason reason_;
};

// A signed decimal integer: an optional "+" or "-", then one or more ASCII digits, nothing else.
Result<int64_t> ParseInt64(std::string_view text);

// An unsigned integer in base 2 to 36 (digits and letters of either case), one or more digits, no sign, no
// prefix; values of more than `bits` bits are out of range.
Result<uint64_t> ParseUint(std::string_view text, int base, int bits);

// A decimal floating-point number: optional sign, digits with an optional fraction (at least one digit in
// all), an optional exponent; rounded to the nearest double. A value beyond the largest double is out of
// range; one too small for the smallest denormal reads as a zero of its sign. Other spellings (hexadecimal,
// infinity, NaN) are syntax errors.
Result<double> ParseFloat64(std::string_view text);

}  // namespace base

/*
 * Provides a unit conversion that clamps on overflow instead of wrapping, and a full copy of the
 * hidden values.
 */
#include "kelvane/runtime/flagvalues/flagvalues.h"

#include <limits>

namespace kelvane::flagvalues {

std::chrono::nanoseconds SaturatingDuration(int64_t count, int64_t nanosPerUnit) {
  int64_t out = 0;
  if (__builtin_mul_overflow(count, nanosPerUnit, &out)) {
    // The sign of count alone picks the limit, which presumes a positive nanosPerUnit.
    out = count < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(out);
}

HiddenFlagValues HiddenFlagValues::DeepCopy() const { return *this; }

}  // namespace kelvane::flagvalues

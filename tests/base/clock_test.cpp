/*
 * Checks that the conversion accepts seconds up to and including a limit on either side of zero,
 * and returns an empty optional beyond it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

TEST(WallTimeFromUnixSeconds, RefusesTimesBeyondTheClocksRange) {
  // This is 8589934592, below the roughly 9223372036 seconds that signed 64-bit nanoseconds can
  // hold.
  constexpr int64_t kLimit = int64_t{1} << 33;
  struct Case {
    int64_t seconds;
    bool held;
  };
  for (const Case& c : std::vector<Case>{
           {0, true},
           {1700000000, true},
           {kLimit, true},
           {-kLimit, true},
           {kLimit + 1, false},
           {-kLimit - 1, false},
           {9300000000, false},  // past the last second the clock's nanoseconds can hold
           {std::numeric_limits<int64_t>::max(), false},
           {std::numeric_limits<int64_t>::min(), false},
       }) {
    std::optional<WallTime> t = WallTimeFromUnixSeconds(c.seconds);
    ASSERT_EQ(t.has_value(), c.held) << c.seconds;
    if (t) {
      // Converting back shows that an accepted time was not altered.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), c.seconds);
    }
  }
}

}  // namespace
}  // namespace base

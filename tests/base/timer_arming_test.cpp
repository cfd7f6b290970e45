/*
 * Checks that a timer whose moment passes while it is being armed is reported as passed rather
 * than left to sleep. The clock used here can jump ahead during arming; the first test tries the
 * helper directly, the others go through a context deadline and two kinds of wait built on the
 * same idea.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/jump_clock.h"
#include "base/wait_any.h"

namespace base::timer_arming_test {
namespace {

using namespace std::chrono_literals;

TEST(AfterFuncUnlessPassed, SchedulesOnlyForAMomentStillAhead) {
  // With 5s to go, a jump of 4s leaves 1s and the timer is kept; a jump of 5s reaches the moment
  // exactly, which already counts as passed.
  const struct {
    const char* name;
    Duration in, jump;
    bool scheduled;
  } cases[] = {
      {"ahead", 5s, 0s, true},
      {"ahead by the jump's length", 5s, 4s, true},
      {"passed before the call", 0s, 0s, false},
      {"reached while arming", 5s, 5s, false},
      {"passed while arming", 5s, 10s, false},
  };
  for (const auto& c : cases) {
    testing::JumpsWhenArming clock;
    clock.JumpOnArming(c.in, c.jump);
    const TimePoint when = clock.Now() + c.in;
    int calls = 0;
    std::unique_ptr<Timer> timer = AfterFuncUnlessPassed(clock, when, [&calls] { ++calls; });
    EXPECT_EQ(timer != nullptr, c.scheduled) << c.name;
    EXPECT_EQ(clock.fake.PendingTimers(), c.scheduled ? 1u : 0u) << c.name;
    // An hour is beyond each row's moment, so a timer wrongly left behind would show up as a call.
    clock.fake.Advance(1h);
    EXPECT_EQ(calls, c.scheduled ? 1 : 0) << c.name;
  }
}

TEST(AfterFuncUnlessPassed, DeadlinePassedWhileArmingEndsTheContextAtOnce) {
  testing::JumpsWhenArming clock;
  clock.JumpOnArming(5s, 10s);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 5s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
}

// Without the second look at the clock, each of these waits would sleep for good.
TEST(AfterFuncUnlessPassed, WaitsWhoseTimePassedWhileArmingReturn) {
  {
    testing::JumpsWhenArming clock;
    clock.JumpOnArming(5s, 10s);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    EXPECT_FALSE(ctx.WaitDoneFor(5s));
  }
  {
    testing::JumpsWhenArming clock;
    clock.JumpOnArming(5s, 10s);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    EXPECT_EQ(WaitAnyUntil({ctx}, clock, clock.Now() + 5s), kWaitTimedOut);
  }
}

}  // namespace
}  // namespace base::timer_arming_test

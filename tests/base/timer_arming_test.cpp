#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "base/wait_any.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A fake clock that moves forward by `jump` just before its first timer is armed: the moment in which another
// thread may advance the clock between a wait's look at the time and the arming of its timer. A timer armed
// for a moment already gone then fires only on the next move, which in these tests never comes.
class JumpsBeforeArming final : public Clock {
 public:
  explicit JumpsBeforeArming(Duration jump) : jump_(jump) {}
  TimePoint Now() const override { return fake.Now(); }
  WallTime WallNow() const override { return fake.WallNow(); }
  std::unique_ptr<Timer> AfterFunc(TimePoint when, std::function<void()> fn) override {
    if (!jumped_) {
      jumped_ = true;
      fake.Advance(jump_);
    }
    return fake.AfterFunc(when, std::move(fn));
  }

  FakeClock fake;

 private:
  const Duration jump_;
  bool jumped_ = false;
};

TEST(AfterFuncUnlessPassed, SchedulesOnlyForAMomentStillAhead) {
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
    JumpsBeforeArming clock(c.jump);
    const TimePoint when = clock.Now() + c.in;
    int calls = 0;
    std::unique_ptr<Timer> timer = AfterFuncUnlessPassed(clock, when, [&calls] { ++calls; });
    EXPECT_EQ(timer != nullptr, c.scheduled) << c.name;
    EXPECT_EQ(clock.fake.PendingTimers(), c.scheduled ? 1u : 0u) << c.name;
    clock.fake.Advance(1h);
    EXPECT_EQ(calls, c.scheduled ? 1 : 0) << c.name;
  }
}

TEST(AfterFuncUnlessPassed, DeadlinePassedWhileArmingEndsTheContextAtOnce) {
  JumpsBeforeArming clock(10s);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 5s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
}

// Without the second look at the clock, each of these waits would sleep for good.
TEST(AfterFuncUnlessPassed, WaitsWhoseTimePassedWhileArmingReturn) {
  {
    JumpsBeforeArming clock(10s);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    EXPECT_FALSE(ctx.WaitDoneFor(5s));
  }
  {
    JumpsBeforeArming clock(10s);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    EXPECT_EQ(WaitAnyUntil({ctx}, clock, clock.Now() + 5s), kWaitTimedOut);
  }
}

}  // namespace
}  // namespace base

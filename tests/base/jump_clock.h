#pragma once
// A fake clock that can move forward by itself just before it arms a timer: the moment in which another
// thread may advance the clock between a wait's look at the time and the arming of its timer. A timer armed
// for a moment already gone fires only on the clock's next move.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fake_clock.h"

namespace base::testing {

class JumpsWhenArming final : public base::Clock {
 public:
  base::TimePoint Now() const override { return fake.Now(); }
  base::WallTime WallNow() const override { return fake.WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    ++arms_;
    std::optional<base::Duration> jump;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (jump_ && when - fake.Now() == ahead_) jump = std::exchange(jump_, std::nullopt);
    }
    if (jump) fake.Advance(*jump);
    return fake.AfterFunc(when, std::move(fn));
  }

  // The next timer armed `ahead` of the clock's time makes the clock move forward by `jump` first.
  void JumpOnArming(base::Duration ahead, base::Duration jump) {
    std::lock_guard<std::mutex> lk(mu_);
    ahead_ = ahead;
    jump_ = jump;
  }
  int Arms() const { return arms_.load(); }

  base::FakeClock fake;

 private:
  std::mutex mu_;
  base::Duration ahead_{};
  std::optional<base::Duration> jump_;
  std::atomic<int> arms_{0};
};

}  // namespace base::testing

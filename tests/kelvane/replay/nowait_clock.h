#pragma once
// The real clock, except that waits passed to Sleep (the retry loop's back-off) end at once.
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace kelvane::replay::testing {

class NoWaitClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::SystemClock().Now(); }
  base::WallTime WallNow() const override { return base::SystemClock().WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::TimePoint when, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(when, std::move(fn));
  }
  base::Status Sleep(const base::Context& ctx, base::Duration) override {
    if (base::Error err = ctx.Err()) return err;
    return nullptr;
  }
};

inline NoWaitClock& NoWait() {
  static NoWaitClock c;
  return c;
}

}  // namespace kelvane::replay::testing

/*
 * Keeps simulated time and a map of pending timers ordered by due time, then by creation. Advance
 * takes due timers out one by one and runs their functions on the calling thread with mu_
 * released, so these may use the clock again. AfterFunc and Advance signal cv_, on which stop and
 * BlockUntilPendingTimers wait. advanceMu_ is taken before mu_.
 */
#include "base/fake_clock.h"

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, Key key) : clock_(clock), key_(key) {}
  // Waits for the call to finish when it is running on another thread, so what it captured may be freed after.
  bool Stop() override { return clock_->stop(key_); }

 private:
  FakeClock* clock_;
  Key key_;
};

FakeClock::FakeClock()
    : now_(TimePoint() + std::chrono::hours(1)),
      wallBase_(WallTime() + std::chrono::seconds(1767225600)),  // 2026-01-01T00:00:00Z
      steadyBase_(now_) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  MutexLock lk(mu_);
  return wallBase_ + std::chrono::duration_cast<WallTime::duration>(now_ - steadyBase_);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(TimePoint when, std::function<void()> fn) {
  MutexLock lk(mu_);
  // The growing seq_ keeps keys distinct, so timers due at the same moment fire in creation order.
  Key key{when, ++seq_};
  timers_.emplace(key, std::move(fn));
  cv_.NotifyAll();
  return std::make_unique<FakeTimer>(this, key);
}

bool FakeClock::stop(const Key& key) {
  MutexLock lk(mu_);
  if (timers_.erase(key) > 0) return true;
  // A function that stops its own timer must not wait for itself to end.
  if (runner_ != std::this_thread::get_id()) {
    while (running_ && runningKey_ == key) cv_.Wait(mu_);
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::recursive_mutex> serial(advanceMu_);
  MutexLock lk(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > target) break;
    // A timer set in the past fires without moving time back.
    if (it->first.first > now_) now_ = it->first.first;
    std::function<void()> fn = std::move(it->second);
    running_ = true;
    runningKey_ = it->first;
    runner_ = std::this_thread::get_id();
    timers_.erase(it);
    lk.Unlock();
    fn();
    // Frees the captures before running_ is cleared, since a Stop that waits promises they are no
    // longer in use.
    fn = nullptr;
    lk.Lock();
    running_ = false;
    runner_ = std::thread::id();
    cv_.NotifyAll();
  }
  // A timer may have advanced further: Advance(5s) with a nested Advance(10s) at 2s ends at 12s,
  // not 5s.
  if (target > now_) now_ = target;
}

void FakeClock::SetAutoAdvance(bool on) {
  MutexLock lk(mu_);
  autoAdvance_ = on;
}

size_t FakeClock::PendingTimers() const {
  MutexLock lk(mu_);
  return timers_.size();
}

void FakeClock::BlockUntilPendingTimers(size_t n) const {
  MutexLock lk(mu_);
  while (timers_.size() < n) cv_.Wait(mu_);
}

Duration FakeClock::Slept() const {
  MutexLock lk(mu_);
  return slept_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) {
  bool autoAdvance;
  {
    MutexLock lk(mu_);
    autoAdvance = autoAdvance_;
  }
  if (!autoAdvance) return Clock::Sleep(ctx, d);
  if (Error err = ctx.Err()) return err;
  if (d > Duration::zero()) {
    {
      MutexLock lk(mu_);
      slept_ += d;
    }
    Advance(d);
  }
  // A timer run by Advance may have cancelled ctx.
  return ctx.Err();
}

}  // namespace base

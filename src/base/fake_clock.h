#pragma once
// A manual clock for tests: time moves only through Advance (or through Sleep when auto-advance is on), and
// timers fire on the thread that moves it, in time order. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"

namespace base {

class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::unique_ptr<Timer> AfterFunc(TimePoint when, std::function<void()> fn) override;
  // With auto-advance on, moves time forward by d at once (firing due timers) instead of waiting.
  Status Sleep(const Context& ctx, Duration d) override;

  // Moves time forward by d, running every timer that falls due, each with Now() at its due time.
  void Advance(Duration d);
  // Sleep advances the clock itself instead of waiting for another thread to do it.
  void SetAutoAdvance(bool on);
  // Number of timers that have not fired or been stopped.
  size_t PendingTimers() const;
  // Blocks until at least n timers are pending (another thread is about to wait on this clock).
  void BlockUntilPendingTimers(size_t n) const;
  // Total time moved forward by Sleep in auto-advance mode.
  Duration Slept() const;

 private:
  class FakeTimer;
  using Key = std::pair<TimePoint, uint64_t>;
  bool stop(const Key& key);

  // One Advance at a time (a timer may itself advance the clock, hence recursive); it guards no data.
  std::recursive_mutex advanceMu_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  TimePoint now_ GUARDED_BY(mu_);
  const WallTime wallBase_;
  const TimePoint steadyBase_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<Key, std::function<void()>> timers_ GUARDED_BY(mu_);
  // The timer whose function is running, so Stop from another thread can wait for it.
  bool running_ GUARDED_BY(mu_) = false;
  Key runningKey_ GUARDED_BY(mu_){};
  std::thread::id runner_ GUARDED_BY(mu_){};
  bool autoAdvance_ GUARDED_BY(mu_) = false;
  Duration slept_ GUARDED_BY(mu_){0};
};

}  // namespace base

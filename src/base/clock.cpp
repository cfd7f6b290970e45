#include "base/clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace base {

Status Clock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  auto [timed, cancel] = WithTimeout(ctx, d);
  timed.WaitDone();
  cancel();
  return ctx.Err();
}

namespace {

// One thread serves every timer of the real clock; it starts with the first timer and lives as long as the
// process (it is never joined, so it must not be destroyed at exit while timers may still be scheduled).
class TimerQueue {
 public:
  using Key = std::pair<TimePoint, uint64_t>;

  Key Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    Key key{when, ++seq_};
    bool first = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(fn));
    if (first) cv_.notify_one();
    return key;
  }

  bool Remove(const Key& key) {
    std::lock_guard<std::mutex> lk(mu_);
    return timers_.erase(key) > 0;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = timers_.begin();
      if (SteadyClock::now() < it->first.first) {
        // A copy: the wait reads the time again after waking, when the timer may have been removed.
        const TimePoint due = it->first.first;
        cv_.wait_until(lk, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      timers_.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

TimerQueue& Queue() {
  static TimerQueue* q = new TimerQueue();  // never destroyed: its thread may outlive static destruction
  return *q;
}

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(TimerQueue::Key key) : key_(key) {}
  bool Stop() override { return Queue().Remove(key_); }

 private:
  TimerQueue::Key key_;
};

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return SteadyClock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(TimePoint when, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(Queue().Add(when, std::move(fn)));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace base

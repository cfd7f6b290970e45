#include "base/clock.h"

#include <cstdint>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace base {

std::optional<WallTime> WallTimeFromUnixSeconds(int64_t seconds) {
  constexpr int64_t kLimit = int64_t{1} << 33;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return WallTime(std::chrono::seconds(seconds));
}

Status Clock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  auto [timed, cancel] = WithTimeout(ctx, d);
  timed.WaitDone();
  cancel();
  return ctx.Err();
}

std::unique_ptr<Timer> AfterFuncUnlessPassed(Clock& clock, TimePoint when, std::function<void()> fn) {
  if (clock.Now() >= when) return nullptr;
  std::unique_ptr<Timer> timer = clock.AfterFunc(when, std::move(fn));
  // A timer that could not be stopped has run or is running: the caller gets its call after all.
  if (clock.Now() >= when && timer->Stop()) return nullptr;
  return timer;
}

namespace {

// One thread serves every timer of the real clock. It starts with the first timer and is joined when the
// process exits normally (static destruction), so it never outlives the process's other objects unseen. The
// queue itself is never destroyed: a static destroyed later may still stop or add a timer; once the thread
// has been joined such a timer simply never fires, which only matters while the process ends.
class TimerQueue {
 public:
  using Key = std::pair<TimePoint, uint64_t>;

  Key Add(TimePoint when, std::function<void()> fn) {
    MutexLock lk(mu_);
    if (!started_ && !stopped_) {
      started_ = true;
      thread_ = Thread("clock-timer", [this] { run(); });
    }
    Key key{when, ++seq_};
    bool first = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(fn));
    if (first) cv_.NotifyOne();
    return key;
  }

  bool Remove(const Key& key) {
    MutexLock lk(mu_);
    return timers_.erase(key) > 0;
  }

  // Ends the thread after the call it may be running, and joins it. Timers still pending are dropped.
  void Shutdown() {
    Thread t;
    {
      MutexLock lk(mu_);
      stopped_ = true;
      cv_.NotifyAll();
      // exit() called from a timer's own call cannot join its own thread; the run loop ends on return.
      if (runner_ == std::this_thread::get_id()) return;
      t = std::move(thread_);
    }
    t.Join();
    std::map<Key, std::function<void()>> dropped;
    MutexLock lk(mu_);
    dropped.swap(timers_);
    lk.Unlock();  // captures are released outside the lock
  }

 private:
  void run() {
    MutexLock lk(mu_);
    runner_ = std::this_thread::get_id();
    while (!stopped_) {
      if (timers_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = timers_.begin();
      if (SteadyClock::now() < it->first.first) {
        // A copy: the wait reads the time again after waking, when the timer may have been removed.
        const TimePoint due = it->first.first;
        cv_.WaitUntil(mu_, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      timers_.erase(it);
      lk.Unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::function<void()>> timers_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  Thread thread_ GUARDED_BY(mu_);
  std::thread::id runner_ GUARDED_BY(mu_);
};

TimerQueue& Queue() {
  static TimerQueue* q = new TimerQueue();  // never destroyed, see above
  // Joins the thread at exit; constructed after q, so destroyed before anything constructed earlier.
  static struct Joiner {
    ~Joiner() { q->Shutdown(); }
  } joiner;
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

#pragma once
// Clocks: the steady clock for durations and deadlines, the system clock for timestamps, and timers that run a
// function once at a steady time. Every time-dependent component takes a Clock so tests can substitute
// FakeClock (base/fake_clock.h) and never wait for real seconds. Implementations are thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace base {

class Context;

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using WallTime = std::chrono::system_clock::time_point;

// The wall time `seconds` after the Unix epoch, or nothing when it lies more than 2^33 seconds (about 272 years)
// from 1970. Times read from outside come through here: the clock's nanoseconds overflow a little past that, and
// the margin leaves room for the offsets (time zones, fractions, expiry windows) applied afterwards.
std::optional<WallTime> WallTimeFromUnixSeconds(int64_t seconds);

// A pending call scheduled with Clock::AfterFunc. Destroying it does not stop it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when it did so. Never waits for a call that is running on
  // another thread to finish unless the clock documents otherwise.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Steady time, for durations and deadlines.
  virtual TimePoint Now() const = 0;
  // Wall time, for timestamps.
  virtual WallTime WallNow() const = 0;
  // Runs fn once, on a thread of the clock's choosing, at or after `when`. fn must be quick and must not throw.
  virtual std::unique_ptr<Timer> AfterFunc(TimePoint when, std::function<void()> fn) = 0;
  // Waits for d or until ctx is done; returns ctx's error if ctx ended first, nil otherwise.
  virtual Status Sleep(const Context& ctx, Duration d);
};

// The process's real clock. Its timers run on one shared background thread.
Clock& SystemClock();

// clock.AfterFunc(when, fn), unless `when` has passed: then nothing is scheduled and the result is null. The time
// is looked at again once the timer is armed, because a clock moved past `when` in between (a fake clock advanced
// by another thread) may not fire a timer set for a moment already gone until it moves again.
std::unique_ptr<Timer> AfterFuncUnlessPassed(Clock& clock, TimePoint when, std::function<void()> fn);

}  // namespace base

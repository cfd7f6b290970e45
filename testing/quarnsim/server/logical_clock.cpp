/*
 * Keeps one timestamp under a lock and moves it only forward, from the wall clock, from writes or
 * from a time passed in.
 */
#include "testing/quarnsim/server/logical_clock.h"

#include <chrono>

namespace quarnsim::server {

uint32_t LogicalClock::SystemSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

LogicalClock::LogicalClock() : LogicalClock(SystemSeconds) {}

LogicalClock::LogicalClock(WallSeconds wall) : wall_(std::move(wall)) {}

Timestamp LogicalClock::Now() {
  base::MutexLock lock(mu_);
  // Stored, so repeated reads agree until something advances the clock.
  if (last_ == Timestamp{}) last_ = Timestamp{wall_(), 1};
  return last_;
}

Timestamp LogicalClock::Tick() {
  base::MutexLock lock(mu_);
  uint32_t wall = wall_();
  if (wall > last_.t) {
    last_ = Timestamp{wall, 1};
  } else if (last_.i == UINT32_MAX) {
    // From {100, 7}, a wall of 100 or 99 gives {100, 8}; a full increment carries into {101, 1}.
    last_ = Timestamp{last_.t + 1, 1};
  } else {
    ++last_.i;
  }
  return last_;
}

void LogicalClock::AdvanceToWall() {
  base::MutexLock lock(mu_);
  uint32_t wall = wall_();
  if (wall > last_.t) last_ = Timestamp{wall, 1};
}

void LogicalClock::Advance(Timestamp ts) {
  base::MutexLock lock(mu_);
  if (ts > last_) last_ = ts;
}

}  // namespace quarnsim::server

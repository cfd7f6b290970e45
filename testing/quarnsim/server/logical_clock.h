#pragma once
// The server's logical clock: a BSON Timestamp (seconds, increment) that every write advances and that every
// reply reports as "$clusterTime.clusterTime" and "operationTime". Thread-safe.
#include <compare>
#include <cstdint>
#include <functional>

#include "base/mutex.h"

namespace quarnsim::server {

struct Timestamp {
  uint32_t t = 0;  // seconds since the Unix epoch
  uint32_t i = 0;  // increment within that second
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

class LogicalClock {
 public:
  // Wall-clock seconds since the Unix epoch; injectable so tests control time.
  using WallSeconds = std::function<uint32_t()>;

  // The system clock's seconds since the Unix epoch.
  static uint32_t SystemSeconds();

  LogicalClock();
  explicit LogicalClock(WallSeconds wall);

  // The current time, without advancing it. Before the first tick: {wall seconds, 1}, so that a fresh
  // server already reports a non-zero time.
  Timestamp Now();
  // Advances the clock for one write and returns the write's time: {wall, 1} when the wall clock has
  // passed the last time's seconds, else {last seconds, last increment + 1}. Strictly increasing.
  Timestamp Tick();
  // When the wall clock has passed the last time's seconds, moves to {wall seconds, 1} without a write (a
  // server's periodic no-op write); otherwise leaves the clock alone.
  void AdvanceToWall();
  // The wall clock's seconds now (the injected clock's in tests), for expiry checks.
  uint32_t WallNow() const { return wall_(); }
  // Moves the clock forward to at least `ts` (gossip from a client); never backwards.
  void Advance(Timestamp ts);

 private:
  base::Mutex mu_;
  WallSeconds wall_;
  Timestamp last_ GUARDED_BY(mu_);
};

}  // namespace quarnsim::server

#pragma once
// Recent durations of timed database operations, four statistics shared by every context derived from one
// root. Thread-safe: each statistic has its own lock.
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::opcontext {

// Samples older than this are dropped when read.
inline constexpr base::Duration OpTimeStatsWindowSize = std::chrono::seconds(30);

struct durationTs {
  std::chrono::nanoseconds duration{0};
  base::TimePoint ts;
};

class OpTimeStat : public logger::LogObject {
 public:
  explicit OpTimeStat(base::Clock& clock) : clock_(&clock) {}

  // Appends a sample stamped now; stale samples are left for the readers to drop.
  void UpdateWithNewOperationDuration(std::chrono::nanoseconds d);
  // (average, maximum) of the fresh samples; (0, 0) when there are none.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> AvgAndMaxDuration();
  int NumOperations();
  // "averageDurationMs", "maximumDurationMs" (texts with two decimals) and "numOperations"; nothing
  // when no fresh sample is left.
  void MarshalLogObject(logger::Event& e) const override;

 private:
  // Drops samples not strictly newer than now minus the window. The lock must be held.
  void dropStale() const REQUIRES(opTimeStatsLock_);
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> avgAndMaxLocked() const REQUIRES(opTimeStatsLock_);

  base::Clock* clock_;
  mutable base::Mutex opTimeStatsLock_;
  mutable std::vector<durationTs> durations_ GUARDED_BY(opTimeStatsLock_);
};

struct OpTimeStats {
  explicit OpTimeStats(base::Clock& clock)
      : CollectionCopySourceReadOpTimeStats(clock),
        CollectionCopyDestinationWriteOpTimeStats(clock),
        CEASourceReadOpTimeStats(clock),
        CEADestinationWriteOpTimeStats(clock) {}
  OpTimeStat CollectionCopySourceReadOpTimeStats;
  OpTimeStat CollectionCopyDestinationWriteOpTimeStats;
  OpTimeStat CEASourceReadOpTimeStats;
  OpTimeStat CEADestinationWriteOpTimeStats;
};

// "1500.00" for one and a half seconds.
std::string FormatMilliseconds(std::chrono::nanoseconds d);

}  // namespace kelvane::opcontext

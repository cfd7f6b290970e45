/*
 * Reports the average, maximum and number of recent operation durations over a sliding time
 * window. Recording only appends a sample; the reading methods first drop samples that have left
 * the window and then compute from the rest. One mutex guards the list, and the private helpers
 * expect their caller to hold it already.
 */
#include "kelvane/runtime/opcontext/op_time_stats.h"

#include <fmt/format.h>

#include "base/mutex.h"

namespace kelvane::opcontext {

void OpTimeStat::UpdateWithNewOperationDuration(std::chrono::nanoseconds d) {
  base::MutexLock lock(opTimeStatsLock_);
  // The time is taken under the lock, so samples are appended in the time order that dropStale
  // relies on.
  durations_.push_back(durationTs{d, clock_->Now()});
}

void OpTimeStat::dropStale() const {
  // A sample stamped exactly at the cutoff counts as stale. The scan stops at the first fresh one,
  // since those behind it are newer.
  const base::TimePoint cutoff = clock_->Now() - OpTimeStatsWindowSize;
  size_t firstFresh = 0;
  while (firstFresh < durations_.size() && !(durations_[firstFresh].ts > cutoff)) ++firstFresh;
  durations_.erase(durations_.begin(), durations_.begin() + static_cast<std::ptrdiff_t>(firstFresh));
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> OpTimeStat::avgAndMaxLocked() const {
  // Also keeps the average below from dividing by zero.
  if (durations_.empty()) return {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
  std::chrono::nanoseconds sum{0}, max{0};
  for (const durationTs& s : durations_) {
    sum += s.duration;
    if (s.duration > max) max = s.duration;
  }
  // Whole nanoseconds, remainder discarded.
  return {sum / static_cast<int64_t>(durations_.size()), max};
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> OpTimeStat::AvgAndMaxDuration() {
  base::MutexLock lock(opTimeStatsLock_);
  dropStale();
  return avgAndMaxLocked();
}

int OpTimeStat::NumOperations() {
  base::MutexLock lock(opTimeStatsLock_);
  dropStale();
  return static_cast<int>(durations_.size());
}

// For example, 1234567890 ns splits into 1 s and 0.23456789 s and is printed as "1234.57".
std::string FormatMilliseconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Whole seconds, then the fraction: long durations keep their nanoseconds.
  const double seconds = static_cast<double>(ns / 1000000000) +  // NOLINT(bugprone-integer-division)
                         static_cast<double>(ns % 1000000000) / 1e9;
  return fmt::format("{:.2f}", seconds * 1000);
}

void OpTimeStat::MarshalLogObject(logger::Event& e) const {
  base::MutexLock lock(opTimeStatsLock_);
  dropStale();
  // With no recent samples the log object gets no fields at all, not zeros.
  if (durations_.empty()) return;
  auto [avg, max] = avgAndMaxLocked();
  e.Str("averageDurationMs", FormatMilliseconds(avg))
      .Str("maximumDurationMs", FormatMilliseconds(max))
      .Int("numOperations", static_cast<int>(durations_.size()));
}

}  // namespace kelvane::opcontext

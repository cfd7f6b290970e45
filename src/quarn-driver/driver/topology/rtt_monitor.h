#pragma once
// The round-trip-time statistics of one server: a ring of recent samples with their minimum and 90th
// percentile, an exponentially weighted average, and, once heartbeats stream, a thread of its own that keeps
// a second connection and times a hello on it every interval.
//
// Thread safety: every operation may be called from any thread; readers see the statistics of one complete
// sample. connect and disconnect are serialised.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/rtt_monitor.h"
#include "quarn-driver/driver/topology/connection.h"

namespace quarn::driver::topology {

inline constexpr size_t minSamples = 10;
inline constexpr size_t maxSamples = 500;

// A ticker's schedule: ticks at origin + k * period; a tick nobody has taken stays pending (one at most), the
// ones after it are dropped.
class tickSchedule {
 public:
  tickSchedule(base::TimePoint origin, nanoseconds period) : origin_(origin), period_(period), next_(origin + period) {}
  base::TimePoint next() const { return next_; }
  bool pending(base::TimePoint now) const { return now >= next_; }
  // Takes the pending tick: the next one is the first scheduled after now.
  void take(base::TimePoint now) { next_ = origin_ + ((now - origin_) / period_ + 1) * period_; }

 private:
  base::TimePoint origin_;
  nanoseconds period_;
  base::TimePoint next_;
};

// The operation the monitor times on its connection: runs one hello on it.
using rttOperationFn = std::function<base::Status(const base::Context&, driver::Connection&)>;

struct rttConfig {
  nanoseconds interval{0};
  nanoseconds timeout{0};  // 0: the connection's connect timeout
  nanoseconds minRTTWindow{0};
  std::function<std::shared_ptr<connection>()> createConnectionFn;
  rttOperationFn createOperationFn;
  base::Clock* clock = &base::SystemClock();  // the ticker and the samples' durations
};

// "RTT monitor interval must be greater than 0"
const base::Error& errRTTIntervalNotPositive();

class rttMonitor final : public driver::RTTMonitor {
 public:
  // Fails with errRTTIntervalNotPositive when the interval is 0 or negative.
  static base::Result<std::unique_ptr<rttMonitor>> newRTTMonitor(rttConfig cfg);
  ~rttMonitor() override;
  rttMonitor(const rttMonitor&) = delete;
  rttMonitor& operator=(const rttMonitor&) = delete;

  void connect();
  // Stops the monitor's thread and waits for it; returns at once when it was never started.
  void disconnect();

  void addSample(nanoseconds rtt);
  void reset();

  nanoseconds EWMA() const override;
  nanoseconds Min() const override;
  nanoseconds P90() const override;
  // "network round-trip time stats: avg: …, min: …, 90th pct: …, stddev: …"
  std::string Stats() const override;

  size_t slots() const { return slots_; }

 private:
  explicit rttMonitor(rttConfig cfg);
  void start();
  // Times hellos on conn every interval until one fails or the monitor stops.
  void runHellos(connection& conn);

  const size_t slots_;
  mutable base::SharedMutex mu_;
  base::Mutex connMu_;
  std::vector<nanoseconds> samples_ GUARDED_BY(mu_);
  size_t offset_ GUARDED_BY(mu_) = 0;
  nanoseconds minRTT_ GUARDED_BY(mu_){0};
  nanoseconds rtt90_ GUARDED_BY(mu_){0};
  nanoseconds averageRTT_ GUARDED_BY(mu_){0};
  bool averageRTTSet_ GUARDED_BY(mu_) = false;
  base::Thread thread_ GUARDED_BY(connMu_);
  rttConfig cfg_;
  base::CancelableContext ctx_;
};

}  // namespace quarn::driver::topology

/*
 * Measures the round-trip time to one server and keeps figures on it. Samples come from addSample,
 * which callers may use directly and which the monitor's own thread feeds with the handshake's
 * time and then one timed hello per tick. Each sample updates the ring and the derived figures
 * under one writer lock, so the getters only copy finished values. The thread runs from connect to
 * disconnect and cannot be started again afterwards, since its context stays cancelled.
 */
#include "quarn-driver/driver/topology/rtt_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/format.h"

namespace quarn::driver::topology {

KL_FIXED_ERROR(errRTTIntervalNotPositive, "RTT monitor interval must be greater than 0")

namespace {

// The 90th percentile of values (at least minSamples of them): the I-th smallest when I = 0.9 * N is whole,
// else the mean of its two neighbours.
nanoseconds percentile90(std::vector<nanoseconds> values) {
  std::sort(values.begin(), values.end());
  // With 10 values i is 9, so the ninth smallest is returned. With 11 it is 9.9, so k is 9 and the
  // result is the mean of the ninth and tenth smallest.
  double i = 0.9 * static_cast<double>(values.size());
  double whole = std::floor(i);
  size_t k = static_cast<size_t>(whole);
  if (i == whole) return values[k - 1];
  double mean = (static_cast<double>(values[k - 1].count()) + static_cast<double>(values[k].count())) / 2;
  return nanoseconds(static_cast<int64_t>(mean));
}

size_t slotCount(const rttConfig& cfg) {
  // A 5 minute window at a 10 second interval gives 30 slots, a 1 minute interval gives 5, raised
  // to 10, and a 500 ms interval gives 600, cut to 500. The interval must not be zero here, which
  // newRTTMonitor checks before constructing.
  int64_t n = cfg.minRTTWindow / cfg.interval;
  return static_cast<size_t>(std::clamp<int64_t>(n, minSamples, maxSamples));
}

}  // namespace

base::Result<std::unique_ptr<rttMonitor>> rttMonitor::newRTTMonitor(rttConfig cfg) {
  if (cfg.interval <= nanoseconds(0)) return errRTTIntervalNotPositive();
  if (cfg.clock == nullptr) cfg.clock = &base::SystemClock();
  return std::unique_ptr<rttMonitor>(new rttMonitor(std::move(cfg)));
}

rttMonitor::rttMonitor(rttConfig cfg)
    : slots_(slotCount(cfg)), cfg_(std::move(cfg)), ctx_(base::WithCancel(base::Context::Background(*cfg_.clock))) {
  base::WriterLock l(mu_);
  samples_.assign(slots_, nanoseconds(0));
}

rttMonitor::~rttMonitor() { disconnect(); }

void rttMonitor::connect() {
  base::MutexLock l(connMu_);
  if (thread_.Joinable() || ctx_.ctx.IsDone()) return;
  thread_ = base::Thread("rtt-monitor", [this] { start(); });
}

void rttMonitor::disconnect() {
  base::MutexLock l(connMu_);
  // The cancel must come before the join, because the thread leaves its loops only when this
  // context ends.
  ctx_.cancel();
  thread_.Join();
}

void rttMonitor::start() {
  tickSchedule ticks(cfg_.clock->Now(), cfg_.interval);
  for (;;) {
    std::shared_ptr<connection> conn = cfg_.createConnectionFn();
    if (conn->connect(ctx_.ctx).ok()) {
      addSample(conn->helloRTT());
      runHellos(*conn);
    }
    // Reached after a failed connect as well as after a failed hello; the next tick then tries a
    // fresh connection.
    conn->close();
    if (ctx_.ctx.WaitDoneUntil(ticks.next())) return;
    ticks.take(cfg_.clock->Now());
  }
}

void rttMonitor::runHellos(connection& conn) {
  tickSchedule ticks(cfg_.clock->Now(), cfg_.interval);
  initConnection view(&conn);
  for (;;) {
    if (ctx_.ctx.WaitDoneUntil(ticks.next())) return;
    ticks.take(cfg_.clock->Now());
    nanoseconds limit = cfg_.timeout > nanoseconds(0) ? cfg_.timeout : conn.connectTimeout();
    base::TimePoint start = cfg_.clock->Now();
    // A zero limit (no heartbeat timeout configured) means no limit, as it does for the heartbeat itself.
    base::CancelableContext hello = limit > nanoseconds(0)
                                        ? base::WithTimeout(ctx_.ctx, std::chrono::duration_cast<base::Duration>(limit))
                                        : base::WithCancel(ctx_.ctx);
    base::Status st = cfg_.createOperationFn(hello.ctx, view);
    hello.cancel();
    // A failed hello leaves no sample, and start replaces the connection.
    if (!st.ok()) return;
    addSample(cfg_.clock->Now() - start);
  }
}

void rttMonitor::addSample(nanoseconds rtt) {
  base::WriterLock l(mu_);
  samples_[offset_] = rtt;
  offset_ = (offset_ + 1) % samples_.size();

  std::vector<nanoseconds> positive;
  positive.reserve(samples_.size());
  // Zero marks a slot not filled yet, so only positive samples count. Below minSamples of them the
  // minimum and the percentile stay 0.
  for (nanoseconds s : samples_) {
    if (s > nanoseconds(0)) positive.push_back(s);
  }
  if (positive.size() >= minSamples) {
    minRTT_ = *std::min_element(positive.begin(), positive.end());
    rtt90_ = percentile90(std::move(positive));
  } else {
    minRTT_ = nanoseconds(0);
    rtt90_ = nanoseconds(0);
  }

  if (averageRTTSet_) {
    // The newest sample weighs a fifth: an average of 10 ms and a sample of 20 ms give 12 ms. The
    // first sample becomes the average itself.
    double avg = 0.2 * static_cast<double>(rtt.count()) + 0.8 * static_cast<double>(averageRTT_.count());
    averageRTT_ = nanoseconds(static_cast<int64_t>(avg));
  } else {
    averageRTT_ = rtt;
    averageRTTSet_ = true;
  }
}

void rttMonitor::reset() {
  base::WriterLock l(mu_);
  std::fill(samples_.begin(), samples_.end(), nanoseconds(0));
  offset_ = 0;
  minRTT_ = rtt90_ = averageRTT_ = nanoseconds(0);
  averageRTTSet_ = false;
}

nanoseconds rttMonitor::EWMA() const {
  base::ReaderLock l(mu_);
  return averageRTT_;
}

nanoseconds rttMonitor::Min() const {
  base::ReaderLock l(mu_);
  return minRTT_;
}

nanoseconds rttMonitor::P90() const {
  base::ReaderLock l(mu_);
  return rtt90_;
}

std::string rttMonitor::Stats() const {
  base::ReaderLock l(mu_);
  double sum = 0;
  size_t n = 0;
  for (nanoseconds s : samples_) {
    if (s <= nanoseconds(0)) continue;
    sum += static_cast<double>(s.count());
    ++n;
  }
  // This is the plain mean of the ring, not the weighted average that EWMA returns, and it needs
  // only one sample.
  double mean = n == 0 ? 0 : sum / static_cast<double>(n);
  double squares = 0;
  for (nanoseconds s : samples_) {
    if (s <= nanoseconds(0)) continue;
    double d = static_cast<double>(s.count()) - mean;
    squares += d * d;
  }
  double sd = n == 0 ? 0 : std::sqrt(squares / static_cast<double>(n));
  return fmt::format("network round-trip time stats: avg: {}, min: {}, 90th pct: {}, stddev: {}",
                     base::FormatDuration(nanoseconds(static_cast<int64_t>(mean))), base::FormatDuration(minRTT_),
                     base::FormatDuration(rtt90_), base::FormatDuration(nanoseconds(static_cast<int64_t>(sd))));
}

}  // namespace quarn::driver::topology

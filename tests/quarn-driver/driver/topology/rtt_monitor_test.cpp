// Round-trip statistics: the ring's size, the average, minimum and percentile, and the text.
#include "quarn-driver/driver/topology/rtt_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/fake_clock.h"
#include "quarn-driver/driver/topology/server_fixture.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn::driver::topology {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::unique_ptr<rttMonitor> Monitor(nanoseconds interval = seconds(10), nanoseconds window = std::chrono::minutes(5)) {
  rttConfig cfg;
  cfg.interval = interval;
  cfg.minRTTWindow = window;
  return std::move(rttMonitor::newRTTMonitor(std::move(cfg))).value();
}

TEST(RTTMonitor, SlotsCoverTheWindowWithinTheBounds) {
  struct Case {
    nanoseconds interval;
    size_t slots;
  } cases[] = {
      {seconds(10), 30}, {seconds(1), 300}, {milliseconds(500), 500}, {seconds(60), 10}, {seconds(400), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    EXPECT_EQ(Monitor(c.interval)->slots(), c.slots);
  }
}

TEST(RTTMonitor, ANonPositiveIntervalIsRefused) {
  for (nanoseconds interval : {nanoseconds(0), nanoseconds(-1)}) {
    rttConfig cfg;
    cfg.interval = interval;
    cfg.minRTTWindow = std::chrono::minutes(5);
    base::Result<std::unique_ptr<rttMonitor>> m = rttMonitor::newRTTMonitor(std::move(cfg));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "RTT monitor interval must be greater than 0");
  }
}

TEST(RTTMonitor, AverageIsWeightedAndSetByTheFirstSample) {
  auto m = Monitor();
  m->addSample(milliseconds(100));
  EXPECT_EQ(m->EWMA(), milliseconds(100));
  m->addSample(milliseconds(200));
  EXPECT_EQ(m->EWMA(), milliseconds(120));
  // Too few samples for a minimum or a percentile.
  EXPECT_EQ(m->Min(), nanoseconds(0));
  EXPECT_EQ(m->P90(), nanoseconds(0));
}

TEST(RTTMonitor, MinimumAndPercentileNeedTenPositiveSamples) {
  auto m = Monitor();
  for (int i = 1; i <= 9; ++i) m->addSample(milliseconds(i));
  EXPECT_EQ(m->Min(), nanoseconds(0));
  EXPECT_EQ(m->P90(), nanoseconds(0));
  m->addSample(milliseconds(10));
  EXPECT_EQ(m->Min(), milliseconds(1));
  EXPECT_EQ(m->P90(), milliseconds(9));
  m->addSample(milliseconds(11));
  EXPECT_EQ(m->P90(), std::chrono::microseconds(9500));
  // Zero and negative samples take a slot and enter the average, never the positive statistics.
  double before = static_cast<double>(m->EWMA().count());
  m->addSample(nanoseconds(0));
  EXPECT_EQ(m->EWMA(), nanoseconds(static_cast<int64_t>(0.8 * before)));
  EXPECT_EQ(m->Min(), milliseconds(1));
}

TEST(RTTMonitor, OldSamplesAreOverwrittenAndResetForgetsEverything) {
  auto m = Monitor(seconds(60));  // ten slots
  for (int i = 0; i < 10; ++i) m->addSample(milliseconds(1));
  EXPECT_EQ(m->Min(), milliseconds(1));
  for (int i = 0; i < 10; ++i) m->addSample(milliseconds(50));
  EXPECT_EQ(m->Min(), milliseconds(50));
  EXPECT_EQ(m->P90(), milliseconds(50));

  m->reset();
  EXPECT_EQ(m->EWMA(), nanoseconds(0));
  EXPECT_EQ(m->Min(), nanoseconds(0));
  EXPECT_EQ(m->P90(), nanoseconds(0));
  EXPECT_EQ(m->Stats(), "network round-trip time stats: avg: 0s, min: 0s, 90th pct: 0s, stddev: 0s");
  m->addSample(milliseconds(7));
  EXPECT_EQ(m->EWMA(), milliseconds(7));
}

TEST(RTTMonitor, StatsGiveMeanMinimumPercentileAndDeviation) {
  auto m = Monitor();
  for (int i = 0; i < 5; ++i) m->addSample(milliseconds(2));
  for (int i = 0; i < 5; ++i) m->addSample(milliseconds(4));
  m->addSample(nanoseconds(-5));  // not a positive sample
  EXPECT_EQ(m->Stats(), "network round-trip time stats: avg: 3ms, min: 2ms, 90th pct: 4ms, stddev: 1ms");
}

TEST(RTTMonitor, ItsThreadTimesAHelloEveryIntervalAndReconnectsAfterAFailure) {
  std::unique_ptr<quarnsim::Server> sim = std::move(quarnsim::Server::Start({})).value();
  base::FakeClock clock;
  std::atomic<int> conns{0}, ops{0};
  rttConfig cfg;
  cfg.interval = seconds(10);
  cfg.minRTTWindow = std::chrono::minutes(5);
  cfg.clock = &clock;
  // Connections without a handshake (their own round trip is a zero sample) and without a connect deadline
  // (which would set a timer of its own on the clock).
  cfg.createConnectionFn = [&] {
    ++conns;
    return connection::newConnection(sim->address(), {WithConnectTimeout(nanoseconds(0))});
  };
  // Each hello takes 5 ms of the fake clock; the second fails.
  cfg.createOperationFn = [&](const base::Context&, driver::Connection&) -> base::Status {
    int n = ++ops;
    clock.Advance(milliseconds(5));
    return n == 2 ? base::NewError("hello failed") : nullptr;
  };
  std::unique_ptr<rttMonitor> m = std::move(rttMonitor::newRTTMonitor(std::move(cfg))).value();
  m->connect();

  ASSERT_TRUE(testing::WaitTimers(clock, 1));
  EXPECT_EQ(conns.load(), 1);
  EXPECT_EQ(ops.load(), 0);
  EXPECT_EQ(m->EWMA(), nanoseconds(0));

  clock.Advance(seconds(10));
  ASSERT_TRUE(testing::WaitTimers(clock, 1));
  EXPECT_EQ(ops.load(), 1);
  EXPECT_EQ(m->EWMA(), milliseconds(1));  // 0.2 * 5 ms

  // The failed hello adds nothing; the thread reconnects (its first tick is still due) and adds that
  // connection's zero sample.
  clock.Advance(seconds(10));
  ASSERT_TRUE(testing::WaitTimers(clock, 1));
  EXPECT_EQ(ops.load(), 2);
  EXPECT_EQ(conns.load(), 2);
  EXPECT_EQ(m->EWMA(), std::chrono::microseconds(800));

  m->disconnect();
  m->disconnect();
}

}  // namespace
}  // namespace quarn::driver::topology

// The heartbeat monitor against a quarnsim replica set on loopback, on a fake clock: streamed heartbeats, the
// bound on a server that answers awaited hellos at once, a member that disappears and returns, time-outs,
// and immediate checks. The clock moves only when a test moves it, so every step is counted, not timed.
#include <gtest/gtest.h>

#include "quarn-driver/driver/topology/server.h"
#include "quarn-driver/driver/topology/server_fixture.h"

namespace quarn::driver::topology {
namespace {

using description::ServerKind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::KindIs;
using testing::MonitoredMember;
using testing::Next;
using testing::NextUntil;
using testing::SwitchDialer;

int HelloCount(quarnsim::Server& s) {
  return static_cast<int>(s.record().Named("hello").size() + s.record().Named("isMaster").size());
}

// Pool clears as "cleared" or "cleared interrupting".
struct ClearRecorder {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> clears GUARDED_BY(mu);
  std::shared_ptr<const event::PoolMonitor> Monitor() {
    auto m = std::make_shared<event::PoolMonitor>();
    m->Event = [this](const event::PoolEvent& e) {
      if (e.Type != event::PoolCleared) return;
      base::MutexLock l(mu);
      clears.push_back(e.Interruption ? "cleared interrupting" : "cleared");
      cv.NotifyAll();
    };
    return m;
  }
  std::vector<std::string> Clears() {
    base::MutexLock l(mu);
    return clears;
  }
  // Waits (under the hang guard) until n clears were reported.
  void WaitCount(size_t n) {
    base::CancelableContext guard = base::WithTimeout(base::Context::Background(), testing::kHangGuard);
    base::CancelWaker waker(guard.ctx, mu, cv);
    base::MutexLock l(mu);
    while (clears.size() < n && !guard.ctx.IsDone()) waker.Wait(mu);
  }
};

TEST(Monitor, StreamedHeartbeatsFollowAStepDownAndAnElectionWithoutNewRequests) {
  MonitoredMember m({withServerMonitoringMode("stream")}, 2);
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));

  ASSERT_TRUE(m.rs->StepDown().ok());
  description::Server d = NextUntil(*m.sub, KindIs(ServerKind::RSSecondary));
  EXPECT_FALSE(d.LastError);
  EXPECT_TRUE(d.TopologyVersion.has_value());
  EXPECT_EQ(m.server->Pool().getState(), poolReady);  // a step-down seen by a heartbeat clears nothing

  // The round-trip thread has made its connection and waits for its first tick, the monitor for the rate
  // limit: from here on no one sends a hello before the clock reaches the round-trip tick.
  ASSERT_TRUE(testing::WaitTimers(m.clock, 2));
  int hellos = HelloCount(m.rs->member(0));
  m.clock.Advance(minHeartbeatInterval);
  ASSERT_TRUE(m.rs->Elect(0).ok());
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  EXPECT_EQ(HelloCount(m.rs->member(0)), hellos) << "the reply came unrequested on the streaming connection";

  // The awaited hello names the version known and lets the server hold it for one heartbeat interval.
  std::vector<quarnsim::server::ReceivedCommand> awaited = m.rs->member(0).record().Named("hello");
  ASSERT_FALSE(awaited.empty());
  bsoncore::Document body(awaited.front().body);
  EXPECT_EQ(body.Lookup("maxAwaitTimeMS").AsInt64OK(), 10000);
  EXPECT_TRUE(body.LookupErr("topologyVersion", "counter").ok());
  EXPECT_NE(awaited.front().flagBits & 0x10000u, 0u) << "exhaust allowed";

  std::vector<std::string> ev = m.heartbeats.Events();
  ASSERT_GE(ev.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(ev.begin() + 1, ev.begin() + 7),
      (std::vector<std::string>{"started polled first", "succeeded polled RSPrimary", "started awaited",
                                "succeeded awaited RSSecondary", "started awaited", "succeeded awaited RSPrimary"}));
}

TEST(Monitor, TheMonitoringModeAndAServerlessHostDecideWhetherHeartbeatsAreAwaited) {
  internal::driverutil::Environment serverless{
      [](std::string_view name) { return name == "AWS_LAMBDA_RUNTIME_API" ? std::string("127.0.0.1:9001") : ""; },
      [](std::string_view) { return true; }};
  internal::driverutil::Environment plain{[](std::string_view) { return std::string(); },
                                          [](std::string_view) { return true; }};
  struct Case {
    const char* mode;
    bool onServerless;
    bool awaited;
  } cases[] = {
      {"poll", false, false}, {"stream", true, true}, {"auto", false, true},
      {"auto", true, false},  {"", false, true},      {"anything", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.onServerless ? " on a serverless host" : ""));
    MonitoredMember m({withServerMonitoringMode(c.mode), WithEnvironment(c.onServerless ? &serverless : &plain)});
    m.Connect();
    NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
    if (!c.awaited) m.clock.Advance(seconds(10));  // a polled heartbeat waits for its tick
    ASSERT_TRUE(m.heartbeats.WaitCount("started", 2));
    std::vector<std::string> started;
    for (const std::string& e : m.heartbeats.Events()) {
      if (e.rfind("started", 0) == 0) started.push_back(e);
    }
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[1], c.awaited ? "started awaited" : "started polled");
    // Only a server whose heartbeats can stream starts the round-trip thread, which handshakes a connection
    // of its own and then waits for its tick, as a polling monitor waits for its own. A pending timer alone
    // does not show the handshake was made (the monitor's own waits set timers too), so wait for it first.
    size_t handshakes = c.awaited ? 2u : 1u;
    ASSERT_TRUE(testing::WaitRecorded(m.rs->member(0), "isMaster", handshakes));
    ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
    EXPECT_EQ(m.rs->member(0).record().Named("isMaster").size(), handshakes);
  }
}

TEST(Monitor, AServerThatAnswersAwaitedHellosAtOnceGetsOneCheckPerRateLimitTick) {
  // An interval below a millisecond asks for maxAwaitTimeMS 0: the server streams replies back to back.
  MonitoredMember m({withServerMonitoringMode("stream"), WithHeartbeatInterval(std::chrono::microseconds(500))});
  m.Connect();
  // The monitor and the round-trip thread both wait on the clock.
  ASSERT_TRUE(testing::WaitTimers(m.clock, 2));
  EXPECT_EQ(m.heartbeats.Count("succeeded"), 2);  // the handshake, then the first awaited hello

  struct Step {
    std::chrono::nanoseconds advance;
    int succeeded;
  } steps[] = {
      {milliseconds(499), 2},
      {milliseconds(1), 3},
      {milliseconds(500), 4},
      {milliseconds(500), 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.succeeded);
    m.clock.Advance(s.advance);
    ASSERT_TRUE(testing::WaitTimers(m.clock, 2));
    EXPECT_EQ(m.heartbeats.Count("succeeded"), s.succeeded);
  }
  EXPECT_EQ(m.heartbeats.Count("succeeded awaited"), 4);
  EXPECT_EQ(m.heartbeats.Count("failed"), 0);
}

TEST(Monitor, AMemberThatDisappearsGoesUnknownWithItsPoolClearedAndComesBack) {
  ClearRecorder clears;
  MonitoredMember m({withServerMonitoringMode("poll"), WithConnectionPoolMonitor(clears.Monitor())});
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  base::Result<std::shared_ptr<driver::Connection>> c = m.server->Connection(base::Context::Background());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Close().ok());

  m.dialer.SetMode(SwitchDialer::Mode::kDown);
  m.clock.Advance(seconds(10));
  description::Server gone = NextUntil(*m.sub, KindIs(ServerKind::Unknown));
  EXPECT_TRUE(gone.LastError);
  // A known server that fails is checked again at once; once unknown it waits for the next tick.
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  EXPECT_EQ(m.server->Pool().getState(), poolPaused);
  EXPECT_FALSE(m.server->Connection(base::Context::Background()).ok());
  std::vector<std::string> ev = m.heartbeats.Events();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ev.end() - 4, ev.end()),
            (std::vector<std::string>{"started polled", "failed polled", "started polled", "failed polled"}));
  EXPECT_EQ(clears.Clears(), (std::vector<std::string>{"cleared"}));

  m.dialer.SetMode(SwitchDialer::Mode::kUp);
  m.clock.Advance(seconds(10));
  description::Server back = NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  EXPECT_FALSE(back.LastError);
  EXPECT_EQ(m.server->Pool().getState(), poolReady);
  c = m.server->Connection(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(clears.Clears(), (std::vector<std::string>{"cleared"}));
}

TEST(Monitor, OneTimeoutIsRetriedAtOnceAndASecondFailureClearsThePoolInterruptingIt) {
  ClearRecorder clears;
  MonitoredMember m({withServerMonitoringMode("poll"), WithHeartbeatTimeout(seconds(5)),
                     WithConnectionPoolMonitor(clears.Monitor())});
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));

  // A heartbeat times out; the retry that follows at once succeeds: nothing is cleared.
  m.dialer.SetMode(SwitchDialer::Mode::kStall);
  m.clock.Advance(seconds(10));
  m.dialer.WaitStalls(1);
  m.clock.Advance(seconds(5));
  description::Server timedOut = NextUntil(*m.sub, KindIs(ServerKind::Unknown));
  EXPECT_TRUE(timedOut.LastError);
  m.dialer.WaitStalls(2);  // the retry's handshake
  m.dialer.SetMode(SwitchDialer::Mode::kUp);
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  EXPECT_TRUE(clears.Clears().empty());

  // Time-out, then the retry times out too: one clear, interrupting the connections in use.
  m.dialer.SetMode(SwitchDialer::Mode::kStall);
  m.clock.Advance(seconds(10));
  m.dialer.WaitStalls(3);
  m.clock.Advance(seconds(5));
  m.dialer.WaitStalls(4);
  m.clock.Advance(seconds(5));
  clears.WaitCount(1);
  EXPECT_EQ(clears.Clears(), (std::vector<std::string>{"cleared interrupting"}));
  EXPECT_EQ(m.server->Pool().getState(), poolPaused);
  m.dialer.SetMode(SwitchDialer::Mode::kUp);
}

TEST(Monitor, AnImmediateCheckWaitsForTheRateLimitOnly) {
  MonitoredMember m({withServerMonitoringMode("poll")});
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  while (m.sub->C->TryRecv()) {
  }

  // The first request finds a rate-limit tick waiting.
  m.server->RequestImmediateCheck();
  Next(*m.sub);
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  int started = m.heartbeats.Count("started");

  // Requests that arrive together collapse into one check, half a second after the last.
  m.server->RequestImmediateCheck();
  m.server->RequestImmediateCheck();
  m.clock.Advance(milliseconds(499));
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  EXPECT_EQ(m.heartbeats.Count("started"), started);
  EXPECT_FALSE(m.sub->C->TryRecv());
  m.clock.Advance(milliseconds(1));
  Next(*m.sub);
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
  EXPECT_EQ(m.heartbeats.Count("started"), started + 1);
}

}  // namespace
}  // namespace quarn::driver::topology

// Server monitoring's log lines: their keys and order, the heartbeat's duration in whole milliseconds, the
// reply's text, and when lines and callbacks happen at all.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quarn-driver/driver/topology/server.h"
#include "quarn-driver/driver/topology/server_fixture.h"

namespace quarn::driver::topology {
namespace {

namespace lg = internal::logger;
using description::ServerKind;
using testing::KindIs;
using testing::NextUntil;

// Runs a server's heartbeat monitor with a logger that writes to memory, then compares the
// captured lines with the expected pairs. A test builds a sink, wraps it with Logger and hands
// that to the server, whose monitor adds lines while the test thread reads them, so the sink's
// mutex guards the shared list. Find looks once and does not wait. A test therefore first waits
// for a description, a heartbeat count or a pending fake-clock timer, or uses WaitFor when the
// line itself is the signal.
struct Line {
  std::string message;
  lg::KeyValues pairs;
};

// Error and Info both end in add, so a stored line does not show which of the two delivered it,
// and the error object and the level are dropped.
class RecordingSink final : public lg::LogSink {
 public:
  void Error(const base::Error&, std::string_view message, const lg::KeyValues& pairs) override { add(message, pairs); }
  void Info(int, std::string_view message, const lg::KeyValues& pairs) override { add(message, pairs); }
  std::vector<Line> Lines() {
    base::MutexLock l(mu_);
    return lines_;
  }
  std::optional<Line> Find(std::string_view message) {
    base::MutexLock l(mu_);
    return findLocked(message);
  }
  // Waits (under the hang guard) for a line with this message.
  std::optional<Line> WaitFor(std::string_view message) {
    base::CancelableContext guard = base::WithTimeout(base::Context::Background(), testing::kHangGuard);
    // Ties the guard's expiry to cv_, so a wait for a line that never comes still wakes up and can
    // see that the context is done.
    base::CancelWaker waker(guard.ctx, mu_, cv_);
    base::MutexLock l(mu_);
    for (;;) {
      // Looking for the line before testing the guard means a line that arrived just as time ran
      // out is still returned. The first pass also finds lines logged before the call.
      if (std::optional<Line> line = findLocked(message)) return line;
      if (guard.ctx.IsDone()) return std::nullopt;
      waker.Wait(mu_);
    }
  }

 private:
  void add(std::string_view message, const lg::KeyValues& pairs) {
    base::MutexLock l(mu_);
    lines_.push_back({std::string(message), pairs});
    cv_.NotifyAll();
  }
  // Returns the oldest match, as a copy, so the caller can use it after the lock is released and
  // while add grows the vector.
  std::optional<Line> findLocked(std::string_view message) REQUIRES(mu_) {
    for (const Line& line : lines_) {
      if (line.message == message) return line;
    }
    return std::nullopt;
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

std::shared_ptr<lg::Logger> Logger(std::shared_ptr<RecordingSink> sink, lg::Level topology) {
  auto logger = std::make_shared<lg::Logger>();
  logger->ComponentLevels = {{lg::ComponentTopology, topology}};
  logger->Sink = std::move(sink);
  return logger;
}

// The result points into kv, so kv must outlive it. Null means the key is absent, which a test
// uses to show that a pair was left out.
const lg::Value* Get(const lg::KeyValues& kv, std::string_view key) {
  for (const auto& [k, v] : kv.pairs()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Keeps logging order and repeated keys, so comparing the result with a list checks the order of
// the pairs as well as their presence.
std::vector<std::string> Keys(const lg::KeyValues& kv) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : kv.pairs()) keys.push_back(k);
  return keys;
}

TEST(MonitorLog, HeartbeatLinesCarryTheServerPairsThenTheirOwn) {
  auto sink = std::make_shared<RecordingSink>();
  testing::MonitoredMember m({withServerMonitoringMode("poll"), withLogger(Logger(sink, lg::LevelDebug))});
  // The first check's handshake takes 1.9999 ms of the fake clock.
  m.dialer.OnNextRead([&] { m.clock.Advance(std::chrono::nanoseconds(1999900)); });
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));

  std::string port = m.rs->member(0).address().substr(m.rs->member(0).address().rfind(':') + 1);
  std::optional<Line> opening = sink->Find("Starting server monitoring");
  ASSERT_TRUE(opening);
  // Compares values with their types: the connection id is unsigned, the port a signed 64-bit
  // number.
  EXPECT_EQ(opening->pairs, (lg::KeyValues{{"driverConnectionId", uint64_t{0}},
                                           {"message", std::string("Starting server monitoring")},
                                           {"serverHost", std::string("127.0.0.1")},
                                           {"topologyId", ObjectID{}.Hex()},
                                           {"serverPort", int64_t{std::stoi(port)}}}));

  std::optional<Line> started = sink->Find("Server heartbeat started");
  ASSERT_TRUE(started);
  EXPECT_EQ(Keys(started->pairs), (std::vector<std::string>{"driverConnectionId", "message", "serverHost", "topologyId",
                                                            "serverPort", "awaited"}));
  EXPECT_EQ(*Get(started->pairs, "awaited"), lg::Value(false));

  std::optional<Line> succeeded = sink->Find("Server heartbeat succeeded");
  ASSERT_TRUE(succeeded);
  // Unlike the started line, this one has a serverConnectionId, and it sits between topologyId and
  // serverPort, not at the end.
  EXPECT_EQ(Keys(succeeded->pairs),
            (std::vector<std::string>{"driverConnectionId", "message", "serverHost", "topologyId", "serverConnectionId",
                                      "serverPort", "awaited", "durationMS", "reply"}));
  EXPECT_EQ(*Get(succeeded->pairs, "durationMS"), lg::Value(int64_t{1}));
  const std::string& reply = std::get<std::string>(*Get(succeeded->pairs, "reply"));
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: addr
  // must be the reply's first field.
  EXPECT_EQ(reply.rfind("{\"addr\": \"" + m.rs->member(0).address() + "\"", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"kind\": {\"$numberLong\":\"6\"}"), std::string::npos) << reply;
  // The second closing brace is the reply's own, which makes ok its last field.
  EXPECT_NE(reply.find("\"ok\": {\"$numberInt\":\"1\"}}"), std::string::npos) << reply;
}

TEST(MonitorLog, AnAddressWithoutAPortIsLoggedWholeAndFailuresNameTheirError) {
  auto sink = std::make_shared<RecordingSink>();
  testing::SwitchDialer dialer;
  dialer.SetMode(testing::SwitchDialer::Mode::kDown);
  base::FakeClock clock;
  // The dialer lives on the stack, so the shared pointer gets a deleter that does nothing. Dialer
  // and clock are declared before the server and so outlive it.
  std::shared_ptr<base::net::Dialer> d(&dialer, [](base::net::Dialer*) {});
  testing::HeartbeatRecorder rec;
  std::shared_ptr<Server> s =
      std::move(NewServer("localhost", ObjectID{},
                          {WithTimeClock(&clock), withServerMonitoringMode("poll"),
                           WithConnectionPoolMaintainInterval(nanoseconds(-1)), WithServerMonitor(rec.Monitor()),
                           withLogger(Logger(sink, lg::LevelDebug)), WithConnectionOptions({WithDialer(d)})}))
          .value();
  ASSERT_TRUE(s->Connect(nullptr).ok());
  std::shared_ptr<ServerSubscription> sub = std::move(s->Subscribe()).value();
  NextUntil(*sub, [](const description::Server& d) { return static_cast<bool>(d.LastError); });
  // Once the monitor waits on the clock, its first check is over. The clock is not moved after
  // that, so the exact event list below cannot gain another heartbeat.
  ASSERT_TRUE(testing::WaitTimers(clock, 1));

  std::optional<Line> opening = sink->Find("Starting server monitoring");
  ASSERT_TRUE(opening);
  EXPECT_EQ(*Get(opening->pairs, "serverHost"), lg::Value(std::string("localhost")));
  EXPECT_EQ(Get(opening->pairs, "serverPort"), nullptr);
  std::optional<Line> failed = sink->Find("Server heartbeat failed");
  ASSERT_TRUE(failed);
  // With no port in the address and no successful handshake, both serverPort and
  // serverConnectionId are missing here.
  EXPECT_EQ(Keys(failed->pairs), (std::vector<std::string>{"driverConnectionId", "message", "serverHost", "topologyId",
                                                           "awaited", "durationMS", "failure"}));
  EXPECT_EQ(*Get(failed->pairs, "failure"), lg::Value(std::string("dial tcp: connection refused")));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"opening localhost", "started polled first", "failed polled"}));
  ASSERT_TRUE(s->Disconnect(base::Context::Background()).ok());
}

TEST(MonitorLog, LinesNeedADebugTopologyLoggerAndEventsNeedTheirCallback) {
  struct Case {
    const char* name;
    std::optional<lg::Level> level;  // none: no logger
    bool heartbeatCallbacks;
    bool lines;
  } cases[] = {
      {"debug logger, full monitor", lg::LevelDebug, true, true},
      {"info logger", lg::LevelInfo, true, false},
      {"no logger", std::nullopt, true, false},
      {"monitor without heartbeat callbacks", lg::LevelDebug, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    std::vector<ServerOption> opts = {withServerMonitoringMode("poll")};
    if (c.level) opts.push_back(withLogger(Logger(sink, *c.level)));
    testing::MonitoredMember m(opts);
    // Replaces the fixture's server with one whose monitor has no callbacks set. The fake clock is
    // passed again because WaitTimers below watches m.clock, and m.heartbeats is not attached to
    // the new server, hence the expected count of 0.
    if (!c.heartbeatCallbacks) {
      auto bare = std::make_shared<event::ServerMonitor>();
      m.server.reset();
      opts.push_back(WithTimeClock(&m.clock));
      opts.push_back(WithServerMonitor(bare));
      opts.push_back(WithConnectionPoolMaintainInterval(nanoseconds(-1)));
      m.server = std::move(NewServer(m.rs->member(0).address(), ObjectID{}, opts)).value();
    }
    m.Connect();
    NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
    // Waiting for the monitor's timer lets the first heartbeat finish reporting. Without it, the
    // checks that a line or event is absent could pass merely by running too early.
    ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
    EXPECT_EQ(sink->Find("Server heartbeat succeeded").has_value(), c.lines);
    EXPECT_EQ(m.heartbeats.Count("succeeded"), c.heartbeatCallbacks ? 1 : 0);
  }
}

TEST(MonitorLog, FaultsInsideTheMonitorAreCaughtAndLoggedAtInfoLevel) {
  // A topology callback that throws: the description update is given up, the monitor goes on.
  {
    auto sink = std::make_shared<RecordingSink>();
    testing::MonitoredMember m({withServerMonitoringMode("poll"), withLogger(Logger(sink, lg::LevelInfo))});
    ASSERT_TRUE(
        m.server->Connect([](description::Server) -> description::Server { throw std::runtime_error("boom"); }).ok());
    ASSERT_TRUE(m.heartbeats.WaitCount("succeeded", 1));
    // The clock may move only once the monitor has set its timer; an earlier advance would not
    // count towards that wait. The second success then proves that the monitor survived the
    // exception.
    ASSERT_TRUE(testing::WaitTimers(m.clock, 1));
    m.clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(m.heartbeats.WaitCount("succeeded", 2));
    // The exception's what() text, "boom", is appended to the message itself, and the line carries
    // no pairs.
    std::optional<Line> line = sink->Find("Encountered unexpected failure updating server description: boom");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->pairs.size(), 0u);
  }
  // A heartbeat callback that throws ends the monitor; the server still disconnects.
  {
    auto sink = std::make_shared<RecordingSink>();
    auto monitor = std::make_shared<event::ServerMonitor>();
    monitor->ServerHeartbeatStarted = [](const event::ServerHeartbeatStartedEvent&) {
      throw std::runtime_error("boom");
    };
    testing::MonitoredMember m(
        {withServerMonitoringMode("poll"), withLogger(Logger(sink, lg::LevelInfo)), WithServerMonitor(monitor)});
    m.Connect();
    // The callback throws as the heartbeat starts, so there is no successful check to wait for,
    // and the log line serves as the signal.
    std::optional<Line> line = sink->WaitFor("Encountered unexpected failure updating server: boom");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->pairs.size(), 0u);
    EXPECT_TRUE(m.server->Disconnect(base::Context::Background()).ok());
  }
}

}  // namespace
}  // namespace quarn::driver::topology

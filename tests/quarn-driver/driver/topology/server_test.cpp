// The server's life: options refused when built, connect and disconnect, check-outs and their count,
// descriptions through the topology's callback and the subscriptions, and the server's text.
#include "quarn-driver/driver/topology/server.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/server_fixture.h"

namespace quarn::driver::topology {
namespace {

using description::ServerKind;
using testing::KindIs;
using testing::MonitoredMember;
using testing::NextUntil;

// Zero, minus one nanosecond and minus ten seconds must each make NewServer return an error, so a
// bad interval surfaces while the server is being built and before any Connect.
TEST(Server, ANonPositiveHeartbeatIntervalIsRefusedWhenTheSettingsAreBuilt) {
  for (nanoseconds interval : {nanoseconds(0), nanoseconds(-1), -std::chrono::nanoseconds(std::chrono::seconds(10))}) {
    SCOPED_TRACE(interval.count());
    base::Result<std::shared_ptr<Server>> s = NewServer("127.0.0.1:1", ObjectID{}, {WithHeartbeatInterval(interval)});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "heartbeat interval must be greater than 0");
  }
  // One nanosecond is the smallest positive interval, which pins the bound as exclusive at zero.
  // The server is built but not connected.
  EXPECT_TRUE(NewServer("127.0.0.1:1", ObjectID{}, {WithHeartbeatInterval(nanoseconds(1))}).ok());
}

// Builds a server with neither monitoring nor pool maintenance, so no heartbeat competes with the
// descriptions a test feeds in through updateDescription. The two options are appended after the
// caller's extras.
std::shared_ptr<Server> Unmonitored(std::vector<ServerOption> extra = {}) {
  extra.push_back(WithMonitoringDisabled(true));
  extra.push_back(WithConnectionPoolMaintainInterval(nanoseconds(-1)));
  return std::move(NewServer("127.0.0.1:1", ObjectID{}, std::move(extra))).value();
}

// Walks one server from disconnected to connected and back, trying in each state the calls that
// state must refuse.
TEST(Server, LifecycleFailuresNameTheState) {
  std::shared_ptr<Server> s = Unmonitored();
  EXPECT_EQ(s->String(), "Addr: 127.0.0.1:1, Type: Unknown, State: Disconnected");

  base::Result<std::shared_ptr<driver::Connection>> c = s->Connection(base::Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "server is closed");
  // The refused check-out must leave nothing behind in the count, or the server would look busy
  // with an operation that never began.
  EXPECT_EQ(s->OperationCount(), 0);
  base::Result<std::shared_ptr<ServerSubscription>> sub = s->Subscribe();
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().Message(), "cannot subscribe after closeConnection");
  EXPECT_EQ(s->Disconnect(base::Context::Background()).error().Message(), "server is closed");

  ASSERT_TRUE(s->Connect(nullptr).ok());
  EXPECT_EQ(s->Connect(nullptr).error().Message(), "server is connected");
  // The round-trip figures appear in the text only once the server is connected. They read 0s here
  // because monitoring is disabled and nothing has been measured.
  EXPECT_EQ(s->String(), "Addr: 127.0.0.1:1, Type: Unknown, State: Connected, Average RTT: 0s, Min RTT: 0s");
  ASSERT_TRUE(s->Disconnect(base::Context::Background()).ok());
  EXPECT_EQ(s->Disconnect(base::Context::Background()).error().Message(), "server is closed");
  EXPECT_EQ(s->state(), serverDisconnected);
}

TEST(Server, ALoadBalancedServerIsALoadBalancerForItsWholeLife) {
  testing::HeartbeatRecorder rec;
  std::shared_ptr<Server> s = Unmonitored({WithServerLoadBalanced(true), WithServerMonitor(rec.Monitor())});
  ASSERT_TRUE(s->Connect(nullptr).ok());
  EXPECT_EQ(s->Description().Kind, ServerKind::LoadBalancer);
  // An update that claims the server is a primary is pushed in by hand. The kind must still read
  // LoadBalancer afterwards.
  description::Server other = description::NewDefaultServer("127.0.0.1:1");
  other.Kind = ServerKind::RSPrimary;
  s->updateDescription(other);
  EXPECT_EQ(s->Description().Kind, ServerKind::LoadBalancer);
  // The opening event is the only one expected, since no heartbeat runs for this server.
  EXPECT_EQ(rec.Events(), std::vector<std::string>{"opening 127.0.0.1:1"});
}

TEST(Server, SubscribersHoldOnlyTheLatestDescription) {
  std::shared_ptr<Server> s = Unmonitored();
  ASSERT_TRUE(s->Connect(nullptr).ok());
  std::shared_ptr<ServerSubscription> sub = std::move(s->Subscribe()).value();
  std::shared_ptr<ServerSubscription> other = std::move(s->Subscribe()).value();
  EXPECT_NE(sub->id, other->id);
  // Neither subscription is read during the loop, so versions 1, 2 and 3 arrive with no reader.
  // Each must replace the one waiting, and updateDescription must not block on the unread queues.
  for (uint32_t v = 1; v <= 3; ++v) {
    description::Server d = description::NewDefaultServer("127.0.0.1:1");
    d.SetVersion = v;
    s->updateDescription(d);
  }
  std::optional<description::Server> got = sub->C->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SetVersion, 3u);
  // An empty queue after one receive shows that versions 1 and 2 were replaced and not lined up
  // behind version 3.
  EXPECT_FALSE(sub->C->TryRecv());
  EXPECT_EQ(s->Description().SetVersion, 3u);

  // This subscription was never read, so it still holds a description when it ends. The first Recv
  // delivers it and the second reports the closed queue.
  ASSERT_TRUE(other->Unsubscribe().ok());
  base::Result<description::Server> closed = other->C->Recv(base::Context::Background());
  ASSERT_TRUE(closed.ok());  // what was queued is still there
  EXPECT_FALSE(other->C->Recv(base::Context::Background()).ok());
  // Unsubscribing twice is allowed and succeeds.
  ASSERT_TRUE(other->Unsubscribe().ok());
}

TEST(Server, DescriptionsPassThroughTheTopologyCallback) {
  MonitoredMember m({withServerMonitoringMode("poll")});
  // Atomic because the callback can run on the monitor's thread while the test's thread reads the
  // count.
  std::atomic<int> calls{0};
  // What the callback returns, not what it was given, becomes the server's description. The
  // altered SetName must therefore show up both in the subscription and in Description().
  m.Connect([&](description::Server d) {
    ++calls;
    d.SetName = "kept by the topology";
    return d;
  });
  description::Server d = NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  EXPECT_EQ(d.SetName, "kept by the topology");
  EXPECT_EQ(m.server->Description().SetName, "kept by the topology");
  EXPECT_TRUE(d.AverageRTTSet);
  // The fixture sets no heartbeat interval, so ten seconds is the default.
  EXPECT_EQ(d.HeartbeatInterval, std::chrono::seconds(10));
  EXPECT_GE(calls.load(), 1);
  std::vector<std::string> ev = m.heartbeats.Events();
  ASSERT_GE(ev.size(), 3u);
  // Only the first three events are compared, so later heartbeats cannot upset the check. The "
  // first" suffix marks a heartbeat started with connection ID "0".
  EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + 3),
            (std::vector<std::string>{"opening " + m.rs->member(0).address(), "started polled first",
                                      "succeeded polled RSPrimary"}));
}

TEST(Server, CheckOutsAreCountedUntilTheConnectionGoesBack) {
  // With a limit of one connection, the single check-out below exhausts the pool.
  MonitoredMember m({withServerMonitoringMode("poll"), WithMaxConnections(1)});
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));

  base::Result<std::shared_ptr<driver::Connection>> c = m.server->Connection(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(m.server->OperationCount(), 1);

  // A command runs through the server as the executor's Server.
  Operation ping;
  ping.Database = "admin";
  ping.Deployment = std::make_shared<SingleServerDeployment>(m.server);
  ping.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "ping", 1);
    return nullptr;
  };
  // The pool's one connection is out: a check-out that gives up leaves the count as it was.
  base::CancelableContext gaveUp = base::WithCancel(base::Context::Background());
  // Cancelled before Execute, because this same thread holds the only connection: with a context
  // that never ends, the check-out would wait forever.
  gaveUp.cancel();
  EXPECT_FALSE(ping.Execute(gaveUp.ctx).ok());
  EXPECT_EQ(m.server->OperationCount(), 1);

  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(m.server->OperationCount(), 0);
  (void)(*c)->Close();
  // The second Close must not count down again. Otherwise the count would go from 0 to -1.
  EXPECT_EQ(m.server->OperationCount(), 0);
  // Succeeds now that the connection is back in the pool, and Execute must return it too, leaving
  // the count at 0.
  ASSERT_TRUE(ping.Execute(base::Context::Background()).ok());
  EXPECT_EQ(m.server->OperationCount(), 0);

  ASSERT_TRUE(m.server->Disconnect(base::Context::Background()).ok());
  // A check-out after Disconnect is refused and, like the one that gave up earlier, leaves the
  // count alone.
  EXPECT_FALSE(m.server->Connection(base::Context::Background()).ok());
  EXPECT_EQ(m.server->OperationCount(), 0);
}

TEST(Server, ConcurrentCheckOutsHandshakeTheirConnectionsThroughOneSharedHandshaker) {
  // Allows up to four connections to be established at once, so that handshakes can overlap in the
  // one Hello object the fixture hands to the pool.
  MonitoredMember m({withServerMonitoringMode("poll"), WithMaxConnecting(4)});
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  constexpr int kThreads = 8;
  // Sized up front with one slot per thread. Each thread writes only its own slot, and the slots
  // are read after the joins, so no lock is needed.
  std::vector<std::shared_ptr<driver::Connection>> conns(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      base::Result<std::shared_ptr<driver::Connection>> c = m.server->Connection(base::Context::Background());
      if (c.ok()) conns[static_cast<size_t>(i)] = *c;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.server->OperationCount(), kThreads);
  std::set<int64_t> serverIDs;
  for (const auto& c : conns) {
    // A slot is still null if its thread's check-out failed, as the threads themselves report
    // nothing.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Description().Kind, ServerKind::RSPrimary);
    ASSERT_TRUE(c->ServerConnectionID().has_value());
    serverIDs.insert(*c->ServerConnectionID());
  }
  // Eight connections must give eight distinct server connection IDs. If two handshakes shared a
  // reply, the set would drop the duplicate and hold fewer.
  EXPECT_EQ(serverIDs.size(), static_cast<size_t>(kThreads)) << "each handshake read its own reply";
  for (const auto& c : conns) ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(m.server->OperationCount(), 0);
}

// A hello that counts the handshakes it serves, as an authenticating handshaker would be made per connection.
class CountingHandshaker final : public Handshaker {
 public:
  // The counter is borrowed, so it must outlive every handshaker that points to it.
  explicit CountingHandshaker(std::atomic<int>* n) : n_(n) {}
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx, const address::Address& addr,
                                                             driver::Connection& conn) override {
    // Counted before delegating, so a handshake that goes on to fail is included. The increment is
    // atomic because handshakes may run on different threads.
    ++*n_;
    return hello_.GetHandshakeInformation(ctx, addr, conn);
  }
  base::Status FinishHandshake(const base::Context& ctx, driver::Connection& conn) override {
    return hello_.FinishHandshake(ctx, conn);
  }

 private:
  std::atomic<int>* n_;
  operation::Hello hello_;
};

TEST(Server, TheConnectionOptionsReachThePoolButNeverTheMonitoringHandshake) {
  std::atomic<int> handshakes{0};
  MonitoredMember m({withServerMonitoringMode("stream")});
  // The no-op deleter keeps the shared pointer from freeing a dialer that is a member of the
  // fixture.
  std::shared_ptr<base::net::Dialer> dialer(&m.dialer, [](base::net::Dialer*) {});
  // Replaces the fixture's server before it was ever connected. The options are spelled out again
  // so that the pool gets the counting handshaker in place of the fixture's plain Hello.
  m.server = std::move(NewServer(m.rs->member(0).address(), ObjectID{},
                                 {WithTimeClock(&m.clock), WithHeartbeatTimeout(nanoseconds(0)),
                                  withServerMonitoringMode("stream"), WithServerMonitor(m.heartbeats.Monitor()),
                                  WithConnectionPoolMaintainInterval(nanoseconds(-1)),
                                  WithConnectionOptions({WithDialer(dialer), WithHandshakerFn([&handshakes] {
                                                           return std::make_shared<CountingHandshaker>(&handshakes);
                                                         })})}))
                 .value();
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  ASSERT_TRUE(testing::WaitTimers(m.clock, 1));  // the round-trip thread has its connection too
  // The primary has been discovered by now, so monitoring has completed its own handshakes without
  // calling the configured handshaker.
  EXPECT_EQ(handshakes.load(), 0);
  int dials = m.dialer.dials();
  EXPECT_EQ(dials, 2);  // heartbeat and round-trip connections, both through the configured dialer

  base::Result<std::shared_ptr<driver::Connection>> c = m.server->Connection(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The first check-out opens a pool connection: one more dial, from 2 to 3, and the first use of
  // the counting handshaker.
  EXPECT_EQ(handshakes.load(), 1);
  EXPECT_EQ(m.dialer.dials(), dials + 1);
  ASSERT_TRUE((*c)->Close().ok());
}

TEST(Server, SubscriptionsEndWithTheMonitor) {
  MonitoredMember m({withServerMonitoringMode("poll")});
  m.Connect();
  NextUntil(*m.sub, KindIs(ServerKind::RSPrimary));
  ASSERT_TRUE(m.server->Disconnect(base::Context::Background()).ok());
  // The monitor closed the queue on its way out.
  while (m.sub->C->TryRecv()) {
  }
  // With the leftovers drained, Recv fails because the queue is closed. On an open, empty queue it
  // would block, since the background context never ends.
  EXPECT_FALSE(m.sub->C->Recv(base::Context::Background()).ok());
  // Subscribing after the disconnect gets the same refusal as on a server that was never
  // connected.
  base::Result<std::shared_ptr<ServerSubscription>> late = m.server->Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "cannot subscribe after closeConnection");
}

}  // namespace
}  // namespace quarn::driver::topology

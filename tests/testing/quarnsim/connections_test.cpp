#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "sim_fixture.h"

namespace quarnsim::testing::connections_test {
namespace {

using namespace std::chrono_literals;

// Past its connection limit the server closes new connections unanswered and keeps serving the open ones.
TEST(Connections, LimitClosesNewConnectionsAndKeepsServing) {
  StartOptions o;
  o.server.maxIncomingConnections = 2;
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient a(sim->port()), b(sim->port());
  ASSERT_TRUE(Pings(a));
  ASSERT_TRUE(Pings(b));
  EXPECT_EQ(sim->openConnections(), 2);

  for (int i = 0; i < 3; ++i) {
    RawClient over(sim->port());
    ASSERT_TRUE(over.connected());  // the kernel accepts; the server then closes it
    EXPECT_TRUE(over.Send(RawClient::Msg(1, WithDb(Doc().Int32("ping", 1).Build(), "admin"))));
    EXPECT_TRUE(over.WaitClosed());
  }
  EXPECT_EQ(sim->refusedConnections(), 3);
  EXPECT_TRUE(Pings(a));
  EXPECT_TRUE(Pings(b));
  EXPECT_EQ(sim->openConnections(), 2);
}

// A connection that sends nothing for the idle time-out is closed; one that keeps talking is not. The clock
// is the test's, so nobody waits for real time.
TEST(Connections, IdleConnectionsAreClosed) {
  base::FakeClock clock;
  StartOptions o;
  o.server.clock = &clock;
  o.server.connectionIdleTimeout = 30s;
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  const size_t before = clock.PendingTimers();

  RawClient busy(sim->port()), idle(sim->port());
  ASSERT_TRUE(Pings(busy));
  ASSERT_TRUE(Pings(idle));
  // Both connections wait for their next message, each with its idle deadline armed.
  clock.BlockUntilPendingTimers(before + 2);
  clock.Advance(29s);
  ASSERT_TRUE(Pings(busy));  // re-arms busy's deadline for 30 s from now
  clock.BlockUntilPendingTimers(before + 2);
  clock.Advance(1s);  // idle has now been quiet for 30 s, busy for 1 s
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(Pings(busy));
  EXPECT_EQ(sim->rejectedConnections(), 0);
}

}  // namespace
}  // namespace quarnsim::testing::connections_test

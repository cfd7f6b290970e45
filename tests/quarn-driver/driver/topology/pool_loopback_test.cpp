// The pool against quarnsim started in this process on a loopback port: pings from more threads than the
// pool holds connections, and a connection the server drops mid-command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarn-driver/driver/topology/pool_fixture.h"
#include "testing/quarnsim/quarnsim.h"
#include "testing/support/pooledserver/pooled_server.h"

namespace quarn::driver::topology {
namespace {

namespace ev = event;

// Joins an in-process simulated server, a pool pointed at it and a recorder of that pool's events.
// The tests run ping operations through the pool, then compare event counts and connection ids
// with what the pings should have caused. Members are destroyed in reverse order, so the recorder,
// which the pool's monitor callback points to, outlives the server holding the pool, and the
// destructor closes the pool before any of them goes.
struct SimPool {
  std::unique_ptr<quarnsim::Server> sim = std::move(quarnsim::Server::Start({})).value();
  testing::Recorder recorder;
  std::shared_ptr<driver::testing::PooledServer> server;

  explicit SimPool(uint64_t maxPoolSize) {
    poolConfig cfg;
    cfg.MaxPoolSize = maxPoolSize;
    cfg.PoolMonitor = recorder.Monitor();
    server = driver::testing::NewPooledServer(sim->address(), cfg);
  }
  ~SimPool() { server->Pool().close(); }
};

TEST(PoolLoopback, PooledPingsFromMoreThreadsThanConnections) {
  constexpr uint64_t kMax = 3;
  SimPool s(kMax);
  Operation ping = driver::testing::PingOperation(s.server);
  constexpr int kThreads = 8, kPings = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one Operation and call Execute on it concurrently; failures is atomic
    // because they all may add to it.
    threads.emplace_back([&] {
      for (int i = 0; i < kPings; ++i) {
        if (!ping.Execute(base::Context::Background()).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An upper bound, since fewer than three connections may be enough. The check-outs are exact: 8
  // threads times 40 pings make 320, each matched by a check-in.
  EXPECT_LE(s.recorder.Count(ev::ConnectionCreated), static_cast<int>(kMax));
  EXPECT_EQ(s.recorder.Count(ev::ConnectionCheckedOut), kThreads * kPings);
  EXPECT_EQ(s.recorder.Count(ev::ConnectionCheckedIn), kThreads * kPings);
  EXPECT_EQ(s.server->Pool().totalConnectionCount(), s.server->Pool().availableConnectionCount());
}

TEST(PoolLoopback, AConnectionDroppedMidCommandIsNeverHandedOutAgain) {
  SimPool s(1);
  Operation ping = driver::testing::PingOperation(s.server);
  ASSERT_TRUE(ping.Execute(base::Context::Background()).ok());

  // The copy keeps the ping's server and settings and swaps just the command body.
  Operation failPoint = ping;
  failPoint.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendStringElement(dst, "configureFailPoint", "failCommand");
    // The returned index marks where the subdocument starts, and the matching End call needs it to
    // fill in the length.
    int32_t mode = bsoncore::AppendDocumentElementStart(dst, "mode");
    // One use only: the next ping loses its connection, the one after it succeeds.
    bsoncore::AppendInt32Element(dst, "times", 1);
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, mode));
    int32_t data = bsoncore::AppendDocumentElementStart(dst, "data");
    int32_t names = bsoncore::AppendArrayElementStart(dst, "failCommands");
    bsoncore::AppendStringElement(dst, "0", "ping");
    KL_RETURN_IF_ERROR(bsoncore::AppendArrayEnd(dst, names));
    bsoncore::AppendBooleanElement(dst, "closeConnection", true);
    return bsoncore::AppendDocumentEnd(dst, data);
  };
  ASSERT_TRUE(failPoint.Execute(base::Context::Background()).ok());

  EXPECT_FALSE(ping.Execute(base::Context::Background()).ok());
  EXPECT_EQ(s.recorder.Count(ev::ConnectionClosed, "error"), 1);
  ASSERT_TRUE(ping.Execute(base::Context::Background()).ok());
  auto events = s.recorder.Events();
  ASSERT_EQ(s.recorder.Count(ev::ConnectionCreated), 2) << "the dropped connection was replaced, not reused";
  EXPECT_EQ(events.back().Type, ev::ConnectionCheckedIn);
  // Id 1 belonged to the dropped connection, so a last check-in with id 2 shows that the final
  // ping ran on the replacement.
  EXPECT_EQ(events.back().ConnectionID, 2u);
}

}  // namespace
}  // namespace quarn::driver::topology

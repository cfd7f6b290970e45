// A connected client holds to the thread budget of docs/architecture.md: per monitored server one heartbeat
// monitor and, only while heartbeats stream, one round-trip monitor; per server pool its creators
// (maxConnecting), one maintenance thread and one worker. Disconnect joins them all.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/thread.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/client/background.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn {
namespace {

using testing::bg;
using Counts = std::map<std::string, int>;

// The driver's threads now, less those counted in before (other suites' clients are no concern here).
Counts driverThreadsSince(const Counts& before) {
  Counts out;
  for (const auto& [name, n] : base::Thread::Counts()) {
    if (name.rfind("pool-", 0) != 0 && name != "srv-monitor" && name != "rtt-monitor" && name != "srv-poller" &&
        name != "topology-close") {
      continue;
    }
    auto it = before.find(name);
    int added = n - (it == before.end() ? 0 : it->second);
    if (added != 0) out[name] = added;
  }
  return out;
}

// Waits until at least n threads named name were started since before: background threads start on their own
// time. Bounded so that a fault fails the test instead of hanging it; the bound is never what is measured.
void awaitThreads(const Counts& before, const std::string& name, int n) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (driverThreadsSince(before)[name] < n && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ThreadBudget, AClientWithNServers) {
  struct Case {
    int servers;
    const char* mode;     // the monitoring mode (a setting; the connection string's is not applied)
    const char* options;  // connection string options
    int connecting;       // the pool's creators
  };
  const Case cases[] = {
      {1, "poll", "", 2},
      {3, "poll", "", 2},
      {3, "poll", "&maxConnecting=5", 5},
      {3, "stream", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.servers) + " servers, " + c.mode + c.options);
    auto rs = quarnsim::ReplicaSetServer::Start({}, c.servers).value();
    std::string uri = "quarndb://";
    for (size_t i = 0; i < rs->addresses().size(); ++i) uri += (i ? "," : "") + rs->addresses()[i];
    auto opts = options::Client();
    opts->ApplyURI(uri + "/?replicaSet=rs0&serverSelectionTimeoutMS=20000" + c.options);
    opts->SetServerMonitoringMode(c.mode);
    const Counts before = base::Thread::Counts();
    auto client = Connect(bg, {opts});
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE(client.value()->Ping(bg).ok());

    const int n = c.servers;
    Counts want{{"pool-connect", c.connecting * n}, {"pool-maintain", n}, {"pool-worker", n}, {"srv-monitor", n}};
    if (std::string(c.mode) == "stream") {
      // Each server's round-trip monitor starts once its first heartbeat has come back with a topology version.
      want["rtt-monitor"] = n;
      awaitThreads(before, "rtt-monitor", n);
    }
    EXPECT_EQ(driverThreadsSince(before), want);

    ASSERT_TRUE(client.value()->Disconnect(bg).ok());
    EXPECT_EQ(driverThreadsSince(before), Counts{});
    rs->Stop();
  }
}

}  // namespace
}  // namespace quarn

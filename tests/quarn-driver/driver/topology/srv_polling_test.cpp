#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "quarn-driver/driver/dns/dns.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/driver/topology/topology_fixture.h"
#include "testing/support/dnsserver/dnsserver.h"

namespace quarn::driver::topology::srv_polling_test {
namespace {

using namespace quarn::driver::topology::testing;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

Strings Addresses(const description::Topology& t) {
  Strings out;
  for (const auto& s : t.Servers) out.push_back(s.Addr.Text());
  return out;
}

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SRVPolling, DiffHostList) {
  description::Topology t;
  for (const char* a : {"a:1", "b:27017", "c:3"}) t.Servers.push_back(description::NewDefaultServer(a));
  struct Case {
    const char* name;
    Strings hosts;
    Strings added, removed;
  } cases[] = {
      {"same hosts", {"c:3", "a:1", "b:27017"}, {}, {}},
      {"answers are compared as written", {"A:1", "b:27017", "c:3"}, {"A:1"}, {"a:1"}},
      {"added in answer order, removed", {"z:9", "a:1", "y:8"}, {"z:9", "y:8"}, {"b:27017", "c:3"}},
      {"a repeated record counts once", {"a:1", "z:9", "z:9", "a:1"}, {"z:9"}, {"b:27017", "c:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostlistDiff d = diffHostList(t, c.hosts);
    EXPECT_EQ(d.Added, c.added);
    EXPECT_EQ(Sorted(d.Removed), c.removed);
  }
}

TEST(SRVPolling, AnswersWithinTheHostLimit) {
  struct Case {
    const char* name;
    Strings seeds;
    int64_t maxHosts;
    Strings answer;
    Strings kept;       // running afterwards, of the seeds
    size_t addedCount;  // how many of the answer's new hosts got a server
    // Servers of no known kind compare equal whatever their addresses: only a change in number shows.
    bool changed;
  } cases[] = {
      {"no limit: every new host", {"a:1", "b:1"}, 0, {"a:1", "b:1", "c:1", "d:1"}, {"a:1", "b:1"}, 2, true},
      {"full: nothing added", {"a:1", "b:1"}, 2, {"a:1", "b:1", "c:1"}, {"a:1", "b:1"}, 0, false},
      {"removed first, then new ones up to the limit",
       {"a:1", "b:1", "c:1"},
       3,
       {"a:1", "d:1", "e:1", "f:1", "g:1"},
       {"a:1"},
       2,
       false},
      {"only removed", {"a:1", "b:1", "c:1"}, 0, {"b:1"}, {"b:1"}, 0, true},
      {"repeated and differently spelt records name one server",
       {"a:1"},
       0,
       {"a:1", "c:1", "C:1", "c:1", "a:1"},
       {"a:1"},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder events;
    options::ClientOptions co;
    co.SetHosts(c.seeds).SetServerMonitor(events.Monitor()).SetSRVMaxHosts(c.maxHosts);
    auto topo = NewTopology(QuietConfig(co));
    ASSERT_TRUE(topo->Connect().ok());
    description::Topology before = topo->Description();
    events.Take();
    EXPECT_TRUE(TopologyTestPeer::ProcessSRVResults(*topo, c.answer));

    Strings running = TopologyTestPeer::Running(*topo);
    Strings kept, added;
    for (const auto& r : running) {
      (std::find(c.seeds.begin(), c.seeds.end(), r) != c.seeds.end() ? kept : added).push_back(r);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(added.size(), c.addedCount);
    for (const auto& a : added) EXPECT_NE(std::find(c.answer.begin(), c.answer.end(), a), c.answer.end());
    // The published description lists exactly the running servers.
    EXPECT_EQ(Sorted(Addresses(topo->Description())), running);

    Strings ev = events.Take();
    bool changeEvent = !ev.empty() && ev.back().rfind("topology ", 0) == 0;
    EXPECT_EQ(changeEvent, c.changed);
    // The change names the server list as it was before the answer.
    if (changeEvent) {
      EXPECT_EQ(ev.back().rfind("topology " + Render(before) + " -> ", 0), 0u) << ev.back();
    }
    // Each removed server was closed, each new one opened.
    EXPECT_EQ(static_cast<size_t>(
                  std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("closed ", 0) == 0; })),
              c.seeds.size() - kept.size());
    EXPECT_EQ(static_cast<size_t>(std::count_if(ev.begin(), ev.end(),
                                                [](const std::string& e) { return e.rfind("opening ", 0) == 0; })),
              c.addedCount);
    ASSERT_TRUE(topo->Disconnect(base::Context::Background()).ok());
  }
}

TEST(SRVPolling, AfterDisconnectAnswersChangeNothing) {
  options::ClientOptions co;
  co.SetHosts({"a:1"});
  auto topo = NewTopology(QuietConfig(co));
  ASSERT_TRUE(topo->Connect().ok());
  ASSERT_TRUE(topo->Disconnect(base::Context::Background()).ok());
  EXPECT_FALSE(TopologyTestPeer::ProcessSRVResults(*topo, {"b:1"}));
  EXPECT_EQ(TopologyTestPeer::Running(*topo), Strings{"a:1"});
}

// Records of c0.dbs.lan served by a DNS server on loopback; a new answer is a new server.
std::unique_ptr<testsupport::DNSServer> Records(const Strings& targets) {
  std::vector<std::string> lines;
  for (const auto& t : targets) {
    auto colon = t.find(':');
    lines.push_back("srv-host=_quarndb._tcp.c0.dbs.lan," + t.substr(0, colon) + "," + t.substr(colon + 1));
  }
  auto s = testsupport::DNSServer::Start(lines, {"dbs.lan"});
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// A topology for the SRV name c0.dbs.lan, its seeds resolved from `targets` and its poller ticking on `clock`.
std::shared_ptr<Topology> SRVTopology(base::FakeClock& clock, const Strings& targets, const std::string& query,
                                      const std::function<void(options::ClientOptions&)>& more = nullptr) {
  auto dns = Records(targets);
  dns::SetDefaultServers(dns->Address());
  options::ClientOptions co;
  co.ApplyURI("quarndb+srv://c0.dbs.lan/?tls=false" + query);
  if (more) more(co);
  auto cfg = QuietConfig(co);
  cfg->clock = &clock;
  auto topo = NewTopology(cfg);
  dns::SetDefaultServers("");
  return topo;
}

struct Polling {
  base::FakeClock clock;
  EventRecorder events;
  std::unique_ptr<testsupport::DNSServer> dns;
  std::shared_ptr<Topology> topo;

  Polling() {
    topo = SRVTopology(clock, {"node1.dbs.lan:27017", "node2.dbs.lan:27018"}, "",
                       [&](options::ClientOptions& co) { co.SetServerMonitor(events.Monitor()); });
    EXPECT_TRUE(topo->Connect().ok());
    // The poller waits for its first tick.
    clock.BlockUntilPendingTimers(1);
  }
  ~Polling() {
    (void)topo->Disconnect(base::Context::Background());
    dns::SetDefaultServers("");
  }

  // Serves a new answer from now on.
  void Answer(const Strings& targets) {
    dns = Records(targets);
    dns::SetDefaultServers(dns->Address());
  }
  // Moves to the next tick and waits until the poller waits again.
  void Tick(std::chrono::nanoseconds d) {
    clock.Advance(d);
    clock.BlockUntilPendingTimers(1);
  }
  Strings Hosts() { return Sorted(Addresses(topo->Description())); }
};

TEST(SRVPolling, FollowsTheRecords) {
  Polling p;
  EXPECT_EQ(p.Hosts(), (Strings{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));
  p.events.Take();

  // Nothing happens before the first interval has passed.
  // The seeds come in the order of the first answer.
  std::string seeded = Render(p.topo->Description());
  p.Answer({"node2.dbs.lan:27018"});
  p.Tick(seconds(59));
  EXPECT_EQ(p.Hosts(), (Strings{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));

  p.Tick(seconds(1));
  EXPECT_EQ(p.Hosts(), Strings{"node2.dbs.lan:27018"});
  EXPECT_EQ(TopologyTestPeer::Running(*p.topo), Strings{"node2.dbs.lan:27018"});
  EXPECT_EQ(p.events.Take(),
            (Strings{"closed node1.dbs.lan:27017", "topology " + seeded + " -> Unknown[node2.dbs.lan:27018 Unknown]"}));

  p.Answer({"node2.dbs.lan:27018", "node3.dbs.lan:27019"});
  p.Tick(seconds(60));
  EXPECT_EQ(p.Hosts(), (Strings{"node2.dbs.lan:27018", "node3.dbs.lan:27019"}));
  EXPECT_EQ(Sorted(TopologyTestPeer::Running(*p.topo)), (Strings{"node2.dbs.lan:27018", "node3.dbs.lan:27019"}));
  EXPECT_EQ(p.events.Take(), (Strings{"opening node3.dbs.lan:27019",
                                      "topology Unknown[node2.dbs.lan:27018 Unknown] -> "
                                      "Unknown[node2.dbs.lan:27018 Unknown, node3.dbs.lan:27019 Unknown]"}));

  // The same answer again: nothing is published.
  p.Tick(seconds(60));
  EXPECT_EQ(p.events.Take(), Strings{});

  // A failed lookup switches to the heartbeat interval, an answer back to the rescan interval.
  p.Answer({});
  p.Tick(seconds(60));
  EXPECT_TRUE(TopologyTestPeer::PollingHeartbeatTime(*p.topo));
  EXPECT_EQ(p.Hosts(), (Strings{"node2.dbs.lan:27018", "node3.dbs.lan:27019"}));
  p.Answer({"node4.dbs.lan:27020"});
  p.Tick(seconds(10));
  EXPECT_FALSE(TopologyTestPeer::PollingHeartbeatTime(*p.topo));
  EXPECT_EQ(p.Hosts(), Strings{"node4.dbs.lan:27020"});
}

TEST(SRVPolling, StopsOnceTheDeploymentIsAReplicaSet) {
  Polling p;
  TopologyTestPeer::Apply(*p.topo, Desc("node1.dbs.lan:27017", Secondary("rs", {"node1.dbs.lan:27017"})));
  ASSERT_EQ(p.topo->Kind(), description::TopologyKind::ReplicaSetNoPrimary);
  p.Answer({"node1.dbs.lan:27017", "node9.dbs.lan:27019"});
  // The tick ends polling for good: no further timer, and the answer is never applied.
  p.clock.Advance(seconds(60));
  ASSERT_TRUE(Eventually([&] { return p.clock.PendingTimers() == 0; }));
  p.clock.Advance(seconds(600));
  EXPECT_EQ(p.Hosts(), (Strings{"node1.dbs.lan:27017", "node2.dbs.lan:27018"}));
  // Disconnect still ends the poller.
  EXPECT_TRUE(p.topo->Disconnect(base::Context::Background()).ok());
}

TEST(SRVPolling, UnexpectedFailureEndsPollingQuietly) {
  for (bool withLogger : {false, true}) {
    SCOPED_TRACE(withLogger);
    // The lookup tells the test it ran before it fails: a stop request sent any earlier could be taken in
    // place of the tick, and then no lookup would run at all. Declared before the topology, so that they
    // outlive its poller.
    std::atomic<int> lookups{0};
    std::promise<void> looked;
    base::FakeClock clock;
    auto sink = std::make_shared<CaptureSink>();
    auto topo = SRVTopology(clock, {"node1.dbs.lan:27017"}, "", [&](options::ClientOptions& co) {
      if (!withLogger) return;
      auto lo = options::Logger();
      lo->SetSink(sink).SetComponentLevel(options::LogComponent::Topology, options::LogLevel::Info);
      co.SetLoggerOptions(lo);
    });
    dns::Resolver broken;
    broken.LookupSRV = [&](std::string_view, std::string_view,
                           std::string_view) -> base::Result<std::vector<dns::SRV>> {
      if (lookups.fetch_add(1) == 0) looked.set_value();
      throw std::runtime_error("resolver broke");
    };
    TopologyTestPeer::SetResolver(*topo, broken);
    ASSERT_TRUE(topo->Connect().ok());
    clock.BlockUntilPendingTimers(1);
    clock.Advance(seconds(60));
    ASSERT_EQ(looked.get_future().wait_for(seconds(30)), std::future_status::ready);
    // No further tick is waited for; the poller still takes Disconnect's stop request, and Disconnect joins
    // it, so its line is written by then.
    EXPECT_EQ(clock.PendingTimers(), 0u);
    ASSERT_TRUE(topo->Disconnect(base::Context::Background()).ok());
    EXPECT_EQ(lookups.load(), 1);
    Strings lines;
    for (const auto& l : sink->Lines()) lines.push_back(l.message);
    EXPECT_EQ(lines,
              withLogger ? Strings{"Encountered unexpected failure polling SRV records: resolver broke"} : Strings{});
    // Without the topology's pairs, not even its id.
    if (withLogger && !lines.empty()) {
      EXPECT_EQ(sink->Lines()[0].pairs.size(), 0u);
    }
  }
}

TEST(SRVPolling, LoadBalancingTurnsPollingOff) {
  for (bool loadBalanced : {false, true}) {
    SCOPED_TRACE(loadBalanced);
    base::FakeClock clock;
    auto topo = SRVTopology(clock, {"node1.dbs.lan:27017"}, loadBalanced ? "&loadBalanced=true" : "");
    ASSERT_TRUE(topo->Connect().ok());
    // A poller waits for its first tick on the clock; without one nothing does.
    if (!loadBalanced) clock.BlockUntilPendingTimers(1);
    EXPECT_EQ(clock.PendingTimers(), loadBalanced ? 0u : 1u);
    ASSERT_TRUE(topo->Disconnect(base::Context::Background()).ok());
  }
}

}  // namespace
}  // namespace quarn::driver::topology::srv_polling_test

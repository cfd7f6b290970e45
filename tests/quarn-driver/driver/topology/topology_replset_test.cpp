// The topology against a replica set of the test server on loopback, with heartbeats on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/driver/topology/topology_fixture.h"
#include "quarn-driver/readpref/readpref.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn::driver::topology::topology_replset_test {
namespace {

using namespace quarn::driver::topology::testing;
using description::ServerKind;
using description::TopologyKind;
using std::chrono::seconds;

// Used both as the configured interval and as the step of the fake clock, so that one step makes
// each monitor's next heartbeat due.
constexpr auto kHeartbeat = seconds(10);

// A running set and a topology connected to it. The configuration holds plain pointers to both
// clocks, so the clocks are declared before the topology and outlive it.
struct ReplicaSet {
  base::FakeClock clock;           // the heartbeats'
  base::FakeClock selectionClock;  // the selection timer's, so that a time-out leaves the monitors alone
  std::unique_ptr<quarnsim::ReplicaSetServer> rs;
  std::shared_ptr<Topology> topo;

  explicit ReplicaSet(int members) {
    rs = std::move(quarnsim::ReplicaSetServer::Start({}, members)).value();
    options::ClientOptions co;
    // One seed: the others are found through it.
    co.SetHosts({rs->addresses()[0]}).SetHeartbeatInterval(kHeartbeat);
    auto cfg = NewConfig(co, nullptr).value();
    // This clock drives the topology's selection timer, while the option below gives the servers
    // theirs. With one clock for both, advancing to a selection time-out would also set off
    // heartbeats.
    cfg->clock = &selectionClock;
    cfg->ServerOpts.push_back(WithTimeClock(&clock));
    cfg->ServerOpts.push_back(WithConnectionPoolMaintainInterval(std::chrono::nanoseconds(-1)));
    topo = New(cfg).value();
    EXPECT_TRUE(topo->Connect().ok());
  }
  ~ReplicaSet() {
    (void)topo->Disconnect(base::Context::Background());
    // The members stop only after the topology has disconnected, so its monitors and pools are not
    // left talking to servers that are gone.
    rs->Stop();
  }

  // Whether the published description shows member i as the one primary and every other member known.
  bool Shows(int primary) {
    // One copy is judged throughout, since monitors may publish a new description at any moment.
    description::Topology d = topo->Description();
    if (d.Kind != TopologyKind::ReplicaSetWithPrimary || d.Servers.size() != static_cast<size_t>(rs->size())) {
      return false;
    }
    std::string want = address::Address(rs->addresses()[static_cast<size_t>(primary)]).String();
    for (const auto& s : d.Servers) {
      bool isPrimary = s.Addr.Text() == want;
      // A member not yet heard from has another kind, so it makes the answer false and Eventually
      // asks again.
      if (s.Kind != (isPrimary ? ServerKind::RSPrimary : ServerKind::RSSecondary)) return false;
    }
    return true;
  }

  // Returns the error as text instead of failing, so that a comparison with the expected address
  // prints the reason.
  std::string Selected(const description::ServerSelector& selector) {
    // Limits a hang in real time: the selection timer runs on a fake clock that does not move by
    // itself.
    base::CancelableContext guard = base::WithTimeout(base::Context::Background(), seconds(60));
    auto got = topo->SelectServer(guard.ctx, selector);
    if (!got.ok()) return "error: " + got.error().Message();
    return dynamic_cast<SelectedServer&>(*got.value()).Server->Address().Text();
  }
  std::string Member(int i) { return address::Address(rs->addresses()[static_cast<size_t>(i)]).String(); }
};

TEST(TopologyReplicaSet, DiscoveryFromOneSeedAndStepDown) {
  ReplicaSet set(3);
  ASSERT_TRUE(Eventually([&] { return set.Shows(0); })) << Render(set.topo->Description());
  EXPECT_EQ(TopologyTestPeer::Running(*set.topo).size(), 3u);
  EXPECT_EQ(set.Selected(*description::WriteSelector()), set.Member(0));

  ASSERT_TRUE(set.rs->StepDown().ok());
  int next = set.rs->primaryIndex();
  // If member 0 were still primary, the wait below could succeed on the old description and prove
  // nothing.
  ASSERT_NE(next, 0);
  // Within one heartbeat interval every monitor has asked again.
  set.clock.Advance(kHeartbeat);
  ASSERT_TRUE(Eventually([&] { return set.Shows(next); })) << Render(set.topo->Description());
  EXPECT_EQ(set.Selected(*description::WriteSelector()), set.Member(next));
}

TEST(TopologyReplicaSet, SelectionTimeOutNamesTheDeployment) {
  ReplicaSet set(2);
  ASSERT_TRUE(Eventually([&] { return set.Shows(0); }));
  // No member carries this tag.
  auto rp = readpref::New(readpref::Mode::Secondary, {readpref::WithTagSets({tag::Set{tag::Tag{"dc", "nowhere"}}})});
  ASSERT_TRUE(rp.ok());
  auto selector = description::ReadPrefSelector(rp.value());
  // Selection blocks until its timer fires, so it runs on another thread while this one moves the
  // clock.
  auto pending =
      std::async(std::launch::async, [&] { return set.topo->SelectServer(base::Context::Background(), *selector); });
  // A subscriber means that the selection has begun waiting. Advancing earlier could spend the 30
  // seconds, the default selection timeout, before it started, and get() would then wait forever.
  ASSERT_TRUE(Eventually([&] { return TopologyTestPeer::Subscribers(*set.topo) == 1; }));
  set.selectionClock.Advance(seconds(30));
  auto got = pending.get();
  ASSERT_FALSE(got.ok());
  std::string text = got.error().Message();
  EXPECT_EQ(text.rfind("server selection error: server selection timeout, current topology: { Type: "
                       "ReplicaSetWithPrimary, Servers: [{ Addr: ",
                       0),
            0u)
      << text;
  // The member addresses in between differ from run to run, so only the beginning and the end of
  // the text are compared.
  EXPECT_EQ(text.substr(text.size() - 5), ", ] }") << text;
}

TEST(TopologyReplicaSet, LessBusyOfTwoSuitableServers) {
  ReplicaSet set(3);
  ASSERT_TRUE(Eventually([&] { return set.Shows(0); }));
  auto rp = readpref::New(readpref::Mode::Secondary, {});
  ASSERT_TRUE(rp.ok());
  auto secondaries = description::ReadPrefSelector(rp.value());
  // One operation in progress on the first secondary: every selection takes the other.
  auto busy = TopologyTestPeer::RunningServer(*set.topo, set.Member(1));
  auto conn = busy->Connection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The checked-out connection counts as an operation until it is closed, which is why it is held
  // through the loop.
  ASSERT_EQ(busy->OperationCount(), 1);
  // Repeated because an even random pick would also find the idle server half the time; 20 such
  // picks in a row happen about once in a million runs.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(set.Selected(*secondaries), set.Member(2));
  (void)conn.value()->Close();
}

}  // namespace
}  // namespace quarn::driver::topology::topology_replset_test

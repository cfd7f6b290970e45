/*
 * Takes a topology through connecting, server reports and disconnecting, and checks its
 * description, running servers, subscribers, events and log lines. The fixture builds it from
 * client settings with an event recorder attached and monitoring turned off. Tests then hand over
 * hello replies through TopologyTestPeer::Apply, so each change happens on the test's own thread
 * and in a known order. Taking the recorded events also empties the recorder, so a test takes them
 * before a step to look at that step alone. A topology connects once in its life, so each case
 * that needs a fresh one builds its own fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/thread.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/driver/topology/topology_fixture.h"

namespace quarn::driver::topology::topology_test {
namespace {

using namespace quarn::driver::topology::testing;
using description::ServerKind;
using description::TopologyKind;
using Strings = std::vector<std::string>;

// The monitor's callbacks keep a pointer to the recorder, so the recorder is declared first and
// outlives the topology, which can still send events while it is torn down.
struct Fixture {
  EventRecorder events;
  std::shared_ptr<Topology> topo;

  // The monitor is set before the case's own settings are applied. The topology is created but not
  // connected, which leaves each test to choose when that happens; it is null if creation failed.
  explicit Fixture(const std::function<void(options::ClientOptions&)>& set) {
    options::ClientOptions co;
    co.SetServerMonitor(events.Monitor());
    set(co);
    topo = NewTopology(QuietConfig(co));
  }
};

// Walks through the states in order: not yet connected, connected, disconnected. In each, the
// calls that do not fit must give their particular error and leave the state as it was.
TEST(Topology, LifecycleRefusals) {
  Fixture f([](options::ClientOptions& co) { co.SetHosts({"a"}); });
  ASSERT_TRUE(f.topo);
  // Refused with the closed error even though it was never open, and without using up the one
  // allowed connect, which succeeds below.
  EXPECT_EQ(f.topo->Disconnect(base::Context::Background()).error(), ErrTopologyClosed());
  auto early = f.topo->Subscribe();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "cannot subscribe to Topology that is not connected");

  ASSERT_TRUE(f.topo->Connect().ok());
  EXPECT_EQ(f.topo->Connect().error(), ErrTopologyConnected());
  EXPECT_EQ(ErrTopologyConnected().Message(), "topology is connected or connecting");
  // Left open across Disconnect on purpose, to see what becomes of a subscriber that has not ended
  // its subscription.
  auto sub = f.topo->Subscribe();
  ASSERT_TRUE(sub.ok());

  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  EXPECT_EQ(f.topo->Disconnect(base::Context::Background()).error(), ErrTopologyClosed());
  EXPECT_EQ(ErrTopologyClosed().Message(), "topology is closed");
  // The subscriber's queue was closed; ending it later is still fine.
  EXPECT_TRUE(sub.value()->Updates->IsClosed());
  EXPECT_TRUE(f.topo->Unsubscribe(sub.value()).ok());
  auto late = f.topo->Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "cannot subscribe to Topology that is not connected");
  // Disconnecting empties the published description as well as stopping the servers, so nobody
  // selects from an old picture.
  EXPECT_EQ(f.topo->Description().Servers.size(), 0u);
  // Connected once: a disconnected topology does not come back.
  EXPECT_EQ(f.topo->Connect().error(), ErrTopologyClosed());
  EXPECT_EQ(f.topo->Kind(), TopologyKind::Unknown);
  // The refused Connect has not reopened anything, so there is still nothing to disconnect.
  EXPECT_EQ(f.topo->Disconnect(base::Context::Background()).error(), ErrTopologyClosed());
}

// What is published right after Connect, before any server has reported. The kind comes from the
// settings alone: a set name gives a set without primary, and a direct connection gives Single
// even with a set name.
TEST(Topology, InitialDescription) {
  struct Case {
    const char* name;
    std::function<void(options::ClientOptions&)> set;
    TopologyKind kind;
    std::string setName;  // kept by the state machine; the published description has none
    Strings servers;
  } cases[] = {
      {"seeds are canonical",
       [](options::ClientOptions& co) {
         // Covers each step of making an address canonical: "A.Example" is lowered and gets the
         // default port, "b:1" is kept, and "C:2" is only lowered.
         co.SetHosts({"A.Example", "b:1", "C:2"});
       },
       TopologyKind::Unknown,
       "",
       {"a.example:27017 Unknown", "b:1 Unknown", "c:2 Unknown"}},
      {"replica set name",
       [](options::ClientOptions& co) {
         co.SetHosts({"a", "b"}).SetReplicaSet("rs");
       },
       TopologyKind::ReplicaSetNoPrimary,
       "rs",
       {"a:27017 Unknown", "b:27017 Unknown"}},
      {"direct connection wins over the set name",
       [](options::ClientOptions& co) { co.SetHosts({"a"}).SetReplicaSet("rs").SetDirect(true); },
       TopologyKind::Single,
       "rs",
       {"a:27017 Unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.set);
    ASSERT_TRUE(f.topo->Connect().ok());
    description::Topology d = f.topo->Description();
    EXPECT_EQ(d.Kind, c.kind);
    EXPECT_EQ(d.SetName, "");
    // The name has to be known to the state machine from the start, so that replies can be
    // compared with it, although the description does not show it yet.
    EXPECT_EQ(TopologyTestPeer::SetName(*f.topo), c.setName);
    EXPECT_EQ(f.topo->Kind(), c.kind);
    Strings rendered;
    for (const auto& s : d.Servers) rendered.push_back(Render(s));
    EXPECT_EQ(rendered, c.servers);
    // Every seed has a running server at once, not only after its first reply.
    Strings running = TopologyTestPeer::Running(*f.topo);
    EXPECT_EQ(running.size(), c.servers.size());
    ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  }
}

// The recorder is emptied after each step, so the lists also prove that no event came early or
// twice.
TEST(Topology, EventsOfTheLifecycle) {
  Fixture f([](options::ClientOptions& co) { co.SetHosts({"a", "b"}); });
  // Sent while the topology is created, before Connect.
  EXPECT_EQ(f.events.Take(), Strings{"topology opening"});
  ASSERT_TRUE(f.topo->Connect().ok());
  // The description with the seeds is published first and the servers open afterwards, so a
  // listener already knows an address when it hears of its opening.
  EXPECT_EQ(f.events.Take(), (Strings{"topology Unknown[] -> Unknown[a:27017 Unknown, b:27017 Unknown]",
                                      "opening a:27017", "opening b:27017"}));
  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  // Servers close before the topology does, which makes the topology's event the last one.
  EXPECT_EQ(f.events.Take(), (Strings{"closed a:27017", "closed b:27017", "topology closed"}));
}

// A load balancer is not asked what it is: Connect itself turns the one seed from Unknown into
// LoadBalancer without any reply, so it can be selected at once.
TEST(Topology, LoadBalancedConnect) {
  Fixture f([](options::ClientOptions& co) { co.SetHosts({"LB:9"}).SetLoadBalanced(true); });
  // Drops the opening event that was sent during creation.
  f.events.Take();
  ASSERT_TRUE(f.topo->Connect().ok());
  // Two descriptions are published, first with the seed as Unknown and then with its final kind,
  // and the server's own change comes between them.
  EXPECT_EQ(f.events.Take(), (Strings{"topology Unknown[] -> LoadBalanced[lb:9 Unknown]", "opening lb:9",
                                      "server lb:9 Unknown -> LoadBalancer",
                                      "topology LoadBalanced[lb:9 Unknown] -> LoadBalanced[lb:9 LoadBalancer]"}));
  EXPECT_EQ(Render(f.topo->Description()), "LoadBalanced[lb:9 LoadBalancer]");
  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
}

// Follows reports through the whole path: the state machine updates the picture, servers are
// stopped and started to match, and the result goes to listeners and subscribers. Cases where a
// report must not have that effect follow.
TEST(Topology, ReportsChangeServersAndPublish) {
  Fixture f([](options::ClientOptions& co) { co.SetHosts({"a", "b", "c"}); });
  ASSERT_TRUE(f.topo->Connect().ok());
  auto sub = f.topo->Subscribe().value();
  // A new subscription starts with the published description.
  EXPECT_EQ(sub->Updates->Len(), 1u);
  f.events.Take();

  // a is primary of a set with a and d: b and c leave, d comes.
  description::Server keep = TopologyTestPeer::Apply(*f.topo, Desc("a", Primary("rs", {"a:27017", "d:27017"})));
  // The report's sender gets back the description that now stands for its server.
  EXPECT_EQ(Render(keep), "a:27017 RSPrimary");
  // The server's change comes first, then closings, then openings, and the new topology
  // description last, when the running servers already match it.
  EXPECT_EQ(f.events.Take(),
            (Strings{"server a:27017 Unknown -> RSPrimary", "closed b:27017", "closed c:27017", "opening d:27017",
                     "topology Unknown[a:27017 Unknown, b:27017 Unknown, c:27017 Unknown] -> "
                     "ReplicaSetWithPrimary[a:27017 RSPrimary, d:27017 Unknown]"}));
  // The table of running servers and the description are separate, so both are checked; they must
  // name the same addresses.
  EXPECT_EQ(TopologyTestPeer::Running(*f.topo), (Strings{"a:27017", "d:27017"}));
  EXPECT_EQ(Render(f.topo->Description()), "ReplicaSetWithPrimary[a:27017 RSPrimary, d:27017 Unknown]");

  // The subscriber's queue holds only the latest: the unread description after Connect was replaced.
  auto got = sub->Updates->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(Render(*got), "ReplicaSetWithPrimary[a:27017 RSPrimary, d:27017 Unknown]");
  EXPECT_FALSE(sub->Updates->TryRecv());

  // The same report again changes nothing and publishes nothing, but subscribers still hear of it.
  TopologyTestPeer::Apply(*f.topo, Desc("a", Primary("rs", {"a:27017", "d:27017"})));
  // Equal descriptions are not announced to the event monitor. The queue is still filled, which
  // the next check shows, so that a waiting selection gets to look again.
  EXPECT_EQ(f.events.Take(), Strings{});
  EXPECT_TRUE(sub->Updates->TryRecv());

  // A report for an address that was removed is handed back and starts nothing.
  description::Server gone = Desc("b", Secondary("rs", {"a:27017", "b:27017"}));
  // The kind is the report's own, since nothing is stored for this address any more. Taking it in
  // would bring back a server that the primary has dropped.
  EXPECT_EQ(Render(TopologyTestPeer::Apply(*f.topo, gone)), "b:27017 RSSecondary");
  EXPECT_EQ(TopologyTestPeer::Running(*f.topo), (Strings{"a:27017", "d:27017"}));
  EXPECT_EQ(f.events.Take(), Strings{});
  // Unlike a repeated report, this one does not even wake subscribers.
  EXPECT_FALSE(sub->Updates->TryRecv());

  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  f.events.Take();
  // After Disconnect every report is ignored.
  TopologyTestPeer::Apply(*f.topo, Desc("a", Secondary("rs", {"a:27017"})));
  EXPECT_EQ(f.events.Take(), Strings{});
}

// Adds and removes one member 50 times and watches the number of threads by name. A thread for
// each removal, or a pool that outlives its server, would show as a growing count.
TEST(Topology, MembersThatComeAndGoCostNoThreadEach) {
  Fixture f([](options::ClientOptions& co) { co.SetHosts({"a"}); });
  ASSERT_TRUE(f.topo->Connect().ok());
  // The two replies differ only in whether b is listed, so applying them in turn starts b and then
  // removes it.
  const auto withB = Desc("a", Primary("rs", {"a:27017", "b:27017"}));
  const auto alone = Desc("a", Primary("rs", {"a:27017"}));
  // Brings a to its settled state first, so the counts taken next are for a alone as primary.
  TopologyTestPeer::Apply(*f.topo, alone);
  const int running = base::Thread::Count("pool-worker");  // a's pool, and any other suite's
  // A baseline and not a fixed number, because the counts cover the whole process. They are
  // compared again once the closer is idle.
  const int poolThreads = base::Thread::Count("pool-connect") + base::Thread::Count("pool-maintain") + running;
  for (int i = 0; i < 50; ++i) {
    TopologyTestPeer::Apply(*f.topo, withB);
    TopologyTestPeer::Apply(*f.topo, alone);
    // Removed servers are closed by one thread, however many come and go.
    EXPECT_LE(base::Thread::Count("topology-close"), 1) << "after " << i + 1 << " removals";
  }
  EXPECT_EQ(TopologyTestPeer::Running(*f.topo), Strings{"a:27017"});
  // Once the closer has caught up, the removed servers' pools are gone: only a's are left.
  ASSERT_TRUE(Eventually([&] { return TopologyTestPeer::Closing(*f.topo) == 0; }));
  EXPECT_EQ(base::Thread::Count("pool-worker"), running);
  EXPECT_EQ(
      base::Thread::Count("pool-connect") + base::Thread::Count("pool-maintain") + base::Thread::Count("pool-worker"),
      poolThreads);
  // The closer thread stays after its work is done and waits for the next removal.
  EXPECT_EQ(base::Thread::Count("topology-close"), 1);
  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  // Checked without waiting: Disconnect returns only after the closer thread has ended.
  EXPECT_EQ(base::Thread::Count("topology-close"), 0);
  // One less than the baseline, because a's own worker has now gone as well.
  EXPECT_EQ(base::Thread::Count("pool-worker"), running - 1);
}

// Each case first applies version (process 1, counter 5) and then a second report. Counters can be
// compared only within one process: 4 is older than 5 and is dropped, 5 and 6 are taken, and
// counter 1 of process 2 is taken although it is smaller, since another process counts anew.
TEST(Topology, OlderTopologyVersionIsIgnored) {
  // The first argument fills the process id and the second is the counter; the reply is otherwise
  // a router's.
  auto withVersion = [](uint8_t process, int64_t counter) {
    return Reply(
        {Str("msg", "isdbgrid"), SubDoc("topologyVersion", {Oid("processId", process), I64("counter", counter)})});
  };
  struct Case {
    const char* name;
    uint8_t process;
    int64_t counter;
    bool applied;
  } cases[] = {
      {"same process, smaller counter", 1, 4, false},
      {"same process, equal counter", 1, 5, true},
      {"same process, greater counter", 1, 6, true},
      {"other process, smaller counter", 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](options::ClientOptions& co) { co.SetHosts({"a"}); });
    ASSERT_TRUE(f.topo->Connect().ok());
    TopologyTestPeer::Apply(*f.topo, Desc("a", withVersion(1, 5)));
    // Clears the events of connecting and of the first report, so whatever is recorded next comes
    // from the second one.
    f.events.Take();
    // Router → ghost: a change that shows whether the report was applied.
    Buffer ghost = Reply({Bool("isreplicaset", true),
                          SubDoc("topologyVersion", {Oid("processId", c.process), I64("counter", c.counter)})});
    description::Server keep = TopologyTestPeer::Apply(*f.topo, Desc("a", ghost));
    // A stale report is answered with the description already held, which is still the router, so
    // the sender does not go on with the old one.
    EXPECT_EQ(Render(keep), c.applied ? "a:27017 RSGhost" : "a:27017 Quarns");
    EXPECT_EQ(f.events.Take().empty(), !c.applied);
    ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  }
}

// Compares two descriptions by canonical address, ignoring order, case and an omitted default
// port. Without that, a reply that spells a host differently would stop a server and start it
// again.
TEST(Topology, DiffTopology) {
  auto topo = [](std::vector<const char*> addrs) {
    description::Topology t;
    // The address is kept as written, so making it canonical is left to the diff under test.
    for (const char* a : addrs) t.Servers.push_back(description::NewDefaultServer(address::Address(a)));
    return t;
  };
  auto addrs = [](const std::vector<description::Server>& list) {
    Strings out;
    for (const auto& s : list) out.push_back(s.Addr.Text());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<const char*> oldAddrs, newAddrs;
    // Both keep the order of their source. From a, b, c to e, b, d the added ones are e then d, as
    // in the new list, and the removed ones a then c, as in the old.
    Strings added, removed;
  } cases[] = {
      {"same servers in another order and case", {"a:1", "b:2"}, {"B:2", "A:1"}, {}, {}},
      {"default port counts as written", {"a"}, {"a:27017"}, {}, {}},
      {"added in the new order, removed in the old",
       {"a:1", "b:2", "c:3"},
       {"e:5", "b:2", "d:4"},
       {"e:5", "d:4"},
       {"a:1", "c:3"}},
      {"everything new", {}, {"a:1"}, {"a:1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyDiff d = diffTopology(topo(c.oldAddrs), topo(c.newAddrs));
    EXPECT_EQ(addrs(d.Added), c.added);
    EXPECT_EQ(addrs(d.Removed), c.removed);
  }
}

// The servers' parts come from the servers themselves, so only the frame around them is fixed
// here: the type, the braces, and a comma after each entry, the last one included.
TEST(Topology, StringListsRunningServers) {
  Fixture f([](options::ClientOptions& co) { co.SetHosts({"a:1", "b:2"}); });
  ASSERT_TRUE(f.topo->Connect().ok());
  EXPECT_EQ(f.topo->String(), "Type: Unknown, Servers: [{ " +
                                  TopologyTestPeer::RunningServer(*f.topo, "a:1")->String() + " }, { " +
                                  TopologyTestPeer::RunningServer(*f.topo, "b:2")->String() + " }, ]");
  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
}

// Fixes the exact text and order of the topology's log lines from Connect to Disconnect, including
// how the two descriptions are written in the change line.
TEST(Topology, LogLines) {
  auto sink = std::make_shared<CaptureSink>();
  // Turns each captured line into its message followed by " key=value" pairs, so that whole lines
  // can be compared as text. Values that are neither strings nor integers appear as a bare key.
  auto lines = [&] {
    Strings out;
    for (const auto& l : sink->Lines()) {
      std::string text = l.message;
      for (const auto& [k, v] : l.pairs.pairs()) {
        text += " " + k + "=";
        // The id is new for each topology, so a fixed mark stands in for it here and the real
        // value is checked at the end.
        if (k == "topologyId") {
          text += "<id>";
        } else if (const auto* s = std::get_if<std::string>(&v)) {
          text += *s;
        } else if (const auto* i = std::get_if<int64_t>(&v)) {
          text += std::to_string(*i);
        }
      }
      out.push_back(text);
    }
    return out;
  };
  auto lo = options::Logger();
  lo->SetSink(sink).SetComponentLevel(options::LogComponent::Topology, options::LogLevel::Debug);
  Fixture f([&](options::ClientOptions& co) { co.SetHosts({"a:1", "b"}).SetLoggerOptions(lo); });
  ASSERT_TRUE(f.topo->Connect().ok());
  ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  // Read after Disconnect has returned, so the lines about stopping are already in the sink.
  Strings got = lines();
  // Only the topology's own lines; the servers write theirs as well.
  Strings mine;
  for (const auto& l : got) {
    if (l.rfind("Starting server", 0) != 0) mine.push_back(l);
  }
  EXPECT_EQ(mine,
            (Strings{"Starting topology monitoring topologyId=<id>",
                     "Topology description changed topologyId=<id> previousDescription=Type: Unknown, Servers: [] "
                     "newDescription=Type: Unknown, Servers: [{ Addr: a:1, Type: Unknown }, { Addr: b:27017, "
                     "Type: Unknown }, ]",
                     "Stopped server monitoring topologyId=<id> serverHost=a serverPort=1",
                     "Stopped server monitoring topologyId=<id> serverHost=b serverPort=27017",
                     "Stopped topology monitoring topologyId=<id>"}));
  for (const auto& l : sink->Lines()) {
    if (l.message.rfind("Starting server", 0) == 0) continue;
    // Fatal, because the next checks read the first pair, which an empty list does not have.
    ASSERT_GE(l.pairs.size(), 1u);
    EXPECT_EQ(l.pairs.pairs()[0].first, "topologyId");
    // Confirms the value hidden by the mark above: each of these lines carries the id of this very
    // topology.
    EXPECT_EQ(std::get<std::string>(l.pairs.pairs()[0].second), f.topo->ID().Hex());
  }
}

// A notice depends on how a host name ends and is written once for each provider, not for each
// host. In the first case x and y belong to one provider and z to another, so three hosts give 2
// notices. In the last case the provider's name stands inside the host but not at its end, which
// gives 0.
TEST(Topology, ThirdPartyNotices) {
  struct Case {
    const char* name;
    std::string uri;
    options::LogLevel level;
    size_t notices;
  } cases[] = {
      {"one notice per provider",
       "quarndb://x.provider-b-docs.example:1,y.provider-b-docs-elastic.example,z.provider-a-docs.example/",
       options::LogLevel::Info, 2},
      {"a host without a port is matched whole", "quarndb://x.provider-a-docs.example/", options::LogLevel::Info, 1},
      {"other hosts", "quarndb://provider-a-docs.example.org:1/", options::LogLevel::Info, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CaptureSink>();
    auto lo = options::Logger();
    lo->SetSink(sink).SetComponentLevel(options::LogComponent::Topology, c.level);
    Fixture f([&](options::ClientOptions& co) { co.ApplyURI(c.uri).SetLoggerOptions(lo); });
    ASSERT_TRUE(f.topo->Connect().ok());
    // Counted over everything written since creation, so a notice repeated at a later step of
    // Connect would be seen too.
    size_t notices = 0;
    for (const auto& l : sink->Lines()) {
      // At the info level none of the debug lines is written.
      EXPECT_EQ(l.message.rfind("You appear to be connected to a document cluster of third-party provider", 0), 0u)
          << l.message;
      ++notices;
    }
    EXPECT_EQ(notices, c.notices);
    ASSERT_TRUE(f.topo->Disconnect(base::Context::Background()).ok());
  }
}

}  // namespace
}  // namespace quarn::driver::topology::topology_test

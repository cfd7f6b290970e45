/*
 * Checks which servers the selectors keep from a hand-built topology, and how the selectors
 * describe themselves. A test builds servers, wraps them in a topology, offers them as candidates
 * and compares the outcome as one string of addresses. Errors are folded into that same string, so
 * a table row can expect either servers or a failure. Candidate lists hold pointers into the
 * topology, which must therefore outlive the selection. The cases cover latency, writes, read
 * preferences with tags and staleness, old servers for output aggregates, and chained selectors.
 */
#include <gtest/gtest.h>

#include "quarn-driver/description/fixtures.h"

#include "quarn-driver/description/selector.h"

namespace quarn::description {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using M = readpref::Mode;

using testing::kNow;

// Both times are set to kNow, so a fixture server starts with no write lag, and its wire range
// reaches 21. Tests override just the fields they are about.
Server Srv(const char* addr, ServerKind kind, tag::Set tags = {}) {
  Server s = NewDefaultServer(addr);
  s.Kind = kind;
  s.WireVersion = VersionRange{0, 21};
  s.Tags = std::move(tags);
  s.LastUpdateTime = kNow;
  s.LastWriteTime = kNow;
  return s;
}

using testing::Topo;

// The list points at the servers inside t, so t must stay alive and its vector must not be resized
// while the list is in use.
ServerList All(const Topology& t) {
  ServerList out;
  for (const Server& s : t.Servers) out.push_back(&s);
  return out;
}

// The addresses of a selection, as written: "a,b".
std::string Names(const base::Result<ServerList>& r) {
  // An error turns into text, which keeps it distinct from an empty selection, written as "".
  if (!r.ok()) return "error: " + r.error().Message();
  std::string out;
  for (const Server* s : *r) out += (out.empty() ? "" : ",") + s->Addr.Text();
  return out;
}

std::string Select(const SelectorPtr& sel, const Topology& t) { return Names(sel->SelectServer(t, All(t))); }

std::shared_ptr<const readpref::ReadPref> RP(M mode, std::vector<readpref::Option> opts = {}) {
  // The result is unwrapped directly, so the mode and options must be ones that New accepts. It
  // does accept M(9) and a one-second staleness bound, both of which fail later, at selection.
  return std::move(readpref::New(mode, opts)).value();
}

TEST(Selectors, LatencyWindow) {
  // A negative ms stands for a server whose round trip time was never measured.
  auto rtt = [](const char* addr, int ms) {
    Server s = Srv(addr, ServerKind::Quarns);
    return ms < 0 ? s : s.SetAverageRTT(milliseconds(ms));
  };
  Topology four = Topo(TopologyKind::Sharded, {rtt("a", 10), rtt("b", 20), rtt("c", 30), rtt("d", -1)});
  Topology unmeasured = Topo(TopologyKind::Sharded, {rtt("a", -1), rtt("b", -1)});
  Topology tie = Topo(TopologyKind::Sharded, {rtt("a", 20), rtt("b", 10), rtt("c", 10)});
  Topology lb = Topo(TopologyKind::LoadBalanced, {rtt("a", 10), rtt("b", 50)});
  // The limit is the lowest measured time plus the window, edge included. With a minimum of 10 ms,
  // a 15 ms window keeps times up to 25 ms, and a 10 ms window still keeps b at exactly 20 ms.
  // Unmeasured servers drop out once another is measured, but stay when none is. A negative window
  // switches the filter off, and the huge one must not overflow when added to the minimum.
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    const Topology* topo;
    const char* want;
  } cases[] = {
      {"15ms window", milliseconds(15), &four, "a,b"},
      {"window edge kept", milliseconds(10), &four, "a,b"},
      {"just below the edge", milliseconds(10) - std::chrono::nanoseconds(1), &four, "a"},
      {"zero window keeps the minimum", milliseconds(0), &tie, "b,c"},
      {"nothing measured", milliseconds(15), &unmeasured, "a,b"},
      {"negative window", milliseconds(-1), &four, "a,b,c,d"},
      {"load balanced", milliseconds(0), &lb, "a,b"},
      {"huge window", std::chrono::nanoseconds::max(), &four, "a,b,c"},
  };
  for (const Case& c : cases) EXPECT_EQ(Select(LatencySelector(c.window), *c.topo), c.want) << c.name;
  // A lone candidate survives a zero window even though it was never measured.
  Topology one = Topo(TopologyKind::Sharded, {rtt("z", -1)});
  EXPECT_EQ(Select(LatencySelector(milliseconds(0)), one), "z");
}

TEST(Selectors, Write) {
  Topology rs =
      Topo(TopologyKind::ReplicaSetWithPrimary,
           {Srv("s1", ServerKind::RSSecondary), Srv("p", ServerKind::RSPrimary), Srv("s2", ServerKind::RSSecondary)});
  // A single topology passes its server on even when that server is a secondary.
  Topology single = Topo(TopologyKind::Single, {Srv("s1", ServerKind::RSSecondary)});
  // Among several servers the kind decides, so the ghost is dropped and both others stay in their
  // original order.
  Topology sharded = Topo(TopologyKind::Sharded, {Srv("q1", ServerKind::Quarns), Srv("g", ServerKind::RSGhost),
                                                  Srv("q2", ServerKind::Quarns)});
  Topology lb = Topo(TopologyKind::LoadBalanced, {Srv("l", ServerKind::LoadBalancer)});
  // A standalone is kept even in a replica set topology without a primary, while the arbiter is
  // not.
  Topology mixed =
      Topo(TopologyKind::ReplicaSetNoPrimary, {Srv("st", ServerKind::Standalone), Srv("a", ServerKind::RSArbiter)});
  EXPECT_EQ(Select(WriteSelector(), rs), "p");
  EXPECT_EQ(Select(WriteSelector(), single), "s1");
  EXPECT_EQ(Select(WriteSelector(), sharded), "q1,q2");
  EXPECT_EQ(Select(WriteSelector(), lb), "l");
  EXPECT_EQ(Select(WriteSelector(), mixed), "st");
}

TEST(Selectors, ReadPreferenceByTopologyKind) {
  std::vector<Server> servers = {Srv("p", ServerKind::RSPrimary), Srv("s", ServerKind::RSSecondary),
                                 Srv("q", ServerKind::Quarns)};
  // The servers and the mode stay fixed, so the topology kind alone changes the outcome. Single
  // and load-balanced topologies pass everything through, a sharded one keeps q, and the mode is
  // applied for replica sets with or without a primary. The remaining two kinds yield an empty
  // selection, not an error.
  struct Case {
    TopologyKind kind;
    const char* want;
  } cases[] = {
      {TopologyKind::Single, "p,s,q"},
      {TopologyKind::LoadBalanced, "p,s,q"},
      {TopologyKind::Sharded, "q"},
      {TopologyKind::ReplicaSetNoPrimary, "s"},
      {TopologyKind::ReplicaSetWithPrimary, "s"},
      {TopologyKind::ReplicaSet, ""},
      {TopologyKind::Unknown, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary)), Topo(c.kind, servers)), c.want) << String(c.kind);
  }
}

TEST(Selectors, ReadPreferenceModesAndTags) {
  // A server matches a set when it has each of the set's tags; extra tags do no harm. So nyRack
  // satisfies ny, but ny does not satisfy nyRack.
  tag::Set ny = {{"dc", "ny"}}, sf = {{"dc", "sf"}}, nyRack = {{"dc", "ny"}, {"rack", "1"}};
  Topology rs = Topo(TopologyKind::ReplicaSetWithPrimary,
                     {Srv("s1", ServerKind::RSSecondary, sf), Srv("p", ServerKind::RSPrimary, ny),
                      Srv("s2", ServerKind::RSSecondary, nyRack), Srv("a", ServerKind::RSArbiter, ny)});
  Topology noPrimary = Topo(TopologyKind::ReplicaSetNoPrimary,
                            {Srv("s1", ServerKind::RSSecondary, sf), Srv("s2", ServerKind::RSSecondary, nyRack)});
  Topology onlyPrimary = Topo(TopologyKind::ReplicaSetWithPrimary, {Srv("p", ServerKind::RSPrimary, ny)});
  auto tags = [](std::vector<tag::Set> sets) { return std::vector<readpref::Option>{readpref::WithTagSets(sets)}; };
  tag::Set none = {{"dc", "tokyo"}};
  // Tag sets are tried in order, and the first one that matches a server decides: none, sf, ny
  // stops at sf and gives s1. Tags do not restrict the primary under primaryPreferred, nor when
  // secondaryPreferred falls back to it, but under nearest they do. Nearest lists the primary
  // first although s1 precedes it in the topology. The arbiter is left out even where its tags
  // match.
  struct Case {
    const char* name;
    M mode;
    std::vector<readpref::Option> opts;
    const Topology* topo;
    const char* want;
  } cases[] = {
      {"primary", M::Primary, {}, &rs, "p"},
      {"primary without one", M::Primary, {}, &noPrimary, ""},
      {"primaryPreferred with primary", M::PrimaryPreferred, tags({sf}), &rs, "p"},
      {"primaryPreferred without primary", M::PrimaryPreferred, tags({sf}), &noPrimary, "s1"},
      {"secondary", M::Secondary, {}, &rs, "s1,s2"},
      {"secondary tagged", M::Secondary, tags({ny}), &rs, "s2"},
      {"secondary every tag of the set", M::Secondary, tags({nyRack}), &rs, "s2"},
      {"secondary first matching set decides", M::Secondary, tags({none, sf, ny}), &rs, "s1"},
      {"secondary no set matches", M::Secondary, tags({none}), &rs, ""},
      {"empty set matches all", M::Secondary, tags({none, {}}), &rs, "s1,s2"},
      {"secondaryPreferred", M::SecondaryPreferred, tags({ny}), &rs, "s2"},
      {"secondaryPreferred falls back untagged", M::SecondaryPreferred, tags({none}), &rs, "p"},
      {"secondaryPreferred no secondaries", M::SecondaryPreferred, {}, &onlyPrimary, "p"},
      {"nearest", M::Nearest, {}, &rs, "p,s1,s2"},
      {"nearest primary subject to tags", M::Nearest, tags({ny}), &rs, "p,s2"},
      {"nearest tagged primary alone", M::Nearest, tags({ny}), &onlyPrimary, "p"},
      {"nearest sf", M::Nearest, tags({sf}), &rs, "s1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Select(ReadPrefSelector(RP(c.mode, c.opts)), *c.topo), c.want) << c.name;
  }
  // A secondary without tags never matches a non-empty set.
  Topology untagged = Topo(TopologyKind::ReplicaSetNoPrimary, {Srv("s", ServerKind::RSSecondary)});
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, tags({{}}))), untagged), "s");
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, tags({ny}))), untagged), "");

  // The unknown mode is reported when selecting, as an error and not as an empty selection.
  EXPECT_EQ(Select(ReadPrefSelector(RP(M(9))), rs), "error: unsupported mode: 9");
}

TEST(Selectors, MaxStalenessChecks) {
  // The heartbeat interval is the one input that varies here, because the second lower bound
  // depends on it.
  auto topo = [](std::chrono::nanoseconds heartbeat) {
    Server s = Srv("s", ServerKind::RSSecondary);
    s.HeartbeatInterval = heartbeat;
    return Topo(TopologyKind::ReplicaSetNoPrimary, {s});
  };
  // The bound must reach both 90s and the heartbeat interval plus 10s. A heartbeat of 80s needs 80
  // + 10 = 90s, so 90s just passes; 85s needs 95s, so 90s fails. Both limits are inclusive, and
  // one nanosecond less is refused.
  struct Case {
    std::chrono::nanoseconds maxStaleness;
    std::chrono::nanoseconds heartbeat;
    const char* want;
  } cases[] = {
      {seconds(89), seconds(0), "error: max staleness (1m29s) must be greater than or equal to 90s"},
      {seconds(90) - std::chrono::nanoseconds(1), seconds(0),
       "error: max staleness (1m29.999999999s) must be greater than or equal to 90s"},
      {seconds(90), seconds(0), "s"},
      {seconds(90), seconds(80), "s"},
      {seconds(90), seconds(85),
       "error: max staleness (1m30s) must be greater than or equal to the heartbeat interval (1m25s) plus idle write "
       "period (10s)"},
      {seconds(95), seconds(85), "s"},
      {seconds(95) - std::chrono::nanoseconds(1), seconds(85),
       "error: max staleness (1m34.999999999s) must be greater than or equal to the heartbeat interval (1m25s) plus "
       "idle write period (10s)"},
  };
  for (const Case& c : cases) {
    Topology t = topo(c.heartbeat);
    EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, {readpref::WithMaxStaleness(c.maxStaleness)})), t), c.want);
  }
  // Single and sharded topologies never look at the bound.
  Topology single = Topo(TopologyKind::Single, {Srv("x", ServerKind::Standalone)});
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, {readpref::WithMaxStaleness(seconds(1))})), single), "x");
  // The check runs before the mode: even a primary-only outcome fails on a bad bound.
  Topology rs = Topo(TopologyKind::ReplicaSetWithPrimary, {Srv("p", ServerKind::RSPrimary)});
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::PrimaryPreferred, {readpref::WithMaxStaleness(seconds(1))})), rs),
            "error: max staleness (1s) must be greater than or equal to 90s");
}

TEST(Selectors, StalenessWithPrimary) {
  // Staleness of S = (S.update - S.write) - (P.update - P.write) + S.heartbeat.
  auto secondary = [](const char* addr, std::chrono::nanoseconds extraLag) {
    Server s = Srv(addr, ServerKind::RSSecondary);
    // The 5 seconds match the primary's own lag and cancel out, which leaves extraLag as the
    // difference between the two.
    s.LastWriteTime = kNow - seconds(5) - extraLag;
    s.HeartbeatInterval = seconds(10);
    return s;
  };
  Server primary = Srv("p", ServerKind::RSPrimary);
  primary.LastWriteTime = kNow - seconds(5);  // the primary's own lag is subtracted
  primary.HeartbeatInterval = seconds(10);
  // For s80 the lag is 85s, less the primary's 5s, plus the 10s heartbeat, which is exactly 90s
  // and still allowed. One more nanosecond exceeds the bound, while s70 comes to 80s.
  Topology t = Topo(TopologyKind::ReplicaSetWithPrimary,
                    {primary, secondary("s70", seconds(70)), secondary("s80", seconds(80)),
                     secondary("s80+1ns", seconds(80) + std::chrono::nanoseconds(1)), secondary("s81", seconds(81))});
  auto rp = RP(M::Secondary, {readpref::WithMaxStaleness(seconds(90))});
  EXPECT_EQ(Select(ReadPrefSelector(rp), t), "s70,s80");
  // Nearest keeps the primary whatever its staleness.
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Nearest, {readpref::WithMaxStaleness(seconds(90))})), t), "p,s70,s80");
  // Without a bound nothing is filtered.
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary)), t), "s70,s80,s80+1ns,s81");
}

TEST(Selectors, StalenessWithoutPrimary) {
  // Staleness of S = (latest write - S.write) + S.heartbeat, the latest being the first on a tie.
  auto secondary = [](const char* addr, std::chrono::nanoseconds behind) {
    Server s = Srv(addr, ServerKind::RSSecondary);
    s.LastWriteTime = kNow - behind;
    s.HeartbeatInterval = seconds(10);
    return s;
  };
  // The newest write belongs to lead, so b80 scores 80 + 10 = 90s and stays, and b81 scores 91s
  // and goes. The tied lead2 scores 10s, just like lead.
  Topology t = Topo(TopologyKind::ReplicaSetNoPrimary, {secondary("b80", seconds(80)), secondary("lead", seconds(0)),
                                                        secondary("b81", seconds(81)), secondary("lead2", seconds(0))});
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, {readpref::WithMaxStaleness(seconds(90))})), t), "b80,lead,lead2");

  // Write times from the far ends of the clock do not wrap the arithmetic: the far-behind server is excluded.
  Server ancient = secondary("ancient", seconds(0));
  // This time and the future one below are 9.2e12 ms apart. That is 9.2e18 ns, close to the signed
  // 64-bit limit of about 9.22e18.
  ancient.LastWriteTime = WallTime(std::chrono::milliseconds(-4'600'000'000'000));
  Server future = secondary("future", seconds(0));
  future.LastWriteTime = WallTime(std::chrono::milliseconds(4'600'000'000'000));
  Topology extreme = Topo(TopologyKind::ReplicaSetNoPrimary, {ancient, future});
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, {readpref::WithMaxStaleness(seconds(90))})), extreme), "future");
  Server primary = Srv("p", ServerKind::RSPrimary);
  // The primary's write time lies after its update time, so its own lag is negative and
  // subtracting it raises the staleness of ancient even further. The selection ends up empty,
  // without an error.
  primary.LastWriteTime = future.LastWriteTime;
  Topology extremeWithPrimary = Topo(TopologyKind::ReplicaSetWithPrimary, {primary, ancient});
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary, {readpref::WithMaxStaleness(seconds(90))})), extremeWithPrimary),
            "");
}

TEST(Selectors, OutputAggregate) {
  // The primary keeps the default range up to 21, so the result depends on the secondary's maximum
  // wire version alone.
  auto topo = [](int32_t secondaryMax) {
    Server p = Srv("p", ServerKind::RSPrimary);
    Server s = Srv("s", ServerKind::RSSecondary);
    s.WireVersion = VersionRange{0, secondaryMax};
    return Topo(TopologyKind::ReplicaSetWithPrimary, {p, s});
  };
  // A secondary whose maximum is 12 sends the aggregate to the primary, and 13 is enough to use
  // the secondary. The plain read preference selector keeps the secondary at 12, so the version
  // rule belongs to the output aggregate selector.
  EXPECT_EQ(Select(OutputAggregateSelector(RP(M::Secondary)), topo(12)), "p");
  EXPECT_EQ(Select(OutputAggregateSelector(RP(M::Secondary)), topo(13)), "s");
  EXPECT_EQ(Select(ReadPrefSelector(RP(M::Secondary)), topo(12)), "s");
  // A candidate without a range does not count as old, and does not fail.
  Topology t = topo(13);
  t.Servers[1].WireVersion.reset();
  EXPECT_EQ(Select(OutputAggregateSelector(RP(M::Secondary)), t), "s");
}

// The error is a public member, so a test can compare what the composite returns with the very
// error this selector gave.
class Failing final : public ServerSelector {
 public:
  base::Result<ServerList> SelectServer(const Topology&, const ServerList&) const override { return err; }
  base::Error err = base::NewError("first failed");
};

// Passes the candidates through unchanged and counts its calls. SelectServer is const, hence the
// mutable counter.
class Counting final : public ServerSelector {
 public:
  base::Result<ServerList> SelectServer(const Topology&, const ServerList& c) const override {
    ++calls;
    return c;
  }
  mutable int calls = 0;
};

TEST(Selectors, Composite) {
  Topology rs =
      Topo(TopologyKind::ReplicaSetWithPrimary, {Srv("p", ServerKind::RSPrimary).SetAverageRTT(milliseconds(50)),
                                                 Srv("s1", ServerKind::RSSecondary).SetAverageRTT(milliseconds(10)),
                                                 Srv("s2", ServerKind::RSSecondary).SetAverageRTT(milliseconds(40))});
  // Each selector works on what the previous one kept. Nearest lets the three servers through,
  // then the latency limit of 10 + 15 = 25 ms removes p at 50 and s2 at 40.
  EXPECT_EQ(Select(CompositeSelector({ReadPrefSelector(RP(M::Nearest)), LatencySelector(milliseconds(15))}), rs), "s1");
  // With no members the candidates come back unchanged, in topology order.
  EXPECT_EQ(Select(CompositeSelector({}), rs), "p,s1,s2");

  auto failing = std::make_shared<Failing>();
  auto counting = std::make_shared<Counting>();
  // The first failure ends the chain: its error is returned as it was, and the selector behind it
  // is not called.
  base::Result<ServerList> r = CompositeSelector({failing, counting})->SelectServer(rs, All(rs));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), failing->err);
  EXPECT_EQ(counting->calls, 0);
}

TEST(Selectors, Texts) {
  // The description is JSON with the members in the order they run. The latency entry carries no
  // Data, so its window does not show.
  EXPECT_EQ(
      CompositeSelector({ReadPrefSelector(readpref::Primary()), LatencySelector(milliseconds(15))})->String(),
      R"j({"Type":"compositeSelector","Selectors":[{"Type":"readPrefSelector","Data":"primary"},{"Type":"latencySelector"}]})j");
  EXPECT_EQ(WriteSelector()->String(), R"j({"Type":"writeSelector"})j");
  // The output aggregate selector describes itself as a readPrefSelector, so the text does not
  // tell the two apart. The characters <, & and > in tag values are escaped.
  EXPECT_EQ(OutputAggregateSelector(RP(M::Nearest, {readpref::WithTagSets({{{"a", "<&>"}}})}))->String(),
            R"j({"Type":"readPrefSelector","Data":"nearest(tagSet=a=\u003c\u0026\u003e)"})j");
  // Members without a description are left out; an empty composite has no member list.
  EXPECT_EQ(CompositeSelector({std::make_shared<Counting>(), WriteSelector()})->String(),
            R"j({"Type":"compositeSelector","Selectors":[{"Type":"writeSelector"}]})j");
  EXPECT_EQ(CompositeSelector({})->String(), R"j({"Type":"compositeSelector"})j");
  // Counting does not override String, so this is the empty default of ServerSelector, the same
  // emptiness that makes a composite skip the member.
  EXPECT_EQ(Counting().String(), "");
}

}  // namespace
}  // namespace quarn::description

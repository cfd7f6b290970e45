/*
 * Feeds server hello replies into the topology state machine and checks what it concludes:
 * topology kind, set name, listed servers, election maxima, wire compatibility and session
 * timeout. Helpers build a machine in a chosen starting state, turn replies into server
 * descriptions and apply them in order, since each report is judged against what earlier ones left
 * behind. Every apply returns two things, the new topology and the description the reporting
 * server should keep, and these can disagree about that server. Servers are compared as rendered
 * text, so both order and error wording count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-driver/driver/topology/fsm.h"
#include "quarn-driver/driver/topology/topology_fixture.h"

namespace quarn::driver::topology::fsm_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::topology::testing;
using ServerDescription = description::Server;
using description::ServerKind;
using description::TopologyKind;

// One fixed time for every description, so results do not depend on when the test runs.
const description::WallTime kNow = kReplyTime;

// A primary with its election id (every byte `eid`), set version and maximum wire version.
Buffer PrimaryEV(const char* set, const std::vector<std::string>& hosts, uint8_t eid, int32_t setVersion,
                 int32_t maxWire) {
  // The maximum wire version selects the staleness rule in the cases below: replies with 21 are
  // compared by election id first, replies with 8 by set version first.
  return Reply({Bool("isWritablePrimary", true), Str("setName", set), Hosts(hosts), Oid("electionId", eid),
                I32("setVersion", setVersion), I32("maxWireVersion", maxWire)});
}

// The reply is owned here because ApplyAll parses it through a view, which must not outlive the
// bytes.
struct HelloReport {
  const char* addr;
  Buffer reply;
};

struct Start {
  TopologyKind kind;
  const char* setName;
  std::vector<const char*> seeds;
};

// Kind and set name are written directly, so a case can begin partway, for example as a replica
// set without a primary named A, with no reports applied first.
fsm Seeded(const Start& start) {
  fsm f = newFSM();
  f.Kind = start.kind;
  f.SetName = start.setName;
  for (const char* seed : start.seeds) {
    // Seeds go through the same canonical form as report addresses: "a" becomes "a:27017" and
    // "B:2" becomes "b:2". Without this a report would not match its listed server and would be
    // ignored.
    f.Servers.push_back(description::NewDefaultServer(address::Address(seed).Canonicalize()));
  }
  return f;
}

// Applies the reports in order; returns what the last one asked the server to keep.
ServerDescription ApplyAll(fsm& f, const std::vector<HelloReport>& reports) {
  // Overwritten on each pass, so only the last report's answer survives. With no reports it stays
  // a default description.
  ServerDescription keep;
  for (const HelloReport& r : reports) {
    keep = f.apply(description::NewServer(address::Address(r.addr).Canonicalize(), View(r.reply), kNow)).second;
  }
  return keep;
}

// Keeps the list order, so a comparison also checks that surviving servers hold their places and
// new members come after them.
std::vector<std::string> Rendered(const std::vector<ServerDescription>& servers) {
  std::vector<std::string> out;
  for (const ServerDescription& s : servers) out.push_back(Render(s));
  return out;
}

// Must match the state machine's message exactly, because Render puts the error text in
// parentheses after the kind.
constexpr const char* kNewPrimary = "was a primary, but a new primary was discovered";
// Expected only in the cases for old servers. With wire version 21, a second server that reports
// itself as a stale primary is listed as plain Unknown.
constexpr const char* kStale = "was a primary, but its set version or election id is stale";

// Each row seeds a machine, applies its reports and checks the end state. Read the reports as a
// sequence: the earlier ones set up the set name, primary or maxima that the last one is tested
// against.
TEST(TopologyStateMachine, Transitions) {
  const std::vector<std::string> ab{"a:27017", "b:27017"};
  struct Case {
    const char* name;
    Start start;
    std::vector<HelloReport> reports;
    TopologyKind kind;
    const char* setName;
    // The list after the last report. Removal and listing are separate steps: a member that names
    // itself as another address still adds the hosts it lists before it is removed, so from seed a
    // only b and c remain.
    std::vector<std::string> servers;
    // This may describe a server that is no longer listed: a standalone among two seeds disappears
    // from the list yet keeps its Standalone description. In a direct connection to the wrong set
    // it is the reverse: the server stays listed, but as Unknown, and that is also what it keeps.
    std::string keep;  // the description the last reporting server keeps
    // Zero for rows whose replies carry no set version. It can go down: with wire version 21, id 1
    // and version 5 followed by id 2 and version 1 leaves 1. With wire version 8 the same two
    // reports leave 5, because version 1 is below the maximum and the second primary is stale.
    // Version 0 skips that check, so id 1 with version 0 replaces id 2 with version 3, and the
    // maximum stays 3.
    uint32_t maxSetVersion = 0;
  } cases[] = {
      {"standalone among two seeds is removed",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", Standalone()}},
       TopologyKind::Unknown,
       "",
       {"b:27017 Unknown"},
       "a:27017 Standalone"},
      {"standalone as the only seed makes a single topology",
       {TopologyKind::Unknown, "", {"a"}},
       {{"a", Standalone()}},
       TopologyKind::Single,
       "",
       {"a:27017 Standalone"},
       "a:27017 Standalone"},
      {"ghost leaves the kind unknown",
       {TopologyKind::Unknown, "", {"a"}},
       {{"a", Reply({Bool("isreplicaset", true)})}},
       TopologyKind::Unknown,
       "",
       {"a:27017 RSGhost"},
       "a:27017 RSGhost"},
      {"router makes the topology sharded",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", Router()}},
       TopologyKind::Sharded,
       "",
       {"a:27017 Quarns", "b:27017 Unknown"},
       "a:27017 Quarns"},
      {"secondary names the set and brings its members",
       {TopologyKind::Unknown, "", {"a"}},
       {{"a", Secondary("A", {"a:27017", "x:1", "Y"})}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"a:27017 RSSecondary", "x:1 Unknown", "y:27017 Unknown"},
       "a:27017 RSSecondary"},
      {"secondary that names itself otherwise is removed after adding its members",
       {TopologyKind::Unknown, "", {"a"}},
       {{"a",
         Reply({Bool("secondary", true), Str("setName", "A"), Hosts({"b:27017", "c:27017"}), Str("me", "b:27017")})}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"b:27017 Unknown", "c:27017 Unknown"},
       "a:27017 RSSecondary"},
      {"member of another set is removed without a primary",
       {TopologyKind::ReplicaSetNoPrimary, "A", {"a", "b"}},
       {{"a", Secondary("B", ab)}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"b:27017 Unknown"},
       "a:27017 RSSecondary"},
      {"member of another set is removed with a primary",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", Primary("A", ab)}, {"b", Secondary("B", ab)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary"},
       "b:27017 RSSecondary"},
      {"primary of another set is removed",
       {TopologyKind::ReplicaSetNoPrimary, "A", {"a", "b"}},
       {{"a", Primary("B", ab)}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"b:27017 Unknown"},
       "a:27017 RSPrimary"},
      {"standalone and router leave a replica set",
       {TopologyKind::ReplicaSetNoPrimary, "A", {"a", "b", "c"}},
       {{"a", Standalone()}, {"b", Router()}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"c:27017 Unknown"},
       "b:27017 Quarns"},
      {"members are not added from a secondary once there is a primary",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", Primary("A", ab)}, {"b", Secondary("A", {"a:27017", "b:27017", "z:27017"})}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary", "b:27017 RSSecondary"},
       "b:27017 RSSecondary"},
      {"primary going unknown leaves no primary",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", Primary("A", ab)}, {"a", Doc({I32("ok", 0)})}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"a:27017 Unknown (not ok)", "b:27017 Unknown"},
       "a:27017 Unknown (not ok)"},
      {"primary stepping down to secondary leaves no primary",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", Primary("A", ab)}, {"a", Secondary("A", ab)}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"a:27017 RSSecondary", "b:27017 Unknown"},
       "a:27017 RSSecondary"},
      {"primary removes servers it does not list and adds its members",
       {TopologyKind::Unknown, "", {"a", "b", "c"}},
       {{"a", Primary("A", {"a:27017", "d:27017"})}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary", "d:27017 Unknown"},
       "a:27017 RSPrimary"},
      {"primary that does not list itself removes itself",
       {TopologyKind::Unknown, "", {"a"}},
       {{"a", Primary("A", {"b:27017", "c:27017"})}},
       TopologyKind::ReplicaSetNoPrimary,
       "A",
       {"b:27017 Unknown", "c:27017 Unknown"},
       "a:27017 RSPrimary"},
      {"new primary with a greater election id replaces the old one",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 1, 1, 21)}, {"b", PrimaryEV("A", ab, 2, 1, 21)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {std::string("a:27017 Unknown (") + kNewPrimary + ")", "b:27017 RSPrimary"},
       "b:27017 RSPrimary",
       1},
      {"stale primary by election id is ignored",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 2, 1, 21)}, {"b", PrimaryEV("A", ab, 1, 9, 21)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary", "b:27017 Unknown"},
       "b:27017 RSPrimary",
       1},
      {"same election id and a smaller set version is stale",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 2, 2, 21)}, {"b", PrimaryEV("A", ab, 2, 1, 21)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary", "b:27017 Unknown"},
       "b:27017 RSPrimary",
       2},
      {"greater election id wins over a smaller set version and lowers the maximum",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 1, 5, 21)}, {"b", PrimaryEV("A", ab, 2, 1, 21)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {std::string("a:27017 Unknown (") + kNewPrimary + ")", "b:27017 RSPrimary"},
       "b:27017 RSPrimary",
       1},
      {"a primary reporting an older election id than before is ignored",
       {TopologyKind::Unknown, "", {"a"}},
       {{"a", PrimaryEV("A", {"a:27017"}, 3, 3, 21)}, {"a", PrimaryEV("A", {"a:27017"}, 1, 3, 21)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary"},
       "a:27017 RSPrimary",
       3},
      {"old server: a set version below the maximum is stale whatever the election id",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 1, 5, 8)}, {"b", PrimaryEV("A", ab, 2, 1, 8)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary", std::string("b:27017 Unknown (") + kStale + ")"},
       "b:27017 RSPrimary",
       5},
      {"old server: a smaller election id is stale",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 2, 3, 8)}, {"b", PrimaryEV("A", ab, 1, 3, 8)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {"a:27017 RSPrimary", std::string("b:27017 Unknown (") + kStale + ")"},
       "b:27017 RSPrimary",
       3},
      {"old server: set version 0 is accepted whatever the election id",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 2, 3, 8)}, {"b", PrimaryEV("A", ab, 1, 0, 8)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {std::string("a:27017 Unknown (") + kNewPrimary + ")", "b:27017 RSPrimary"},
       "b:27017 RSPrimary",
       3},
      {"old server: a greater set version raises the maximum",
       {TopologyKind::Unknown, "", {"a", "b"}},
       {{"a", PrimaryEV("A", ab, 1, 3, 8)}, {"b", PrimaryEV("A", ab, 1, 7, 8)}},
       TopologyKind::ReplicaSetWithPrimary,
       "A",
       {std::string("a:27017 Unknown (") + kNewPrimary + ")", "b:27017 RSPrimary"},
       "b:27017 RSPrimary",
       7},
      {"direct connection: primary of another set is kept as unknown",
       {TopologyKind::Single, "A", {"a"}},
       {{"a", Primary("B", {"a:27017"})}},
       TopologyKind::Single,
       "A",
       {"a:27017 Unknown"},
       "a:27017 Unknown"},
      {"direct connection: ghost of another set is kept as unknown",
       {TopologyKind::Single, "A", {"a"}},
       {{"a", Reply({Bool("isreplicaset", true), Str("setName", "B")})}},
       TopologyKind::Single,
       "A",
       {"a:27017 Unknown"},
       "a:27017 Unknown"},
      {"direct connection: member of the named set is stored",
       {TopologyKind::Single, "A", {"a"}},
       {{"a", Secondary("A", {"a:27017", "b:27017"})}},
       TopologyKind::Single,
       "A",
       {"a:27017 RSSecondary"},
       "a:27017 RSSecondary"},
      {"direct connection with a set name: standalone is removed",
       {TopologyKind::Single, "A", {"a"}},
       {{"a", Standalone()}},
       TopologyKind::Single,
       "A",
       {},
       "a:27017 Standalone"},
      {"direct connection without a set name: router is stored",
       {TopologyKind::Single, "", {"a"}},
       {{"a", Router()}},
       TopologyKind::Single,
       "",
       {"a:27017 Quarns"},
       "a:27017 Quarns"},
      {"sharded topology drops replica-set members and standalones",
       {TopologyKind::Sharded, "", {"a", "b", "c"}},
       {{"a", Secondary("A", {"a:27017"})}, {"b", Standalone()}, {"c", Router()}},
       TopologyKind::Sharded,
       "",
       {"c:27017 Quarns"},
       "c:27017 Quarns"},
      {"load-balanced topology changes nothing",
       {TopologyKind::LoadBalanced, "", {"a"}},
       {{"a", Primary("A", {"a:27017"})}},
       TopologyKind::LoadBalanced,
       "",
       {"a:27017 Unknown"},
       "a:27017 RSPrimary"},
      {"report for an unknown address changes nothing",
       {TopologyKind::Unknown, "", {"a"}},
       {{"z", Primary("A", {"z:27017"})}},
       TopologyKind::Unknown,
       "",
       {"a:27017 Unknown"},
       "z:27017 RSPrimary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each row, since the maxima and the server list would otherwise carry
    // over.
    fsm f = Seeded(c.start);
    ServerDescription keep = ApplyAll(f, c.reports);
    // Compared as text so that a failure prints the kind's name.
    EXPECT_EQ(String(f.Kind), String(c.kind));
    EXPECT_EQ(f.SetName, c.setName);
    // Also catches a server that was left in the list or added twice, not just one with the wrong
    // kind.
    EXPECT_EQ(Rendered(f.Servers), c.servers);
    EXPECT_EQ(Render(keep), c.keep);
    EXPECT_EQ(f.maxSetVersion, c.maxSetVersion);
  }
}

TEST(TopologyStateMachine, ReturnedDescriptionIsTheStateAfterTheReport) {
  fsm f = Seeded({TopologyKind::Unknown, "", {"a"}});
  // The reply is a temporary that is gone once this statement ends, while topo is read further
  // down.
  auto [topo, keep] = f.apply(description::NewServer("a:27017", View(Primary("A", {"a:27017", "b:27017"})), kNow));
  EXPECT_EQ(topo.Kind, TopologyKind::ReplicaSetWithPrimary);
  // b was never seeded; it is listed because the primary named it as a host.
  EXPECT_EQ(Rendered(topo.Servers), (std::vector<std::string>{"a:27017 RSPrimary", "b:27017 Unknown"}));
  // Later reports do not reach into a description handed out before.
  f.apply(description::NewServer("b:27017", View(Secondary("A", {"a:27017", "b:27017"})), kNow));
  // By now the machine has seen b as a secondary. The topology returned earlier must still say
  // Unknown, so it cannot share its server list with the machine.
  EXPECT_EQ(Rendered(topo.Servers), (std::vector<std::string>{"a:27017 RSPrimary", "b:27017 Unknown"}));
}

TEST(TopologyStateMachine, ElectionIdsCompareAsUnsignedBytes) {
  // 0x80 is above 0x7f only when bytes compare unsigned.
  const std::vector<std::string> ab{"a:27017", "b:27017"};
  fsm f = Seeded({TopologyKind::Unknown, "", {"a", "b"}});
  // As signed bytes these would be 127 and -128. The second primary would then look stale, and a
  // would stay primary.
  ApplyAll(f, {{"a", PrimaryEV("A", ab, 0x7f, 1, 21)}, {"b", PrimaryEV("A", ab, 0x80, 1, 21)}});
  EXPECT_EQ(Rendered(f.Servers),
            (std::vector<std::string>{std::string("a:27017 Unknown (") + kNewPrimary + ")", "b:27017 RSPrimary"}));
  EXPECT_EQ(f.maxElectionID.bytes[0], 0x80);
}

// The driver speaks wire versions 6 to 25, and a server fits if its own range touches that one. A
// range of 2 to 5 ends below 6 and 26 to 30 starts above 25, so both fail; 0 to 6 and 25 to 30
// each share a single version and pass.
TEST(TopologyStateMachine, Compatibility) {
  struct Case {
    const char* name;
    int32_t minWire, maxWire;
    std::string err;
  } cases[] = {
      {"too old", 2, 5, "server at a:27017 reports wire version 5, but this driver requires at least 6 (QuarnDB 3.6)"},
      {"too new", 26, 30, "server at a:27017 requires wire version 26, but this driver only supports up to 25"},
      {"lowest spoken", 0, 6, ""},
      {"highest spoken", 25, 30, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // b never reports, so any error has to come from a.
    fsm f = Seeded({TopologyKind::Unknown, "", {"a", "b"}});
    // The isdbgrid message makes this a router, which keeps set names and elections out of the
    // test.
    Buffer reply = Reply({Str("msg", "isdbgrid"), I32("minWireVersion", c.minWire), I32("maxWireVersion", c.maxWire)});
    ServerDescription s = description::NewServer("a:27017", View(reply), kNow);
    auto [topo, keep] = f.apply(s);
    // The message is read only when there is an error; an empty expected string means compatible.
    EXPECT_EQ(topo.CompatibilityErr ? topo.CompatibilityErr.Message() : "", c.err);
    // Being incompatible changes neither the server's kind nor what it keeps.
    EXPECT_EQ(Render(keep), "a:27017 Quarns");
  }

  // The error goes with the next report that finds every server compatible.
  fsm f = Seeded({TopologyKind::Unknown, "", {"a", "b"}});
  auto old = Reply({Str("msg", "isdbgrid"), I32("minWireVersion", 2), I32("maxWireVersion", 5)});
  // Compatibility is worked out again on each report over the whole list, not only for the server
  // that reported. That is why the good report from b still returns an error and only a new one
  // from a clears it.
  EXPECT_TRUE(f.apply(description::NewServer("a:27017", View(old), kNow)).first.CompatibilityErr);
  // b is fine, but a is still listed as too old.
  EXPECT_TRUE(f.apply(description::NewServer("b:27017", View(Router()), kNow)).first.CompatibilityErr);
  EXPECT_FALSE(f.apply(description::NewServer("a:27017", View(Router()), kNow)).first.CompatibilityErr);
  // A server that never answered carries no wire range and is never incompatible.
  EXPECT_FALSE(f.apply(description::NewDefaultServer("a:27017")).first.CompatibilityErr);
}

TEST(TopologyStateMachine, CompatibilityErrorReturnsTheReportNotTheKeptDescription) {
  // A direct connection to a member of another set keeps an Unknown description, unless some server is
  // incompatible: then the report itself comes back.
  Buffer otherSet = Primary("B", {"a:27017"});
  fsm f = Seeded({TopologyKind::Single, "A", {"a"}});
  auto [topo1, keep1] = f.apply(description::NewServer("a:27017", View(otherSet), kNow));
  EXPECT_FALSE(topo1.CompatibilityErr);
  EXPECT_EQ(Render(keep1), "a:27017 Unknown");

  fsm g = Seeded({TopologyKind::Single, "A", {"a"}});
  Buffer old = Reply({Str("msg", "isdbgrid"), I32("minWireVersion", 2), I32("maxWireVersion", 5)});
  // Put straight into the list because a report for an unlisted address would be ignored. Its
  // range of 2 to 5 makes the topology incompatible before a reports.
  g.Servers.push_back(description::NewServer("b:27017", View(old), kNow));
  auto [topo2, keep2] = g.apply(description::NewServer("a:27017", View(otherSet), kNow));
  ASSERT_TRUE(topo2.CompatibilityErr);
  // The list already holds the replaced, Unknown entry for a, while the description handed back is
  // still the primary as reported. The two differ only when some server is incompatible.
  EXPECT_EQ(Render(topo2.Servers[0]), "a:27017 Unknown");
  EXPECT_EQ(Render(keep2), "a:27017 RSPrimary");
}

TEST(TopologyStateMachine, SessionTimeout) {
  struct Step {
    const char* addr;
    bool arbiter;  // else a router
    // When absent, the field is left out of the reply altogether instead of being sent as zero.
    std::optional<int64_t> minutes;
  };
  // Built field by field because the timeout is optional and the kind varies. Wire range 6 to 21
  // lies within what the driver speaks, so no compatibility error gets in the way.
  auto reply = [](const Step& s) {
    std::vector<Buffer> fields{I32("ok", 1), I32("minWireVersion", 6), I32("maxWireVersion", 21)};
    if (s.arbiter) {
      fields.push_back(Str("setName", "A"));
      fields.push_back(Bool("arbiterOnly", true));
    } else {
      fields.push_back(Str("msg", "isdbgrid"));
    }
    if (s.minutes) fields.push_back(I64("logicalSessionTimeoutMinutes", *s.minutes));
    return Doc(fields);
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<int64_t> want;
  } cases[] = {
      {"smallest of the data-bearing servers", {{"a", false, 30}, {"b", false, 20}}, 20},
      {"a later greater timeout keeps the smaller", {{"a", false, 20}, {"b", false, 30}}, 20},
      {"a data-bearing server without a timeout makes it absent",
       {{"a", false, 30}, {"b", false, 20}, {"c", false, std::nullopt}},
       std::nullopt},
      {"an arbiter without a timeout leaves it", {{"a", false, 30}, {"c", true, std::nullopt}}, 30},
  };
  // Traced: 30 then 20 gives 20, and 20 then 30 stays at 20. A third data-bearing server without a
  // timeout removes it entirely, while an arbiter without one leaves 30 in place, since arbiters
  // hold no data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three addresses are seeded because reports from unlisted servers are ignored. Servers
    // that have not reported yet do not count as lacking a timeout: the first case gives 20
    // although c is still unknown.
    fsm f = Seeded({TopologyKind::Unknown, "", {"a", "b", "c"}});
    description::Topology topo;
    for (const Step& s : c.steps) {
      // Only the topology after the last step is kept and checked.
      topo = f.apply(description::NewServer(address::Address(s.addr).Canonicalize(), View(reply(s)), kNow)).first;
    }
    EXPECT_EQ(topo.SessionTimeoutMinutesPtr, c.want);
    // The plain number repeats the optional one, with 0 standing for absent, so it cannot by
    // itself tell a missing timeout from a zero one.
    EXPECT_EQ(topo.SessionTimeoutMinutes, c.want ? static_cast<uint32_t>(*c.want) : 0u);
  }
}

TEST(TopologyStateMachine, SessionTimeoutWithoutAnEstablishedOneTakesTheListsSmallest) {
  // Nothing established yet: the entries already in the list (data-bearing ones only) take part.
  fsm f = Seeded({TopologyKind::Sharded, "", {"a", "b"}});
  ServerDescription a = description::NewDefaultServer("a:27017");
  a.Kind = ServerKind::Quarns;
  a.SessionTimeoutMinutesPtr = 15;
  ServerDescription b = description::NewDefaultServer("b:27017");
  b.Kind = ServerKind::RSGhost;  // not data-bearing
  b.SessionTimeoutMinutesPtr = 5;
  // Replaces the seeded entries directly, so the list holds timeouts although no report has gone
  // through apply and none has been established.
  f.Servers = {a, b};
  // Same address as the ghost in the list, but passed on its own: the function is called directly,
  // so the list still holds the ghost.
  ServerDescription report = description::NewDefaultServer("b:27017");
  report.Kind = ServerKind::Quarns;
  report.SessionTimeoutMinutesPtr = 40;
  // The report's 40 is weighed against the router's 15, and the smaller wins. The ghost's 5 would
  // be smaller still, but it does not take part because a ghost bears no data.
  EXPECT_EQ(selectFSMSessionTimeout(f, report), 15);
}

TEST(TopologyStateMachine, FindReplaceRemoveUseCanonicalAddresses) {
  fsm f = Seeded({TopologyKind::Unknown, "", {"a", "B:2", "c"}});
  // A hit is an index and a miss is an empty optional, so index 0 is a valid result and must not
  // be read as not found.
  EXPECT_EQ(f.findServer("A"), 0u);
  EXPECT_EQ(f.findServer("b:2"), 1u);
  // Without a port, "b" means b:27017, which is a different server from b:2.
  EXPECT_FALSE(f.findServer("b"));
  ServerDescription s = description::NewDefaultServer("b:2");
  s.Kind = ServerKind::Standalone;
  // Replaces the entry in its own slot, so the order of the list does not change.
  f.replaceServer(s);
  f.replaceServer(description::NewDefaultServer("z:1"));  // not listed: nothing
  EXPECT_EQ(Rendered(f.Servers), (std::vector<std::string>{"a:27017 Unknown", "b:2 Standalone", "c:27017 Unknown"}));
  // Removal closes the gap: c moves from index 2 to 1, so an index from findServer must not be
  // used after a removal.
  f.removeServerByAddr("A:27017");
  EXPECT_EQ(Rendered(f.Servers), (std::vector<std::string>{"b:2 Standalone", "c:27017 Unknown"}));
}

}  // namespace
}  // namespace quarn::driver::topology::fsm_test

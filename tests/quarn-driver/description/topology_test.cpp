/*
 * Builds small topologies from hand-made servers and checks their text, their equality and whether
 * they offer a server to read from or write to. Of makes a server of a given kind and Topo groups
 * such servers under a topology kind; the tables then run one question over many of these groups.
 * Equality is asked from both sides in its table, and readability depends on the topology kind,
 * the read mode and the server kinds together. The last test checks that a selected server answers
 * like the description it was made from.
 */
#include <gtest/gtest.h>

#include "quarn-driver/description/fixtures.h"

#include "quarn-driver/description/topology.h"

namespace quarn::description {
namespace {

Server Of(const char* addr, ServerKind kind) {
  Server s = NewDefaultServer(addr);
  s.Kind = kind;
  // A known kind gets a wire version as a server that replied would, while Unknown leaves it
  // absent.
  if (kind != ServerKind::Unknown) s.WireVersion = VersionRange{0, 21};
  return s;
}

using testing::Topo;

TEST(TopologyDescription, Texts) {
  EXPECT_EQ(Topo(TopologyKind::Unknown, {}).String(), "Type: Unknown, Servers: []");
  // The separator follows each server, the last one included, so the list ends in ", ]". Code that
  // parses or compares this text relies on that.
  EXPECT_EQ(Topo(TopologyKind::Single, {Of("a:27017", ServerKind::Standalone)}).String(),
            "Type: Single, Servers: [{ Addr: a:27017, Type: Standalone }, ]");
  EXPECT_EQ(
      Topo(TopologyKind::ReplicaSetWithPrimary, {Of("a", ServerKind::RSPrimary), Of("b", ServerKind::RSSecondary)})
          .String(),
      "Type: ReplicaSetWithPrimary, Servers: [{ Addr: a:27017, Type: RSPrimary }, { Addr: b:27017, Type: "
      "RSSecondary }, ]");
  struct Case {
    TopologyKind kind;
    const char* name;
  } kinds[] = {{TopologyKind::Unknown, "Unknown"},
               {TopologyKind::Single, "Single"},
               {TopologyKind::ReplicaSet, "ReplicaSet"},
               {TopologyKind::ReplicaSetNoPrimary, "ReplicaSetNoPrimary"},
               {TopologyKind::ReplicaSetWithPrimary, "ReplicaSetWithPrimary"},
               {TopologyKind::Sharded, "Sharded"},
               {TopologyKind::LoadBalanced, "LoadBalanced"},
               {TopologyKind(3), "Unknown"}};
  // The cast from 3 must print "Unknown" like the Unknown kind itself.
  for (const Case& c : kinds) EXPECT_EQ(String(c.kind), c.name);
}

// Servers are matched by address, not by position, so a different order is still equal. A changed
// kind, of the topology or of one server, breaks equality.
TEST(TopologyDescription, Equality) {
  Server p = Of("a:1", ServerKind::RSPrimary), s = Of("b:2", ServerKind::RSSecondary);
  Topology base = Topo(TopologyKind::ReplicaSetWithPrimary, {p, s});
  struct Case {
    const char* name;
    Topology other;
    bool equal;
  } cases[] = {
      {"other order", Topo(TopologyKind::ReplicaSetWithPrimary, {s, p}), true},
      {"other kind", Topo(TopologyKind::ReplicaSetNoPrimary, {p, s}), false},
      {"fewer servers", Topo(TopologyKind::ReplicaSetWithPrimary, {p}), false},
      {"server changed", Topo(TopologyKind::ReplicaSetWithPrimary, {p, Of("b:2", ServerKind::RSArbiter)}), false},
      {"address case and default port",
       Topo(TopologyKind::ReplicaSetWithPrimary, {Of("A:1", ServerKind::RSPrimary), s}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.Equal(c.other), c.equal) << c.name;
    EXPECT_EQ(c.other.Equal(base), c.equal) << c.name;
  }

  Topology named = base;
  // The set name, the compatibility error and the session timeout are not part of topology
  // equality, so setting all three on a copy changes nothing.
  named.SetName = "rs";
  named.CompatibilityErr = base::NewError("old");
  named.SessionTimeoutMinutesPtr = 30;
  EXPECT_TRUE(base.Equal(named));

  // Two spellings of one address count once: a two-entry list can equal a one-entry list.
  Topology dup =
      Topo(TopologyKind::Single, {Of("node1", ServerKind::Standalone), Of("NODE1:27017", ServerKind::Standalone)});
  // Both spellings become "node1:27017", so the two entries fold into one before the counts are
  // compared.
  EXPECT_TRUE(dup.Equal(Topo(TopologyKind::Single, {Of("node1:27017", ServerKind::Standalone)})));

  // A server missing from the other side is compared with an empty description, and the address itself is
  // not part of the server's equality.
  EXPECT_TRUE(Topo(TopologyKind::Unknown, {NewDefaultServer("a:1")})
                  .Equal(Topo(TopologyKind::Unknown, {NewDefaultServer("b:1")})));
  // Here b:1 is missing from the first side and is compared with an empty description. Standalone
  // differs from Unknown, so the result is false, unlike the pair of Unknown servers above.
  EXPECT_FALSE(Topo(TopologyKind::Unknown, {Of("a:1", ServerKind::Standalone)})
                   .Equal(Topo(TopologyKind::Unknown, {Of("b:1", ServerKind::Standalone)})));
}

// Single and Sharded ignore the mode and want any server of a usable kind, while the replica set
// kinds look for a server that fits the mode. LoadBalanced and Unknown give false even with a
// primary in the list.
TEST(TopologyDescription, ReadableAndWritable) {
  using M = readpref::Mode;
  Server primary = Of("p", ServerKind::RSPrimary), secondary = Of("s", ServerKind::RSSecondary),
         arbiter = Of("a", ServerKind::RSArbiter), ghost = Of("g", ServerKind::RSGhost),
         lb = Of("l", ServerKind::LoadBalancer), unknown = Of("u", ServerKind::Unknown);
  // Values cast from numbers to try modes outside the named ones. With a primary in the topology
  // kind, the bad mode accepts even an arbiter; without one, no mode finds nothing, although a
  // secondary is there.
  const M none = M(0), bad = M(9);
  struct Case {
    const char* name;
    Topology topo;
    M mode;
    bool want;
  } cases[] = {
      {"single standalone", Topo(TopologyKind::Single, {Of("x", ServerKind::Standalone)}), M::Secondary, true},
      {"single unknown only", Topo(TopologyKind::Single, {unknown}), M::Primary, false},
      {"single load balancer only", Topo(TopologyKind::Single, {lb}), M::Primary, false},
      {"sharded ghost", Topo(TopologyKind::Sharded, {ghost}), M::Primary, true},
      {"sharded empty", Topo(TopologyKind::Sharded, {}), M::Nearest, false},
      {"no primary: primary", Topo(TopologyKind::ReplicaSetNoPrimary, {secondary}), M::Primary, false},
      {"no primary: secondary", Topo(TopologyKind::ReplicaSetNoPrimary, {secondary}), M::Secondary, true},
      {"no primary: primaryPreferred", Topo(TopologyKind::ReplicaSetNoPrimary, {secondary}), M::PrimaryPreferred, true},
      {"no primary: nearest arbiter", Topo(TopologyKind::ReplicaSetNoPrimary, {arbiter}), M::Nearest, false},
      {"no primary: no mode", Topo(TopologyKind::ReplicaSetNoPrimary, {secondary}), none, false},
      {"replica set kind: secondary", Topo(TopologyKind::ReplicaSet, {secondary}), M::Secondary, true},
      {"with primary: primary", Topo(TopologyKind::ReplicaSetWithPrimary, {primary}), M::Primary, true},
      {"with primary: secondary", Topo(TopologyKind::ReplicaSetWithPrimary, {primary}), M::Secondary, false},
      {"with primary: secondaryPreferred", Topo(TopologyKind::ReplicaSetWithPrimary, {primary}), M::SecondaryPreferred,
       true},
      {"with primary: bad mode falls back", Topo(TopologyKind::ReplicaSetWithPrimary, {arbiter}), bad, true},
      {"with primary: no mode, unknown only", Topo(TopologyKind::ReplicaSetWithPrimary, {unknown}), none, false},
      {"load balanced", Topo(TopologyKind::LoadBalanced, {lb, primary}), M::Primary, false},
      {"unknown", Topo(TopologyKind::Unknown, {primary}), M::Primary, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.topo.HasReadableServer(c.mode), c.want) << c.name;
  // Writing needs a primary: a secondary alone isn't enough, and the primary is found in second
  // place too.
  EXPECT_FALSE(Topo(TopologyKind::ReplicaSetNoPrimary, {secondary}).HasWritableServer());
  EXPECT_TRUE(Topo(TopologyKind::ReplicaSetWithPrimary, {secondary, primary}).HasWritableServer());
}

TEST(TopologyDescription, SelectedServer) {
  Server s = Of("a:1", ServerKind::Quarns);
  SelectedServer sel(s, TopologyKind::Sharded);
  // Kind on the selected server is the topology's kind. The server's own kind has to be read
  // through Description(), so the two are easy to mix up.
  EXPECT_EQ(sel.Kind, TopologyKind::Sharded);
  EXPECT_EQ(sel.Description().Kind, ServerKind::Quarns);
  EXPECT_TRUE(sel.DataBearing());
  EXPECT_EQ(sel.String(), s.String());
  // Equal takes a plain server description, and the topology kind plays no part in the answer.
  EXPECT_TRUE(sel.Equal(s));
}

}  // namespace
}  // namespace quarn::description

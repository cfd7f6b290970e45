// Telling clusters apart without their identifiers: what replica sets, routers and standalone servers say of
// themselves, read from quarnsim, and the comparison over it.
#include "kelvane/access/cluster/cluster_identity.h"

#include "kelvane/access/cluster_fixture.h"

namespace kelvane::access::testing {
namespace {

using access::cluster::ClusterIdentity;
using access::cluster::MayBeOneCluster;

// Checks the comparison at two levels. The first test reads identities from running quarnsim
// deployments through connected handles and compares what came back; the second hands
// MayBeOneCluster hand-built identities, so that a single field differs at a time where possible.
// False means the two identities show a difference, while missing or inconclusive details give
// true.
class ClusterIdentityOnServer : public AccessTest {};

TEST_F(ClusterIdentityOnServer, WhatEachKindOfDeploymentSaysOfItself) {
  // The source alone is given two members, which is the count expected of src.Members below.
  StartClusters({.members = 2}, {});
  opcontext::C ctx = lc.Make();
  auto retryer = QuickRetryer();
  auto [src, serr] = access::cluster::ReadClusterIdentity(ctx, source, retryer);
  ASSERT_FALSE(serr) << serr.Error();
  EXPECT_EQ(src.Kind, access::cluster::ReplSet);
  EXPECT_EQ(src.SetName, "src");
  EXPECT_EQ(src.Members.size(), 2u);
  EXPECT_FALSE(src.Self.empty());
  auto [dst, derr] = access::cluster::ReadClusterIdentity(ctx, destination, retryer);
  ASSERT_FALSE(derr) << derr.Error();
  // The same set reached through a second client is not told apart from itself; the other set is.
  auto again = Connect<access::handles::DestinationClient>(ctx, *clusters->source, access::handles::DestinationClientType);
  // This handle is destination-typed although it reaches the source set, so the comparison also
  // crosses the two client sides.
  auto [same, aerr] = access::cluster::ReadClusterIdentity(ctx, again, retryer);
  ASSERT_FALSE(aerr) << aerr.Error();
  EXPECT_TRUE(MayBeOneCluster(src, same));
  EXPECT_FALSE(MayBeOneCluster(src, dst));

  auto router = StartLone(qs::Mode::kRouter);
  auto lone = StartLone(qs::Mode::kStandalone);
  auto other = StartLone(qs::Mode::kStandalone);
  auto viaRouter = ConnectURI<access::handles::SourceClient>(ctx, LoneURI(*router, false), access::handles::SourceClientType);
  auto direct = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*lone, true), access::handles::DestinationClientType);
  auto direct2 = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*other, true), access::handles::DestinationClientType);
  auto [r, rerr] = access::cluster::ReadClusterIdentity(ctx, viaRouter, retryer);
  auto [l, lerr] = access::cluster::ReadClusterIdentity(ctx, direct, retryer);
  auto [o, oerr] = access::cluster::ReadClusterIdentity(ctx, direct2, retryer);
  // The assertion leaves the test if one of the reads failed, so the comparisons below never run
  // on an identity that was not read.
  ASSERT_FALSE(rerr || lerr || oerr);
  EXPECT_EQ(r.Kind, access::cluster::Sharded);
  EXPECT_EQ(l.Kind, access::cluster::Standalone);
  // An empty Self would make two standalone servers look like possibly one, so the l and o
  // comparison below depends on this being filled.
  EXPECT_FALSE(l.Self.empty());
  EXPECT_TRUE(MayBeOneCluster(r, r));
  EXPECT_TRUE(MayBeOneCluster(l, l));
  EXPECT_FALSE(MayBeOneCluster(l, o));
  // The kinds alone settle this one: a standalone server is not a replica set.
  EXPECT_FALSE(MayBeOneCluster(l, src));
  (void)viaRouter.Disconnect(ctx);
  (void)direct.Disconnect(ctx);
  (void)direct2.Disconnect(ctx);
  (void)again.Disconnect(ctx);
}

// Takes rs0a as the fixed side and varies the other. One shared member is enough: {b:1, c:1} meets
// {a:1, b:1} in b:1 and gives true, while {c:1, d:1} meets it nowhere and gives false. An empty
// member list also shares nothing, yet gives true, because unread members prove no difference.
TEST(ClusterIdentity, WhatShowsTwoDeploymentsDifferent) {
  const ClusterIdentity rs0a{access::cluster::ReplSet, "rs0", {"a:1", "b:1"}, "a:1"};
  struct Case {
    const char* name;
    ClusterIdentity other;
    bool mayBeOne;
  } cases[] = {
      {"the same set through another member", {access::cluster::ReplSet, "rs0", {"a:1", "b:1"}, "b:1"}, true},
      {"a set of the same name sharing a member", {access::cluster::ReplSet, "rs0", {"b:1", "c:1"}, "c:1"}, true},
      {"a set of the same name without a common member", {access::cluster::ReplSet, "rs0", {"c:1", "d:1"}, "c:1"}, false},
      {"a set of another name", {access::cluster::ReplSet, "rs1", {"a:1", "b:1"}, "a:1"}, false},
      {"a set whose members cannot be read", {access::cluster::ReplSet, "rs0", {}, ""}, true},
      {"a router", {access::cluster::Sharded, "", {}, "r:1"}, true},
      {"a standalone server", {access::cluster::Standalone, "", {}, "a:1"}, false},
  };
  // Both argument orders are tried, since the answer must not depend on which side is the source.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayBeOneCluster(rs0a, c.other), c.mayBeOne);
    EXPECT_EQ(MayBeOneCluster(c.other, rs0a), c.mayBeOne);
  }
  const ClusterIdentity lone{access::cluster::Standalone, "", {}, "s:1"};
  EXPECT_FALSE(MayBeOneCluster(lone, {access::cluster::Standalone, "", {}, "t:1"}));
  EXPECT_TRUE(MayBeOneCluster(lone, {access::cluster::Standalone, "", {}, "s:1"}));
  // A standalone server without a Self cannot be told from another, so the answer stays true.
  EXPECT_TRUE(MayBeOneCluster(lone, {access::cluster::Standalone, "", {}, ""}));
  // Different router addresses prove nothing, as one sharded cluster can be served by several
  // routers.
  EXPECT_TRUE(MayBeOneCluster({access::cluster::Sharded, "", {}, "r:1"}, {access::cluster::Sharded, "", {}, "r:2"}));
}

}  // namespace
}  // namespace kelvane::access::testing

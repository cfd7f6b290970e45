// Telling clusters apart without their identifiers: what replica sets, routers and standalone servers say of
// themselves, read from quarnsim, and the comparison over it.
#include "kelvane/access/clustertype/clusteridentity.h"

#include "kelvane/access/clusterops/clusterops_fixture.h"

namespace kelvane::access::testing {
namespace {

using clustertype::ClusterIdentity;
using clustertype::MayBeOneCluster;

// Adds nothing to AccessTest, whose clusters, handles and log context the test uses; the separate
// name only groups the tests that need running servers.
class ClusterIdentityOnServer : public AccessTest {};

TEST_F(ClusterIdentityOnServer, WhatEachKindOfDeploymentSaysOfItself) {
  // Only the source gets two members; the destination keeps the defaults. Both counts and names
  // are checked below, so a change of the fixture's set name "src" shows up here.
  StartClusters({.members = 2}, {});
  klcontext::C ctx = lc.Make();
  auto retryer = QuickRetryer();
  auto [src, serr] = clustertype::ReadClusterIdentity(ctx, source, retryer);
  ASSERT_FALSE(serr) << serr.Error();
  EXPECT_EQ(src.Kind, clustertype::ReplSet);
  EXPECT_EQ(src.SetName, "src");
  EXPECT_EQ(src.Members.size(), 2u);
  EXPECT_FALSE(src.Self.empty());
  auto [dst, derr] = clustertype::ReadClusterIdentity(ctx, destination, retryer);
  ASSERT_FALSE(derr) << derr.Error();
  // The same set reached through a second client is not told apart from itself; the other set is.
  auto again = Connect<dbtypes::DestinationClient>(ctx, *clusters->source, dbtypes::DestinationClientType);
  auto [same, aerr] = clustertype::ReadClusterIdentity(ctx, again, retryer);
  ASSERT_FALSE(aerr) << aerr.Error();
  EXPECT_TRUE(MayBeOneCluster(src, same));
  EXPECT_FALSE(MayBeOneCluster(src, dst));

  // Two standalone servers are needed because a comparison of one with itself could not show that
  // different ones are told apart. They are reached with directConnection=true, the router without
  // it.
  auto router = StartLone(qs::Mode::kRouter);
  auto lone = StartLone(qs::Mode::kStandalone);
  auto other = StartLone(qs::Mode::kStandalone);
  auto viaRouter = ConnectURI<dbtypes::SourceClient>(ctx, LoneURI(*router, false), dbtypes::SourceClientType);
  auto direct = ConnectURI<dbtypes::DestinationClient>(ctx, LoneURI(*lone, true), dbtypes::DestinationClientType);
  auto direct2 = ConnectURI<dbtypes::DestinationClient>(ctx, LoneURI(*other, true), dbtypes::DestinationClientType);
  auto [r, rerr] = clustertype::ReadClusterIdentity(ctx, viaRouter, retryer);
  auto [l, lerr] = clustertype::ReadClusterIdentity(ctx, direct, retryer);
  auto [o, oerr] = clustertype::ReadClusterIdentity(ctx, direct2, retryer);
  ASSERT_FALSE(rerr || lerr || oerr);
  EXPECT_EQ(r.Kind, clustertype::Sharded);
  EXPECT_EQ(l.Kind, clustertype::Standalone);
  EXPECT_FALSE(l.Self.empty());
  EXPECT_TRUE(MayBeOneCluster(r, r));
  EXPECT_TRUE(MayBeOneCluster(l, l));
  // Both are standalone, so the kind says nothing and only Self can separate them. The next check
  // differs already in the kind.
  EXPECT_FALSE(MayBeOneCluster(l, o));
  EXPECT_FALSE(MayBeOneCluster(l, src));
  (void)viaRouter.Disconnect(ctx);
  (void)direct.Disconnect(ctx);
  (void)direct2.Disconnect(ctx);
  (void)again.Disconnect(ctx);
}

TEST(ClusterIdentity, WhatShowsTwoDeploymentsDifferent) {
  // The fields are kind, set name, members and the address of the server that answered. The
  // verdict is false only on evidence of a difference: for sets, another name or no common member.
  // {"b:1", "c:1"} shares b:1 with this set and may be the same one, while {"c:1", "d:1"} shares
  // nothing and is not.
  const ClusterIdentity rs0a{clustertype::ReplSet, "rs0", {"a:1", "b:1"}, "a:1"};
  struct Case {
    const char* name;
    ClusterIdentity other;
    bool mayBeOne;
  } cases[] = {
      {"the same set through another member", {clustertype::ReplSet, "rs0", {"a:1", "b:1"}, "b:1"}, true},
      {"a set of the same name sharing a member", {clustertype::ReplSet, "rs0", {"b:1", "c:1"}, "c:1"}, true},
      {"a set of the same name without a common member", {clustertype::ReplSet, "rs0", {"c:1", "d:1"}, "c:1"}, false},
      {"a set of another name", {clustertype::ReplSet, "rs1", {"a:1", "b:1"}, "a:1"}, false},
      {"a set whose members cannot be read", {clustertype::ReplSet, "rs0", {}, ""}, true},
      {"a router", {clustertype::Sharded, "", {}, "r:1"}, true},
      {"a standalone server", {clustertype::Standalone, "", {}, "a:1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked in both orders, since the verdict must not depend on which side is the source. An
    // implementation that looked for missing members on one side only would fail here.
    EXPECT_EQ(MayBeOneCluster(rs0a, c.other), c.mayBeOne);
    EXPECT_EQ(MayBeOneCluster(c.other, rs0a), c.mayBeOne);
  }
  const ClusterIdentity lone{clustertype::Standalone, "", {}, "s:1"};
  EXPECT_FALSE(MayBeOneCluster(lone, {clustertype::Standalone, "", {}, "t:1"}));
  EXPECT_TRUE(MayBeOneCluster(lone, {clustertype::Standalone, "", {}, "s:1"}));
  // An unread address is no evidence of a difference, so the answer stays true, as it does for a
  // set with an empty member list.
  EXPECT_TRUE(MayBeOneCluster(lone, {clustertype::Standalone, "", {}, ""}));
  // Different routers can front the same sharded cluster, so unlike standalone servers they are
  // not told apart by address.
  EXPECT_TRUE(MayBeOneCluster({clustertype::Sharded, "", {}, "r:1"}, {clustertype::Sharded, "", {}, "r:2"}));
}

}  // namespace
}  // namespace kelvane::access::testing

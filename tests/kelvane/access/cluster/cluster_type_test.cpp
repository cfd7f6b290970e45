// Topology queries against quarnsim: a replica set member, a router with the test's shard list, a standalone
// server.
#include "kelvane/access/cluster/cluster_type.h"

#include "kelvane/access/cluster_fixture.h"

namespace kelvane::access::testing {
namespace {

using access::cluster::NodeType;

// Runs the topology queries against three kinds of deployment and checks both their answers and
// how they fail. Replica set tests use the fixture's source cluster; the router and status tests
// start lone servers with canned command replies, so that the expected counts and ids follow from
// the reply written in the test. The node type decides which path a query takes: a replica set, a
// router and a standalone server get their cluster id and member counts differently or not at all.
class ClusterType : public AccessTest {};

TEST_F(ClusterType, NodeTypeOfAReplicaSetMemberARouterAndAStandaloneServer) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  auto retryer = QuickRetryer();
  EXPECT_EQ(access::cluster::GetNodeType(ctx, source, retryer).first, access::cluster::ReplSet);

  auto router = StartLone(qs::Mode::kRouter);
  auto lone = StartLone(qs::Mode::kStandalone);
  auto viaRouter = ConnectURI<access::handles::SourceClient>(ctx, LoneURI(*router, false), access::handles::SourceClientType);
  auto direct = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*lone, true), access::handles::DestinationClientType);
  EXPECT_EQ(access::cluster::GetNodeType(ctx, viaRouter, retryer).first, access::cluster::Sharded);
  EXPECT_EQ(access::cluster::GetNodeType(ctx, direct, retryer).first, access::cluster::Standalone);
  EXPECT_TRUE(access::cluster::IsShardedCluster(ctx, viaRouter, retryer).first);
  EXPECT_FALSE(access::cluster::IsShardedCluster(ctx, source, retryer).first);

  // A standalone server has no identity of its own, and no data-bearing member map.
  auto [id, err] = access::cluster::GetClusterId(ctx, direct, retryer);
  // Fatal on purpose: the next line reads the text of the error, which must exist.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "host is not a replica set or sharded cluster");
  EXPECT_TRUE(id.IsZero());
  // A standalone server is a valid type without a map, so the result is an empty optional and no
  // error. The Unknown type below is refused with an error instead, and callers have to tell the
  // two apart.
  auto [none, nerr] = access::cluster::GetNumDataBearingMembersMap(ctx, direct, retryer, access::cluster::Standalone);
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none.has_value());
  auto [bad, berr] = access::cluster::GetNumDataBearingMembersMap(ctx, direct, retryer, access::cluster::Unknown);
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Error(), "received unexpected node type unknown");
  (void)viaRouter.Disconnect(ctx);
  (void)direct.Disconnect(ctx);
}

TEST_F(ClusterType, AReplicaSetHasNoShardsAndItsOwnReplicaSetId) {
  StartClusters({.members = 3});
  opcontext::C ctx = lc.Make();
  // Connecting has already sent commands, so the record is emptied here to make the listShards
  // check below cover just the one call.
  clusters->source->ClearReceived();
  auto [n, err] = access::cluster::GetNumberOfShards(ctx, source, QuickRetryer());
  // The count comes back as -1 along with the error, so it cannot be mistaken for a cluster with
  // zero shards.
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(base::Is(err, access::cluster::ErrClusterNotSharded()));
  // The replica set is recognised without asking for a shard list, so listShards never reaches the
  // server.
  EXPECT_TRUE(clusters->source->Received("listShards").empty());

  auto [id, iderr] = access::cluster::GetClusterId(ctx, source, QuickRetryer());
  ASSERT_FALSE(iderr) << iderr.Error();
  EXPECT_EQ(id, clusters->source->Sim().replicaSet().replicaSetId());

  auto [m, merr] = access::cluster::GetNumDataBearingMembersMap(ctx, source, QuickRetryer(), access::cluster::ReplSet);
  ASSERT_FALSE(merr) << merr.Error();
  // A replica set gives a single entry under the fixed key "replset", here with the 3 members the
  // cluster was started with.
  EXPECT_EQ(*m, (access::cluster::MemberCountMap{{"replset", 3}}));

  auto [auth, aerr] = access::cluster::GetAuthnInfo(ctx, source, QuickRetryer());
  ASSERT_FALSE(aerr) << aerr.Error();
  EXPECT_TRUE(auth.count("authenticatedUsers"));
}

TEST(ClusterTypeRouter, ShardListCountsAndMembers) {
  LoggedCtx lc;
  opcontext::C ctx = lc.Make();
  // A host text is a set name, a slash and the members separated by commas, so these two count 3
  // and 1. The second shard's _id differs from its set name, which shows that neither ends up as a
  // map key.
  bp::A shards{bp::D{{"_id", "sh0"}, {"host", "sh0/a:1,b:2,c:3"}}, bp::D{{"_id", "other"}, {"host", "sh1/d:4"}}};
  bp::ObjectID clusterID = bp::NewObjectID();
  // The handlers capture shards and clusterID by reference and build their reply on every call.
  // Both variables must therefore be declared before the router, and a later change to shards
  // shows in the next reply.
  auto router = StartLone(qs::Mode::kRouter, {{"listShards", [&](const bp::D&) { return Canned{{{"shards", shards}}}; }},
                                              {"find", [&](const bp::D&) {
                                                 // Whatever the find asks for, it gets this one
                                                 // document, whose clusterId is what GetClusterId
                                                 // must return for a router.
                                                 return Canned{{{"cursor", bp::D{{"firstBatch", bp::A{bp::D{{"_id", 1}, {"clusterId", clusterID}}}},
                                                                                 {"id", int64_t{0}},
                                                                                 {"ns", "config.version"}}}}};
                                               }}});
  auto client = ConnectURI<access::handles::DestinationClient>(ctx, LoneURI(*router, false), access::handles::DestinationClientType);
  auto retryer = QuickRetryer();
  EXPECT_EQ(access::cluster::GetNumberOfShards(ctx, client, retryer).first, 2);
  // The first shard's host text is returned whole, with the set name in front.
  EXPECT_EQ(access::cluster::GetAnyExistingShardConnectionStr(ctx, client, retryer).first, "sh0/a:1,b:2,c:3");
  auto [m, err] = access::cluster::GetSCShardNumDataBearingMembersMap(ctx, client, retryer);
  ASSERT_FALSE(err) << err.Error();
  // Keyed by position, whatever the shard's name.
  EXPECT_EQ(m, (access::cluster::MemberCountMap{{"shard0", 3}, {"shard1", 1}}));
  auto [id, iderr] = access::cluster::GetClusterId(ctx, client, retryer);
  ASSERT_FALSE(iderr) << iderr.Error();
  EXPECT_EQ(id, clusterID);

  // Empties the list the handler reads, so the same router now reports no shards.
  shards.clear();
  auto [host, herr] = access::cluster::GetAnyExistingShardConnectionStr(ctx, client, retryer);
  EXPECT_TRUE(herr) << "no shard at all is a failed look-up";
  (void)client.Disconnect(ctx);
}

// Int 5 and double 3.0 both give an integer count. A missing field gives 0, no error and a log
// line, whereas text gives 0 with an error and no such line, so a returned 0 has to be read
// together with the error.
TEST(ClusterTypeStatus, WritableVotingMembersCountAsTheServerSendsIt) {
  struct Case {
    const char* name;
    bp::D reply;
    int64_t want;
    std::string wantErr;
    bool wantDebugLine;
  } cases[] = {
      {"int", {{"writableVotingMembersCount", 5}}, 5, "", false},
      {"double", {{"writableVotingMembersCount", 3.0}}, 3, "", false},
      {"missing", {{"set", "x"}}, 0, "", true},
      {"text", {{"writableVotingMembersCount", "three"}}, 0,
       "\"writableVotingMembersCount\" (\"three\") is a non-integer type (string)", false},
  };
  for (const Case& c : cases) {
    LoggedCtx lc;
    opcontext::C ctx = lc.Make();
    // The reply is canned, so a standalone server is enough and no replica set has to be started.
    auto lone = StartLone(qs::Mode::kStandalone, {{"replSetGetStatus", [&](const bp::D&) { return Canned{c.reply}; }}});
    auto client = ConnectURI<access::handles::SourceClient>(ctx, LoneURI(*lone, true), access::handles::SourceClientType);
    // Marking after the connection is made keeps its log lines out of the count below.
    lc.Mark();
    auto [n, err] = access::cluster::GetRSNumDataBearingMembers(ctx, client, QuickRetryer());
    EXPECT_EQ(n, c.want) << c.name;
    // No error is compared as an empty text, which lets one table column cover success and
    // failure.
    EXPECT_EQ(err ? err.Error() : "", c.wantErr) << c.name;
    auto lines = lc.LinesWithMessage(
        "The replSetGetStatus response lacked a \"writableVotingMembersCount\" value. Using 0 to represent the "
        "number of RS data bearing members.");
    EXPECT_EQ(lines.size(), c.wantDebugLine ? 1u : 0u) << c.name;
    if (c.wantDebugLine) {
      EXPECT_EQ(lines[0]["missingValue"], "writableVotingMembersCount");
    }
    (void)client.Disconnect(ctx);
  }
}

// A failed look-up must not be stored: Unknown comes back with the error, and the next Get asks
// again.
TEST_F(ClusterType, TheCacheAsksUntilOneAnswerAndThenNeverAgain) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  access::cluster::NodeTypeCache cache = access::cluster::NewSourceNodeTypeCache(source);
  // The context is cancelled before its first use, so the first Get fails without stopping a
  // server. The same context serves again at the end, where success can only come from the cache.
  auto [cctx, cancel] = ctx.WithCancel();
  cancel(nullptr);
  auto [t0, err0] = cache.Get(cctx, QuickRetryer());
  EXPECT_TRUE(err0);
  EXPECT_EQ(t0, access::cluster::Unknown);
  auto [t1, err1] = cache.Get(ctx, QuickRetryer());
  ASSERT_FALSE(err1) << err1.Error();
  EXPECT_EQ(t1, access::cluster::ReplSet);
  // Nothing reaches the server any more: even a context that has ended gives the cached type.
  auto [t2, err2] = cache.Get(cctx, QuickRetryer());
  EXPECT_FALSE(err2);
  EXPECT_EQ(t2, access::cluster::ReplSet);
}

// Nested documents are written in the same form as the outer one, elements keep their order and
// strings carry no quotes: {a: 1} becomes [{Key:a Value:1}].
TEST(ClusterTypeDescribe, CommandsAsErrorMessagesShowThem) {
  EXPECT_EQ(access::cluster::DescribeCommand(bp::D{{"drop", "c"}, {"opts", bp::D{{"a", 1}}}}),
            "[{Key:drop Value:c} {Key:opts Value:[{Key:a Value:1}]}]");
}

}  // namespace
}  // namespace kelvane::access::testing

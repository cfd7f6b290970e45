// The source and destination clusters of the sync's tests: what a test chooses, what they hand out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/client_internal.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/description/topology.h"
#include "quarnlib/quarn/buildinfo/buildinfo.h"
#include "testing/support/clusters/clusters.h"

namespace testsupport {
namespace {

namespace bp = quarn::bson::primitive;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const base::Context bgCtx = base::Context::Background();

TEST(Clusters, MembersVersionsAndSetNamesAsChosen) {
  // Each side leaves something unset to show the defaults: the source names no set and gets "src",
  // the destination gives no member count and gets one host.
  auto c = Clusters::Start({.members = 3, .version = "5.0.28"}, {.version = "7.0.12", .setName = "target"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // References into the object that c owns, valid while c is in scope.
  Cluster& src = *(*c)->source;
  Cluster& dst = *(*c)->destination;
  EXPECT_EQ(src.Hosts().size(), 3u);
  EXPECT_EQ(dst.Hosts().size(), 1u);
  EXPECT_EQ(src.SetName(), "src");
  EXPECT_EQ(dst.SetName(), "target");
  // Ports differ between runs, so a pattern is used. MatchesRegex has to match the whole string,
  // which also rules out extra hosts or options.
  EXPECT_THAT(
      src.ConnectionString(),
      MatchesRegex(R"(quarndb://127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+/\?replicaSet=src)"));
  // The extra option is joined with & because the replica set name has already opened the query
  // part.
  EXPECT_THAT(dst.ConnectionString("w=majority"),
              MatchesRegex(R"(quarndb://127\.0\.0\.1:[0-9]+/\?replicaSet=target&w=majority)"));

  // Asks each server for its version through a real client, rather than trusting the value passed
  // to Start.
  for (auto [cluster, version] : {std::pair<Cluster*, std::string>{&src, "5.0.28"}, {&dst, "7.0.12"}}) {
    auto raw = cluster->RawClient();
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    auto info = quarnlib::quarn::buildinfo::GetFromClient(bgCtx, **raw);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Version, version);
    // The same client on every call.
    EXPECT_EQ(cluster->RawClient().value(), *raw);
  }
  // The two clusters hold separate data.
  auto srcRaw = src.RawClient().value();
  // Both clusters are asked about the same namespace. The count of 1 on the source shows that the
  // 0 on the destination is not just a lost insert.
  ASSERT_TRUE(srcRaw->Database("db").Collection("c").InsertOne(bgCtx, bp::D{{"_id", 1}}).Err.IsNil());
  EXPECT_EQ(dst.RawClient().value()->Database("db").Collection("c").CountDocuments(bgCtx, bp::D{}).value(), 0);
  EXPECT_EQ(srcRaw->Database("db").Collection("c").CountDocuments(bgCtx, bp::D{}).value(), 1);
}

TEST(Clusters, UsersTurnAuthenticationOn) {
  // The password holds a space and the characters &, : and @, which have a meaning of their own in
  // a connection string and must be escaped there.
  auto c = Cluster::Start({.users = {{.db = "admin", .name = "root", .password = "pw with spaces&:@"}}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The raw client logs in as the first user; a client without credentials is refused.
  auto raw = (*c)->RawClient();
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_TRUE((*raw)->Database("db").Collection("c").InsertOne(bgCtx, bp::D{{"_id", 1}}).Err.IsNil());

  auto anon = quarn::options::Client();
  anon->ApplyURI((*c)->ConnectionString());
  // Connecting succeeds even without credentials; the refusal shows only when the first command is
  // sent.
  auto client = quarn::Connect(bgCtx, {anon}).value();
  EXPECT_FALSE(client->Database("db").Collection("c").InsertOne(bgCtx, bp::D{{"_id", 2}}).Err.IsNil());
  (void)client->Disconnect(bgCtx);

  // The space becomes %20, & becomes %26, : becomes %3A and @ becomes %40, so the one bare @ left
  // is the one that ends the credentials.
  EXPECT_THAT((*c)->ConnectionStringAs("root", "pw with spaces&:@"), HasSubstr("root:pw%20with%20spaces%26%3A%40@"));
}

TEST(Clusters, FailpointsAndReceivedCommands) {
  auto c = Cluster::Start({.members = 2});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto raw = (*c)->RawClient().value();
  auto coll = raw->Database("db").Collection("c");
  // Armed for a single insert: the first fails and the second goes through with the same _id, so
  // the failed one stored nothing. Received counts both, which also shows that the driver did not
  // retry the failure by itself.
  ASSERT_TRUE((*c)->FailCommand({"insert"}, bp::D{{"errorCode", 2}}, 1).ok());
  EXPECT_FALSE(coll.InsertOne(bgCtx, bp::D{{"_id", 1}}).Err.IsNil());
  EXPECT_TRUE(coll.InsertOne(bgCtx, bp::D{{"_id", 1}}).Err.IsNil());
  EXPECT_EQ((*c)->Received("insert").size(), 2u);

  // With -1 the failpoint stays on until it is cleared, so two finds in a row fail. The last find
  // needs the document inserted above, because FindOne also reports an error when nothing matches.
  ASSERT_TRUE((*c)->FailCommand({"find"}, bp::D{{"errorCode", 2}}, -1).ok());
  EXPECT_FALSE(coll.FindOne(bgCtx, bp::D{}).Err().IsNil());
  EXPECT_FALSE(coll.FindOne(bgCtx, bp::D{}).Err().IsNil());
  (*c)->ClearFailPoints();
  EXPECT_TRUE(coll.FindOne(bgCtx, bp::D{}).Err().IsNil());

  (*c)->ClearReceived();
  EXPECT_TRUE((*c)->Received("insert").empty());
  // A malformed failpoint is refused, not ignored.
  EXPECT_FALSE((*c)->FailCommand({"find"}, bp::D{{"errorCode", "two"}}, 1).ok());
}

// A driver client through the routers sees a sharded deployment, and its reads and writes reach the shards.
TEST(ShardedClusters, TheDriverSeesAShardedTopologyThroughTheRouters) {
  auto c = ShardedCluster::Start({.shards = 2, .routers = 2, .version = "7.0.12"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The address lists the two routers and names no replica set.
  EXPECT_THAT((*c)->ConnectionString(), MatchesRegex(R"(quarndb://127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+/)"));
  auto raw = (*c)->RawClient();
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  auto admin = (*raw)->Database("admin");
  // Sharding by the hash of _id comes before the inserts, so that the consecutive ids 0 to 19 are
  // spread over the shards instead of landing together.
  ASSERT_TRUE(admin.RunCommand(bgCtx, bp::D{{"shardCollection", "db.c"}, {"key", bp::D{{"_id", "hashed"}}}}).Err().IsNil());
  auto coll = (*raw)->Database("db").Collection("c");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(coll.InsertOne(bgCtx, bp::D{{"_id", i}}).Err.IsNil());
  EXPECT_EQ(coll.CountDocuments(bgCtx, bp::D{}).value(), 20);
  // Checked after the commands above have succeeded, by which time the driver has had to discover
  // the deployment.
  EXPECT_EQ((*raw)->internals().deployment->Kind(), quarn::description::TopologyKind::Sharded);
  // Both shards hold some of the documents.
  for (int s = 0; s < 2; ++s) {
    // Looks into the shard's own storage, past the routers, since a count through them cannot tell
    // where documents lie. A shard without the collection counts as 0 and fails the check instead
    // of dereferencing null.
    EXPECT_GT((*c)->Sim().shard(s).backend().engine.Read([](const quarnsim::storage::Catalog& cat) {
      const quarnsim::storage::Collection* col = cat.find("db", "c");
      return col == nullptr ? size_t{0} : col->records.size();
    }),
              0u);
  }
  EXPECT_GE((*c)->Received("insert").size(), 20u);
}

}  // namespace
}  // namespace testsupport

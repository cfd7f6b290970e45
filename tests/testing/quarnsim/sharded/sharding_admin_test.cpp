/*
 * Drives the sharding administration commands of a quarnsim cluster through a router and checks
 * what they leave behind: in the reply, in the config database, on the shards themselves and in
 * the cluster's catalog object. The fixture gives each test a fresh cluster, and a test that needs
 * another layout or other options calls Start again. Steps inside a test build on one another, so
 * a step that later ones rely on is an ASSERT and a plain check is an EXPECT. RenderAt yields
 * text, which is why expected strings carry their own quotes and an absent field reads <missing>.
 */
#include <gtest/gtest.h>

#include <set>

#include "sharded_fixture.h"
#include "testing/quarnsim/text_fixture.h"

namespace quarnsim::testing {
namespace {

// Tells a router from a shard by two hello fields that exclude each other: the router has msg and
// no setName, a shard member has setName and no msg.
TEST_F(ShardedTest, RoutersSayIsdbgridAndShardsAreReplicaSets) {
  storage::Value hello = Admin("{hello: 1}");
  EXPECT_EQ(RenderAt(hello, "msg"), "\"isdbgrid\"");
  EXPECT_EQ(RenderAt(hello, "setName"), "<missing>");
  EXPECT_EQ(RenderAt(hello, "isWritablePrimary"), "true");
  for (int i = 0; i < 2; ++i) {
    // Connects to the shard member's own port, since a hello sent through the fixture's client
    // would be answered by the router.
    RawClient c(cluster->shard(i).member(0).port());
    storage::Value h = RunText(c, "admin", "{hello: 1}");
    EXPECT_EQ(RenderAt(h, "setName"), "\"shard" + std::to_string(i) + "\"");
    EXPECT_EQ(RenderAt(h, "msg"), "<missing>");
  }
  // Every server has its own port.
  std::set<uint16_t> ports{cluster->router(0).port(), cluster->configServer().member(0).port(),
                           cluster->shard(0).member(0).port(), cluster->shard(1).member(0).port()};
  // The set drops duplicates, so a size of 4 means that the router, the config server and both
  // shards listen on four different ports.
  EXPECT_EQ(ports.size(), 4u);
}

// Needs two members per shard to see the comma-joined host list, and two routers to compare their
// answers, so it replaces the cluster that SetUp started.
TEST_F(ShardedTest, ListShardsNamesEachSetWithItsMembers) {
  Start({.shards = 2, .members = 2, .routers = 2});
  storage::Value r = Admin("{listShards: 1}");
  ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
  const storage::Value* shards = r.get("shards");
  ASSERT_TRUE(shards != nullptr && shards->elems.size() == 2) << storage::Render(r);
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> hosts = cluster->shard(i).addresses();
    // Builds the set name, a slash and the members joined by commas, in the order addresses()
    // gives them. The comparison is on text, so a different member order would fail.
    std::string want = "shard" + std::to_string(i) + "/" + hosts[0] + "," + hosts[1];
    // RenderAt takes a dotted path in which a number picks an array element, so "0._id" is the _id
    // of the first shard. Shards are expected in index order.
    EXPECT_EQ(RenderAt(*shards, std::to_string(i) + "._id"), "\"shard" + std::to_string(i) + "\"");
    EXPECT_EQ(RenderAt(*shards, std::to_string(i) + ".host"), "\"" + want + "\"");
    EXPECT_EQ(RenderAt(*shards, std::to_string(i) + ".state"), "1");
  }
  // The second router sees the same cluster.
  RawClient second(cluster->router(1).port());
  // get returns a pointer, so [0] only dereferences it: the whole shards array is compared, not
  // its first entry. The temporary reply lives until the end of the full expression, which keeps
  // the pointer valid while it is rendered.
  EXPECT_EQ(storage::Render(RunText(second, "admin", "{listShards: 1}").get("shards")[0]),
            storage::Render(*shards));

  storage::Value map = Admin("{getShardMap: 1}");
  std::string set0 = "shard0/" + cluster->shard(0).addresses()[0] + "," + cluster->shard(0).addresses()[1];
  EXPECT_EQ(RenderAt(map, "map.shard0"), "\"" + set0 + "\"");
  // The map from host to shard is read with get, which is given the complete address as one key. A
  // dotted path would not do for a host that itself contains dots.
  EXPECT_EQ(storage::Render(*map.get("hosts")->get(cluster->shard(1).addresses()[1])), "\"shard1\"");
}

// Compares the id stored in the config database with the one the catalog object reports, so the
// two must agree on the same cluster.
TEST_F(ShardedTest, ConfigVersionHoldsTheClusterId) {
  storage::Value r = Run("config", "{find: 'version', filter: {}}");
  std::vector<storage::Value> docs = FirstBatch(r);
  // Stops the test unless there is exactly one version document, because docs[0] is used below.
  // The next line guards the clusterId pointer in the same way.
  ASSERT_EQ(docs.size(), 1u) << storage::Render(r);
  ASSERT_NE(docs[0].get("clusterId"), nullptr);
  EXPECT_EQ(docs[0].get("clusterId")->type, storage::Type::kObjectId);
  EXPECT_EQ(docs[0].get("clusterId")->oid, cluster->catalog().clusterId());
}

TEST_F(ShardedTest, EnableShardingRecordsThePrimaryShard) {
  // Names the primary shard explicitly so that the placement checks below know where to look. It
  // picks shard1, so documents landing on shard0 would show up as an error.
  ASSERT_EQ(OkOf(Admin("{enableSharding: 'app', primaryShard: 'shard1'}")), 1.0);
  std::vector<storage::Value> dbs = FirstBatch(Run("config", "{find: 'databases', filter: {_id: 'app'}}"));
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(RenderAt(dbs[0], "primary"), "\"shard1\"");
  // Subtype 4 is the BSON binary subtype for UUIDs.
  EXPECT_EQ(dbs[0].get("version")->get("uuid")->subtype, 4);
  // An unsharded collection of the database lives on its primary shard only.
  ASSERT_EQ(OkOf(Run("app", "{insert: 'plain', documents: [{_id: 1}, {_id: 2}]}")), 1.0);
  // Reads each shard directly. The find through the router two lines down returns both documents
  // wherever they are, so it cannot show the placement by itself.
  EXPECT_EQ(OnShard(1, "app", "plain").size(), 2u);
  EXPECT_EQ(OnShard(0, "app", "plain").size(), 0u);
  EXPECT_EQ(FirstBatch(Run("app", "{find: 'plain', filter: {}}")).size(), 2u);
  // Again with the same primary: nothing changes; another primary for an existing database is refused.
  EXPECT_EQ(OkOf(Admin("{enableSharding: 'app', primaryShard: 'shard1'}")), 1.0);

  struct Case {
    const char* command;
    int64_t code;
  } cases[] = {
      {"{enableSharding: 'app', primaryShard: 'shard0'}", 72},
      {"{enableSharding: 'other', primaryShard: 'shard9'}", 70},
      {"{enableSharding: 'admin'}", 72},
      {"{enableSharding: 5}", 14},
  };
  // By now app exists with shard1 as primary, which makes the first case a conflict. The second
  // names a shard the cluster lacks, the third a database that may not be sharded, and the fourth
  // passes a number as the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    storage::Value r = Admin(c.command);
    EXPECT_EQ(OkOf(r), 0.0);
    // CodeOf gives 0 for a reply without a code, so a refusal that carries no code fails here too.
    EXPECT_EQ(CodeOf(r), c.code) << storage::Render(r);
  }
  // Sharding commands are for admin only.
  EXPECT_EQ(CodeOf(Run("app", "{enableSharding: 'app'}")), 13);
}

// Follows one ranged collection through shard, insert, split, move and insert again. The counts at
// each stage depend on the documents written before it, so adding or reordering inserts changes
// the numbers further down.
TEST_F(ShardedTest, RangedCollectionRecordsOneChunkUntilSplitAndMoved) {
  ASSERT_EQ(OkOf(Admin("{enableSharding: 'app', primaryShard: 'shard0'}")), 1.0);
  storage::Value r = Admin("{shardCollection: 'app.r', key: {x: 1}, unique: false, collation: {locale: 'simple'}}");
  ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
  EXPECT_EQ(RenderAt(r, "collectionsharded"), "\"app.r\"");
  // Chunk documents are looked up by the collection's UUID, not by its name, so the UUID is
  // fetched first and filled into the filters below.
  std::string uuid = UuidOf(*router, "app", "r");
  std::vector<storage::Value> colls = FirstBatch(Run("config", "{find: 'collections', filter: {_id: 'app.r'}}"));
  ASSERT_EQ(colls.size(), 1u);
  EXPECT_EQ(RenderAt(colls[0], "key"), "{ x: 1 }");
  EXPECT_EQ(RenderAt(colls[0], "unique"), "false");
  EXPECT_EQ(storage::Render(*colls[0].get("uuid")), storage::Render(V(uuid)));
  std::vector<storage::Value> chunks = FirstBatch(Run("config", Fill("{find: 'chunks', filter: {uuid: {U}}}", {{"U", uuid}})));
  // The single chunk runs from MinKey to MaxKey, so it covers the entire key space on the primary
  // shard.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(RenderAt(chunks[0], "min"), "{ x: MinKey }");
  EXPECT_EQ(RenderAt(chunks[0], "max"), "{ x: MaxKey }");
  EXPECT_EQ(RenderAt(chunks[0], "shard"), "\"shard0\"");
  // The shard key's index was made.
  std::vector<storage::Value> idx = FirstBatch(Run("app", "{listIndexes: 'r'}"));
  // Two indexes are expected: the one on _id and, after it, the one made for the shard key.
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(RenderAt(idx[1], "key"), "{ x: 1 }");

  // Inserted before the split, so the move has to carry existing documents: 50 and 500 lie in the
  // upper chunk and 5 in the lower one.
  ASSERT_EQ(OkOf(Run("app", "{insert: 'r', documents: [{_id: 1, x: 5}, {_id: 2, x: 50}, {_id: 3, x: 500}]}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{split: 'app.r', middle: {x: 10}}")), 1.0);
  // Splitting at 10 leaves the chunks MinKey to 10 and 10 to MaxKey. A chunk includes its min and
  // excludes its max, so find {x: 10} selects the upper one.
  storage::Value moved = Admin("{moveChunk: 'app.r', find: {x: 10}, to: 'shard1'}");
  ASSERT_EQ(OkOf(moved), 1.0) << storage::Render(moved);
  EXPECT_EQ(FirstBatch(Run("config", Fill("{find: 'chunks', filter: {uuid: {U}, shard: 'shard1'}}", {{"U", uuid}}))).size(),
            1u);
  // Only x = 5 stays on shard0, while 50 and 500 moved. A count of 3 here would mean that the move
  // copied documents without removing them from the source.
  EXPECT_EQ(OnShard(0, "app", "r").size(), 1u);
  EXPECT_EQ(OnShard(1, "app", "r").size(), 2u);
  // Later writes follow the chunks: x >= 10 goes to shard1.
  ASSERT_EQ(OkOf(Run("app", "{insert: 'r', documents: [{_id: 4, x: 9}, {_id: 5, x: 10}]}")), 1.0);
  // x = 9 joins 5 on shard0, making 2. x = 10 equals the boundary and so belongs to the upper
  // chunk, making 3 on shard1.
  EXPECT_EQ(OnShard(0, "app", "r").size(), 2u);
  EXPECT_EQ(OnShard(1, "app", "r").size(), 3u);
  // The moved collection keeps its UUID and indexes on the new shard.
  RawClient s1(cluster->shard(1).member(0).port());
  EXPECT_EQ(UuidOf(s1, "app", "r"), uuid);
  EXPECT_EQ(FirstBatch(RunText(s1, "app", "{listIndexes: 'r'}")).size(), 2u);

  EXPECT_EQ(CodeOf(Admin("{split: 'app.r', middle: {x: 10}}")), 72);  // a chunk boundary already
  // app.none was never sharded, so there is no chunk to split. The next line names a valid chunk
  // but a shard the cluster does not have.
  EXPECT_EQ(CodeOf(Admin("{split: 'app.none', middle: {x: 10}}")), 26);
  EXPECT_EQ(CodeOf(Admin("{moveChunk: 'app.r', find: {x: 1}, to: 'shard7'}")), 70);
}

// Hashed sharding of a new collection starts with several chunks at once: two shards get two each,
// four in all. No enableSharding comes first, so shardCollection must cope with a database not yet
// set up.
TEST_F(ShardedTest, HashedCollectionSpreadsChunksOverShards) {
  storage::Value r = Admin("{shardCollection: 'app.h', key: {_id: 'hashed'}}");
  ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
  std::string uuid = UuidOf(*router, "app", "h");
  // Sorting by min puts the chunks in key order, which the checks on first, last and neighbouring
  // chunks depend on.
  std::vector<storage::Value> chunks =
      FirstBatch(Run("config", Fill("{find: 'chunks', filter: {uuid: {U}}, sort: {min: 1}}", {{"U", uuid}})));
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(RenderAt(chunks[0], "min"), "{ _id: MinKey }");
  EXPECT_EQ(RenderAt(chunks[3], "max"), "{ _id: MaxKey }");
  // The max of one chunk must be the min of the next, with no gap or overlap between them.
  EXPECT_EQ(storage::Render(*chunks[0].get("max")), storage::Render(*chunks[1].get("min")));
  // Hashed keys are 64-bit integers, so an inner boundary is an int64 even though the outer ones
  // are MinKey and MaxKey.
  EXPECT_EQ(chunks[1].get("max")->get("_id")->type, storage::Type::kInt64);
  int onShard1 = 0;
  // Each comparison adds 0 or 1, so the sum counts the chunks on shard1.
  for (const storage::Value& c : chunks) onShard1 += RenderAt(c, "shard") == "\"shard1\"";
  EXPECT_EQ(onShard1, 2);
  // Both shards hold the collection under one UUID.
  RawClient s1(cluster->shard(1).member(0).port());
  EXPECT_EQ(UuidOf(s1, "app", "h"), uuid);

  std::string docs;
  for (int i = 0; i < 60; ++i) docs += (i ? ", " : "") + std::string("{_id: ") + std::to_string(i) + "}";
  ASSERT_EQ(RenderAt(Run("app", "{insert: 'h', documents: [" + docs + "]}"), "n"), "60");
  // Each document sits on the shard its key routes to, and only there.
  std::vector<storage::Value> s0 = OnShard(0, "app", "h"), s1docs = OnShard(1, "app", "h");
  // The total shows that no document is lost or stored twice, and the two checks after it that
  // neither shard was left empty.
  EXPECT_EQ(s0.size() + s1docs.size(), 60u);
  EXPECT_GT(s0.size(), 0u);
  EXPECT_GT(s1docs.size(), 0u);
  // ShardOf works out the shard from the catalog's chunks, independently of where the document was
  // found, so a document stored on the wrong shard is reported with its contents.
  for (const storage::Value& d : s0) EXPECT_EQ(ShardOf("app", "h", d), 0) << storage::Render(d);
  for (const storage::Value& d : s1docs) EXPECT_EQ(ShardOf("app", "h", d), 1) << storage::Render(d);
}

TEST_F(ShardedTest, ShardCollectionRefusals) {
  ASSERT_EQ(OkOf(Admin("{enableSharding: 'app', primaryShard: 'shard0'}")), 1.0);
  ASSERT_EQ(OkOf(Run("app", "{insert: 'full', documents: [{_id: 1, a: 1}]}")), 1.0);
  ASSERT_EQ(OkOf(Run("app", "{createIndexes: 'uq', indexes: [{key: {b: 1}, name: 'b_1', unique: true}]}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.done', key: {a: 1}}")), 1.0);
  // Taken now for the last step, where the correct UUID must be accepted after the table has shown
  // a wrong one being refused.
  std::string uuid = UuidOf(*router, "app", "full");
  struct Case {
    std::string command;
    int64_t code;
  } cases[] = {
      {"{shardCollection: 'app.k', key: {a: -1}}", 2},
      {"{shardCollection: 'app.k', key: {a: 'hashed', b: 'hashed'}}", 2},
      {"{shardCollection: 'app.k', key: {}}", 2},
      {"{shardCollection: 'app.k', key: {a: 'hashed'}, unique: true}", 72},
      {"{shardCollection: 'app.k', key: {a: 1}, collation: {locale: 'fr'}}", 2},
      {"{shardCollection: 'app.k'}", 40414},
      {"{shardCollection: 'nodot', key: {a: 1}}", 73},
      // No index for the key on a collection holding documents, or creating one not allowed.
      {"{shardCollection: 'app.full', key: {a: 1}}", 72},
      {"{shardCollection: 'app.empty', key: {a: 1}, implicitlyCreateIndex: false}", 72},
      // A unique index the shard key is no prefix of.
      {"{shardCollection: 'app.uq', key: {a: 1}}", 72},
      {"{shardCollection: 'app.full', key: {_id: 1}, collectionUUID: UUID('00000000000000000000000000000001')}", 361},
      {"{shardCollection: 'app.done', key: {b: 1}}", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    storage::Value r = Admin(c.command);
    EXPECT_EQ(OkOf(r), 0.0);
    EXPECT_EQ(CodeOf(r), c.code) << storage::Render(r);
  }
  // The same key again is fine; the right UUID pins the collection.
  EXPECT_EQ(OkOf(Admin("{shardCollection: 'app.done', key: {a: 1}}")), 1.0);
  // With _id as the key the existing _id index serves, so implicitlyCreateIndex: false is no
  // obstacle here, unlike for app.empty in the table. The key is the same as in the wrong-UUID
  // case, which leaves the UUID as the deciding difference.
  storage::Value pinned = Admin(Fill("{shardCollection: 'app.full', key: {_id: 1}, collectionUUID: {U}, "
                                     "enforceUniquenessCheck: false, implicitlyCreateIndex: false}",
                                     {{"U", uuid}}));
  EXPECT_EQ(OkOf(pinned), 1.0) << storage::Render(pinned);
}

// Plants a chunk document for a collection that was never sharded. It carries an ns and no uuid,
// so sharding must look for leftovers by namespace as well.
TEST_F(ShardedTest, LeftoverChunksBlockShardingUntilRemoved) {
  ASSERT_EQ(OkOf(Run("config", "{insert: 'chunks', documents: [{_id: 1, ns: 'app.c', min: {a: MinKey}, max: {a: "
                               "MaxKey}, shard: 'shard0'}]}")),
            1.0);
  storage::Value r = Admin("{shardCollection: 'app.c', key: {a: 1}}");
  EXPECT_EQ(CodeOf(r), 51) << storage::Render(r);
  EXPECT_EQ(RenderAt(r, "codeName"), "\"ManualInterventionRequired\"");
  // limit: 0 deletes every match, and n = 1 confirms that the refused attempt added no further
  // chunk under this ns. The same shardCollection then succeeds.
  ASSERT_EQ(RenderAt(Run("config", "{delete: 'chunks', deletes: [{q: {ns: 'app.c'}, limit: 0}]}"), "n"), "1");
  EXPECT_EQ(OkOf(Admin("{shardCollection: 'app.c', key: {a: 1}}")), 1.0);
}

// Checks the mode in the status reply and, while stopped, also the settings document, so that the
// stop is known to be recorded in the config database.
TEST_F(ShardedTest, BalancerStatusFollowsStartAndStop) {
  storage::Value r = Admin("{balancerStatus: 1}");
  EXPECT_EQ(RenderAt(r, "mode"), "\"full\"");
  EXPECT_EQ(RenderAt(r, "inBalancerRound"), "false");
  EXPECT_EQ(RenderAt(r, "numBalancerRounds"), "0");
  ASSERT_EQ(OkOf(Admin("{balancerStop: 1}")), 1.0);
  EXPECT_EQ(RenderAt(Admin("{balancerStatus: 1}"), "mode"), "\"off\"");
  EXPECT_EQ(RenderAt(FirstBatch(Run("config", "{find: 'settings', filter: {_id: 'balancer'}}"))[0], "stopped"), "true");
  ASSERT_EQ(OkOf(Admin("{balancerStart: 1}")), 1.0);
  EXPECT_EQ(RenderAt(Admin("{balancerStatus: 1}"), "mode"), "\"full\"");
  // Only the ok of the reply is checked for this command.
  EXPECT_EQ(OkOf(Admin("{flushRouterConfig: 'app'}")), 1.0);
}

// Ties a zone to a shard and a key range to the zone, then undoes both in reverse order. app.z is
// not sharded at any point, so ranges may be set up ahead of sharding.
TEST_F(ShardedTest, ZonesTieRangesToShards) {
  ASSERT_EQ(OkOf(Admin("{addShardToZone: 'shard1', zone: 'z1'}")), 1.0);
  EXPECT_EQ(RenderAt(FirstBatch(Run("config", "{find: 'shards', filter: {_id: 'shard1'}}"))[0], "tags"), "[ \"z1\" ]");
  // The range spans all keys, so any further range on app.z, such as 5 to 9 below, must collide
  // with it.
  ASSERT_EQ(OkOf(Admin("{updateZoneKeyRange: 'app.z', min: {a: MinKey}, max: {a: MaxKey}, zone: 'z1'}")), 1.0);
  std::vector<storage::Value> tags = FirstBatch(Run("config", "{find: 'tags', filter: {ns: 'app.z'}}"));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(RenderAt(tags[0], "min"), "{ a: MinKey }");
  EXPECT_EQ(RenderAt(tags[0], "tag"), "\"z1\"");
  // The zone keeps its last shard while ranges are tied to it.
  EXPECT_EQ(CodeOf(Admin("{removeShardFromZone: 'shard1', zone: 'z1'}")), 2);
  EXPECT_EQ(CodeOf(Admin("{updateZoneKeyRange: 'app.z', min: {a: 5}, max: {a: 9}, zone: 'z1'}")), 2);  // overlaps
  // This case and the next use app.y, which has no ranges, so an overlap cannot be the cause: here
  // the zone is unknown, there min lies above max.
  EXPECT_EQ(CodeOf(Admin("{updateZoneKeyRange: 'app.y', min: {a: 1}, max: {a: 2}, zone: 'nope'}")), 70);
  EXPECT_EQ(CodeOf(Admin("{updateZoneKeyRange: 'app.y', min: {a: 2}, max: {a: 1}, zone: 'z1'}")), 2);
  EXPECT_EQ(CodeOf(Admin("{addShardToZone: 'shard5', zone: 'z1'}")), 70);
  // zone null unties the range; then the shard may leave the zone.
  ASSERT_EQ(OkOf(Admin("{updateZoneKeyRange: 'app.z', min: {a: MinKey}, max: {a: MaxKey}, zone: null}")), 1.0);
  EXPECT_EQ(FirstBatch(Run("config", "{find: 'tags', filter: {ns: 'app.z'}}")).size(), 0u);
  ASSERT_EQ(OkOf(Admin("{removeShardFromZone: 'shard1', zone: 'z1'}")), 1.0);
  // Once its last zone is gone the shard document has no tags field at all, rather than an empty
  // array.
  EXPECT_EQ(RenderAt(FirstBatch(Run("config", "{find: 'shards', filter: {_id: 'shard1'}}"))[0], "tags"), "<missing>");
}

// An empty collection whose key ranges are tied to zones before it is sharded starts with a chunk per range on
// the zone's shard (ranged and hashed keys alike), the gaps between ranges dealt to the shards in turn; the
// documents written afterwards follow those chunks.
TEST_F(ShardedTest, ShardingAnEmptyCollectionFollowsItsZoneRanges) {
  // One zone per shard, so the shard a chunk lands on tells which zone it was placed by.
  ASSERT_EQ(OkOf(Admin("{addShardToZone: 'shard0', zone: 'z0'}")), 1.0);
  ASSERT_EQ(OkOf(Admin("{addShardToZone: 'shard1', zone: 'z1'}")), 1.0);
  struct Case {
    // ranges holds several commands separated by '|'. wantMins and wantShards list the chunks in
    // key order, separated by spaces.
    std::string coll, key, ranges, wantMins, wantShards;
  };
  // For r, the ranges 10 to 20 and 20 to 30 leave a gap on either side. The gaps go to shard0 and
  // then shard1, giving four chunks. For h the two ranges meet at 0 and cover everything, so there
  // are no gaps and just two chunks.
  for (const Case& c : std::vector<Case>{
           {"r", "{x: 1}",
            "{updateZoneKeyRange: 'app.r', min: {x: 10}, max: {x: 20}, zone: 'z1'}|"
            "{updateZoneKeyRange: 'app.r', min: {x: 20}, max: {x: 30}, zone: 'z0'}",
            "{ x: MinKey } { x: 10 } { x: 20 } { x: 30 }", "shard0 shard1 shard0 shard1"},
           {"h", "{x: 'hashed'}",
            "{updateZoneKeyRange: 'app.h', min: {x: MinKey}, max: {x: NumberLong(0)}, zone: 'z1'}|"
            "{updateZoneKeyRange: 'app.h', min: {x: NumberLong(0)}, max: {x: MaxKey}, zone: 'z0'}",
            "{ x: MinKey } { x: 0 }", "shard1 shard0"},
       }) {
    SCOPED_TRACE(c.coll);
    // Runs the commands between the bars one by one. When no bar is left, bar becomes the string's
    // length, so the last command is taken whole and at = bar + 1 ends the loop.
    for (size_t at = 0, bar; at < c.ranges.size(); at = bar + 1) {
      bar = c.ranges.find('|', at);
      if (bar == std::string::npos) bar = c.ranges.size();
      ASSERT_EQ(OkOf(Admin(c.ranges.substr(at, bar - at))), 1.0);
    }
    storage::Value r = Admin("{shardCollection: 'app." + c.coll + "', key: " + c.key + "}");
    ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
    std::string uuid = UuidOf(*router, "app", c.coll);
    std::vector<storage::Value> chunks =
        FirstBatch(Run("config", Fill("{find: 'chunks', filter: {uuid: {U}}, sort: {min: 1}}", {{"U", uuid}})));
    std::string mins, shards;
    for (size_t i = 0; i < chunks.size(); ++i) {
      mins += (i ? " " : "") + RenderAt(chunks[i], "min");
      // The rendered name has quotes around it; substr(1, 6) cuts out the six characters of a name
      // like shard0, which fits one-digit shard numbers only.
      shards += (i ? " " : "") + RenderAt(chunks[i], "shard").substr(1, 6);
      if (i > 0) {
        EXPECT_EQ(RenderAt(chunks[i - 1], "max"), RenderAt(chunks[i], "min"));
      }
    }
    EXPECT_EQ(mins, c.wantMins);
    EXPECT_EQ(shards, c.wantShards);
    // Together with the first min in wantMins and the matching neighbours above, this shows that
    // the chunks cover the whole key range.
    EXPECT_EQ(RenderAt(chunks.back(), "max"), "{ x: MaxKey }");
    std::string docs;
    // x runs from 0 to 39, so for r every chunk receives ten documents: 0 to 9 and 20 to 29 on
    // shard0, 10 to 19 and 30 to 39 on shard1.
    for (int i = 0; i < 40; ++i) docs += (i ? ", " : "") + Fill("{_id: {I}, x: {I}}", {{"I", std::to_string(i)}});
    ASSERT_EQ(RenderAt(Run("app", "{insert: '" + c.coll + "', documents: [" + docs + "]}"), "n"), "40");
    std::vector<storage::Value> s0 = OnShard(0, "app", c.coll), s1 = OnShard(1, "app", c.coll);
    EXPECT_EQ(s0.size() + s1.size(), 40u);
    for (const storage::Value& d : s0) EXPECT_EQ(ShardOf("app", c.coll, d), 0) << storage::Render(d);
    for (const storage::Value& d : s1) EXPECT_EQ(ShardOf("app", c.coll, d), 1) << storage::Render(d);
  }
  // A ranged collection without zones keeps its single chunk on the primary shard.
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.plain', key: {x: 1}}")), 1.0);
  std::string uuid = UuidOf(*router, "app", "plain");
  // The zones still exist at this point, but no range is tied to app.plain, so they do not split
  // it.
  EXPECT_EQ(FirstBatch(Run("config", Fill("{find: 'chunks', filter: {uuid: {U}}}", {{"U", uuid}}))).size(), 1u);
}

// Starts a replica set that is not yet a shard, and adds it by its address. The set's name is
// shard2, so the first refusal has the right name with a foreign address and the second the right
// address with a wrong name.
TEST_F(ShardedTest, AddShardJoinsASetOfThisProcess) {
  auto spare = cluster->StartSpareSet(1);
  ASSERT_TRUE(spare.ok()) << spare.error().Message();
  std::string host = (*spare)->addresses()[0];
  EXPECT_EQ(CodeOf(Admin("{addShard: 'shard2/127.0.0.1:1'}")), 96);
  EXPECT_EQ(CodeOf(Admin("{addShard: 'other/" + host + "'}")), 96);
  storage::Value r = Admin("{addShard: 'shard2/" + host + "'}");
  ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
  EXPECT_EQ(RenderAt(r, "shardAdded"), "\"shard2\"");
  // Path step 2 is the third entry, so the new shard is listed after the two original ones.
  EXPECT_EQ(RenderAt(Admin("{listShards: 1}"), "shards.2.host"), "\"shard2/" + host + "\"");
  // Adding it again answers the same; under another name it is refused.
  EXPECT_EQ(RenderAt(Admin("{addShard: '" + host + "'}"), "shardAdded"), "\"shard2\"");
  EXPECT_EQ(CodeOf(Admin("{addShard: '" + host + "', name: 'x'}")), 96);
  // The new shard takes chunks.
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.h', key: {_id: 'hashed'}}")), 1.0);
  auto sc = cluster->catalog().Find("app", "h");
  ASSERT_TRUE(sc.has_value());
  // Two chunks per shard again, now for three shards. The last chunk being on shard2 shows that
  // the new shard takes part in the initial placement.
  EXPECT_EQ(sc->chunks.size(), 6u);
  EXPECT_EQ(sc->chunks.back().shard, "shard2");
}

// Each shard can enforce uniqueness only over its own documents. With shard key {a: 1}, two
// documents with equal b may sit on different shards, whereas equal {a, b} implies equal a and
// thus the same shard.
TEST_F(ShardedTest, CollModRefusesAUniqueIndexTheShardKeyDoesNotPrefix) {
  ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.m', key: {a: 1}}")), 1.0);
  // Both indexes are created as ordinary ones, which is allowed for any key; the restriction
  // applies when collMod prepares them to become unique.
  ASSERT_EQ(OkOf(Run("app", "{createIndexes: 'm', indexes: [{key: {b: 1}, name: 'b_1'}, {key: {a: 1, b: 1}, name: "
                            "'a_1_b_1'}]}")),
            1.0);
  storage::Value r = Run("app", "{collMod: 'm', index: {name: 'b_1', prepareUnique: true}}");
  EXPECT_EQ(CodeOf(r), 72) << storage::Render(r);
  // Picks the same index by its key pattern instead of its name, since both ways must lead to the
  // same refusal.
  EXPECT_EQ(CodeOf(Run("app", "{collMod: 'm', index: {keyPattern: {b: 1}, prepareUnique: true}}")), 72);
  EXPECT_EQ(OkOf(Run("app", "{collMod: 'm', index: {name: 'a_1_b_1', prepareUnique: true}}")), 1.0);
}

// The shards see only the router's own connection, which may bypass a write block: the router answers for its
// client. A user write is refused while the shards block user writes unless the client may bypass the block,
// on sharded and unsharded collections alike; reads go on, and lifting the block lets writes through again.
TEST_F(ShardedTest, UserWriteBlockingThroughTheRouter) {
  // Authentication has to be on for the router to tell its clients apart, so the cluster from
  // SetUp is replaced by one with the same layout and two users.
  StartOptions opts;
  opts.server.authEnabled = true;
  opts.server.users = {PlainUser("root", {}), PlainUser("app", {"readWrite@db"})};
  Start({.shards = 2, .members = 1, .routers = 1}, opts);
  auto root = ConnectAs(cluster->router(0).port(), "root"), app = ConnectAs(cluster->router(0).port(), "app");
  // The outcomes depend on the order: the collections are filled first, app may not switch the
  // block on, root does, and after that app's writes fail while its find and root's insert
  // succeed. The last two steps lift the block and write again.
  ExpectOutcomes({
      {root.get(), "admin", "{shardCollection: 'db.h', key: {_id: 'hashed'}}", "ok"},
      {app.get(), "db", "{insert: 'h', documents: [{_id: 1}, {_id: 2}, {_id: 3}, {_id: 4}]}", "ok"},
      {app.get(), "db", "{insert: 'c', documents: [{_id: 1}]}", "ok"},
      {app.get(), "admin", "{setUserWriteBlockMode: 1, global: true}", "error 13"},
      {root.get(), "admin", "{setUserWriteBlockMode: 1, global: true}", "ok"},
      {app.get(), "db", "{insert: 'h', documents: [{_id: 5}]}", "error 371"},
      {app.get(), "db", "{insert: 'c', documents: [{_id: 2}]}", "error 371"},
      {app.get(), "db", "{update: 'h', updates: [{q: {}, u: {$set: {a: 1}}, multi: true}]}", "error 371"},
      {app.get(), "db", "{delete: 'h', deletes: [{q: {_id: 1}, limit: 1}]}", "error 371"},
      {app.get(), "db", "{findAndModify: 'c', query: {_id: 1}, update: {$set: {a: 1}}}", "error 371"},
      {app.get(), "db", "{createIndexes: 'h', indexes: [{key: {a: 1}, name: 'a_1'}]}", "error 371"},
      {app.get(), "db", "{create: 'd'}", "error 371"},
      {app.get(), "db", "{drop: 'c'}", "error 371"},
      {app.get(), "db", "{find: 'h'}", "ok"},
      {root.get(), "db", "{insert: 'h', documents: [{_id: 6}]}", "ok"},
      {root.get(), "admin", "{setUserWriteBlockMode: 1, global: false}", "ok"},
      {app.get(), "db", "{insert: 'h', documents: [{_id: 7}]}", "ok"},
  });
  // The six are _id 1 to 4 from the start, 6 written by root during the block and 7 written after
  // it. _id 5 was refused, and so was the delete of _id 1.
  EXPECT_EQ(RenderAt(RunText(*root, "db", "{count: 'h'}"), "n"), "6");
  // A document with a = 1 would mean that the refused findAndModify had still changed the
  // unsharded collection.
  EXPECT_EQ(RenderAt(RunText(*root, "db", "{count: 'c', query: {a: 1}}"), "n"), "0");
}

}  // namespace
}  // namespace quarnsim::testing

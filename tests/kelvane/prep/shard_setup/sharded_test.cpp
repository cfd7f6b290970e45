// Sharding of new destination collections against sharded quarnsim clusters: the zones of the destination's
// shards (set-up, leftovers, removal), shard ids, the sample size per destination, the presplit ranges tied to
// the zones around shardCollection for ranged and hashed keys, requested keys with supporting indexes, and a
// sharded source collection with its dummy index.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "kelvane/access/placeholder_indexes/placeholder_indexes.h"
#include "kelvane/prep/shard_setup/shard_collection.h"
#include "kelvane/prep/shard_setup/zones.h"
#include "quarnlib/qbson/qbson.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The destination is a sharded cluster; the source a replica set, or a sharded cluster when asked.
class ShardedDestinationTest : public DestinationTest {
 protected:
  // Left empty so that no cluster starts before the test has chosen its shard counts; each test
  // calls StartSharded first instead.
  void SetUp() override {}

  // Starts both clusters, then connects the clients, then builds the record, which takes the
  // connected handles, so the order matters. With sourceShards at 0 the source is a replica set
  // and srcSharded stays null; otherwise srcSet stays null. The source helpers below choose by
  // that. The ASSERTs only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void StartSharded(int destinationShards, int sourceShards = 0) {
    auto dst = testsupport::ShardedCluster::Start({.shards = destinationShards});
    ASSERT_TRUE(dst.ok()) << dst.error().Message();
    dstCluster = std::move(dst).value();
    if (sourceShards > 0) {
      auto src = testsupport::ShardedCluster::Start({.shards = sourceShards});
      ASSERT_TRUE(src.ok()) << src.error().Message();
      srcSharded = std::move(src).value();
    } else {
      auto src = testsupport::Cluster::Start({.setName = "src"});
      ASSERT_TRUE(src.ok()) << src.error().Message();
      srcSet = std::move(src).value();
    }
    opcontext::C ctx = lc.Make();
    destination =
        access::testing::Connect<access::handles::DestinationClient>(ctx, *dstCluster, access::handles::DestinationClientType);
    source = srcSharded ? access::testing::Connect<access::handles::SourceClient>(ctx, *srcSharded, access::handles::SourceClientType)
                        : access::testing::Connect<access::handles::SourceClient>(ctx, *srcSet, access::handles::SourceClientType);
    record = std::make_unique<FakeRecord>(destination, retryer, source);
    clock.SetAutoAdvance(true);
  }

  // Runs a command on the source, whichever kind it is.
  void RunOnSource(const std::string& db, const std::string& json) {
    if (srcSharded) {
      RunJSON(*srcSharded, db, json);
    } else {
      RunJSON(*srcSet, db, json);
    }
  }
  // Needs the collection to exist already: UUIDOf expects exactly one matching specification and
  // yields an empty UUID after recording a failure.
  quarnlib::uuid::UUID SourceUUID(const std::string& db, const std::string& coll) {
    return srcSharded ? UUIDOf(*srcSharded, db, coll) : UUIDOf(*srcSet, db, coll);
  }
  std::vector<bp::D> SourceBodies(std::string_view name) {
    return srcSharded ? Bodies(*srcSharded, name) : Bodies(*srcSet, name);
  }

  // n documents {_id: i, a: i % mod, b: i} (b left out of every seventh) in db.<coll> on the source.
  void SeedSource(const std::string& db, const std::string& coll, int n, int mod) {
    // With mod 1000, as the tests use, values of a are distinct up to 1000 documents; at 10000
    // each value occurs ten times. Leaving out b gives compound keys documents with a missing
    // field: for n = 50 those are _id 0, 7, 14 and so on up to 49, eight in all.
    auto raw = srcSharded ? srcSharded->RawClient() : srcSet->RawClient();
    ASSERT_TRUE(raw.ok());
    std::vector<bp::D> docs;
    for (int i = 0; i < n; ++i) {
      bp::D d{{"_id", i}, {"a", i % mod}};
      if (i % 7 != 0) d.push_back({"b", i});
      docs.push_back(std::move(d));
    }
    std::vector<quarn::Encodable> enc(docs.begin(), docs.end());
    // With nothing to insert, the collection has to be created explicitly, or a later SourceUUID
    // would find no specification to read.
    if (enc.empty()) {
      RunOnSource(db, R"({"create": ")" + coll + R"("})");
      return;
    }
    auto res = (*raw)->Database(db).Collection(coll).InsertMany(base::Context::Background(), enc);
    ASSERT_FALSE(res.Err) << res.Err.Message();
  }

  // The documents of a config collection on the destination, in _id order, as relaxed Extended JSON.
  std::vector<bp::D> Config(const std::string& coll, const bp::D& filter = {}) {
    std::vector<bp::D> out;
    auto raw = dstCluster->RawClient().value();
    // Sorting by _id is what lets tests address results by position, such as shards[0] for shard0
    // and shards[1] for shard1.
    auto cursor = raw->Database("config").Collection(coll).Find(base::Context::Background(), filter,
                                                                {quarn::options::Find().SetSort(bp::D{{"_id", 1}})});
    EXPECT_TRUE(cursor.ok());
    if (!cursor.ok()) return out;
    while ((*cursor)->Next(base::Context::Background())) {
      bp::D d;
      EXPECT_TRUE((*cursor)->Decode(d).ok());
      out.push_back(std::move(d));
    }
    return out;
  }

  // The user fields of every command of that name the destination's routers received after `from` of them.
  std::vector<bp::D> DestinationSent(std::string_view name, size_t from = 0) {
    // Callers pass as `from` the number of bodies counted before the step under test, so commands
    // sent by their own set-up are skipped. If nothing was sent since, the loop does not run and
    // the result is empty.
    std::vector<bp::D> all = Bodies(*dstCluster, name);
    std::vector<bp::D> out;
    for (size_t i = from; i < all.size(); ++i) out.push_back(UserFields(all[i]));
    return out;
  }

  // A collection on the destination as the initialization phase leaves it before sharding: created, empty.
  quarnlib::uuid::UUID CreateOnDestination(const std::string& db, const std::string& coll) {
    RunJSON(*dstCluster, db, R"({"create": ")" + coll + R"("})");
    return UUIDOf(*dstCluster, db, coll);
  }

  // Files the key under the database and collection names given. It replaces the whole
  // ShardingData, so an earlier request is dropped and one requested key exists at a time. A test
  // that does not call this leaves the record without a requested key.
  void RequestKey(const std::string& db, const std::string& coll, const std::string& key, bool supportingIndexes) {
    record->WithGlobalState([&](state::globalstate::GlobalState& gs) {
      gs.ShardingData = std::make_shared<state::globalstate::ShardingData>();
      gs.ShardingData->CreateSupportingIndexes = supportingIndexes;
      gs.ShardingData->ShardingEntries[db][coll].Key = Doc(key);
    });
  }

  // Zones for the destination's shards, as the initialization phase sets them up before any collection.
  std::vector<std::string> SetUpZones(const opcontext::C& ctx) {
    // Returns the shard ids in the order set-up found them; the presplit test relies on that order
    // for its round robin. Zone names contain the context's id, so pass the same context here and
    // to the sharding call that follows. EXPECT is used because ASSERT cannot leave a function
    // that returns a value.
    auto [setUp, err] = prep::shard_setup::maybeSetUpSharding(*record, ctx);
    EXPECT_FALSE(err) << err.Error();
    EXPECT_TRUE(setUp.IsSharded);
    return setUp.ShardIDs;
  }

  // Renders a field so that one string comparison covers value and presence. A string comes back
  // bare, other values come back wrapped: a null zone reads {"v":null} and a false flag
  // {"v":false}, while a missing field reads <absent>. That keeps an explicit null, which unties a
  // range, apart from a zone that was left out.
  static std::string Str(const bp::D& d, std::string_view key) {
    const bp::Any* v = Field(d, key);
    if (v == nullptr) return "<absent>";
    if (const std::string* s = v->Get<std::string>()) return *s;
    return JSON(bp::D{{"v", *v}});
  }
  // Renders a sub-document in canonical Extended JSON, unlike JSON(), which is relaxed. Number
  // types therefore show, and the integer 1 reads {"$numberInt":"1"}. Field order is kept too,
  // which matters for shard keys. A field that is missing or is not a document gives <absent>.
  static std::string Sub(const bp::D& d, std::string_view key) {
    const bp::Any* v = Field(d, key);
    const bp::D* sub = v == nullptr ? nullptr : v->Get<bp::D>();
    return sub == nullptr ? "<absent>" : quarn::bson::MarshalExtJSON(*sub, true, false).value();
  }

  // Null until StartSharded has run; the helpers dereference it without a check.
  std::unique_ptr<testsupport::ShardedCluster> dstCluster;
  // Set only when StartSharded is given source shards; its being non-null is the test for a
  // sharded source.
  std::unique_ptr<testsupport::ShardedCluster> srcSharded;
  std::unique_ptr<testsupport::Cluster> srcSet;
};

// A source index the index initialization kept.
prep::indexes::IndexInfo KeptIndex(const std::string& name, const std::string& key) {
  // The name goes both into the info and into its specification, so the two agree.
  // KeptIndex("a_1", R"({"a": 1})") gives the specification {"v": 2, "key": {"a": 1}, "name":
  // "a_1"}. It only describes an index: nothing is built on a cluster.
  prep::indexes::IndexInfo info;
  info.Name = name;
  info.Spec = Doc(R"({"v": 2, "key": )" + key + R"(, "name": ")" + name + R"("})");
  info.Ready = true;
  return info;
}

// The lowest and highest bounds of the compound key {a, b}, spelled the way Sub prints them. The
// first presplit range must start at one and the last must end at the other for the whole key
// space to be covered.
const std::string kMinAB = R"({"a":{"$minKey":1},"b":{"$minKey":1}})";
const std::string kMaxAB = R"({"a":{"$maxKey":1},"b":{"$maxKey":1}})";

// Checks the ids against the query that fetched them, then adds a shard document whose _id is a
// number to see the conversion fail.
TEST_F(ShardedDestinationTest, ShardIDsAreConfigShardsInOrderAndATextIDIsRequired) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(3));
  auto [ids, err] = prep::shard_setup::GetShardIDs(Fast(), destination, retryer);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(ids, (std::vector<std::string>{"shard0", "shard1", "shard2"}));
  // The last find the routers received is the one GetShardIDs just sent. Projecting and sorting on
  // _id is what keeps the reply small and the id order stable.
  auto sent = DestinationSent("find");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Str(sent.back(), "find"), "shards");
  EXPECT_EQ(Sub(sent.back(), "projection"), R"({"_id":{"$numberInt":"1"}})");
  EXPECT_EQ(Sub(sent.back(), "sort"), R"({"_id":{"$numberInt":"1"}})");

  RunJSON(*dstCluster, "config", R"({"insert": "shards", "documents": [{"_id": 7, "host": "h:1"}]})");
  // One id that is not a string fails the whole call. The error carries both the outer step and
  // the cause, and the caller gets an empty list although three valid ids are stored.
  auto [bad, berr] = prep::shard_setup::GetShardIDs(Fast(), destination, retryer);
  ASSERT_TRUE(berr);
  EXPECT_THAT(berr.Error(), HasSubstr("failed to call find to get list of shard IDs"));
  EXPECT_THAT(berr.Error(), HasSubstr("failed to convert shard ID to a string"));
  EXPECT_TRUE(bad.empty());
}

// Follows the zones through a full cycle: leftovers from an earlier attempt, set-up, removal, and
// a range refused once its zone has no shard. The names read "kelvane-internal-", the context's
// id, "-", then the shard id; the id is empty here, hence the double hyphen.
TEST_F(ShardedDestinationTest, ZoneSetUpUntiesLeftoversAddsEachShardAndRemovalUndoesIt) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(2));
  // An interrupted attempt left two ranges on the first shard's zone; another zone's range is not ours.
  RunJSON(*dstCluster, "admin", R"({"addShardToZone": "shard0", "zone": "kelvane-internal--shard0"})");
  // A foreign zone on shard1 with a range of its own. Set-up and removal have to leave both alone,
  // though shard1 also joins one of our zones.
  RunJSON(*dstCluster, "admin", R"({"addShardToZone": "shard1", "zone": "other"})");
  RunJSON(*dstCluster, "admin", R"({"updateZoneKeyRange": "db.left", "min": {"a": {"$minKey": 1}},
                                    "max": {"a": 0}, "zone": "kelvane-internal--shard0"})");
  RunJSON(*dstCluster, "admin", R"({"updateZoneKeyRange": "db.left", "min": {"a": 0},
                                    "max": {"a": {"$maxKey": 1}}, "zone": "kelvane-internal--shard0"})");
  RunJSON(*dstCluster, "admin", R"({"updateZoneKeyRange": "db.keep", "min": {"k": {"$minKey": 1}},
                                    "max": {"k": {"$maxKey": 1}}, "zone": "other"})");
  // The commands above used the same names as those under test: three updateZoneKeyRange and two
  // addShardToZone. Counting them now keeps them out of the checks below.
  const size_t updatesBefore = Bodies(*dstCluster, "updateZoneKeyRange").size();
  const size_t addsBefore = Bodies(*dstCluster, "addShardToZone").size();

  const std::vector<std::string> ids = SetUpZones(Fast());
  EXPECT_EQ(ids, (std::vector<std::string>{"shard0", "shard1"}));

  // Exactly two, one for each leftover range. A null zone is how updateZoneKeyRange removes a
  // range, and db.keep must not appear among them.
  auto unties = DestinationSent("updateZoneKeyRange", updatesBefore);
  ASSERT_EQ(unties.size(), 2u);
  for (const bp::D& u : unties) {
    EXPECT_EQ(Str(u, "updateZoneKeyRange"), "db.left");
    EXPECT_EQ(Str(u, "zone"), R"({"v":null})");
  }
  auto tags = Config("tags");
  ASSERT_EQ(tags.size(), 1u) << "only the foreign zone's range is left";
  EXPECT_EQ(Str(tags[0], "tag"), "other");

  auto adds = DestinationSent("addShardToZone", addsBefore);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(Str(adds[0], "addShardToZone"), "shard0");
  EXPECT_EQ(Str(adds[0], "zone"), "kelvane-internal--shard0");
  EXPECT_EQ(Str(adds[1], "addShardToZone"), "shard1");
  EXPECT_EQ(Str(adds[1], "zone"), "kelvane-internal--shard1");
  // The shards' own documents show the membership. shard1 carries both its new zone and "other",
  // so joining a zone does not replace those a shard already had.
  auto shards = Config("shards");
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_THAT(JSON(shards[0]), HasSubstr("kelvane-internal--shard0"));
  EXPECT_THAT(JSON(shards[1]), HasSubstr("kelvane-internal--shard1"));
  EXPECT_THAT(JSON(shards[1]), HasSubstr("other"));

  // The end of the phase: each shard leaves its zone, in the same order.
  for (const std::string& id : ids) {
    // The zone name is built again from the context and shard id rather than remembered, so it
    // matches the one from set-up only while the context's id is the same.
    labelederror::LabeledError err = prep::shard_setup::RemoveShardFromZone(Fast(), id, prep::shard_setup::ZoneName(Fast(), id), destination, retryer);
    ASSERT_FALSE(err) << err.Error();
  }
  // No starting offset is needed, unlike above: the count of two also shows that set-up itself
  // removed no shard from a zone.
  auto removes = DestinationSent("removeShardFromZone");
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(Str(removes[0], "removeShardFromZone"), "shard0");
  EXPECT_EQ(Str(removes[1], "removeShardFromZone"), "shard1");
  shards = Config("shards");
  EXPECT_THAT(JSON(shards[0]), Not(HasSubstr("kelvane-internal")));
  EXPECT_THAT(JSON(shards[1]), Not(HasSubstr("kelvane-internal")));

  // A zone nobody belongs to any more takes no range, and the error names it.
  labelederror::LabeledError tie =
      prep::shard_setup::UpdateZoneKeyRange(Fast(), destination.Database("admin"), retryer, "db.c", "kelvane-internal--shard0",
                         Doc(R"({"a": {"$minKey": 1}})"), Doc(R"({"a": {"$maxKey": 1}})"));
  ASSERT_TRUE(tie);
  EXPECT_THAT(tie.Error(), HasSubstr("kelvane-internal--shard0"));
}

// The expected sample is the document count times the rate, truncated, and at most 200 for each
// destination shard. With three shards the bound is 600: 1000 documents at rate 1.0 give 600, not
// 1000, while 10000 at the presplit rate give 400 and stay below it.
TEST_F(ShardedDestinationTest, SampleSizeFollowsTheDestinationsShardsAndTheSourceCount) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(3));
  struct sampleCase {
    std::string coll;
    int docs;
    double rate;
    int wantSample;
  };
  const std::vector<sampleCase> cases = {
      {"tenThousand", 10000, prep::shard_setup::kPresplitSampleRate, 400},  // 400 is below the bound 3 x 200
      {"thousand", 1000, prep::shard_setup::kPresplitSampleRate, 40},
      {"bounded", 1000, 1.0, 600},                 // a whole collection would be sampled: the per-shard bound holds
      {"twentyFour", 24, prep::shard_setup::kPresplitSampleRate, 0},  // 0.96 truncated
      {"twentyFive", 25, prep::shard_setup::kPresplitSampleRate, 1},
      {"empty", 0, prep::shard_setup::kPresplitSampleRate, 0},
  };
  for (const sampleCase& c : cases) {
    // Each case has its own collection, so one case's documents do not add to another's count.
    SeedSource("db", c.coll, c.docs, 1000);
    auto [sizes, err] = prep::shard_setup::GetNumChunksAndDocsToSample(*record, Fast(), c.coll, SourceUUID("db", c.coll),
                                                    source.Database("db"), bp::Timestamp{1, 0}, c.rate);
    ASSERT_FALSE(err) << c.coll << ": " << err.Error();
    // The chunk count follows the destination's shards alone, two for each of the three, so even
    // the empty collection gets 6.
    EXPECT_EQ(sizes.NumChunks, 6) << c.coll;
    EXPECT_EQ(sizes.NumDocsToSample, c.wantSample) << c.coll;
  }
}

// Traces one requested compound key from end to end: sample the source, tie the ranges to zones,
// shard the collection, untie the ranges. The empty list of kept indexes means that the supporting
// index has to come from the request itself.
TEST_F(ShardedDestinationTest, RequestedRangedKeyIsPresplitOverTheZonesThenShardedAndUntied) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(3));
  SeedSource("db", "c", 500, 1000);
  const auto srcUUID = SourceUUID("db", "c");
  const auto dstUUID = CreateOnDestination("db", "c");
  RequestKey("db", "c", R"({"a": 1, "b": 1})", true);
  // A non-empty id here shows up in the zone names checked below, as in
  // kelvane-internal-m1-shard0.
  const opcontext::C ctx = Fast("m1");
  const std::vector<std::string> ids = SetUpZones(ctx);
  // Counted after the zones are set up, so that only commands from the sharding call itself are
  // compared.
  const size_t updatesBefore = Bodies(*dstCluster, "updateZoneKeyRange").size();

  auto [dummyHashed, err] =
      prep::shard_setup::MaybeShardCollectionOnDestination(*record, ctx, "c", srcUUID, dstUUID, source.Database("db"),
                                        destination.Database("db"), bp::Timestamp{1, 0}, ids, true, {});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(dummyHashed);

  // 500 documents sample 20 into 2 x 3 buckets.
  auto aggregates = SourceBodies("aggregate");
  ASSERT_FALSE(aggregates.empty());
  EXPECT_THAT(JSON(aggregates.back()), HasSubstr(R"({"$sample":{"size":20}})"));
  EXPECT_THAT(JSON(aggregates.back()), HasSubstr(R"("buckets":6)"));

  auto updates = DestinationSent("updateZoneKeyRange", updatesBefore);
  // The untie commands repeat the ties in the same order, so entry i + 6 must carry the bounds of
  // entry i. The ASSERT guards the fixed indexes used in the loop.
  ASSERT_EQ(updates.size(), 12u) << "six ranges tied, then the same six untied";
  for (size_t i = 0; i < 6; ++i) {
    const bp::D& tie = updates[i];
    const bp::D& untie = updates[i + 6];
    EXPECT_EQ(Str(tie, "updateZoneKeyRange"), "db.c");
    // Six ranges over three shards wrap around once: range 4, for example, belongs to ids[1].
    // Neighbouring ranges therefore sit on different shards.
    EXPECT_EQ(Str(tie, "zone"), "kelvane-internal-m1-" + ids[i % 3]) << "round robin over the shards, at " << i;
    EXPECT_EQ(Str(untie, "zone"), R"({"v":null})");
    EXPECT_EQ(Sub(untie, "min"), Sub(tie, "min"));
    EXPECT_EQ(Sub(untie, "max"), Sub(tie, "max"));
    if (i > 0) {
      // Each range starts where the one before it ended. Together with the two end checks below,
      // this shows that the ranges cover the whole key space without a gap or an overlap.
      EXPECT_EQ(Sub(tie, "min"), Sub(updates[i - 1], "max")) << "ranges meet, at " << i;
    }
  }
  EXPECT_EQ(Sub(updates[0], "min"), kMinAB);
  EXPECT_EQ(Sub(updates[5], "max"), kMaxAB);

  auto sharded = DestinationSent("shardCollection");
  ASSERT_EQ(sharded.size(), 1u);
  const bp::D& sc = sharded[0];
  EXPECT_EQ(Str(sc, "shardCollection"), "db.c");
  EXPECT_EQ(Sub(sc, "key"), R"({"a":{"$numberInt":"1"},"b":{"$numberInt":"1"}})");
  EXPECT_EQ(Str(sc, "unique"), R"({"v":false})");
  // True because the key was requested with supporting indexes; for a key taken over from a
  // sharded source the last test expects false.
  EXPECT_EQ(Str(sc, "implicitlyCreateIndex"), R"({"v":true})");
  EXPECT_EQ(Str(sc, "enforceUniquenessCheck"), R"({"v":false})");
  EXPECT_EQ(Sub(sc, "collation"), R"({"locale":"simple"})");
  const bp::Any* collUUID = Field(sc, "collectionUUID");
  // Must be an ASSERT: the next line dereferences the binary value. Comparing it with the UUID
  // read at creation shows that the command is pinned to that very collection, not just to its
  // name.
  ASSERT_TRUE(collUUID != nullptr && collUUID->Get<bp::Binary>() != nullptr);
  EXPECT_EQ(quarnlib::uuid::ParseBinary(*collUUID->Get<bp::Binary>()).value(), dstUUID);
  EXPECT_TRUE(Config("tags").empty()) << "every presplit range is untied";
  auto colls = Config("collections", bp::D{{"_id", "db.c"}});
  ASSERT_EQ(colls.size(), 1u);
  EXPECT_EQ(Sub(colls[0], "key"), R"({"a":{"$numberInt":"1"},"b":{"$numberInt":"1"}})");
  EXPECT_THAT(Indexes(*dstCluster, "db", "c"), ::testing::Contains(::testing::Key("a_1_b_1")))
      << "the supporting index was created as requested";
}

// Runs the same hashed key twice, the only difference being the version flag. Two shards make four
// ranges, each tied and later untied, so the flag accounts for 8 updates against none.
TEST_F(ShardedDestinationTest, HashedKeysArePresplitOnlyWithTheFlag) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(2));
  SeedSource("db", "h", 400, 1000);
  const auto srcUUID = SourceUUID("db", "h");
  struct hashedCase {
    std::string name;
    std::vector<versionflags::GlobalVersionFlag> flags;
    size_t wantUpdates;
  };
  const std::vector<hashedCase> cases = {
      {"withoutFlag", {}, 0},
      {"withFlag", {versionflags::GlobalVersionFlag::AllowPresplittingForCollectionWithHashedShardKey}, 8},
  };
  for (const hashedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases read the one source collection db.h but write to separate databases,
    // dbwithoutFlag and dbwithFlag, so the second starts with an unsharded collection. The key is
    // requested under the destination's database name, which differs from the source's here.
    const std::string db = "db" + c.name;
    const auto dstUUID = CreateOnDestination(db, "h");
    RequestKey(db, "h", R"({"a": "hashed"})", true);
    const opcontext::C ctx = Fast("", c.flags);
    const std::vector<std::string> ids = SetUpZones(ctx);
    const size_t updatesBefore = Bodies(*dstCluster, "updateZoneKeyRange").size();
    const size_t samplesBefore = SourceBodies("aggregate").size();

    auto [dummyHashed, err] =
        prep::shard_setup::MaybeShardCollectionOnDestination(*record, ctx, "h", srcUUID, dstUUID, source.Database("db"),
                                          destination.Database(db), bp::Timestamp{1, 0}, ids, true, {});
    ASSERT_FALSE(err) << err.Error();
    EXPECT_FALSE(dummyHashed) << "no dummy index for a requested key";
    EXPECT_EQ(DestinationSent("updateZoneKeyRange", updatesBefore).size(), c.wantUpdates);
    auto samples = SourceBodies("aggregate");
    if (c.wantUpdates == 0) {
      EXPECT_EQ(samples.size(), samplesBefore) << "nothing is sampled without presplit";
    } else {
      // A hashed key is split by hash value, not by the field's own value, so the sample must
      // convert a before it is bucketed. The ASSERT makes sure that the last aggregate belongs to
      // this case.
      ASSERT_GT(samples.size(), samplesBefore);
      EXPECT_THAT(JSON(samples.back()), HasSubstr(R"({"$toHashedIndexKey":"$a"})"));
    }
    auto sharded = DestinationSent("shardCollection");
    ASSERT_FALSE(sharded.empty());
    EXPECT_EQ(Str(sharded.back(), "shardCollection"), db + ".h");
    EXPECT_EQ(Sub(sharded.back(), "key"), R"({"a":"hashed"})");
    EXPECT_EQ(Str(sharded.back(), "implicitlyCreateIndex"), R"({"v":true})");
    EXPECT_TRUE(Config("tags").empty());
  }
}

// Covers the state left when sharding fails halfway. The ranges stay in config.tags, and the next
// zone set-up is what cleans them up, so a retry has to go through set-up first.
TEST_F(ShardedDestinationTest, AFailedShardCollectionLeavesThePresplitRangesTied) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(2));
  SeedSource("db", "c", 300, 1000);
  const auto srcUUID = SourceUUID("db", "c");
  const auto dstUUID = CreateOnDestination("db", "c");
  RequestKey("db", "c", R"({"a": 1})", false);
  const std::vector<std::string> ids = SetUpZones(Fast());
  // Armed only after set-up; zone commands are not named, so the ranges are still tied before the
  // failure comes.
  ASSERT_TRUE(dstCluster->FailCommand({"shardCollection"}, bp::D{{"errorCode", 2}}).ok());

  auto [dummyHashed, err] =
      prep::shard_setup::MaybeShardCollectionOnDestination(*record, Fast(), "c", srcUUID, dstUUID, source.Database("db"),
                                        destination.Database("db"), bp::Timestamp{1, 0}, ids, true, {});
  ASSERT_TRUE(err);
  EXPECT_FALSE(dummyHashed);
  EXPECT_THAT(err.Error(), HasSubstr("failed to shard collection db.c (shard key: "));
  // The ranges were tied before shardCollection and nothing is undone here: the next set-up unties them.
  auto tags = Config("tags");
  // Two shards with two ranges each make four. All of them lie on db.c, and the collection has no
  // entry in config.collections because it was not sharded.
  ASSERT_EQ(tags.size(), 4u);
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(Str(tags[i], "ns"), "db.c");
  EXPECT_TRUE(Config("collections", bp::D{{"_id", "db.c"}}).empty());

  SetUpZones(Fast());
  EXPECT_TRUE(Config("tags").empty()) << "the next attempt's set-up unties the leftovers";
}

// No key is requested here, so the destination takes over the key of the sharded source
// collection. What varies is whether an index on the destination already supports that key or a
// dummy one must be added.
TEST_F(ShardedDestinationTest, ShardedSourceCollectionKeepsItsKeyWithADummyIndexWhenNoneSupportsIt) {
  ASSERT_NO_FATAL_FAILURE(StartSharded(2, 2));
  struct sourceCase {
    std::string coll;
    std::string key;
    bool unique;
    bool replicateUserIndexes;
    std::vector<prep::indexes::IndexInfo> kept;
    std::string dstIndex;  // an index the destination collection already has (the user's, built before)
    // wantDummy says whether the dummy index exists afterwards; wantResult is the returned flag,
    // which is true only if that dummy index is hashed. The two differ in the "ranged" case, where
    // the index is made but the call returns false.
    bool wantDummy;
    bool wantResult;
  };
  const std::vector<sourceCase> cases = {
      // User indexes are not built: the key always needs the dummy index.
      {"ranged", R"({"a": 1})", false, false, {}, "", true, false},
      {"hashed", R"({"a": "hashed"})", false, false, {}, "", true, true},
      // A kept index on a prefix-compatible key serves the shard key: no dummy index.
      {"supported",
       R"({"a": 1})",
       false,
       true,
       {KeptIndex("a_1_b_1", R"({"a": 1, "b": 1})")},
       R"({"key": {"a": 1, "b": 1}, "name": "a_1_b_1"})",
       false,
       false},
      // The source's unique flag is kept.
      {"uniqueRanged",
       R"({"a": 1})",
       true,
       true,
       {KeptIndex("a_1", R"({"a": 1})")},
       R"({"key": {"a": 1}, "name": "a_1", "unique": true})",
       false,
       false},
  };
  for (const sourceCase& c : cases) {
    SCOPED_TRACE(c.coll);
    // Fifty documents with mod 1000 give a the distinct values 0 to 49, which the unique index of
    // the last case needs.
    SeedSource("db", c.coll, 50, 1000);
    // The source's shard-key index, unique for a unique key.
    RunOnSource("db", R"({"createIndexes": ")" + c.coll + R"(", "indexes": [{"key": )" + c.key +
                          R"(, "name": "k", "unique": )" + (c.unique ? "true" : "false") + "}]}");
    // Has to follow createIndexes: a collection that already holds documents can be sharded only
    // if an index supports the key.
    RunOnSource("admin", R"({"shardCollection": "db.)" + c.coll + R"(", "key": )" + c.key + R"(, "unique": )" +
                             (c.unique ? "true" : "false") + "}");
    const auto srcUUID = SourceUUID("db", c.coll);
    const auto dstUUID = CreateOnDestination("db", c.coll);
    // The kept list only tells the call which indexes to count on; the index itself must be put on
    // the destination beforehand, since shardCollection is sent with implicitlyCreateIndex false.
    if (!c.dstIndex.empty()) {
      RunJSON(*dstCluster, "db", R"({"createIndexes": ")" + c.coll + R"(", "indexes": [)" + c.dstIndex + "]}");
    }
    const std::vector<std::string> ids = SetUpZones(Fast());

    auto [dummyHashed, err] = prep::shard_setup::MaybeShardCollectionOnDestination(
        *record, Fast(), c.coll, srcUUID, dstUUID, source.Database("db"), destination.Database("db"),
        bp::Timestamp{1, 0}, ids, c.replicateUserIndexes, c.kept);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(dummyHashed, c.wantResult);
    auto indexes = Indexes(*dstCluster, "db", c.coll);
    EXPECT_EQ(indexes.count(std::string(access::placeholder_indexes::DummyShardKeyIndexName)), c.wantDummy ? 1u : 0u);
    auto sharded = DestinationSent("shardCollection");
    ASSERT_FALSE(sharded.empty());
    EXPECT_EQ(Str(sharded.back(), "shardCollection"), "db." + c.coll);
    // The key text is wrapped in a document and read back through Sub, so both sides have the same
    // canonical form: {"a": 1} is compared as {"a":{"$numberInt":"1"}}.
    EXPECT_EQ(Sub(sharded.back(), "key"), Sub(Doc(R"({"k": )" + c.key + "}"), "k"));
    EXPECT_EQ(Str(sharded.back(), "unique"), c.unique ? R"({"v":true})" : R"({"v":false})");
    EXPECT_EQ(Str(sharded.back(), "implicitlyCreateIndex"), R"({"v":false})");
    EXPECT_TRUE(Config("tags").empty());
  }
}

}  // namespace
}  // namespace kelvane::prep::testing

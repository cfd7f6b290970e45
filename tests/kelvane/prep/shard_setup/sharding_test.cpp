// Sharding of new destination collections: presplit chunks from $bucketAuto's buckets, the sample of the source,
// zones, and the decision whether to shard. The sharded destination paths run against quarnsim's sharded
// clusters; these cases need only replica sets.
#include "kelvane/prep/shard_setup/shard_collection.h"
#include "kelvane/prep/shard_setup/zones.h"

#include "quarnlib/qbson/qbson.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

// Pastes each pair's JSON text into a bucket document shaped like $bucketAuto output, so both
// strings must be whole JSON values. The pair {a1, a2} becomes _id.min = a1 and _id.max = a2, with
// a count of 1.
std::vector<bp::D> Buckets(const std::vector<std::pair<std::string, std::string>>& bounds) {
  std::vector<bp::D> out;
  for (const auto& [min, max] : bounds) {
    out.push_back(Doc(R"({"_id": {"min": )" + min + R"(, "max": )" + max + R"(}, "count": {"$numberInt": "1"}})"));
  }
  return out;
}

// Canonical form keeps the BSON type visible: an int32 1 prints as {"$numberInt":"1"}, so a bound
// whose type changed on the way would not compare equal.
std::string Text(const bp::D& d) { return quarn::bson::MarshalExtJSON(d, true, false).value(); }

TEST(PresplitChunks, BoundsAndRoundRobinShards) {
  const std::string a1 = R"({"a": {"$numberInt": "1"}, "b": null})";
  const std::string a2 = R"({"a": {"$numberInt": "2"}, "b": null})";
  const std::string a3 = R"({"a": {"$numberInt": "3"}, "b": null})";
  const std::string a4 = R"({"a": {"$numberInt": "4"}, "b": null})";
  // The last bucket has equal bounds, as $bucketAuto gives when only the largest key is left. Its
  // inclusive upper bound cannot serve as a chunk's exclusive one, so the range is only useful
  // once its end has been moved up.
  auto [chunks, err] =
      prep::shard_setup::ChunksFromBuckets(Buckets({{a1, a2}, {a2, a3}, {a3, a4}, {a4, a4}}), {"sh0", "sh1", "sh2"});
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(chunks.size(), 4u);
  // The first lower bound and, below, the last upper bound are widened in every key field, so keys
  // outside the sampled range still fall into a chunk. The inner bounds stay exactly as sampled,
  // with one chunk ending where the next begins.
  EXPECT_EQ(Text(chunks[0].Min), R"({"a":{"$minKey":1},"b":{"$minKey":1}})");
  EXPECT_EQ(Text(chunks[0].Max), Text(Doc(a2)));
  EXPECT_EQ(Text(chunks[1].Min), Text(Doc(a2)));
  EXPECT_EQ(Text(chunks[3].Min), Text(Doc(a4)));
  EXPECT_EQ(Text(chunks[3].Max), R"({"a":{"$maxKey":1},"b":{"$maxKey":1}})");
  std::vector<std::string> shards;
  for (const prep::shard_setup::Chunk& c : chunks) shards.push_back(c.Shard);
  // Shards are dealt by chunk index modulo the number of shards: 0, 1 and 2 go to sh0, sh1 and
  // sh2, and index 3 wraps round to sh0.
  EXPECT_EQ(shards, (std::vector<std::string>{"sh0", "sh1", "sh2", "sh0"}));

  // A single bucket is the first: its lower bound becomes MinKey and its upper bound stays as sampled.
  auto [one, oerr] = prep::shard_setup::ChunksFromBuckets(Buckets({{a1, a2}}), {"sh0"});
  ASSERT_FALSE(oerr);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Text(one[0].Min), R"({"a":{"$minKey":1},"b":{"$minKey":1}})");
  EXPECT_EQ(Text(one[0].Max), Text(Doc(a2)));

  // An empty bucket list gives no chunks and no error. It is what SampleCollection returns for a
  // collection that has been dropped, so the two fit together without a special case.
  auto [none, nerr] = prep::shard_setup::ChunksFromBuckets({}, {"sh0"});
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());

  // A bucket without one of its bounds is refused, and the error names the missing field; min and
  // max are tried in turn.
  auto [bad, berr] = prep::shard_setup::ChunksFromBuckets({Doc(R"({"_id": {"max": {"a": 1}}})")}, {"sh0"});
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Error(), "failed to find the bucket's \"_id.min\" field");
  auto [bad2, berr2] = prep::shard_setup::ChunksFromBuckets({Doc(R"({"_id": {"min": {"a": 1}}})")}, {"sh0"});
  ASSERT_TRUE(berr2);
  EXPECT_EQ(berr2.Error(), "failed to find the bucket's \"_id.max\" field");
  // Without shard ids there is no zone to give a range to.
  EXPECT_TRUE(prep::shard_setup::ChunksFromBuckets(Buckets({{a1, a2}}), {}).second);
}

class ShardingTest : public DestinationTest {};

TEST_F(ShardingTest, ZoneNamesCarryTheMigrationName) {
  // With no migration name the middle part is empty and both dashes remain, hence the double dash.
  EXPECT_EQ(prep::shard_setup::ZoneName(Fast(), "sh0"), "kelvane-internal--sh0");
  EXPECT_EQ(prep::shard_setup::ZoneName(Fast("m1"), "sh0"), "kelvane-internal-m1-sh0");
}

TEST_F(ShardingTest, ReplicaSetDestinationHasNoZones) {
  auto [setUp, err] = prep::shard_setup::maybeSetUpSharding(*record, Fast());
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(setUp.IsSharded);
  EXPECT_TRUE(setUp.ShardIDs.empty());
  // The commands the destination received are checked as well as the returned value, so a zone
  // command sent and then forgotten would still fail the test.
  EXPECT_TRUE(clusters->destination->Received("addShardToZone").empty());
  EXPECT_TRUE(clusters->destination->Received("updateZoneKeyRange").empty());
}

TEST_F(ShardingTest, SampleProjectsTheKeyAndBucketsIt) {
  // The sample size below equals the number of documents, so nothing is left out and the smallest
  // key is known: a is 1, and b is missing from that document.
  RunJSON(*clusters->source, "db",
          R"({"insert": "c", "documents": [{"_id": 1, "a": 1}, {"_id": 2, "a": 2, "b": 5}, {"_id": 3, "a": 3},
                                             {"_id": 4, "a": 4}, {"_id": 5, "a": 5}, {"_id": 6, "a": 6}]})");
  const auto uuid = UUIDOf(*clusters->source, "db", "c");
  const bp::Timestamp start{1, 0};
  auto [buckets, err] =
      prep::shard_setup::SampleCollection(*record, Fast(), "c", uuid, source.Database("db"), start, Doc(R"({"a": 1, "b": 1})"), 6, 3);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(buckets.size(), 3u);
  // Consecutive buckets share their bound; a missing b is sampled as null.
  for (size_t i = 1; i < buckets.size(); ++i) {
    // Looks up the upper bound of one bucket and the lower bound of the next. ChunksFromBuckets
    // takes inner bounds as they are, so a gap here would become a gap between chunks.
    bp::D prevMax, min;
    ASSERT_TRUE(quarnlib::qbson::DLookup(buckets[i - 1], &prevMax, {"_id", "max"}).ok());
    ASSERT_TRUE(quarnlib::qbson::DLookup(buckets[i], &min, {"_id", "min"}).ok());
    EXPECT_EQ(Text(prevMax), Text(min));
  }
  bp::D first;
  ASSERT_TRUE(quarnlib::qbson::DLookup(buckets[0], &first, {"_id", "min"}).ok());
  EXPECT_EQ(Text(first), R"({"a":{"$numberInt":"1"},"b":null})");

  auto bodies = Bodies(*clusters->source, "aggregate");
  ASSERT_FALSE(bodies.empty());
  // The sample has just run, so its command is the last aggregate the source received.
  const bp::D& sent = bodies.back();
  // $ifNull gives every sampled key the same fields in the same order even where the document
  // lacks one, and grouping by $$ROOT then sorts by the whole key document.
  EXPECT_TRUE(access::testing::SameJSON(
      JSON(bp::D{{"pipeline", *Field(sent, "pipeline")}}),
      R"({"pipeline": [{"$sample": {"size": 6}},
                       {"$replaceWith": {"$arrayToObject": [[{"k": "a", "v": {"$ifNull": ["$a", null]}},
                                                             {"k": "b", "v": {"$ifNull": ["$b", null]}}]]}},
                       {"$bucketAuto": {"groupBy": "$$ROOT", "buckets": 3}}]})"));
  EXPECT_EQ(*Field(sent, "allowDiskUse")->Get<bool>(), true);
  // The start timestamp {1, 0} passed to SampleCollection comes back as afterClusterTime, so the
  // sample does not read a state older than that time.
  EXPECT_EQ(JSON(*Field(sent, "readConcern")->Get<bp::D>()), R"({"afterClusterTime":{"$timestamp":{"t":1,"i":0}}})");

  // A hashed field is sampled in its hashed form.
  auto [hashed, herr] =
      prep::shard_setup::SampleCollection(*record, Fast(), "c", uuid, source.Database("db"), start, Doc(R"({"a": "hashed"})"), 6, 2);
  ASSERT_FALSE(herr) << herr.Error();
  EXPECT_EQ(hashed.size(), 2u);
  bodies = Bodies(*clusters->source, "aggregate");
  // Chunk ranges of a hashed shard key are ranges of hash values, so bounds taken from the raw
  // field would not describe them.
  EXPECT_THAT(JSON(bodies.back()), ::testing::HasSubstr(R"({"$toHashedIndexKey":"$a"})"));

  // A collection gone from the source gives no bucket and no error.
  RunJSON(*clusters->source, "db", R"({"drop": "c"})");
  // The UUID is still the one read before the drop, as it would be if the collection vanished
  // between listing and sampling.
  auto [gone, gerr] =
      prep::shard_setup::SampleCollection(*record, Fast(), "c", uuid, source.Database("db"), start, Doc(R"({"a": 1})"), 6, 2);
  EXPECT_FALSE(gerr) << gerr.Error();
  EXPECT_TRUE(gone.empty());
}

TEST_F(ShardingTest, UnshardedSourceCollectionNotRequestedStaysUnsharded) {
  RunJSON(*clusters->source, "db", R"({"create": "c"})");
  RunJSON(*clusters->destination, "db", R"({"create": "c"})");
  const auto srcUUID = UUIDOf(*clusters->source, "db", "c");
  const auto dstUUID = UUIDOf(*clusters->destination, "db", "c");
  // A request for another collection of the same database.
  record->WithGlobalState([](state::globalstate::GlobalState& gs) {
    // The entry makes the database known to the sharding data while "c" is absent from it, so the
    // decision has to look at the collection and not just at the database.
    gs.ShardingData = std::make_shared<state::globalstate::ShardingData>();
    gs.ShardingData->ShardingEntries["db"]["other"].Key = Doc(R"({"a": 1})");
  });
  // Marks the log just before the call, so that the line counted below comes from this decision.
  lc.Mark();
  auto [dummyHashed, err] = prep::shard_setup::MaybeShardCollectionOnDestination(*record, Fast(), "c", srcUUID, dstUUID,
                                                              source.Database("db"), destination.Database("db"),
                                                              bp::Timestamp{1, 0}, {}, true, {});
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(dummyHashed);
  auto lines = lc.LinesWithMessage(
      "Collection not found in submitted sharding configuration. Will be unsharded on the destination.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("database", ""), "db");
  EXPECT_EQ(lines[0].value("collection", ""), "c");
  // The log line alone would not prove the outcome; no shardCollection command may have reached
  // the destination either.
  EXPECT_TRUE(clusters->destination->Received("shardCollection").empty());
}

}  // namespace
}  // namespace kelvane::prep::testing

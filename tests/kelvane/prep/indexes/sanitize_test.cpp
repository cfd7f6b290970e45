/*
 * Runs index-spec sanitizing and shard-key checks against a destination server and judges them by
 * both the returned values and the commands that server received. SanitizeSpec builds the index on
 * a temporary collection in the metadata database and returns the spec as the server reports it.
 * SupportsShardKey compares field names first and turns to the server only when equality of the
 * values matters. Received commands accumulate, so a test that counts one call's commands clears
 * them just before it.
 */
#include "kelvane/prep/indexes/sanitize.h"

#include <gtest/gtest.h>

#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::indexes {
namespace {

namespace bp = quarn::bson::primitive;

using prep::testing::Doc;
using prep::testing::JSON;

class DestinationServerTest : public prep::testing::PrepTest {
 protected:
  void SetUp() override { StartClusters(); }

  // A failed listing returns an empty vector, which a caller's emptiness check would accept; the
  // EXPECT here is what still fails the test.
  std::vector<std::string> MetadataCollections(const std::string& db) {
    auto raw = clusters->destination->RawClient().value();
    auto names = raw->Database(db).ListCollectionNames(base::Context::Background(), bp::D{});
    EXPECT_TRUE(names.ok());
    return names.ok() ? *names : std::vector<std::string>{};
  }
};

TEST_F(DestinationServerTest, SanitizedSpecificationIsTheDestinationsOwnForm) {
  auto ctx = lc.Make();
  struct row {
    std::string spec, want;
  };
  std::vector<row> rows = {
      // Options the destination does not know are dropped rather than refused; the simple collation is added.
      {R"({"v": 2, "key": {"x": 1}, "name": "x_1", "futureOption": true, "sparse": true})",
       R"({"v":2,"key":{"x":1},"name":"x_1","sparse":true,"collation":{"locale":"simple"}})"},
      // A collation set aside comes back in the read specification's collation field.
      {R"({"v": 2, "key": {"x": 1}, "name": "x_1", "collation": {"locale": "simple"}, "unique": true})",
       R"({"v":2,"key":{"x":1},"name":"x_1","unique":true,"collation":{"locale":"simple"}})"},
  };
  for (const auto& r : rows) {
    IndexInfo info;
    info.Name = "x_1";
    info.Spec = Doc(r.spec);
    auto [spec, err] = SanitizeSpec(ctx, retryer, destination, info);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(JSON(spec), r.want);
  }
  EXPECT_TRUE(MetadataCollections("kelvane_reserved_for_internal_use").empty()) << "temporary collections dropped";
  auto creates = Bodies(*clusters->destination, "createIndexes");
  ASSERT_EQ(creates.size(), 2u);
  // rfind with position 0 tests for a prefix. The part after it must differ between calls, so that
  // two sanitizations never share a temporary collection.
  const std::string first = *Field(creates[0], "createIndexes")->Get<std::string>();
  EXPECT_EQ(first.rfind("index-sanitization-", 0), 0u) << first;
  EXPECT_NE(first, *Field(creates[1], "createIndexes")->Get<std::string>());
  // The first row's input has no collation and neither does its command, so the simple collation
  // in its result did not come from the request.
  EXPECT_EQ(JSON(creates[0]).find("collation"), std::string::npos) << "the collation is not sent";
}

TEST_F(DestinationServerTest, SanitizingUsesTheMigrationsMetadataDatabaseAndReportsAFailedCreation) {
  auto ctx = lc.Make().WithMigrationName("m1");
  IndexInfo info;
  info.Name = "x_1";
  info.Spec = Doc(R"({"v": 2, "key": {"x": 1}, "name": "x_1"})");
  clusters->destination->ClearReceived();
  auto [spec, err] = SanitizeSpec(ctx, retryer, destination, info);
  ASSERT_FALSE(err) << err.Error();
  auto creates = clusters->destination->Received("createIndexes");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].db, "kelvane_internal_m1");

  // An unknown index type makes the server refuse the creation, which must surface as an error
  // carrying the index's name.
  info.Spec = Doc(R"({"v": 2, "key": {"x": "nosuchplugin"}, "name": "x_1"})");
  std::tie(spec, err) = SanitizeSpec(ctx, retryer, destination, info);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error().rfind("failed to create index on the destination for sanitization ({Name:x_1 ", 0), 0u)
      << err.Error();
  EXPECT_EQ(err.IndexName(), "x_1");
}

TEST_F(DestinationServerTest, ShardKeySupportIsDecidedByPrefixAndByTheServersEquality) {
  auto ctx = lc.Make();
  struct row {
    std::string shardKey, indexKey;
    bool want;
    // True when the field names alone cannot settle the answer. An index on x alone is too short
    // for {x, y}, and {x, z} differs in its second name, so both are rejected locally; {x: 1, y:
    // -1} matches by name and needs the server.
    bool asksServer;
  };
  std::vector<row> rows = {
      {R"({"x": 1, "y": 1})", R"({"x": 1})", false, false},
      {R"({"x": 1, "y": 1})", R"({"x": 1, "z": 1})", false, false},
      {R"({"x": 1, "y": 1})", R"({"x": 1, "y": -1})", false, true},
      {R"({"x": 1})", R"({"x": {"$numberDouble": "1.0"}, "y": 1})", true, true},
      {R"({"h": "hashed"})", R"({"h": "hashed", "y": 1})", true, true},
      {R"({"h": 1})", R"({"h": "hashed"})", false, true},
  };
  for (const auto& r : rows) {
    IndexInfo info;
    info.Name = "i";
    info.Spec = bp::D{{"v", int32_t{2}}, {"key", Doc(r.indexKey)}, {"name", "i"}};
    clusters->destination->ClearReceived();
    auto [ok, err] = info.SupportsShardKey(ctx, retryer, Doc(r.shardKey), destination);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(ok, r.want) << r.shardKey << " / " << r.indexKey;
    // The comparison works by inserting documents, so an insert seen since the clear means that
    // the server was asked.
    EXPECT_EQ(!clusters->destination->Received("insert").empty(), r.asksServer) << r.shardKey << " / " << r.indexKey;
  }
  EXPECT_TRUE(Stored(*clusters->destination, "kelvane_reserved_for_internal_use", "checkSupportShardKeyEntries").empty())
      << "the comparison's documents are never committed";
}

}  // namespace
}  // namespace kelvane::prep::indexes

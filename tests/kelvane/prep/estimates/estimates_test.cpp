// The start request's sharding section, the databases a sharded destination names, and the sync estimates.
#include "kelvane/prep/estimates/estimates.h"

#include "kelvane/access/collections/stats.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "tests/kelvane/prep/destination_fixture.h"

namespace kelvane::prep::testing {
namespace {

// The helper turns a JSON array into the list of single documents that a request carries as its
// shard key. Doc parses a document, so the array is first wrapped as the value of "k" and its
// items are then copied out in order. Each item must itself be a document, because the result of
// Get is dereferenced without a test.
std::vector<bp::D> Key(const std::string& jsonArray) {
  bp::D wrapper = Doc(R"({"k": )" + jsonArray + "}");
  std::vector<bp::D> out;
  for (const auto& item : *wrapper.front().Value.Get<bp::A>()) out.push_back(*item.Get<bp::D>());
  return out;
}

// One table serves both outcomes. The result is compared as a document when a key is wanted, and
// as the exact error text otherwise.
TEST(ShardKeyParsing, AcceptedAndRefusedKeys) {
  struct Case {
    std::string name;
    std::optional<std::string> key;  // JSON array; none for an absent key
    std::string want;                // the parsed key as Extended JSON, or the error text
  };
  // The accepted rows show that the parser goes by value, not by type: true, the double 1.0 and
  // the long 1 all come back as the 32-bit integer 1. In the same way false and null are read as 0
  // and refused. Numbers appear in the error text with six decimals, so -1 reads "-1.000000". An
  // absent key and an empty array give the same message.
  const std::vector<Case> cases = {
      {"ranged then hashed", R"([{"a": 1}, {"b": "hashed"}])", R"({"a": {"$numberInt": "1"}, "b": "hashed"})"},
      {"boolean true is 1", R"([{"a": true}])", R"({"a": {"$numberInt": "1"}})"},
      {"double 1", R"([{"a": {"$numberDouble": "1.0"}}])", R"({"a": {"$numberInt": "1"}})"},
      {"long 1", R"([{"a": {"$numberLong": "1"}}])", R"({"a": {"$numberInt": "1"}})"},
      {"absent", std::nullopt, "shard key [] must contain at least one entry"},
      {"empty", "[]", "shard key [] must contain at least one entry"},
      {"two hashed", R"([{"a": "hashed"}, {"b": "hashed"}])",
       "can only have one instance of 'hashed' within 'key' [map[a:hashed] map[b:hashed]]"},
      {"two fields", R"([{"a": 1, "b": 1}])", "json array item map[a:1 b:1] can only have 1 entry in its map"},
      {"number 2", R"([{"a": 2}])", "value 2.000000 for key a must be either 1 or 'hashed'"},
      {"minus one", R"([{"a": -1}])", "value -1.000000 for key a must be either 1 or 'hashed'"},
      {"false is 0", R"([{"a": false}])", "value 0.000000 for key a must be either 1 or 'hashed'"},
      {"null is 0", R"([{"a": null}])", "value 0.000000 for key a must be either 1 or 'hashed'"},
      {"other text", R"([{"a": "ranged"}])", "value ranged for key a must be either 1 or 'hashed'"},
      {"document", R"([{"a": {"x": 1}}])",
       "value of shardKey array entry map[a:map[x:1]] must be a number or string, not map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<bp::D>> key;
    // An absent key stays nullopt, which is a different input from the empty vector that "[]"
    // gives.
    if (c.key) key = Key(*c.key);
    auto [parsed, err] = prep::estimates::ValidateAndParseShardKey(key);
    // The first character of the wanted text picks the branch, so an error text added to the table
    // must not begin with a brace.
    if (c.want.front() == '{') {
      ASSERT_FALSE(err) << err.Error();
      // Both sides go through the same writer, so spacing in the wanted text does not matter,
      // while field order and number types do.
      EXPECT_EQ(quarn::bson::MarshalExtJSON(parsed, true, false).value(),
                quarn::bson::MarshalExtJSON(Doc(c.want), true, false).value());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.want);
      // The type is checked besides the text, so rewording a message and changing its class fail
      // separately.
      EXPECT_NE(base::As<errors::ShardingOptionParsingError>(err), nullptr);
    }
  }
}

TEST(ShardingSectionParsing, EntriesDatabasesAndDuplicates) {
  prep::estimates::ShardingRequestFields req;
  req.ShardingEntries = {{"db", "a", Key(R"([{"x": 1}])")}, {"db", "b", Key(R"([{"y": "hashed"}])")}};
  req.CreateSupportingIndexes = true;
  auto [data, err] = prep::estimates::ValidateAndParseSharding(req);
  ASSERT_FALSE(err) << err.Error();
  // The two entries share a database, so the result has one outer key, "db", holding two
  // collections.
  ASSERT_EQ(data.ShardingEntries.size(), 1u);
  EXPECT_EQ(data.ShardingEntries["db"].size(), 2u);
  EXPECT_EQ(JSON(data.ShardingEntries["db"]["b"].Key), R"({"y":"hashed"})");
  EXPECT_TRUE(data.CreateSupportingIndexes);
  EXPECT_FALSE(data.IgnoreUnusedShardingEntries);

  // The third entry repeats db.a with another key, z instead of x, so the refusal rests on the
  // database and collection names alone. The message prints the whole request, with its entries in
  // the order given and both flags.
  req.ShardingEntries.push_back({"db", "a", Key(R"([{"z": 1}])")});
  auto [dup, derr] = prep::estimates::ValidateAndParseSharding(req);
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr.Error(),
            "duplicate namespace db.a provided in sharding ({ShardingEntries:[{Database:db Collection:a "
            "ShardCollection:{Key:[map[x:1]]}} {Database:db Collection:b ShardCollection:{Key:[map[y:hashed]]}} "
            "{Database:db Collection:a ShardCollection:{Key:[map[z:1]]}}] IgnoreUnusedShardingEntries:false "
            "CreateSupportingIndexes:true})");

  // Besides the fixed names, "kelvane_internal_m" stands for the databases named after a
  // migration, as Fast() in the fixture builds them.
  for (const std::string db : {"admin", "local", "config", "kelvane_reserved_for_internal_use", "kelvane_internal_m"}) {
    SCOPED_TRACE(db);
    prep::estimates::ShardingRequestFields bad;
    bad.ShardingEntries = {{db, "c", Key(R"([{"x": 1}])")}};
    auto [d, e] = prep::estimates::ValidateAndParseSharding(bad);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Error(), "kelvane is unable to replicate from " + db + " database listed in {" + db +
                             " c {[map[x:1]]}} sharding entry");
  }
  // Without the trailing underscore the name is an ordinary database and is accepted, so the
  // prefix test must include that underscore.
  prep::estimates::ShardingRequestFields almost;
  almost.ShardingEntries = {{"kelvane_internal", "c", Key(R"([{"x": 1}])")}};
  EXPECT_FALSE(prep::estimates::ValidateAndParseSharding(almost).second);

  // A bad key inside the section keeps the key parser's own text, with the database and collection
  // put in front of it.
  prep::estimates::ShardingRequestFields badKey;
  badKey.ShardingEntries = {{"db", "c", Key(R"([{"x": 2}])")}};
  auto [k, kerr] = prep::estimates::ValidateAndParseSharding(badKey);
  ASSERT_TRUE(kerr);
  EXPECT_EQ(kerr.Error(),
            "failed to parse shard key for 'db' database and 'c' collection: value 2.000000 for key x must be either 1 "
            "or 'hashed'");
}

class EstimatesTest : public DestinationTest {};

TEST_F(EstimatesTest, WritesCountInsertsUpdatesAndDeletes) {
  // The count is taken before the writes as well, and only the difference is checked, so the
  // starting value does not matter.
  auto [before, err] = prep::estimates::GetNumWrites(Fast(), source, retryer);
  ASSERT_FALSE(err) << err.Error();
  RunJSON(*clusters->source, "db", R"({"insert": "c", "documents": [{"_id": 1}, {"_id": 2}]})");
  RunJSON(*clusters->source, "db", R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"a": 1}}}]})");
  RunJSON(*clusters->source, "db", R"({"delete": "c", "deletes": [{"q": {"_id": 2}, "limit": 1}]})");
  RunJSON(*clusters->source, "db", R"({"find": "c"})");
  auto [after, aerr] = prep::estimates::GetNumWrites(Fast(), source, retryer);
  ASSERT_FALSE(aerr) << aerr.Error();
  // Two inserted documents, one update statement, one delete statement; reads do not count.
  EXPECT_EQ(after - before, 4);

  // The fail point is set for one use, so a second attempt would succeed. The error that comes
  // back therefore also shows that code 2 is not retried here.
  ASSERT_TRUE(clusters->source->FailCommand({"serverStatus"}, bp::D{{"errorCode", int32_t{2}}}, 1).ok());
  auto [n, ferr] = prep::estimates::GetNumWrites(Fast(), source, retryer);
  ASSERT_TRUE(ferr);
  EXPECT_THAT(ferr.Error(), ::testing::StartsWith("could not decode the serverStatus response: "));
}

TEST_F(EstimatesTest, SourceSizeOverTheFilteredCatalog) {
  // The catalog gets four entries over two databases: a.c, a.empty, the view a.v and b.d. Only a.c
  // and b.d hold documents.
  RunJSON(*clusters->source, "a", R"({"insert": "c", "documents": [{"_id": 1, "s": "0123456789"}]})");
  RunJSON(*clusters->source, "a", R"({"create": "empty"})");
  RunJSON(*clusters->source, "a", R"({"create": "v", "viewOn": "c", "pipeline": []})");
  RunJSON(*clusters->source, "b", R"({"insert": "d", "documents": [{"_id": 1}, {"_id": 2}]})");
  auto [est, err] = prep::estimates::GetSrcEstimatedTotalBytesAndNumCollections(*record, Fast(), std::nullopt);
  ASSERT_FALSE(err) << err.Error();
  // Every catalog entry is visited, the view included (its size is none).
  EXPECT_EQ(est.NumCollections, 4);
  // The expected total is built from the per-collection helper instead of a fixed number. The
  // empty collection and the view are left out of the sum because they add no bytes.
  auto [c, cerr] = access::collections::GetSizeDocumentAndIdxCount(Fast(), {}, retryer, source.Database("a"), "c", {});
  auto [d, derr] = access::collections::GetSizeDocumentAndIdxCount(Fast(), {}, retryer, source.Database("b"), "d", {});
  ASSERT_FALSE(cerr);
  ASSERT_FALSE(derr);
  EXPECT_EQ(est.TotalBytes, c.size + d.size);
  // Without this check the equality above would also pass if both sides were 0.
  EXPECT_GT(est.TotalBytes, 0);
}

}  // namespace
}  // namespace kelvane::prep::testing

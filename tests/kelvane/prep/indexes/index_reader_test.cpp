/*
 * Reads a source collection's indexes through IndexReader and checks both the merged values and
 * the aggregate command sent to obtain them. One fixture repeats its tests for two server
 * versions, whose reads use $listCatalog or $indexStats, and expects equal values from both. The
 * other covers a collection that is renamed and then dropped. A reader holds a UUID beside the
 * collection name, so the UUID has to be fetched from the cluster before the reader is built.
 * Where commands are inspected, the received ones are cleared first so that setup traffic is not
 * counted.
 */
#include "kelvane/prep/indexes/index_reader.h"

#include <gtest/gtest.h>

#include "base/programming_error.h"
#include "tests/kelvane/prep/prep_fixture.h"

namespace kelvane::prep::indexes {
namespace {

namespace bp = quarn::bson::primitive;

using prep::testing::Doc;
using prep::testing::JSON;

class IndexReaderTest : public prep::testing::PrepTest,
                        public ::testing::WithParamInterface<std::string> {
 protected:
  // GetParam() is the server version from the suite's value list; the second set of options is
  // left at its defaults.
  void SetUp() override { StartClusters({.version = GetParam()}, {}); }

  // The source collection db.c with an index of every kind the sync treats apart, and its UUID.
  quarnlib::uuid::UUID SeedIndexes() {
    RunJSON(*clusters->source, "db", R"({"create": "c"})");
    // Six indexes are created here but reads return seven, because the collection already has its
    // _id_ index.
    RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [
        {"key": {"u": 1}, "name": "u_1", "unique": true},
        {"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": {"$numberInt": "3600"}},
        {"key": {"p": 1}, "name": "p_1", "partialFilterExpression": {"p": {"$gt": 5}}},
        {"key": {"h": 1}, "name": "h_1", "hidden": true},
        {"key": {"s": "hashed"}, "name": "s_hashed"},
        {"key": {"a": 1, "b": -1}, "name": "a_1_b_-1", "sparse": true}]})");
    return UUIDOf(*clusters->source, "db", "c");
  }

  // Name and UUID are passed separately so a test can give an empty name or an empty UUID and see
  // how each is handled.
  IndexReader Reader(const std::string& coll, const quarnlib::uuid::UUID& uuid) {
    return NewIndexReader(source.Database("db"), coll, uuid, access::handles::SourceClientType, retryer);
  }
};

// Both ways of reading the catalog give the same merged values for a replica set.
TEST_P(IndexReaderTest, ListsEveryIndexMergedWithTheSimpleCollation) {
  auto uuid = SeedIndexes();
  auto ctx = lc.Make();
  IndexReader reader = Reader("c", uuid);
  auto [infos, err] = reader.ListIndexes(ctx, std::nullopt);
  ASSERT_FALSE(err) << err.Error();
  std::vector<std::string> got;
  // Each index is flattened into one line, so a failure shows its specification, shard count,
  // readiness and inconsistencies together.
  for (const auto& i : infos) {
    got.push_back(i.Name + " " + JSON(i.Spec) + " shards=" + std::to_string(i.NumShards) +
                  " ready=" + (i.Ready ? "true" : "false") + " missing=" + std::to_string(i.MissingFromShards.size()) +
                  " inconsistent=" + std::to_string(i.InconsistentOptions.size()));
  }
  // Sorting keeps the order in which the server lists indexes out of the comparison. The
  // underscore sorts before lowercase letters, which puts _id_ first.
  std::sort(got.begin(), got.end());
  // None of the indexes was created with a collation, yet each value ends with the simple one. The
  // shard count is 0 because the source is a replica set, and the collMod options such as hidden
  // and expireAfterSeconds are still in the specification at this stage.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(_id_ {"v":2,"key":{"_id":1},"name":"_id_","collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                     R"(a_1_b_-1 {"v":2,"key":{"a":1,"b":-1},"name":"a_1_b_-1","sparse":true,"collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                     R"(h_1 {"v":2,"key":{"h":1},"name":"h_1","hidden":true,"collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                     R"(p_1 {"v":2,"key":{"p":1},"name":"p_1","partialFilterExpression":{"p":{"$gt":5}},"collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                     R"(s_hashed {"v":2,"key":{"s":"hashed"},"name":"s_hashed","collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                     R"(t_1 {"v":2,"key":{"t":1},"name":"t_1","expireAfterSeconds":3600,"collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                     R"(u_1 {"v":2,"key":{"u":1},"name":"u_1","unique":true,"collation":{"locale":"simple"}} shards=0 ready=true missing=0 inconsistent=0)",
                 }));

  // The variant follows the server's version, and a cluster time is the read's only read concern addition.
  clusters->source->ClearReceived();
  auto [one, oerr] = reader.ListIndex(ctx, bp::Timestamp{7, 1}, "t_1");
  ASSERT_FALSE(oerr) << oerr.Error();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Name, "t_1");
  auto bodies = Bodies(*clusters->source, "aggregate");
  // A single-index read must cost exactly one aggregate; the checks below then look at that one
  // command.
  ASSERT_EQ(bodies.size(), 1u);
  const std::string cmd = JSON(bodies[0]);
  // This compares text: "6.0.17" is greater because it extends "6.0", and "5.0.26" is smaller at
  // its first character.
  if (GetParam() >= "6.0") {
    EXPECT_NE(cmd.find(R"("$listCatalog":{})"), std::string::npos) << cmd;
    // On this path the read concern also names the majority level, and the command carries the
    // collection's UUID.
    EXPECT_NE(cmd.find(R"("readConcern":{"level":"majority","afterClusterTime":{"$timestamp":{"t":7,"i":1}}})"),
              std::string::npos)
        << cmd;
    EXPECT_NE(cmd.find(R"("collectionUUID")"), std::string::npos) << cmd;
  } else {
    EXPECT_NE(cmd.find(R"("$indexStats":{})"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find(R"("readConcern":{"afterClusterTime":{"$timestamp":{"t":7,"i":1}}})"), std::string::npos)
        << cmd;
    // The $indexStats command goes out without the UUID, so on this path the command itself does
    // not tie the read to one collection.
    EXPECT_EQ(cmd.find(R"("collectionUUID")"), std::string::npos) << cmd;
  }
  // The name is filtered on the server, and under _id, so the pipeline must have put the index
  // name there by this stage.
  EXPECT_NE(cmd.find(R"({"$match":{"_id":"t_1"}})"), std::string::npos) << cmd;
}

TEST_P(IndexReaderTest, MissingIndexCollectionAndNameGiveNothing) {
  auto uuid = SeedIndexes();
  auto ctx = lc.Make();
  IndexReader reader = Reader("c", uuid);
  // An unknown index name is an empty optional with no error, not a failure.
  auto [none, err] = reader.ListIndex(ctx, std::nullopt, "nope_1");
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(none.has_value());

  clusters->source->ClearReceived();
  IndexReader unnamed = Reader("", uuid);
  auto [empty, eerr] = unnamed.ListIndexes(ctx, std::nullopt);
  EXPECT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());
  // An empty collection name is answered without asking the server, so no aggregate may have
  // arrived since the clear.
  EXPECT_TRUE(clusters->source->Received("aggregate").empty());

  // A reader without a UUID is refused by an exception while it is being built, where failed reads
  // come back as a returned error.
  EXPECT_THROW(Reader("c", quarnlib::uuid::UUID{}), base::ProgrammingError);
}

// The versions lie on either side of the 6.0 test above. Replacing them must keep one on each
// side, or one branch is no longer run.
INSTANTIATE_TEST_SUITE_P(Versions, IndexReaderTest, ::testing::Values("6.0.17", "5.0.26"));

// Kept apart from the parameterised fixture so that the rename test runs once, with the default
// cluster options.
class IndexReaderRenameTest : public prep::testing::PrepTest {
 protected:
  void SetUp() override { StartClusters(); }
};

// The read follows the collection's UUID to its new name and keeps it; a dropped collection reads as empty.
TEST_F(IndexReaderRenameTest, FollowsARenameAndKeepsTheNewName) {
  // The collection is not created explicitly; createIndexes brings it into being along with the
  // index.
  RunJSON(*clusters->source, "db", R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})");
  auto raw = clusters->source->RawClient().value();
  auto specs = raw->Database("db").ListCollectionSpecifications(base::Context::Background(), bp::D{});
  // The UUID is taken from the first entry, so there must be exactly one collection for it to be
  // the right one.
  ASSERT_TRUE(specs.ok() && specs->size() == 1);
  auto uuid = quarnlib::uuid::ParseBinary(*specs->front().UUID).value();
  // The rename comes before the reader is built, so the name "c" it receives is already out of
  // date and the UUID is what leads to "d".
  RunJSON(*clusters->source, "admin", R"({"renameCollection": "db.c", "to": "db.d"})");

  auto ctx = lc.Make();
  IndexReader reader = NewIndexReader(source.Database("db"), "c", uuid, access::handles::SourceClientType, retryer);
  auto [info, err] = reader.ListIndex(ctx, std::nullopt, "x_1");
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(reader.CollName(), "d");

  RunJSON(*clusters->source, "db", R"({"drop": "d"})");
  // The same reader is used again after the drop. It now holds the name "d", and finding no
  // collection gives an empty list with no error.
  auto [gone, gerr] = reader.ListIndexes(ctx, std::nullopt);
  EXPECT_FALSE(gerr);
  EXPECT_TRUE(gone.empty());
}

}  // namespace
}  // namespace kelvane::prep::indexes

// Collection statistics: sums over the results, the read concern sent, and the dropped (26, 40280), renamed
// (361) and failed paths. The servers answer $collStats through a test version of aggregate, which can give
// several results (as the shards of a sharded collection do) and the exact failures each case needs; every
// other aggregation goes to the server's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "kelvane/access/access_fixture.h"
#include "kelvane/access/collections/stats.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::access::collections {
namespace {

namespace bp = quarn::bson::primitive;
using access::testing::AccessTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the test server answers to $collStats on a collection name.
struct Answer {
  std::vector<bp::D> results{};
  // Any value other than 0 takes precedence: the handler then never looks at results.
  int32_t code = 0;            // a failure instead of results
  bp::Any actualCollection{};  // with code 361: a name, or empty for null
};
using Answers = std::map<std::string, Answer>;

Answer results(std::vector<bp::D> r) { return Answer{std::move(r), 0, bp::Any()}; }
Answer fails(int32_t code) { return Answer{{}, code, bp::Any()}; }
// A collection-UUID mismatch naming the collection's new name, or none.
Answer mismatch(bp::Any actual) { return Answer{{}, 361, std::move(actual)}; }

std::vector<uint8_t> bytesOf(const bp::D& d) { return quarn::bson::Marshal(d).value(); }

// Replaces aggregate: $collStats pipelines get the answer of their collection; the suite sends no other.
void answerCollStats(quarnsim::StartOptions& o, std::shared_ptr<const Answers> answers) {
  // The map is shared and constant because the handler keeps using it after the setup function has
  // returned, and because one map can serve several servers.
  o.registerCommands = [answers](quarnsim::server::CommandTable& table, quarnsim::server::ServerState&) {
    quarnsim::server::CommandSpec spec;
    spec.name = "aggregate";
    spec.access = quarnsim::server::Access::kRead;
    spec.handler = [answers](quarnsim::server::CommandContext&, const quarnsim::server::CommandRequest& r) {
      quarn::bsoncore::Document cmd(quarn::bsoncore::ByteView(r.command.data(), r.command.size()));
      // Looks at the first pipeline stage only; the "0" is the array index written as a document
      // key.
      auto stage = cmd.LookupErr("pipeline", "0", "$collStats");
      if (!stage.ok()) return quarnsim::server::CommandReply::Failure(115, "only $collStats in this suite");
      std::string coll = cmd.Lookup("aggregate").StringValueOK().value_or("");
      auto it = answers->find(coll);
      // A name absent from the map is answered like a missing namespace, so a mistyped name in a
      // test shows up as a dropped collection rather than as empty statistics.
      if (it == answers->end()) return quarnsim::server::CommandReply::Failure(26, "ns does not exist");
      const Answer& a = it->second;
      if (a.code != 0) {
        quarnsim::server::CommandError e;
        e.code = a.code;
        e.errmsg = "injected";
        if (a.code == 361) {
          // An empty value is sent as an explicit null, which says that no collection has the
          // UUID. A name sent instead tells the reader where to continue.
          bp::D extra{{"actualCollection", a.actualCollection.IsEmpty() ? bp::Any(bp::Null{}) : a.actualCollection}};
          e.extra = bytesOf(extra);
        }
        return quarnsim::server::CommandReply::Failure(std::move(e));
      }
      bp::A batch;
      for (const bp::D& d : a.results) batch.push_back(d);
      // Everything goes into the first batch, and a cursor id of 0 tells the client that there is
      // nothing more to fetch.
      bp::D reply{{"cursor", bp::D{{"firstBatch", batch}, {"id", int64_t{0}}, {"ns", r.db + "." + coll}}}};
      return quarnsim::server::CommandReply::Success(bytesOf(reply));
    };
    table.Override(std::move(spec));
  };
}

// The size is untyped so that a test can send it as int64, int32 or double, while count and
// nindexes are always int64.
bp::D stats(bp::Any size, int64_t count, int64_t nindexes) {
  return bp::D{{"ns", "x"}, {"storageStats", bp::D{{"size", size}, {"count", count}, {"nindexes", nindexes}}}};
}

class CollStatsTest : public AccessTest {
 protected:
  void Start(Answers answers) {
    auto shared = std::make_shared<const Answers>(std::move(answers));
    testsupport::ClusterSpec spec;
    // The same spec configures both clusters, so source and destination answer from one map and a
    // test may read through either.
    spec.configure = [shared](quarnsim::StartOptions& o) { answerCollStats(o, shared); };
    StartClusters(spec, spec);
  }
  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(5));
};

TEST_F(CollStatsTest, SumsSizesAndCountsAndKeepsTheLastIndexCount) {
  Start({{"sharded", results({stats(int64_t{10}, 1, 2), stats(int32_t{20}, 2, 3), stats(30.0, 3, 4)})},
         {"empty", results({})}});
  opcontext::C ctx = lc.Make();
  auto [got, err] = GetSizeDocumentAndIdxCount(ctx, {}, retryer, source.Database("db"), "sharded", {});
  ASSERT_FALSE(err) << err.Error();
  // The sizes arrive in three number types and add up to 10 + 20 + 30.0 = 60, and the counts to 1
  // + 2 + 3 = 6. The index count is not a sum: the last result's 4 stands, not 9, since each shard
  // reports indexes of the same collection.
  EXPECT_EQ(got.size, 60);
  EXPECT_EQ(got.count, 6);
  EXPECT_EQ(got.indexCount, 4);
  EXPECT_FALSE(got.dropped);

  auto [none, nerr] = GetSizeDocumentAndIdxCount(ctx, {}, retryer, source.Database("db"), "empty", {});
  ASSERT_FALSE(nerr);
  // No results means zeros without an error, and dropped stays false. Only the server's failure
  // codes mark a collection as gone.
  EXPECT_EQ(none.size + none.count + none.indexCount, 0);
  EXPECT_FALSE(none.dropped);
}

TEST_F(CollStatsTest, ReadConcernAndCollectionUUIDSent) {
  Start({{"c", results({stats(int64_t{1}, 1, 1)})}});
  opcontext::C ctx = lc.Make();
  const bp::Timestamp start{1700000000, 7};
  const quarnlib::uuid::UUID uuid = quarnlib::uuid::New();
  struct Case {
    bool onSource;
    bool withStart;
    bool withUUID;
    std::string readConcern;
  } cases[] = {
      {true, true, true, R"({"level": "majority", "afterClusterTime": {"$timestamp": {"t": 1700000000, "i": 7}}})"},
      {true, false, false, R"({"level": "majority"})"},
      // The destination reads linearizable: no cluster time goes with it.
      {false, true, false, R"({"level": "majority"})"},
  };
  for (const Case& c : cases) {
    testsupport::Cluster& cluster = c.onSource ? *clusters->source : *clusters->destination;
    // Source and destination databases have different types; both are cast to the common handle
    // because the two branches of the conditional must agree on one type.
    access::handles::UnsafeDatabase db = c.onSource ? static_cast<access::handles::UnsafeDatabase>(source.Database("db"))
                                            : static_cast<access::handles::UnsafeDatabase>(destination.Database("db"));
    auto startTime = c.withStart ? quarnlib::option::Some(start) : quarnlib::option::Option<bp::Timestamp>();
    auto collUUID = c.withUUID ? quarnlib::option::Some(uuid) : quarnlib::option::Option<quarnlib::uuid::UUID>();
    std::vector<CollStats> out;
    // The returned name is the one the statistics were finally read under. It equals the requested
    // name here, as no rename is involved.
    auto [name, err] = GetCollectionStats(ctx, retryer, db, "c", collUUID, startTime, &out);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(name, "c");
    std::vector<uint8_t> keep;
    quarn::bsoncore::Document body = AccessTest::LastBody(cluster, "aggregate", &keep);
    EXPECT_TRUE(access::testing::SameJSON(body.Lookup("readConcern").String(), c.readConcern));
    EXPECT_EQ(body.Lookup("pipeline").String(), R"([{"$collStats": {"storageStats": {}}}])");
    auto sentUUID = body.LookupErr("collectionUUID");
    // The field must be left out entirely when no UUID was given; checking only its value would
    // miss a field sent needlessly.
    EXPECT_EQ(sentUUID.ok(), c.withUUID);
    if (c.withUUID && sentUUID.ok()) {
      auto bin = sentUUID->BinaryOK();
      ASSERT_TRUE(bin.has_value());
      // Subtype 4 is the BSON binary subtype for UUIDs. The bytes are compared too, since the
      // right subtype alone would not show that the right collection was named.
      EXPECT_EQ(bin->first, 4);
      EXPECT_TRUE(std::equal(bin->second.begin(), bin->second.end(), uuid.bytes.begin(), uuid.bytes.end()));
    }
  }
}

TEST_F(CollStatsTest, GoneCollectionsAreDroppedNotFailed) {
  Start({{"dropped26", fails(26)},
         {"noStorageStats", fails(40280)},
         {"renamedAway", mismatch(bp::Any("renamed"))},
         {"renamed", results({stats(int64_t{5}, 5, 1)})},
         {"gone", mismatch(bp::Any())}});
  opcontext::C ctx = lc.Make();
  // Any UUID will do: the test server chooses its answer by collection name and does not compare
  // the UUID sent.
  auto uuid = quarnlib::option::Some(quarnlib::uuid::New());
  for (const char* coll : {"dropped26", "noStorageStats"}) {
    // Marked anew for each collection, so that the single line expected below is the one written
    // for this collection and not for the previous one.
    lc.Mark();
    auto [got, err] = GetSizeDocumentAndIdxCount(ctx, {}, retryer, source.Database("db"), coll, uuid);
    ASSERT_FALSE(err) << coll << ": " << err.Error();
    EXPECT_TRUE(got.dropped) << coll;
    // The figures must be zero as well as flagged, so that adding them to a total changes nothing.
    EXPECT_EQ(got.size + got.count + got.indexCount, 0) << coll;
    auto lines = lc.LinesWithMessage("Interpreting server response. Collection appears to have been dropped.");
    ASSERT_EQ(lines.size(), 1u) << coll;
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["database"], "db");
    EXPECT_EQ(lines[0]["collection"], coll);
    EXPECT_TRUE(lines[0].contains("handledError"));
  }

  // Renamed on the server: read again under the name the server reports for the UUID.
  std::vector<CollStats> out;
  // The first aggregate, on renamedAway, fails with 361 and names "renamed"; the second, on that
  // name, gives the one result of size 5. The returned name has to be the new one, so that the
  // caller can go on with it.
  auto [name, err] = GetCollectionStats(ctx, retryer, source.Database("db"), "renamedAway", uuid, {}, &out);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(name, "renamed");
  // The failed first attempt must leave nothing in the output, so exactly one result is expected
  // after the second read.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].StorageStats.Size, 5);

  // No collection under the UUID any more: dropped, no error.
  auto [gone, gerr] = GetSizeDocumentAndIdxCount(ctx, {}, retryer, source.Database("db"), "gone", uuid);
  ASSERT_FALSE(gerr) << gerr.Error();
  // The same code 361 as in the rename above, but with a null name: there is nowhere to continue,
  // so the collection counts as dropped.
  EXPECT_TRUE(gone.dropped);
}

TEST_F(CollStatsTest, FailuresNameTheNamespace) {
  // Three different points of failure: code 2 comes from the server and is not one of the codes
  // that mean dropped, "ten" is not a number and fails in decoding, and the largest int64 plus 1
  // overflows while the results are being summed.
  Start({{"bad", fails(2)},
         {"undecodable", results({bp::D{{"storageStats", bp::D{{"size", "ten"}, {"count", 1}, {"nindexes", 1}}}}})},
         {"huge", results({stats(std::numeric_limits<int64_t>::max(), 1, 1), stats(int64_t{1}, 1, 1)})}});
  opcontext::C ctx = lc.Make();
  struct Case {
    const char* coll;
    std::string want;
  } cases[] = {
      {"bad", "Failed to fetch size & count for collection db.bad: failed to fetch $collStats for db.bad: "},
      {"undecodable",
       "Failed to fetch size & count for collection db.undecodable: failed to decode $collStats response for source "
       "namespace db.undecodable: "},
      {"huge", "the statistics of collection db.huge exceed the 64-bit range"},
  };
  for (const Case& c : cases) {
    auto [got, err] = GetSizeDocumentAndIdxCount(ctx, {}, retryer, destination.Database("db"), c.coll, {});
    ASSERT_TRUE(err) << c.coll;
    // Only the beginning is compared, because the text of the underlying cause follows the prefix
    // in the first two cases.
    EXPECT_THAT(err.Error(), StartsWith(c.want));
    // A failure must not pass for a dropped collection, as a caller could then skip one that still
    // exists.
    EXPECT_FALSE(got.dropped);
    // No partial sum gets out: in the "huge" case the first result was already readable before the
    // second overflowed, yet size and count come back as zero.
    EXPECT_EQ(got.size + got.count, 0);
  }
}

}  // namespace
}  // namespace kelvane::access::collections

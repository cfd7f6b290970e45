// Ephemeral transactions on the destination: the function sees its own writes, nothing survives, its result and
// error come back unchanged, and several may run at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kelvane/access/access_fixture.h"
#include "kelvane/access/transaction/transaction.h"

namespace kelvane::access::transaction {
namespace {

using labelederror::LabeledError;
namespace bp = quarn::bson::primitive;
using access::testing::AccessTest;

// Runs DoInEphemeralTransaction against the fixture's destination cluster and checks both what the
// callback saw and what the cluster kept. SetUp starts the clusters and creates db.scratch; the
// callbacks write there through the client and context they are handed, and scratchCount then
// reads it through the raw client, outside those transactions. The first test also examines the
// commands the destination received, to see how the transaction began and ended.
class Ephemeral : public AccessTest {
 protected:
  void SetUp() override {
    StartClusters();
    auto raw = clusters->destination->RawClient().value();
    // Created before any transaction runs, so no callback's insert has to create the collection
    // itself.
    ASSERT_TRUE(raw->Database("db").CreateCollection(base::Context::Background(), "scratch").ok());
  }
  int64_t scratchCount() {
    auto raw = clusters->destination->RawClient().value();
    return raw->Database("db").Collection("scratch").CountDocuments(base::Context::Background(), bp::D{}).value();
  }
};

TEST_F(Ephemeral, ReadsItsOwnWritesAndLeavesNothing) {
  opcontext::C ctx = lc.Make();
  auto [found, err] = DoInEphemeralTransaction<bool>(
      ctx, destination, "checkSupportShardKeyEntries",
      [](const opcontext::C& sctx, const access::handles::DestinationClient& client) -> std::pair<bool, LabeledError> {
        access::handles::DestinationCollection c = client.Database("db").Collection("scratch");
        if (auto [r, ierr] = c.InsertOne(sctx, bp::D{{"_id", 1}, {"indexValues", bp::A{1, "a"}}}); ierr) {
          return {false, ierr};
        }
        bp::D doc;
        LabeledError ferr = c.FindOne(sctx, bp::D{{"indexValues", bp::A{1, "a"}}}).Decode(doc);
        // The read's error travels with the flag, so a failed find stops the test at the check on
        // err instead of looking like a plain false.
        return {ferr.IsNil() && !doc.empty(), ferr};
      });
  ASSERT_FALSE(err) << err.Error();
  EXPECT_TRUE(found);
  EXPECT_EQ(scratchCount(), 0);
  // Aborted when the session ended, never committed.
  EXPECT_EQ(clusters->destination->Received("commitTransaction").size(), 0u);
  auto aborts = clusters->destination->Received("abortTransaction");
  // Must stop the test on a mismatch, because aborts[0] is read next.
  ASSERT_EQ(aborts.size(), 1u);
  // The session's defaults: w:1 for the transaction's end.
  quarn::bsoncore::Document abort(quarn::bsoncore::ByteView(aborts[0].body.data(), aborts[0].body.size()));
  // A missing w falls back to 0 and so fails the comparison.
  EXPECT_EQ(abort.Lookup("writeConcern", "w").AsInt64OK().value_or(0), 1);
  // Reads in the transaction were at snapshot.
  auto inserts = clusters->destination->Received("insert");
  ASSERT_FALSE(inserts.empty());
  // The callback inserts before it finds, and a transaction's first command is the one that
  // carries its read concern.
  quarn::bsoncore::Document first(quarn::bsoncore::ByteView(inserts.back().body.data(), inserts.back().body.size()));
  EXPECT_EQ(first.Lookup("readConcern", "level").StringValueOK().value_or(""), "snapshot");
}

TEST_F(Ephemeral, TheFunctionsErrorComesBackUnchanged) {
  opcontext::C ctx = lc.Make();
  const LabeledError mine = labelederror::New("the caller's own failure");
  auto [value, err] = DoInEphemeralTransaction<int>(
      ctx, destination, "GenerateCollatedID",
      [&](const opcontext::C& sctx, const access::handles::DestinationClient& client) -> std::pair<int, LabeledError> {
        (void)client.Database("db").Collection("scratch").InsertOne(sctx, bp::D{{"_id", 2}});
        // A value other than int's default of 0, returned beside an error, shows that the error
        // does not cause the value to be dropped.
        return {7, mine};
      });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(err, mine);
  EXPECT_EQ(scratchCount(), 0);
}

TEST_F(Ephemeral, SeveralAtOnceEachSeeOnlyTheirOwn) {
  constexpr int kThreads = 4;
  // Sized up front and never resized: each thread writes only its own slot, so no lock is needed.
  std::vector<int> seen(kThreads, -1);
  std::vector<std::string> errors(kThreads);
  {
    // The jthreads join when this scope closes, so every slot is written before the loop below
    // reads it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        opcontext::C ctx = lc.Make();
        auto [n, err] = DoInEphemeralTransaction<int64_t>(
            ctx, destination, "GenerateCollatedID",
            [t](const opcontext::C& sctx,
                const access::handles::DestinationClient& client) -> std::pair<int64_t, LabeledError> {
              access::handles::DestinationCollection c = client.Database("db").Collection("scratch");
              // The ids 0 to 3 differ, so no insert meets a duplicate key; a count above 1 would
              // mean another transaction's document was visible.
              if (auto [r, ierr] = c.InsertOne(sctx, bp::D{{"_id", t}}); ierr) return {-1, ierr};
              return c.CountDocuments(sctx, bp::D{});
            });
        seen[t] = static_cast<int>(n);
        if (err) errors[t] = err.Error();
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    // A write conflict between transactions is a legitimate outcome; a success sees exactly its own document.
    if (errors[t].empty()) {
      EXPECT_EQ(seen[t], 1) << t;
    }
  }
  EXPECT_EQ(scratchCount(), 0);
}

}  // namespace
}  // namespace kelvane::access::transaction

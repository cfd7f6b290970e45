// The router's commit of a transaction that wrote on several shards: all of it or none of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sharded_fixture.h"

namespace quarnsim::testing {
namespace {

class RouterTransaction : public ShardedTest {
 protected:
  void SetUp() override {
    ShardedTest::SetUp();
    ASSERT_EQ(OkOf(Admin("{shardCollection: 'app.t', key: {k: 'hashed'}}")), 1.0);
    std::string docs;
    for (int i = 0; i < 20; ++i) {
      docs += (i ? ", " : "") + std::string("{_id: ") + std::to_string(i) + ", k: " + std::to_string(i) + ", v: 0}";
    }
    ASSERT_EQ(RenderAt(Run("app", "{insert: 't', documents: [" + docs + "]}"), "n"), "20");
    // A document on each shard.
    for (int i = 0; i < 20 && (on[0] < 0 || on[1] < 0); ++i) {
      int s = ShardOf("app", "t", V("{k: " + std::to_string(i) + "}"));
      if (on[s] < 0) on[s] = i;
    }
    ASSERT_GE(on[0], 0);
    ASSERT_GE(on[1], 0);
  }

  // `command` (a document's text) as a command of transaction `number` of the test's session.
  static std::string InTxn(std::string command, int number, bool start = false) {
    command.pop_back();
    return command + ", lsid: {id: UUID('000000000000000000000000000000aa')}, txnNumber: NumberLong(" +
           std::to_string(number) + "), autocommit: false" + (start ? ", startTransaction: true" : "") + "}";
  }
  static std::string SetV(int id, int v) {
    return "{update: 't', updates: [{q: {k: " + std::to_string(id) + "}, u: {$set: {v: " + std::to_string(v) + "}}}]}";
  }
  // Transaction `number` sets v of the document on shard `first`, then of the one on the other shard.
  void Write(int number, int first, int v) {
    for (int s : {first, 1 - first}) {
      storage::Value r = Run("app", InTxn(SetV(on[s], v), number, s == first));
      ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
      ASSERT_EQ(RenderAt(r, "nModified"), "1") << storage::Render(r);
    }
  }
  storage::Value Commit(int number) { return Admin(InTxn("{commitTransaction: 1}", number)); }

  // v of the test's document on that shard, read on the shard itself.
  std::string ValueOn(int shard) {
    for (const storage::Value& d : OnShard(shard, "app", "t")) {
      if (RenderAt(d, "k") == std::to_string(on[shard])) return RenderAt(d, "v");
    }
    return "<missing>";
  }
  size_t Received(int shard, std::string_view name) {
    return cluster->shard(shard).member(0).record().Named(name).size();
  }

  int on[2] = {-1, -1};
};

// A shard that cannot commit (its document changed since the snapshot) makes the commit fail before any shard
// commits: neither shard keeps the transaction's write, the error asks for the whole transaction again, and the
// transaction run again commits on both. So does a shard whose prepare fails for another reason.
TEST_F(RouterTransaction, ACommitThatConflictsOnOneShardLeavesNeitherShardsWrites) {
  struct Case {
    const char* what;
    int first;       // the shard the transaction writes on first
    int conflicted;  // the shard whose document someone else changes before the commit
    int code;        // 112: that change; else the shard fails its prepare with this code
  };
  const std::vector<Case> cases = {
      {"the second shard conflicts", 0, 1, 112},
      {"the first shard conflicts", 0, 0, 112},
      {"the second shard conflicts, shard 1 written first", 1, 0, 112},
      {"the second shard cannot prepare", 0, 1, 91},
  };
  int number = 0;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    std::string expected[2] = {ValueOn(0), ValueOn(1)};
    Write(++number, c.first, 100 + round);
    if (c.code == 112) {
      storage::Value outside = Run("app", SetV(on[c.conflicted], 200 + round));
      ASSERT_EQ(RenderAt(outside, "nModified"), "1") << storage::Render(outside);
      expected[c.conflicted] = std::to_string(200 + round);
    } else {
      RawClient shard(cluster->shard(c.conflicted).member(0).port());
      storage::Value fp = RunText(shard, "admin",
                                  "{configureFailPoint: 'failCommand', mode: {times: 1}, data: {failCommands: "
                                  "['prepareTransaction'], errorCode: " + std::to_string(c.code) + "}}");
      ASSERT_EQ(OkOf(fp), 1.0) << storage::Render(fp);
    }

    storage::Value failed = Commit(number);
    EXPECT_EQ(OkOf(failed), 0.0) << storage::Render(failed);
    EXPECT_EQ(CodeOf(failed), c.code) << storage::Render(failed);
    EXPECT_EQ(RenderAt(failed, "errorLabels"), "[ \"TransientTransactionError\" ]");
    for (int s = 0; s < 2; ++s) EXPECT_EQ(ValueOn(s), expected[s]) << "shard " << s;
    // Every shard let go of the transaction: nothing stays open or held there.
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(cluster->shard(s).backend().sessions.openTransactions(), 0u) << "shard " << s;
    }

    Write(++number, c.first, 300 + round);
    storage::Value done = Commit(number);
    ASSERT_EQ(OkOf(done), 1.0) << storage::Render(done);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(ValueOn(s), std::to_string(300 + round)) << "shard " << s;
  }
}

// A clean commit: one shard's is a plain commit, several shards' are prepared first; either way every write is
// there, and the commit sent again answers ok and changes nothing.
TEST_F(RouterTransaction, ACleanCommitWritesEveryShardAndItsRetryAnswersOk) {
  struct Case {
    const char* what;
    std::vector<int> shards;  // where the transaction writes, in order
    size_t prepares;          // prepareTransaction each participant receives
  };
  const std::vector<Case> cases = {
      {"one shard", {1}, 0},
      {"two shards", {0, 1}, 1},
  };
  int number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++number;
    for (int s = 0; s < 2; ++s) cluster->shard(s).member(0).record().Clear();
    for (size_t k = 0; k < c.shards.size(); ++k) {
      storage::Value r = Run("app", InTxn(SetV(on[c.shards[k]], number), number, k == 0));
      ASSERT_EQ(OkOf(r), 1.0) << storage::Render(r);
    }
    storage::Value done = Commit(number);
    ASSERT_EQ(OkOf(done), 1.0) << storage::Render(done);
    for (int s : c.shards) {
      EXPECT_EQ(Received(s, "prepareTransaction"), c.prepares) << "shard " << s;
      EXPECT_EQ(Received(s, "commitTransaction"), 1u) << "shard " << s;
    }
    for (int s : c.shards) EXPECT_EQ(ValueOn(s), std::to_string(number)) << "shard " << s;
    const std::string after[2] = {ValueOn(0), ValueOn(1)};

    storage::Value again = Commit(number);
    EXPECT_EQ(OkOf(again), 1.0) << storage::Render(again);
    for (int s = 0; s < 2; ++s) EXPECT_EQ(ValueOn(s), after[s]) << "shard " << s;
  }
}

// Every shard prepared, then one commit does not get through: the client is told the result is unknown, not that
// the commit failed or succeeded. Meanwhile that shard's document keeps its committed version for readers and
// refuses other writers; the commit sent again finishes it there.
TEST_F(RouterTransaction, ACommitThatFailsAfterThePrepareIsUnknownAndItsRetryFinishesIt) {
  Write(1, 0, 7);
  RawClient shard1(cluster->shard(1).member(0).port());
  storage::Value fp = RunText(shard1, "admin",
                              "{configureFailPoint: 'failCommand', mode: {times: 1}, data: {failCommands: "
                              "['commitTransaction'], errorCode: 91}}");
  ASSERT_EQ(OkOf(fp), 1.0) << storage::Render(fp);

  storage::Value unknown = Commit(1);
  EXPECT_EQ(OkOf(unknown), 0.0) << storage::Render(unknown);
  EXPECT_EQ(CodeOf(unknown), 91);
  EXPECT_EQ(RenderAt(unknown, "errorLabels"), "[ \"UnknownTransactionCommitResult\" ]");
  EXPECT_EQ(ValueOn(0), "7");
  EXPECT_EQ(ValueOn(1), "0");
  EXPECT_EQ(RenderAt(Run("app", "{find: 't', filter: {k: " + std::to_string(on[1]) + "}}"), "cursor.firstBatch.0.v"),
            "0");
  storage::Value late = Run("app", SetV(on[1], 9));
  EXPECT_EQ(RenderAt(late, "writeErrors.0.code"), "112") << storage::Render(late);
  // Decided: the transaction can no longer be aborted.
  EXPECT_EQ(CodeOf(Admin(InTxn("{abortTransaction: 1}", 1))), 256);

  storage::Value retried = Commit(1);
  ASSERT_EQ(OkOf(retried), 1.0) << storage::Render(retried);
  EXPECT_EQ(ValueOn(0), "7");
  EXPECT_EQ(ValueOn(1), "7");
  EXPECT_EQ(Received(0, "commitTransaction"), 1u);
  EXPECT_EQ(OkOf(Commit(1)), 1.0);
  EXPECT_EQ(ValueOn(1), "7");
}

}  // namespace
}  // namespace quarnsim::testing

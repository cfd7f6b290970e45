// prepareTransaction: a prepared transaction holds the documents it writes and the unique values they take
// until its commit or abort, and nothing else ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "text_fixture.h"

namespace quarnsim::testing {
namespace {

// The session fields of transaction `number` on the session whose id ends in `tag`.
std::string InSession(char tag, int number, bool start = false) {
  return std::string(", lsid: {id: UUID('0000000000000000000000000000000") + tag + "')}, txnNumber: NumberLong(" +
         std::to_string(number) + "), autocommit: false" + (start ? ", startTransaction: true" : "");
}

// `command` (a document's text) with the session fields added.
std::string Within(std::string command, char tag, int number, bool start = false) {
  command.pop_back();
  return command + InSession(tag, number, start) + "}";
}

// `command` as retryable write `number` of the session.
std::string AsRetryable(std::string command, char tag, int number) {
  command.pop_back();
  return command + ", lsid: {id: UUID('0000000000000000000000000000000" + tag + "')}, txnNumber: NumberLong(" +
         std::to_string(number) + ")}";
}

class PreparedTransaction : public TextSimTest {};

TEST_F(PreparedTransaction, ItsDocumentsAndUniqueValuesAreHeldAgainstEveryOtherWriterUntilItCommits) {
  RawClient other(sim->port());
  ASSERT_EQ(Outcome(run("db", "{createIndexes: 'u', indexes: [{key: {v: 1}, name: 'v_1', unique: true}]}")), "ok");
  ASSERT_EQ(Outcome(run("db", "{insert: 'u', documents: [{_id: 1, v: 'x'}, {_id: 2, v: 'y'}, {_id: 3, v: 'z'}]}")),
            "ok");
  // Document 1 takes the value w, document 5 is new with the value n, document 2 goes.
  ASSERT_EQ(Outcome(run("db", Within("{update: 'u', updates: [{q: {_id: 1}, u: {$set: {v: 'w'}}}]}", 'a', 1, true))),
            "ok");
  ASSERT_EQ(Outcome(run("db", Within("{insert: 'u', documents: [{_id: 5, v: 'n'}]}", 'a', 1))), "ok");
  ASSERT_EQ(Outcome(run("db", Within("{delete: 'u', deletes: [{q: {_id: 2}, limit: 1}]}", 'a', 1))), "ok");
  ASSERT_EQ(Outcome(run("admin", Within("{prepareTransaction: 1}", 'a', 1))), "ok");

  // Another transaction that changes a document nobody holds, then takes the held value n in its own view: its
  // commit is refused before it writes either.
  ASSERT_EQ(Outcome(run("db", Within("{update: 'u', updates: [{q: {_id: 3}, u: {$set: {b: 1}}}]}", 'b', 1, true))),
            "ok");
  ASSERT_EQ(Outcome(run("db", Within("{insert: 'u', documents: [{_id: 8, v: 'n'}]}", 'b', 1))), "ok");

  const std::string updateOne = "{update: 'u', updates: [{q: {_id: 1}, u: {$set: {t: 1}}}]}";
  ExpectOutcomes({
      {&other, "db", updateOne.c_str(), "write error 112"},
      {&other, "db", "{insert: 'u', documents: [{_id: 5, v: 'm'}]}", "write error 112"},
      {&other, "db", "{delete: 'u', deletes: [{q: {_id: 2}, limit: 1}]}", "write error 112"},
      // A delete of several documents, one of them held, deletes none.
      {&other, "db", "{delete: 'u', deletes: [{q: {_id: {$gte: 2}}, limit: 0}]}", "write error 112"},
      {&other, "db", "{update: 'u', updates: [{q: {_id: 5}, u: {$set: {v: 'm'}}, upsert: true}]}", "write error 112"},
      {&other, "db", "{findAndModify: 'u', query: {_id: 2}, remove: true}", "error 112"},
      {&other, "db", "{findAndModify: 'u', query: {_id: 1}, update: {$set: {t: 1}}}", "error 112"},
      // The values its versions take, for other documents.
      {&other, "db", "{insert: 'u', documents: [{_id: 9, v: 'w'}]}", "write error 112"},
      {&other, "db", "{update: 'u', updates: [{q: {_id: 3}, u: {$set: {v: 'n'}}}]}", "write error 112"},
      {&other, "admin", Within("{commitTransaction: 1}", 'b', 1).c_str(), "error 112"},
      // A held document named by an _id of another type that compares equal, after a free one: refused whole.
      {&other, "db", Within("{update: 'u', updates: [{q: {_id: 3}, u: {$set: {d: 1}}}]}", 'd', 1, true).c_str(), "ok"},
      {&other, "db", Within("{insert: 'u', documents: [{_id: 5.0, v: 'q'}]}", 'd', 1).c_str(), "ok"},
      {&other, "admin", Within("{commitTransaction: 1}", 'd', 1).c_str(), "error 112"},
      {&other, "db", Within(updateOne, 'c', 1, true).c_str(), "error 112"},
      {&other, "admin", "{renameCollection: 'db.u', to: 'db.renamed'}", "error 112"},
      {&other, "db", "{createIndexes: 'u', indexes: [{key: {t: 1}, name: 't_1', unique: true}]}", "error 112"},
      // Only its commit or abort (or its prepare again) may come on its session now.
      {&other, "db", Within("{find: 'u'}", 'a', 1).c_str(), "error 267"},
      {&other, "admin", Within("{prepareTransaction: 1}", 'a', 1).c_str(), "ok"},
      // What it does not write is anyone's.
      {&other, "db", "{update: 'u', updates: [{q: {_id: 3}, u: {$set: {t: 3}}}]}", "ok"},
      {&other, "db", "{createIndexes: 'u', indexes: [{key: {t: 1}, name: 't_1'}]}", "ok"},
  });
  // Readers see the committed versions meanwhile.
  EXPECT_EQ(batch("db", "{find: 'u', sort: {_id: 1}}"),
            "[ { _id: 1, v: \"x\" }, { _id: 2, v: \"y\" }, { _id: 3, v: \"z\", t: 3 } ]");

  ASSERT_EQ(Outcome(run("admin", Within("{commitTransaction: 1}", 'a', 1))), "ok");
  EXPECT_EQ(batch("db", "{find: 'u', sort: {_id: 1}}"),
            "[ { _id: 1, v: \"w\" }, { _id: 3, v: \"z\", t: 3 }, { _id: 5, v: \"n\" } ]");
  EXPECT_EQ(Outcome(run("admin", Within("{commitTransaction: 1}", 'a', 1))), "ok");
  // Committed, it holds nothing any more.
  EXPECT_EQ(Outcome(RunText(other, "db", updateOne)), "ok");
  EXPECT_EQ(Outcome(RunText(other, "db", "{insert: 'u', documents: [{_id: 9, v: 'x'}]}")), "ok");
}

// A drop is not held up by a prepared transaction: its commit, which cannot fail any more, leaves that
// collection's writes out, as if the drop had come just after it.
TEST_F(PreparedTransaction, ItsCommitLeavesOutACollectionDroppedMeanwhile) {
  ASSERT_EQ(Outcome(run("db", "{insert: 'kept', documents: [{_id: 1}]}")), "ok");
  ASSERT_EQ(Outcome(run("db", "{insert: 'dropped', documents: [{_id: 1}]}")), "ok");
  ASSERT_EQ(Outcome(run("db", Within("{insert: 'kept', documents: [{_id: 2}]}", 'a', 1, true))), "ok");
  ASSERT_EQ(Outcome(run("db", Within("{insert: 'dropped', documents: [{_id: 2}]}", 'a', 1))), "ok");
  ASSERT_EQ(Outcome(run("admin", Within("{prepareTransaction: 1}", 'a', 1))), "ok");
  ASSERT_EQ(Outcome(run("db", "{drop: 'dropped'}")), "ok");

  EXPECT_EQ(Outcome(run("admin", Within("{commitTransaction: 1}", 'a', 1))), "ok");
  EXPECT_EQ(batch("db", "{find: 'kept'}"), "[ { _id: 1 }, { _id: 2 } ]");
  EXPECT_EQ(batch("db", "{listCollections: 1, nameOnly: true}"), "[ { name: \"kept\", type: \"collection\" } ]");
}

// Neither its lifetime limit, nor a step-down, nor the end of its session, nor a newer transaction on the session
// ends a prepared transaction: it still holds its document and commits. An abort lets it go.
TEST(PreparedTransactionEnds, OnlyByItsCommitOrAbort) {
  base::FakeClock clock;
  StartOptions o = ReplSet();
  o.server.clock = &clock;
  o.server.transactionLifetimeLimitSeconds = 30;
  auto rs = StartSet(3, std::move(o));
  ASSERT_TRUE(rs);
  auto primary = [&] { return std::make_unique<RawClient>(rs->member(rs->primaryIndex()).port()); };

  struct Case {
    const char* what;
    std::function<void(RawClient&, char tag)> attempt;
  };
  const std::vector<Case> cases = {
      {"its lifetime limit passes", [&](RawClient&, char) { clock.Advance(std::chrono::seconds(31)); }},
      {"its session ends",
       [&](RawClient& c, char tag) {
         const std::string end = std::string("{endSessions: [{id: UUID('0000000000000000000000000000000") + tag + "')}]}";
         EXPECT_EQ(Outcome(RunText(c, "admin", end)), "ok");
       }},
      {"a newer transaction on its session",
       [&](RawClient& c, char tag) {
         EXPECT_EQ(Outcome(RunText(c, "db", Within("{insert: 'c', documents: [{_id: 99}]}", tag, 2, true))),
                   "error 267");
         EXPECT_EQ(Outcome(RunText(c, "db", AsRetryable("{insert: 'c', documents: [{_id: 99}]}", tag, 3))),
                   "error 267");
       }},
      {"the primary steps down",
       [&](RawClient& c, char) {
         EXPECT_EQ(Outcome(RunText(c, "admin", "{replSetStepDown: 60}")), "ok");
       }},
  };
  char tag = '1';
  int id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++tag;
    ++id;
    const std::string insert = "{insert: 'c', documents: [{_id: " + std::to_string(id) + "}]}";
    auto c = primary();
    ASSERT_EQ(Outcome(RunText(*c, "db", Within(insert, tag, 1, true))), "ok");
    ASSERT_EQ(Outcome(RunText(*c, "admin", Within("{prepareTransaction: 1}", tag, 1))), "ok");
    k.attempt(*c, tag);
    c = primary();
    EXPECT_EQ(rs->backend().sessions.openTransactions(), 1u);
    EXPECT_EQ(Outcome(RunText(*c, "db", insert)), "write error 112");
    EXPECT_EQ(Outcome(RunText(*c, "admin", Within("{commitTransaction: 1}", tag, 1))), "ok");
    EXPECT_EQ(RenderAt(RunText(*c, "db", "{count: 'c'}"), "n"), std::to_string(id));
  }

  auto c = primary();
  ASSERT_EQ(Outcome(RunText(*c, "db", Within("{insert: 'c', documents: [{_id: 50}]}", 'f', 1, true))), "ok");
  ASSERT_EQ(Outcome(RunText(*c, "admin", Within("{prepareTransaction: 1}", 'f', 1))), "ok");
  EXPECT_EQ(Outcome(RunText(*c, "admin", Within("{abortTransaction: 1}", 'f', 1))), "ok");
  EXPECT_EQ(rs->backend().sessions.openTransactions(), 0u);
  EXPECT_EQ(Outcome(RunText(*c, "db", "{insert: 'c', documents: [{_id: 50, by: 'other'}]}")), "ok");
  EXPECT_EQ(Outcome(RunText(*c, "admin", Within("{commitTransaction: 1}", 'f', 1))), "error 251");
}

}  // namespace
}  // namespace quarnsim::testing

// Sessions and the transaction retry loop against a quarnsim replica set on loopback: commit and abort through
// WithTransaction, the retries on transient and unknown-commit-result failures within the time budget (on a
// fake clock), transactions that send nothing, and the session misuse that is refused.
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "quarn-driver/quarn/change_stream.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/index_view.h"
#include "tests/quarn-driver/quarn/client/replset_fixture.h"

namespace quarn {
namespace {

using bson::primitive::A;
using bson::primitive::D;

using testing::bg;

// Adds short helpers for the bank.accounts collection. The base constructor has already started
// the server and connected when this constructor inserts the seed document, so every count() in
// these tests includes one document that the test did not write. The insert is checked with EXPECT
// because ASSERT macros cannot be used in a constructor.
struct transactionFixture : testing::replicaSetFixture {
  transactionFixture() {
    // The collection exists before any transaction writes to it.
    EXPECT_FALSE(coll().InsertOne(bg, D{{"_id", "seed"}}).Err);
  }
  Collection coll() const { return client->Database("bank").Collection("accounts"); }
  void fail(const std::string& command, D data, int n) { failCommand(command, std::move(data), n); }
  // Counts since the fixture was built, over all members, and includes commands that a fail point
  // answered with an error. The number is never reset here, so tests either expect a running total
  // or compare with a value taken beforehand.
  size_t sent(const std::string& command) { return received(command).size(); }
  int64_t count() const { return coll().CountDocuments(bg, D{}).value(); }
};

using testing::BytesOf;

// Builds a server-style error in the client, so a callback can trigger the retry loop through the
// label without any command failing on the server.
base::Error labelled(const std::string& label, int32_t code = 112) {
  auto e = std::make_shared<CommandError>();
  e->Code = code;
  e->Msg = "conflict";
  e->Labels = {label};
  return base::Error(std::move(e));
}

TEST(WithTransaction, CommitsAbortsAndRetries) {
  transactionFixture f;
  // One session serves all the scenarios in this test, so each also shows that the previous
  // outcome left the session able to start a new transaction.
  std::shared_ptr<Session> s = f.client->StartSession().value();

  // Commit: the callback's writes become visible and its value comes back.
  int calls = 0;
  TransactionOutcome ok = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    ++calls;
    // Passing sctx is what puts the insert inside the transaction. The error is handed back
    // unchanged because its labels decide whether the loop runs the callback again.
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "a"}}); r.Err) return {{}, r.Err};
    return {std::string("done"), nullptr};
  });
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(std::any_cast<std::string>(ok.Value), "done");
  // The seed plus "a".
  EXPECT_EQ(f.count(), 2);
  EXPECT_EQ(f.sent("commitTransaction"), 1u);

  // A callback error aborts: nothing it wrote stays.
  TransactionOutcome failed = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    (void)f.coll().InsertOne(sctx, D{{"_id", "b"}});
    // The error carries no label, so it ends the loop after one run. The value travels with it to
    // show that an error does not by itself discard the result.
    return {int32_t(7), base::NewError("callback gave up")};
  });
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.Message(), "callback gave up");
  EXPECT_EQ(std::any_cast<int32_t>(failed.Value), 7) << "a callback error before the time budget keeps its value";
  EXPECT_EQ(f.sent("abortTransaction"), 1u);
  EXPECT_EQ(f.count(), 2);

  // Transient write conflicts: the whole transaction runs again.
  f.fail("insert", D{{"errorCode", int32_t(112)}, {"errorLabels", A{"TransientTransactionError"}}}, 2);
  calls = 0;
  TransactionOutcome retried = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    ++calls;
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "c"}}); r.Err) return {{}, r.Err};
    return {true, nullptr};
  });
  ASSERT_FALSE(retried.Err) << retried.Err.Message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(f.count(), 3);

  // An unknown commit result: the commit alone is sent again, with a majority write concern.
  const size_t commitsBefore = f.sent("commitTransaction");
  f.fail("commitTransaction", D{{"errorCode", int32_t(64)}, {"errorLabels", A{"UnknownTransactionCommitResult"}}}, 1);
  calls = 0;
  TransactionOutcome recommitted = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    ++calls;
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "d"}}); r.Err) return {{}, r.Err};
    return {true, nullptr};
  });
  ASSERT_FALSE(recommitted.Err) << recommitted.Err.Message();
  EXPECT_EQ(calls, 1);
  std::vector<quarnsim::server::ReceivedCommand> commits = f.received("commitTransaction");
  ASSERT_EQ(commits.size(), commitsBefore + 2);
  // The fixture starts a single member by default, so the received list is in that member's own
  // order and back() is the latest commit. The document only views the bytes, so commits has to
  // stay alive while it is read.
  bsoncore::Document second(bsoncore::ByteView(commits.back().body.data(), commits.back().body.size()));
  base::Result<bsoncore::Value> w = second.LookupErr("writeConcern", "w");
  ASSERT_TRUE(w.ok()) << second.String();
  EXPECT_EQ(w->StringValueOK(), std::optional<std::string>("majority"));
  bsoncore::Document first(bsoncore::ByteView(commits[commits.size() - 2].body.data(), commits[commits.size() - 2].body.size()));
  EXPECT_FALSE(first.LookupErr("writeConcern", "w").ok()) << "only the repeated commit asks for a majority";

  // The same label on a time-limit failure is returned at once.
  const size_t commitsNow = f.sent("commitTransaction");
  f.fail("commitTransaction", D{{"errorCode", int32_t(50)}, {"errorLabels", A{"UnknownTransactionCommitResult"}}}, 1);
  TransactionOutcome expired = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "e"}}); r.Err) return {{}, r.Err};
    return {true, nullptr};
  });
  ASSERT_TRUE(expired.Err);
  // The server's code survives the retry loop, so a caller can still tell this failure from other
  // commit errors.
  EXPECT_EQ(base::As<CommandError>(expired.Err)->Code, 50);
  EXPECT_EQ(f.sent("commitTransaction"), commitsNow + 1);

  // A commit failing with a transient error restarts the callback.
  f.fail("commitTransaction", D{{"errorCode", int32_t(251)}, {"errorLabels", A{"TransientTransactionError"}}}, 1);
  calls = 0;
  TransactionOutcome restarted = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    ++calls;
    // The id carries the attempt number: the first run inserts "f1" and the second "f2", so the
    // rerun cannot hit a duplicate key whatever became of the first transaction.
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "f" + std::to_string(calls)}}); r.Err) return {{}, r.Err};
    return {true, nullptr};
  });
  ASSERT_FALSE(restarted.Err) << restarted.Err.Message();
  EXPECT_EQ(calls, 2);
  s->EndSession(bg);
}

TEST(WithTransaction, TimeBudgetOnAnInjectedClock) {
  transactionFixture f;
  std::shared_ptr<Session> s = f.client->StartSession().value();
  base::FakeClock clock;
  // The loop takes its time from the clock in the context, so Advance alone moves the budget and
  // the test does not wait. The clock is declared before the context that refers to it.
  const base::Context ctx = base::Context::Background(clock);

  // A transient failure is retried until 120 seconds have passed since the call, then returned without value.
  struct tc {
    base::Duration perAttempt;
    int wantCalls;
  };
  // The elapsed time is checked after each failure. At 59 seconds per attempt the checks see 59,
  // 118 and 177, so the third call is the last. At 60 they see 60 and 120, and reaching exactly
  // 120 already stops the loop. At 121 the first failure is final.
  for (const tc& t :
       {tc{std::chrono::seconds(59), 3}, tc{std::chrono::seconds(60), 2}, tc{std::chrono::seconds(121), 1}}) {
    int calls = 0;
    TransactionOutcome out = s->WithTransaction(ctx, [&](SessionContext&) -> TransactionOutcome {
      ++calls;
      // The clock is not reset between cases: the second one starts at 177 seconds and still gets
      // two calls, which shows that the budget is counted from each WithTransaction call.
      clock.Advance(t.perAttempt);
      return {int32_t(1), labelled("TransientTransactionError")};
    });
    EXPECT_EQ(calls, t.wantCalls) << "per attempt " << t.perAttempt.count();
    ASSERT_TRUE(out.Err);
    EXPECT_FALSE(out.Value.has_value()) << "after the budget the callback's value is dropped";
  }

  // A commit with an unknown result is retried only within the budget; then the value and the error return.
  f.fail("commitTransaction", D{{"errorCode", int32_t(64)}, {"errorLabels", A{"UnknownTransactionCommitResult"}}}, 100);
  const size_t before = f.sent("commitTransaction");
  TransactionOutcome late = s->WithTransaction(ctx, [&](SessionContext& sctx) -> TransactionOutcome {
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "late"}}); r.Err) return {{}, r.Err};
    // Uses up the whole budget before the first commit. The commit is still sent once, because the
    // budget governs repeats and not the first try.
    clock.Advance(std::chrono::seconds(120));
    return {std::string("v"), nullptr};
  });
  ASSERT_TRUE(late.Err);
  // Unlike a transient callback failure past the budget, the value is kept here: the callback
  // succeeded and only the outcome of the commit is in doubt.
  EXPECT_EQ(std::any_cast<std::string>(late.Value), "v");
  EXPECT_EQ(f.sent("commitTransaction"), before + 1);
  s->EndSession(bg);
}

TEST(WithTransaction, CallbackEndsOrContextCancels) {
  transactionFixture f;
  std::shared_ptr<Session> s = f.client->StartSession().value();

  // The callback commits itself: no second commit.
  TransactionOutcome own = s->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    (void)f.coll().InsertOne(sctx, D{{"_id", "own"}});
    // The session context acts as both the session and the context, so it is passed to its own
    // method. WithTransaction then has to notice that the transaction is over and return the
    // callback's value.
    if (base::Status st = sctx.CommitTransaction(sctx); !st.ok()) return {{}, st.error()};
    return {int32_t(3), nullptr};
  });
  ASSERT_FALSE(own.Err) << own.Err.Message();
  EXPECT_EQ(std::any_cast<int32_t>(own.Value), 3);
  EXPECT_EQ(f.sent("commitTransaction"), 1u);

  // The caller's context ends during a successful callback: abort (under a live context), no commit.
  base::CancelableContext cc = base::WithCancel(bg);
  TransactionOutcome cancelled = s->WithTransaction(cc.ctx, [&](SessionContext& sctx) -> TransactionOutcome {
    (void)f.coll().InsertOne(sctx, D{{"_id", "gone"}});
    // The cancel comes after the insert, so the server already has an open transaction. An abort
    // sent under the cancelled context could not get through, which would leave that transaction
    // open.
    cc.cancel();
    return {int32_t(4), nullptr};
  });
  EXPECT_TRUE(base::Is(cancelled.Err, base::ContextCanceled()));
  EXPECT_FALSE(cancelled.Value.has_value());
  // Still the one commit from the scenario above, as the counts are cumulative.
  EXPECT_EQ(f.sent("commitTransaction"), 1u);
  EXPECT_EQ(f.sent("abortTransaction"), 1u);
  // The seed plus "own"; "gone" was rolled back by the abort.
  EXPECT_EQ(f.count(), 2);
  s->EndSession(bg);
}

TEST(Session, TransactionsThatSendNothingAndMisuse) {
  transactionFixture f;
  std::shared_ptr<Session> s = f.client->StartSession().value();
  // Starting a transaction only changes the state of the session in the client. The server learns
  // of it with the first operation, so the transitions below can all be checked without any
  // traffic.
  ASSERT_TRUE(s->StartTransaction().ok());
  base::Status again = s->StartTransaction();
  EXPECT_TRUE(base::Is(again.error(), driver::session::ErrTransactInProgress()));
  ASSERT_TRUE(s->CommitTransaction(bg).ok());
  ASSERT_TRUE(s->CommitTransaction(bg).ok()) << "a committed transaction commits again";
  EXPECT_TRUE(base::Is(s->AbortTransaction(bg).error(), driver::session::ErrAbortAfterCommit()));
  EXPECT_EQ(f.sent("commitTransaction"), 0u) << "nothing was sent, so nothing is committed on a server";

  // A committed transaction does not block the next one: starting again clears the committed
  // state, and with it the rule that an abort after a commit is refused.
  ASSERT_TRUE(s->StartTransaction().ok());
  ASSERT_TRUE(s->AbortTransaction(bg).ok());
  EXPECT_TRUE(base::Is(s->AbortTransaction(bg).error(), driver::session::ErrAbortTwice()));
  EXPECT_TRUE(base::Is(s->CommitTransaction(bg).error(), driver::session::ErrCommitAfterAbort()));
  ASSERT_TRUE(s->StartTransaction().ok());
  // Ends the session while a transaction is still in progress. Had that transaction sent an
  // operation, an abort would be due here.
  s->EndSession(bg);
  EXPECT_EQ(f.sent("abortTransaction"), 0u) << "ending a transaction that sent nothing sends no abort";

  // Operation times only move forward: seconds first, then the increment.
  std::shared_ptr<Session> t = f.client->StartSession().value();
  using TS = driver::session::Timestamp;
  struct step {
    TS give;
    TS want;
  };
  // The steps run in order on one session, so each expected value depends on those before it. {10,
  // 4} is ignored after {10, 5}; {9, 99} loses to {10, 6} because the seconds are compared first;
  // {11, 0} wins despite its smaller increment.
  for (const step& st : {step{{10, 5}, {10, 5}}, step{{10, 5}, {10, 5}}, step{{10, 4}, {10, 5}}, step{{10, 6}, {10, 6}},
                         step{{9, 99}, {10, 6}}, step{{11, 0}, {11, 0}}}) {
    ASSERT_TRUE(t->AdvanceOperationTime(st.give).ok());
    EXPECT_EQ(t->OperationTime()->T, st.want.T);
    EXPECT_EQ(t->OperationTime()->I, st.want.I);
  }
  t->EndSession(bg);
  EXPECT_TRUE(base::Is(t->AdvanceOperationTime(TS{12, 0}).error(), driver::session::ErrSessionEnded()));

  // A session of another client is refused by every operation; some other Session value means none.
  transactionFixture other;
  std::shared_ptr<Session> foreign = other.client->StartSession().value();
  SessionContext foreignCtx = NewSessionContext(bg, foreign);
  EXPECT_TRUE(base::Is(f.coll().InsertOne(foreignCtx, D{{"_id", "x"}}).Err, ErrWrongClient()));
  // The transaction belongs to the session's own client and starts normally; it is the insert
  // through the other client's collection that is refused. That error has no retry label, so the
  // loop returns it at once.
  TransactionOutcome wrong = foreign->WithTransaction(bg, [&](SessionContext& sctx) -> TransactionOutcome {
    auto r = f.coll().InsertOne(sctx, D{{"_id", "y"}});
    return {{}, r.Err};
  });
  EXPECT_TRUE(base::Is(wrong.Err, ErrWrongClient()));
  foreign->EndSession(bg);
  // Ending a session does not detach it from the context: the lookup still returns the same
  // object.
  EXPECT_EQ(SessionFromContext(foreignCtx), foreign);
  EXPECT_EQ(sessionFromContext(bg), nullptr);

  // UseSession runs the callback in a session it ends afterwards, and returns the callback's error.
  std::shared_ptr<Session> used;
  // The id is copied out during the callback, because the session's bytes are only viewed and the
  // session ends before the comparison.
  std::vector<uint8_t> usedID;
  base::Status st = f.client->UseSession(bg, [&](SessionContext& sctx) -> base::Status {
    // Keeping the shared pointer past the callback lets the test ask the session afterwards
    // whether it was ended.
    used = SessionFromContext(sctx);
    usedID = BytesOf(sctx.ID().bytes());
    if (auto r = f.coll().InsertOne(sctx, D{{"_id", "u"}}); r.Err) return r.Err;
    return base::NewError("callback result");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "callback result");
  ASSERT_NE(used, nullptr);
  EXPECT_TRUE(base::Is(used->AdvanceOperationTime(TS{1, 1}).error(), driver::session::ErrSessionEnded()));
  std::vector<quarnsim::server::ReceivedCommand> inserts = f.received("insert");
  // With one member, the last recorded insert is the one from the callback. The inserts refused
  // with ErrWrongClient never reached this server.
  bsoncore::Document insert(bsoncore::ByteView(inserts.back().body.data(), inserts.back().body.size()));
  EXPECT_EQ(BytesOf(insert.Lookup("lsid").Document().bytes()), usedID) << "the insert ran in the used session";

  auto neverOpts = options::Client();
  neverOpts->ApplyURI("quarndb://127.0.0.1:1");
  // This client is built but never connected, so starting a session fails on the client's state
  // and needs no server at that address.
  auto never = Client::NewClient({neverOpts}).value();
  EXPECT_TRUE(base::Is(never->StartSession().error(), ErrClientDisconnected()));
}

// Every kind of operation in a session that has ended is refused with the session's own error and sends
// nothing: the ended session gave its server session back to the pool.
TEST(Session, EndedSessionRefusesEveryOperation) {
  transactionFixture f;
  std::shared_ptr<Session> s = f.client->StartSession().value();
  s->EndSession(bg);
  // A context can still be built from an ended session; the refusal comes only when an operation
  // uses it.
  SessionContext sctx = NewSessionContext(bg, s);
  Collection c = f.coll();
  Database db = f.client->Database("bank");
  auto insertModel = std::make_shared<InsertOneModel>();
  insertModel->Document = D{{"_id", "bulk"}};
  // Reduces a cursor result to its error. Success becomes an empty error, which then fails the
  // comparison with ErrSessionEnded, so an operation that wrongly succeeds is reported under its
  // case name.
  const auto cursorErr = [](base::Result<std::unique_ptr<Cursor>> r) { return r.ok() ? base::Error() : r.error(); };
  const auto errOf = [](const base::Status& st) { return st.ok() ? base::Error() : st.error(); };
  struct Case {
    const char* name;
    // The operations are stored and run later, so the server's record can be cleared between the
    // setup and the first of them. They capture the locals above by reference and must run within
    // this test.
    std::function<base::Error()> run;
  };
  const std::vector<Case> cases = {
      {"insert one", [&] { return c.InsertOne(sctx, D{{"_id", "a"}}).Err; }},
      {"insert many", [&] { return c.InsertMany(sctx, {D{{"_id", "b"}}, D{{"_id", "c"}}}).Err; }},
      {"update one", [&] { return c.UpdateOne(sctx, D{{"_id", "seed"}}, D{{"$set", D{{"x", 1}}}}).Err; }},
      {"update many", [&] { return c.UpdateMany(sctx, D{}, D{{"$set", D{{"x", 1}}}}).Err; }},
      {"replace one", [&] { return c.ReplaceOne(sctx, D{{"_id", "seed"}}, D{{"x", 1}}).Err; }},
      {"delete one", [&] { return c.DeleteOne(sctx, D{{"_id", "seed"}}).Err; }},
      {"delete many", [&] { return c.DeleteMany(sctx, D{}).Err; }},
      {"bulk write", [&] { return c.BulkWrite(sctx, {insertModel}).Err; }},
      {"find", [&] { return cursorErr(c.Find(sctx, D{})); }},
      {"find one", [&] { return c.FindOne(sctx, D{}).Err(); }},
      {"find one and update",
       [&] { return c.FindOneAndUpdate(sctx, D{{"_id", "seed"}}, D{{"$set", D{{"x", 1}}}}).Err(); }},
      {"aggregate", [&] { return cursorErr(c.Aggregate(sctx, A{})); }},
      {"count", [&] { return c.CountDocuments(sctx, D{}).error(); }},
      {"distinct", [&] { return c.Distinct(sctx, "x", D{}).error(); }},
      {"watch", [&] {
         // Watch returns a change stream and not a cursor, so cursorErr does not fit and the
         // result is unpacked here.
         auto r = c.Watch(sctx, A{});
         return r.ok() ? base::Error() : r.error();
       }},
      {"create index", [&] {
         IndexModel m;
         m.Keys = D{{"x", int32_t(1)}};
         auto r = c.Indexes().CreateOne(sctx, m);
         return r.ok() ? base::Error() : r.error();
       }},
      {"drop", [&] { return errOf(c.Drop(sctx)); }},
      {"run command", [&] { return db.RunCommand(sctx, D{{"ping", int32_t(1)}}).Err(); }},
      {"run command cursor", [&] { return cursorErr(db.RunCommandCursor(sctx, D{{"listCollections", 1}})); }},
      {"list collections", [&] { return cursorErr(db.ListCollections(sctx, D{})); }},
      {"start transaction", [&] { return errOf(s->StartTransaction()); }},
      {"commit", [&] { return errOf(s->CommitTransaction(bg)); }},
      {"abort", [&] { return errOf(s->AbortTransaction(bg)); }},
      {"with transaction", [&] {
         // The callback would succeed if it were run, so the expected error can only come from
         // WithTransaction itself.
         return s->WithTransaction(bg, [](SessionContext&) -> TransactionOutcome { return {}; }).Err;
       }},
  };
  // Drops the seed insert and the connection setup. What is recorded from here on comes from the
  // cases or from background monitoring.
  f.primary().record().Clear();
  for (const Case& t : cases) {
    base::Error err = t.run();
    EXPECT_TRUE(base::Is(err, driver::session::ErrSessionEnded())) << t.name << ": " << err.Message();
  }
  for (const quarnsim::server::ReceivedCommand& cmd : f.primary().record().Snapshot()) {
    // Heartbeats run every 500 ms on their own and may arrive at any moment, so the handshake
    // commands are allowed. Any other name means that a refused operation was sent. Checking the
    // primary is enough, as this fixture has one member.
    EXPECT_TRUE(cmd.name == "hello" || cmd.name == "isMaster") << cmd.name << " reached the server";
  }
}

}  // namespace
}  // namespace quarn

// Sessions under stress from their clients: the same retryable write sent twice at once, session fields a
// driver got wrong, transactions whose client went away, idle sessions, and primaries that step down.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/fake_clock.h"
#include "session_fixture.h"

namespace quarnsim::testing {
namespace {

Buffer IncA(int32_t id) {
  return Doc()
      .String("update", "c")
      .Docs("updates", {Doc()
                            .Sub("q", Doc().Int32("_id", id).Build())
                            .Sub("u", Doc().Sub("$inc", Doc().Int32("a", 1).Build()).Build())
                            .Build()})
      .Build();
}

int32_t ValueOfA(RawClient& c, int32_t id) {
  auto r = c.Command("db", Doc().String("find", "c").Sub("filter", Doc().Int32("_id", id).Build()).Build());
  if (!r) return -1;
  auto batch = Field(*r, "cursor").Document().Lookup("firstBatch").Array().Values();
  if (!batch.ok() || batch->size() != 1) return -1;
  return (*batch)[0].Document().Lookup("a").Int32();
}

int64_t Count(RawClient& c, std::string_view coll = "c") {
  auto r = c.Command("db", Doc().String("count", coll).Build());
  return r ? Field(*r, "n").AsInt64() : -1;
}

// The reply without its clock fields, which tell apart replies that are otherwise the same answer.
std::string Answer(const Reply& r) {
  std::string out;
  for (const std::string& key : r.keys()) {
    if (key == "$clusterTime" || key == "operationTime") continue;
    out += key + "=" + r.document().Lookup(key).String() + ";";
  }
  return out;
}

// Two connections send the same retryable write before either reads its reply, while the data is locked
// so that both are inside the server at once: it runs once, and both get the first answer.
TEST(RetryableWrite, TheSameWriteSentTwiceAtOnceRunsOnce) {
  struct Case {
    const char* what;
    Buffer write;
    int32_t wantA;      // document 1's `a` afterwards (-1: the document is gone)
    int64_t wantCount;  // documents afterwards
  };
  const std::vector<Case> cases = {
      {"update with $inc", IncA(1), 1, 1},
      {"insert", InsertDoc("c", 2).Build(), 0, 2},
      {"delete", Doc()
                     .String("delete", "c")
                     .Docs("deletes", {Doc().Sub("q", Doc().Int32("_id", 1).Build()).Int32("limit", 1).Build()})
                     .Build(),
       -1, 0},
      {"findAndModify with $inc", Doc()
                                      .String("findAndModify", "c")
                                      .Sub("query", Doc().Int32("_id", 1).Build())
                                      .Sub("update", Doc().Sub("$inc", Doc().Int32("a", 1).Build()).Build())
                                      .Build(),
       1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto sim = StartSim(ReplSet());
    ASSERT_TRUE(sim);
    RawClient a(sim->port());
    RawClient b(sim->port());
    ASSERT_TRUE(a.Command("db", InsertDoc("c", 1).Build()));
    Session s{Lsid('x'), 5};
    // Splices the session fields into the write.
    bsoncore::Document w(k.write);
    Doc d;
    auto elements = w.Elements();
    ASSERT_TRUE(elements.ok());
    for (const auto& e : *elements) d.Raw(e.Key(), e.Value().Type, Buffer(e.Value().Data.begin(), e.Value().Data.end()));
    const Buffer body = s.Retryable(std::move(d));
    const Buffer retryable = WithDb(body, "db");

    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
      sim->backend().engine.Write([&](storage::Writer&) {
        held.set_value();
        release.get_future().wait();
        return 0;
      });
    });
    held.get_future().wait();
    ASSERT_TRUE(a.Send(RawClient::Msg(1, retryable)));
    ASSERT_TRUE(b.Send(RawClient::Msg(2, retryable)));
    const std::string name = bsoncore::Document(k.write).Index(0).Key();
    ASSERT_TRUE(Received(*sim, name, 2));
    release.set_value();
    holder.join();
    auto ra = a.Read();
    auto rb = b.Read();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(Ok(*ra), 1.0) << Str(*ra, "errmsg");
    EXPECT_EQ(Answer(*ra), Answer(*rb));
    EXPECT_FALSE(ra->document().LookupErr("writeErrors").ok()) << ra->document().String();
    EXPECT_EQ(ValueOfA(a, 1), k.wantA);
    EXPECT_EQ(Count(a), k.wantCount);
    // A later retry still gets that answer.
    auto again = a.Command("db", body);
    ASSERT_TRUE(again);
    EXPECT_EQ(Answer(*again), Answer(*ra));
  }
}

// Session fields a driver got wrong are refused before anything runs, instead of running the command
// outside any session.
TEST(Session, WrongTypedOrIncompleteSessionFieldsAreRefused) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  const Buffer lsid = Lsid('f');
  struct Case {
    const char* what;
    Buffer cmd;
    int32_t code;
    std::string errmsg;
  };
  const std::vector<Case> cases = {
      {"a transaction without a number",
       InsertDoc("c", 1).Sub("lsid", lsid).Bool("autocommit", false).Bool("startTransaction", true).Build(), 72,
       "'autocommit' field requires a transaction number to also be specified"},
      {"startTransaction without autocommit",
       InsertDoc("c", 1).Sub("lsid", lsid).Int64("txnNumber", 1).Bool("startTransaction", true).Build(), 72,
       "'startTransaction' field requires 'autocommit' field to also be specified"},
      {"startTransaction false",
       InsertDoc("c", 1)
           .Sub("lsid", lsid)
           .Int64("txnNumber", 1)
           .Bool("autocommit", false)
           .Bool("startTransaction", false)
           .Build(),
       72, "Specifying startTransaction=false is not allowed."},
      {"autocommit as a string",
       InsertDoc("c", 1).Sub("lsid", lsid).Int64("txnNumber", 1).String("autocommit", "false").Build(), 14,
       "BSON field 'OperationSessionInfoFromClient.autocommit' is the wrong type 'string', expected type 'bool'"},
      {"txnNumber as a string", InsertDoc("c", 1).Sub("lsid", lsid).String("txnNumber", "1").Build(), 14,
       "BSON field 'OperationSessionInfoFromClient.txnNumber' is the wrong type 'string', expected type 'long'"},
      {"lsid as a string", InsertDoc("c", 1).String("lsid", "abc").Int64("txnNumber", 1).Build(), 14,
       "BSON field 'OperationSessionInfoFromClient.lsid' is the wrong type 'string', expected type 'object'"},
      {"lsid without its id", InsertDoc("c", 1).Sub("lsid", Doc().Build()).Build(), 40414,
       "BSON field 'LogicalSessionFromClient.id' is missing but a required field"},
      {"a transaction number without a session", InsertDoc("c", 1).Int64("txnNumber", 1).Build(), 72,
       "Transaction number requires a session ID to also be specified"},
      {"a commit with autocommit as a number",
       Doc().Int32("commitTransaction", 1).Sub("lsid", lsid).Int64("txnNumber", 1).Int32("autocommit", 0).Build(), 14,
       "BSON field 'OperationSessionInfoFromClient.autocommit' is the wrong type 'int', expected type 'bool'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Command(bsoncore::Document(k.cmd).Index(0).Key() == "commitTransaction" ? "admin" : "db", k.cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), k.code);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
  }
  // None of them wrote anything.
  EXPECT_EQ(Count(c), 0);
}

StartOptions WithClock(base::FakeClock& clock) {
  StartOptions o = ReplSet();
  o.server.clock = &clock;
  return o;
}

// A transaction whose client went away holds its documents only until its lifetime limit: then it is
// aborted, another transaction may write them, and a late commit of the abandoned one is refused.
TEST(Transaction, AnAbandonedTransactionEndsAtItsLifetimeLimit) {
  base::FakeClock clock;
  StartOptions o = WithClock(clock);
  o.server.transactionLifetimeLimitSeconds = 30;
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(c.Command("db", InsertDoc("c", 1).Build()));
  Session abandoned{Lsid('a'), 1};
  auto w = c.Command("db", abandoned.InTxn(SetA(1, 10), true));
  ASSERT_TRUE(w);
  ASSERT_EQ(Ok(*w), 1.0) << Str(*w, "errmsg");

  Session other{Lsid('o'), 1};
  auto blocked = c.Command("db", other.InTxn(SetA(1, 20), true));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(Code(*blocked), 112);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(sim->backend().sessions.openTransactions(), 1u);
  Session stillBlocked{Lsid('o'), 2};
  auto again = c.Command("db", stillBlocked.InTxn(SetA(1, 20), true));
  ASSERT_TRUE(again);
  EXPECT_EQ(Code(*again), 112);

  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(sim->backend().sessions.openTransactions(), 0u);
  Session after{Lsid('o'), 3};
  auto free = c.Command("db", after.InTxn(SetA(1, 30), true));
  ASSERT_TRUE(free);
  ASSERT_EQ(Ok(*free), 1.0) << Str(*free, "errmsg");
  auto commit = c.Command("admin", after.Commit());
  ASSERT_TRUE(commit);
  ASSERT_EQ(Ok(*commit), 1.0) << Str(*commit, "errmsg");

  auto late = c.Command("admin", abandoned.Commit());
  ASSERT_TRUE(late);
  EXPECT_EQ(Code(*late), 251);
  EXPECT_EQ(Labels(*late), std::vector<std::string>{"TransientTransactionError"});
  EXPECT_EQ(ValueOfA(c, 1), 30);
}

// However a transaction ends, its snapshot goes with it.
TEST(Transaction, EveryWayATransactionEndsLetsGoOfItsSnapshot) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(c.Command("db", InsertDoc("c", 1).Build()));
  auto& sessions = sim->backend().sessions;
  Session holder{Lsid('h'), 1};
  ASSERT_TRUE(c.Command("db", holder.InTxn(SetA(1, 1), true)));
  ASSERT_EQ(sessions.openTransactions(), 1u);

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Buffer>> commands;  // (database, command) after the start
  };
  Session s{Lsid('s'), 1};
  const std::vector<Case> cases = {
      {"a write conflict", {{"db", s.InTxn(SetA(1, 2), true)}}},
      {"abortTransaction", {{"db", Session{s.lsid, 2}.InTxn(InsertDoc("c", 2), true)}, {"admin", Session{s.lsid, 2}.Abort()}}},
      {"a newer transaction on the session",
       {{"db", Session{s.lsid, 3}.InTxn(InsertDoc("c", 3), true)}, {"db", Session{s.lsid, 4}.Retryable(InsertDoc("c", 4))}}},
      {"endSessions",
       {{"db", Session{s.lsid, 5}.InTxn(InsertDoc("c", 5), true)}, {"admin", Doc().Docs("endSessions", {s.lsid}).Build()}}},
      {"a commit", {{"db", Session{s.lsid, 6}.InTxn(InsertDoc("c", 6), true)}, {"admin", Session{s.lsid, 6}.Commit()}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& [db, cmd] : k.commands) ASSERT_TRUE(c.Command(db, cmd));
    EXPECT_EQ(sessions.openTransactions(), 1u);  // the holder's alone
  }
  ASSERT_TRUE(c.Command("admin", holder.Abort()));
  EXPECT_EQ(sessions.openTransactions(), 0u);
}

// An idle session is forgotten after the session time-out (with its open transaction); past the most
// sessions kept, new ones are refused instead of slowing every command down.
TEST(Session, IdleSessionsExpireAndNewOnesPastTheLimitAreRefused) {
  base::FakeClock clock;
  StartOptions o = WithClock(clock);
  o.server.logicalSessionTimeoutMinutes = 30;
  o.server.maxSessions = 3;
  auto sim = StartSim(std::move(o));
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  auto& sessions = sim->backend().sessions;
  Session open{Lsid('1'), 1};
  ASSERT_TRUE(c.Command("db", open.InTxn(InsertDoc("c", 1), true)));
  clock.Advance(std::chrono::minutes(10));
  Session retried{Lsid('2'), 1};
  ASSERT_TRUE(c.Command("db", retried.Retryable(InsertDoc("c", 2))));
  Session third{Lsid('3'), 1};
  ASSERT_TRUE(c.Command("db", third.Retryable(InsertDoc("c", 3))));
  ASSERT_EQ(sessions.size(), 3u);

  Session fourth{Lsid('4'), 1};
  auto refused = c.Command("db", fourth.Retryable(InsertDoc("c", 4)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(Code(*refused), 261);
  EXPECT_EQ(Str(*refused, "codeName"), "TooManyLogicalSessions");
  EXPECT_EQ(Count(c), 2);

  // The first session has been idle for the time-out: it goes, and with it its transaction.
  clock.Advance(std::chrono::minutes(20));
  auto admitted = c.Command("db", fourth.Retryable(InsertDoc("c", 4)));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(Ok(*admitted), 1.0) << Str(*admitted, "errmsg");
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions.openTransactions(), 0u);
  // The second session was used within the time-out: its retry is still answered from its first run.
  auto retry = c.Command("db", retried.Retryable(InsertDoc("c", 2)));
  ASSERT_TRUE(retry);
  EXPECT_FALSE(retry->document().LookupErr("writeErrors").ok());
  EXPECT_EQ(Count(c), 3);
}

// A primary that steps down aborts its open transactions: a commit sent to the new primary fails as it
// would against a real set, and nothing of the transaction is applied.
TEST(Transaction, AStepDownAbortsOpenTransactions) {
  auto rs = StartSet(3);
  ASSERT_TRUE(rs);
  RawClient m0(rs->member(0).port());
  RawClient m1(rs->member(1).port());
  ASSERT_TRUE(m0.Command("db", InsertDoc("c", 1).Build()));
  Session s{Lsid('d'), 1};
  auto w = m0.Command("db", s.InTxn(SetA(1, 5), true));
  ASSERT_TRUE(w);
  ASSERT_EQ(Ok(*w), 1.0) << Str(*w, "errmsg");
  auto step = m0.Command("admin", Doc().Int32("replSetStepDown", 60).Build());
  ASSERT_TRUE(step);
  ASSERT_EQ(Ok(*step), 1.0) << Str(*step, "errmsg");
  EXPECT_EQ(rs->backend().sessions.openTransactions(), 0u);

  auto commit = m1.Command("admin", s.Commit());
  ASSERT_TRUE(commit);
  EXPECT_EQ(Code(*commit), 251);
  EXPECT_EQ(Labels(*commit), std::vector<std::string>{"TransientTransactionError"});
  EXPECT_EQ(ValueOfA(m1, 1), 0);
  // A transaction started on the new primary is not touched by a step-down that came before it.
  Session next{s.lsid, 2};
  auto again = m1.Command("db", next.InTxn(SetA(1, 6), true));
  ASSERT_TRUE(again);
  ASSERT_EQ(Ok(*again), 1.0) << Str(*again, "errmsg");
  auto done = m1.Command("admin", next.Commit());
  ASSERT_TRUE(done);
  EXPECT_EQ(Ok(*done), 1.0) << Str(*done, "errmsg");
  EXPECT_EQ(ValueOfA(m1, 1), 6);
}

}  // namespace
}  // namespace quarnsim::testing

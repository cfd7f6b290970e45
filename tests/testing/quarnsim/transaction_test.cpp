#include <gtest/gtest.h>

#include "session_fixture.h"

namespace quarnsim::testing {
namespace {

// A change stream over the client's database "db"; its cursor id, 0 when it did not open.
int64_t OpenChangeStream(RawClient& a) {
  auto open = a.Command("db", Doc()
                                  .Int32("aggregate", 1)
                                  .Docs("pipeline", {Doc().Sub("$changeStream", Doc().Build()).Build()})
                                  .Sub("cursor", Doc().Build())
                                  .Build());
  if (!open || Ok(*open) != 1.0) return 0;
  return Field(*open, "cursor").Document().Lookup("id").Int64();
}

// Runs the statements as s's transaction and commits it.
::testing::AssertionResult RunAndCommit(RawClient& a, const Session& s, const std::vector<Buffer>& statements) {
  for (size_t k = 0; k < statements.size(); ++k) {
    auto r = a.Command("db", statements[k]);
    if (!r || Ok(*r) != 1.0) return ::testing::AssertionFailure() << "statement " << k << ": " << (r ? Str(*r, "errmsg") : "");
  }
  auto commit = a.Command("admin", s.Commit());
  if (!commit || Ok(*commit) != 1.0) return ::testing::AssertionFailure() << "commit: " << (commit ? Str(*commit, "errmsg") : "");
  return ::testing::AssertionSuccess();
}

TEST(Transaction, WritesStayInvisibleUntilCommitAndCommitRetriesAreAnsweredAlike) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient a(sim->port());
  RawClient b(sim->port());
  ASSERT_TRUE(a.Command("db", InsertDoc("c", 1).Build()));
  Session s{Lsid('a'), 1};
  auto w = a.Command("db", s.InTxn(InsertDoc("c", 2), true));
  ASSERT_TRUE(w);
  ASSERT_EQ(Ok(*w), 1.0) << Str(*w, "errmsg");
  auto created = a.Command("db", s.InTxn(InsertDoc("fresh", 1)));  // a collection made inside the transaction
  ASSERT_TRUE(created);
  ASSERT_EQ(Ok(*created), 1.0) << Str(*created, "errmsg");
  // A non-transaction write after the snapshot is not seen inside it.
  ASSERT_TRUE(b.Command("db", InsertDoc("c", 3).Build()));

  EXPECT_EQ(Ids(a, s.InTxn(Doc().String("find", "c"))), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Ids(b, Doc().String("find", "c").Build()), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Ids(b, Doc().String("find", "fresh").Build()), std::vector<int32_t>{});

  auto commit = a.Command("admin", s.Commit());
  ASSERT_TRUE(commit);
  ASSERT_EQ(Ok(*commit), 1.0) << Str(*commit, "errmsg");
  EXPECT_EQ(Ids(b, Doc().String("find", "c").Build()), (std::vector<int32_t>{1, 3, 2}));
  EXPECT_EQ(Ids(b, Doc().String("find", "fresh").Build()), std::vector<int32_t>{1});
  // The retried commit succeeds again and applies nothing twice.
  auto again = a.Command("admin", s.Commit());
  ASSERT_TRUE(again);
  EXPECT_EQ(Ok(*again), 1.0);
  EXPECT_EQ(Ids(b, Doc().String("find", "c").Build()), (std::vector<int32_t>{1, 3, 2}));
  // ... but the committed transaction takes no more statements and cannot be aborted.
  auto late = a.Command("admin", s.Abort());
  ASSERT_TRUE(late);
  EXPECT_EQ(Code(*late), 256);
}

TEST(Transaction, ConflictsAbortWithTransientLabels) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(c.Command("db", InsertDoc("c", 1).Build()));
  ASSERT_TRUE(c.Command("db", InsertDoc("c", 2).Build()));
  Session first{Lsid('1'), 1};
  Session second{Lsid('2'), 1};
  Session third{Lsid('3'), 1};
  auto w1 = c.Command("db", first.InTxn(SetA(1, 10), true));
  ASSERT_TRUE(w1);
  ASSERT_EQ(Ok(*w1), 1.0);

  struct Case {
    const char* what;
    Buffer cmd;
    int32_t code;
  };
  // third's snapshot is taken before the outside write to document 2.
  auto t3 = c.Command("db", third.InTxn(Doc().String("find", "c"), true));
  ASSERT_TRUE(t3);
  ASSERT_TRUE(c.Command("db", SetA(2, 99).Build()));
  const std::vector<Case> cases = {
      {"a document another open transaction wrote", second.InTxn(SetA(1, 20), true), 112},
      {"the aborted transaction's next statement", second.InTxn(Doc().String("find", "c")), 251},
      {"a document changed since the snapshot", third.InTxn(SetA(2, 30)), 112},
      {"committing the aborted transaction", third.Commit(), 251},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Command(k.what[0] == 'c' && k.what[1] == 'o' ? "admin" : "db", k.cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), k.code) << Str(*r, "errmsg");
    EXPECT_EQ(Labels(*r), std::vector<std::string>{"TransientTransactionError"});
  }
  // The first transaction carries on and commits; the others changed nothing.
  auto commit = c.Command("admin", first.Commit());
  ASSERT_TRUE(commit);
  ASSERT_EQ(Ok(*commit), 1.0) << Str(*commit, "errmsg");
  auto docs = c.Command("db", Doc().String("find", "c").Build());
  ASSERT_TRUE(docs);
  auto batch = Field(*docs, "cursor").Document().Lookup("firstBatch").Array().Values();
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].Document().Lookup("a").Int32(), 10);
  EXPECT_EQ((*batch)[1].Document().Lookup("a").Int32(), 99);

  // Aborted work is dropped; only some commands may run inside a transaction.
  Session fourth{Lsid('4'), 1};
  ASSERT_TRUE(c.Command("db", fourth.InTxn(InsertDoc("c", 7), true)));
  auto drop = c.Command("db", fourth.InTxn(Doc().String("drop", "c")));
  ASSERT_TRUE(drop);
  EXPECT_EQ(Code(*drop), 263);
  auto abort = c.Command("admin", fourth.Abort());
  ASSERT_TRUE(abort);
  EXPECT_EQ(Ok(*abort), 1.0);
  auto count = c.Command("db", Doc().String("count", "c").Build());
  ASSERT_TRUE(count);
  EXPECT_EQ(Field(*count, "n").AsInt64(), 2);
}

// A collection the transaction wrote and someone dropped meanwhile (or dropped and made again) stays as the
// drop left it: the commit is refused as a conflict instead of bringing the collection back.
TEST(Transaction, CommitIntoACollectionDroppedSinceTheSnapshotIsAConflict) {
  struct Case {
    const char* what;
    bool madeAgain;
    std::vector<int32_t> idsAfter;
  };
  const std::vector<Case> cases = {
      {"dropped", false, {}},
      {"dropped and made again", true, {9}},
  };
  char tag = 'd';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto sim = StartSim(ReplSet());
    ASSERT_TRUE(sim);
    RawClient a(sim->port());
    RawClient b(sim->port());
    ASSERT_TRUE(a.Command("db", InsertDoc("c", 1).Build()));
    Session s{Lsid(tag++), 1};
    auto w = a.Command("db", s.InTxn(InsertDoc("c", 2), true));
    ASSERT_TRUE(w);
    ASSERT_EQ(Ok(*w), 1.0) << Str(*w, "errmsg");
    auto drop = b.Command("db", Doc().String("drop", "c").Build());
    ASSERT_TRUE(drop);
    ASSERT_EQ(Ok(*drop), 1.0) << Str(*drop, "errmsg");
    if (k.madeAgain) {
      ASSERT_TRUE(b.Command("db", InsertDoc("c", 9).Build()));
    }

    auto commit = a.Command("admin", s.Commit());
    ASSERT_TRUE(commit);
    ASSERT_EQ(Ok(*commit), 0.0) << "the commit was accepted";
    EXPECT_EQ(Code(*commit), 112) << Str(*commit, "errmsg");
    EXPECT_EQ(Labels(*commit), std::vector<std::string>{"TransientTransactionError"});
    EXPECT_EQ(Ids(b, Doc().String("find", "c").Build()), k.idsAfter);
    auto list = b.Command("db", Doc().Int32("listCollections", 1).Build());
    ASSERT_TRUE(list);
    auto colls = Field(*list, "cursor").Document().Lookup("firstBatch").Array().Values();
    ASSERT_TRUE(colls.ok());
    EXPECT_EQ(colls->size(), k.madeAgain ? 1u : 0u);
  }
}

// commitTransaction and abortTransaction that name no open transaction are refused in their own words, and
// leave the open one alone.
TEST(Transaction, CommitAndAbortThatNameNoOpenTransactionAreRefused) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  Session done{Lsid('d'), 3};
  auto first = c.Command("db", done.InTxn(InsertDoc("c", 1), true));
  ASSERT_TRUE(first);
  ASSERT_EQ(Ok(*first), 1.0) << Str(*first, "errmsg");
  auto committed = c.Command("admin", done.Commit());
  ASSERT_TRUE(committed);
  ASSERT_EQ(Ok(*committed), 1.0) << Str(*committed, "errmsg");
  Session open{Lsid('o'), 2};
  auto w = c.Command("db", open.InTxn(InsertDoc("c", 2), true));
  ASSERT_TRUE(w);
  ASSERT_EQ(Ok(*w), 1.0) << Str(*w, "errmsg");

  struct Case {
    const char* what;
    Buffer cmd;
    int32_t code;
    std::string errmsg;
  };
  const std::vector<Case> cases = {
      {"commit without a session", Doc().Int32("commitTransaction", 1).Build(), 72,
       "commitTransaction must be run within a transaction"},
      {"abort without a session", Doc().Int32("abortTransaction", 1).Build(), 72,
       "abortTransaction must be run within a transaction"},
      {"commit of an older number", Session{open.lsid, 1}.Commit(), 251,
       "Transaction with { txnNumber: 1 } does not match any in-progress transactions."},
      {"abort of a newer number", Session{open.lsid, 5}.Abort(), 251,
       "Transaction with { txnNumber: 5 } does not match any in-progress transactions."},
      {"abort of a committed transaction", done.Abort(), 256, "Transaction 3 has been committed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Command("admin", k.cmd);
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(*r), k.code);
    EXPECT_EQ(Str(*r, "errmsg"), k.errmsg);
  }
  auto commit = c.Command("admin", open.Commit());
  ASSERT_TRUE(commit);
  ASSERT_EQ(Ok(*commit), 1.0) << Str(*commit, "errmsg");
  EXPECT_EQ(Ids(c, Doc().String("find", "c").Build()), (std::vector<int32_t>{1, 2}));
}

// Collection "u" with documents {_id: id, v: value} in the order given and a unique index on v.
::testing::AssertionResult MakeUnique(RawClient& c, const std::vector<std::pair<int32_t, std::string>>& docs) {
  auto index = c.Command(
      "db", Doc()
                .String("createIndexes", "u")
                .Docs("indexes", {Doc().Sub("key", Doc().Int32("v", 1).Build()).String("name", "v_1").Bool("unique", true).Build()})
                .Build());
  if (!index || Ok(*index) != 1.0) return ::testing::AssertionFailure() << "createIndexes";
  for (const auto& [id, v] : docs) {
    auto r = c.Command("db", Doc().String("insert", "u").Docs("documents", {Doc().Int32("_id", id).String("v", v).Build()}).Build());
    if (!r || Ok(*r) != 1.0 || r->document().LookupErr("writeErrors").ok()) {
      return ::testing::AssertionFailure() << "insert " << id;
    }
  }
  return ::testing::AssertionSuccess();
}

Doc SetV(int32_t id, std::string_view v) { return SetById("u", id, Doc().String("v", v).Build()); }

// "id:v" for each document of "u", in natural order.
std::vector<std::string> Values(RawClient& c) {
  std::vector<std::string> out;
  auto r = c.Command("db", Doc().String("find", "u").Build());
  if (!r || Ok(*r) != 1.0) return {"<find failed>"};
  auto batch = Field(*r, "cursor").Document().Lookup("firstBatch").Array().Values();
  if (!batch.ok()) return {"<no batch>"};
  for (const auto& d : *batch) {
    out.push_back(std::to_string(d.Document().Lookup("_id").AsInt64()) + ":" +
                  std::string(d.Document().Lookup("v").StringValue()));
  }
  return out;
}

// Each statement's unique values are checked against the transaction's own view, so values that documents of
// the transaction exchange (through a value none of them keeps) commit, whatever order the documents were
// first written in.
TEST(Transaction, DocumentsThatSwapUniqueValuesCommit) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient c(sim->port());
  ASSERT_TRUE(MakeUnique(c, {{1, "x"}, {2, "y"}, {3, "z"}}));
  Session s{Lsid('s'), 1};
  ASSERT_TRUE(RunAndCommit(c, s, {s.InTxn(SetV(1, "tmp"), true), s.InTxn(SetV(2, "x")), s.InTxn(SetV(3, "y")),
                                  s.InTxn(SetV(1, "z"))}));
  EXPECT_EQ(Values(c), (std::vector<std::string>{"1:z", "2:x", "3:y"}));

  // A document inserted, deleted and inserted again under its _id in another form (the integer 7 as a long)
  // is one document with one value, not two documents sharing it.
  Session again{Lsid('a'), 1};
  Doc insertInt, deleteInt, insertLong;
  insertInt.String("insert", "u").Docs("documents", {Doc().Int32("_id", 7).String("v", "q").Build()});
  deleteInt.String("delete", "u")
      .Docs("deletes", {Doc().Sub("q", Doc().Int32("_id", 7).Build()).Int32("limit", 1).Build()});
  insertLong.String("insert", "u").Docs("documents", {Doc().Int64("_id", 7).String("v", "q").Build()});
  ASSERT_TRUE(RunAndCommit(c, again, {again.InTxn(insertInt, true), again.InTxn(deleteInt), again.InTxn(insertLong)}));
  EXPECT_EQ(Values(c), (std::vector<std::string>{"1:z", "2:x", "3:y", "7:q"}));

  // A statement that takes a value another document of the view still holds is refused at once.
  Session t{Lsid('t'), 1};
  auto clash = c.Command("db", t.InTxn(SetV(1, "x"), true));
  ASSERT_TRUE(clash);
  ASSERT_EQ(Ok(*clash), 1.0) << Str(*clash, "errmsg");
  auto writeErrors = Field(*clash, "writeErrors").Array().Values();
  ASSERT_TRUE(writeErrors.ok());
  ASSERT_EQ(writeErrors->size(), 1u);
  EXPECT_EQ((*writeErrors)[0].Document().Lookup("code").Int32(), 11000);
}

// A unique value that a writer outside the transaction committed after the snapshot still conflicts at commit,
// and the refused commit writes none of the transaction's documents, also those it reached first.
TEST(Transaction, AUniqueValueCommittedSinceTheSnapshotIsAConflictAndNothingIsWritten) {
  struct Case {
    const char* what;
    Buffer outside;
    std::vector<std::string> after;
  };
  auto insertW = Doc().String("insert", "u").Docs("documents", {Doc().Int32("_id", 4).String("v", "w").Build()});
  const std::vector<Case> cases = {
      {"inserted", insertW.Build(), {"1:x", "2:y", "3:z", "4:w"}},
      {"updated", SetV(3, "w").Build(), {"1:x", "2:y", "3:w"}},
  };
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient a(sim->port());
  RawClient b(sim->port());
  char tag = 'a';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(a.Command("db", Doc().String("drop", "u").Build()));
    ASSERT_TRUE(MakeUnique(a, {{1, "x"}, {2, "y"}, {3, "z"}}));
    Session s{Lsid(tag++), 1};
    for (const Buffer& st : {s.InTxn(SetV(2, "q"), true), s.InTxn(SetV(1, "w"))}) {
      auto r = a.Command("db", st);
      ASSERT_TRUE(r);
      ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
      ASSERT_EQ(Field(*r, "nModified").AsInt64(), 1);
    }
    auto outside = b.Command("db", k.outside);
    ASSERT_TRUE(outside);
    ASSERT_EQ(Ok(*outside), 1.0) << Str(*outside, "errmsg");

    auto commit = a.Command("admin", s.Commit());
    ASSERT_TRUE(commit);
    ASSERT_EQ(Ok(*commit), 0.0) << "the commit was accepted";
    EXPECT_EQ(Code(*commit), 112) << Str(*commit, "errmsg");
    EXPECT_EQ(Labels(*commit), std::vector<std::string>{"TransientTransactionError"});
    EXPECT_EQ(Values(b), k.after);
  }
}

TEST(RetryableWrite, ARetryIsAnsweredWithoutWritingAgainEvenOnANewPrimary) {
  auto rs = ReplicaSetServer::Start(ReplSet(), 2);
  ASSERT_TRUE(rs.ok());
  RawClient m0((*rs)->member(0).port());
  RawClient m1((*rs)->member(1).port());
  Session s{Lsid('r'), 5};
  auto first = m0.Command("db", s.Retryable(InsertDoc("c", 1)));
  ASSERT_TRUE(first);
  ASSERT_EQ(Field(*first, "n").Int32(), 1);
  auto retry = m0.Command("db", s.Retryable(InsertDoc("c", 1)));
  ASSERT_TRUE(retry);
  EXPECT_EQ(Ok(*retry), 1.0);
  EXPECT_EQ(Field(*retry, "n").Int32(), 1);
  EXPECT_FALSE(retry->document().LookupErr("writeErrors").ok());

  // After a failover the new primary knows the write too.
  ASSERT_TRUE((*rs)->StepDown().ok());
  auto refused = m0.Command("db", s.Retryable(InsertDoc("c", 1)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(Code(*refused), 10107);
  auto elsewhere = m1.Command("db", s.Retryable(InsertDoc("c", 1)));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(Field(*elsewhere, "n").Int32(), 1);
  EXPECT_FALSE(elsewhere->document().LookupErr("writeErrors").ok());

  // A new number runs the write again (here: a duplicate key); an older one is refused.
  Session next{s.lsid, 6};
  auto dup = m1.Command("db", next.Retryable(InsertDoc("c", 1)));
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->document().LookupErr("writeErrors").ok());
  Session old{s.lsid, 4};
  auto tooOld = m1.Command("db", old.Retryable(InsertDoc("c", 2)));
  ASSERT_TRUE(tooOld);
  EXPECT_EQ(Code(*tooOld), 225);
  auto count = m1.Command("db", Doc().String("count", "c").Build());
  ASSERT_TRUE(count);
  EXPECT_EQ(Field(*count, "n").AsInt64(), 1);

  // A commit sent to a member that is no longer primary may or may not have happened elsewhere.
  Session t{Lsid('t'), 1};
  auto commit = m0.Command("admin", t.Commit());
  ASSERT_TRUE(commit);
  EXPECT_EQ(Code(*commit), 10107);
  auto labels = Labels(*commit);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "UnknownTransactionCommitResult"), labels.end());
}

TEST(Transaction, CommittedChangesShareOneTimeAndNameTheirSession) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient a(sim->port());
  ASSERT_TRUE(a.Command("db", InsertDoc("c", 1).Build()));
  const int64_t cursor = OpenChangeStream(a);
  ASSERT_NE(cursor, 0);

  Session s{Lsid('t'), 4};
  ASSERT_TRUE(RunAndCommit(a, s, {s.InTxn(InsertDoc("c", 10), true), s.InTxn(InsertDoc("c", 11)), s.InTxn(SetA(1, 5))}));
  ASSERT_TRUE(a.Command("db", InsertDoc("c", 12).Build()));

  auto more = a.Command(
      "db", Doc().Int64("getMore", cursor).String("collection", "$cmd.aggregate").Int64("maxTimeMS", 1).Build());
  ASSERT_TRUE(more);
  ASSERT_EQ(Ok(*more), 1.0) << Str(*more, "errmsg");
  auto values = Field(*more, "cursor").Document().Lookup("nextBatch").Array().Values();
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 4u);
  struct Want {
    const char* op;
    int32_t id;
    bool inTxn;
  };
  const std::vector<Want> want = {
      {"insert", 10, true}, {"insert", 11, true}, {"update", 1, true}, {"insert", 12, false}};
  auto commitTime = (*values)[0].Document().Lookup("clusterTime").Timestamp();
  std::string lastToken;
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    bsoncore::Document ev = (*values)[k].Document();
    EXPECT_EQ(ev.Lookup("operationType").StringValue(), want[k].op);
    EXPECT_EQ(ev.Lookup("documentKey").Document().Lookup("_id").Int32(), want[k].id);
    auto t = ev.Lookup("clusterTime").Timestamp();
    // Tokens order the transaction's events within its one time.
    std::string token(ev.Lookup("_id").Document().Lookup("_data").StringValue());
    EXPECT_GT(token, lastToken);
    lastToken = token;
    if (want[k].inTxn) {
      EXPECT_EQ(t, commitTime);
      auto lsid = ev.Lookup("lsid").Document();
      EXPECT_TRUE(std::ranges::equal(lsid.bytes(), Lsid('t')));
      EXPECT_EQ(ev.Lookup("txnNumber").Int64(), 4);
    } else {
      EXPECT_GT(t, commitTime);
      EXPECT_FALSE(ev.LookupErr("lsid").ok());
      EXPECT_FALSE(ev.LookupErr("txnNumber").ok());
    }
  }
}

// Each statement of a transaction is one change, also when several write one document: the insert and both
// updates of document 10 are three events at the commit's time, each update describing its own change.
TEST(Transaction, StatementsWritingOneDocumentAreOneChangeEach) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient a(sim->port());
  ASSERT_TRUE(a.Command("db", InsertDoc("c", 1).Build()));
  const int64_t cursor = OpenChangeStream(a);
  ASSERT_NE(cursor, 0);

  Session s{Lsid('u'), 1};
  Doc deleteOne;
  deleteOne.String("delete", "c").Docs("deletes", {Doc().Sub("q", Doc().Int32("_id", 1).Build()).Int32("limit", 1).Build()});
  ASSERT_TRUE(RunAndCommit(a, s, {s.InTxn(InsertDoc("c", 10), true), s.InTxn(SetA(10, 5)), s.InTxn(SetA(10, 6)),
                                  s.InTxn(deleteOne)}));

  auto more = a.Command(
      "db", Doc().Int64("getMore", cursor).String("collection", "$cmd.aggregate").Int64("maxTimeMS", 1).Build());
  ASSERT_TRUE(more);
  ASSERT_EQ(Ok(*more), 1.0) << Str(*more, "errmsg");
  auto values = Field(*more, "cursor").Document().Lookup("nextBatch").Array().Values();
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 4u);
  const std::vector<std::pair<const char*, int32_t>> want = {{"insert", 10}, {"update", 10}, {"update", 10}, {"delete", 1}};
  const std::vector<int32_t> setTo = {0, 5, 6, 0};
  auto commitTime = (*values)[0].Document().Lookup("clusterTime").Timestamp();
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    bsoncore::Document ev = (*values)[k].Document();
    EXPECT_EQ(ev.Lookup("operationType").StringValue(), want[k].first);
    EXPECT_EQ(ev.Lookup("documentKey").Document().Lookup("_id").Int32(), want[k].second);
    EXPECT_EQ(ev.Lookup("clusterTime").Timestamp(), commitTime);
    if (std::string_view(want[k].first) == "update") {
      EXPECT_EQ(ev.Lookup("updateDescription").Document().Lookup("updatedFields").Document().Lookup("a").Int32(),
                setTo[k]);
    }
  }
}

TEST(Session, EndSessionsForgetsTheSessionsNamedAndABadListEndsNone) {
  auto sim = StartSim(ReplSet());
  ASSERT_TRUE(sim);
  RawClient a(sim->port());
  ASSERT_TRUE(a.Command("db", InsertDoc("c", 1).Build()));
  Session kept{Lsid('k'), 1};
  Session ended{Lsid('e'), 1};
  for (const Buffer& cmd : {kept.InTxn(SetA(1, 2), true), ended.InTxn(InsertDoc("c", 2), true)}) {
    auto r = a.Command("db", cmd);
    ASSERT_TRUE(r);
    ASSERT_EQ(Ok(*r), 1.0) << Str(*r, "errmsg");
  }

  // One bad entry: nothing ends.
  auto bad = a.Command(
      "admin",
      Doc().Raw("endSessions", bsoncore::Type::Array, Doc().Sub("0", ended.lsid).String("1", "x").Build()).Build());
  ASSERT_TRUE(bad);
  EXPECT_EQ(Code(*bad), 14);
  auto end = a.Command("admin", Doc().Docs("endSessions", {ended.lsid}).Build());
  ASSERT_TRUE(end);
  ASSERT_EQ(Ok(*end), 1.0) << Str(*end, "errmsg");

  auto gone = a.Command("admin", ended.Commit());
  ASSERT_TRUE(gone);
  EXPECT_EQ(Code(*gone), 251);
  EXPECT_EQ(Ids(a, Doc().String("find", "c").Build()), std::vector<int32_t>{1});
  auto live = a.Command("admin", kept.Commit());
  ASSERT_TRUE(live);
  EXPECT_EQ(Ok(*live), 1.0) << Str(*live, "errmsg");

  // A retryable write's answer is forgotten with its session: the retry runs again.
  Session retry{Lsid('r'), 7};
  auto first = a.Command("db", retry.Retryable(InsertDoc("c", 3)));
  ASSERT_TRUE(first);
  ASSERT_EQ(Ok(*first), 1.0);
  ASSERT_TRUE(a.Command("admin", Doc().Docs("endSessions", {retry.lsid}).Build()));
  auto again = a.Command("db", retry.Retryable(InsertDoc("c", 3)));
  ASSERT_TRUE(again);
  auto errors = again->document().LookupErr("writeErrors");
  ASSERT_TRUE(errors.ok());
  EXPECT_EQ(errors->Array().Index(0).Document().Lookup("code").Int32(), 11000);
}

}  // namespace
}  // namespace quarnsim::testing

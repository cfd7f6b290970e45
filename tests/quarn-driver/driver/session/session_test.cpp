/*
 * Exercises how server sessions move between a pool and the client sessions built on it, and how
 * cluster time, operation time and transaction state change along the way. A fixture joins a fake
 * clock and a topology channel to one pool; a test publishes a topology to set the session
 * timeout, then takes and returns sessions and watches the checked-out count and the list of idle
 * ones. Until a topology is published, returned sessions are not kept, so a test that needs reuse
 * must publish first. Several tests write public fields directly to reach a state without running
 * the steps that lead to it.
 */
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/elements.h"

namespace quarn::driver::session::session_test {
namespace {

using namespace quarn::testing;
using std::chrono::minutes;
using std::chrono::seconds;

bsoncore::OwnedDocument Owned(Buffer b) { return bsoncore::OwnedDocument::Adopt(std::move(b)); }

// Yields one bare element, not a document: Doc or SubDoc has to wrap it before it can be read
// back.
Buffer Ts(std::string_view key, uint32_t t, uint32_t i) {
  Buffer b;
  bsoncore::AppendTimestampElement(b, key, t, i);
  return b;
}

// Shape: {$clusterTime: {clusterTime: Timestamp(t, i), signature: {keyId: 1}}}. The time sits two
// levels deep, which is the nesting getClusterTime has to walk.
bsoncore::OwnedDocument ClusterTimeDoc(uint32_t t, uint32_t i) {
  return Owned(Doc({SubDoc("$clusterTime", {Ts("clusterTime", t, i), SubDoc("signature", {I64("keyId", 1)})})}));
}

// Member order matters: members are initialised in declaration order, and the pool's initialiser
// uses both clock and chan.
struct PoolFixture {
  base::FakeClock clock;
  std::shared_ptr<base::Chan<description::Topology>> chan = std::make_shared<base::Chan<description::Topology>>(4);
  std::shared_ptr<Pool> pool = std::make_shared<Pool>(chan, clock);

  void Publish(description::TopologyKind kind, std::optional<int64_t> timeout) {
    description::Topology t;
    t.Kind = kind;
    t.SessionTimeoutMinutesPtr = timeout;
    // A failed ASSERT returns from this helper only, not from the calling test, and it compiles
    // only because Publish returns void.
    ASSERT_TRUE(chan->TrySend(std::move(t)));
  }
  // Takes the value without checking for an error, so a failed GetSession is not reported as an
  // ordinary expectation failure.
  std::shared_ptr<Server> Get() { return std::move(pool->GetSession()).value(); }
};

TEST(SessionPool, ReuseAndExpiry) {
  PoolFixture f;
  // Before any description arrives every session counts as expired: returned ones are dropped.
  auto first = f.Get();
  EXPECT_EQ(f.pool->CheckedOut(), 1);
  f.pool->ReturnSession(first);
  EXPECT_EQ(f.pool->CheckedOut(), 0);
  EXPECT_TRUE(f.pool->IDSlice().empty());
  // The test still holds first, so a new session cannot be allocated at its address and compare
  // equal by accident. The session taken here is never returned and stays in the checked-out
  // count, which is why the count below is 3 and not 2.
  EXPECT_NE(f.Get(), first);

  f.Publish(description::TopologyKind::ReplicaSetWithPrimary, 30);
  auto a = f.Get(), b = f.Get();
  f.pool->ReturnSession(a);
  f.pool->ReturnSession(b);
  EXPECT_EQ(f.pool->IDSlice().size(), 2u);
  EXPECT_EQ(f.pool->String(), b->SessionID.View().String() + "\n" + a->SessionID.View().String() + "\n");
  // Most recently returned first.
  EXPECT_EQ(f.Get(), b);
  EXPECT_EQ(f.Get(), a);
  EXPECT_EQ(f.pool->CheckedOut(), 3);  // first's replacement, a, b

  // With a 30-minute timeout: reused up to 29 minutes idle, dropped after.
  struct Case {
    std::chrono::nanoseconds idle;
    bool reused;
  } cases[] = {{minutes(28) + seconds(59), true}, {minutes(29), true}, {minutes(29) + seconds(1), false}};
  for (const Case& c : cases) {
    auto s = f.Get();
    f.pool->ReturnSession(s);
    // The age is written after the return, so the next Get has to judge it. A session needs at
    // least one minute of its timeout left: 29:00 idle leaves exactly 1:00 of 30 and is reused,
    // 29:01 leaves 0:59 and is dropped.
    s->LastUsed = f.clock.Now() - c.idle;
    // Comparing pointers is reliable because s keeps the old session alive even when the pool has
    // dropped it.
    EXPECT_EQ(f.Get() == s, c.reused) << c.idle.count();
  }
}

TEST(SessionPool, DirtyLoadBalancedAndTimeouts) {
  PoolFixture f;
  f.Publish(description::TopologyKind::ReplicaSetWithPrimary, 30);
  auto s = f.Get();
  // The published 30-minute timeout would let a fresh session be kept, so the dirty mark alone
  // explains the empty idle list below.
  s->MarkDirty();
  int64_t before = f.pool->CheckedOut();
  f.pool->ReturnSession(s);
  EXPECT_EQ(f.pool->CheckedOut(), before - 1);
  EXPECT_TRUE(f.pool->IDSlice().empty());
  // A null return must leave the counter alone; a blind decrement would make it drift below the
  // number of sessions really in use.
  f.pool->ReturnSession(nullptr);
  EXPECT_EQ(f.pool->CheckedOut(), before - 1);

  // Behind a load balancer nothing expires, whatever its age or the timeout.
  f.Publish(description::TopologyKind::LoadBalanced, std::nullopt);
  auto old = f.Get();
  old->LastUsed = f.clock.Now() - std::chrono::hours(1000);
  f.pool->ReturnSession(old);
  EXPECT_EQ(f.Get(), old);

  struct Case {
    std::optional<int64_t> timeout;
    bool kept;
  } cases[] = {{std::nullopt, false}, {0, false}, {-5, false}, {1, true}};
  // LastUsed equals the current time, so idle time is zero and only the timeout decides. Absent,
  // zero and negative timeouts all mean expired. A timeout of 1 leaves exactly the one minute
  // required and is kept, the same boundary as 29 of 30 minutes above.
  for (const Case& c : cases) {
    Server srv;
    srv.LastUsed = f.clock.Now();
    EXPECT_EQ(srv.expired({description::TopologyKind::Sharded, c.timeout}, f.clock.Now()), !c.kept);
  }
}

TEST(SessionPool, SessionIds) {
  PoolFixture f;
  auto s = f.Get();
  base::Result<bsoncore::Value> id = s->SessionID.View().LookupErr("id");
  ASSERT_TRUE(id.ok());
  auto bin = id->BinaryOK();
  ASSERT_TRUE(bin);
  // 4 is the BSON binary subtype for a UUID.
  EXPECT_EQ(bin->first, 4);
  EXPECT_EQ(bin->second.size(), 16u);
  // The high half of byte 6 holds the UUID version; 4 marks a randomly generated one.
  EXPECT_EQ(bin->second[6] >> 4, 4);
  EXPECT_EQ(s->TxnNumber, 0);
  EXPECT_FALSE(s->Dirty);
  // s is still checked out, so this Get has to create another session, and its id must differ.
  EXPECT_NE(f.Get()->SessionID.View().String(), s->SessionID.View().String());
}

TEST(ClusterClock, MaxAndAdvance) {
  bsoncore::OwnedDocument none;
  auto t51 = ClusterTimeDoc(5, 1), t52 = ClusterTimeDoc(5, 2), t6 = ClusterTimeDoc(6, 0), t51b = ClusterTimeDoc(5, 1);
  auto zero = ClusterTimeDoc(0, 0);
  // The field is present but is an int64, not a timestamp. It has to read as {0, 0} instead of
  // failing.
  auto notTs = Owned(Doc({SubDoc("$clusterTime", {I64("clusterTime", 99)})}));
  auto big = ClusterTimeDoc(0x80000000u, 0);  // compared unsigned
  struct Case {
    const bsoncore::OwnedDocument* a;
    const bsoncore::OwnedDocument* b;
    const bsoncore::OwnedDocument* want;
  } cases[] = {
      {&t51, &t51b, &t51}, {&none, &zero, &none}, {&t51, &t52, &t52}, {&t52, &t51, &t52},      {&t6, &t52, &t6},
      {&none, &t51, &t51}, {&t51, &none, &t51},   {&t6, &big, &big},  {&notTs, &zero, &notTs},
  };
  // Compares addresses, since MaxClusterTime returns a reference to one of its arguments. On a tie
  // the first one wins: t51 against t51b gives t51, and an empty document ties with an explicit
  // zero. The first number outranks the second, so (6, 0) beats (5, 2).
  for (const Case& c : cases) EXPECT_EQ(&MaxClusterTime(*c.a, *c.b), c.want);
  EXPECT_EQ(getClusterTime(notTs), (Timestamp{0, 0}));
  EXPECT_EQ(getClusterTime(t52), (Timestamp{5, 2}));

  ClusterClock clock;
  EXPECT_TRUE(clock.GetClusterTime().empty());
  clock.AdvanceClusterTime(t52);
  // The older time arrives after the newer one and must not move the clock back.
  clock.AdvanceClusterTime(t51);
  EXPECT_EQ(getClusterTime(clock.GetClusterTime()), (Timestamp{5, 2}));
  clock.AdvanceClusterTime(t6);
  EXPECT_EQ(getClusterTime(clock.GetClusterTime()), (Timestamp{6, 0}));
}

struct SessionFixture : PoolFixture {
  // The option pointers are borrowed and need to stay valid only while the session is being
  // created. A null entry in the list is allowed, as the Options test shows.
  std::shared_ptr<Client> New(std::vector<const ClientOptions*> opts = {}) {
    return std::move(NewClientSession(pool, internal::uuid::UUID{}, opts)).value();
  }
};

TEST(ClientSession, Options) {
  SessionFixture f;
  auto def = f.New();
  EXPECT_TRUE(def->Consistent);
  EXPECT_FALSE(def->Snapshot);
  // These aggregates are filled by position: the first field is causal consistency, the fifth the
  // maximum commit time and the last the snapshot flag. Leaving the first unset while the last is
  // true turns consistency off instead of causing a conflict.
  ClientOptions snap{std::nullopt, nullptr, nullptr, nullptr, std::nullopt, true};
  auto s = f.New({&snap});
  EXPECT_TRUE(s->Snapshot);
  EXPECT_FALSE(s->Consistent);
  int64_t before = f.pool->CheckedOut();
  ClientOptions both{true, nullptr, nullptr, nullptr, std::nullopt, true};
  auto r = NewClientSession(f.pool, {}, {&both});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "causal consistency and snapshot cannot both be set for a session");
  // A refused creation must not leave a server session checked out, because the caller gets no
  // client session through which to return it.
  EXPECT_EQ(f.pool->CheckedOut(), before);
  // A later option's set field wins; unset fields keep the earlier value.
  ClientOptions a{false, readconcern::Majority(), nullptr, nullptr, seconds(3), std::nullopt};
  ClientOptions b{std::nullopt, readconcern::Local(), nullptr, nullptr, std::nullopt, std::nullopt};
  // Merged result: false and 3 seconds survive from a, the read concern comes from b, and the null
  // entry between them is skipped.
  auto m = f.New({&a, nullptr, &b});
  EXPECT_FALSE(m->Consistent);
  EXPECT_EQ(m->transactionRc->Level, "local");
  EXPECT_EQ(m->transactionMaxCommitTime, seconds(3));
}

TEST(ClientSession, TransactionStateMachine) {
  SessionFixture f;
  using TS = TransactionState;
  struct Step {
    const char* op;
    TS from;
    TS to;
    // Null means the step must succeed. Otherwise this is the address of the error object that the
    // accessor returns by reference.
    const base::Error* err;
  } steps[] = {
      {"start", TS::None, TS::Starting, nullptr},
      {"start", TS::Starting, TS::Starting, &ErrTransactInProgress()},
      {"start", TS::InProgress, TS::InProgress, &ErrTransactInProgress()},
      {"start", TS::Committed, TS::Starting, nullptr},
      {"start", TS::Aborted, TS::Starting, nullptr},
      {"commit", TS::None, TS::None, &ErrNoTransactStarted()},
      {"commit", TS::Starting, TS::Committed, nullptr},
      {"commit", TS::InProgress, TS::Committed, nullptr},
      {"commit", TS::Committed, TS::Committed, nullptr},
      {"commit", TS::Aborted, TS::Aborted, &ErrCommitAfterAbort()},
      {"abort", TS::None, TS::None, &ErrNoTransactStarted()},
      {"abort", TS::Starting, TS::Aborted, nullptr},
      {"abort", TS::InProgress, TS::Aborted, nullptr},
      {"abort", TS::Committed, TS::Committed, &ErrAbortAfterCommit()},
      {"abort", TS::Aborted, TS::Aborted, &ErrAbortTwice()},
  };
  for (const Step& s : steps) {
    auto c = f.New();
    // The starting state is forced on a fresh session, so each row stands alone and does not
    // depend on the transitions of other rows.
    c->TransactionState = s.from;
    int64_t txn = c->Server->TxnNumber;
    base::Status st = std::string_view(s.op) == "start"    ? c->StartTransaction(nullptr)
                      : std::string_view(s.op) == "commit" ? c->CommitTransaction()
                                                           : c->AbortTransaction();
    std::string name = std::string(s.op) + " from " + std::string(String(s.from));
    if (s.err) {
      EXPECT_EQ(st.error(), *s.err) << name;
    } else {
      EXPECT_TRUE(st.ok()) << name;
    }
    EXPECT_EQ(c->TransactionState, s.to) << name;
    // Only a successful start takes a new transaction number. Commit, abort and a start refused
    // because of the state leave it unchanged.
    EXPECT_EQ(c->Server->TxnNumber, txn + (std::string_view(s.op) == "start" && !s.err ? 1 : 0)) << name;
  }
  EXPECT_EQ(String(TS(9)), "unknown");
  EXPECT_EQ(String(TS::InProgress), "in progress");
}

TEST(ClientSession, StartTransactionOptions) {
  SessionFixture f;
  auto c = f.New();
  auto w0 = std::make_shared<writeconcern::WriteConcern>();
  w0->W = int64_t{0};
  TransactionOptions unack{nullptr, w0, nullptr, std::nullopt};
  base::Status st = c->StartTransaction(&unack);
  EXPECT_EQ(st.error(), ErrUnackWCUnsupported());
  EXPECT_EQ(c->TransactionState, TransactionState::None);
  // Unlike a start refused because of the state, one refused for its write concern has already
  // used up a number: it goes from 0 to 1 while the state stays none.
  EXPECT_EQ(c->Server->TxnNumber, 1);
  EXPECT_FALSE(c->CurrentWc);

  // Copied so that setting Journal leaves w0 as it was. With journaling on, W of 0 no longer
  // counts as unacknowledged and the start is accepted.
  auto w0j = std::make_shared<writeconcern::WriteConcern>(*w0);
  w0j->Journal = true;
  TransactionOptions journaled{nullptr, w0j, nullptr, std::nullopt};
  EXPECT_TRUE(c->StartTransaction(&journaled).ok());
  EXPECT_EQ(c->TransactionState, TransactionState::Starting);

  // Session defaults fill what the transaction leaves out.
  ClientOptions defaults{std::nullopt, readconcern::Snapshot(), writeconcern::W1(), readpref::Primary(), seconds(7),
                         std::nullopt};
  auto d = f.New({&defaults});
  TransactionOptions partial{readconcern::Local(), nullptr, nullptr, std::nullopt};
  ASSERT_TRUE(d->StartTransaction(&partial).ok());
  EXPECT_EQ(d->CurrentRc->Level, "local");
  // Pointer equality: the session hands on the default's own shared object, not an equal copy.
  EXPECT_EQ(d->CurrentWc, defaults.DefaultWriteConcern);
  EXPECT_EQ(d->CurrentRp, defaults.DefaultReadPreference);
  EXPECT_EQ(d->CurrentMct, seconds(7));

  // The temporary unique_ptr lives until the end of this full expression, so the raw pointer is
  // valid for the whole call to New but not after it.
  auto snap =
      f.New({std::make_unique<ClientOptions>(ClientOptions{std::nullopt, nullptr, nullptr, nullptr, std::nullopt, true})
                 .get()});
  EXPECT_EQ(snap->StartTransaction(nullptr).error(), ErrSnapshotTransaction());
}

TEST(ClientSession, ApplyCommandAndCommitConcern) {
  SessionFixture f;
  auto c = f.New();
  ASSERT_TRUE(c->StartTransaction(nullptr).ok());
  description::Server router;
  router.Kind = description::ServerKind::Quarns;
  router.Addr = "r:1";
  // The first command moves the transaction from starting to in progress, and because the server
  // is a router it also pins the session to that address.
  ASSERT_TRUE(c->ApplyCommand(router).ok());
  EXPECT_EQ(c->TransactionState, TransactionState::InProgress);
  ASSERT_TRUE(c->PinnedServer);
  EXPECT_EQ(c->PinnedServer->Addr.Text(), "r:1");
  ASSERT_TRUE(c->CommitTransaction().ok());
  c->RecoveryToken = Owned(Doc({I32("x", 1)}));
  // A repeated commit (committing) leaves the state committed.
  c->Committing = true;
  ASSERT_TRUE(c->ApplyCommand(router).ok());
  EXPECT_EQ(c->TransactionState, TransactionState::Committed);
  c->Committing = false;
  // The next command after the commit returns to none and drops the token and pins.
  ASSERT_TRUE(c->ApplyCommand(router).ok());
  EXPECT_EQ(c->TransactionState, TransactionState::None);
  EXPECT_TRUE(c->RecoveryToken.empty());
  EXPECT_FALSE(c->PinnedServer);

  auto wc = std::make_shared<writeconcern::WriteConcern>();
  wc->W = int64_t{2};
  wc->WTimeout = seconds(5);
  c->CurrentWc = wc;
  // A repeated commit has to use majority, but a timeout that was already set is kept: W goes from
  // 2 to majority and 5 seconds stay. With no write concern at all, as below, the timeout becomes
  // 10 seconds.
  c->UpdateCommitTransactionWriteConcern();
  EXPECT_EQ(std::get<std::string>(c->CurrentWc->W), "majority");
  EXPECT_EQ(c->CurrentWc->WTimeout, seconds(5));
  c->CurrentWc.reset();
  c->UpdateCommitTransactionWriteConcern();
  EXPECT_EQ(std::get<std::string>(c->CurrentWc->W), "majority");
  EXPECT_EQ(c->CurrentWc->WTimeout, seconds(10));
}

TEST(ClientSession, TimesAndEnd) {
  SessionFixture f;
  f.Publish(description::TopologyKind::ReplicaSetWithPrimary, 30);
  auto c = f.New();
  ASSERT_TRUE(c->AdvanceOperationTime({5, 2}).ok());
  // An older time is not an error; it is accepted and ignored, so callers can pass on every time
  // they receive.
  ASSERT_TRUE(c->AdvanceOperationTime({5, 1}).ok());
  EXPECT_EQ(c->OperationTime, (Timestamp{5, 2}));
  ASSERT_TRUE(c->AdvanceOperationTime({6, 0}).ok());
  EXPECT_EQ(c->OperationTime, (Timestamp{6, 0}));
  ASSERT_TRUE(c->AdvanceClusterTime(ClusterTimeDoc(3, 3)).ok());
  ASSERT_TRUE(c->AdvanceClusterTime(ClusterTimeDoc(2, 9)).ok());
  EXPECT_EQ(getClusterTime(c->ClusterTime), (Timestamp{3, 3}));

  c->UpdateRecoveryToken(Owned(Doc({SubDoc("recoveryToken", {I32("a", 1)})})));
  EXPECT_EQ(c->RecoveryToken.View().String(), Owned(Doc({I32("a", 1)})).View().String());
  // A reply without a token, or with one that is not a document, must not erase the token already
  // held.
  c->UpdateRecoveryToken(Owned(Doc({I32("ok", 1)})));
  EXPECT_FALSE(c->RecoveryToken.empty());
  c->UpdateRecoveryToken(Owned(Doc({I32("recoveryToken", 1)})));
  EXPECT_FALSE(c->RecoveryToken.empty());

  // The value inside cursor wins over the one at the top level, so (7, 1) is taken even though (9,
  // 9) is later. The top level is read when there is no cursor.
  c->UpdateSnapshotTime(Owned(Doc({SubDoc("cursor", {Ts("atClusterTime", 7, 1)}), Ts("atClusterTime", 9, 9)})));
  EXPECT_EQ(c->SnapshotTime, (Timestamp{7, 1}));
  c->UpdateSnapshotTime(Owned(Doc({Ts("atClusterTime", 8, 0)})));
  EXPECT_EQ(c->SnapshotTime, (Timestamp{8, 0}));
  c->UpdateSnapshotTime(Owned(Doc({I32("atClusterTime", 1)})));
  EXPECT_EQ(c->SnapshotTime, (Timestamp{8, 0}));

  int64_t out = f.pool->CheckedOut();
  c->EndSession();
  // Ending twice must give the server session back once; a second return would lower the count
  // again and could put the same session in the idle list twice.
  c->EndSession();
  EXPECT_EQ(f.pool->CheckedOut(), out - 1);
  EXPECT_EQ(f.pool->IDSlice().size(), 1u);
  EXPECT_EQ(c->AdvanceOperationTime({9, 9}).error(), ErrSessionEnded());
  EXPECT_EQ(c->AdvanceClusterTime(ClusterTimeDoc(9, 9)).error(), ErrSessionEnded());
  EXPECT_EQ(c->UpdateUseTime().error(), ErrSessionEnded());
  // The transaction operations and the executor's start are refused before they reach the server session
  // the session gave back, whatever state its transaction was in.
  EXPECT_EQ(c->CheckStartTransaction().error(), ErrSessionEnded());
  EXPECT_EQ(c->StartTransaction(nullptr).error(), ErrSessionEnded());
  EXPECT_EQ(c->StartCommand().error(), ErrSessionEnded());
  for (TransactionState st : {TransactionState::Starting, TransactionState::InProgress, TransactionState::Committed,
                              TransactionState::Aborted}) {
    // The check for an ended session has to come before the check of the state. Otherwise
    // committing from aborted would report a commit after an abort instead.
    c->TransactionState = st;
    EXPECT_EQ(c->CheckCommitTransaction().error(), ErrSessionEnded()) << String(st);
    EXPECT_EQ(c->CheckAbortTransaction().error(), ErrSessionEnded()) << String(st);
    EXPECT_EQ(c->CommitTransaction().error(), ErrSessionEnded()) << String(st);
  }
}

class FakePinned final : public PinnedConnection {
 public:
  address::Address Address() const override { return "a:1"; }
  base::Status Close() override {
    ++closes;
    return nullptr;
  }
  description::Server Description() const override { return {}; }
  uint64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "a:1[-1]"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context&) override { return base::NewError("no"); }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Status WriteWireMessage(const base::Context&, bsoncore::ByteView) override { return nullptr; }
  base::Status PinToCursor() override { return nullptr; }
  base::Status PinToTransaction() override { return nullptr; }
  base::Status UnpinFromCursor() override { return nullptr; }
  base::Status UnpinFromTransaction() override {
    ++unpins;
    return unpinErr;
  }
  int closes = 0, unpins = 0;
  base::Error unpinErr;
};

TEST(ClientSession, PinnedConnections) {
  SessionFixture f;
  auto c = f.New();
  auto conn = std::make_shared<FakePinned>();
  conn->unpinErr = base::NewError("busy");
  c->PinnedConnection = conn;
  // An unpin error is returned and the pin stays.
  EXPECT_EQ(c->ClearPinnedResources().error(), conn->unpinErr);
  EXPECT_EQ(c->PinnedConnection, conn);
  EXPECT_EQ(conn->closes, 0);
  // StartCommand outside a transaction clears pins; inside one it leaves them.
  conn->unpinErr = nullptr;
  c->TransactionState = TransactionState::InProgress;
  EXPECT_TRUE(c->StartCommand().ok());
  EXPECT_EQ(c->PinnedConnection, conn);
  c->TransactionState = TransactionState::None;
  EXPECT_TRUE(c->StartCommand().ok());
  EXPECT_FALSE(c->PinnedConnection);
  EXPECT_EQ(conn->closes, 1);
  // EndSession drops unpin errors and forgets the pin.
  auto other = std::make_shared<FakePinned>();
  other->unpinErr = base::NewError("busy");
  c->PinnedConnection = other;
  // Here a failed unpin must not hold up the close, because after the end there is no later call
  // to retry it.
  c->EndSession();
  EXPECT_FALSE(c->PinnedConnection);
  EXPECT_EQ(other->closes, 1);
}

}  // namespace
}  // namespace quarn::driver::session::session_test

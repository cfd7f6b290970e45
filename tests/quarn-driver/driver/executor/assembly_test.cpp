/*
 * Pins how an Operation assembles the command it sends, and how the times in a reply flow back
 * into the session and the cluster clock. Some tests run Execute against a fake connection that
 * answers from a script and keeps what was written. Others call a single assembly step and look at
 * the value, the appended bytes or the error it gives. Sessions and clocks carry state from one
 * command to the next, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/session/client_session.h"

namespace quarn::driver::assembly_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using description::ServerKind;
using description::TopologyKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns a bare element without a document around it, ready to be joined with others by Doc or
// SubDoc. In a BSON timestamp t is the seconds part and i orders events within the same second.
Buffer Ts(std::string_view key, uint32_t t, uint32_t i) {
  Buffer b;
  bsoncore::AppendTimestampElement(b, key, t, i);
  return b;
}

TEST(CommandAssembly, FieldOrder) {
  Sessions sf;
  auto clock = std::make_shared<session::ClusterClock>();
  // Gives the clock a time to send. Only the case that sets op.Clock shows $clusterTime in its
  // keys.
  clock->AdvanceClusterTime(bsoncore::OwnedDocument::Adopt(
      Doc({SubDoc("$clusterTime", {Ts("clusterTime", 5, 1), SubDoc("signature", {I64("keyId", 0)})})})));
  struct Case {
    const char* name;
    std::function<void(Operation&)> setup;
    const char* keys;
  } cases[] = {
      {"bare", [](Operation&) {}, "ping,$db"},
      {"transaction start",
       [&](Operation& op) {
         // The session is explicit and its transaction is not yet under way, so this first command
         // carries startTransaction as well as both concerns.
         auto c = sf.New(false);
         ASSERT_TRUE(c->StartTransaction(nullptr).ok());
         op.Client = c;
         op.Clock = clock;
         op.ReadConcern = readconcern::Majority();
         op.WriteConcern = writeconcern::W1();
         // The third field is unset, so apiDeprecationErrors does not appear among the keys.
         op.ServerAPI = ServerAPIOptions{"1", true, std::nullopt};
         op.MaxTime = milliseconds(5);
       },
       "ping,readConcern,writeConcern,lsid,txnNumber,startTransaction,autocommit,$clusterTime,apiVersion,apiStrict,"
       "maxTimeMS,$db"},
      {"retryable write in a session",
       [&](Operation& op) {
         // Passing true makes the session implicit, yet its lsid is still sent to a server that
         // supports sessions.
         op.Client = sf.New(true);
         op.Type = Type::Write;
         // With no transaction open, txnNumber is here for the sake of the retry, and
         // startTransaction and autocommit stay out.
         op.RetryMode = RetryMode::RetryOnce;
       },
       "ping,lsid,txnNumber,$db"},
      {"read preference",
       [](Operation& op) {
         op.ReadPreference = std::move(readpref::New(readpref::Mode::SecondaryPreferred, {})).value();
       },
       "ping,$db,$readPreference"},
      {"api with both flags",
       [](Operation& op) {
         // A flag that is set to false is still sent; only an unset one is left out. That is why
         // apiStrict is expected here.
         op.ServerAPI = ServerAPIOptions{"1", false, true};
       },
       "ping,apiVersion,apiStrict,apiDeprecationErrors,$db"},
  };
  for (const Case& c : cases) {
    // Each case gets its own server and connection, so the body at index 0 is the command of this
    // case.
    OneServer one;
    one.conn->script.push_back(Body(Doc({I32("ok", 1)})));
    Operation op = one.Op();
    c.setup(op);
    base::Status st = op.Execute(base::Context::Background());
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    // Exactly one message must have gone out; a retry or an extra command would show up here.
    ASSERT_EQ(one.conn->written.size(), 1u) << c.name;
    EXPECT_EQ(Keys(one.conn->SentBody(0)), c.keys) << c.name;
    EXPECT_EQ(one.conn->SentBody(0).Lookup("$db").StringValue(), "db") << c.name;
  }
}

TEST(CommandAssembly, TransactionFieldsAndTxnNumberOnce) {
  Sessions sf;
  OneServer one;
  auto c = sf.New(true);
  ASSERT_TRUE(c->StartTransaction(nullptr).ok());
  // Each Execute below uses up one scripted reply.
  for (int i = 0; i < 2; ++i) one.conn->script.push_back(Body(Doc({I32("ok", 1)})));
  Operation op = one.Op();
  op.Client = c;
  op.Type = Type::Write;
  op.RetryMode = RetryMode::RetryOnce;
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // The same operation runs again on purpose: the first run moved the session from starting to in
  // progress, and that state decides whether startTransaction is added.
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // A retryable write inside a transaction: one txnNumber; startTransaction only on the first command.
  EXPECT_EQ(Keys(one.conn->SentBody(0)), "ping,lsid,txnNumber,startTransaction,autocommit,$db");
  EXPECT_EQ(Keys(one.conn->SentBody(1)), "ping,lsid,txnNumber,autocommit,$db");
  EXPECT_EQ(one.conn->SentBody(0).Lookup("txnNumber").Int64(), 1);
  // Still 1: neither the second command nor the retryable write takes a new number inside the
  // transaction.
  EXPECT_EQ(one.conn->SentBody(1).Lookup("txnNumber").Int64(), 1);
  EXPECT_FALSE(one.conn->SentBody(1).Lookup("autocommit").Boolean());
  EXPECT_EQ(c->TransactionState, session::TransactionState::InProgress);
}

TEST(CommandAssembly, ReadConcern) {
  Sessions sf;
  auto causal = sf.New(false);
  // The session's last seen operation time is what afterClusterTime is filled from, hence 7 and 3
  // in the expected text.
  causal->OperationTime = session::Timestamp{7, 3};
  // The final true turns on snapshot reads for the session.
  session::ClientOptions snapOpts{std::nullopt, nullptr, nullptr, nullptr, std::nullopt, true};
  auto snap = std::move(session::NewClientSession(sf.pool, {}, {&snapOpts})).value();
  // Set by hand, so that atClusterTime has a known value without running a read first.
  snap->SnapshotTime = session::Timestamp{9, 1};
  struct Case {
    const char* name;
    std::shared_ptr<session::Client> client;
    std::shared_ptr<const readconcern::ReadConcern> rc;
    // When serverMax is below minWire, no readConcern is written at all: 3 against 4 gives an
    // empty result even for the snapshot session. Otherwise a snapshot session replaces the
    // majority level with its own, and fails on a server whose maximum is 12.
    int32_t minWire;
    int32_t serverMax;
    const char* want;  // the readConcern's text, "" for none, or "error: …"
  } cases[] = {
      {"empty level, no session", nullptr, readconcern::New(), 0, 21, ""},
      {"majority", nullptr, readconcern::Majority(), 0, 21, R"({"level": "majority"})"},
      {"causal, empty level", causal, readconcern::New(), 0, 21,
       R"({"afterClusterTime": {"$timestamp":{"t":7,"i":3}}})"},
      {"causal, no concern", causal, nullptr, 0, 21, ""},
      {"below the minimum wire version", snap, readconcern::Majority(), 4, 3, ""},
      {"snapshot", snap, readconcern::Majority(), 0, 21,
       R"({"level": "snapshot","atClusterTime": {"$timestamp":{"t":9,"i":1}}})"},
      {"snapshot on an old server", snap, nullptr, 0, 12, "error: snapshot reads require QuarnDB 5.0 or later"},
  };
  for (const Case& c : cases) {
    // No database or deployment is needed, since addReadConcern is called directly and Execute
    // never runs.
    Operation op;
    op.Client = c.client;
    op.ReadConcern = c.rc;
    op.MinimumReadConcernWireVersion = c.minWire;
    description::SelectedServer desc(ServerDesc("a:1", ServerKind::RSPrimary, c.serverMax),
                                     TopologyKind::ReplicaSetWithPrimary);
    bsoncore::Buffer doc;
    // addReadConcern appends an element to a document that is already open. The start here and the
    // end after the call turn the buffer into a complete document that can be searched.
    int32_t idx = bsoncore::AppendDocumentStart(doc);
    base::Status st = op.addReadConcern(doc, desc);
    (void)bsoncore::AppendDocumentEnd(doc, idx);
    std::string got;
    if (!st.ok()) {
      got = "error: " + st.error().Message();
    } else if (auto v = bsoncore::Document(doc).LookupErr("readConcern"); v.ok()) {
      got = v->Document().String();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The command that starts a transaction in a causal session sends afterClusterTime even without a concern.
  ASSERT_TRUE(causal->StartTransaction(nullptr).ok());
  // Must come after the loop: the case "causal, no concern" uses this same session and expects
  // nothing, because no transaction had been started then.
  Operation op;
  op.Client = causal;
  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  ASSERT_TRUE(op.addReadConcern(doc, description::SelectedServer(ServerDesc("a:1", ServerKind::RSPrimary),
                                                                 TopologyKind::ReplicaSetWithPrimary))
                  .ok());
  (void)bsoncore::AppendDocumentEnd(doc, idx);
  // Follows the path into the nested document, so it fails if either the concern or the time
  // inside it is missing.
  EXPECT_TRUE(bsoncore::Document(doc).LookupErr("readConcern", "afterClusterTime").ok());
}

TEST(CommandAssembly, ReadPreferenceDocuments) {
  auto rp = [](readpref::Mode m, std::vector<readpref::Option> opts = {}) {
    return std::move(readpref::New(m, opts)).value();
  };
  // The wire version defaults to a recent server; the output aggregate case lowers it to 12 to get
  // the older behaviour.
  auto sel = [](ServerKind k, TopologyKind t, int32_t maxWire = 21) {
    return description::SelectedServer(ServerDesc("a:1", k, maxWire), t);
  };
  Sessions sf;
  auto inProgress = sf.New(false);
  // Both sessions get the same secondary preference for their transactions, so the two transaction
  // cases below differ in state alone.
  session::TransactionOptions txOpts{nullptr, nullptr, rp(readpref::Mode::Secondary), std::nullopt};
  ASSERT_TRUE(inProgress->StartTransaction(&txOpts).ok());
  auto starting = sf.New(false);
  ASSERT_TRUE(starting->StartTransaction(&txOpts).ok());
  // Moves the state on by hand, without sending a first command. In progress, a non-primary
  // preference is an error; while starting, it is returned as it is.
  inProgress->TransactionState = session::TransactionState::InProgress;

  // On a single topology a secondary is sent primaryPreferred when the preference is primary or
  // unset, while a router or a standalone gets nothing in these cases. An empty want means that no
  // $readPreference is produced.
  struct Case {
    const char* name;
    std::function<void(Operation&)> setup;
    description::SelectedServer desc;
    // Selects the legacy form, in which a plain secondaryPreferred to a router is left out, as is
    // nearest to a server that is not a router.
    bool opQuery;
    const char* want;
  } cases[] = {
      {"primary to a secondary of a single topology", [&](Operation& o) { o.ReadPreference = readpref::Primary(); },
       sel(ServerKind::RSSecondary, TopologyKind::Single), false, R"({"mode": "primaryPreferred"})"},
      {"none to a secondary of a single topology", [](Operation&) {},
       sel(ServerKind::RSSecondary, TopologyKind::Single), false, R"({"mode": "primaryPreferred"})"},
      {"primary to a router", [&](Operation& o) { o.ReadPreference = readpref::Primary(); },
       sel(ServerKind::Quarns, TopologyKind::Single), false, ""},
      {"standalone", [&](Operation& o) { o.ReadPreference = rp(readpref::Mode::Secondary); },
       sel(ServerKind::Standalone, TopologyKind::Single), false, ""},
      {"secondaryPreferred to a router",
       [&](Operation& o) { o.ReadPreference = rp(readpref::Mode::SecondaryPreferred); },
       sel(ServerKind::Quarns, TopologyKind::Sharded), false, R"({"mode": "secondaryPreferred"})"},
      {"secondaryPreferred to a router, legacy",
       [&](Operation& o) { o.ReadPreference = rp(readpref::Mode::SecondaryPreferred); },
       sel(ServerKind::Quarns, TopologyKind::Sharded), true, ""},
      {"legacy to a non-router", [&](Operation& o) { o.ReadPreference = rp(readpref::Mode::Nearest); },
       sel(ServerKind::RSSecondary, TopologyKind::Single), true, ""},
      {"tags and staleness",
       [&](Operation& o) {
         // The empty second tag set must survive as {}, which matches any server. Staleness is cut
         // to whole seconds and not rounded: 90999 ms becomes 90.
         o.ReadPreference = rp(readpref::Mode::Nearest, {readpref::WithTagSets({{{"dc", "ny"}, {"rack", "1"}}, {}}),
                                                         readpref::WithMaxStaleness(milliseconds(90999))});
       },
       sel(ServerKind::RSSecondary, TopologyKind::ReplicaSetWithPrimary), false,
       R"({"mode": "nearest","tags": [{"dc": "ny","rack": "1"},{}],"maxStalenessSeconds": {"$numberInt":"90"}})"},
      {"write",
       [&](Operation& o) {
         // The topology would accept a preference, but a write goes without one.
         o.Type = Type::Write;
         o.ReadPreference = rp(readpref::Mode::Secondary);
       },
       sel(ServerKind::RSSecondary, TopologyKind::Single), false, ""},
      {"omitted",
       [&](Operation& o) {
         o.omitReadPreference = true;
         o.ReadPreference = rp(readpref::Mode::Secondary);
       },
       sel(ServerKind::RSSecondary, TopologyKind::ReplicaSetWithPrimary), false, ""},
      {"output aggregate, old server",
       [&](Operation& o) {
         // The preference is dropped because the server's maximum wire version of 12 is too low
         // for an aggregate that writes its output.
         o.IsOutputAggregate = true;
         o.ReadPreference = rp(readpref::Mode::Secondary);
       },
       sel(ServerKind::RSSecondary, TopologyKind::ReplicaSetWithPrimary, 12), false, ""},
      {"transaction in progress", [&](Operation& o) { o.Client = inProgress; },
       sel(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary), false,
       "error: read preference in a transaction must be primary"},
      {"transaction starting", [&](Operation& o) { o.Client = starting; },
       sel(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary), false, R"({"mode": "secondary"})"},
  };
  for (const Case& c : cases) {
    Operation op;
    c.setup(op);
    base::Result<bsoncore::Buffer> r = op.createReadPref(c.desc, c.opQuery);
    // An empty buffer means no preference and is not a valid document, so it is checked before the
    // bytes are read as one.
    std::string got = !r.ok() ? "error: " + r.error().Message() : r->empty() ? "" : bsoncore::Document(*r).String();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CommandAssembly, MaxTimeMS) {
  // A fake clock keeps time from passing during the test, so the time left equals the timeout
  // exactly and the results can be compared to the millisecond.
  base::FakeClock clock;
  base::Context root = base::Context::Background(clock);
  FakeRTT rtt;
  // The expected round trip is taken off the time left: a timeout of 1 s leaves 1000 - 100 = 900
  // ms for the server.
  rtt.p90 = milliseconds(100);
  // Sets the deadline first and then marks the context as an operation timeout.
  auto timeoutCtx = [&](std::chrono::nanoseconds d) {
    base::CancelableContext c = base::WithTimeout(root, d);
    return internal::csot::MakeTimeoutContext(c.ctx, {}).ctx;
  };
  // Parts of a millisecond round up, so 1.5 ms gives 2 and the single microsecond left over p90
  // gives 1 instead of 0. A timeout context without a deadline ignores the 7 ms MaxTime. Thirty
  // days are 2,592,000,000 ms, more than a signed 32-bit integer holds, and the result is 0, the
  // same as with no limit.
  struct Case {
    const char* name;
    base::Context ctx;
    std::optional<std::chrono::nanoseconds> maxTime;
    bool omit;
    int64_t want;  // -1: the deadline error
  } cases[] = {
      {"none", root, std::nullopt, false, 0},
      {"1ns rounds up", root, std::chrono::nanoseconds(1), false, 1},
      {"1.5ms rounds up", root, std::chrono::microseconds(1500), false, 2},
      {"timeout without a deadline", internal::csot::MakeTimeoutContext(root, {}).ctx, milliseconds(7), false, 0},
      {"deadline minus p90", timeoutCtx(seconds(1)), std::nullopt, false, 900},
      {"deadline equal to p90", timeoutCtx(milliseconds(100)), std::nullopt, false, -1},
      {"one microsecond over p90", timeoutCtx(milliseconds(100) + std::chrono::microseconds(1)), std::nullopt, false,
       1},
      {"30 days", timeoutCtx(std::chrono::hours(24 * 30)), std::nullopt, false, 0},
      {"omitted", timeoutCtx(seconds(1)), milliseconds(3), true, 3},
  };
  for (const Case& c : cases) {
    Operation op;
    op.MaxTime = c.maxTime;
    // When set, the context's deadline is left out of the sum and MaxTime is used: 3 ms, not 900.
    op.OmitCSOTMaxTimeMS = c.omit;
    base::Result<int64_t> r = op.calculateMaxTimeMS(c.ctx, rtt);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      // Both checks must hold, so callers can match either the driver's own error or the general
      // deadline error.
      EXPECT_TRUE(base::Is(r.error(), ErrDeadlineWouldBeExceeded())) << c.name;
      EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded())) << c.name;
      // The full text can be fixed here because just one case fails, with exactly 100 ms
      // remaining.
      EXPECT_EQ(r.error().Message(),
                "negative maxTimeMS: remaining time 100ms until context deadline is less than 90th percentile network "
                "round-trip time (rtt stats): operation not sent to server, as Timeout would be exceeded: context "
                "deadline exceeded");
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  Operation neg;
  // Even one nanosecond below zero is refused, not rounded up to 0.
  neg.MaxTime = std::chrono::nanoseconds(-1);
  EXPECT_EQ(neg.calculateMaxTimeMS(root, rtt).error(), ErrNegativeMaxTime());
}

TEST(CommandAssembly, SessionChecks) {
  Sessions sf;
  description::Server noSessions = ServerDesc("a:1", ServerKind::RSPrimary);
  // A server that reports no session timeout is treated as having no session support.
  noSessions.SessionTimeoutMinutesPtr.reset();
  description::SelectedServer desc(noSessions, TopologyKind::ReplicaSetWithPrimary);
  Operation op;
  op.Client = sf.New(false);
  bsoncore::Buffer doc;
  EXPECT_EQ(op.addSession(doc, desc).error().Message(), "current topology does not support sessions");
  // The same server with an implicit session is no error: the user did not ask for the session, so
  // it is silently left out.
  op.Client = sf.New(true);
  EXPECT_TRUE(op.addSession(doc, desc).ok());
  EXPECT_TRUE(doc.empty());  // an implicit session goes unmentioned
  auto ended = sf.New(false);
  ended->Terminated = true;
  op.Client = ended;
  // This description does support sessions, so the error can only come from the session having
  // ended.
  EXPECT_EQ(op.addSession(doc, description::SelectedServer(ServerDesc("a:1", ServerKind::RSPrimary),
                                                           TopologyKind::ReplicaSetWithPrimary))
                .error(),
            session::ErrSessionEnded());
}

// Cluster and operation times may only move forward, both in the session and in the shared clock.
// The steps build on each other: 10, then an older 9, then 12 from a failed command, and finally a
// command that must send 12.
TEST(CommandAssembly, RepliesAdvanceTimes) {
  Sessions sf;
  OneServer one;
  auto c = sf.New(false);
  auto clock = std::make_shared<session::ClusterClock>();
  auto reply = [](uint32_t ct, uint32_t op) {
    return Body(Doc({I32("ok", 1), SubDoc("$clusterTime", {Ts("clusterTime", ct, 0)}), Ts("operationTime", op, 0)}));
  };
  one.conn->script = {reply(10, 10), reply(9, 9), reply(10, 10)};
  Operation op = one.Op();
  op.Client = c;
  op.Clock = clock;
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  EXPECT_EQ(session::getClusterTime(clock->GetClusterTime()), (session::Timestamp{10, 0}));
  EXPECT_EQ(c->OperationTime, (session::Timestamp{10, 0}));
  // An earlier time moves neither the session nor the clock; a failed reply still advances them.
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // The second reply carried 9, which is behind 10 and is therefore ignored.
  EXPECT_EQ(session::getClusterTime(c->ClusterTime), (session::Timestamp{10, 0}));
  EXPECT_EQ(c->OperationTime, (session::Timestamp{10, 0}));
  // Replaces what is left of the script with a failure. Its operationTime ends in 1 and its
  // clusterTime in 0, so the checks below can tell which value went where.
  one.conn->script = {
      Body(Doc({I32("ok", 0), SubDoc("$clusterTime", {Ts("clusterTime", 12, 0)}), Ts("operationTime", 12, 1)}))};
  EXPECT_FALSE(op.Execute(base::Context::Background()).ok());
  EXPECT_EQ(session::getClusterTime(clock->GetClusterTime()), (session::Timestamp{12, 0}));
  EXPECT_EQ(c->OperationTime, (session::Timestamp{12, 1}));
  // The next command gossips the clock's time.
  one.conn->script = {Body(Doc({I32("ok", 1)}))};
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // Index 3 is the fourth command on this connection, after the three runs above. The first half
  // of the pair is the seconds part.
  EXPECT_EQ(one.conn->SentBody(3).Lookup("$clusterTime", "clusterTime").Timestamp().first, 12u);
}

}  // namespace
}  // namespace quarn::driver::assembly_test

// Sessions and transactions through the side-typed sessions: commit, abort, the destination's snapshot
// default, the transaction runner's logging and its one extra run, and the session id's text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/fake_clock.h"
#include "kelvane/access/access_fixture.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/log/util/session_id.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::access::handles {
namespace {

namespace bp = quarn::bson::primitive;
using access::testing::AccessTest;

// Fixture for the session tests that talk to clusters. Each test calls StartClusters itself before
// it uses the source or destination client.
class Sessions : public AccessTest {
 protected:
  // Counts through a raw client and a background context, outside any session, so writes of a
  // transaction still open are not in the result.
  int64_t count(testsupport::Cluster& c, const std::string& coll) {
    auto raw = c.RawClient().value();
    return raw->Database("db").Collection(coll).CountDocuments(base::Context::Background(), bp::D{}).value();
  }
};

// Follows the number of documents in one collection: 1 after the seed, 2 after the runner's
// commit, still 2 after the abort, 3 after the manual commit.
TEST_F(Sessions, CommitKeepsAbortDiscards) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  DestinationCollection coll = destination.Database("db").Collection("c");
  ASSERT_FALSE(coll.InsertOne(ctx, bp::D{{"_id", 0}}).second);  // the collection exists before the transactions

  auto [s, err] = destination.StartSession("ApplyEventsBatch");
  ASSERT_FALSE(err);
  // The callback must insert with sctx, not ctx: sctx carries the session, and that is what puts
  // the insert inside the transaction.
  auto [value, terr] = s.WithTransaction(ctx, [&](const opcontext::C& sctx) {
    auto [r, ierr] = coll.InsertOne(sctx, bp::D{{"_id", 1}});
    return quarn::TransactionOutcome{std::string("done"), ierr};
  });
  ASSERT_FALSE(terr) << terr.Error();
  // any_cast needs the exact stored type, which is why the callback returns a std::string; a bare
  // literal would be held as const char* and the cast would throw.
  EXPECT_EQ(std::any_cast<std::string>(value), "done");
  EXPECT_EQ(count(*clusters->destination, "c"), 2);

  ASSERT_FALSE(s.StartTransaction());
  // With manual transactions nothing hands out a session context, so one is built here. It wraps
  // the session and not one transaction, so the same sctx serves the next transaction as well.
  opcontext::C sctx = ctx.WithNewWrappedCtx(quarn::NewSessionContext(ctx.Context(), s.SessionPtr()).Context());
  ASSERT_FALSE(coll.InsertOne(sctx, bp::D{{"_id", 2}}).second);
  ASSERT_FALSE(s.AbortTransaction(ctx.Context()));
  // The insert of _id 2 succeeded inside the transaction, so a count still at 2 shows that the
  // abort discarded it.
  EXPECT_EQ(count(*clusters->destination, "c"), 2);

  // An aborted session can be used again: a second transaction starts on it without a new session.
  ASSERT_FALSE(s.StartTransaction());
  ASSERT_FALSE(coll.InsertOne(sctx, bp::D{{"_id", 3}}).second);
  ASSERT_FALSE(s.CommitTransaction(ctx.Context()));
  // The documents left are _id 0, 1 and 3.
  EXPECT_EQ(count(*clusters->destination, "c"), 3);
  s.EndSession(ctx);
}

// Both sides are asked for majority. The source passes it on, while the destination replaces it
// with snapshot. The check reads the find command the cluster received, so it covers what was sent
// and not just the options held by the client.
TEST_F(Sessions, DestinationTransactionsReadAtSnapshotWhateverTheCallerAsks) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  for (bool onSource : {false, true}) {
    quarn::options::SessionOptions asked;
    asked.SetDefaultReadConcern(quarn::readconcern::Majority());
    // The two sides return different session types that live only inside their branch. Keeping the
    // shared pointer lets the rest of the loop body treat both alike after those handles are gone.
    std::shared_ptr<quarn::Session> s;
    if (onSource) {
      auto [ss, err] = source.StartSession("FetchOuterBounds", {asked});
      ASSERT_FALSE(err);
      s = ss.SessionPtr();
    } else {
      auto [ds, err] = destination.StartSession("refetchDoc", {asked});
      ASSERT_FALSE(err);
      s = ds.SessionPtr();
    }
    ASSERT_TRUE(s->StartTransaction().ok());
    opcontext::C sctx = ctx.WithNewWrappedCtx(quarn::NewSessionContext(ctx.Context(), s).Context());
    testsupport::Cluster& cluster = onSource ? *clusters->source : *clusters->destination;
    // The conditional operator needs one common type, so both collections are converted to
    // UnsafeCollection.
    UnsafeCollection coll = onSource ? static_cast<UnsafeCollection>(source.Database("db").Collection("c"))
                                     : static_cast<UnsafeCollection>(destination.Database("db").Collection("c"));
    (void)coll.Find(sctx, bp::D{});
    std::vector<uint8_t> keep;
    quarn::bsoncore::Document body = AccessTest::LastBody(cluster, "find", &keep);
    auto level = body.LookupErr("readConcern", "level");
    ASSERT_TRUE(level.ok()) << body.String();
    // An absent or non-string level becomes an empty string, which matches neither expected value
    // and so fails the check.
    EXPECT_EQ(level->StringValueOK().value_or(""), onSource ? "majority" : "snapshot");
    (void)s->AbortTransaction(ctx.Context());
    s->EndSession(ctx.Context());
  }
}

// Two injected failures followed by a success must give three callback calls, with one log line
// for each call.
TEST_F(Sessions, TransientFailuresAreRetriedAndEveryCallLogged) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  DestinationCollection coll = destination.Database("db").Collection("c");
  ASSERT_FALSE(coll.InsertOne(ctx, bp::D{{"_id", 0}}).second);
  // Armed only after the seeding insert, which would otherwise use up one of the two failures. The
  // label marks the error as transient and so leads to the retry.
  ASSERT_TRUE(clusters->destination->FailCommand(
      {"insert"}, bp::D{{"errorCode", 112}, {"errorLabels", bp::A{"TransientTransactionError"}}}, 2).ok());

  auto [s, err] = destination.StartSession("ApplyEvent");
  ASSERT_FALSE(err);
  auto [v, terr] = s.WithTransaction(ctx, [&](const opcontext::C& sctx) {
    sctx.Logger().Info().Msg("inside");
    // The insert's error has to go back in the outcome. If the callback dropped it, the runner
    // would see a success and have no reason to call again.
    return quarn::TransactionOutcome{{}, coll.InsertOne(sctx, bp::D{{"_id", 1}}).second};
  });
  ASSERT_FALSE(terr) << terr.Error();
  s.EndSession(ctx);
  // The seed and a single _id 1: the two failed attempts left nothing behind.
  EXPECT_EQ(count(*clusters->destination, "c"), 2);

  auto calls = lc.LinesWithMessage("Calling transaction callback.");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["level"], "trace");
  // The first call has no earlier error to report, so the field is absent, not empty, and the line
  // stays at trace level.
  EXPECT_FALSE(calls[0].contains("errorFromPreviousTransactionFunctionCall"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i]["timesCalled"], i + 1);
    EXPECT_EQ(calls[i]["transactionIdentifier"], "ApplyEvent");
    ASSERT_TRUE(calls[i].contains("sessionID"));
    // The session id is logged as a nested JSON object, not as a string, so its parts can be
    // looked up by key.
    EXPECT_TRUE(calls[i]["sessionID"]["id"].contains("$uuid")) << calls[i].dump();
  }
  // Calls after the first are retries: they rise to debug level and name the error that caused
  // them.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(calls[i]["level"], "debug");
    EXPECT_THAT(calls[i]["errorFromPreviousTransactionFunctionCall"].dump(), ::testing::HasSubstr("WriteConflict"));
  }
  // Lines the callback writes through its context carry the session id too.
  auto inside = lc.LinesWithMessage("inside");
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_EQ(inside[0]["sessionID"], calls[0]["sessionID"]);
  // That message belongs to the runner's own extra run. Retries made by the driver's loop must not
  // write it.
  EXPECT_TRUE(lc.LinesWithMessage("Retrying function in transaction after transient error.").empty());
}

// A server error as the driver reports one, with the transient-transaction label or without.
base::Error serverError(int32_t code, bool transient) {
  // The label is the only thing that differs between the two forms; code and message stay the
  // same, so a test can vary the transient property alone.
  auto ce = std::make_shared<quarn::CommandError>();
  ce->Code = code;
  ce->Msg = "injected";
  if (transient) ce->Labels = {"TransientTransactionError"};
  return base::Error(ce);
}

// The extra run of the transaction runner depends on two things: a transient error from the driver's loop
// (which gives one back only once its 120 s are spent) and an ended context. The callback moves a test clock
// past the 120 s and, where the case says so, ends the context.
TEST_F(Sessions, OneMoreRunOnlyForATransientErrorAfterTheContextEnded) {
  StartClusters();
  // One row for each combination that matters: both conditions met, then each of them missing in
  // turn. Only the first row gets a second call.
  struct Case {
    const char* name;
    bool transient;
    bool cancel;
    size_t calls;  // callback calls in all
    bool extraRun;
  } cases[] = {
      {"transient, context ended", true, true, 2, true},
      {"transient, context live", true, false, 1, false},
      {"not transient, context ended", false, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restricts the later log lookup to this case. Otherwise the retry line of the first case
    // would be counted in the second, which expects none.
    lc.Mark();
    base::FakeClock clock;
    // Built by hand instead of with lc.Make() so that the context runs on this case's fake clock.
    // Advancing that clock is what uses up the driver's 120 s without waiting.
    opcontext::C base = opcontext::New(base::Context::Background(clock), nullptr, lc.log, lc.flags,
                                       "kelvane_reserved_for_internal_use", "");
    // Not structured bindings: the callback below captures the cancel function, which clang 14 refuses for one.
    std::pair<opcontext::C, base::CancelFunc> withCancel = base.WithCancel();
    const opcontext::C& ctx = withCancel.first;
    const base::CancelFunc& cancel = withCancel.second;
    auto [s, err] = destination.StartSession("ApplyEventsBatch");
    ASSERT_FALSE(err);
    size_t calls = 0;
    base::Error first = serverError(112, c.transient);
    auto [v, terr] = s.WithTransaction(ctx, [&](const opcontext::C&) {
      // Reached only in the extra run. It reports success, yet the caller still gets an error,
      // because the context has already ended by then.
      if (++calls > 1) return quarn::TransactionOutcome{std::string("second"), nullptr};
      // 121 s is just past the 120 s limit, so the driver's loop gives the error back instead of
      // calling the callback again.
      clock.Advance(std::chrono::seconds(121));
      if (c.cancel) cancel(nullptr);
      return quarn::TransactionOutcome{{}, first};
    });
    EXPECT_EQ(calls, c.calls);
    auto retried = lc.LinesWithMessage("Retrying function in transaction after transient error.");
    ASSERT_EQ(retried.size(), c.extraRun ? 1u : 0u);
    // Every case ends in an error, labelled with the operation and the identifier given to
    // StartSession. What differs is which error it is.
    ASSERT_TRUE(terr);
    EXPECT_EQ(terr.FailedCommand(), "WithTransaction");
    EXPECT_EQ(terr.TransactionIdentifier(), "ApplyEventsBatch");
    if (c.extraRun) {
      EXPECT_EQ(retried[0]["level"], "debug");
      EXPECT_TRUE(retried[0].contains("expectedErrorFromWithTransaction"));
      EXPECT_TRUE(retried[0].contains("expectedCtxErr"));
      // The outcome of the extra run is what the caller gets: here the context's end, not the first error.
      EXPECT_FALSE(base::Is(terr, first));
    } else {
      // Without an extra run the callback's own error must still be found inside the labelled one.
      EXPECT_TRUE(base::Is(terr, first));
    }
    // Uses a fresh context, since ctx has been cancelled in two of the three cases.
    s.EndSession(lc.Make());
  }
}

// Every transaction operation of an ended session fails, labelled with its side, the session's identifier and
// the command's text as each side has always written it.
template <typename S>
std::vector<std::pair<std::string, labelederror::LabeledError>> endedSessionErrors(const S& s,
                                                                                   const opcontext::C& ctx) {
  quarn::bsoncore::OwnedDocument clusterTime = s.ClusterTime();
  // A braced list is evaluated from left to right, so the operations run in the order written.
  // WithTransaction returns a value and an error, and only the error is kept.
  return {
      {"StartTransaction", s.StartTransaction()},
      {"AbortTransaction", s.AbortTransaction(ctx.Context())},
      {"CommitTransaction", s.CommitTransaction(ctx.Context())},
      {"WithTransaction",
       s.WithTransaction(ctx, [](const opcontext::C&) { return quarn::TransactionOutcome{{}, nullptr}; }).second},
      {"AdvanceClusterTime", s.AdvanceClusterTime(clusterTime)},
      {"AdvanceOperationTime", s.AdvanceOperationTime(quarn::driver::session::Timestamp{5, 1})},
  };
}

TEST_F(Sessions, OperationsOfAnEndedSessionNameTheirSideAndCommand) {
  StartClusters();
  opcontext::C ctx = lc.Make();
  auto [src, serr] = source.StartSession("srcPurpose");
  ASSERT_FALSE(serr);
  auto [dst, derr] = destination.StartSession("dstPurpose");
  ASSERT_FALSE(derr);
  // The two sides take different arguments here: the source session a plain context, the
  // destination session an operation context.
  src.EndSession(ctx.Context());
  dst.EndSession(ctx);
  struct Side {
    std::string clientType;
    std::string identifier;
    std::vector<std::pair<std::string, labelederror::LabeledError>> errors;
    std::map<std::string, std::string> commands;  // operation -> failed command text
  };
  // The errors are collected while this table is built, after both sessions have ended. The
  // expected texts are written out for each side because they need not equal the operation's name:
  // the source reports StartTransaction as StartSession.
  const Side sides[] = {
      {SourceClientType.String(),
       "srcPurpose",
       endedSessionErrors(src, ctx),
       {{"StartTransaction", "StartSession"},
        {"AbortTransaction", "AbortTransaction"},
        {"CommitTransaction", "CommitTransaction"},
        {"WithTransaction", "WithTransaction"},
        {"AdvanceClusterTime", "AdvanceClusterTime"},
        {"AdvanceOperationTime", "AdvanceOperationTime"}}},
      {DestinationClientType.String(),
       "dstPurpose",
       endedSessionErrors(dst, ctx),
       {{"StartTransaction", "StartTransaction"},
        {"AbortTransaction", "AbortTransaction"},
        {"CommitTransaction", "CommitTransaction"},
        {"WithTransaction", "WithTransaction"},
        {"AdvanceClusterTime", "AdvanceClusterTime"},
        {"AdvanceOperationTime", "AdvanceOperationTIme"}}},
  };
  for (const Side& side : sides) {
    for (const auto& [op, err] : side.errors) {
      SCOPED_TRACE(side.clientType + " " + op);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.ClientType(), side.clientType);
      EXPECT_EQ(err.TransactionIdentifier(), side.identifier);
      // at() throws for an operation without an entry, so an operation added to endedSessionErrors
      // also needs a row in both command tables.
      EXPECT_EQ(err.FailedCommand(), side.commands.at(op));
    }
  }
}

TEST(JSONifyQuarnSessionID, UUIDFormOrTheDocumentsText) {
  std::vector<uint8_t> id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // Returns the bytes by value so that the caller owns them. ByteView only points at them, so they
  // must stay in a named variable while the document is read.
  auto doc = [](bp::D d) {
    std::vector<uint8_t> bytes = quarn::bson::Marshal(d).value();
    return bytes;
  };
  auto uuid = doc(bp::D{{"id", bp::Binary{4, id}}});
  // Subtype 4 with 16 bytes takes the UUID form: lower-case hex in groups of 4, 2, 2, 2 and 6
  // bytes.
  EXPECT_EQ(util::JSONifyQuarnSessionID(quarn::bsoncore::Document(quarn::bsoncore::ByteView(uuid))),
            R"({"id": {"$uuid": "01234567-89ab-cdef-0123-456789abcdef"}})");
  // Another subtype, another length, no "id": the document's own text.
  for (const bp::D& d : {bp::D{{"id", bp::Binary{3, id}}}, bp::D{{"id", bp::Binary{4, {1, 2}}}}, bp::D{{"x", 1}}}) {
    auto bytes = doc(d);
    quarn::bsoncore::Document view{quarn::bsoncore::ByteView(bytes)};
    std::string got = util::JSONifyQuarnSessionID(view);
    EXPECT_EQ(got, view.String());
    // The fallback text must be valid JSON too. accept() reports a syntax error as false instead
    // of throwing.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

}  // namespace
}  // namespace kelvane::access::handles

/*
 * Runs Operation::Execute and AdvanceBatch against scripted fakes and checks the messages written,
 * the errors returned and the events and log lines produced. A test loads a fake connection's
 * script, shapes an Operation, calls Execute and then reads back what the fake connection, server
 * and deployment recorded. Answers are taken in order, one per attempt, so the script must be in
 * place before Execute; an answer left over stands for an attempt that must not happen. Where a
 * table runs scripted answers, the fakes are built inside the loop, so counters and transaction
 * numbers start afresh for a row. Errors are compared by message, by type found with base::As, or
 * by their joined labels.
 */
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "quarn-driver/driver/executor/fakes.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/internal/logger/logger.h"

namespace quarn::driver::execute_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;
using description::ServerKind;
using description::TopologyKind;

// Builds a refusal: ok is 0 and the message is derived from the code, so a test can tell from the
// text alone which reply an error came from. Failure(2, {"RetryableWriteError"}) gives code 2,
// errmsg "failed 2" and errorLabels {"0": "RetryableWriteError"}.
Buffer Failure(int32_t code, std::vector<std::string_view> labels = {}) {
  std::vector<Buffer> ls;
  for (auto l : labels) ls.push_back(Str("", l));
  Buffer arr;
  {
    // A BSON array is a document whose keys are the decimal positions "0", "1" and so on, so the
    // labels are keyed by index before they are wrapped.
    std::vector<Buffer> keyed;
    for (size_t i = 0; i < ls.size(); ++i) keyed.push_back(Str(std::to_string(i), labels[i]));
    // Appended even when there are no labels; such a reply carries an empty array rather than no
    // errorLabels field.
    bsoncore::AppendArrayElement(arr, "errorLabels", Doc(keyed));
  }
  return Doc({I32("ok", 0), I32("code", code), Str("errmsg", "failed " + std::to_string(code)), arr});
}

// The smallest accepted reply. Its ok of 1, set against the 0 in Failure, is what makes the driver
// treat an answer as a success.
const Buffer kOK = Doc({I32("ok", 1)});

// Joins the labels of an Error or a WriteCommandError with commas, in stored order, so comparisons
// with the result depend on the order in which the driver added them. An error of neither type
// gives an empty string, the same as one without labels; callers that must tell these apart check
// the type themselves.
std::string Labels(const base::Error& err) {
  std::string out;
  if (const auto* e = base::As<Error>(err)) {
    for (const auto& l : e->Labels) out += (out.empty() ? "" : ",") + l;
  }
  if (const auto* w = base::As<WriteCommandError>(err)) {
    for (const auto& l : w->Labels) out += (out.empty() ? "" : ",") + l;
  }
  return out;
}

// The first row clears both CommandFn and Deployment and expects the CommandFn message, which
// fixes the order of the checks. Each row starts from a complete operation, so just the cleared
// field can cause the refusal.
TEST(Execute, Validation) {
  OneServer one;
  struct Case {
    const char* name;
    std::function<void(Operation&)> change;
    const char* err;
  } cases[] = {
      {"no CommandFn, no Deployment",
       [](Operation& o) {
         o.CommandFn = nullptr;
         o.Deployment = nullptr;
       },
       "the CommandFn field must be set on Operation"},
      {"no Deployment", [](Operation& o) { o.Deployment = nullptr; }, "the Deployment field must be set on Operation"},
      {"no database", [](Operation& o) { o.Database.clear(); }, "database name cannot be empty"},
  };
  for (const Case& c : cases) {
    Operation op = one.Op();
    c.change(op);
    EXPECT_EQ(op.Execute(base::Context::Background()).error().Message(), c.err) << c.name;
  }
  Sessions s;
  Operation op = one.Op();
  auto w0 = std::make_shared<writeconcern::WriteConcern>();
  // A W of 0 asks for no acknowledgement. The int64_t is spelled out so that W holds that integer
  // type and not a plain int.
  w0->W = int64_t{0};
  op.WriteConcern = w0;
  op.Client = s.New();
  EXPECT_EQ(op.Execute(base::Context::Background()).error().Message(), "session provided for an unacknowledged write");
  // The refusal has to come before the write: with no reply to read, an error found later could
  // not undo a command already sent.
  EXPECT_TRUE(one.conn->written.empty());
  // Without a session the unacknowledged write goes out with MoreToCome and reads nothing.
  op.Client = nullptr;
  // An unacknowledged write that went out is still reported through an error value, so callers
  // must compare with ErrUnacknowledgedWrite before treating a status that is not ok as a failure.
  EXPECT_EQ(op.Execute(base::Context::Background()).error(), ErrUnacknowledgedWrite());
  ASSERT_EQ(one.conn->written.size(), 1u);
  EXPECT_EQ(one.conn->SentFlags(0), wm::MoreToCome);
  EXPECT_EQ(one.conn->reads, 0);
}

// Each row fixes the operation type, retry mode, session and server, and then counts attempts.
// Several scripts hold an answer beyond the expected attempts: "read, error not retryable" has a
// success waiting, so a wrong retry would turn "code 2" into "ok".
TEST(Execute, RetryBudgets) {
  base::Error reset = base::NewError("connection reset by peer");
  struct Case {
    const char* name;
    Type type;
    // An absent mode behaves like RetryNone here: both read rows stop after one attempt with the
    // same label.
    std::optional<RetryMode> mode;
    // Retrying a write depends on this: the same network error gives one attempt without a session
    // and two with one. Reads retry without it.
    bool session;
    // Decides who labels a failed write. At 8 the driver itself treats code 91 as a retryable
    // write error and tries twice; at 9 the same unlabelled reply ends the call after one attempt,
    // because the label is then expected from the server.
    int32_t serverMax;
    std::vector<Answer> script;
    // Compared with both the messages written and the entries in the server's processed list. A
    // successful attempt counts as well: "read retried once" is one failure plus one success and
    // expects 2 in both places.
    size_t attempts;
    const char* result;  // "ok" or the final error's labels (or "code N")
  } cases[] = {
      {"read retried once", Type::Read, RetryMode::RetryOnce, false, 21, {Fail(reset), Body(kOK)}, 2, "ok"},
      {"read retried once only",
       Type::Read,
       RetryMode::RetryOnce,
       false,
       21,
       {Fail(reset), Fail(reset)},
       2,
       "NetworkError"},
      {"read without retries", Type::Read, RetryMode::RetryNone, false, 21, {Fail(reset)}, 1, "NetworkError"},
      {"read, mode absent", Type::Read, std::nullopt, false, 21, {Fail(reset)}, 1, "NetworkError"},
      {"read until success",
       Type::Read,
       RetryMode::RetryContext,
       false,
       21,
       {Body(Failure(91)), Body(Failure(11600)), Fail(reset), Body(kOK)},
       4,
       "ok"},
      {"read, error not retryable",
       Type::Read,
       RetryMode::RetryContext,
       false,
       21,
       {Body(Failure(2)), Body(kOK)},
       1,
       "code 2"},
      {"write without a session",
       Type::Write,
       RetryMode::RetryOnce,
       false,
       21,
       {Fail(reset)},
       1,
       "NetworkError,RetryableWriteError"},
      {"write, network error", Type::Write, RetryMode::RetryOnce, true, 21, {Fail(reset), Body(kOK)}, 2, "ok"},
      {"write, code 91 on an old server",
       Type::Write,
       RetryMode::RetryOnce,
       true,
       8,
       {Body(Failure(91)), Body(Failure(91))},
       2,
       "RetryableWriteError"},
      {"write, code 91 on a new server unlabelled",
       Type::Write,
       RetryMode::RetryOnce,
       true,
       9,
       {Body(Failure(91))},
       1,
       "code 91"},
      {"write, labelled by the server",
       Type::Write,
       RetryMode::RetryOnce,
       true,
       21,
       {Body(Failure(2, {"RetryableWriteError"})), Body(kOK)},
       2,
       "ok"},
      {"other command", Type::None, RetryMode::RetryOnce, true, 21, {Fail(reset)}, 1, "NetworkError"},
  };
  for (const Case& c : cases) {
    Sessions s;
    OneServer one(ServerDesc("a:1", ServerKind::RSPrimary, c.serverMax));
    for (const Answer& a : c.script) one.conn->script.push_back(a);
    Operation op = one.Op();
    op.Type = c.type;
    op.RetryMode = c.mode;
    if (c.session) op.Client = s.New();
    base::Status st = op.Execute(base::Context::Background());
    EXPECT_EQ(one.conn->written.size(), c.attempts) << c.name;
    std::string got = st.ok() ? "ok" : Labels(st.error());
    // Falls back to the code when the error has no labels. The result of base::As is dereferenced
    // unchecked, so a row whose error is neither labelled nor an Error would crash here instead of
    // failing an expectation.
    if (!st.ok() && got.empty()) got = "code " + std::to_string(base::As<Error>(st.error())->Code);
    EXPECT_EQ(got, c.result) << c.name << ": " << (st.ok() ? "" : st.error().Message());
    // Every failed round trip reached the server's error processing.
    EXPECT_EQ(one.server->processed.size(), c.attempts) << c.name;
  }
}

// A retried write must repeat the transaction number of its first attempt, since the number marks
// both messages as the same write. With a fresh number the retry would count as a second write,
// and a first attempt that had been applied could be applied again.
TEST(Execute, RetriedWriteKeepsItsTxnNumber) {
  Sessions s;
  OneServer one;
  one.conn->script = {Fail(base::NewError("reset")), Body(kOK)};
  Operation op = one.Op();
  op.Type = Type::Write;
  op.RetryMode = RetryMode::RetryOnce;
  op.Client = s.New();
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  ASSERT_EQ(one.conn->written.size(), 2u);
  EXPECT_EQ(one.conn->SentBody(0).Lookup("txnNumber").Int64(), 1);
  EXPECT_EQ(one.conn->SentBody(1).Lookup("txnNumber").Int64(), 1);
  // The first connection was closed by the retry and again at the end (Close may be called twice).
  EXPECT_GE(one.conn->closes, 2);
  // The failed attempt's network error marked the server session dirty.
  EXPECT_TRUE(op.Client->Server->Dirty);
}

// A session that has ended gave its server session back: a command in it is refused before anything reaches
// that server session or the wire (an explicit one with its own error, an implicit one as never restarted).
TEST(Execute, EndedSessions) {
  struct Case {
    const char* name;
    bool implicit;
    Type type;
    // Covers rows with and without a retry mode, because the refusal must not depend on the path
    // that assigns a transaction number for retryable writes.
    std::optional<RetryMode> mode;
    std::string want;
  } cases[] = {
      {"explicit, retryable write", false, Type::Write, RetryMode::RetryOnce, "ended session was used"},
      {"explicit, write without retries", false, Type::Write, std::nullopt, "ended session was used"},
      {"explicit, read", false, Type::Read, RetryMode::RetryOnce, "ended session was used"},
      {"implicit, retryable write", true, Type::Write, RetryMode::RetryOnce,
       "unexpected nil session for a terminated implicit session"},
  };
  for (const Case& c : cases) {
    Sessions s;
    OneServer one;
    // A success is waiting on purpose: if the command got through, Execute would return ok and the
    // assertion below would catch it.
    one.conn->script = {Body(kOK)};
    Operation op = one.Op();
    op.Type = c.type;
    op.RetryMode = c.mode;
    op.Client = s.New(c.implicit);
    // Ended while the operation still holds it, so Execute meets a session object that exists but
    // has no server session behind it.
    op.Client->EndSession();
    base::Status st = op.Execute(base::Context::Background());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(one.conn->written.empty()) << c.name;
  }
}

// The NoWritesPerformed label on a retry says that this attempt changed nothing, which leaves the
// outcome of the earlier attempt open. In the first row the network error is therefore returned
// and the reply with code 91 is dropped; in the third the retry has no such label, so its code
// 11000 replaces the network error.
TEST(Execute, NoWritesPerformedNeverTurnsFailureIntoSuccess) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    // Server errors print as "(codeName) errmsg". The replies here have no codeName, which leaves
    // just the leading space; the commit tests show the full form "(WCFailed) wc".
    std::string wantMessage;
  } cases[] = {
      // The retry reports that nothing was written: the earlier, indefinite error is returned.
      {"after a network error",
       {Fail(base::NewError("reset")), Body(Failure(91, {"RetryableWriteError", "NoWritesPerformed"}))},
       " reset: reset"},
      // Nothing earlier to report: the error itself.
      {"on the first attempt", {Body(Failure(2, {"NoWritesPerformed"}))}, " failed 2"},
      // A retry that fails on its own account reports its own error, not the one that caused it.
      {"the retry's own failure", {Fail(base::NewError("reset")), Body(Failure(11000))}, " failed 11000"},
  };
  for (const Case& c : cases) {
    Sessions s;
    OneServer one;
    for (const Answer& a : c.script) one.conn->script.push_back(a);
    Operation op = one.Op();
    op.Type = Type::Write;
    op.RetryMode = RetryMode::RetryOnce;
    op.Client = s.New();
    int responses = 0;
    op.ProcessResponseFn = [&](const ResponseInfo&) -> base::Status {
      ++responses;
      return nullptr;
    };
    base::Status st = op.Execute(base::Context::Background());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.wantMessage) << c.name;
  }
}

// Five documents with at most two per batch are cut into 2, 2 and 1. The three blocks run the same
// documents in default order, unordered with errors, and ordered with an error.
TEST(Execute, Batches) {
  std::vector<Buffer> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(Doc({I32("_id", i)}));
  std::vector<bsoncore::Document> views;
  for (const Buffer& d : docs) views.push_back(View(d));

  // Takes the server by reference so that the caller can inspect what was written after the call.
  // The limit is set on the connection's description before Execute, which reads it when cutting
  // batches.
  auto run = [&](std::optional<bool> ordered, std::vector<Answer> script, OneServer& one) {
    one.conn->desc.MaxBatchCount = 2;
    for (Answer& a : script) one.conn->script.push_back(std::move(a));
    Operation op = one.Op();
    op.Type = Type::Write;
    // Built anew for each run because cutting a batch removes its documents from the list; a used
    // Batches would have nothing left to send.
    op.Batches = std::make_shared<Batches>(Batches{"documents", views, {}, ordered});
    return op.Execute(base::Context::Background());
  };
  // An accepted reply, with ok 1, that still reports a failed document. Its index of 0 counts from
  // the start of the batch the reply belongs to, not from the start of the call.
  Buffer writeError = Doc(
      {I32("ok", 1), Arr("writeErrors", {SubDoc("", {I32("index", 0), I32("code", 11000), Str("errmsg", "dup")})})});
  {
    OneServer one;
    ASSERT_TRUE(run(std::nullopt, {Body(kOK), Body(kOK), Body(kOK)}, one).ok());
    ASSERT_EQ(one.conn->written.size(), 3u);
    EXPECT_EQ(one.server->checkouts, 1);  // all batches over one connection
    size_t counts[3];
    for (size_t i = 0; i < 3; ++i) {
      // The first 16 bytes of a written message are the header; the parser expects the part that
      // follows it.
      auto parsed = wm::ParseOpMsg(bsoncore::ByteView(one.conn->written[i]).subspan(16));
      ASSERT_TRUE(parsed.ok());
      ASSERT_EQ(parsed->sequences.size(), 1u);
      EXPECT_EQ(parsed->sequences[0].identifier, "documents");
      counts[i] = parsed->sequences[0].documents.size();
    }
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(counts[2], 1u);
  }
  {
    // Unordered: every batch is sent and the write errors come back together, indexes counted from the call.
    OneServer one;
    base::Status st = run(false, {Body(writeError), Body(kOK), Body(writeError)}, one);
    ASSERT_FALSE(st.ok());
    const auto* w = base::As<WriteCommandError>(st.error());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->WriteErrors.size(), 2u);
    EXPECT_EQ(w->WriteErrors[0].Index, 0);
    // The third batch starts after 2 + 2 documents, so its reported index 0 becomes 4 + 0 = 4. The
    // first batch starts at 0 and keeps its index.
    EXPECT_EQ(w->WriteErrors[1].Index, 4);
    EXPECT_EQ(one.conn->written.size(), 3u);
  }
  {
    // Ordered (the default): the first write error ends the call.
    OneServer one;
    base::Status st = run(std::nullopt, {Body(writeError), Body(kOK), Body(kOK)}, one);
    ASSERT_NE(base::As<WriteCommandError>(st.error()), nullptr);
    // Two more answers were ready, so one written message shows that the call stopped by itself
    // and did not run out of script.
    EXPECT_EQ(one.conn->written.size(), 1u);
  }
}

// What the reply reader's failure does depends on the reply: an accepted one the reader cannot read is a
// failure of the call (with write errors as well, since the partial counts are then unknown); a refusal keeps
// the server's error.
TEST(Execute, ReaderFailures) {
  Buffer writeError = Doc(
      {I32("ok", 1), Arr("writeErrors", {SubDoc("", {I32("index", 0), I32("code", 11000), Str("errmsg", "dup")})})});
  // The write was applied but the requested write concern was not met. It has no writeErrors,
  // which is why the message expected below counts 0 write errors and mentions the concern error
  // separately.
  Buffer concernError = Doc({I32("ok", 1), SubDoc("writeConcernError", {I32("code", 64), Str("errmsg", "late")})});
  struct Case {
    const char* name;
    Buffer reply;
    bool readerFails;
    std::string want;  // the call's error message; empty for success
    // True when the reader fails on a reply that also reports write or write concern errors. A
    // reader failure on a plain success is returned as it is, and a refusal ignores it.
    bool wantResponseError;
  } cases[] = {
      {"accepted", kOK, false, "", false},
      {"accepted, unreadable", kOK, true, "unreadable", false},
      {"write errors", writeError, false, "write command error: [{write errors: [{dup}]}, {<nil>}]", false},
      {"write errors, unreadable", writeError, true,
       "malformed server reply to a write that reported 1 write error(s): unreadable", true},
      {"write concern error, unreadable", concernError, true,
       "malformed server reply to a write that reported 0 write error(s) and a write concern error: unreadable", true},
      {"refusal, unreadable", Failure(2), true, " failed 2", false},
  };
  for (const Case& c : cases) {
    OneServer one;
    one.conn->script.push_back(Body(c.reply));
    Operation op = one.Op();
    op.Type = Type::Write;
    int reads = 0;
    op.ProcessResponseFn = [&](const ResponseInfo&) -> base::Status {
      ++reads;
      if (c.readerFails) return base::NewError("unreadable");
      return nullptr;
    };
    base::Status st = op.Execute(base::Context::Background());
    // The reader runs exactly once whatever the reply says, including for a refusal; what differs
    // is whether its failure replaces, wraps or yields to the server's error.
    EXPECT_EQ(reads, 1) << c.name;
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.want) << c.name;
    // base::As also looks inside wrapped errors, so one error can be found both as a ResponseError
    // here and as a WriteCommandError below.
    EXPECT_EQ(!st.ok() && base::As<ResponseError>(st.error()) != nullptr, c.wantResponseError) << c.name;
    // Whatever the reader says, the server's write errors can still be found in the error.
    if (c.reply == writeError) {
      const auto* w = base::As<WriteCommandError>(st.error());
      ASSERT_NE(w, nullptr) << c.name;
      ASSERT_EQ(w->WriteErrors.size(), 1u) << c.name;
      EXPECT_EQ(w->WriteErrors[0].Code, 11000) << c.name;
    }
  }

  // Unordered batches stop at a reply they cannot read instead of sending the rest.
  std::vector<Buffer> docs = {Doc({I32("_id", 1)}), Doc({I32("_id", 2)})};
  std::vector<bsoncore::Document> views = {View(docs[0]), View(docs[1])};
  OneServer one;
  one.conn->desc.MaxBatchCount = 1;
  one.conn->script = {Body(writeError), Body(kOK)};
  Operation op = one.Op();
  op.Type = Type::Write;
  op.Batches = std::make_shared<Batches>(Batches{"documents", views, {}, false});
  // Fails on the first reply already. An unordered call would go on after the write error alone,
  // so it is the reader's failure that keeps the second document from being sent.
  op.ProcessResponseFn = [](const ResponseInfo&) -> base::Status { return base::NewError("unreadable"); };
  base::Status st = op.Execute(base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(base::As<ResponseError>(st.error()), nullptr);
  EXPECT_EQ(one.conn->written.size(), 1u);

  // A reply read after earlier batches reported write errors keeps all of them, at the call's indexes.
  std::vector<Buffer> three = {Doc({I32("_id", 1)}), Doc({I32("_id", 2)}), Doc({I32("_id", 3)})};
  std::vector<bsoncore::Document> threeViews = {View(three[0]), View(three[1]), View(three[2])};
  OneServer later;
  later.conn->desc.MaxBatchCount = 1;
  // With one document per batch, the first and third replies each report index 0 of their own
  // batch. The middle success makes sure that the offset counts documents sent and not errors
  // seen.
  later.conn->script = {Body(writeError), Body(kOK), Body(writeError)};
  Operation laterOp = later.Op();
  laterOp.Type = Type::Write;
  laterOp.Batches = std::make_shared<Batches>(Batches{"documents", threeViews, {}, false});
  int replies = 0;
  laterOp.ProcessResponseFn = [&](const ResponseInfo&) -> base::Status {
    // The counter is raised before the comparison, so replies 1 and 2 are read normally and just
    // the third fails, after an earlier write error has been collected.
    return ++replies == 3 ? base::Status(base::NewError("unreadable")) : base::Status();
  };
  st = laterOp.Execute(base::Context::Background());
  ASSERT_NE(base::As<ResponseError>(st.error()), nullptr);
  const auto* w = base::As<WriteCommandError>(st.error());
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->WriteErrors.size(), 2u);
  EXPECT_EQ(w->WriteErrors[0].Index, 0);
  // Two documents went out before the third batch, so 2 + 0 = 2. The error from the unreadable
  // reply is kept next to the one from the first batch.
  EXPECT_EQ(w->WriteErrors[1].Index, 2);
}

// Calls AdvanceBatch directly. On success it moves documents from the front of Documents to
// Current, limited by count, by total size and by the size of a single document.
TEST(Execute, AdvanceBatchLimits) {
  std::vector<Buffer> docs = {Doc({Str("a", std::string(20, 'x'))}), Doc({I32("b", 1)}), Doc({I32("c", 1)})};
  std::vector<bsoncore::Document> views;
  for (const Buffer& d : docs) views.push_back(View(d));
  // By the BSON layout the first document takes 33 bytes and the other two 12 each. The target of
  // big + small is thus 45 and takes two documents; 44 takes one, since 33 + 12 no longer fits.
  int big = static_cast<int>(docs[0].size()), small = static_cast<int>(docs[1].size());
  struct Case {
    int maxCount, target, maxDoc;
    size_t taken;
    // Set for the row whose largest permitted document is 32 bytes, one less than the first
    // document. This is an error, whereas exceeding the target alone merely sends the document by
    // itself.
    bool tooLarge;
  } cases[] = {
      {10, 1000, 1000, 3, false},
      {0, 1000, 1000, 1, false},              // a count of 0 counts as 1
      {10, big + small, 1000, 2, false},      // the target is inclusive
      {10, big + small - 1, 1000, 1, false},  // one byte less: the second waits
      {10, 1, 1000, 1, false},                // a first document beyond the target goes alone
      {10, 1000, big - 1, 0, true},           // beyond the largest document: refused
      {10, 1000, big, 3, false},
  };
  for (const Case& c : cases) {
    Batches b{"documents", views, {}, std::nullopt};
    base::Status st = AdvanceBatch(b, c.maxCount, c.target, c.maxDoc);
    if (c.tooLarge) {
      EXPECT_EQ(st.error(), ErrDocumentTooLarge());
      // A refused cut leaves the list untouched: all three documents are still waiting.
      EXPECT_EQ(b.Documents.size(), 3u);
      continue;
    }
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(b.Current.size(), c.taken) << c.maxCount << " " << c.target << " " << c.maxDoc;
    EXPECT_EQ(b.Documents.size(), 3 - c.taken);
    // A batch in flight is not cut again.
    ASSERT_TRUE(AdvanceBatch(b, 10, 1000, 1000).ok());
    // The second call had generous limits and would have taken the rest. Unchanged contents show
    // that a non-empty Current is left alone, which a retry needs in order to send the same batch
    // again.
    EXPECT_EQ(b.Current.size(), c.taken);
  }
}

// Stands in for a real authenticator: it counts re-authentications, remembers the connection used
// and returns a preset result. Auth succeeds without counting, so calls reflects Reauth alone.
class CountingAuth final : public Authenticator {
 public:
  base::Status Auth(const base::Context&, AuthConfig&) override { return nullptr; }
  base::Status Reauth(const base::Context&, AuthConfig& cfg) override {
    ++calls;
    lastConn = cfg.Connection;
    return err;
  }
  int calls = 0;
  // Not owned; the tests just compare it with the fake connection's address.
  Connection* lastConn = nullptr;
  // Left empty it makes Reauth succeed; once set it is returned from each Reauth call.
  base::Error err;
};

// Code 391 makes Execute call Reauth and send the command again. The three blocks cover a success,
// a second 391 within one call and a failing Reauth.
TEST(Execute, ReauthenticationOn391) {
  {
    OneServer one;
    one.conn->script = {Body(Failure(391)), Body(kOK)};
    auto auth = std::make_shared<CountingAuth>();
    Operation op = one.Op();
    op.Authenticator = auth;  // no RetryMode: re-authentication retries anyway
    ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
    EXPECT_EQ(auth->calls, 1);
    // Re-authentication has to happen on the connection that answered 391, since that is the one
    // whose authentication is no longer accepted.
    EXPECT_EQ(auth->lastConn, one.conn.get());
    EXPECT_EQ(one.conn->written.size(), 2u);
  }
  {
    // A second 391 in the same call is not re-authenticated again: the budget is spent.
    OneServer one;
    // The third answer would be a success, so a second re-authentication would show up as an ok
    // status and a third message.
    one.conn->script = {Body(Failure(391)), Body(Failure(391)), Body(kOK)};
    auto auth = std::make_shared<CountingAuth>();
    Operation op = one.Op();
    op.Authenticator = auth;
    base::Status st = op.Execute(base::Context::Background());
    EXPECT_EQ(auth->calls, 1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(base::As<Error>(st.error())->Code, 391);
    EXPECT_EQ(one.conn->written.size(), 2u);
  }
  {
    OneServer one;
    one.conn->script = {Body(Failure(391))};
    auto auth = std::make_shared<CountingAuth>();
    auth->err = base::NewError("bad token");
    Operation op = one.Op();
    op.Authenticator = auth;
    base::Status st = op.Execute(base::Context::Background());
    EXPECT_EQ(st.error().Message(), "error reauthenticating: bad token");
    // The added prefix wraps the authenticator's error and does not replace it, so callers can
    // still test for the original cause.
    EXPECT_TRUE(base::Is(st.error(), auth->err));
  }
}

// Before sending, the time left is compared with a round-trip figure: the minimum for a plain
// deadline, the 90th percentile for a timeout context. In the first row 50ms is above the minimum
// of 10ms and the command goes out although p90 is 100ms; in the last row the same 50ms is refused
// because of that p90.
TEST(Execute, DeadlinesStopBeforeSending) {
  base::FakeClock clock;
  // The fake clock keeps the remaining time exact, which the expected text "remaining time 50ms"
  // depends on.
  base::Context root = base::Context::Background(clock);
  struct Case {
    const char* name;
    bool timeoutCtx;
    std::chrono::nanoseconds deadline, min, p90;
    bool sent;
  } cases[] = {
      {"plain, deadline beyond min", false, std::chrono::milliseconds(50), std::chrono::milliseconds(10),
       std::chrono::milliseconds(100), true},
      {"plain, deadline before min", false, std::chrono::milliseconds(5), std::chrono::milliseconds(10),
       std::chrono::milliseconds(0), false},
      {"timeout, deadline before p90", true, std::chrono::milliseconds(50), std::chrono::milliseconds(0),
       std::chrono::milliseconds(100), false},
  };
  for (const Case& c : cases) {
    OneServer one;
    one.conn->script = {Body(kOK)};
    one.server->rtt.min = c.min;
    one.server->rtt.p90 = c.p90;
    base::CancelableContext dl = base::WithTimeout(root, c.deadline);
    base::Context ctx = c.timeoutCtx ? internal::csot::MakeTimeoutContext(dl.ctx, {}).ctx : dl.ctx;
    Operation op = one.Op();
    // The p90 check still applies with this set, as the last row shows.
    op.OmitCSOTMaxTimeMS = true;
    std::vector<std::string> failures;
    auto monitor = std::make_shared<event::CommandMonitor>();
    monitor->Failed = [&](const base::Context&, const event::CommandFailedEvent& e) { failures.push_back(e.Failure); };
    op.CommandMonitor = monitor;
    base::Status st = op.Execute(ctx);
    EXPECT_EQ(!one.conn->written.empty(), c.sent) << c.name;
    if (c.sent) continue;
    // Nothing was sent, so the refusal says nothing about the server's health and must not reach
    // its error processing.
    EXPECT_TRUE(one.server->processed.empty()) << c.name;
    EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded())) << c.name;
    // Both kinds of refusal count as DeadlineExceeded, but the more specific error is reserved for
    // timeout contexts.
    EXPECT_EQ(base::Is(st.error(), ErrDeadlineWouldBeExceeded()), c.timeoutCtx) << c.name;
    // A command that was never sent still produces one failed event, with the same text as the
    // returned error.
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0], st.error().Message());
    if (c.timeoutCtx) {
      EXPECT_EQ(st.error().Message(),
                "remaining time 50ms until context deadline is less than 90th percentile network round-trip time: "
                "operation not sent to server, as Timeout would be exceeded: context deadline exceeded\nrtt stats");
    }
    dl.cancel();
  }
}

// A write concern error in the reply to a commit comes back as an Error with the concern's code,
// not as a WriteCommandError. Code 64 leaves the outcome unknown and gets the label; codes 100 and
// 79 get none.
TEST(Execute, CommitWriteConcernFailures) {
  struct Case {
    int32_t code;
    const char* labels;
  } cases[] = {{100, ""}, {79, ""}, {64, "UnknownTransactionCommitResult"}};
  for (const Case& c : cases) {
    Sessions s;
    OneServer one;
    one.conn->script = {Body(Doc({I32("ok", 1), SubDoc("writeConcernError", {I32("code", c.code), Str("errmsg", "wc"),
                                                                             Str("codeName", "WCFailed")})}))};
    auto client = s.New();
    ASSERT_TRUE(client->StartTransaction(nullptr).ok());
    // Set by hand because no first command runs in the transaction here. It has to come before
    // CommitTransaction, so that the session commits a transaction already in use and not one that
    // has just been started.
    client->TransactionState = session::TransactionState::InProgress;
    ASSERT_TRUE(client->CommitTransaction().ok());
    client->Committing = true;
    Operation op = one.Op();
    op.Client = client;
    op.Type = Type::Write;
    base::Status st = op.Execute(base::Context::Background());
    const Error* e = base::As<Error>(st.error());
    ASSERT_NE(e, nullptr) << c.code;
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(st.error().Message(), "(WCFailed) wc");
    EXPECT_EQ(Labels(st.error()), c.labels) << c.code;
  }
}

// A commit that fails on the network may have been applied: the error says so (an unknown commit result) and
// never that the transaction may simply be run again. A retried commit asks for a majority write concern.
TEST(Execute, CommitFailuresAndRetries) {
  base::Error reset = base::NewError("connection reset by peer");
  struct Case {
    const char* name;
    std::optional<RetryMode> mode;
    std::vector<Answer> script;
    // Compared as one string, so order matters. RetryableWriteError appears in the row that has a
    // retry mode, and no row expects TransientTransactionError, which would invite running the
    // whole transaction again.
    std::string labels;  // of the final error; "ok" for success
  } cases[] = {
      {"network error, no retries", std::nullopt, {Fail(reset)}, "NetworkError,UnknownTransactionCommitResult"},
      {"network error twice", RetryMode::RetryOncePerCommand, {Fail(reset), Fail(reset)},
       "NetworkError,UnknownTransactionCommitResult,RetryableWriteError"},
      {"network error, then committed", RetryMode::RetryOncePerCommand, {Fail(reset), Body(kOK)}, "ok"},
  };
  for (const Case& c : cases) {
    Sessions s;
    OneServer one;
    for (const Answer& a : c.script) one.conn->script.push_back(a);
    auto client = s.New(false);
    ASSERT_TRUE(client->StartTransaction(nullptr).ok());
    client->TransactionState = session::TransactionState::InProgress;
    client->Committing = true;  // as the client API sets it while the commit runs
    Operation op = one.Op("admin");
    op.Client = client;
    op.Type = Type::Write;
    op.RetryMode = c.mode;
    base::Status st = op.Execute(base::Context::Background());
    EXPECT_EQ(st.ok() ? "ok" : Labels(st.error()), c.labels) << c.name;
    // The row without retries wrote one message and has no second commit to look at.
    if (one.conn->written.size() < 2) continue;
    // The repeated commit carries a majority write concern with the default time-out.
    bsoncore::Document again = one.conn->SentBody(1);
    base::Result<bsoncore::Value> w = again.LookupErr("writeConcern", "w");
    ASSERT_TRUE(w.ok()) << c.name << ": " << again.String();
    EXPECT_EQ(w->StringValueOK(), std::optional<std::string>("majority")) << c.name;
    base::Result<bsoncore::Value> wtimeout = again.LookupErr("writeConcern", "wtimeout");
    ASSERT_TRUE(wtimeout.ok()) << c.name;
    EXPECT_EQ(wtimeout->AsInt64(), 10000) << c.name;
    // The majority concern belongs to the repetition alone: the first commit goes out as the
    // transaction defined it.
    EXPECT_FALSE(one.conn->SentBody(0).LookupErr("writeConcern").ok()) << c.name << ": the first commit had none";
  }
}

// Covers failures that happen before there is a connection to send on: first server selection,
// then checkout from the pool.
TEST(Execute, SelectionAndPoolErrors) {
  Sessions s;
  {
    // A selection failure inside a running transaction is transient.
    OneServer one;
    one.deployment->kind = TopologyKind::ReplicaSetNoPrimary;
    // With a secondary as the single server and no primary in the topology, nothing matches and
    // selection fails.
    one.conn->desc.Kind = ServerKind::RSSecondary;
    Operation op = one.Op();
    auto c = s.New();
    ASSERT_TRUE(c->StartTransaction(nullptr).ok());
    op.Client = c;
    base::Status st = op.Execute(base::Context::Background());
    EXPECT_EQ(Labels(st.error()), "TransientTransactionError");
    op.Client = nullptr;
    st = op.Execute(base::Context::Background());
    EXPECT_EQ(st.error().Message(), "no suitable server");
    // Outside a transaction the selection error is returned as it came. It is not converted to an
    // Error, the type that carries labels, so there is nowhere for a transient label to go.
    EXPECT_EQ(base::As<Error>(st.error()), nullptr);
  }
  {
    // A retryable pool error is retried when the budget allows.
    class Cleared final : public base::ErrorBase, public RetryablePoolError {
     public:
      std::string Message() const override { return "connection pool cleared"; }
      // Marks the error as worth another checkout. That is not enough by itself: the second half
      // of this block returns the same error at once when no retry mode is set.
      bool Retryable() const override { return true; }
    };
    OneServer one;
    one.server->checkoutErr = base::MakeError<Cleared>();
    // Limits the failure to one checkout, so the retry gets a connection. The count is used up by
    // that, which is why it is set again before the second Execute.
    one.server->checkoutErrTimes = 1;
    one.conn->script = {Body(kOK)};
    Operation op = one.Op();
    op.Type = Type::Read;
    op.RetryMode = RetryMode::RetryOnce;
    EXPECT_TRUE(op.Execute(base::Context::Background()).ok());
    EXPECT_EQ(one.server->checkouts, 2);
    one.server->checkoutErr = base::MakeError<Cleared>();
    one.server->checkoutErrTimes = 1;
    op.RetryMode.reset();
    EXPECT_EQ(op.Execute(base::Context::Background()).error().Message(), "connection pool cleared");
  }
}

// After a failure on a sharded cluster the retry prefers another router. The test relies on a:1
// being tried first: its only answer is a network error, while b:1 has the success.
TEST(Execute, ShardedRetryAvoidsTheFailedRouter) {
  auto deployment = std::make_shared<FakeDeployment>();
  deployment->kind = TopologyKind::Sharded;
  // Kept next to the servers so that scripts and written messages stay reachable, even after b:1
  // is removed from the deployment.
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (const char* addr : {"a:1", "b:1"}) {
    conns.push_back(std::make_shared<FakeConnection>(ServerDesc(addr, ServerKind::Quarns)));
    deployment->servers.push_back(std::make_shared<FakeServer>(conns.back()));
  }
  conns[0]->script = {Fail(base::NewError("reset"))};
  conns[1]->script = {Body(kOK)};
  Operation op;
  op.Database = "db";
  op.Deployment = deployment;
  op.Type = Type::Read;
  op.RetryMode = RetryMode::RetryOnce;
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "find", 1);
    return nullptr;
  };
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  EXPECT_EQ(conns[0]->written.size(), 1u);
  EXPECT_EQ(conns[1]->written.size(), 1u);

  // With only the failed router suitable, it is used again.
  deployment->servers.pop_back();
  conns[0]->script = {Fail(base::NewError("reset")), Body(kOK)};
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  // One message from the first call plus two from the second: the failed attempt and its retry on
  // the same router.
  EXPECT_EQ(conns[0]->written.size(), 3u);
}

// Checks which commands are hidden from monitors. A hello is redacted just when it carries
// speculative authentication, and the legacy name is matched regardless of case while "HELLO" is
// not, so that row stays visible even with the extra field.
TEST(Execute, MonitoringEvents) {
  struct Case {
    const char* name;
    const char* command;
    bool speculative;
    bool redacted;
  } cases[] = {
      {"ping", "ping", false, false},
      {"saslStart", "saslStart", false, true},
      {"hello with speculative authentication", "hello", true, true},
      {"hello without", "hello", false, false},
      {"isMaster in mixed case", "IsMaster", true, true},
      {"HELLO is not hello", "HELLO", true, false},
  };
  for (const Case& c : cases) {
    OneServer one;
    // 2147483648 is one more than a 32-bit signed integer can hold. The event must therefore leave
    // ServerConnectionID unset and report the value in ServerConnectionID64.
    one.conn->serverConnID = int64_t{1} << 31;
    one.conn->script = {Body(Doc({I32("ok", 1), Str("secret", "x")}))};
    Operation op = one.Op();
    std::string cmd = c.command;
    bool spec = c.speculative;
    op.CommandFn = [cmd, spec](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
      bsoncore::AppendInt32Element(dst, cmd, 1);
      if (spec) bsoncore::AppendDocumentElement(dst, "speculativeAuthenticate", Doc({I32("x", 1)}));
      return nullptr;
    };
    // Events are copied into the vectors because the callbacks receive them by reference and the
    // checks run after Execute has returned.
    std::vector<event::CommandStartedEvent> started;
    std::vector<event::CommandSucceededEvent> succeeded;
    auto monitor = std::make_shared<event::CommandMonitor>();
    monitor->Started = [&](const base::Context&, const event::CommandStartedEvent& e) { started.push_back(e); };
    monitor->Succeeded = [&](const base::Context&, const event::CommandSucceededEvent& e) { succeeded.push_back(e); };
    op.CommandMonitor = monitor;
    ASSERT_TRUE(op.Execute(base::Context::Background()).ok()) << c.name;
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(started[0].CommandName, c.command);
    EXPECT_EQ(started[0].DatabaseName, "db");
    // Redaction empties the document but still delivers the event, with its name, database and ids
    // intact.
    EXPECT_EQ(started[0].Command.empty(), c.redacted) << c.name;
    EXPECT_EQ(succeeded[0].Reply.empty(), c.redacted) << c.name;
    EXPECT_EQ(started[0].ConnectionID, "a:1[-7]");
    EXPECT_FALSE(started[0].ServerConnectionID);
    EXPECT_EQ(started[0].ServerConnectionID64, int64_t{1} << 31);
    EXPECT_EQ(started[0].RequestID, one.conn->lastRequestID);
  }
  // A write whose reply reports write errors is monitored as a success; a document sequence is shown as an
  // array at the end of the command.
  OneServer one;
  one.conn->script = {Body(Doc({I32("ok", 1), Arr("writeErrors", {SubDoc("", {I32("index", 0), I32("code", 1)})})}))};
  Buffer d = Doc({I32("_id", 1)});
  std::vector<bsoncore::Document> views{View(d)};
  Operation op = one.Op();
  op.Type = Type::Write;
  op.Batches = std::make_shared<Batches>(Batches{"documents", views, {}, std::nullopt});
  int successes = 0;
  std::string monitored;
  auto monitor = std::make_shared<event::CommandMonitor>();
  monitor->Started = [&](const base::Context&, const event::CommandStartedEvent& e) {
    monitored = Keys(e.Command.View());
  };
  monitor->Succeeded = [&](const base::Context&, const event::CommandSucceededEvent&) { ++successes; };
  op.CommandMonitor = monitor;
  EXPECT_FALSE(op.Execute(base::Context::Background()).ok());
  // Execute returned an error, yet the event is a success: monitoring follows the reply's ok
  // value, and write errors are judged separately.
  EXPECT_EQ(successes, 1);
  // The documents travel in a sequence outside the command body, so they are added to the
  // monitored copy last, behind $db.
  EXPECT_EQ(monitored, "ping,$db,documents");
}

}  // namespace
}  // namespace quarn::driver::execute_test

namespace quarn::driver::execute_test {
namespace {

using namespace quarn::testing;
using namespace quarn::driver::testing;

// Follows commands into the log, where the same redaction applies as for events. "SASLStart" is
// hidden despite its capitals.
TEST(Execute, CommandLog) {
  struct Case {
    const char* command;
    bool fail;
    bool redacted;
  } cases[] = {{"ping", false, false}, {"SASLStart", false, true}, {"saslContinue", true, true}, {"find", true, false}};
  for (const Case& c : cases) {
    OneServer one;
    one.conn->serverConnID = 42;
    one.conn->script = {
        Body(c.fail ? Doc({I32("ok", 0), Str("errmsg", "no")}) : Doc({I32("ok", 1), Str("token", "s3cr3t")}))};
    auto sink = std::make_shared<CapturingSink>();
    auto logger = std::make_shared<internal::logger::Logger>();
    // Started, succeeded and failed lines are debug output, so the command component must be at
    // that level; the last block sets LevelInfo and gets nothing.
    logger->ComponentLevels[internal::logger::ComponentCommand] = internal::logger::LevelDebug;
    logger->Sink = sink;
    logger->MaxDocumentLength = 1000;
    Operation op = one.Op();
    std::string name = c.command;
    op.CommandFn = [name](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
      bsoncore::AppendStringElement(dst, name, "payload");
      return nullptr;
    };
    op.Logger = logger;
    (void)op.Execute(base::Context::Background());
    // One line when the command starts and one when it ends, whether it succeeded or failed.
    ASSERT_EQ(sink->lines.size(), 2u) << c.command;
    const auto& started = sink->lines[0];
    const auto& finished = sink->lines[1];
    EXPECT_EQ(started.level, 1);  // debug, lowered by one for the sink
    EXPECT_EQ(started.message, "Command started");
    // The list is compared in order, so adding or moving a logged pair requires a change here.
    EXPECT_EQ(KeysOf(started.pairs),
              "commandName,databaseName,driverConnectionId,message,operationId,requestId,serverHost,command,serverPort,"
              "serverConnectionId");
    EXPECT_EQ(TextOf(started.pairs, "serverHost"), "a");
    EXPECT_EQ(TextOf(started.pairs, "command") == "{}", c.redacted) << c.command;
    // Compares two truth values: the payload must be present exactly when the command is not
    // redacted. Checking for "{}" alone would not show that a visible command is logged with its
    // content.
    EXPECT_EQ(TextOf(started.pairs, "command").find("payload") != std::string::npos, !c.redacted) << c.command;
    if (c.fail) {
      EXPECT_EQ(finished.message, "Command failed");
      // The failure text is logged for "saslContinue" too: redaction hides the command and the
      // reply, not the error. The leading space is again the unused place of the codeName.
      EXPECT_EQ(TextOf(finished.pairs, "failure"), " no");
    } else {
      EXPECT_EQ(finished.message, "Command succeeded");
      EXPECT_EQ(TextOf(finished.pairs, "reply") == "{}", c.redacted) << c.command;
      EXPECT_EQ(TextOf(finished.pairs, "reply").find("s3cr3t") != std::string::npos, !c.redacted) << c.command;
    }
  }
  // A logger without the command component at debug prints nothing.
  OneServer one;
  one.conn->script = {Body(Doc({I32("ok", 1)}))};
  auto sink = std::make_shared<CapturingSink>();
  auto logger = std::make_shared<internal::logger::Logger>();
  logger->ComponentLevels[internal::logger::ComponentCommand] = internal::logger::LevelInfo;
  logger->Sink = sink;
  Operation op = one.Op();
  op.Logger = logger;
  ASSERT_TRUE(op.Execute(base::Context::Background()).ok());
  EXPECT_TRUE(sink->lines.empty());
}

}  // namespace
}  // namespace quarn::driver::execute_test

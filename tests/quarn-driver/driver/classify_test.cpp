/*
 * Checks how the driver turns server replies into errors and how those errors then answer the
 * questions that retry and monitoring code asks. A reply built from BSON helpers goes through
 * Extract, which yields null for success or a server error, a write command error or a response
 * error; the classification tests build such errors directly. Codes, message texts, labels and the
 * server's wire version each decide some answers, so the tables vary one while holding the others
 * still. The last test covers the small operation records: API options, retry modes and batches.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/elements.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::driver::classify_test {
namespace {

using namespace quarn::testing;

// Builds a server error without a reply, setting only what classification reads; the other fields
// keep their defaults.
Error Err(int32_t code, std::string msg = "", std::vector<std::string> labels = {}) {
  Error e;
  e.Code = code;
  e.Msg = std::move(msg);
  e.Labels = std::move(labels);
  return e;
}

// The message is a plain "x" that matches none of the known phrases, so each answer comes from the
// code alone.
TEST(ErrorModel, CodeClassification) {
  // Every code of the lists against every test.
  struct Case {
    int32_t code;
    // The groups overlap without being equal: the two shutting-down codes, 11600 and 91, also
    // count as recovering, while 10058 means not primary and yet is not retryable.
    bool retryable, recovering, shuttingDown, notPrimary;
  } cases[] = {
      {11600, true, true, true, false},   {11602, true, true, false, false}, {10107, true, false, false, true},
      {13435, true, false, false, true},  {13436, true, true, false, false}, {189, true, true, false, false},
      {91, true, true, true, false},      {7, true, false, false, false},    {6, true, false, false, false},
      {89, true, false, false, false},    {9001, true, false, false, false}, {262, true, false, false, false},
      {10058, false, false, false, true}, {0, false, false, false, false},   {2, false, false, false, false},
      {50, false, false, false, false},
  };
  // The highest wire version here is 8, where a code is still enough to retry a write. From 9 on
  // the label decides, as the label test shows.
  description::VersionRange old{0, 8};
  for (const Case& c : cases) {
    Error e = Err(c.code, "x");
    EXPECT_EQ(e.RetryableRead(), c.retryable) << c.code;
    EXPECT_EQ(e.RetryableWrite(nullptr), c.retryable) << c.code;
    EXPECT_EQ(e.RetryableWrite(&old), c.retryable) << c.code;
    EXPECT_EQ(e.NodeIsRecovering(), c.recovering) << c.code;
    EXPECT_EQ(e.NodeIsShuttingDown(), c.shuttingDown) << c.code;
    EXPECT_EQ(e.NotPrimary(), c.notPrimary) << c.code;

    // A write concern error has to sort the same codes the same way; its Retryable takes no server
    // version.
    WriteConcernError wce;
    wce.Code = c.code;
    wce.Msg = "x";
    EXPECT_EQ(wce.Retryable(), c.retryable) << c.code;
    EXPECT_EQ(wce.NodeIsRecovering(), c.recovering) << c.code;
    EXPECT_EQ(wce.NodeIsShuttingDown(), c.shuttingDown) << c.code;
    EXPECT_EQ(wce.NotPrimary(), c.notPrimary) << c.code;
  }
}

// The text about the node's state counts only when there is no code: "node is shutting down"
// matches with code 0 and not with code 3. Unlike the codes, a text that says shutting down does
// not also count as recovering.
TEST(ErrorModel, MessageClassification) {
  struct Case {
    int32_t code;
    const char* msg;
    // nsNotFound holds for code 26 without a message, or for the exact text: "ns not found." with
    // its full stop fails. storageEngine needs both code 20 and the expected wording.
    bool recovering, shuttingDown, notPrimary, nsNotFound, storageEngine;
  } cases[] = {
      {0, "the node is recovering now", true, false, false, false, false},
      {2, "the node is recovering now", false, false, false, false, false},
      {0, "node is shutting down", false, true, false, false, false},
      {3, "node is shutting down", false, false, false, false, false},
      {0, "I am not master", false, false, true, false, false},
      {2, "not master", false, false, false, false, false},
      {0, "ns not found", false, false, false, true, false},
      {0, "ns not found.", false, false, false, false, false},
      {26, "", false, false, false, true, false},
      {20, "Transaction numbers are only allowed on a replica set", false, false, false, false, true},
      {20, " transaction numbers", false, false, false, false, false},
      {21, "transaction numbers", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Error e = Err(c.code, c.msg);
    EXPECT_EQ(e.NodeIsRecovering(), c.recovering) << c.code << " " << c.msg;
    EXPECT_EQ(e.NodeIsShuttingDown(), c.shuttingDown) << c.code << " " << c.msg;
    EXPECT_EQ(e.NotPrimary(), c.notPrimary) << c.code << " " << c.msg;
    EXPECT_EQ(e.NamespaceNotFound(), c.nsNotFound) << c.code << " " << c.msg;
    EXPECT_EQ(e.UnsupportedStorageEngine(), c.storageEngine) << c.code << " " << c.msg;

    WriteCommandError wce;
    WriteError we;
    we.Code = c.code;
    we.Msg = c.msg;
    // A default entry comes first, so the search must go past it to find the one that matters.
    wce.WriteErrors = {WriteError(), we};
    EXPECT_EQ(wce.UnsupportedStorageEngine(), c.storageEngine) << c.code << " " << c.msg;
  }
}

// The two versions stand on either side of the change: for version 8, or an unknown server, code
// 91 alone makes a write retryable; for version 9 it does not, and a label is needed. NetworkError
// makes reads and writes retryable at both.
TEST(ErrorModel, Labels) {
  description::VersionRange v8{0, 8}, v9{0, 9};
  struct Case {
    const char* name;
    Error e;
    // The last three columns are the answers for a server of unknown version, of version 8 and of
    // version 9.
    bool network, read, writeUnknown, write8, write9;
  } cases[] = {
      {"network label", Err(2, "", {"NetworkError"}), true, true, true, true, true},
      {"retryable write label", Err(2, "", {"RetryableWriteError"}), false, false, true, true, true},
      {"code 91 unlabelled", Err(91), false, true, true, true, false},
      {"label case matters", Err(2, "", {"networkError", "retryableWriteError"}), false, false, false, false, false},
      {"other labels", Err(2, "", {"TransientTransactionError"}), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.NetworkError(), c.network) << c.name;
    EXPECT_EQ(c.e.RetryableRead(), c.read) << c.name;
    EXPECT_EQ(c.e.RetryableWrite(nullptr), c.writeUnknown) << c.name;
    EXPECT_EQ(c.e.RetryableWrite(&v8), c.write8) << c.name;
    EXPECT_EQ(c.e.RetryableWrite(&v9), c.write9) << c.name;
  }
  EXPECT_TRUE(Err(0, "", {"TransientTransactionError"}).HasErrorLabel(TransientTransactionError));
  // Asking for an empty label must not match an error that has no labels.
  EXPECT_FALSE(Err(0).HasErrorLabel(""));

  // A write command error: the label decides; against old or unknown servers, the write concern error's code.
  auto concern = [](int64_t code) {
    auto w = std::make_shared<WriteConcernError>();
    w->Code = code;
    return w;
  };
  // A null wce means the reply had no write concern error, so Retryable must cope with the missing
  // pointer.
  struct WCase {
    const char* name;
    std::vector<std::string> labels;
    std::shared_ptr<WriteConcernError> wce;
    bool unknown, v8r, v9r;
  } wcases[] = {
      {"label", {"RetryableWriteError"}, nullptr, true, true, true},
      {"no concern error", {}, nullptr, false, false, false},
      {"retryable concern code", {}, concern(91), true, true, false},
      {"other concern code", {}, concern(64), false, false, false},
  };
  // Code 91 gives true, true, false across unknown, 8 and 9; code 64 is not retryable at any of
  // them.
  for (const WCase& c : wcases) {
    WriteCommandError e;
    e.Labels = c.labels;
    e.WriteConcernError = c.wce;
    EXPECT_EQ(e.Retryable(nullptr), c.unknown) << c.name;
    EXPECT_EQ(e.Retryable(&v8), c.v8r) << c.name;
    EXPECT_EQ(e.Retryable(&v9), c.v9r) << c.name;
  }
}

// These texts reach users and may be matched by callers, so a change in wording is a change in
// behaviour.
TEST(ErrorModel, FixedTexts) {
  struct Case {
    const base::Error& err;
    const char* text;
  } cases[] = {
      {ErrCursorNotFound(), "cursor not found"},
      {ErrDocumentTooLarge(), "an inserted document is too large"},
      {ErrMultiDocCommandResponse(), "command returned multiple documents"},
      {ErrNegativeMaxTime(), "a negative value was provided for MaxTime on an operation"},
      {ErrNoCursor(), "database response does not contain a cursor"},
      {ErrNoDocCommandResponse(), "command returned no documents"},
      {ErrNonPrimaryReadPref(), "read preference in a transaction must be primary"},
      {ErrReplyDocumentMismatch(), "number of documents returned does not match numberReturned field"},
      {ErrUnacknowledgedWrite(), "unacknowledged write"},
      {ErrUnsupportedStorageEngine(),
       "this QuarnDB deployment does not support retryable writes. Please add retryWrites=false to your connection "
       "string"},
      {errDatabaseNameEmpty(), "database name cannot be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(c.err, c.err);  // one shared identity
  }
  // With a null cause the text has no trailing colon; with a cause, as in the next check, it is
  // joined after ": ".
  EXPECT_EQ(ResponseError("bad reply", nullptr).Message(), "bad reply");
  ResponseError wrapped("bad reply", base::NewError("short"));
  EXPECT_EQ(wrapped.Message(), "bad reply: short");
  EXPECT_EQ(wrapped.Unwrap().size(), 1u);
  EXPECT_EQ(InvalidOperationError("Database").Message(), "the Database field must be set on Operation");

  QueryFailureError qf;
  qf.Msg = "command failure";
  qf.Response = bsoncore::OwnedDocument::Adopt(Doc({I32("ok", 0)}));
  // The reply is appended as extended JSON, which writes an int32 as an object holding a string,
  // so the number 0 appears as "0".
  EXPECT_EQ(qf.Message(), "command failure: {\"ok\": {\"$numberInt\":\"0\"}}");
}

// Passes a reply through the extraction under test. The default context has no timeout, which
// matters for code 50; the reply is not changed, so tests can compare it with Raw afterwards.
base::Error Extract(const Buffer& reply, const base::Context& ctx = base::Context::Background()) {
  return ExtractErrorFromServerResponse(ctx, bsoncore::OwnedDocument::Adopt(reply));
}

// Copies a document's bytes into a Buffer so that == compares content. An absent document gives an
// empty buffer.
Buffer BytesOf(const bsoncore::OwnedDocument& d) { return Buffer(d.bytes().begin(), d.bytes().end()); }

// Success is a null error. ok may be a boolean or any of three number types, and once it has been
// seen as 1, a later ok of 0 or an errmsg does not undo it. An empty writeErrors array is not a
// failure.
TEST(ErrorModel, ExtractSuccess) {
  struct Case {
    const char* name;
    Buffer reply;
  } cases[] = {
      {"int32 1", Doc({I32("ok", 1)})},
      {"true", Doc({Bool("ok", true)})},
      {"double 1", Doc({Dbl("ok", 1.0)})},
      {"int64 1", Doc({I64("ok", 1)})},
      {"stays set", Doc({I32("ok", 1), I32("ok", 0), Str("errmsg", "ignored")})},
      {"no write errors", Doc({I32("ok", 1), Arr("writeErrors", {})})},
  };
  for (const Case& c : cases) EXPECT_FALSE(Extract(c.reply)) << c.name;
}

// An accepted reply whose write-error fields cannot be read must not pass as a write that happened.
TEST(ErrorModel, ExtractUnreadableWriteErrors) {
  // One unreadable entry spoils the whole array: in the third row the first entry is fine, but
  // reporting it alone would hide the second. In the last row the bad writeErrors wins over a
  // readable write concern error.
  const char* badWrites = "malformed writeErrors in server reply";
  const char* badConcern = "malformed writeConcernError in server reply";
  struct Case {
    const char* name;
    Buffer reply;
    const char* text;
  } cases[] = {
      {"writeErrors a string", Doc({I32("ok", 1), Str("writeErrors", "x")}), badWrites},
      {"writeErrors a document", Doc({I32("ok", 1), SubDoc("writeErrors", {SubDoc("0", {I32("code", 11000)})})}),
       badWrites},
      {"writeErrors entry not a document",
       Doc({I32("ok", 1), Arr("writeErrors", {SubDoc("", {I32("index", 0), I32("code", 11000)}), I32("", 7)})}),
       badWrites},
      {"writeErrors null", Doc({Bool("ok", true), Null("writeErrors")}), badWrites},
      {"writeConcernError a string", Doc({I32("ok", 1), Str("writeConcernError", "x")}), badConcern},
      {"writeConcernError an array", Doc({Dbl("ok", 1.0), Arr("writeConcernError", {I32("", 64)})}), badConcern},
      {"readable writeConcernError beside bad writeErrors",
       Doc({I32("ok", 1), SubDoc("writeConcernError", {I32("code", 64)}), I32("writeErrors", 1)}), badWrites},
  };
  for (const Case& c : cases) {
    base::Error err = Extract(c.reply);
    ASSERT_TRUE(err) << c.name;
    const ResponseError* re = base::As<ResponseError>(err);
    ASSERT_NE(re, nullptr) << c.name;
    // It must not pass as a write command error, since a caller would take its list of failed
    // writes as complete.
    EXPECT_EQ(base::As<WriteCommandError>(err), nullptr) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }
  // A failed reply keeps its server error whatever its write-error fields hold.
  base::Error failed = Extract(Doc({I32("ok", 0), I32("code", 2), Str("writeErrors", "x")}));
  const Error* e = base::As<Error>(failed);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 2);
}

// The text is the code name in brackets, a space, then the message, so without a name it starts
// with a space: " command failed". That default replaces a missing, empty or wrongly typed
// message. A reply with no ok, or with ok 2, has failed.
TEST(ErrorModel, ExtractFailure) {
  struct Case {
    const char* name;
    Buffer reply;
    // Only an int32 is read as the top-level code; 13 sent as an int64 or a double leaves 0. The
    // entries of writeErrors are read more loosely.
    int32_t code;
    const char* text;
    // Elements that are not strings are skipped rather than ending the list, so A, 1, B gives A
    // and B.
    std::vector<std::string> labels;
  } cases[] = {
      {"ok 0 alone", Doc({I32("ok", 0)}), 0, " command failed", {}},
      {"no ok", Doc({}), 0, " command failed", {}},
      {"ok 2", Doc({I32("ok", 2)}), 0, " command failed", {}},
      {"ok false", Doc({Bool("ok", false)}), 0, " command failed", {}},
      {"named",
       Doc({I32("ok", 0), Str("errmsg", "not authorized"), I32("code", 13), Str("codeName", "Unauthorized")}),
       13,
       "(Unauthorized) not authorized",
       {}},
      {"empty message", Doc({I32("ok", 0), Str("errmsg", "")}), 0, " command failed", {}},
      {"last message wins", Doc({Str("errmsg", "a"), Str("errmsg", "b")}), 0, " b", {}},
      {"code as int64 ignored", Doc({I32("ok", 0), I64("code", 13)}), 0, " command failed", {}},
      {"code as double ignored", Doc({I32("ok", 0), Dbl("code", 13)}), 0, " command failed", {}},
      {"message of wrong type", Doc({I32("ok", 0), I32("errmsg", 5)}), 0, " command failed", {}},
      {"labels",
       Doc({I32("ok", 0), Arr("errorLabels", {Str("", "A"), I32("", 1), Str("", "B")})}),
       0,
       " command failed",
       {"A", "B"}},
      {"labels not an array", Doc({I32("ok", 0), Str("errorLabels", "A")}), 0, " command failed", {}},
      {"write errors of a failed reply",
       Doc({I32("ok", 0), Arr("writeErrors", {SubDoc("", {I32("code", 1)})})}),
       0,
       " command failed",
       {}},
  };
  for (const Case& c : cases) {
    base::Error err = Extract(c.reply);
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr) << c.name;
    // The server error must be the outermost error, not one wrapped inside another.
    EXPECT_EQ(dynamic_cast<const Error*>(err.get()), e) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
    EXPECT_EQ(e->Labels, c.labels) << c.name;
    // Raw keeps the whole reply byte for byte, including fields that extraction ignored.
    EXPECT_EQ(BytesOf(e->Raw), c.reply) << c.name;
  }
}

// The entries go from well formed to barely readable, and all three must be kept: dropping one
// would understate how many writes failed.
TEST(ErrorModel, ExtractWriteErrors) {
  Buffer reply = Doc({
      I32("ok", 1),
      Arr("writeErrors",
          {SubDoc("", {I32("index", 0), I32("code", 11000), Str("errmsg", "dup"), SubDoc("errInfo", {I32("x", 1)})}),
           SubDoc("", {Dbl("index", 2.9), I64("code", 5), I32("errmsg", 3)}), SubDoc("", {Str("index", "x")})}),
  });
  base::Error err = Extract(reply);
  const WriteCommandError* w = base::As<WriteCommandError>(err);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->WriteErrors.size(), 3u);
  EXPECT_EQ(w->WriteErrors[0].Index, 0);
  EXPECT_EQ(w->WriteErrors[0].Code, 11000);
  EXPECT_EQ(w->WriteErrors[0].Msg, "dup");
  EXPECT_EQ(BytesOf(w->WriteErrors[0].Details), Doc({I32("x", 1)}));
  // A double is cut, not rounded: 2.9 becomes 2.
  EXPECT_EQ(w->WriteErrors[1].Index, 2);
  // Here an int64 code is accepted, unlike the code at the top level of a reply.
  EXPECT_EQ(w->WriteErrors[1].Code, 5);
  EXPECT_EQ(w->WriteErrors[1].Msg, "");
  EXPECT_TRUE(w->WriteErrors[1].Details.empty());
  // An index of the wrong type falls back to 0, the same value a real first write has; the entry's
  // Raw still shows what was sent.
  EXPECT_EQ(w->WriteErrors[2].Index, 0);
  EXPECT_FALSE(w->WriteConcernError);
  EXPECT_EQ(BytesOf(w->Raw), reply);
  EXPECT_EQ(BytesOf(w->WriteErrors[2].Raw), Doc({Str("index", "x")}));
  // Entries without a message print as {}, and <nil> stands for the missing write concern error.
  EXPECT_EQ(err.Message(), "write command error: [{write errors: [{dup}, {}, {}]}, {<nil>}]");
}

// The fields are repeated and out of order on purpose. The second writeConcernError replaces the
// first, so code 91 and not 1 is expected, and ok coming after the first one makes no difference.
TEST(ErrorModel, ExtractWriteConcernError) {
  Buffer reply = Doc({
      Arr("errorLabels", {Str("", "Top")}),
      SubDoc("writeConcernError", {I32("code", 1), Str("errmsg", "first")}),
      I32("ok", 1),
      SubDoc("writeConcernError",
             {Dbl("code", 91.0), Str("codeName", "ShutdownInProgress"), Str("errmsg", "going"),
              SubDoc("errInfo", {Str("why", "x")}), Arr("errorLabels", {Str("", "RetryableWriteError")})}),
      SubDoc("topologyVersion", {Oid("processId", 3), I64("counter", 8)}),
      Arr("errorLabels", {Str("", "Last")}),
  });
  base::Error err = Extract(reply);
  const WriteCommandError* w = base::As<WriteCommandError>(err);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->WriteConcernError);
  const WriteConcernError& c = *w->WriteConcernError;
  // The code was sent as the double 91.0; number types other than int32 are accepted here.
  EXPECT_EQ(c.Code, 91);
  EXPECT_EQ(c.Name, "ShutdownInProgress");
  EXPECT_EQ(c.Msg, "going");
  EXPECT_EQ(BytesOf(c.Details), Doc({Str("why", "x")}));
  // The label inside the write concern error is moved up to the command error, which is where
  // Retryable looks for it.
  EXPECT_TRUE(c.Labels.empty());
  // topologyVersion stands beside writeConcernError in the reply and after it, so it can be
  // attached only once the whole reply has been read.
  ASSERT_TRUE(c.TopologyVersion);
  EXPECT_EQ(c.TopologyVersion->Counter, 8);
  // Labels in walk order, the write concern error's own at its place.
  EXPECT_EQ(w->Labels, (std::vector<std::string>{"Top", "RetryableWriteError", "Last"}));
  description::VersionRange v21{0, 21};
  // At version 21 code 91 no longer counts, so this holds only because the inner
  // RetryableWriteError label was moved up.
  EXPECT_TRUE(w->Retryable(&v21));
  EXPECT_EQ(err.Message(), "write command error: [{write errors: []}, {(ShutdownInProgress) going}]");
}

TEST(ErrorModel, ExtractTopologyVersionAndTimeouts) {
  Buffer reply = Doc({I32("ok", 0), I32("code", 50), Str("errmsg", "time limit"),
                      SubDoc("topologyVersion", {Oid("processId", 3), I64("counter", 8)}),
                      SubDoc("topologyVersion", {I32("counter", 9)})});  // unparsable: the earlier one stays
  base::Error plain = Extract(reply);
  const Error* e = base::As<Error>(plain);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->TopologyVersion);
  EXPECT_EQ(e->TopologyVersion->Counter, 8);
  // Code 50 says that the server's time limit ran out. Without a timeout on the caller's context
  // it stays a plain server error.
  EXPECT_FALSE(base::Is(plain, base::DeadlineExceeded()));

  // The same reply is read again and only the context differs, so the deadline error below comes
  // from the context being a timeout one.
  internal::csot::MadeTimeoutContext tc = internal::csot::MakeTimeoutContext(base::Context::Background(), {});
  base::Error timed = Extract(reply, tc.ctx);
  EXPECT_TRUE(base::Is(timed, base::DeadlineExceeded()));
  // The leading space is there because the reply has no codeName; the deadline text follows as the
  // cause.
  EXPECT_EQ(timed.Message(), " time limit: context deadline exceeded");

  Buffer other = Doc({I32("ok", 0), I32("code", 51)});
  // A timeout context alone is not enough: code 51 stays an ordinary error.
  EXPECT_FALSE(base::Is(Extract(other, tc.ctx), base::DeadlineExceeded()));
}

TEST(ErrorModel, ExtractMalformed) {
  Buffer good = Doc({I32("ok", 0), Str("errmsg", "x")});
  // The length at the front of the document still counts the two bytes cut from its end, so the
  // reply cannot be read as a whole.
  Buffer cut(good.begin(), good.end() - 2);
  base::Error err = Extract(cut);
  ASSERT_TRUE(err);
  // A broken reply must not look like an answer from the server, although a readable ok of 0
  // stands at its start.
  EXPECT_EQ(base::As<Error>(err), nullptr);
  // No bytes at all is an error as well, but not the same one as a valid empty document, which
  // counts as a failed command.
  EXPECT_TRUE(Extract({}));
}

TEST(OperationRecord, ServerAPIAndRetryModes) {
  ServerAPIOptions api{"1", std::nullopt, std::nullopt};
  api.SetStrict(false).SetDeprecationErrors(true);
  // The options are optional values, so an explicit false stays distinct from never having been
  // set.
  ASSERT_TRUE(api.Strict.has_value());
  EXPECT_FALSE(*api.Strict);
  EXPECT_EQ(api.DeprecationErrors, true);

  struct Case {
    RetryMode mode;
    bool enabled;
  } cases[] = {{RetryMode::RetryNone, false},
               {RetryMode::RetryOnce, true},
               {RetryMode::RetryOncePerCommand, true},
               {RetryMode::RetryContext, true},
               {RetryMode(4), false}};
  // The value 4 is none of the named modes and must count as disabled, so a bad value cannot turn
  // retries on.
  for (const Case& c : cases) EXPECT_EQ(Enabled(c.mode), c.enabled) << static_cast<int>(c.mode);

  Buffer d = Doc({I32("a", 1)});
  // The view points into d, so d must stay alive and unchanged for as long as docs or a batch made
  // from it is used.
  std::vector<bsoncore::Document> docs{View(d)};
  Batches b{"documents", docs, {}, std::nullopt};
  EXPECT_TRUE(Valid(&b));
  EXPECT_FALSE(Valid(nullptr));
  Batches unnamed{"", docs, {}, std::nullopt};
  EXPECT_FALSE(Valid(&unnamed));
  // Documents in the third field do not count: with the second field empty the batch is not valid,
  // even though it has a name.
  Batches drained{"documents", {}, docs, std::nullopt};
  EXPECT_FALSE(Valid(&drained));
}

}  // namespace
}  // namespace quarn::driver::classify_test

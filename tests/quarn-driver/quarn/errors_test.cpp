/*
 * Checks how the client API's errors read and are classified, and how errors of the command layer
 * are turned into them. The first tests build client errors directly and ask for their text,
 * duplicate-key, time-out, label and code answers. The mapping tests build driver errors instead,
 * send them through replaceErrors or processWriteError, and put the same questions to the result.
 * Errors form chains by wrapping and trees by joining, so many cases are about how far a search
 * goes and which error settles it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net_error.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/internal/codecutil/codecutil.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/quarn/errors.h"

namespace quarn {
namespace {

// Name and text matter to some classifiers as well as the code, so both can be set; the defaults
// leave a case that rests on the code alone.
base::Error Cmd(int32_t code, std::string name = "", std::string msg = "m") {
  auto e = std::make_shared<CommandError>();
  e->Code = code;
  e->Name = std::move(name);
  e->Msg = std::move(msg);
  return base::Error(e);
}

// Returned by value because a WriteException keeps its write errors in a vector.
WriteError WE(int64_t code, std::string msg) {
  WriteError w;
  w.Code = code;
  w.Msg = std::move(msg);
  return w;
}

// A pointer, unlike WE, because an exception may have no write concern error, and null says so.
std::shared_ptr<const WriteConcernError> WCE(int64_t code, std::string msg) {
  auto w = std::make_shared<WriteConcernError>();
  w->Code = code;
  w->Msg = std::move(msg);
  return w;
}

// A network error whose time-out answer is fixed by the test. Both answers matter: a network error
// that did not time out is also a verdict for IsTimeout.
struct FakeNetError : base::NetError {
  explicit FakeNetError(bool t) : timeout(t) {}
  std::string Message() const override { return "i/o"; }
  bool Timeout() const override { return timeout; }
  bool timeout;
};

// Carries one label, matched by exact text, and at most one cause. It is neither a command nor a
// write error, so a classifier that accepts it can only have gone by the label.
struct Labelled : base::ErrorBase, LabeledError {
  explicit Labelled(std::string l, base::Error inner = nullptr) : label(std::move(l)), wrapped(std::move(inner)) {}
  std::string Message() const override { return "labelled"; }
  // Without a cause the list is empty and does not hold a null error, so a search ends here.
  std::vector<base::Error> Unwrap() const override {
    return wrapped ? std::vector<base::Error>{wrapped} : std::vector<base::Error>{};
  }
  bool HasErrorLabel(std::string_view l) const override { return l == label; }
  std::string label;
  base::Error wrapped;
};

TEST(ClientErrors, Texts) {
  EXPECT_EQ(Cmd(1, "", "boom").Message(), "boom");
  EXPECT_EQ(Cmd(50, "MaxTimeMSExpired", "too slow").Message(), "(MaxTimeMSExpired) too slow");
  // The code does not appear in the text of a write error.
  WriteError w = WE(11000, "dup");
  EXPECT_EQ(w.Message(), "dup");
  WriteException empty;
  EXPECT_EQ(empty.Message(), "write exception: no causes");
  WriteException both;
  // The write concern error is printed before the write errors, and the latter are joined inside
  // brackets.
  both.WriteConcernError = WCE(64, "timeout");
  both.WriteErrors = {WE(1, "a"), WE(2, "b")};
  EXPECT_EQ(both.Message(), "write exception: write concern error: timeout, write errors: [a, b]");
  BulkWriteException bulk;
  BulkWriteError be;
  be.WriteError = WE(3, "c");
  bulk.WriteErrors = {be};
  EXPECT_EQ(bulk.Message(), "bulk write exception: write errors: [c]");
  EXPECT_EQ(BulkWriteException().Message(), "bulk write exception: no causes");
  MarshalError me;
  me.ValueType = "int";
  me.Err = base::NewError("no codec");
  EXPECT_EQ(me.Message(), "cannot marshal type int to a BSON Document: no codec");
}

TEST(ClientErrors, JoinBatchErrorsStopsAfter2000Bytes) {
  // Twenty texts of 100 bytes reach the 2000, so the remaining ten are only counted. The bound
  // stops further texts and does not cut one short: with brackets, separators and the closing note
  // the result is longer than 2000 bytes.
  std::vector<std::string> texts(30, std::string(100, 'x'));
  std::string joined = joinBatchErrors(texts);
  std::string want = "[";
  for (int i = 0; i < 20; ++i) want += (i ? ", " : "") + std::string(100, 'x');
  want += ", +10 more errors...]";
  EXPECT_EQ(joined, want);
  EXPECT_EQ(joinBatchErrors({}), "[]");
}

TEST(ClientErrors, IsDuplicateKeyError) {
  // Takes the write concern error and the write errors separately, so that a case can place code
  // and marker in different entries.
  auto ex = [](std::shared_ptr<const WriteConcernError> wce, std::vector<WriteError> wes) {
    auto e = std::make_shared<WriteException>();
    e->WriteConcernError = std::move(wce);
    e->WriteErrors = std::move(wes);
    return base::Error(e);
  };
  // Codes 11000, 11001 and 12582 suffice alone. 16460 also needs the marker E11000 with a space on
  // both sides, in the same entry: a code in the write concern error and a marker in a write error
  // do not add up. The first server error found is final, so Cmd(1) hides the 11000 joined after
  // it, and text without a server error never counts.
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"command 11000", Cmd(11000), true},
      {"command 11001 wrapped", base::Wrap(Cmd(11001), "ctx"), true},
      {"command 12582", Cmd(12582), true},
      {"16460 with marker", Cmd(16460, "", "x E11000 y"), true},
      {"16460 without marker", Cmd(16460, "", "E11000"), false},
      {"write error 11000", ex(nullptr, {WE(11000, "dup")}), true},
      {"code and marker in different entries", ex(WCE(16460, "nothing"), {WE(1, "a E11000 b")}), false},
      {"first server error decides", base::Join({Cmd(1), Cmd(11000)}), false},
      {"no server error", base::NewError("E11000"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDuplicateKeyError(c.err), c.want) << c.name;
}

TEST(ClientErrors, IsTimeout) {
  // Two errors the table needs as shared objects: a wait for a pooled connection that ran out, and
  // a write exception whose only cause is a write concern error with code 50.
  auto wqt = std::make_shared<driver::topology::WaitQueueTimeoutError>();
  auto wex = std::make_shared<WriteException>();
  wex->WriteConcernError = WCE(50, "wtimeout");
  // Either the code 50 or the name MaxTimeMSExpired marks a command error as a time-out, so code 2
  // with that name passes. Tests run in stages and an earlier verdict stands: Cmd(1) hides a
  // joined Cmd(50), and a network error that did not time out hides a time-out label joined after
  // it. Cancellation is no time-out, and neither is the absence of an error.
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"deadline", base::Wrap(base::DeadlineExceeded(), "op"), true},
      {"would be exceeded", driver::ErrDeadlineWouldBeExceeded(), true},
      {"selection timeout", base::Wrap(driver::topology::ErrServerSelectionTimeout(), "x"), true},
      {"wait queue", base::Wrap(base::Error(wqt), "x"), true},
      {"code 50", Cmd(50), true},
      {"MaxTimeMSExpired name", Cmd(2, "MaxTimeMSExpired"), true},
      {"first command error decides", base::Join({Cmd(1), Cmd(50)}), false},
      {"write concern 50", base::Error(wex), true},
      {"network timeout", base::MakeError<FakeNetError>(true), true},
      {"network error not a timeout stops the label test",
       base::Join({base::MakeError<FakeNetError>(false), base::MakeError<Labelled>("NetworkTimeoutError")}), false},
      {"label", base::MakeError<Labelled>("ExceededTimeLimitError"), true},
      {"other label", base::MakeError<Labelled>("NetworkError"), false},
      {"canceled", base::ContextCanceled(), false},
      {"nil", base::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTimeout(c.err), c.want) << c.name;
}

TEST(ClientErrors, ErrorHasLabelFollowsSingleCausesOnly) {
  // The label sits under two wrappers, each with a single cause, so the walk reaches it.
  base::Error deep = base::Wrap(base::Wrap(base::MakeError<Labelled>("TransientTransactionError"), "a"), "b");
  EXPECT_TRUE(errorHasLabel(deep, "TransientTransactionError"));
  EXPECT_FALSE(errorHasLabel(deep, "Other"));
  // A joined error has several causes and the walk does not branch, so the label stays unseen
  // although one of the parts carries it.
  EXPECT_FALSE(errorHasLabel(base::Join({base::NewError("x"), base::MakeError<Labelled>("L")}), "L"));
  // Labels on a driver error are read too, before any mapping to the client's types.
  auto driverErr = std::make_shared<driver::Error>();
  driverErr->Labels = {"RetryableWriteError"};
  EXPECT_TRUE(errorHasLabel(base::Wrap(base::Error(driverErr), "x"), "RetryableWriteError"));
}

TEST(ClientErrors, ErrorHasCode) {
  // An exception with two different codes: a match in the write concern error or in a write error
  // is enough, and wrapping does not hide either.
  auto ex = std::make_shared<WriteException>();
  ex->WriteConcernError = WCE(64, "w");
  ex->WriteErrors = {WE(11000, "dup")};
  EXPECT_TRUE(quarnlib::quarn::ErrorHasCode(base::Wrap(base::Error(ex), "x"), 64));
  EXPECT_TRUE(quarnlib::quarn::ErrorHasCode(base::Error(ex), 11000));
  EXPECT_FALSE(quarnlib::quarn::ErrorHasCode(base::Error(ex), 1));
  EXPECT_TRUE(quarnlib::quarn::ErrorHasCode(Cmd(26), 26));
  // The number in a plain text is no code.
  EXPECT_FALSE(quarnlib::quarn::ErrorHasCode(base::NewError("26"), 26));
}

// Errors of the command layer as the executor reports them, built here; what a caller of the client API sees
// after the mapping, and how the classifiers read that.
base::Error driverCommand(int32_t code, std::vector<std::string> labels = {}, std::string name = "",
                          base::Error wrapped = nullptr) {
  auto e = std::make_shared<driver::Error>();
  e->Code = code;
  // The texts differ by code so that an expected message also shows which error came through the
  // mapping.
  e->Msg = code == 11000 ? "E11000 duplicate key error collection: db.c index: _id_" : "failed";
  e->Labels = std::move(labels);
  e->Name = std::move(name);
  e->Wrapped = std::move(wrapped);
  return base::Error(e);
}

// Three layers: a driver error with code 0 and the labels, the connection error, and the network
// error that knows about the time-out. The answer lies at the bottom, so IsTimeout can give it
// after the mapping only if the causes are carried over.
base::Error networkFailure(bool timeout) {
  auto conn = std::make_shared<driver::topology::ConnectionError>();
  conn->ConnectionID = "localhost:1[-3]";
  conn->Wrapped = base::MakeError<FakeNetError>(timeout);
  return driverCommand(0, {"NetworkError", "RetryableWriteError"}, "", base::Error(conn));
}

// Each pair is the index of a statement and its error code. A concern code of 0 leaves the write
// concern error null.
base::Error writeCommandFailure(std::vector<std::pair<int64_t, int64_t>> indexAndCode, int64_t concernCode) {
  auto e = std::make_shared<driver::WriteCommandError>();
  for (auto [index, code] : indexAndCode) {
    driver::WriteError w;
    w.Index = index;
    w.Code = code;
    // Only the text for 11000 contains "duplicate"; the checks that look for a code together with
    // a message depend on that.
    w.Msg = code == 11000 ? "E11000 duplicate key error" : "failed";
    e->WriteErrors.push_back(std::move(w));
  }
  if (concernCode != 0) {
    auto wce = std::make_shared<driver::WriteConcernError>();
    wce->Code = concernCode;
    // Only 64 gets a name, so the table covers the text both with the name in parentheses and
    // without it.
    wce->Name = concernCode == 64 ? "WriteConcernFailed" : "";
    wce->Msg = "waiting for replication timed out";
    // This label belongs to the write concern error. The mapped exception is expected to list the
    // outer label alone.
    wce->Labels = {"dropped"};
    e->WriteConcernError = wce;
  }
  e->Labels = {"RetryableWriteError"};
  return base::Error(e);
}

TEST(ClientErrorMapping, DriverErrorsClassified) {
  struct Case {
    const char* name;
    base::Error driverErr;
    bool write;  // through processWriteError, else replaceErrors
    bool duplicate, timeout, network;
    std::string text;
  };
  // The write column picks the function under test. A plain command error sent through
  // processWriteError comes out with the same text as from replaceErrors, and a network failure
  // reads just "failed", since its cause is kept in the chain but not printed.
  const std::vector<Case> cases = {
      {"duplicate key command", driverCommand(11000), false, true, false, false,
       "E11000 duplicate key error collection: db.c index: _id_"},
      {"max time", driverCommand(50, {}, "MaxTimeMSExpired"), false, false, true, false, "(MaxTimeMSExpired) failed"},
      {"network time-out", networkFailure(true), false, false, true, true, "failed"},
      {"network reset", networkFailure(false), false, false, false, true, "failed"},
      {"other command", driverCommand(2, {"TransientTransactionError"}), false, false, false, false, "failed"},
      {"duplicate key write", writeCommandFailure({{3, 11000}}, 0), true, true, false, false,
       "write exception: write errors: [E11000 duplicate key error]"},
      {"write concern time-out", writeCommandFailure({}, 50), true, false, true, false,
       "write exception: write concern error: waiting for replication timed out"},
      {"write concern failed", writeCommandFailure({{0, 2}}, 64), true, false, false, false,
       "write exception: write concern error: (WriteConcernFailed) waiting for replication timed out, write errors: "
       "[failed]"},
      {"command error on a write", driverCommand(11000), true, true, false, false,
       "E11000 duplicate key error collection: db.c index: _id_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the error is looked at here; the kind that processWriteError returns with it is checked
    // in the tests below.
    base::Error got = c.write ? processWriteError(c.driverErr).err : replaceErrors(c.driverErr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), c.text);
    EXPECT_EQ(IsDuplicateKeyError(got), c.duplicate);
    EXPECT_EQ(IsTimeout(got), c.timeout);
    EXPECT_EQ(errorHasLabel(got, "NetworkError"), c.network);
    // Callers see the client API's types only.
    EXPECT_EQ(base::As<driver::Error>(got), nullptr);
    EXPECT_EQ(base::As<driver::WriteCommandError>(got), nullptr);
    // Even a network failure counts as a server error once mapped, because it too becomes a
    // CommandError.
    EXPECT_NE(FirstServerError(got), nullptr);
  }
}

TEST(ClientErrorMapping, CommandErrorsKeepTheirFields) {
  base::Error mapped = replaceErrors(networkFailure(true));
  const auto* ce = base::As<CommandError>(mapped);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Labels, (std::vector<std::string>{"NetworkError", "RetryableWriteError"}));
  EXPECT_NE(base::As<driver::topology::ConnectionError>(mapped), nullptr) << "the cause stays in the chain";

  // Indexes 3 and 7 leave gaps on purpose: they must be carried over as they are and not
  // renumbered by position.
  processedWriteError w = processWriteError(writeCommandFailure({{3, 11000}, {7, 121}}, 64));
  EXPECT_EQ(w.kind, returnResult::returnMany);
  const auto* we = base::As<WriteException>(w.err);
  ASSERT_NE(we, nullptr);
  ASSERT_EQ(we->WriteErrors.size(), 2u);
  EXPECT_EQ(we->WriteErrors[0].Index, 3);
  EXPECT_EQ(we->WriteErrors[1].Index, 7);
  EXPECT_EQ(we->WriteErrors[1].Code, 121);
  ASSERT_TRUE(we->WriteConcernError);
  EXPECT_EQ(we->WriteConcernError->Name, "WriteConcernFailed");
  EXPECT_EQ(we->Labels, (std::vector<std::string>{"RetryableWriteError"}));
  EXPECT_TRUE(we->HasErrorLabel("RetryableWriteError"));
  // Code and message have to match within one entry. 121 is present and so is "duplicate", but in
  // different write errors, so the second question is answered with no.
  EXPECT_TRUE(we->HasErrorCodeWithMessage(11000, "duplicate"));
  EXPECT_FALSE(we->HasErrorCodeWithMessage(121, "duplicate"));
}

TEST(ClientErrorMapping, Rules) {
  // Only an unwrapped command-layer error is converted.
  base::Error wrapped = base::Wrap(driverCommand(11000), "inserting");
  // Compares the pointers: the same error object comes back, not a rebuilt one with equal text.
  EXPECT_EQ(replaceErrors(wrapped).get(), wrapped.get());
  // A closed topology, at any depth, is a disconnected client.
  EXPECT_TRUE(base::Is(replaceErrors(base::Wrap(driver::topology::ErrTopologyClosed(), "selecting a server")),
                       ErrClientDisconnected()));

  // The unacknowledged write is reported with every result, wrapped or not.
  for (const base::Error& e : {driver::ErrUnacknowledgedWrite(), base::Wrap(driver::ErrUnacknowledgedWrite(), "w")}) {
    processedWriteError p = processWriteError(e);
    EXPECT_EQ(p.kind, returnResult::returnAll);
    EXPECT_TRUE(base::Is(p.err, ErrUnacknowledgedWrite()));
  }
  // No error gives returnAll with an empty error, so the kind alone does not tell success from an
  // unacknowledged write. An error that is not recognised gives returnNone.
  EXPECT_EQ(processWriteError(nullptr).kind, returnResult::returnAll);
  EXPECT_FALSE(processWriteError(nullptr).err);
  EXPECT_EQ(processWriteError(base::NewError("x")).kind, returnResult::returnNone);
  EXPECT_FALSE(replaceErrors(nullptr));

  // The legacy query failure: "$err" as text, "code" only as a 32-bit integer.
  for (bool wide : {false, true}) {
    auto qf = std::make_shared<driver::QueryFailureError>();
    qf->Msg = "query failure";
    bsoncore::Buffer reply;
    // Returns where the document begins, and AppendDocumentEnd needs that position to fill in the
    // length once the elements are there.
    int32_t at = bsoncore::AppendDocumentStart(reply);
    bsoncore::AppendStringElement(reply, "$err", "bad query");
    if (wide) {
      bsoncore::AppendInt64Element(reply, "code", 17);
    } else {
      bsoncore::AppendInt32Element(reply, "code", 17);
    }
    ASSERT_TRUE(bsoncore::AppendDocumentEnd(reply, at).ok());
    // The reply buffer is moved in, so the error owns its bytes after the local buffer is gone.
    qf->Response = bsoncore::OwnedDocument::Adopt(std::move(reply));
    base::Error mapped = replaceErrors(base::Error(qf));
    const auto* ce = base::As<CommandError>(mapped);
    ASSERT_NE(ce, nullptr);
    // A 64-bit code is not converted but passed over, which leaves 0. The failure's own message
    // ends up as the name, and "$err" supplies the text.
    EXPECT_EQ(ce->Code, wide ? 0 : 17);
    EXPECT_EQ(ce->Msg, "bad query");
    EXPECT_EQ(ce->Name, "query failure");
  }

  // The single-value encoder's errors.
  EXPECT_TRUE(base::Is(replaceErrors(base::Wrap(internal::codecutil::ErrNilValue(), "hint")), ErrNilValue()));
  base::Error marshal =
      replaceErrors(base::MakeError<internal::codecutil::MarshalError>("main.thing", base::NewError("no encoder")));
  ASSERT_NE(base::As<MarshalError>(marshal), nullptr);
  EXPECT_EQ(marshal.Message(), "cannot marshal type main.thing to a BSON Document: no encoder");

  QuarncryptError qe;
  qe.Code = 7;
  qe.Msg = "no key";
  EXPECT_EQ(qe.Message(), "quarncrypt error 7: no key");
  // returnAll is the union of the bits of the other two kinds, so a mask test for one or for many
  // matches it as well.
  EXPECT_EQ(static_cast<int>(returnResult::returnAll),
            static_cast<int>(returnResult::returnOne) | static_cast<int>(returnResult::returnMany));
}

}  // namespace
}  // namespace quarn

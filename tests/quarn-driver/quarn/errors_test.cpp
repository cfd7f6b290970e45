#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net_error.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/quarn/errors.h"

namespace quarn {
namespace {

base::Error Cmd(int32_t code, std::string name = "", std::string msg = "m") {
  auto e = std::make_shared<CommandError>();
  e->Code = code;
  e->Name = std::move(name);
  e->Msg = std::move(msg);
  return base::Error(e);
}

WriteError WE(int64_t code, std::string msg) {
  WriteError w;
  w.Code = code;
  w.Msg = std::move(msg);
  return w;
}

std::shared_ptr<const WriteConcernError> WCE(int64_t code, std::string msg) {
  auto w = std::make_shared<WriteConcernError>();
  w->Code = code;
  w->Msg = std::move(msg);
  return w;
}

struct FakeNetError : base::NetError {
  explicit FakeNetError(bool t) : timeout(t) {}
  std::string Message() const override { return "i/o"; }
  bool Timeout() const override { return timeout; }
  bool timeout;
};

struct Labelled : base::ErrorBase, LabeledError {
  explicit Labelled(std::string l, base::Error inner = nullptr) : label(std::move(l)), wrapped(std::move(inner)) {}
  std::string Message() const override { return "labelled"; }
  std::vector<base::Error> Unwrap() const override { return wrapped ? std::vector<base::Error>{wrapped} : std::vector<base::Error>{}; }
  bool HasErrorLabel(std::string_view l) const override { return l == label; }
  std::string label;
  base::Error wrapped;
};

TEST(ClientErrors, Texts) {
  EXPECT_EQ(Cmd(1, "", "boom").Message(), "boom");
  EXPECT_EQ(Cmd(50, "MaxTimeMSExpired", "too slow").Message(), "(MaxTimeMSExpired) too slow");
  WriteError w = WE(11000, "dup");
  EXPECT_EQ(w.Message(), "dup");
  WriteException empty;
  EXPECT_EQ(empty.Message(), "write exception: no causes");
  WriteException both;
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
  std::vector<std::string> texts(30, std::string(100, 'x'));
  std::string joined = joinBatchErrors(texts);
  std::string want = "[";
  for (int i = 0; i < 20; ++i) want += (i ? ", " : "") + std::string(100, 'x');
  want += ", +10 more errors...]";
  EXPECT_EQ(joined, want);
  EXPECT_EQ(joinBatchErrors({}), "[]");
}

TEST(ClientErrors, IsDuplicateKeyError) {
  auto ex = [](std::shared_ptr<const WriteConcernError> wce, std::vector<WriteError> wes) {
    auto e = std::make_shared<WriteException>();
    e->WriteConcernError = std::move(wce);
    e->WriteErrors = std::move(wes);
    return base::Error(e);
  };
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
  auto wqt = std::make_shared<driver::topology::WaitQueueTimeoutError>();
  auto wex = std::make_shared<WriteException>();
  wex->WriteConcernError = WCE(50, "wtimeout");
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
  base::Error deep = base::Wrap(base::Wrap(base::MakeError<Labelled>("TransientTransactionError"), "a"), "b");
  EXPECT_TRUE(errorHasLabel(deep, "TransientTransactionError"));
  EXPECT_FALSE(errorHasLabel(deep, "Other"));
  EXPECT_FALSE(errorHasLabel(base::Join({base::NewError("x"), base::MakeError<Labelled>("L")}), "L"));
  auto driverErr = std::make_shared<driver::Error>();
  driverErr->Labels = {"RetryableWriteError"};
  EXPECT_TRUE(errorHasLabel(base::Wrap(base::Error(driverErr), "x"), "RetryableWriteError"));
}

TEST(ClientErrors, ErrorHasCode) {
  auto ex = std::make_shared<WriteException>();
  ex->WriteConcernError = WCE(64, "w");
  ex->WriteErrors = {WE(11000, "dup")};
  EXPECT_TRUE(quarnlib::quarn::ErrorHasCode(base::Wrap(base::Error(ex), "x"), 64));
  EXPECT_TRUE(quarnlib::quarn::ErrorHasCode(base::Error(ex), 11000));
  EXPECT_FALSE(quarnlib::quarn::ErrorHasCode(base::Error(ex), 1));
  EXPECT_TRUE(quarnlib::quarn::ErrorHasCode(Cmd(26), 26));
  EXPECT_FALSE(quarnlib::quarn::ErrorHasCode(base::NewError("26"), 26));
}

}  // namespace
}  // namespace quarn

/*
 * Checks the exact JSON text that a log line gets for database driver errors and commands. Most
 * tests build an error by hand, log it through ErrLine and compare the whole line, so field order
 * and left-out fields count as well. ScopedCanLogUserData switches permission to log user data on
 * or off, which decides whether error details and command contents appear.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "log_test_util.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::logger {
namespace {

namespace bsoncore = quarn::bsoncore;
namespace primitive = quarn::bson::primitive;
using testing::CapturedLogger;
using testing::kPrefix;

// The common start of the expected lines; each test appends its own fields and the closing brace.
const std::string kInfoHead = std::string(kPrefix) + R"("level":"info","serverID":"SERVERID",)";

// Uses a new captured logger for each call, so the line returned comes from this error alone.
std::string ErrLine(const base::Error& err) {
  CapturedLogger c;
  c.log.Info().Err(err).Send();
  return c.Line();
}

// Builds a one-field document for the details. The index returned at the start must be passed to
// AppendDocumentEnd, which closes that document.
bsoncore::Buffer Details() {
  bsoncore::Buffer doc;
  int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendInt32Element(doc, "failingDocumentId", 7);
  (void)bsoncore::AppendDocumentEnd(doc, start);
  return doc;
}

// The details are set on each of these errors, yet the texts expected in ClientKinds contain none.
quarn::WriteError QWE(int64_t code, std::string msg) {
  quarn::WriteError w;
  w.Code = code;
  w.Msg = std::move(msg);
  w.Details = quarn::bsoncore::OwnedDocument::Adopt(Details());
  return w;
}

TEST(DriverErrorRender, ClientKinds) {
  // Code and name stay unset here, and the expected text leaves both out instead of printing 0 and
  // an empty string.
  auto cmd = std::make_shared<quarn::CommandError>();
  cmd->Msg = "boom";
  auto full = std::make_shared<quarn::CommandError>();
  full->Code = 50;
  full->Name = "MaxTimeMSExpired";
  full->Msg = "slow";
  full->Labels = {"A", "B"};
  full->Wrapped = base::NewError("inner");
  // This type prints no message of its own: labels come first, then the write concern error, then
  // the write errors in order. The second write error has code 0, so its code is left out.
  auto wex = std::make_shared<quarn::WriteException>();
  auto wce = std::make_shared<quarn::WriteConcernError>();
  wce->Code = 64;
  wce->Msg = "waiting";
  wex->WriteConcernError = wce;
  wex->WriteErrors = {QWE(11000, "dup"), QWE(0, "other")};
  wex->Labels = {"RetryableWriteError"};
  auto bwe = std::make_shared<quarn::BulkWriteError>();
  bwe->WriteError = QWE(5, "bulk");
  // In the last two rows, plain wrapping reduces the driver error to its text, while a labelled
  // error around it puts its labels and collection into the same object, ahead of the driver's
  // fields.
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  } cases[] = {
      {"command error with code 0 and no name", base::Error(cmd),
       R"("error":{"type":"quarn.CommandError","message":"boom"})"},
      {"command error", base::Error(full),
       R"("error":{"type":"quarn.CommandError","message":"slow","code":50,"name":"MaxTimeMSExpired",)"
       R"("labels":["A","B"],"wrapped":{"message":"inner"}})"},
      {"write exception", base::Error(wex),
       R"("error":{"type":"quarn.WriteException","labels":["RetryableWriteError"],)"
       R"("writeConcernError":{"type":"quarn.WriteConcernError","message":"waiting","code":64},)"
       R"("writeErrors":[{"type":"quarn.WriteError","message":"dup","code":11000},{"type":"quarn.WriteError","message":"other"}]})"},
      {"bulk write error", base::Error(bwe), R"("error":{"type":"quarn.BulkWriteError","message":"bulk","code":5})"},
      {"a wrapped driver error renders as any other error", base::Wrap(base::Error(cmd), "ctx"),
       R"("error":{"message":"ctx: boom"})"},
      {"labelled around a driver error",
       labelederror::NewFromErrorWithLabels(base::Error(cmd), {labelederror::ServerError}).WithCollection("c"),
       R"("error":{"klErrorLabels":["serverError"],"collection":"c","type":"quarn.CommandError","message":"boom"})"},
  };
  // The expected texts close the error object but not the line, so the final brace is added here.
  for (const Case& c : cases) EXPECT_EQ(ErrLine(c.err), kInfoHead + c.want + "}") << c.name;
}

TEST(DriverErrorRender, CommandLayerKindsAndUserDataInDetails) {
  // Unlike the client kinds, these errors print their details when that is allowed, both on the
  // write concern error and on each write error.
  auto dwc = std::make_shared<quarn::driver::WriteCommandError>();
  auto dwce = std::make_shared<quarn::driver::WriteConcernError>();
  dwce->Code = 100;
  dwce->Name = "UnsatisfiableWriteConcern";
  dwce->Msg = "no";
  dwce->Labels = {"X"};
  dwce->Details = quarn::bsoncore::OwnedDocument::Adopt(Details());
  dwc->WriteConcernError = dwce;
  quarn::driver::WriteError dwe;
  dwe.Code = 121;
  dwe.Msg = "validation";
  dwe.Details = quarn::bsoncore::OwnedDocument::Adopt(Details());
  dwc->WriteErrors = {dwe};
  dwc->Labels = {"L"};
  // The details appear as extended JSON, where the 32-bit 7 becomes {"$numberInt":"7"}. They are
  // placed in the line as an object, not as a quoted string.
  const std::string withDetails =
      R"("error":{"type":"driver.WriteCommandError","labels":["L"],)"
      R"("writeConcernError":{"type":"driver.WriteConcernError","message":"no","code":100,"name":"UnsatisfiableWriteConcern","labels":["X"],"details":{"failingDocumentId": {"$numberInt":"7"}}},)"
      R"("writeErrors":[{"type":"driver.WriteError","message":"validation","code":121,"details":{"failingDocumentId": {"$numberInt":"7"}}}]})";
  {
    ScopedCanLogUserData allow(true);
    EXPECT_EQ(ErrLine(base::Error(dwc)), kInfoHead + withDetails + "}");
  }
  {
    // Without permission the details vanish at both levels, while code and message remain.
    ScopedCanLogUserData deny(false);
    std::string line = ErrLine(base::Error(dwc));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("details")));
    EXPECT_THAT(line, ::testing::HasSubstr(
                          R"("writeErrors":[{"type":"driver.WriteError","message":"validation","code":121}])"));
  }
  // Details that are not a well-formed document never break the line.
  ScopedCanLogUserData allow(true);
  auto bad = std::make_shared<quarn::driver::WriteError>();
  bad->Msg = "m";
  bad->Details = quarn::bsoncore::OwnedDocument::Adopt({9, 0, 0, 0, 1});
  // The details field is dropped as a whole; type and message are still written and the line stays
  // valid JSON.
  EXPECT_EQ(ErrLine(base::Error(bad)), kInfoHead + R"("error":{"type":"driver.WriteError","message":"m"}})");
}

TEST(DriverErrorRender, FailedRunCommandAndTruncatedCommand) {
  // A command whose filter holds a user value, so the checks can tell the command's name from its
  // data.
  primitive::D filter{{"x", primitive::Any(int32_t(1))}};
  primitive::D find{{"find", primitive::Any("c")}, {"filter", primitive::Any(filter)}};
  {
    ScopedCanLogUserData allow(true);
    // The error was made without labels and is rendered with "unclassifiedError" in their place.
    EXPECT_EQ(
        ErrLine(labelederror::New("x").WithFailedRunCommand(find)),
        kInfoHead +
            R"("error":{"klErrorLabels":["unclassifiedError"],"failedRunCommand":"[{find c} {filter [{x 1}]}]","message":"x"}})");
    // An empty command leaves the field out instead of printing an empty list.
    EXPECT_EQ(ErrLine(labelederror::New("x").WithFailedRunCommand(primitive::D{})),
              kInfoHead + R"("error":{"klErrorLabels":["unclassifiedError"],"message":"x"}})");
    CapturedLogger c;
    c.log.Info().TruncatedCommand(find).Send();
    EXPECT_EQ(c.Line(), kInfoHead + R"("truncatedCommand":"[{find c} {filter [{x 1}]}]"})");
  }
  ScopedCanLogUserData deny(false);
  // Without permission the failed command is left out entirely.
  EXPECT_EQ(ErrLine(labelederror::New("x").WithFailedRunCommand(find)),
            kInfoHead + R"("error":{"klErrorLabels":["unclassifiedError"],"message":"x"}})");
  CapturedLogger c;
  c.log.Info().TruncatedCommand(find).Send();
  // The truncated command, by contrast, keeps its first element, here the command and its
  // collection, and loses the filter with the user's value.
  EXPECT_EQ(c.Line(), kInfoHead + R"("truncatedCommand":"[{find c}]"})");
}

TEST(DriverErrorRender, TruncatedCommandCutsAt1024Bytes) {
  ScopedCanLogUserData allow(true);
  // "[{k " + value + "}]" is 6 bytes around the value.
  for (size_t total : {1024u, 1025u}) {
    // At 1024 bytes the value is 1018 long and the text is printed whole. At 1025 the cut removes
    // the last bracket and adds three dots, giving 1027 bytes.
    primitive::D cmd{{"k", primitive::Any(std::string(total - 6, 'v'))}};
    std::string text = "[{k " + std::string(total - 6, 'v') + "}]";
    ASSERT_EQ(text.size(), total);
    CapturedLogger c;
    c.log.Info().TruncatedCommand(cmd).Send();
    std::string want = total <= 1024 ? text : text.substr(0, 1024) + "...";
    EXPECT_EQ(c.Line(), kInfoHead + R"("truncatedCommand":")" + want + "\"}") << total;
  }
}

TEST(DriverErrorRender, TimestampField) {
  primitive::Timestamp ts{1700000000, 3};
  CapturedLogger c;
  // Each call writes its own field, so the key appears twice in the line, and a null pointer is
  // written as null. The whole text is compared because a parser may keep only one of the two.
  c.log.Info().Timestamp(&ts).Timestamp(nullptr).Send();
  EXPECT_EQ(c.Line(), kInfoHead + R"("timestamp":{"T":1700000000,"I":3},"timestamp":null})");
}

}  // namespace
}  // namespace kelvane::logger

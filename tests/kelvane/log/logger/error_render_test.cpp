/*
 * Renders error values through an error-level event into an in-memory writer and compares the
 * result with exact expected text. Render runs the shared path: it begins an event, lets the
 * caller fill it, sends it and returns the captured line, to which the tests match a common head
 * plus their own members. The table covers which members appear and in what order, while the later
 * tests cover the cut of long commands, the error keys and the stack array. The stack tests call
 * SetupLogging before they create the errors they log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/stack_error.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/log/util/dbtypes/client_type.h"
#include "log_test_util.h"

namespace kelvane::logger {
namespace {

namespace le = kelvane::labelederror;
using testing::CapturedLogger;
using testing::kPrefix;

// kPrefix opens the JSON object and this ends in a comma, so each expected line must add at least
// one member and the closing brace.
const std::string kErrorHead = std::string(kPrefix) + R"("level":"error","serverID":"SERVERID",)";

// Every call builds its own logger and writer, because Line() returns an empty string unless
// exactly one line was written. The event has to be sent before the line is read.
std::string Render(const std::function<void(Event&)>& fill) {
  CapturedLogger c;
  Event ev = c.log.WithLevel(Level::kError);
  fill(ev);
  ev.Send();
  return c.Line();
}

struct PartitionPart : LogObject {
  void MarshalLogObject(Event& e) const override { e.Int("partitionID", 4); }
};

TEST(ErrorRender, Objects) {
  // Only the last byte is set, which is why the expected UUID text is all zeros up to a final 1.
  quarnlib::uuid::UUID u;
  u.bytes[15] = 1;
  std::string long2000(2000, 'x');
  // Here want holds just the error member, without head or closing brace. Member order in the
  // output is fixed, not call order: the "no labels" case sets the collection first, yet database
  // is printed before it.
  struct Case {
    const char* name;
    std::function<base::Error()> make;
    const char* want;
  } cases[] = {
      {"plain", [] { return base::NewError("boom"); }, R"("error":{"message":"boom"})"},
      {"nil", [] { return base::Error(); }, R"("error":{})"},
      {"no labels", [] { return le::New("failed").WithCollection("c").WithDatabase("d").AsError(); },
       R"("error":{"klErrorLabels":["unclassifiedError"],"database":"d","collection":"c","message":"failed"})"},
      {"every field",
       [u] {
         // The new message is put in front of the wrapped one, giving "outer: inner", and the
         // labels keep the order of the list.
         return le::NewFromErrorWithMsg(base::NewError("inner"), "outer", {le::NonTransientError, le::InvariantError})
             .WithClientType(util::dbtypes::Source)
             .WithSourceAndDestinationDatabase("s", "d")
             .WithCollection("c")
             .WithCollectionUUID(u)
             .WithIndexName("i_1")
             .WithPartition(std::make_shared<PartitionPart>())
             .WithOperationDescription("copying")
             .WithFailedCommand("insert")
             .WithTransactionIdentifier("txn-1")
             .AsError();
       },
       R"("error":{"klErrorLabels":["nonTransientError","invariantError"],"clientType":"source",)"
       R"("remapSourceDatabase":"s","remapDestinationDatabase":"d","collection":"c",)"
       R"("collectionUUID":"00000000-0000-0000-0000-000000000001","indexName":"i_1","partition":{"partitionID":4},)"
       R"("operationDescription":"copying","failedCommand":"insert","transactionIdentifier":"txn-1",)"
       R"("message":"outer: inner"})"},
      {"empty-list texts left out", [] { return le::New("x").WithFailedCommand("[]").WithDatabase("[]").AsError(); },
       R"("error":{"klErrorLabels":["unclassifiedError"],"message":"x"})"},
      {"labelled error whose wrapped error is nil renders empty",
       [] { return le::New("x").WithError(base::Error()).AsError(); }, R"("error":{})"},
      {"nested labelled error keeps only the outer metadata at the top",
       [] { return le::NewFromError(le::New("in", {le::VerifierError}).WithCollection("c")).AsError(); },
       R"("error":{"klErrorLabels":["unclassifiedError"],"message":"in"})"},
  };
  for (const Case& tc : cases) {
    // Capturing tc by reference is fine because Render runs the callback before it returns.
    EXPECT_EQ(Render([&](Event& e) { e.Err(tc.make()); }), kErrorHead + tc.want + "}") << tc.name;
  }
}

TEST(ErrorRender, FailedCommandIsCutAt1024Bytes) {
  // The sizes sit on both sides of the limit: 1024 is kept whole, 1025 is the first to be cut.
  for (size_t n : {1024u, 1025u, 2000u}) {
    std::string cmd(n, 'c');
    std::string line = Render([&](Event& e) { e.Err(le::New("x").WithFailedCommand(cmd)); });
    // The dots come on top of the 1024 bytes, so a cut command is 1027 characters long, even when
    // the input had only 1025.
    std::string want = n <= 1024 ? cmd : std::string(1024, 'c') + "...";
    EXPECT_EQ(line, kErrorHead + R"("error":{"klErrorLabels":["unclassifiedError"],"failedCommand":")" + want +
                        R"(","message":"x"})" + "}")
        << n;
  }
}

TEST(ErrorRender, HandledErrorAndAnErrKeys) {
  // HandledError has a fixed key, while AnErr takes its key from the caller. Both render the error
  // as the same kind of object.
  std::string line = Render([](Event& e) { e.HandledError(base::NewError("a")).AnErr("cause", base::NewError("b")); });
  EXPECT_EQ(line, kErrorHead + R"("handledError":{"message":"a"},"cause":{"message":"b"}})");
}

int gLine = 0;
// Inlining could remove this function's own frame, and the stack test expects that frame first.
[[gnu::noinline]] le::LabeledError MakeAtKnownLine() {
  // The + 1 stands for the return statement directly below, where the error is created. Nothing
  // may be put between the two lines, not even a comment, or the expected line number is off.
  gLine = __LINE__ + 1;
  return le::New("stacked", {le::InvariantError});
}

TEST(ErrorRender, StackArrayComesBeforeErrorWhenMarked) {
  SetupLogging();
  le::LabeledError err = MakeAtKnownLine();
  std::string line = Render([&](Event& e) { e.Stack().Err(err); });
  // First frame exactly; the frames below it belong to the test framework.
  std::string firstFrame = R"("stack":[{"func":"MakeAtKnownLine","line":")" + std::to_string(gLine) + R"(","source":")";
  // This must be an ASSERT, since the substr below skips exactly this many characters and is only
  // meaningful if they matched.
  ASSERT_THAT(line, ::testing::StartsWith(kErrorHead + firstFrame));
  std::string rest = line.substr(kErrorHead.size() + firstFrame.size());
  // This text closes the first frame and opens the second, so whatever precedes it in rest is the
  // source path alone.
  std::string next = R"("},{"func":"ErrorRender_StackArrayComesBeforeErrorWhenMarked_Test::TestBody")";
  size_t sourceEnd = rest.find(next);
  ASSERT_NE(sourceEnd, std::string::npos) << rest;
  // Just the end of the path is compared, because the directories before it depend on where the
  // build runs.
  EXPECT_THAT(rest.substr(0, sourceEnd), ::testing::EndsWith("tests/kelvane/log/logger/error_render_test.cpp"));
  EXPECT_THAT(line, ::testing::EndsWith(R"(],"error":{"klErrorLabels":["invariantError"],"message":"stacked"}})"));

  // The outermost stack-carrying layer wins: Wrap captured a stack of its own here.
  le::LabeledError wrapped = le::Wrap(err, "context");
  std::string wline = Render([&](Event& e) { e.Stack().Err(wrapped); });
  EXPECT_THAT(wline, ::testing::HasSubstr(
                         R"("stack":[{"func":"ErrorRender_StackArrayComesBeforeErrorWhenMarked_Test::TestBody")"));
}

TEST(ErrorRender, NoStackKeyWithoutACapturedStackOrWithoutTheMark) {
  SetupLogging();
  // A plain error turned into a labelled one brings no stack, so asking for one with Stack() adds
  // no key.
  EXPECT_EQ(Render([](Event& e) { e.Stack().Err(le::NewFromError(base::NewError("plain"))); }),
            kErrorHead + R"("error":{"klErrorLabels":["unclassifiedError"],"message":"plain"}})");
  // The reverse case: the error has a stack, but the event was not marked. Comparing the whole
  // line proves the key is absent.
  EXPECT_EQ(Render([](Event& e) { e.Err(le::New("has a stack")); }),
            kErrorHead + R"("error":{"klErrorLabels":["unclassifiedError"],"message":"has a stack"}})");
}

}  // namespace
}  // namespace kelvane::logger

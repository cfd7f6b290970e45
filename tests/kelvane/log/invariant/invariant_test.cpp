/*
 * Covers both outcomes of the invariant checks: one that holds writes nothing, and one that fails
 * writes a fatal line and exits with code 1. The failing cases are death tests, so the statement
 * runs in a child process while the parent matches the exit code and the child's standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvane/log/invariant/invariant.h"

namespace kelvane::invariant {
namespace {

TEST(Invariant, PassingChecksWriteNothing) {
  auto w = std::make_shared<logger::MemoryWriter>();
  dummyContext hl(logger::NewLogger(w, logger::Level::kTrace));
  Assert(&hl, true, "never {}", "shown");
  AssertNoError(&hl, base::Error(), "never");
  // A null context is accepted here as well, so a check can run before there is a logger.
  Assert(nullptr, true, "never");
  EXPECT_EQ(w->Text(), "");
}

class InvariantDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary afresh, so SetUp also runs there before the
    // statement that exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    logger::SetupLogging();
  }
};

TEST_F(InvariantDeathTest, FailedAssertWritesOneFatalLineAndExits) {
  // The pattern is anchored at both ends: output must open with the JSON object and stop at its
  // newline. The first stack frame has to be Assert, followed by the test body.
  EXPECT_EXIT(
      {
        dummyContext hl(logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kInfo));
        Assert(&hl, false, "collection {} vanished", "c1");
      },
      ::testing::ExitedWithCode(1),
      R"(^\{"time":"[^"]+","level":"fatal","serverID":"[0-9a-f]{8}","stack":\[\{"func":"Assert","line":"[0-9]+","source":"[^"]*invariant.h"\},\{"func":"InvariantDeathTest_FailedAssertWritesOneFatalLineAndExits_Test::TestBody","line":"[0-9]+","source":"[^"]*invariant_test.cpp"\}.*\],"error":\{"klErrorLabels":\["invariantError","nonTransientError"\],"message":"invariant failure"\},"message":"collection c1 vanished"\}
$)");
}

TEST_F(InvariantDeathTest, WithoutLoggerTheLineGoesToStandardError) {
  EXPECT_EXIT(Assert(nullptr, false, "no logger yet"), ::testing::ExitedWithCode(1),
              R"("level":"fatal".*"message":"no logger yet"\})");
  // A context that holds a nil logger takes the same way out as a null context.
  EXPECT_EXIT(
      {
        dummyContext nilLogger{logger::Logger()};
        Assert(&nilLogger, false, "nil logger");
      },
      ::testing::ExitedWithCode(1), R"("message":"nil logger"\})");
}

TEST_F(InvariantDeathTest, AssertNoErrorWrapsTheError) {
  // The error's own text goes to error.message, while the formatted text becomes the message of
  // the line.
  EXPECT_EXIT(
      AssertNoError(nullptr, base::NewError("disk gone"), "while {}", "persisting"), ::testing::ExitedWithCode(1),
      R"("error":\{"klErrorLabels":\["invariantError","nonTransientError"\],"message":"disk gone"\},"message":"while persisting"\})");
}

TEST_F(InvariantDeathTest, AFatalActionThatReturnsDoesNotLetTheCallerGoOn) {
  EXPECT_EXIT(
      {
        dummyContext hl(
            logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kInfo).FatalFunc([](std::string_view) {}));
        Assert(&hl, false, "x");
        std::fprintf(stderr, "continued\n");
      },
      ::testing::ExitedWithCode(1), R"("message":"x"\}
$)");
}

}  // namespace
}  // namespace kelvane::invariant

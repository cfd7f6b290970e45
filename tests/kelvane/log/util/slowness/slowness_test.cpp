/*
 * Drives the two slow-operation reporters with a fake clock and reads back the JSON lines they
 * log. The function under observation moves the clock itself, so a run that stands for a minute
 * needs no real waiting. Because the reporter works alongside that function, each clock step must
 * wait until the reporter has a timer pending. The tests check the number of lines, their elapsed
 * times and fields, and that no timer is left once the function returns or throws.
 */
#include "kelvane/log/util/slowness/slowness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/fake_clock.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/writers.h"

namespace kelvane::util::slowness {
namespace {

using std::chrono::seconds;

struct Capture {
  // Declared before log, whose initializer reads it; members are initialized in declaration order.
  std::shared_ptr<logger::MemoryWriter> writer = std::make_shared<logger::MemoryWriter>();
  // The reporter's lines are expected at level debug, so the logger must let that level through or
  // the tests would see nothing.
  logger::Logger log = logger::NewLogger(writer, logger::Level::kDebug);
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    // parse throws on text that is not valid JSON, so a malformed line fails the test instead of
    // being skipped.
    for (const std::string& l : writer->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
};

// Extra fields supplied by the caller. The test looks for pendingComponents on every reported
// line, not just the first.
struct Pending final : logger::LogObject {
  void MarshalLogObject(logger::Event& e) const override { e.Strs("pendingComponents", {"copier"}); }
};

// Moves the fake clock forward in steps, each after the reporter has armed its next tick.
void advanceInSteps(base::FakeClock& clock, std::initializer_list<base::Duration> steps) {
  for (base::Duration d : steps) {
    // Without this wait the clock could move before the reporter has set its timer, and that
    // step's tick would be missed or come late.
    clock.BlockUntilPendingTimers(1);
    clock.Advance(d);
  }
}

TEST(RunAndDetect, OneLinePerIntervalWhileRunning) {
  Capture c;
  base::FakeClock clock;
  // 65 seconds in all: lines at 20s, 40s and 1m0s.
  RunAndDetect(
      c.log, seconds(20), "copy partition",
      [&] {
        // The first three steps land on ticks at 20, 40 and 60 seconds. The last one stops at 65,
        // short of the next tick at 80, so there is no fourth line.
        advanceInSteps(clock, {seconds(20), seconds(20), seconds(20), seconds(5)});
      },
      clock);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* want[] = {"20s", "40s", "1m0s"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["level"], "debug");
    EXPECT_EQ(lines[i]["timeElapsed"], want[i]);
    EXPECT_EQ(lines[i]["operationDescription"], "copy partition");
    EXPECT_EQ(lines[i]["message"], "Long-running operation.");
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the reporter is gone
}

TEST(RunAndDetect, QuickFunctionLogsNothingAndUnwindingStopsReporting) {
  Capture c;
  base::FakeClock clock;
  // 19 seconds is one short of the interval, so no line is due whether or not the reporter has
  // armed its timer before the clock moves.
  RunAndDetect(
      c.log, seconds(20), "quick", [&] { clock.Advance(seconds(19)); }, clock);
  EXPECT_TRUE(c.Lines().empty());
  // The exception must reach the caller with its own type, and the reporter must be stopped on the
  // way out; the timer count below checks the second part.
  EXPECT_THROW(RunAndDetect(
                   c.log, seconds(20), "throws", [] { throw std::runtime_error("x"); }, clock),
               std::runtime_error);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RunAndDetectAfterCtxDone, SilentWhileLiveThenReportsAfterEnd) {
  Capture c;
  base::FakeClock clock;
  // RunAndDetectAfterCtxDone takes no clock argument, so the context is built on the fake one.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  Pending pending;
  // Live for the whole run: nothing, however long.
  RunAndDetectAfterCtxDone(ctx, c.log, seconds(20), "waiting", &pending, [&] { clock.Advance(seconds(100)); });
  EXPECT_TRUE(c.Lines().empty());

  // Cancelled 5 seconds into a 60-second function: lines 20s and 40s after the end.
  RunAndDetectAfterCtxDone(ctx, c.log, seconds(20), "waiting for all components to finish", &pending,
                           [&, cancel = cancel] {
                             clock.Advance(seconds(5));
                             cancel();
                             // Elapsed time counts from the cancellation, not from the start. The
                             // steps add up to 55 seconds after it, which passes the ticks at 20
                             // and 40 but not the one at 60.
                             advanceInSteps(clock, {seconds(20), seconds(20), seconds(15)});
                           });
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["timeElapsedAfterCancellation"], "20s");
  EXPECT_EQ(lines[1]["timeElapsedAfterCancellation"], "40s");
  for (auto& l : lines) {
    EXPECT_EQ(l["pendingComponents"], nlohmann::json({"copier"}));
    EXPECT_EQ(l["operationDescription"], "waiting for all components to finish");
    EXPECT_EQ(l["message"], "Long-running operation after context cancellation.");
  }
}

}  // namespace
}  // namespace kelvane::util::slowness

/*
 * Drives the operation context and its timers on a fake clock, so that deadlines, sample windows
 * and slow-operation warnings fall at exact moments without waiting. A fixture supplies the root
 * context, an in-memory log and the flags, and the tests derive further contexts and check that
 * the one they came from is unchanged. A timer started from a context with a timed operation adds
 * its duration to statistics that derived contexts share, and it warns through the context's
 * logger when the threshold passes. The log text is therefore the evidence for warnings, and the
 * clock must be advanced before a result is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/format.h"
#include "base/jump_clock.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::opcontext::opcontext_test {
namespace {

using namespace std::chrono_literals;

// The members are initialised in declaration order and build on each other: root uses clock and
// log uses writer, so those two must stay ahead of their users.
struct Fixture {
  base::FakeClock clock;
  base::Context root = base::Context::Background(clock);
  std::shared_ptr<logger::MemoryWriter> writer = std::make_shared<logger::MemoryWriter>();
  logger::Logger log = logger::NewLogger(writer, logger::Level::kTrace);
  HiddenFlagsPtr flags = [] {
    auto f = std::make_shared<flagvalues::HiddenFlagValues>();
    f->SlowOperationWarningThreshold = 10s;
    f->Orchestrator = "noOrchestrator";
    return f;
  }();
  C Make(std::string_view migration = "") {
    return New(root, nullptr, log, flags, "kelvane_reserved_for_internal_use", migration);
  }
};

// The reserved name and names starting with "kelvane_internal_" are accepted, but the suffix of
// such a name is not used. Without a migration the result is the reserved name, even for
// "kelvane_internal_m1"; only a migration name changes it.
TEST(OpContext, MetadataDBNames) {
  Fixture f;
  for (std::string_view ok : {"kelvane_reserved_for_internal_use", "kelvane_internal_", "kelvane_internal_m1"}) {
    C c = New(f.root, nullptr, f.log, f.flags, ok, "");
    EXPECT_EQ(c.GetMetadataDBName(), "kelvane_reserved_for_internal_use") << ok;
  }
  EXPECT_EQ(f.Make("m1").GetMetadataDBName(), "kelvane_internal_m1");
  EXPECT_EQ(f.Make().WithMigrationName("m2").GetMetadataDBName(), "kelvane_internal_m2");
}

// Invalid arguments end the process, so each case runs in a child process. The threadsafe style
// starts the test binary again for that child.
TEST(OpContextDeathTest, NewChecksItsArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The database name without its trailing underscore is refused, just as the empty one is. An
  // empty name leaves two spaces in its message, and the expected text must keep both.
  struct Case {
    std::string_view dbName;
    bool nilLogger;
    bool nilFlags;
    const char* message;
  } cases[] = {
      {"", false, false, R"("message":"the metadataDBName  passed to klcontext.New is invalid")"},
      {"kelvane_internal", false, false,
       R"("message":"the metadataDBName kelvane_internal passed to klcontext.New is invalid")"},
      {"kelvane_reserved_for_internal_use", true, false,
       R"("message":"the logger.Logger passed to klcontext.New was nil")"},
      {"kelvane_reserved_for_internal_use", false, true,
       R"("message":"the hiddenflags.HiddenFlagValues passed to klcontext.New was nil")"},
  };
  for (const Case& tc : cases) {
    // The logger for the child writes through the default writer, because text in the fixture's
    // memory writer would be lost with the process. Exit code 1 and the message are both required.
    EXPECT_EXIT(
        {
          Fixture f;
          logger::Logger log =
              tc.nilLogger ? logger::Logger() : logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kInfo);
          (void)New(f.root, nullptr, log, tc.nilFlags ? nullptr : f.flags, tc.dbName, "");
        },
        ::testing::ExitedWithCode(1), tc.message);
  }
}

// Setting the logger a context already has gives an equal context. A new component gives a
// different one that still shares the statistics and flags.
TEST(OpContext, WithLoggerKeepsTheSameContextForTheSameLogger) {
  Fixture f;
  C c = f.Make();
  EXPECT_TRUE(c.WithLogger(f.log) == c);
  C other = c.WithLoggerComponent("grp");
  EXPECT_FALSE(other == c);
  EXPECT_EQ(other.Logger().Components(), std::vector<std::string>{"grp"});
  EXPECT_TRUE(other.WithoutLoggerComponent("grp").Logger().Components().empty());
  EXPECT_EQ(other.OpTimeStats(), c.OpTimeStats());  // shared by derived contexts
  EXPECT_EQ(other.HiddenFlags(), c.HiddenFlags());
  C sub = c.WithSubLogger([](logger::FacilityLogger z) { return z.With().Str("kelvaneID", "k").Logger(); });
  sub.Logger().Info().Msg("x");
  EXPECT_THAT(f.writer->Text(), ::testing::HasSubstr(R"("kelvaneID":"k","message":"x")"));
}

// Each derivation returns a new context and leaves c as it was. The flags sit behind a shared
// pointer, so updating them has to work on a copy, or c would change as well.
TEST(OpContext, DerivationsChangeOnlyTheirField) {
  Fixture f;
  C c = f.Make("m");
  C timed = c.WithTimedOp(CEASourceReadOperation);
  EXPECT_TRUE(timed.HasTimedOp());
  EXPECT_FALSE(c.HasTimedOp());
  EXPECT_TRUE(c.WithInRetryer().InRetryer());
  EXPECT_FALSE(c.InRetryer());
  EXPECT_EQ(timed.GetMigrationName(), "m");

  C updated = c.WithUpdatedHiddenFlags([](flagvalues::HiddenFlagValues& v) { v.Orchestrator = "vantorLiveMigrate"; });
  EXPECT_TRUE(updated.IsVantorLiveMigrate());
  EXPECT_FALSE(c.IsVantorLiveMigrate());
  EXPECT_EQ(c.HiddenFlags()->Orchestrator, "noOrchestrator");
  EXPECT_EQ(updated.HiddenFlags()->SlowOperationWarningThreshold, 10s);  // other fields copied

  EXPECT_TRUE(c.WithNewFailpoints() == c);
  EXPECT_TRUE(c.TriggerFailpoint(FailpointName("fp")).ok());
  EXPECT_TRUE(c.SignalFailpoint(FailpointName("fp")));
}

// The cancelled parent reaches the child through a context derived in between. Err reports the
// general cancellation, while Cause keeps the exact error given to cancelParent. Cancellation goes
// downwards only, so c stays active.
TEST(OpContext, CancellationPropagatesToChildrenAndCallbacks) {
  Fixture f;
  C c = f.Make();
  auto [parent, cancelParent] = c.WithCancel();
  auto [child, cancelChild] = parent.WithLoggerComponent("x").WithCancel();
  int calls = 0;
  base::CancelRegistration reg = child.Context().OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  base::Error why = base::NewError("operator paused");
  cancelParent(why);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), base::ContextCanceled());
  EXPECT_EQ(child.Cause(), why);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(c.Done());
  cancelChild();
}

// Formats a moment ahead of the clock's current wall time the way the log does. It has to be
// called before the clock advances, or the text would name a later moment than the deadline under
// test.
std::string WallText(base::FakeClock& clock, base::Duration ahead) {
  std::string out;
  logger::AppendLocalLogTime(&out,
                             clock.WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead));
  return out;
}

// Deadlines at 3, 5 and 7 seconds are passed one after another. Err is the same for those that
// expired, and the cause tells them apart: a timeout names its duration, a deadline its wall time,
// and a deadline without a cause gives the plain error. UTC makes the local time text the same on
// each machine.
TEST(OpContext, DeadlineAndTimeoutCauses) {
  setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): the test runs no other thread
  tzset();
  Fixture f;
  C c = f.Make();

  auto [plain, cancel1] = c.WithDeadline(f.clock.Now() + 5s, nullptr);
  std::string deadlineText = WallText(f.clock, 7s);
  auto [withCause, cancel2] = c.WithDeadline(f.clock.Now() + 7s, base::NewError("X"));
  auto [timeout, cancel3] = c.WithTimeout(3s, base::NewError("copy took too long"));
  auto [yearlong, cancel4] = c.CreateChildContextWithYearlongDeadline();
  ASSERT_TRUE(yearlong.Deadline().has_value());
  // 8760 hours are 365 days of 24 hours.
  EXPECT_EQ(*yearlong.Deadline() - f.clock.Now(), std::chrono::hours(8760));

  f.clock.Advance(3s);
  EXPECT_EQ(timeout.Err(), base::DeadlineExceeded());
  EXPECT_EQ(timeout.Cause().Message(), "timed out after 3s: copy took too long");
  EXPECT_FALSE(plain.Done());
  f.clock.Advance(2s);
  EXPECT_EQ(plain.Cause(), base::DeadlineExceeded());
  f.clock.Advance(2s);
  EXPECT_EQ(withCause.Err(), base::DeadlineExceeded());
  EXPECT_EQ(withCause.Cause().Message(), "deadline (" + deadlineText + ") passed: X");
  f.clock.Advance(std::chrono::hours(8760));
  EXPECT_EQ(yearlong.Cause().Message(), "timed out after 8760h0m0s: year-long deadline passed");
  for (auto* cancel : {&cancel1, &cancel2, &cancel3, &cancel4}) (*cancel)();
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Pair(std::chrono::nanoseconds a,
                                                                   std::chrono::nanoseconds b) {
  return {a, b};
}

TEST(OpTimeStats, WindowAverageAndLogObject) {
  base::FakeClock clock;
  OpTimeStat stat(clock);
  EXPECT_EQ(stat.AvgAndMaxDuration(), Pair(0ns, 0ns));
  EXPECT_EQ(stat.NumOperations(), 0);

  auto render = [&] {
    auto w = std::make_shared<logger::MemoryWriter>();
    logger::NewLogger(w, logger::Level::kInfo).Info().Object("s", stat).Send();
    std::string t = w->Text();
    // Cuts off the fields before the object, leaving only the part under test.
    return t.substr(t.find("\"s\":"));
  };
  EXPECT_EQ(render(), "\"s\":{}}\n");

  stat.UpdateWithNewOperationDuration(1ms);
  clock.Advance(10s);
  stat.UpdateWithNewOperationDuration(2ms);
  stat.UpdateWithNewOperationDuration(2ms + 2ns);
  // The sum is 5000002 ns, and a third of it is 1666667 with a remainder of 1. The log text below
  // rounds the same average to 1.67 ms.
  EXPECT_EQ(stat.AvgAndMaxDuration(), Pair(1666667ns, 2ms + 2ns));  // remainder dropped
  EXPECT_EQ(render(), R"("s":{"averageDurationMs":"1.67","maximumDurationMs":"2.00","numOperations":3}})"
                      "\n");

  clock.Advance(20s);  // the first sample is now exactly 30s old: stale
  EXPECT_EQ(stat.NumOperations(), 2);
  // The two samples left were taken at 10s and are 20s old now: (2000000 + 2000002) / 2 = 2000001
  // ns. Ten seconds later they reach 30s as well, and none remain.
  EXPECT_EQ(stat.AvgAndMaxDuration(), Pair(2ms + 1ns, 2ms + 2ns));
  clock.Advance(10s);
  EXPECT_EQ(stat.NumOperations(), 0);
  EXPECT_EQ(FormatMilliseconds(1500ms), "1500.00");
  EXPECT_EQ(FormatMilliseconds(1500us), "1.50");
}

TEST(OperationTimer, RecordsSampleAndWarnsOnceWhenSlow) {
  Fixture f;
  C c = f.Make().WithTimedOp(CollectionCopyDestinationWriteOperation);
  {
    OperationTimer quick = NewOperationTimer(c);
    f.clock.Advance(9s);
    quick.Stop(c);
  }
  // 14s have now passed since the timer started, beyond the threshold of 10s. The log stays empty
  // because stopping at 9s ended the pending warning.
  f.clock.Advance(5s);
  EXPECT_EQ(f.writer->Text(), "");
  EXPECT_EQ(c.OpTimeStats()->CollectionCopyDestinationWriteOpTimeStats.NumOperations(), 1);

  OperationTimer slow(c);
  // The first step reaches the threshold and the second goes well past it, so a repeated warning
  // would show as a second line.
  f.clock.Advance(10s);
  f.clock.Advance(10s);
  auto lines = f.writer->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(
                  R"(,"operationDescription":"destination write operation during collection copy",)"
                  R"("message":"A slow operation is running. Please see docs/slow-operations.md for more details."})"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("level":"warn")"));
  slow.Stop(c);
  EXPECT_EQ(c.OpTimeStats()->CollectionCopyDestinationWriteOpTimeStats.AvgAndMaxDuration().second, 20s);
  // The first sample was taken at 9s and the clock now stands at 34s. At 25s old it is still
  // inside the 30s window, so both samples count.
  EXPECT_EQ(c.OpTimeStats()->CollectionCopyDestinationWriteOpTimeStats.NumOperations(), 2);
  EXPECT_EQ(c.OpTimeStats()->CEASourceReadOpTimeStats.NumOperations(), 0);
}

// However late the warning timer is armed, a slow operation gets its warning once: at once when the threshold
// has passed by then (or is 0), else when it passes.
TEST(OperationTimer, WarnsOnceWhenTheThresholdPassesBeforeTheTimerIsArmed) {
  const struct {
    const char* name;
    base::Duration threshold, jump;
    bool warnedAtOnce;
  } cases[] = {
      {"threshold still ahead", 10s, 9s, false},
      {"threshold reached while arming", 10s, 10s, true},
      {"threshold passed while arming", 10s, 15s, true},
      {"threshold of 0", 0s, 0s, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    base::testing::JumpsWhenArming clock;
    // Makes the clock jump while a timer of the threshold's length is being armed. With a jump of
    // 9s, 1s of the 10s is left and the warning is still to come; with 10s or 15s it is already
    // due.
    clock.JumpOnArming(c.threshold, c.jump);
    auto flags = std::make_shared<flagvalues::HiddenFlagValues>(*f.flags);
    // A copy, so the changed threshold does not reach the flags of the fixture.
    flags->SlowOperationWarningThreshold = c.threshold;
    C ctx = New(base::Context::Background(clock), nullptr, f.log, flags, "kelvane_reserved_for_internal_use", "")
                .WithTimedOp(CEASourceReadOperation);
    OperationTimer timer = NewOperationTimer(ctx);
    EXPECT_EQ(f.writer->Lines().size(), c.warnedAtOnce ? 1u : 0u) << c.name;
    // An hour passes whatever was left of the threshold. The count must be 1 in each case, so a
    // warning given at once is not given again.
    clock.fake.Advance(1h);
    ASSERT_EQ(f.writer->Lines().size(), 1u) << c.name;
    EXPECT_THAT(f.writer->Lines()[0], ::testing::HasSubstr(R"("operationDescription":"source read operation during )"
                                                           R"(change event application")"))
        << c.name;
    timer.Stop(ctx);
    // The jump is part of the measured time, so the start is taken before the warning timer is
    // armed. With a jump of 15s the sample is one hour and 15s.
    EXPECT_EQ(ctx.OpTimeStats()->CEASourceReadOpTimeStats.AvgAndMaxDuration().second, 1h + c.jump) << c.name;
    EXPECT_EQ(clock.fake.PendingTimers(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::opcontext::opcontext_test

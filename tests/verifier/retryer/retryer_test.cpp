/*
 * Runs the Retryer against functions that fail on purpose and checks how often it calls them, how
 * long it sleeps between calls and which error it hands back. Time is a fake clock, so sleeps of
 * many minutes cost nothing and can be compared exactly. Most tests use a clock that advances by
 * itself, while the cancellation test moves it by hand to catch the run in the middle of a sleep.
 * Two error makers feed the runs: transient() gives an error that counts as retryable by its type,
 * and withCode() gives a server error that is judged by its code.
 */
#include "verifier/retryer/retryer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/errgroup.h"
#include "kelvane/core/errors/errors.h"
#include "quarn-driver/quarn/errors.h"
#include "verifier/fixture.h"

namespace verifier::retryer {
namespace {

using kelvane::errors::ErrorCode;
using std::chrono::seconds;

// The wrapper type alone makes the error retryable, so the text can be chosen freely and looked
// for in the final message.
base::Error transient(std::string text = "socket reset") {
  return base::MakeError<kelvane::errors::WrappedRetryableError>(base::NewError(std::move(text)));
}

base::Error withCode(int32_t code) {
  auto ce = std::make_shared<quarn::CommandError>();
  ce->Code = code;
  ce->Msg = "server said no";
  return base::Error(ce);
}

// A fake clock that moves forward by itself whenever the retryer sleeps.
struct fixture : testing::ClockFixture {
  fixture() { clock.SetAutoAdvance(true); }
  Retryer retryer() { return Retryer::New(log); }
};

TEST(Retryer, RetriesATransientErrorAfterOneSecond) {
  fixture f;
  int calls = 0;
  const base::TimePoint start = f.clock.Now();
  base::Error err = f.retryer().Run(f.root, "find docs", [&](const base::Context&, State&) {
    return ++calls == 1 ? transient() : base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
  // Exact equality works because the function itself takes no fake time: the whole difference is
  // the one sleep between the two calls.
  EXPECT_EQ(f.clock.Now() - start, seconds(1));
  auto trying = f.LinesWithMessage("Trying operation.");
  ASSERT_EQ(trying.size(), 2u);
  EXPECT_EQ(trying[0]["level"], "trace");
  EXPECT_EQ(trying[0]["operation"], "find docs");
  auto waiting = f.LinesWithMessage("Waiting 1s to retry operation after transient error.");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["level"], "debug");
  EXPECT_EQ(waiting[0]["transientReason"], "error is a wrapped retryable error");
}

TEST(Retryer, SleepsDoubleToSixteenSecondsAndTheLimitEndsTheRun) {
  fixture f;
  std::vector<base::TimePoint> attempts;
  const base::Error last = transient("connection reset");
  base::Error err = f.retryer().Run(f.root, "scan", [&](const base::Context&, State&) {
    attempts.push_back(f.clock.Now());
    return last;
  });
  ASSERT_TRUE(err);
  std::vector<int64_t> gaps;
  // Seven gaps are enough to show the doubling, the cap at 16 and that the sleep stays there. The
  // bound on attempts.size() keeps the index valid if the run ends early.
  for (size_t i = 1; i < attempts.size() && i < 8; ++i) {
    gaps.push_back(std::chrono::duration_cast<seconds>(attempts[i] - attempts[i - 1]).count());
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 16, 16, 16}));
  // 1+2+4+8+16 = 31 s, then 16 s each: past 600 s after 36 more attempts.
  EXPECT_EQ(attempts.size(), 41u);
  // The 607 seconds are 31 + 36 * 16, which is 41 sleeps for 41 attempts. The last attempt was
  // thus followed by its sleep too, and the limit of 600 seconds was noticed after it, before a
  // 42nd attempt.
  EXPECT_EQ(err.Message(),
            "retryable function for `scan` did not succeed after 41 attempt(s) over 607.00 second(s): connection "
            "reset");
  // The final message is wrapped around the last failure, which callers can still find in the
  // chain.
  EXPECT_TRUE(base::Is(err, last));
}

TEST(Retryer, ProgressKeepsTheLimitFromRunningOut) {
  fixture f;
  int calls = 0;
  base::Error err = f.retryer().WithRetryLimit(seconds(20)).Run(f.root, "cursor", [&](const base::Context&, State& s) {
    // Marks progress on each call. The 29 failures cost at least 29 seconds of sleep even at one
    // second each, so a limit of 20 seconds measured from the start of the run would have ended
    // it.
    s.IterationSuccess();
    return ++calls < 30 ? transient() : base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 30);

  // Without the progress mark the same limit ends the run: 1+2+4+8 = 15 s, then 16 s more passes 20 s.
  calls = 0;
  err = f.retryer().WithRetryLimit(seconds(20)).Run(f.root, "cursor", [&](const base::Context&, State&) {
    ++calls;
    return transient();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 5);
}

TEST(Retryer, CodeSetsDecideBeforeTheClassifier) {
  struct codeCase {
    const char* name;
    std::vector<ErrorCode> included, excluded;
    int32_t code;
    bool retried;
  };
  // The cases fix the order of the decision: an excluded code is never retried, even when it is
  // included as well, then an included code is retried, and a code in neither set is left to the
  // default judgement.
  const codeCase cases[] = {
      {"a transient code is retried", {}, {}, 6, true},
      {"a plain server error is not", {}, {}, 2, false},
      {"an included code is retried", {ErrorCode(2)}, {}, 2, true},
      {"an excluded transient code is not", {}, {ErrorCode(6)}, 6, false},
      {"a code in both sets is not", {ErrorCode(237)}, {ErrorCode(237)}, 237, false},
  };
  for (const codeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    int calls = 0;
    base::Error code = withCode(c.code);
    base::Error err = f.retryer()
                          .WithErrorCodes(c.included)
                          .WithoutErrorCodes(c.excluded)
                          .Run(f.root, "op", [&](const base::Context&, State&) {
                            return ++calls == 1 ? code : base::Error();
                          });
    // The function succeeds on its second call, so two calls mean one retry and one call means
    // that the first error ended the run.
    EXPECT_EQ(calls, c.retried ? 2 : 1);
    if (!c.retried) {
      EXPECT_EQ(err, code);  // unchanged, so callers see the server's error with its code
    }
    // Both cases with an excluded list fail with a code from that list, so a non-empty list means
    // exactly one such line.
    EXPECT_EQ(f.Count("Not retrying on error because it is in our excluded codes list."), c.excluded.empty() ? 0u : 1u);
  }
  fixture f;
  // WithErrorCodes returns a changed copy: the Retryer it is called on keeps its own set, and a
  // second call adds to the codes set before instead of replacing them.
  Retryer base = f.retryer();
  Retryer with = base.WithErrorCodes({ErrorCode(237)});
  EXPECT_TRUE(with.IncludedErrorCodes().contains(ErrorCode(237)));
  EXPECT_FALSE(base.IncludedErrorCodes().contains(ErrorCode(237)));
  EXPECT_TRUE(with.WithErrorCodes({ErrorCode(1)}).IncludedErrorCodes().contains(ErrorCode(237)));
}

TEST(Retryer, ContextEndingDuringASleepEndsTheRunAtOnce) {
  testing::ClockFixture f;  // time moves only when the test says
  base::CancelableContext ctx = base::WithCancel(f.root);
  base::Error cause = base::NewError("verifier stopped");
  int calls = 0;
  base::Error err;
  {
    // The run needs a task of its own, since its sleeps last until this thread moves the clock.
    // The variables calls and err are read only after Wait, when the task has ended.
    base::ErrGroup g(base::Context::Background());
    (void)g.Go([&] {
      err = Retryer::New(f.log).Run(ctx.ctx, "op", [&](const base::Context&, State&) {
        ++calls;
        return transient();
      });
      return base::Error();
    });
    // Let five attempts fail, so that the run sleeps its first 16 seconds, then end the context.
    for (int64_t sleep : {1, 2, 4, 8}) {
      // Wait for the sleep's timer before moving the clock. An advance made before the timer
      // exists would not count towards it, and the run would then sleep on while the test waits.
      f.clock.BlockUntilPendingTimers(1);
      f.clock.Advance(seconds(sleep));
    }
    f.clock.BlockUntilPendingTimers(1);
    // The clock is not moved again, so only the cancellation can end the 16 second sleep, and the
    // count of five calls shows that no further attempt follows it.
    ctx.cancel(cause);
    g.Wait();
  }
  EXPECT_EQ(calls, 5);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(f.Count("Context was canceled. Aborting retry loop."), 1u);
}

TEST(Retryer, NegativeLimitMeansNoLimit) {
  fixture f;
  int calls = 0;
  // The 99 failures sleep 31 + 94 * 16 = 1535 seconds, far past the 600 seconds at which a run
  // with the default limit ends.
  base::Error err = f.retryer().WithRetryLimit(-seconds(1)).Run(f.root, "op", [&](const base::Context&, State&) {
    return ++calls < 100 ? transient() : base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 100);
}

}  // namespace
}  // namespace verifier::retryer

/*
 * Checks which cause a context reports once a deadline ends it, on a fake clock that the tests
 * move by hand.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fake_clock.h"

namespace base::context_cause_test {
namespace {

using namespace std::chrono_literals;

TEST(ContextDeadlineCause, OwnDeadlineRecordsTheCause) {
  FakeClock clock;
  Context root = Context::Background(clock);
  Error why = NewError("why");
  auto dl = WithTimeoutCause(root, 5s, why);
  auto child = WithCancel(dl.ctx);
  clock.Advance(4s);
  EXPECT_FALSE(dl.ctx.IsDone());
  clock.Advance(1s);
  EXPECT_EQ(dl.ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(dl.ctx.Cause(), why);
  EXPECT_EQ(child.ctx.Cause(), why);  // inherited
}

TEST(ContextDeadlineCause, CancelAndParentDeadlineKeepTheirOwnCause) {
  FakeClock clock;
  Context root = Context::Background(clock);
  // A deadline's cause counts only if that deadline ends the context; here the cancel comes first,
  // so its argument wins.
  auto cancelled = WithDeadlineCause(root, clock.Now() + 5s, NewError("unused"));
  Error byHand = NewError("by hand");
  cancelled.cancel(byHand);
  EXPECT_EQ(cancelled.ctx.Err(), ContextCanceled());
  EXPECT_EQ(cancelled.ctx.Cause(), byHand);

  auto parent = WithTimeout(root, 1s);
  // The parent's 1s comes before this 10s, so the child ends with the parent and takes its cause,
  // not "mine".
  auto later = WithTimeoutCause(parent.ctx, 10s, NewError("mine"));
  clock.Advance(1s);
  EXPECT_EQ(later.ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(later.ctx.Cause(), DeadlineExceeded());

  // A null cause falls back to the sentinel.
  auto past = WithDeadlineCause(root, clock.Now() - 1s, nullptr);
  EXPECT_EQ(past.ctx.Cause(), DeadlineExceeded());
}

}  // namespace
}  // namespace base::context_cause_test

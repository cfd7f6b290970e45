#include "base/errgroup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/programming_error.h"
#include "base/signal.h"
#include "base/wait_any.h"
#include "base/fake_clock.h"

namespace base {
namespace {

TEST(ErrGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  ErrGroup g(Context::Background());
  Error boom = NewError("boom");
  std::atomic<int> sawCause{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&] {
      g.Ctx().WaitDone();
      if (g.Ctx().Cause() == boom) sawCause++;
      return Error(NewError("later error, dropped"));
    });
  }
  g.Go([&] { return boom; });
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_EQ(sawCause.load(), 3);
  EXPECT_EQ(g.Ctx().Cause(), boom);
}

TEST(ErrGroup, SuccessCancelsContextOnlyAtWait) {
  ErrGroup g(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) g.Go([&] {
      ran++;
      return Error();
    });
  EXPECT_TRUE(g.Wait().IsNil());
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(g.Ctx().Err(), ContextCanceled());
}

TEST(ErrGroup, ParentCancellationReachesRoutines) {
  auto [parent, cancel] = WithCancel(Context::Background());
  ErrGroup g(parent);
  g.Go([&] {
    g.Ctx().WaitDone();
    return g.Ctx().Err();
  });
  cancel();
  EXPECT_EQ(g.Wait(), ContextCanceled());
}

TEST(ErrGroup, LimitBoundsConcurrency) {
  ErrGroup g(Context::Background());
  g.SetLimit(2);
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 20; ++i) {
    g.Go([&] {
      int n = ++now;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::yield();
      --now;
      return Error();
    });
  }
  EXPECT_TRUE(g.Wait().IsNil());
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(ErrGroup, SetLimitWhileRunningIsAProgrammingError) {
  ErrGroup g(Context::Background());
  Signal release;
  g.Go([&] {
    (void)release.Wait(Context::Background());
    return Error();
  });
  EXPECT_THROW(g.SetLimit(1), ProgrammingError);
  release.Fire();
  EXPECT_TRUE(g.Wait().IsNil());
}

TEST(ErrGroup, ExceptionsBecomeErrorsAndRoutinesMayAddRoutines) {
  ErrGroup g(Context::Background());
  std::atomic<bool> nestedRan{false};
  g.Go([&] {
    g.Go([&] {
      nestedRan = true;
      return Error();
    });
    return Error();
  });
  g.Go([]() -> Error { throw ProgrammingError("MustGet() called on empty"); });
  Error err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "routine ended by an exception: MustGet() called on empty");
  EXPECT_TRUE(nestedRan.load());
}

TEST(ErrGroup, DestructorJoinsRunningThreads) {
  std::atomic<bool> finished{false};
  {
    ErrGroup g(Context::Background());
    g.Go([&] {
      g.Ctx().WaitDone();  // ends only because the destructor cancels
      finished = true;
      return Error();
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(WaitAny, FirstDoneOrDeadline) {
  FakeClock clock;
  auto a = WithCancel(Context::Background());
  auto b = WithCancel(Context::Background());
  b.cancel();
  EXPECT_EQ(WaitAny({a.ctx, b.ctx}), 1);
  // Already done beats an already-passed deadline.
  EXPECT_EQ(WaitAnyUntil({a.ctx, b.ctx}, clock, clock.Now()), 1);
  EXPECT_EQ(WaitAnyUntil({a.ctx}, clock, clock.Now()), kWaitTimedOut);

  int result = -5;
  std::thread t([&, ctx = a.ctx] { result = WaitAnyUntil({ctx}, clock, clock.Now() + std::chrono::seconds(10)); });
  clock.BlockUntilPendingTimers(1);
  clock.Advance(std::chrono::seconds(10));
  t.join();
  EXPECT_EQ(result, kWaitTimedOut);

  std::thread t2([&, ctx = a.ctx] { result = WaitAnyUntil({b.ctx, ctx}, clock, clock.Now() + std::chrono::seconds(10)); });
  t2.join();
  EXPECT_EQ(result, 0);
  Signal s;
  std::thread t3([&, ctx = a.ctx] { result = WaitAny({ctx, s.AsContext()}); });
  s.Fire();
  t3.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace base

#include "base/errgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fake_clock.h"
#include "base/programming_error.h"
#include "base/signal.h"
#include "base/wait_any.h"

namespace base {
namespace {

TEST(ErrGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  ErrGroup g(Context::Background());
  Error boom = NewError("boom");
  std::atomic<int> sawCause{0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(g.Go([&] {
                   g.Ctx().WaitDone();
                   if (g.Ctx().Cause() == boom) sawCause++;
                   return Error(NewError("later error, dropped"));
                 }).ok());
  }
  EXPECT_TRUE(g.Go([&] { return boom; }).ok());
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_EQ(sawCause.load(), 3);
  EXPECT_EQ(g.Ctx().Cause(), boom);
}

TEST(ErrGroup, SuccessCancelsContextOnlyAtWait) {
  ErrGroup g(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(g.Go([&] {
                   ran++;
                   return Error();
                 }).ok());
  EXPECT_TRUE(g.Wait().IsNil());
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(g.Ctx().Err(), ContextCanceled());
}

TEST(ErrGroup, ParentCancellationReachesRoutines) {
  auto [parent, cancel] = WithCancel(Context::Background());
  ErrGroup g(parent);
  EXPECT_TRUE(g.Go([&] {
                 g.Ctx().WaitDone();
                 return g.Ctx().Err();
               }).ok());
  cancel();
  EXPECT_EQ(g.Wait(), ContextCanceled());
}

TEST(ErrGroup, LimitBoundsConcurrency) {
  ErrGroup g(Context::Background());
  g.SetLimit(2);
  std::atomic<int> now{0}, peak{0};
  Signal bothIn, goingOn, release;
  auto note = [&] {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    if (n == 2) bothIn.Fire();
  };
  // Two functions fill both slots and stay until released.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(g.Go([&] {
                   note();
                   EXPECT_TRUE(release.Wait(Context::Background()).ok());
                   --now;
                   return Error();
                 }).ok());
  }
  // A barrier, not luck: both run at once before anything else happens.
  ASSERT_TRUE(bothIn.Wait(Context::Background()).ok());
  // A third waits for a slot; it may only start once one of the two has ended.
  std::thread third([&] {
    goingOn.Fire();
    EXPECT_TRUE(g.Go([&] {
                   note();
                   --now;
                   return Error();
                 }).ok());
  });
  ASSERT_TRUE(goingOn.Wait(Context::Background()).ok());
  // Give a third that ignored the limit every chance to start while both slots are held (a bounded number
  // of turns, not a time: a correct group passes however the threads are scheduled).
  for (int i = 0; i < 200000 && peak.load() < 3; ++i) std::this_thread::yield();
  release.Fire();
  third.join();
  EXPECT_TRUE(g.Wait().IsNil());
  EXPECT_EQ(peak.load(), 2);
}

TEST(ErrGroup, SetLimitWhileRunningIsAProgrammingError) {
  ErrGroup g(Context::Background());
  Signal release;
  EXPECT_TRUE(g.Go([&] {
                 (void)release.Wait(Context::Background());
                 return Error();
               }).ok());
  EXPECT_THROW(g.SetLimit(1), ProgrammingError);
  release.Fire();
  EXPECT_TRUE(g.Wait().IsNil());
}

TEST(ErrGroup, ExceptionsBecomeErrorsAndRoutinesMayAddRoutines) {
  ErrGroup g(Context::Background());
  std::atomic<bool> nestedRan{false};
  EXPECT_TRUE(g.Go([&] {
                 Status started = g.Go([&] {
                   nestedRan = true;
                   return Error();
                 });
                 return started.error();
               }).ok());
  EXPECT_TRUE(g.Go([]() -> Error { throw ProgrammingError("MustGet() called on empty"); }).ok());
  Error err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "routine ended by an exception: MustGet() called on empty");
  EXPECT_TRUE(nestedRan.load());
}

// A caller blocked on a full group must not wait for a slot the group will never give: once the group's
// context ends, Go returns that error without running the function.
TEST(ErrGroup, GoWaitingForASlotStopsWhenTheContextEnds) {
  auto [parent, cancel] = WithCancel(Context::Background());
  ErrGroup g(parent);
  g.SetLimit(1);
  Signal release;
  EXPECT_TRUE(g.Go([&] {
                 (void)release.Wait(Context::Background());
                 return Error();
               }).ok());
  std::atomic<bool> secondRan{false};
  Status second;
  std::thread caller([&] {
    second = g.Go([&] {
      secondRan = true;
      return Error();
    });
  });
  cancel();
  caller.join();  // returns although the only slot is still taken
  EXPECT_EQ(second.error(), ContextCanceled());
  release.Fire();
  EXPECT_TRUE(g.Wait().IsNil());
  EXPECT_FALSE(secondRan.load());
}

TEST(ErrGroup, DestructorJoinsRunningThreads) {
  std::atomic<bool> finished{false};
  {
    ErrGroup g(Context::Background());
    EXPECT_TRUE(g.Go([&] {
                   g.Ctx().WaitDone();  // ends only because the destructor cancels
                   finished = true;
                   return Error();
                 }).ok());
  }
  EXPECT_TRUE(finished.load());
}

TEST(ErrGroup, ConcurrentWaitsReturnOnlyOnceEveryFunctionHasRun) {
  ErrGroup g(Context::Background());
  Signal release;
  Error errSeenAtEnd = NewError("not run");
  EXPECT_TRUE(g.Go([&] {
                 (void)release.Wait(Context::Background());
                 errSeenAtEnd = g.Ctx().Err();
                 return Error();
               }).ok());
  // The first Wait takes the running thread into its own batch; the second finds no thread left to join and
  // must still wait for it, without ending the context under it.
  std::thread first([&] { EXPECT_TRUE(g.Wait().IsNil()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::atomic<bool> secondReturned{false};
  std::thread second([&] {
    EXPECT_TRUE(g.Wait().IsNil());
    secondReturned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  release.Fire();
  first.join();
  second.join();
  EXPECT_TRUE(errSeenAtEnd.IsNil()) << errSeenAtEnd.Message();
  EXPECT_TRUE(secondReturned.load());
  EXPECT_EQ(g.Ctx().Err(), ContextCanceled());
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

  std::thread t2([&, ctx = a.ctx] {
    result = WaitAnyUntil({b.ctx, ctx}, clock, clock.Now() + std::chrono::seconds(10));
  });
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

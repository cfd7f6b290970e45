#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/programming_error.h"
#include "base/thread.h"

namespace base {
namespace {

// Busy-waits (without sleeping) until n callers are blocked in Acquire.
void awaitWaiting(const WeightedSemaphore& s, int n) {
  while (s.Waiting() != n) std::this_thread::yield();
}

TEST(WeightedSemaphore, UnitsAreTakenAndGivenBack) {
  WeightedSemaphore s(10);
  EXPECT_EQ(s.Size(), 10);
  EXPECT_TRUE(s.TryAcquire(4));
  EXPECT_FALSE(s.TryAcquire(7));
  EXPECT_TRUE(s.TryAcquire(6));
  EXPECT_FALSE(s.TryAcquire(1));
  EXPECT_TRUE(s.TryAcquire(0));
  EXPECT_TRUE(s.Acquire(Context::Background(), 0).ok());
  s.Release(6);
  EXPECT_TRUE(s.Acquire(Context::Background(), 6).ok());
  s.Release(10);
  EXPECT_TRUE(s.TryAcquire(10));
}

TEST(WeightedSemaphore, MisuseIsAProgrammingError) {
  EXPECT_THROW(WeightedSemaphore(-1), ProgrammingError);
  WeightedSemaphore s(3);
  EXPECT_THROW((void)s.TryAcquire(-1), ProgrammingError);
  EXPECT_THROW((void)s.Acquire(Context::Background(), -1), ProgrammingError);
  ASSERT_TRUE(s.TryAcquire(2));
  EXPECT_THROW(s.Release(3), ProgrammingError);
  EXPECT_THROW(s.Release(-1), ProgrammingError);
  s.Release(2);  // what was taken is still given back
  EXPECT_TRUE(s.TryAcquire(3));
}

TEST(WeightedSemaphore, WaitersAreServedInArrivalOrder) {
  WeightedSemaphore s(10);
  ASSERT_TRUE(s.TryAcquire(8));
  Mutex mu;
  std::vector<std::string> order;
  auto taker = [&](std::string name, int64_t n) {
    return Thread("test-sem-" + name, [&, name, n] {
      ASSERT_TRUE(s.Acquire(Context::Background(), n).ok());
      MutexLock l(mu);
      order.push_back(name);
    });
  };
  Thread big = taker("big", 5);
  awaitWaiting(s, 1);
  // Two units are free, but the line goes first: neither a try nor a later small request overtakes it.
  EXPECT_FALSE(s.TryAcquire(1));
  Thread small = taker("small", 2);
  awaitWaiting(s, 2);
  s.Release(3);  // five free: the big one goes, the small one still waits
  big.Join();
  EXPECT_EQ(s.Waiting(), 1);
  s.Release(2);
  small.Join();
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
  EXPECT_FALSE(s.TryAcquire(1));  // 8 - 5 + 5 + 2 = 10 taken
}

TEST(WeightedSemaphore, AWaiterWhoseContextEndsTakesNothing) {
  WeightedSemaphore s(10);
  ASSERT_TRUE(s.TryAcquire(8));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status got;
  Thread big("test-sem-big", [&, ctx = ctx] { got = s.Acquire(ctx, 5); });
  awaitWaiting(s, 1);
  std::atomic<bool> smallDone{false};
  Thread small("test-sem-small", [&] {
    EXPECT_TRUE(s.Acquire(Context::Background(), 2).ok());
    smallDone = true;
  });
  awaitWaiting(s, 2);
  // The head of the line leaves: the smaller request behind it fits in what is free and goes.
  cancel();
  big.Join();
  small.Join();
  EXPECT_EQ(got.error(), ContextCanceled());
  EXPECT_TRUE(smallDone.load());
  EXPECT_EQ(s.Waiting(), 0);
  s.Release(10);
  EXPECT_TRUE(s.TryAcquire(10));  // the cancelled waiter holds nothing
}

TEST(WeightedSemaphore, MoreThanTheSizeWaitsForTheContextAndHoldsNobodyBack) {
  WeightedSemaphore s(3);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status got;
  Thread huge("test-sem-huge", [&, ctx = ctx] { got = s.Acquire(ctx, 4); });
  awaitWaiting(s, 1);
  EXPECT_TRUE(s.TryAcquire(3));
  s.Release(3);
  EXPECT_TRUE(s.Acquire(Context::Background(), 2).ok());
  cancel();
  huge.Join();
  EXPECT_EQ(got.error(), ContextCanceled());
  // A context that has already ended takes nothing, even when the units are free.
  EXPECT_EQ(s.Acquire(ctx, 1).error(), ContextCanceled());
  EXPECT_TRUE(s.TryAcquire(1));
}

}  // namespace
}  // namespace base

/*
 * Exercises the context tree: cancellation, causes, deadlines, values, callbacks and cancel
 * descriptors. The tests derive contexts from a background root, end one by its cancel function or
 * by moving a FakeClock, and check what its relatives report. Err gives the kind of end, Cause the
 * reason behind it. Where a second thread waits on the fake clock, the test first blocks until
 * that thread's timer is pending and only then advances or cancels.
 */
#include "base/context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/signal.h"

namespace base {
namespace {

using std::chrono::seconds;

// The zero timeout makes poll return at once, so this samples the state without blocking. POLLIN
// is checked as well because poll also returns 1 when it reports just an error, such as POLLNVAL
// for a closed descriptor.
bool fdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Context, SentinelTextsAndIdentity) {
  EXPECT_EQ(ContextCanceled().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(Is(NewError("context canceled"), ContextCanceled()));
  EXPECT_TRUE(Is(Wrap(ContextCanceled(), "reading"), ContextCanceled()));
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.CanBeCanceled());
  EXPECT_TRUE(bg.Err().IsNil());
  EXPECT_TRUE(bg.Cause().IsNil());
  EXPECT_FALSE(bg.Deadline().has_value());
  // A context that cannot be cancelled has no descriptor. poll ignores negative descriptors, so -1
  // can go into a poll set as it is.
  EXPECT_EQ(bg.CancelFd(), -1);
  bool ran = false;
  CancelRegistration reg = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelWithAndWithoutCause) {
  struct Case {
    const char* name;
    Error cause;
    bool expectSentinelCause;
  };
  Error why = NewError("source cluster went away");
  // Err is the sentinel in both cases. A null cause makes Cause fall back to that same sentinel,
  // so Cause is not nil after a cancel.
  for (const Case& c : {Case{"no cause", nullptr, true}, Case{"cause", why, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_TRUE(ctx.CanBeCanceled());
    EXPECT_TRUE(ctx.Err().IsNil());
    cancel(c.cause);
    EXPECT_TRUE(ctx.IsDone());
    EXPECT_EQ(ctx.Err(), ContextCanceled());
    EXPECT_EQ(ctx.Cause(), c.expectSentinelCause ? ContextCanceled() : why);
    // A second cancel changes nothing.
    cancel(NewError("later"));
    EXPECT_EQ(ctx.Cause(), c.expectSentinelCause ? ContextCanceled() : why);
  }
}

TEST(Context, CancelReachesEveryDescendantButNotAncestorsOrSiblings) {
  static const ContextKey<int> kKey("k");
  auto [root, cancelRoot] = WithCancel(Context::Background());
  auto [mid, cancelMid] = WithCancel(WithValue(root, kKey, 1));
  auto [sibling, cancelSibling] = WithCancel(root);
  // leaf hangs below mid through a context that just carries a value, so cancelMid has to get past
  // a node without a cancel function of its own.
  auto [leaf, cancelLeaf] = WithCancel(WithValue(mid, kKey, 2));
  Context valueLeaf = WithValue(leaf, kKey, 3);

  Error why = NewError("stop");
  cancelMid(why);
  EXPECT_FALSE(root.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  EXPECT_TRUE(mid.IsDone());
  EXPECT_TRUE(leaf.IsDone());
  EXPECT_TRUE(valueLeaf.IsDone());
  EXPECT_EQ(leaf.Err(), ContextCanceled());
  EXPECT_EQ(leaf.Cause(), why);  // descendants inherit the cause

  cancelRoot();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_EQ(mid.Cause(), why);  // already done: keeps its own cause
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Error why = NewError("why");
  cancel(why);
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Cause(), why);
  // A child born done is not registered, so a finished parent does not gather entries for children
  // it has nothing left to tell.
  EXPECT_EQ(detail::ChildCount(parent), 0u);
}

TEST(Context, ChildrenDetachWhenCancelledOrDropped) {
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    std::vector<Context> kept;
    // Each cancel function is dropped at the end of this statement, so the kept Context alone
    // holds the child's place in the parent. Leaving the block destroys the vector and brings the
    // count from 100 to 0.
    for (int i = 0; i < 100; ++i) kept.push_back(WithCancel(parent).ctx);
    EXPECT_EQ(detail::ChildCount(parent), 100u);
  }
  EXPECT_EQ(detail::ChildCount(parent), 0u);

  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_EQ(detail::ChildCount(parent), 1u);
  // child is still alive here, so the count falls because of the cancel and not because a handle
  // went away.
  cancelChild();
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  // Values and WithoutCancel never register.
  Context v = WithoutCancel(parent);
  EXPECT_EQ(detail::ChildCount(parent), 0u);
  cancel();
  EXPECT_FALSE(v.IsDone());
}

TEST(Context, ValuesLookUpThroughTheChain) {
  static const ContextKey<std::string> kName("name");
  static const ContextKey<std::string> kOther("other");  // same type, different key
  static const ContextKey<int> kCount("count");
  Context base = WithValue(Context::Background(), kName, std::string("outer"));
  // The cancel context in between carries no value; lookups have to pass through it to reach
  // "outer".
  Context mid = WithValue(WithCancel(base).ctx, kCount, 7);
  Context inner = WithValue(mid, kName, std::string("inner"));

  ASSERT_NE(inner.Value(kName), nullptr);
  EXPECT_EQ(*inner.Value(kName), "inner");
  // A value set again shadows the older one from that context downwards; mid lies above inner and
  // still sees "outer".
  EXPECT_EQ(*mid.Value(kName), "outer");
  EXPECT_EQ(*inner.Value(kCount), 7);
  EXPECT_EQ(inner.Value(kOther), nullptr);
  EXPECT_EQ(base.Value(kCount), nullptr);
  Context detached = WithoutCancel(inner);
  EXPECT_EQ(*detached.Value(kName), "inner");
}

TEST(Context, DeadlineWithInjectedClock) {
  FakeClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(5));
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The clock stands still between the two calls, so the deadline can be compared exactly.
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(5));
  Context child = WithCancel(ctx).ctx;
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited
  // A later deadline under an earlier one keeps the earlier one.
  Context later = WithTimeout(ctx, seconds(60)).ctx;
  EXPECT_EQ(later.Deadline(), ctx.Deadline());

  clock.Advance(seconds(4));
  EXPECT_FALSE(ctx.IsDone());
  // 4s + 1s lands exactly on the 5s deadline: reaching it is enough, the clock need not pass it.
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded());
  EXPECT_EQ(child.Err(), DeadlineExceeded());
  EXPECT_EQ(later.Err(), DeadlineExceeded());
}

TEST(Context, DeadlineEdgeCases) {
  FakeClock clock;
  Context root = Context::Background(clock);
  // Already past: done at once, no timer left behind.
  for (Duration d : {Duration(0), Duration(-seconds(1))}) {
    auto [ctx, cancel] = WithTimeout(root, d);
    EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Cancelled before the deadline: canceled, and the timer is stopped.
  auto [ctx, cancel] = WithTimeout(root, seconds(10));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The clock moves past the 10s deadline to show that the first end stands and Err does not turn
  // into a deadline error.
  clock.Advance(seconds(20));
  EXPECT_EQ(ctx.Err(), ContextCanceled());
  // Dropping a context stops its timer too.
  { Context dropped = WithTimeout(root, seconds(10)).ctx; }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, OnCancelCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> order;
  // The registrations need names that live until the cancel: destroying one removes its callback,
  // as "gone" shows below.
  CancelRegistration a = ctx.OnCancel([&] { order.push_back("a"); });
  CancelRegistration b = ctx.OnCancel([&] { order.push_back("b"); });
  CancelRegistration c = ctx.OnCancel([&] { order.push_back("c"); });
  EXPECT_TRUE(b.Unregister());
  // Unregister returns true when it kept the callback from running. It is false for one already
  // removed and for one that has run.
  EXPECT_FALSE(b.Unregister());
  {
    CancelRegistration gone = ctx.OnCancel([&] { order.push_back("gone"); });
  }
  cancel();
  cancel();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(a.Unregister());  // already ran

  // On a done context the callback runs at once, on this thread.
  std::thread::id ranOn;
  CancelRegistration late = ctx.OnCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, CallbackMayRemoveItselfAndLaterOnes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The first callback uses both registrations, so they are declared empty here and filled before
  // cancel runs it.
  std::optional<CancelRegistration> self, next;
  int ranNext = 0;
  self = ctx.OnCancel([&] {
    self->Unregister();  // same thread: must not wait for itself
    next->Unregister();  // not run yet: skipped
  });
  next = ctx.OnCancel([&] { ++ranNext; });
  // Callbacks run in the order they were registered, so self runs first and can still remove next.
  cancel();
  EXPECT_EQ(ranNext, 0);
}

TEST(Context, UnregisterWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal entered, release;
  std::atomic<bool> finished{false};
  // The registration sits behind a pointer so that the remover thread can destroy it at a chosen
  // moment with reset.
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    entered.Fire();
    (void)release.Wait(Context::Background());
    finished = true;
  }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  // The callback must be running before the remover starts. Otherwise reset could remove it unrun,
  // and finished would stay false.
  ASSERT_TRUE(entered.Wait(Context::Background()).ok());
  std::thread remover([&] {
    reg.reset();
    // By the time removal returns, the callback has finished.
    EXPECT_TRUE(finished.load());
  });
  // This may come before or after the remover reaches reset; the check in the remover holds either
  // way.
  release.Fire();
  remover.join();
  canceller.join();
}

TEST(Context, WaitDoneWithTimeout) {
  FakeClock clock;
  Context root = Context::Background(clock);
  auto [ctx, cancel] = WithCancel(root);

  // Times out by the injected clock.
  bool result = true;
  std::thread waiter([&, ctx = ctx] { result = ctx.WaitDoneFor(seconds(30)); });
  // Advancing before the timer exists would make the waiter count its 30s from the later time, and
  // the join below would hang.
  clock.BlockUntilPendingTimers(1);
  clock.Advance(seconds(30));
  waiter.join();
  EXPECT_FALSE(result);

  // Woken by cancellation before the timeout.
  std::thread waiter2([&, ctx = ctx] { result = ctx.WaitDoneFor(seconds(30)); });
  clock.BlockUntilPendingTimers(1);
  cancel();
  waiter2.join();
  EXPECT_TRUE(result);
  // A zero timeout just reads the state: true for a done context, false for a live one.
  EXPECT_TRUE(ctx.WaitDoneFor(Duration(0)));
  EXPECT_FALSE(root.WaitDoneFor(Duration(0)));
}

TEST(Context, CancelFdBecomesReadable) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.CancelFd();
  ASSERT_GE(fd, 0);
  // Asking again gives the same descriptor, so callers may fetch it for every poll.
  EXPECT_EQ(ctx.CancelFd(), fd);
  EXPECT_FALSE(fdReadable(fd));
  cancel();
  EXPECT_TRUE(fdReadable(fd));
  // Asked for after cancellation: readable at once.
  auto [done, cancelDone] = WithCancel(Context::Background());
  cancelDone();
  EXPECT_TRUE(fdReadable(done.CancelFd()));
}

// A context's descriptor outlives it on its thread, for the next context's waits: whether the context ended
// cancelled (its descriptor written to) or not, the next one's descriptor must not read as cancelled.
TEST(Context, CancelFdOfALaterContextStartsUnsignalled) {
  std::vector<int> seen;
  for (bool cancelFirst : {true, false, true}) {
    {
      // ctx must end with this block, because the descriptor becomes free for the next context
      // when its holder is gone.
      auto [ctx, cancel] = WithCancel(Context::Background());
      const int fd = ctx.CancelFd();
      ASSERT_GE(fd, 0);
      seen.push_back(fd);
      if (cancelFirst) {
        cancel();
        ASSERT_TRUE(fdReadable(fd));
      }
    }
    auto [next, cancelNext] = WithCancel(Context::Background());
    const int fd = next.CancelFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fdReadable(fd)) << "after a context that was " << (cancelFirst ? "" : "not ") << "cancelled";
    cancelNext();
    EXPECT_TRUE(fdReadable(fd));
  }
  // Every context is gone, and its thread still holds the descriptor for the next one.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  // F_GETFD fails with -1 on a closed descriptor, so any other result means it is still open.
  EXPECT_NE(::fcntl(seen.back(), F_GETFD), -1);
}

TEST(Context, SleepForUsesTheContextClock) {
  FakeClock clock;
  // With auto-advance the clock moves on by itself, so a single thread can sleep 16s of clock time
  // without a real wait.
  clock.SetAutoAdvance(true);
  Context root = Context::Background(clock);
  TimePoint start = clock.Now();
  EXPECT_TRUE(SleepFor(root, seconds(16)).ok());
  EXPECT_EQ(clock.Now() - start, seconds(16));
  // A deadline that falls inside the sleep ends it with the deadline error.
  Context timed = WithTimeout(root, seconds(5)).ctx;
  EXPECT_EQ(SleepFor(timed, seconds(10)).error(), DeadlineExceeded());

  // This clock does not advance by itself, so the cancel is what ends the sleep.
  FakeClock manual;
  Context mroot = Context::Background(manual);
  auto [ctx, cancel] = WithCancel(mroot);
  Status slept;
  std::thread sleeper([&, ctx = ctx] { slept = SleepFor(ctx, seconds(3)); });
  manual.BlockUntilPendingTimers(1);
  cancel();
  sleeper.join();
  EXPECT_EQ(slept.error(), ContextCanceled());
}

TEST(Context, ConcurrentDeriveAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    // Each thread writes only to its own element, and the outer vectors are sized beforehand, so
    // they need no lock.
    std::vector<std::vector<Context>> made(4);
    std::vector<std::vector<CancelRegistration>> regs(4);
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t, parent = parent] {
        for (int i = 0; i < 200; ++i) {
          Context c = WithCancel(parent).ctx;
          // The cancel may come before or after this registration: the callback then runs at once
          // or at the cancel, but once in both cases. The registration is kept, since dropping it
          // early could remove a callback that has not run.
          regs[t].push_back(c.OnCancel([&] { fired++; }));
          made[t].push_back(std::move(c));
        }
      });
    }
    threads.emplace_back([cancel = cancel] { cancel(); });
    for (auto& th : threads) th.join();
    for (auto& list : made)
      for (auto& c : list) EXPECT_TRUE(c.IsDone());
    // 4 threads times 200 contexts gives 800, with none lost or run twice. The canceller is joined
    // too, so no callback is still pending here.
    EXPECT_EQ(fired.load(), 800);
  }
}

}  // namespace
}  // namespace base

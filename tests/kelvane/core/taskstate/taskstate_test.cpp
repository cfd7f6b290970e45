/*
 * Checks the states of a Task and how WaitForDone ends, using a fake clock so that no test sleeps
 * through a real time-out. Where the wait must block, a Waiter runs it on a second thread and the
 * test thread drives the clock: it waits for one pending timer, advances past the one-second
 * pause, then waits for the time-out timer. After that, the test ends the wait by marking the task
 * done, by advancing further or by cancelling the context. Each BlockUntilPendingTimers call has
 * to come before its Advance, or the clock could move before the timer exists.
 */
#include "kelvane/core/taskstate/taskstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelvane/runtime/opcontext_fixture.h"

namespace kelvane::taskstate {
namespace {

using std::chrono::seconds;

TEST(Task, Transitions) {
  Task t("replication task");
  EXPECT_EQ(t.State(), Unstarted);
  EXPECT_TRUE(t.TransitionToRunning().IsNil());
  EXPECT_EQ(t.State(), Running);
  // A second start is refused with an error and leaves the state alone. The message puts "task"
  // before the name, hence "task replication task".
  labelederror::LabeledError again = t.TransitionToRunning();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Error(), "task replication task is already in the running state");
  EXPECT_EQ(t.State(), Running);
  t.TransitionToCanceled();
  EXPECT_EQ(t.State(), Canceled);
  t.TransitionToDone();
  // Repeating the call must be harmless, as the task may be reported done more than once.
  t.TransitionToDone();
  EXPECT_EQ(t.State(), Done);
}

TEST(Task, WaitOnDoneTaskReturnsAtOnce) {
  testing::OpContextFixture f;
  Task t("verifier");
  t.TransitionToDone();
  auto start = f.clock.Now();
  // Runs on the test thread with nobody to move the fake clock, so a wait that paused on a timer
  // would hang here.
  EXPECT_TRUE(t.WaitForDone(f.Make(), seconds(600)).IsNil());
  EXPECT_EQ(f.clock.Now(), start);  // no pause
  EXPECT_TRUE(f.Lines().empty());   // no debug line
}

// Runs WaitForDone on a thread; the test drives the fake clock.
struct Waiter {
  // A plain field: the thread writes it before setting finished, and the tests read it only after
  // Join.
  labelederror::LabeledError result;
  std::atomic<bool> finished{false};
  // Declared last because members are built in this order: result and finished must exist before
  // the thread can touch them.
  std::thread thread;
  // The task is held by reference and must outlive the thread, while the context and the timeout
  // are copied. Join has to run before destruction, since destroying a joinable std::thread ends
  // the process.
  Waiter(const Task& t, const opcontext::C& ctx, base::Duration timeout)
      : thread([this, &t, ctx, timeout] {
          result = t.WaitForDone(ctx, timeout);
          finished = true;
        }) {}
  void Join() { thread.join(); }
};

// A task cancelled after it returned (its own exit cancels it) is still done: a wait for it ends at once.
TEST(Task, ATaskCancelledAfterItReturnedIsStillDone) {
  testing::OpContextFixture f;
  Task t("replication task");
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  t.TransitionToDone();
  t.TransitionToCanceled();
  EXPECT_EQ(t.State(), Canceled);
  {
    // The wait ends on no timer of the clock; one for a replaced signal is released by its time-out to fail.
    Waiter w(t, f.Make(), seconds(600));
    // Polls in real time for up to 3000 x 10 ms, about 30 seconds, because the fake clock must
    // stay still here.
    for (int i = 0; i < 3000 && !w.finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Recorded before the clock is moved, since the release below would set finished as well and
    // hide the failure.
    const bool ended = w.finished;
    if (!ended) {
      f.clock.BlockUntilPendingTimers(1);
      f.clock.Advance(seconds(1));
      f.clock.BlockUntilPendingTimers(1);
      f.clock.Advance(seconds(600));
    }
    w.Join();
    EXPECT_TRUE(ended) << "the wait did not end at once";
    EXPECT_TRUE(w.result.IsNil());
  }
  // A new run is waited for afresh.
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  Waiter w(t, f.Make(), seconds(600));
  f.clock.BlockUntilPendingTimers(1);
  f.clock.Advance(seconds(1));
  f.clock.BlockUntilPendingTimers(1);
  // The pause is over and the 600-second timer is pending, so the waiter is held by the new run
  // and not let through by the earlier Done.
  EXPECT_FALSE(w.finished);
  t.TransitionToDone();
  w.Join();
  EXPECT_TRUE(w.result.IsNil());
}

TEST(Task, TimesOutAfterThePauseAndTheTimeout) {
  testing::OpContextFixture f;
  Task t("replication task");
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  Waiter w(t, f.Make(), seconds(2));
  f.clock.BlockUntilPendingTimers(1);  // the 1-second pause
  f.clock.Advance(seconds(1));
  f.clock.BlockUntilPendingTimers(1);  // the time-out
  // The timeout counts from the end of the pause, so the wait takes 1 + 2 = 3 seconds of clock
  // time in all.
  f.clock.Advance(seconds(2));
  w.Join();
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.result.Error(), "failed to exit replication task within 2s");
  // The error also converts to its own type, so a caller can recognise a time-out without
  // comparing text.
  EXPECT_NE(base::As<WaitForTaskDoneTimeoutError>(w.result), nullptr);
  auto waiting = f.LinesWithMessage("Waiting 2s for replication task to exit. Its current state is Running.");
  EXPECT_EQ(waiting.size(), 1u);
}

TEST(Task, CanceledTaskIsWaitedForUntilItReturns) {
  testing::OpContextFixture f;
  Task t("replication task");
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  t.TransitionToCanceled();
  Waiter w(t, f.Make(), seconds(600));
  f.clock.BlockUntilPendingTimers(1);
  f.clock.Advance(seconds(1));
  f.clock.BlockUntilPendingTimers(1);
  // Only 30 of the 600 seconds pass, so the time-out cannot be what ends this wait.
  f.clock.Advance(seconds(30));
  EXPECT_FALSE(w.finished);  // cancelled but not yet returned: still waiting
  t.TransitionToDone();
  w.Join();
  EXPECT_TRUE(w.result.IsNil());
  EXPECT_EQ(f.LinesWithMessage("Finished waiting for replication task to exit.").size(), 1u);
}

TEST(Task, EndOfTheWaitingContextIsReportedWithItsCause) {
  testing::OpContextFixture f;
  Task t("verifier");
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  auto [ctx, cancel] = f.Make().WithCancel();
  Waiter w(t, ctx, seconds(600));
  f.clock.BlockUntilPendingTimers(1);
  f.clock.Advance(seconds(1));
  f.clock.BlockUntilPendingTimers(1);
  // Cancelled once the second timer is pending, so this covers the long wait and not the initial
  // pause.
  cancel(base::NewError("shutting down"));
  w.Join();
  ASSERT_TRUE(w.result);
  EXPECT_EQ(w.result.Error(), "context canceled: shutting down");
  EXPECT_TRUE(base::Is(w.result, base::ContextCanceled()));
}

TEST(Task, RestartedTaskIsWaitedForAfresh) {
  testing::OpContextFixture f;
  Task t("replication task");
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  t.TransitionToDone();
  // Restarts by way of Unstarted, whereas the earlier test goes straight from Canceled to Running.
  t.TransitionToUnstarted();
  ASSERT_TRUE(t.TransitionToRunning().IsNil());
  Waiter w(t, f.Make(), seconds(600));
  f.clock.BlockUntilPendingTimers(1);
  f.clock.Advance(seconds(1));
  f.clock.BlockUntilPendingTimers(1);
  EXPECT_FALSE(w.finished);  // the first Done does not release the second wait
  t.TransitionToDone();
  w.Join();
  EXPECT_TRUE(w.result.IsNil());
}

}  // namespace
}  // namespace kelvane::taskstate

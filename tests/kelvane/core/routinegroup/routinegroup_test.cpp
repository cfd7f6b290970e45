/*
 * Checks that a Group runs named routines under one shared context, cancels that context at the
 * first failure, and joins its routines before Wait or the destructor returns. Routines are added
 * first and Wait is called once they are in place; adding one afterwards ends the process.
 * RunTimedLoop builds on this by handing a Group to a callback that runs at intervals until a
 * context ends or something fails. Tests hold routines back with signals and move a fake clock by
 * hand, so the order of events does not depend on real time.
 */
#include "kelvane/core/routinegroup/routinegroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/programming_error.h"
#include "base/signal.h"
#include "kelvane/runtime/opcontext_fixture.h"

namespace kelvane::routinegroup {
namespace {

using labelederror::LabeledError;
using std::chrono::seconds;

// Signals are waited on with this context so that canceling a group does not release the routine;
// it stays put until the test fires the signal.
const base::Context kBg = base::Context::Background();

// A successful end also cancels the group's context, with a typed cause that names the group.
// Err() still gives the plain cancellation, so code that needs to tell success from failure has to
// look at Cause().
TEST(Group, WaitWithoutRoutinesEndsWithTheSuccessCause) {
  testing::OpContextFixture f;
  Group g(f.Make(), "copy");
  EXPECT_TRUE(g.Wait().IsNil());
  ASSERT_TRUE(g.Ctx().Done());
  base::Error cause = g.Ctx().Cause();
  EXPECT_EQ(cause.Message(), "context canceled: all `copy` routines finished successfully");
  EXPECT_TRUE(base::Is(cause, base::ContextCanceled()));
  ASSERT_NE(base::As<AllRoutinesSucceededError>(cause), nullptr);
  EXPECT_EQ(base::As<AllRoutinesSucceededError>(cause)->Name, "copy");
  EXPECT_EQ(g.Ctx().Err(), base::ContextCanceled());
}

// The reader's failure cancels the shared context, which releases both processors. They see the
// reader's error as the cause, and the errors they return later do not replace it.
TEST(Group, FirstErrorCancelsTheOthersAndEveryRoutineIsJoined) {
  testing::OpContextFixture f;
  Group g(f.Make(), "replay");
  std::atomic<int> ended{0};
  std::vector<std::string> causes(2);
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop variable is gone by the time the routine may
    // run. Each routine writes its own slot, and the test reads the slots after Wait has joined
    // both.
    g.NewRoutine("processor", [&, i](const opcontext::C& ctx) -> LabeledError {
      ctx.Context().WaitDone();
      causes[i] = ctx.Cause().Message();
      ended++;
      return labelederror::New("later failure");  // dropped: the first error wins
    });
  }
  g.NewRoutine("reader", [](const opcontext::C&) -> LabeledError { return labelederror::New("source gone"); });
  LabeledError err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "`reader` failed: source gone");
  EXPECT_EQ(ended.load(), 2);  // Wait returned only after both ended
  for (const std::string& c : causes) EXPECT_EQ(c, "`reader` failed: source gone");
  EXPECT_TRUE(g.PendingComponents().empty());
}

// Component names build up from the parent's logger, then the group, then the routine, as in
// "sync", "copy", "copier".
TEST(Group, RoutinesLogStartAndEndWithTheirComponents) {
  testing::OpContextFixture f;
  Group g(f.Make().WithLoggerComponent("sync"), "copy");
  g.NewRoutine("copier", [](const opcontext::C&) -> LabeledError { return labelederror::New("disk full"); });
  g.NewRoutine("streamer", [](const opcontext::C&) -> LabeledError { return nullptr; });
  (void)g.Wait();
  auto started = f.LinesWithMessage("Quarn routine group started.");
  auto exited = f.LinesWithMessage("Quarn routine group exited.");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(exited.size(), 2u);
  for (auto& l : exited) {
    EXPECT_EQ(l["level"], "debug");
    std::string routine = l["componentNames"].back();
    EXPECT_EQ(l["componentNames"], nlohmann::json({"sync", "copy", routine}));
    // The routines may exit in either order, so the check goes by name: the failed copier logs its
    // error and the streamer has no such field.
    EXPECT_EQ(l.contains("handledError"), routine == "copier") << l.dump();
  }
}

// Two routines may share a name. The pending list holds one entry per routine, in the order of
// starting, and the end of one "worker" removes one entry and leaves the other.
TEST(Group, SameNameTwiceRemovesOneOccurrenceAtATime) {
  testing::OpContextFixture f;
  Group g(f.Make(), "g");
  base::Signal releaseFirst, releaseRest;
  std::atomic<bool> firstEnded{false};
  g.NewRoutine("worker", [&](const opcontext::C&) -> LabeledError {
    (void)releaseFirst.Wait(kBg);
    firstEnded = true;
    return nullptr;
  });
  g.NewRoutine("worker", [&](const opcontext::C&) -> LabeledError {
    (void)releaseRest.Wait(kBg);
    return nullptr;
  });
  g.NewRoutine("other", [&](const opcontext::C&) -> LabeledError {
    (void)releaseRest.Wait(kBg);
    return nullptr;
  });
  EXPECT_EQ(g.PendingComponents(), (std::vector<std::string>{"worker", "worker", "other"}));
  releaseFirst.Fire();
  // Bounded: a routine that never leaves the list fails here instead of hanging the suite.
  for (int i = 0; i < 1000000 && g.PendingComponents().size() != 2; ++i) std::this_thread::yield();
  EXPECT_EQ(g.PendingComponents(), (std::vector<std::string>{"worker", "other"}));
  releaseRest.Fire();
  EXPECT_TRUE(g.Wait().IsNil());
}

// The dependent group's context ends when the main group finishes, even if it finishes
// successfully, while its logger components do not include "main".
TEST(Group, SuccessAfterWaitEndsTheGroupAndItsDependents) {
  testing::OpContextFixture f;
  Group main(f.Make(), "main");
  auto dependent = Group::NewDependentGroup(main, "index checker");
  std::atomic<bool> dependentSawEnd{false};
  // This routine ends when its context does, so main has to finish before dependent->Wait() is
  // called; the other way round, that call would block.
  dependent->NewRoutine("checker", [&](const opcontext::C& ctx) -> LabeledError {
    ctx.Context().WaitDone();
    dependentSawEnd = true;
    EXPECT_EQ(ctx.Logger().Components(), (std::vector<std::string>{"index checker", "checker"}));
    return nullptr;
  });
  base::Signal release;
  main.NewRoutine("applier", [&](const opcontext::C&) -> LabeledError {
    (void)release.Wait(kBg);
    return nullptr;
  });
  std::thread waiter([&] { EXPECT_TRUE(main.Wait().IsNil()); });
  release.Fire();
  waiter.join();
  EXPECT_TRUE(main.Ctx().Done());
  EXPECT_TRUE(dependent->Wait().IsNil());
  EXPECT_TRUE(dependentSawEnd.load());
}

// When a canceled group still has running routines, Wait keeps waiting and logs at intervals which
// ones are pending. The result is nil because the routine itself returned no error.
TEST(Group, ReportsStillRunningRoutinesAfterCancellation) {
  testing::OpContextFixture f;
  auto [parent, cancel] = f.Make().WithCancel();
  Group g(parent, "copy");
  base::Signal release;
  g.NewRoutine("slow copier", [&](const opcontext::C&) -> LabeledError {
    (void)release.Wait(kBg);  // ignores its context on purpose
    return nullptr;
  });
  std::thread waiter([&] { EXPECT_TRUE(g.Wait().IsNil()); });
  cancel();
  f.clock.BlockUntilPendingTimers(1);  // the report's first tick is armed
  f.clock.Advance(seconds(20));
  // Waits for the next tick to be armed before the routine is released. Releasing earlier could
  // let Wait finish before the 20 s report is handled.
  f.clock.BlockUntilPendingTimers(1);
  release.Fire();
  waiter.join();
  auto report = f.LinesWithMessage("Long-running operation after context cancellation.");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["timeElapsedAfterCancellation"], "20s");
  EXPECT_EQ(report[0]["pendingComponents"], nlohmann::json({"slow copier"}));
  EXPECT_EQ(report[0]["operationDescription"], "waiting for all components to finish");
}

// A ProgrammingError thrown in a routine is caught on its thread and becomes the group's error,
// with the routine's name in front. An exception that left the thread would terminate the process.
TEST(Group, ExceptionInARoutineFailsTheGroup) {
  testing::OpContextFixture f;
  Group g(f.Make(), "g");
  g.NewRoutine("r", [](const opcontext::C&) -> LabeledError { throw base::ProgrammingError("bad accessor"); });
  LabeledError err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "`r` failed: routine raised a programming error: bad accessor");
}

// Leaving the scope cancels the context and joins the routine, which would otherwise wait forever.
TEST(Group, DestroyingAnUnwaitedGroupJoinsItsRoutines) {
  testing::OpContextFixture f;
  // Declared outside the block so that it outlives the group, whose routine still writes to it
  // during destruction.
  std::atomic<bool> ended{false};
  {
    Group g(f.Make(), "g");
    g.NewRoutine("r", [&](const opcontext::C& ctx) -> LabeledError {
      ctx.Context().WaitDone();
      ended = true;
      return nullptr;
    });
  }
  EXPECT_TRUE(ended.load());
}

// Wait closes the group to new routines. A late one could not be covered by the join that has
// already happened, so this is an invariant failure and the process exits with code 1.
TEST(GroupDeathTest, AddingARoutineAfterWaitIsAnInvariantFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::OpContextFixture f;
        Group g(f.Make(), "g");
        (void)g.Wait();
        g.NewRoutine("late", [](const opcontext::C&) -> LabeledError { return nullptr; });
      },
      ::testing::ExitedWithCode(1), "");
}

// Runs RunTimedLoop on a thread; the test drives the fake clock.
struct Loop {
  // Written by the loop's thread, so it may be read only after thread.join(). The join is needed
  // in each test anyway, because destroying a joinable std::thread terminates the process.
  LabeledError result;
  std::thread thread;
  std::atomic<int> calls{0};
  void Start(const opcontext::C& ctx, const base::Context& done,
             std::function<LabeledError(const opcontext::C&, Group&)> cb) {
    // Both contexts are copied and the callback is moved into the thread, since the arguments of
    // Start may be gone before the loop ends.
    thread = std::thread([this, ctx, done, cb = std::move(cb)] {
      result =
          RunTimedLoop(ctx, done, "progress report", std::chrono::minutes(1), [&](const opcontext::C& c, Group& g) {
            calls++;
            return cb(c, g);
          });
    });
  }
};

// The first call comes after a full interval, not at the start, so a loop that is already done
// logs its opening line and returns nil without a call.
TEST(RunTimedLoop, DoneBeforeTheFirstIntervalNeverCallsTheCallback) {
  testing::OpContextFixture f;
  base::Signal done;
  done.Fire();
  Loop loop;
  loop.Start(f.Make(), done.AsContext(), [](const opcontext::C&, Group&) -> LabeledError { return nullptr; });
  loop.thread.join();
  EXPECT_TRUE(loop.result.IsNil());
  EXPECT_EQ(loop.calls.load(), 0);
  auto running = f.LinesWithMessage("Running `progress report` every 1m0s.");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["level"], "info");
}

// The interval runs from the return of one call to the start of the next. Calls start at 60 s,
// then at 70 + 60 = 130 s, then at 140 + 60 = 200 s.
TEST(RunTimedLoop, CallsOneIntervalAfterTheLastCallReturned) {
  testing::OpContextFixture f;
  base::Signal done;
  Loop loop;
  std::vector<base::TimePoint> at;
  loop.Start(f.Make(), done.AsContext(), [&](const opcontext::C& c, Group&) -> LabeledError {
    at.push_back(f.clock.Now());
    EXPECT_EQ(c.Logger().Components(), (std::vector<std::string>{"progress report (every 1m0s)"}));
    f.clock.Advance(seconds(10));  // the callback itself takes 10 seconds
    return nullptr;
  });
  base::TimePoint start = f.clock.Now();
  for (int i = 0; i < 3; ++i) {
    // The clock may be moved only once the loop has armed its timer; an earlier advance would pass
    // before the timer exists and the loop would wait for a minute that never comes.
    f.clock.BlockUntilPendingTimers(1);
    f.clock.Advance(std::chrono::minutes(1));
  }
  // A newly armed timer shows that the third call has returned, so firing done cannot cut it
  // short.
  f.clock.BlockUntilPendingTimers(1);
  done.Fire();
  loop.thread.join();
  EXPECT_TRUE(loop.result.IsNil());
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0] - start, seconds(60));
  EXPECT_EQ(at[1] - start, seconds(130));
  EXPECT_EQ(at[2] - start, seconds(200));
}

// An error from the callback ends the loop although done never fires. The heartbeat routine is
// canceled and joined first, and the error keeps its own text without a routine prefix.
TEST(RunTimedLoop, CallbackErrorReturnsAtOnceAndItsRoutinesAreJoined) {
  testing::OpContextFixture f;
  base::Signal done;
  Loop loop;
  std::atomic<bool> routineEnded{false};
  loop.Start(f.Make(), done.AsContext(), [&](const opcontext::C&, Group& g) -> LabeledError {
    g.NewRoutine("heartbeat", [&](const opcontext::C& ctx) -> LabeledError {
      ctx.Context().WaitDone();
      routineEnded = true;
      return nullptr;
    });
    return labelederror::New("cannot persist progress");
  });
  f.clock.BlockUntilPendingTimers(1);
  f.clock.Advance(std::chrono::minutes(1));
  loop.thread.join();
  ASSERT_TRUE(loop.result);
  EXPECT_EQ(loop.result.Error(), "cannot persist progress");
  EXPECT_TRUE(routineEnded.load());
}

// The callback returns nil here, but a routine it started fails. That failure ends the loop with
// no further clock movement, and its error carries the routine's name.
TEST(RunTimedLoop, RoutineFailureEndsTheLoopWithItsError) {
  testing::OpContextFixture f;
  base::Signal done;
  Loop loop;
  loop.Start(f.Make(), done.AsContext(), [&](const opcontext::C&, Group& g) -> LabeledError {
    g.NewRoutine("sender", [](const opcontext::C&) -> LabeledError { return labelederror::New("network"); });
    return nullptr;
  });
  f.clock.BlockUntilPendingTimers(1);
  f.clock.Advance(std::chrono::minutes(1));
  loop.thread.join();
  ASSERT_TRUE(loop.result);
  EXPECT_EQ(loop.result.Error(), "`sender` failed: network");
}

}  // namespace
}  // namespace kelvane::routinegroup

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/fake_clock.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "quarnlib/errgroup/errgroup.h"
#include "quarnlib/task/task.h"

namespace quarnlib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects a group's log lines; waits for a line to arrive (the group logs from its own threads).
class Lines {
 public:
  errgroup::Logger Logger() {
    return [this](const errgroup::LogLine& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    };
  }
  // Blocks until `message` has been logged n times.
  void WaitFor(const std::string& message, int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return countLocked(message) >= n; });
  }
  int Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return countLocked(message);
  }
  std::vector<errgroup::LogLine> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : All()) out.push_back(l.Message);
    return out;
  }

 private:
  int countLocked(const std::string& message) {
    int n = 0;
    for (const auto& l : lines_) n += l.Message == message;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<errgroup::LogLine> lines_;
};

TEST(ErrGroup, EmptyGroupWaitReturnsAtOnce) {
  Lines lines;
  auto g = errgroup::New(lines.Logger());
  EXPECT_EQ(g->Wait(), nullptr);
  EXPECT_EQ(lines.Count("All routines are finished so Wait() should return immediately."), 1);
  EXPECT_EQ(lines.Count("Waiting for all tasks to finish."), 1);
  EXPECT_EQ(lines.Count("All tasks have finished."), 1);
}

TEST(ErrGroup, StillRunningReportEveryFiveSeconds) {
  base::FakeClock clock;
  Lines lines;
  auto [group, ctx] = errgroup::WithContext(base::Context::Background(clock), lines.Logger());
  errgroup::Group* g = group.get();  // lambdas cannot capture a structured binding everywhere
  std::latch started(2);
  std::latch release(1);
  for (std::string name : {"b", "a"}) {
    g->NewRoutine(name, [&] {
      started.count_down();
      release.wait();
      return base::Error();
    });
  }
  started.wait();
  std::jthread waiter([&, &grp = g] { EXPECT_EQ(grp->Wait(), nullptr); });

  lines.WaitFor("Waiting for 2 tasks to finish.");
  auto report = lines.All();
  auto it = std::find_if(report.begin(), report.end(),
                         [](const auto& l) { return l.Message == "Waiting for 2 tasks to finish."; });
  ASSERT_TRUE(it->Tasks.has_value());
  EXPECT_THAT(*it->Tasks, ElementsAre("a", "b"));

  // Nothing more until five seconds have passed, then the report again.
  EXPECT_EQ(errgroup::kReportInterval, std::chrono::seconds(5));
  clock.BlockUntilPendingTimers(1);
  clock.Advance(std::chrono::seconds(5) - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(lines.Count("Waiting for 2 tasks to finish."), 1);
  clock.Advance(std::chrono::milliseconds(1));
  lines.WaitFor("Waiting for 2 tasks to finish.", 2);
  clock.BlockUntilPendingTimers(1);
  clock.Advance(std::chrono::seconds(5));
  lines.WaitFor("Waiting for 2 tasks to finish.", 3);

  release.count_down();
  waiter.join();
  EXPECT_EQ(lines.Count("All tasks have finished."), 1);
  // The derived context ends with Wait, without a cause of its own.
  EXPECT_EQ(ctxutil::Err(ctx), base::ContextCanceled());
}

TEST(ErrGroup, StartAndFinishLines) {
  Lines lines;
  auto g = errgroup::New(lines.Logger());
  g->NewRoutine("copier", [] { return base::Error(); });
  EXPECT_EQ(g->Wait(), nullptr);
  auto msgs = lines.Messages();
  auto start = std::find(msgs.begin(), msgs.end(), "Starting task for copier.");
  auto finish = std::find(msgs.begin(), msgs.end(), "Finished task for copier.");
  ASSERT_NE(start, msgs.end());
  ASSERT_NE(finish, msgs.end());
  EXPECT_LT(start, finish);
}

TEST(ErrGroup, FirstErrorCancelsTheGroup) {
  Lines lines;
  base::Error boom = base::NewError("boom");
  auto [g, ctx] = errgroup::WithContext(base::Context(), lines.Logger());
  g->NewRoutine("waiter", [ctx = ctx] {
    ctx.WaitDone();
    return ctxutil::RelevantErr(ctx, ctx.Err());
  });
  g->NewRoutine("failer", [&] { return boom; });
  EXPECT_EQ(g->Wait(), boom);
  base::Error err = ctxutil::Err(ctx);
  EXPECT_EQ(err.Message(), "context canceled: boom");
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_TRUE(base::Is(err, base::ContextCanceled()));

  // An error that already is a cancellation is the answer itself.
  base::Error stopped = base::Wrap(base::ContextCanceled(), "stopped");
  auto [g2, ctx2] = errgroup::WithContext(base::Context(), lines.Logger());
  g2->NewRoutine("stopper", [&] { return stopped; });
  EXPECT_EQ(g2->Wait(), stopped);
  EXPECT_EQ(ctxutil::Err(ctx2), stopped);

  // A group without a context only records the error.
  auto plain = errgroup::New(lines.Logger());
  plain->NewRoutine("failer", [&] { return boom; });
  EXPECT_EQ(plain->Wait(), boom);
}

TEST(ErrGroup, TaskNamesAreUniqueWhileRunning) {
  Lines lines;
  auto g = errgroup::New(lines.Logger());
  std::latch started(1);
  std::latch release(1);
  g->NewRoutine("x", [&] {
    started.count_down();
    release.wait();
    return base::Error();
  });
  started.wait();
  try {
    g->NewRoutine("x", [] { return base::Error(); });
    ADD_FAILURE() << "a second running task named x was accepted";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Cannot use the same task name twice - x");
  }
  release.count_down();
  EXPECT_EQ(g->Wait(), nullptr);
  EXPECT_EQ(lines.Count("Starting task for x."), 1);

  // Once the first has finished the name is free again; a task that throws still releases its name, and
  // its exception becomes the group's error.
  auto g2 = errgroup::New(lines.Logger());
  g2->NewRoutine("y", []() -> base::Error { throw base::ProgrammingError("bad"); });
  lines.WaitFor("Finished task for y.");
  bool ran = false;
  g2->NewRoutine("y", [&] { return ran = true, base::Error(); });
  base::Error err = g2->Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err.Message(), HasSubstr("bad"));
  EXPECT_TRUE(ran);
  EXPECT_EQ(lines.Count("Finished task for y."), 2);
}

TEST(CtxUtil, RelevantErr) {
  base::FakeClock clock;
  base::Context root = base::Context::Background(clock);
  auto live = base::WithCancel(root);
  auto canceled = base::WithCancel(root);
  base::Error why = base::NewError("why");
  canceled.cancel(why);
  auto timed = base::WithTimeout(root, std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(1));
  base::Error other = base::NewError("other");
  base::Error wrappedCancel = base::Wrap(base::ContextCanceled(), "read");

  struct Case {
    std::string name;
    base::Context ctx;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other error, live", live.ctx, other, "other"},
      {"other error, canceled", canceled.ctx, other, "other"},
      {"cancellation, canceled with cause", canceled.ctx, wrappedCancel, "context canceled: why"},
      {"deadline, timed out", timed.ctx, base::DeadlineExceeded(), "context deadline exceeded"},
      // The context has not ended: the failure stays a failure.
      {"cancellation, live", live.ctx, wrappedCancel, "read: context canceled"},
  };
  for (const Case& c : cases) {
    base::Error got = ctxutil::RelevantErr(c.ctx, c.err);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got.Message(), c.want) << c.name;
  }
  EXPECT_EQ(ctxutil::Err(timed.ctx), base::DeadlineExceeded());
  EXPECT_EQ(ctxutil::Err(live.ctx), nullptr);
}

TEST(CtxUtil, ChannelsWithDoneCheck) {
  base::Context root;
  base::Chan<int> ch(1);
  ASSERT_EQ(ctxutil::WriteWithDoneCheck(root, ch, 5), nullptr);
  auto got = ctxutil::ReadWithDoneCheck(root, ch);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->MustGet(), 5);

  // A finished context with nothing to read: none and the context's error.
  auto done = base::WithCancel(root);
  base::Error why = base::NewError("pausing");
  done.cancel(why);
  got = ctxutil::ReadWithDoneCheck(done.ctx, ch);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "context canceled: pausing");

  // A full channel and a finished context: not sent.
  ASSERT_EQ(ctxutil::WriteWithDoneCheck(root, ch, 1), nullptr);
  base::Error err = ctxutil::WriteWithDoneCheck(done.ctx, ch, 2);
  EXPECT_TRUE(base::Is(err, why));
  EXPECT_EQ(ch.Len(), 1u);

  // A closed channel is drained, then reads as none without an error; a send to it is an error.
  ch.Close();
  got = ctxutil::ReadWithDoneCheck(root, ch);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->MustGet(), 1);
  got = ctxutil::ReadWithDoneCheck(root, ch);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->IsNone());
  EXPECT_TRUE(base::Is(ctxutil::WriteWithDoneCheck(root, ch, 3), base::ChanClosed()));

  // The empty record travels as a signal.
  struct Signal {};
  base::Chan<Signal> signals(1);
  ASSERT_EQ(ctxutil::WriteWithDoneCheck(root, signals, Signal{}), nullptr);
  EXPECT_TRUE(ctxutil::ReadWithDoneCheck(root, signals)->IsSome());
}

TEST(Task, LaunchedTasksCanBeJoined) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) task::Launch([&] { ++ran; });
  EXPECT_EQ(task::JoinAll(), nullptr);
  EXPECT_EQ(ran.load(), 5);
  task::Launch([] { throw std::runtime_error("escaped"); });
  base::Error err = task::JoinAll();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err.Message(), HasSubstr("escaped"));
}

std::atomic<bool> gReleased{false};
std::atomic<bool> gFinished{false};

// A task still running when the process exits is joined, not cut off. Exit handlers and static destructors
// run in the reverse order of their registration: the check, registered before the first launch, runs after
// the launcher's join; the release, registered after it, runs before.
TEST(TaskDeathTest, ProcessExitJoinsARunningTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(gFinished ? 3 : 4); });
        task::Launch([] {
          while (!gReleased) std::this_thread::yield();
          gFinished = true;
        });
        std::atexit([] { gReleased = true; });
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): exiting under a running task is the case
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace quarnlib

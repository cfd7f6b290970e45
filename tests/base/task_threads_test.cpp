#include "base/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"

namespace base {
namespace {

// Waits until at least n of the threads held have ended (their bodies returned).
void waitEnded(const TaskThreads& tasks, size_t n) {
  while (tasks.Ended() < n) std::this_thread::yield();
}

// Tasks started one after another: each ended thread is joined by the next start, so the threads held are the
// running one, however many were started.
TEST(TaskThreads, EndedThreadsAreJoinedWhenTheNextStarts) {
  TaskThreads tasks;
  for (int i = 0; i < 50; ++i) {
    Signal ran;
    tasks.Start("test-task-cycle", [&ran] { ran.Fire(); });
    ASSERT_TRUE(ran.Wait(Context::Background()).ok());
    waitEnded(tasks, 1);
    EXPECT_EQ(Thread::Count("test-task-cycle"), 1) << "start " << i;
  }
  Signal last;
  tasks.Start("test-task-last", [&last] { (void)last.Wait(Context::Background()); });
  EXPECT_EQ(Thread::Count("test-task-cycle"), 0);
  last.Fire();
  tasks.JoinAll();
}

// A running task is never joined by a later start (which would block it), a task may start another from its
// own thread, and JoinAll waits for every one.
TEST(TaskThreads, RunningTasksAreKeptUntilTheyEnd) {
  Signal release;
  std::atomic<int> ended{0};
  {
    TaskThreads tasks;
    tasks.Start("test-task-long", [&] {
      (void)release.Wait(Context::Background());
      ++ended;
    });
    Signal second;
    tasks.Start("test-task-short", [&] { second.Fire(); });
    ASSERT_TRUE(second.Wait(Context::Background()).ok());
    waitEnded(tasks, 1);
    Signal nested;
    tasks.Start("test-task-outer", [&] { tasks.Start("test-task-inner", [&] { nested.Fire(); }); });
    EXPECT_EQ(Thread::Count("test-task-long"), 1);
    EXPECT_EQ(Thread::Count("test-task-short"), 0);
    ASSERT_TRUE(nested.Wait(Context::Background()).ok());
    release.Fire();
    tasks.JoinAll();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(tasks.Ended(), 0u);
  }
  EXPECT_EQ(Thread::Count("test-task-long"), 0);
  EXPECT_EQ(Thread::Count("test-task-outer"), 0);
  EXPECT_EQ(Thread::Count("test-task-inner"), 0);
}

}  // namespace
}  // namespace base

/*
 * Exercises the named thread wrapper: its per-name counts, joining through Join, destruction and
 * move assignment, the name the system sees, and what happens when a body throws. A thread is
 * counted from its construction until it is joined, not until its body returns, so the count
 * checks sit around the joins. The throwing cases run in child processes, since the expected
 * result is the end of the process.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/signal.h"

namespace base {
namespace {

TEST(Thread, CountedByNameFromStartUntilJoined) {
  Signal release;
  std::atomic<int> ran{0};
  // All three bodies block on release, so none can return before the counts below have been read.
  auto body = [&] {
    (void)release.Wait(Context::Background());
    ran++;
  };
  {
    Thread a1("test-count-a", body);
    Thread a2("test-count-a", body);
    Thread b("test-count-b", body);
    EXPECT_EQ(Thread::Count("test-count-a"), 2);
    EXPECT_EQ(Thread::Count("test-count-b"), 1);
    EXPECT_EQ(Thread::Counts().at("test-count-a"), 2);
    // A lower bound, because the total also takes in threads of other names that the process may
    // hold.
    EXPECT_GE(Thread::Count(), 3);
    release.Fire();
    a1.Join();
    EXPECT_FALSE(a1.Joinable());
    EXPECT_EQ(Thread::Count("test-count-a"), 1);
    a1.Join();  // a second join is a no-op
    EXPECT_EQ(Thread::Count("test-count-a"), 1);
  }  // the destructor joins the others
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(Thread::Count("test-count-a"), 0);
  EXPECT_EQ(Thread::Count("test-count-b"), 0);
  // A name whose last thread was joined leaves the map altogether instead of staying with a count
  // of 0.
  EXPECT_EQ(Thread::Counts().count("test-count-a"), 0u);
}

TEST(Thread, MovingKeepsOneCountAndAssignmentJoinsTheThreadReplaced) {
  std::atomic<bool> firstDone{false};
  Thread t("test-move-1", [&] { firstDone = true; });
  Thread moved(std::move(t));
  EXPECT_FALSE(t.Joinable());
  EXPECT_TRUE(moved.Joinable());
  EXPECT_EQ(moved.Name(), "test-move-1");
  EXPECT_EQ(Thread::Count("test-move-1"), 1);
  moved = Thread("test-move-2", [] {});
  EXPECT_TRUE(firstDone.load());  // joined before it was replaced
  EXPECT_EQ(Thread::Count("test-move-1"), 0);
  EXPECT_EQ(Thread::Count("test-move-2"), 1);
  moved.Join();
  EXPECT_EQ(Thread::Count("test-move-2"), 0);
}

TEST(Thread, RunsUnderItsNameCutToTheSystemLimit) {
  // Written by the thread and read after Join, which orders the two, so no lock is needed.
  std::string seen;
  Thread t("a-rather-long-thread-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.Join();
  // Linux allows 16 bytes for a thread name including the terminator, which leaves 15 characters;
  // Name() still gives the full one.
  EXPECT_EQ(seen, "a-rather-long-t");
  EXPECT_EQ(t.Name(), "a-rather-long-thread-name");
}

TEST(Thread, AnEscapingExceptionIsAFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Thread t("test-fails", [] { throw std::runtime_error("the body gave up"); });
        t.Join();
      },
      testing::ExitedWithCode(1), "fatal: uncaught exception in thread \"test-fails\": the body gave up");
  EXPECT_EXIT(
      {
        Thread t("test-fails", [] { throw 42; });
        t.Join();
      },
      testing::ExitedWithCode(1), "uncaught exception in thread \"test-fails\": an exception of unknown type");
  // The process's own handler writes the line instead, and the process still ends.
  EXPECT_EXIT(
      {
        SetThreadFatalHandler([](std::string_view thread, std::string_view what) {
          // A string_view need not end in a null byte, so the lengths are passed along with the
          // pointers.
          std::fprintf(stderr, "handled %.*s / %.*s\n", static_cast<int>(thread.size()), thread.data(),
                       static_cast<int>(what.size()), what.data());
        });
        Thread t("test-fails", [] { throw std::logic_error("broken"); });
        t.Join();
      },
      testing::ExitedWithCode(1), "handled test-fails / broken");
}

}  // namespace
}  // namespace base

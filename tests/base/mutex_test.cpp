#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Counter {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
};

bool TryFromAnotherThread(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.TryLock()) {
      got = true;
      mu.Unlock();
    }
  }).join();
  return got;
}

TEST(Mutex, ScopedLockSerialisesWritersAndCanStepOut) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        MutexLock lk(c.mu);
        ++c.value;
      }
    });
  }
  for (auto& t : threads) t.join();
  MutexLock lk(c.mu);
  EXPECT_EQ(c.value, 4000);
  lk.Unlock();
  EXPECT_TRUE(TryFromAnotherThread(c.mu));  // really released
  lk.Lock();
  EXPECT_FALSE(TryFromAnotherThread(c.mu));  // really held again
}

TEST(CondVar, WaitReleasesTheLockUntilNotified) {
  Counter c;
  std::thread waiter([&] {
    MutexLock lk(c.mu);
    while (c.value == 0) c.cv.Wait(c.mu);
    c.value = 2;
  });
  {
    MutexLock lk(c.mu);  // taken while the waiter waits: Wait let go of it
    c.value = 1;
    c.cv.NotifyAll();
  }
  waiter.join();
  MutexLock lk(c.mu);
  EXPECT_EQ(c.value, 2);
  EXPECT_FALSE(c.cv.WaitUntil(c.mu, std::chrono::steady_clock::now()));  // a passed deadline reports it
}

struct Shared {
  SharedMutex mu;
  int value GUARDED_BY(mu) = 0;
};

// Each try gives back what it got, so the analysis can follow every path.
bool TryRead(SharedMutex& mu) {
  if (!mu.TryLockShared()) return false;
  mu.UnlockShared();
  return true;
}
bool TryWrite(SharedMutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
  Shared s;
  {
    ReaderLock lk(s.mu);
    EXPECT_TRUE(TryRead(s.mu));    // a second reader gets in
    EXPECT_FALSE(TryWrite(s.mu));  // a writer does not
  }
  {
    WriterLock lk(s.mu);
    EXPECT_FALSE(TryRead(s.mu));
    EXPECT_FALSE(TryWrite(s.mu));
  }
  EXPECT_TRUE(TryWrite(s.mu));
}

// Once a writer waits, a new reader is turned away even though only readers hold the lock, so a steady
// stream of readers cannot starve the writer.
TEST(SharedMutex, AWaitingWriterKeepsNewReadersOut) {
  Shared s;
  auto reader = std::make_unique<ReaderLock>(s.mu);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    WriterLock lk(s.mu);
    s.value = 1;
    wrote = true;
  });
  // Spin until the writer is queued: from then on a reader's try fails. With a reader-preferring lock it
  // would never fail, and the bound ends the test.
  bool turnedAway = false;
  for (long i = 0; i < 200'000'000 && !turnedAway; ++i) {
    turnedAway = !TryRead(s.mu);
    if (!turnedAway) std::this_thread::yield();
  }
  EXPECT_TRUE(turnedAway);
  EXPECT_FALSE(wrote.load());
  reader.reset();
  writer.join();
  ReaderLock lk(s.mu);
  EXPECT_EQ(s.value, 1);
}

}  // namespace
}  // namespace base

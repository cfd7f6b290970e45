/*
 * Exercises the shared-state types: a concurrent map, an atomic cell for a typed value, and a
 * value guarded by a reader-writer lock. For each type, single-threaded steps fix the contract,
 * then several threads use one object and the test checks that no update was lost or seen twice.
 * Threads are `std::jthread`s, whose destructors join, so clearing the vector is the point after
 * which results may be read without a race. Latches and a probe of the guard's lock replace sleeps
 * where a test depends on order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quarnlib/option/option.h"
#include "quarnlib/qsync/data_guard.h"
#include "quarnlib/qsync/typed_atomic.h"
#include "quarnlib/syncmap/syncmap.h"
#include "quarnlib/uuid/uuid.h"

namespace quarnlib::qsync {
// Sees the guard's lock, so a test can tell when a writer has started waiting for it.
template <typename T>
struct DataGuardTestPeer {
  // A failed try means a new reader would have to wait. After a successful try the lock is given
  // back at once; otherwise the probe itself would keep the writer out.
  static bool ReaderWouldWait(const DataGuard<T>& g) {
    if (!g.mu_.TryLockShared()) return true;
    g.mu_.UnlockShared();
    return false;
  }
};
}  // namespace quarnlib::qsync

namespace quarnlib {
namespace {

using syncmap::SyncMap;

TEST(SyncMap, SingleThreadedContract) {
  SyncMap<uuid::UUID, std::shared_ptr<int>> refs;
  uuid::UUID k = uuid::New();
  // A missing key gives a value-initialized value and false. The flag is what tells it apart from
  // a stored null pointer.
  EXPECT_EQ(refs.Load(k), (std::pair<std::shared_ptr<int>, bool>(nullptr, false)));
  EXPECT_EQ(refs.LoadAndDelete(k), (std::pair<std::shared_ptr<int>, bool>(nullptr, false)));
  refs.Delete(k);
  EXPECT_EQ(refs.Len(), 0);

  SyncMap<int64_t, std::string> m;
  int calls = 0;
  m.Range([&](const int64_t&, const std::string&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  // The second member says whether the value was already there: false when this call stored it,
  // true when an earlier value won, in which case "b" is dropped.
  EXPECT_EQ(m.LoadOrStore(1, "a"), (std::pair<std::string, bool>("a", false)));
  EXPECT_EQ(m.LoadOrStore(1, "b"), (std::pair<std::string, bool>("a", true)));
  EXPECT_EQ(m.Load(1), (std::pair<std::string, bool>("a", true)));
  m.Store(1, "c");
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Load(1).first, "c");
  for (int64_t i = 2; i <= 40; ++i) m.Store(i, std::to_string(i));
  EXPECT_EQ(m.Len(), 40);

  calls = 0;
  // Returning false ends the walk, so one call is made although 40 keys are present.
  m.Range([&](const int64_t&, const std::string&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  std::map<int64_t, int> seen;
  m.Range([&](const int64_t& k2, const std::string&) { return ++seen[k2], true; });
  EXPECT_EQ(seen.size(), 40u);
  for (auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;

  EXPECT_EQ(m.LoadAndDelete(1), (std::pair<std::string, bool>("c", true)));
  EXPECT_FALSE(m.Load(1).second);
  m.Delete(2);
  // 40 keys less the two removed just above.
  EXPECT_EQ(m.Len(), 38);
}

// The callback reads, writes and deletes in the map being walked. A walk that held a non-recursive
// shard lock during the callback would deadlock here.
TEST(SyncMap, RangeCallbackMayUseTheSameMap) {
  SyncMap<int64_t, int64_t> m;
  for (int64_t i = 0; i < 200; ++i) m.Store(i, i);
  std::map<int64_t, int> seen;
  m.Range([&](const int64_t& k, const int64_t& v) {
    ++seen[k];
    if (k >= 200) return true;  // a key stored by this walk
    EXPECT_EQ(m.Load(k).first, v);
    m.Store(k, v + 1);           // the same key, the same shard
    m.LoadOrStore(1000 + k, k);  // new keys, which may or may not be visited
    if (k % 2 == 0) m.Delete(k);
    // At most the 100 even keys are ever deleted, so the odd originals alone keep the length at
    // 100 or more.
    EXPECT_GE(m.Len(), 100);
    return true;
  });
  // Storing a key again or deleting it during its own visit must not bring it back later in the
  // walk.
  for (int64_t i = 0; i < 200; ++i) EXPECT_EQ(seen[i], 1) << i;
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  // The 100 odd originals remain, and each of the 200 original visits added one key from 1000 to
  // 1199.
  EXPECT_EQ(m.Len(), 100 + 200);
}

TEST(SyncMap, ConcurrentLoadOrStoreStoresOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SyncMap<std::string, int> m;
    // Lets the threads go together, which makes them more likely to meet inside LoadOrStore.
    std::latch start(kThreads);
    std::atomic<int> stored{0};
    std::vector<int> got(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto [v, loaded] = m.LoadOrStore("key", t);
        if (!loaded) ++stored;
        got[t] = v;
      });
    }
    // Joins the threads. Each wrote just its own slot of `got`, so the reads below need no lock.
    threads.clear();
    EXPECT_EQ(stored.load(), 1);
    // Losers must get the winner's value, not the number they offered.
    for (int v : got) EXPECT_EQ(v, m.Load("key").first);
  }
}

TEST(SyncMap, WalksWhileOthersWrite) {
  SyncMap<int64_t, int64_t> m;
  for (int64_t i = 0; i < 500; ++i) m.Store(i, i);  // present for the whole walk
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t n = 0; !stop.load(); ++n) {
        // Churned keys lie in 1000 to 1499, apart from the stable ones. With w = 1 and n = 200
        // this stores 1101, and the next delete targets 1401.
        int64_t k = 1000 + (n * 3 + w) % 500;
        m.Store(k, n);
        m.LoadAndDelete(1000 + (n * 7 + w) % 500);
        m.Store(n % 500, n % 500);  // replaces a stable key's value with the same value
      }
    });
  }
  for (int walk = 0; walk < 50; ++walk) {
    std::map<int64_t, int> seen;
    m.Range([&](const int64_t& k, const int64_t& v) {
      ++seen[k];
      if (k < 500) {
        EXPECT_EQ(v, k);
      }
      return true;
    });
    for (int64_t i = 0; i < 500; ++i) ASSERT_EQ(seen[i], 1) << i;
    for (auto& [k, n] : seen) ASSERT_EQ(n, 1) << k;
    EXPECT_GE(m.Len(), 500);
  }
  // Must come before the writers go out of scope: their destructors join, and this flag is what
  // ends their loops.
  stop = true;
}

TEST(TypedAtomic, EmptyAndFilledCells) {
  qsync::TypedAtomic<int> empty;
  EXPECT_EQ(empty.Load(), 0);
  EXPECT_FALSE(empty.CompareAndSwap(0, 5));  // an empty cell is not its zero value
  EXPECT_EQ(empty.Load(), 0);
  // Swap fills an empty cell and reports the zero value as the old one. From here on
  // CompareAndSwap can match.
  EXPECT_EQ(empty.Swap(7), 0);
  EXPECT_EQ(empty.Load(), 7);
  EXPECT_TRUE(empty.CompareAndSwap(7, 8));
  EXPECT_FALSE(empty.CompareAndSwap(7, 9));
  EXPECT_EQ(empty.Load(), 8);

  // A cell created with None is filled, not empty, so the swap from None below succeeds where the
  // swap on the empty cell failed.
  auto phase = qsync::NewTypedAtomic(option::None<std::string>());
  EXPECT_TRUE(phase->Load().IsNone());
  EXPECT_TRUE(phase->CompareAndSwap(option::None<std::string>(), option::Some(std::string("hashing"))));
  EXPECT_EQ(phase->Load().MustGet(), "hashing");
  phase->Store(option::None<std::string>());
  EXPECT_TRUE(phase->Load().IsNone());

  qsync::TypedAtomic<std::string> text;
  text.Store("a");
  EXPECT_EQ(text.Swap("b"), "a");
}

TEST(TypedAtomic, CompareAndSwapIsOneStep) {
  qsync::TypedAtomic<int64_t> counter(0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // A failed swap means another thread changed the counter after the load, so the value is
        // read again before retrying. Without an atomic compare, increments would be lost and the
        // total would fall below 4 x 1000.
        for (;;) {
          int64_t cur = counter.Load();
          if (counter.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(counter.Load(), 4000);
}

TEST(DataGuard, ZeroValueAndConcurrentUse) {
  qsync::DataGuard<std::vector<std::string>> names;
  names.Load([](const std::vector<std::string>& v) { EXPECT_TRUE(v.empty()); });
  qsync::DataGuard<std::function<void()>> fn;
  fn.Store([](std::function<void()> f) {
    EXPECT_FALSE(f);
    return f;
  });

  qsync::DataGuard<std::vector<int>> g;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The callback receives the current value and returns its replacement. Reading, appending
        // and writing back must happen under one exclusive lock, or two threads could start from
        // the same vector and one append would vanish.
        g.Store([&](std::vector<int> v) {
          v.push_back(t);
          return v;
        });
        g.Load([](const std::vector<int>& v) { EXPECT_LE(v.size(), 2000u); });
      }
    });
  }
  threads.clear();
  g.Load([](const std::vector<int>& v) { EXPECT_EQ(v.size(), 2000u); });
}

TEST(DataGuard, WaitingWriterGoesBeforeNewReaders) {
  qsync::DataGuard<int> g(0);
  std::latch readerIn(1);
  std::latch releaseReader(1);
  // Holds the shared lock from inside its callback until the test releases it.
  std::jthread first([&] {
    g.Load([&](const int&) {
      readerIn.count_down();
      releaseReader.wait();
    });
  });
  // Without this wait the writer could take the lock before the first reader, and nothing would be
  // queued.
  readerIn.wait();
  std::jthread writer([&] { g.Store([](int) { return 1; }); });

  // The writer queues behind the first reader; from then on a new reader must wait too. (A lock that
  // preferred readers would never turn them away while one holds it.)
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!qsync::DataGuardTestPeer<int>::ReaderWouldWait(g)) {
    if (std::chrono::steady_clock::now() > giveUp) {
      // Lets the first reader go before FAIL returns; otherwise the joins of `first` and `writer`
      // at scope end would hang.
      releaseReader.count_down();
      FAIL() << "new readers still enter while a writer waits";
    }
    std::this_thread::yield();
  }
  int seen = -1;
  std::jthread second([&] { g.Load([&](const int& v) { seen = v; }); });
  releaseReader.count_down();
  // The join makes reading `seen` race-free; -1 would mean the callback never ran.
  second.join();
  EXPECT_EQ(seen, 1);  // it ran after the writer
}

}  // namespace
}  // namespace quarnlib

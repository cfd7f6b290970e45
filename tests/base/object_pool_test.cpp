#include "base/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace base {
namespace {

struct Counted {
  int uses = 0;
};

TEST(ObjectPool, MakesWhenEmptyAndReusesWhatComesBack) {
  int made = 0;
  ObjectPool<Counted> pool([&made] {
    ++made;
    return std::make_unique<Counted>();
  });
  auto a = pool.Get();
  auto b = pool.Get();
  EXPECT_EQ(made, 2);
  EXPECT_NE(a.get(), b.get());
  a->uses = 7;  // the pool neither resets nor clears
  Counted* raw = a.get();
  pool.Put(std::move(a));
  pool.Put(nullptr);  // ignored
  auto c = pool.Get();
  EXPECT_EQ(c.get(), raw);
  EXPECT_EQ(c->uses, 7);
  EXPECT_EQ(made, 2);
  auto d = pool.Get();  // the null was not pooled: a new object
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(made, 3);
}

// An object given back on one thread is found by a Get on another before anything new is made.
TEST(ObjectPool, GetFindsObjectsPutByOtherThreads) {
  std::atomic<int> made{0};
  ObjectPool<Counted> pool([&made] {
    ++made;
    return std::make_unique<Counted>();
  });
  std::set<Counted*> given;
  {
    std::vector<std::unique_ptr<Counted>> objs;
    for (int i = 0; i < 4; ++i) objs.push_back(pool.Get());
    for (auto& o : objs) given.insert(o.get());
    std::jthread putter([&] {
      for (auto& o : objs) pool.Put(std::move(o));
    });
  }
  std::set<Counted*> taken;
  std::jthread getter([&] {
    for (int i = 0; i < 4; ++i) taken.insert(pool.Get().release());
  });
  getter.join();
  EXPECT_EQ(taken, given);
  EXPECT_EQ(made.load(), 4);
  for (Counted* p : taken) delete p;
}

TEST(ObjectPool, ConcurrentGetAndPut) {
  std::atomic<int> made{0};
  ObjectPool<Counted> pool([&made] {
    ++made;
    return std::make_unique<Counted>();
  });
  constexpr int kThreads = 16;
  std::atomic<int> shared{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto o = pool.Get();
          o->uses++;  // a data race here would show under the sanitizers if two threads held one object
          shared++;
          pool.Put(std::move(o));
        }
      });
    }
  }
  EXPECT_EQ(shared.load(), kThreads * 2000);
  // Every object comes back: their use counts add up to every Get that was made.
  int total = 0;
  std::vector<std::unique_ptr<Counted>> all;
  for (int i = 0; i < made.load(); ++i) all.push_back(pool.Get());
  for (auto& o : all) total += o->uses;
  EXPECT_EQ(total, kThreads * 2000);
}

}  // namespace
}  // namespace base

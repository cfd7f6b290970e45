// Connection pool check-out and check-in, uncontended on one thread and with 64 threads on a pool of 16,
// against the least a pool can do in the same run (a mutex-guarded stack of the same connections, and the same
// with the pool's first-come-first-served hand-over to waiters); and a
// ping through the pool from one thread and from 32 against one in-process quarnsim over loopback.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "../common/quarnsim_server.h"
#include "quarn-driver/driver/topology/pool.h"
#include "testing/support/pooledserver/pooled_server.h"

namespace {

using namespace quarn;
using namespace quarn::driver;

constexpr uint64_t kPoolSize = 16;

// A ready pool of kPoolSize plain loopback connections (no handshake), all made before timing starts.
std::shared_ptr<topology::pool> WarmPool() {
  topology::poolConfig cfg;
  cfg.Address = kelvane::bench::BenchSim().address();
  cfg.MaxPoolSize = kPoolSize;
  auto p = topology::pool::newPool(cfg, {});
  if (!p->ready().ok()) std::abort();
  std::vector<std::shared_ptr<topology::connection>> held;
  for (uint64_t i = 0; i < kPoolSize; ++i) {
    auto c = p->checkOut(base::Context::Background());
    if (!c.ok()) std::abort();
    held.push_back(*c);
  }
  for (auto& c : held) (void)p->checkIn(c);
  return p;
}

topology::pool& SharedPool() {
  static std::shared_ptr<topology::pool> p = WarmPool();
  return *p;
}

void BM_PoolCheckOutCheckIn(benchmark::State& state) {
  topology::pool& p = SharedPool();
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto c = p.checkOut(ctx);
    if (!c.ok()) {
      state.SkipWithError("check-out failed");
      break;
    }
    (void)p.checkIn(std::move(*c));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolCheckOutCheckIn)->Threads(1)->Threads(64)->UseRealTime();

// The baseline: the same connections on a stack behind one mutex and a condition variable, waiting when empty.
struct MutexStack {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<topology::connection>> conns;
};

MutexStack& SharedStack() {
  static MutexStack* s = [] {
    auto* st = new MutexStack;
    topology::pool& p = SharedPool();
    for (uint64_t i = 0; i < kPoolSize; ++i) st->conns.push_back(*p.checkOut(base::Context::Background()));
    return st;
  }();
  return *s;
}

void BM_MutexStackBaseline(benchmark::State& state) {
  MutexStack& s = SharedStack();
  for (auto _ : state) {
    std::shared_ptr<topology::connection> c;
    {
      std::unique_lock l(s.mu);
      s.cv.wait(l, [&] { return !s.conns.empty(); });
      c = std::move(s.conns.back());
      s.conns.pop_back();
    }
    benchmark::DoNotOptimize(c.get());
    {
      std::lock_guard l(s.mu);
      s.conns.push_back(std::move(c));
    }
    s.cv.notify_one();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexStackBaseline)->Threads(1)->Threads(64)->UseRealTime();

// The second baseline keeps the pool's fairness: a check-in hands its item straight to the oldest waiter, as
// the pool does, so a waiter sleeps and is woken for every hand-over. Items are plain tokens.
struct FairStack {
  struct Waiter {
    std::condition_variable cv;
    std::shared_ptr<int> got;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<int>> items;
  std::deque<Waiter*> waiters;
};

FairStack& SharedFairStack() {
  static FairStack* s = [] {
    auto* st = new FairStack;
    for (uint64_t i = 0; i < kPoolSize; ++i) st->items.push_back(std::make_shared<int>(0));
    return st;
  }();
  return *s;
}

void BM_FairHandOffBaseline(benchmark::State& state) {
  FairStack& s = SharedFairStack();
  for (auto _ : state) {
    std::shared_ptr<int> item;
    {
      std::unique_lock l(s.mu);
      if (!s.items.empty()) {
        item = std::move(s.items.back());
        s.items.pop_back();
      } else {
        FairStack::Waiter w;
        s.waiters.push_back(&w);
        w.cv.wait(l, [&] { return w.got != nullptr; });
        item = std::move(w.got);
      }
    }
    benchmark::DoNotOptimize(item.get());
    std::unique_lock l(s.mu);
    if (!s.waiters.empty()) {
      FairStack::Waiter* w = s.waiters.front();
      s.waiters.pop_front();
      w->got = std::move(item);
      w->cv.notify_one();
    } else {
      s.items.push_back(std::move(item));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FairHandOffBaseline)->Threads(1)->Threads(64)->UseRealTime();

std::shared_ptr<driver::testing::PooledServer> PingServer() {
  static std::shared_ptr<driver::testing::PooledServer> s = [] {
    topology::poolConfig cfg;
    cfg.MaxPoolSize = 32;
    return driver::testing::NewPooledServer(kelvane::bench::BenchSim().address(), cfg);
  }();
  return s;
}

void BM_PooledPing(benchmark::State& state) {
  Operation op = driver::testing::PingOperation(PingServer());
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    if (!op.Execute(ctx).ok()) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledPing)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

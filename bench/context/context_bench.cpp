// Cancelling a context with many children. The baseline is deriving the same children without cancelling
// them, so the reported ratio is the cost of cancellation itself against the cost of setting the tree up.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/context.h"

namespace {

// Keeps just the context of each pair and drops the child's own cancel function, so the benchmarks
// end the children through the parent.
std::vector<base::Context> deriveChildren(const base::Context& parent, int n) {
  std::vector<base::Context> children;
  children.reserve(n);
  for (int i = 0; i < n; ++i) children.push_back(base::WithCancel(parent).ctx);
  return children;
}

// The timed loop also covers freeing the children and the parent, as it does in
// BM_DeriveAndCancelChildren, so that cost is on both sides of the ratio.
void BM_DeriveChildren(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    std::vector<base::Context> children = deriveChildren(parent, n);
    benchmark::DoNotOptimize(children.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DeriveChildren)->Arg(10000);

void BM_DeriveAndCancelChildren(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    std::vector<base::Context> children = deriveChildren(parent, n);
    cancel();
    // Looks at the last child right after cancel() returns, so cancellation must have reached it
    // by then. n must be at least 1, since back() needs an element.
    if (!children.back().IsDone()) state.SkipWithError("child not cancelled");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DeriveAndCancelChildren)->Arg(10000);

// Only the cancel call is timed.
void BM_CancelOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool withCallbacks = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    std::vector<base::Context> children;
    std::vector<base::CancelRegistration> regs;
    children.reserve(n);
    int fired = 0;
    for (int i = 0; i < n; ++i) {
      children.push_back(base::WithCancel(parent).ctx);
      if (withCallbacks) regs.push_back(children.back().OnCancel([&fired] { ++fired; }));
    }
    state.ResumeTiming();
    cancel();
    state.PauseTiming();
    // Emptied while the clock is stopped; left to the end of the scope, freeing 10,000 children
    // would count as cancellation time.
    children.clear();
    regs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// The second argument switches callbacks: {10000, 0} cancels bare children, {10000, 1} also runs
// one callback per child.
BENCHMARK(BM_CancelOnly)->Args({10000, 0})->Args({10000, 1});

}  // namespace

BENCHMARK_MAIN();

// A disabled log call must not allocate. Global operator new is replaced in this test binary so that
// allocations can be counted while a flag is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"

namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;
}  // namespace

// Out of line: inlined into a caller, the malloc and free inside would meet a plain new or delete there, and
// the optimiser would take the pair for a mismatched allocation.
[[gnu::noinline]] void* operator new(size_t n) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kelvane::logger {
namespace {

struct AllocPart : LogObject {
  void MarshalLogObject(Event& e) const override { e.Int("p", 1); }
};

template <typename F>
size_t CountAllocations(F&& f) {
  tAllocations = 0;
  tCounting = true;
  f();
  tCounting = false;
  return tAllocations;
}

TEST(LoggerAllocations, DisabledLevelAllocatesNothing) {
  auto w = std::make_shared<MemoryWriter>();
  Logger log = NewLogger(w, Level::kInfo).WithComponent("c");
  AllocPart part;
  base::Error err = labelederror::New("e");
  std::vector<std::string> strs{"a", "b"};
  size_t n = CountAllocations([&] {
    log.Debug()
        .Str("key", "value")
        .Int("n", 42)
        .Float64("f", 1.5)
        .Collection("coll")
        .Strs("s", strs)
        .Partition(part)
        .Any("any", 7)
        .Stack()
        .Err(err)
        .Msgf("formatted {} {}", 1, "two");
    log.Trace().Msg("nothing");
  });
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(w->Lines().empty());
}

TEST(LoggerAllocations, CounterSeesAllocationsOfEnabledLines) {
  // Proves the counter works: an enabled line must at least build its error text.
  auto w = std::make_shared<MemoryWriter>();
  Logger log = NewLogger(w, Level::kInfo);
  base::Error err = base::NewError("e");
  size_t n = CountAllocations([&] { log.Info().Err(err).Msg("x"); });
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace kelvane::logger

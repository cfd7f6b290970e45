#pragma once
// Watches what the calling thread allocates. This header replaces the global operator new and delete of the
// binary it is compiled into: include it in exactly one file of a test binary, and keep that file out of the
// ThreadSanitizer build (NOT_UNDER_TSAN), which provides operator new itself.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace base::testing {

// What the calling thread allocated with operator new while WatchAllocations ran.
struct Allocations {
  size_t count = 0;
  size_t largest = 0;  // the size of the largest one, in bytes
};

namespace alloc_watch_detail {
inline thread_local bool watching = false;
inline thread_local Allocations seen;
}  // namespace alloc_watch_detail

template <typename F>
Allocations WatchAllocations(F&& f) {
  alloc_watch_detail::seen = {};
  alloc_watch_detail::watching = true;
  f();
  alloc_watch_detail::watching = false;
  return alloc_watch_detail::seen;
}

}  // namespace base::testing

// Out of line: inlined into a caller, the malloc and free inside would meet a plain new or delete there, and
// the optimiser would take the pair for a mismatched allocation.
[[gnu::noinline]] void* operator new(size_t n) {
  if (base::testing::alloc_watch_detail::watching) {
    base::testing::Allocations& seen = base::testing::alloc_watch_detail::seen;
    ++seen.count;
    if (n > seen.largest) seen.largest = n;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

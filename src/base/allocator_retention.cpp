#include "base/allocator_retention.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace base {

namespace {

// Blocks from this size on are mapped on their own; an arena keeps at most this much free at its top.
constexpr int kMappedBlockThreshold = 1 << 20;
constexpr int kArenaTopKept = 8 << 20;

}  // namespace

void LimitAllocatorRetention() {
#if defined(__GLIBC__)
  static const bool once = [] {
    // The default is eight arenas per core; one per core serves the process's threads and keeps far less.
    (void)mallopt(M_ARENA_MAX, static_cast<int>(std::max(2U, std::thread::hardware_concurrency())));
    // Setting either threshold also stops the allocator from raising them as it goes.
    (void)mallopt(M_MMAP_THRESHOLD, kMappedBlockThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, kArenaTopKept);
    return true;
  }();
  (void)once;
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace base

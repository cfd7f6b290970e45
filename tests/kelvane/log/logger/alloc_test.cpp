// A disabled log call must not allocate.
#include <gtest/gtest.h>

#include <utility>

#include "base/alloc_watch.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::logger {
namespace {

struct AllocPart : LogObject {
  void MarshalLogObject(Event& e) const override { e.Int("p", 1); }
};

// Runs f under the allocation watcher and returns how many allocations it saw.
template <typename F>
size_t CountAllocations(F&& f) {
  return base::testing::WatchAllocations(std::forward<F>(f)).count;
}

TEST(LoggerAllocations, DisabledLevelAllocatesNothing) {
  auto w = std::make_shared<MemoryWriter>();
  Logger log = NewLogger(w, Level::kInfo).WithComponent("c");
  // The arguments are built before counting starts, because making the error and the strings can
  // allocate by itself.
  AllocPart part;
  base::Error err = labelederror::New("e");
  std::vector<std::string> strs{"a", "b"};
  // Debug and Trace lie below the logger's info level. The chain goes through many field kinds,
  // the stack and a formatted message, so any of them that did work before checking the level
  // would show in the count.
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
  // Only more than zero is required, since the exact number depends on the libraries.
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace kelvane::logger

#include "base/process_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace base {
namespace {

// main's group is the current one while it lives; leaving it cancels and joins the long-lived routines, which
// run until then.
TEST(ProcessGroup, OwnerIsCurrentAndJoinsItsRoutinesWhenItEnds) {
  ProcessGroup& before = ProcessGroup::Current();
  std::atomic<bool> ended{false};
  {
    ProcessGroup owned;
    EXPECT_EQ(&ProcessGroup::Current(), &owned);
    owned.Go([&]() -> Error {
      owned.Ctx().WaitDone();
      ended = true;
      return nullptr;
    });
    EXPECT_FALSE(owned.Ctx().IsDone());
  }
  EXPECT_TRUE(ended.load());  // joined, not left running
  EXPECT_EQ(&ProcessGroup::Current(), &before);
}

TEST(ProcessGroup, ShutdownReturnsTheFirstRoutineError) {
  ProcessGroup owned;
  Error boom = NewError("boom");
  owned.Go([&] { return boom; });
  EXPECT_EQ(owned.Shutdown(), boom);
}

}  // namespace
}  // namespace base

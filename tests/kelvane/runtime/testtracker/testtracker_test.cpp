/*
 * Checks the tracker's free functions: Track appends a value's text form to a field's list, and
 * Get, GetLast and GetCount read that list back. The cases cover values of several types, a field
 * with no entries, a null tracker, and four threads tracking into one field.
 */
#include "kelvane/runtime/testtracker/testtracker.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvane::testtracker {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(TestTracker, RecordsTextFormsPerField) {
  TestTracker t;
  Track(&t, Field::State, "RUNNING");
  Track(&t, Field::State, std::string("COMMITTING"));
  // Named has no conversion to std::string, so the "named" expected below has to come from its
  // String() method.
  Track(&t, Field::Phase, Named{});
  Track(&t, Field::UpdateGlobalStateReplicatorListAndMap, 42);
  EXPECT_EQ(Get(&t, Field::State), (std::vector<std::string>{"RUNNING", "COMMITTING"}));
  EXPECT_EQ(GetLast(&t, Field::State), "COMMITTING");
  EXPECT_EQ(GetCount(&t, Field::State), 2u);
  EXPECT_EQ(GetLast(&t, Field::Phase), "named");
  EXPECT_EQ(GetLast(&t, Field::UpdateGlobalStateReplicatorListAndMap), "42");
  // A field with no entries.
  EXPECT_EQ(GetLast(&t, Field::DirectionMapping), "");
  EXPECT_EQ(GetCount(&t, Field::DirectionMapping), 0u);
  EXPECT_TRUE(Get(&t, Field::DirectionMapping).empty());
}

TEST(TestTracker, AbsentTrackerDoesNothing) {
  TestTracker* none = nullptr;
  Track(none, Field::State, "RUNNING");
  EXPECT_TRUE(Get(none, Field::State).empty());
  EXPECT_EQ(GetLast(none, Field::State), "");
  EXPECT_EQ(GetCount(none, Field::State), 0u);
}

TEST(TestTracker, ConcurrentTrackingKeepsEveryValue) {
  TestTracker t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 250; ++j) Track(&t, Field::Phase, j);
    });
  // Joined before counting: 4 threads of 250 values give 1000 once they have finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(GetCount(&t, Field::Phase), 1000u);
}

}  // namespace
}  // namespace kelvane::testtracker

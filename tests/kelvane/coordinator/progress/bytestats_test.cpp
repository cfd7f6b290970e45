// The copy totals of the partitions an instance owns, as the progress report and the usage events read them
// while the runners replace the list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelvane/access/access_fixture.h"
#include "kelvane/coordinator/owned_partitions/owned_partitions.h"
#include "tests/kelvane/coordinator/progress/partition_maker.h"

namespace kelvane {
namespace {

using copy::partitions::PartitionPtr;
using progresstest::AddCopied;
using progresstest::MakePartition;
using progresstest::MarkDone;

class ByteStatsTest : public ::testing::Test {
 protected:
  access::testing::LoggedCtx lc;
  coordinator::owned_partitions::OwnedPartitions owned;
};

using Pair = std::pair<int64_t, int64_t>;

TEST_F(ByteStatsTest, TotalsFollowTheOwnedList) {
  // Nothing owned yet: a total of one byte, so that a share of it is never a division by zero.
  EXPECT_EQ(owned.ByteStats(), Pair(1, 0));
  EXPECT_EQ(owned.TotalAndCopiedColls(), Pair(0, 0));

  const opcontext::C ctx = lc.Make();
  PartitionPtr a1 = MakePartition(ctx, "a", 1, 100);
  PartitionPtr a2 = MakePartition(ctx, "a", 2, 300);
  PartitionPtr b1 = MakePartition(ctx, "b", 1, 50);
  AddCopied(a1, 100);
  AddCopied(a2, 120);
  AddCopied(b1, 50);
  MarkDone(a1);
  MarkDone(b1);
  owned.Set({a1, a2, b1});
  EXPECT_EQ(owned.ByteStats(), Pair(450, 270));
  EXPECT_EQ(owned.TotalAndCopiedColls(), Pair(2, 1));

  // The counters are read through the shared partitions, not copied when the list was set.
  AddCopied(a2, 180);
  MarkDone(a2);
  EXPECT_EQ(owned.ByteStats(), Pair(450, 450));
  EXPECT_EQ(owned.TotalAndCopiedColls(), Pair(2, 2));

  // A list is replaced whole, and an empty one counts as none owned.
  owned.Set({b1});
  EXPECT_EQ(owned.ByteStats(), Pair(50, 50));
  owned.Set({});
  EXPECT_EQ(owned.ByteStats(), Pair(1, 0));
  EXPECT_EQ(owned.TotalAndCopiedColls(), Pair(0, 0));
}

TEST_F(ByteStatsTest, ReadersRunBesideAReplacingRunner) {
  const opcontext::C ctx = lc.Make();
  std::vector<std::vector<PartitionPtr>> lists;
  for (int i = 0; i < 4; ++i) lists.push_back({MakePartition(ctx, "a", i, 10 * (i + 1))});
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    for (int round = 0; round < 2000; ++round) owned.Set(lists[round % lists.size()]);
    stop = true;
  });
  std::vector<int64_t> seen;
  while (!stop.load()) {
    auto [total, copied] = owned.ByteStats();
    EXPECT_EQ(copied, 0);
    seen.push_back(total);
    (void)owned.TotalAndCopiedColls();
  }
  runner.join();
  // Every reading is one whole list: 1 (none yet) or one partition's estimate.
  for (int64_t t : seen) EXPECT_TRUE(t == 1 || t == 10 || t == 20 || t == 30 || t == 40) << t;
}

}  // namespace
}  // namespace kelvane

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::internal::csot {
namespace {

using std::chrono::seconds;

TEST(Csot, MakeTimeoutContext) {
  base::FakeClock clock;
  base::Context root = base::Context::Background(clock);
  EXPECT_FALSE(IsTimeoutContext(root));

  // A zero timeout marks without a deadline.
  MadeTimeoutContext zero = MakeTimeoutContext(root, std::chrono::nanoseconds(0));
  EXPECT_TRUE(IsTimeoutContext(zero.ctx));
  EXPECT_FALSE(zero.ctx.Deadline());
  zero.cancel();
  EXPECT_FALSE(zero.ctx.IsDone());

  // A timeout gives a deadline that far from now.
  MadeTimeoutContext timed = MakeTimeoutContext(root, seconds(5));
  ASSERT_TRUE(timed.ctx.Deadline());
  EXPECT_EQ(*timed.ctx.Deadline(), clock.Now() + seconds(5));
  EXPECT_TRUE(IsTimeoutContext(timed.ctx));
  timed.cancel();
  EXPECT_TRUE(timed.ctx.IsDone());

  // An existing deadline is kept, even when the timeout is shorter.
  base::CancelableContext withDeadline = base::WithTimeout(root, seconds(60));
  MadeTimeoutContext kept = MakeTimeoutContext(withDeadline.ctx, seconds(1));
  EXPECT_EQ(kept.ctx.Deadline(), withDeadline.ctx.Deadline());
  EXPECT_TRUE(IsTimeoutContext(kept.ctx));
  withDeadline.cancel();

  // Children of a marked context are marked.
  base::CancelableContext child = base::WithCancel(zero.ctx);
  EXPECT_TRUE(IsTimeoutContext(child.ctx));
  child.cancel();
}

TEST(Csot, ZeroRTTMonitor) {
  ZeroRTTMonitor m;
  const driver::RTTMonitor& r = m;
  EXPECT_EQ(r.EWMA().count(), 0);
  EXPECT_EQ(r.Min().count(), 0);
  EXPECT_EQ(r.P90().count(), 0);
  EXPECT_EQ(r.Stats(), "");
}

}  // namespace
}  // namespace quarn::internal::csot

// The queue from the dispatcher to a processor: order, runs taken at once, a receiver not woken for each
// message (nor before a batch's worth is queued) that still never sleeps beside a full queue, closing and the
// end of a context.
#include "kelvane/replay/pipeline/processor_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "base/thread.h"

namespace kelvane::replay::testing {
namespace {

using pipeline::ProcessorChan;
using pipeline::FlushEventsAndReleaseBatchBoundary;
using Msg = ProcessorChan::Message;

Msg flush(int64_t key) { return FlushEventsAndReleaseBatchBoundary{key}; }

int64_t keyOf(const Msg& m) { return *std::get<FlushEventsAndReleaseBatchBoundary>(m).CheckpointBoundaryKey; }

std::vector<int64_t> keysOf(const std::deque<Msg>& msgs) {
  std::vector<int64_t> out;
  for (const Msg& m : msgs) out.push_back(keyOf(m));
  return out;
}

TEST(ProcessorQueueTest, TakeAllMovesEveryQueuedMessageInOrderAfterThoseAlreadyTaken) {
  ProcessorChan ch(10);
  std::deque<Msg> taken;
  EXPECT_EQ(ch.TakeAll(taken), 0u);
  EXPECT_TRUE(taken.empty());
  ASSERT_TRUE(ch.Send(base::Context::Background(), flush(1)).ok());
  ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(2)).ok());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TakeAll(taken), 2u);
  EXPECT_EQ(ch.Len(), 0u);
  ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(3)).ok());
  ASSERT_TRUE(ch.Send(base::Context::Background(), flush(4)).ok());
  // Appended behind what the receiver still holds.
  EXPECT_EQ(ch.TakeAll(taken), 2u);
  EXPECT_EQ(keysOf(taken), (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(ch.Send(base::Context::Background(), flush(5)).ok());
  auto r = ch.Recv(base::Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(keyOf(*r), 5);
}

TEST(ProcessorQueueTest, ClosedQueueRefusesSendsAndIsDrainedBeforeItReportsClosed) {
  ProcessorChan ch(4);
  ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(1)).ok());
  ASSERT_TRUE(ch.Send(base::Context::Background(), flush(2)).ok());
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.IsClosed());
  for (bool deferred : {false, true}) {
    base::Status s = deferred ? ch.SendDeferWake(base::Context::Background(), flush(3))
                              : ch.Send(base::Context::Background(), flush(3));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(base::Is(s.error(), base::ChanClosed()));
  }
  auto first = ch.Recv(base::Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(keyOf(*first), 1);
  std::deque<Msg> taken;
  ASSERT_TRUE(ch.WaitAndTakeAll(base::Context::Background(), taken).ok());
  EXPECT_EQ(keysOf(taken), std::vector<int64_t>{2});
  base::Status s = ch.WaitAndTakeAll(base::Context::Background(), taken);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ChanClosed()));
  auto r = ch.Recv(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ChanClosed()));
}

// A sender that finds the queue full wakes the receiver before it waits: otherwise a receiver asleep beside
// messages it was never told about would leave both waiting for ever.
TEST(ProcessorQueueTest, DeferredSendsIntoAFullQueueWakeTheSleepingReceiver) {
  ProcessorChan ch(2);
  constexpr int64_t kMessages = 50;
  std::vector<int64_t> got;
  base::Thread receiver("test-recv", [&] {
    std::deque<Msg> taken;
    while (static_cast<int64_t>(got.size()) < kMessages) {
      if (!ch.WaitAndTakeAll(base::Context::Background(), taken).ok()) return;
      for (const Msg& m : taken) got.push_back(keyOf(m));
      taken.clear();
    }
  });
  for (int64_t i = 0; i < kMessages; ++i) ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(i)).ok());
  // Whatever is left below the capacity needs the explicit wake.
  ch.WakeReceiver();
  receiver.Join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int64_t i = 0; i < kMessages; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(ProcessorQueueTest, WakeReceiverEndsTheWaitForDeferredMessages) {
  ProcessorChan ch(10);
  std::atomic<bool> waiting{false};
  std::deque<Msg> taken;
  base::Status result;
  base::Thread receiver("test-recv", [&] {
    waiting = true;
    result = ch.WaitAndTakeAll(base::Context::Background(), taken);
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(7)).ok());
  ch.WakeReceiver();
  receiver.Join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(keysOf(taken), std::vector<int64_t>{7});
}

// A receiver that waits for a batch's worth is not woken for fewer deferred messages (it would take them and go
// back to sleep: a wake-up per event), but is for enough of them, for a message sent with Send, for a full queue
// (a sender may be waiting for room) and for the close (its last messages).
TEST(ProcessorQueueTest, AReceiverWaitingForABatchIsWokenOnlyWhenItCanBeFilledOrAMessageMustNotWait) {
  struct wantCase {
    std::string name;
    size_t capacity;
    int deferred;  // messages queued with SendDeferWake, then WakeReceiver
    bool send;     // then one more with Send
    bool close;    // then the queue is closed
    bool woken;    // the receiver took the messages before its context was cancelled
  };
  const std::vector<wantCase> cases = {
      {"fewer than wanted", 100, 4, false, false, false},
      {"as many as wanted", 100, 5, false, false, true},
      {"more than wanted", 100, 7, false, false, true},
      {"fewer, then one sent with Send", 100, 2, true, false, true},
      {"a full queue smaller than wanted", 3, 3, false, false, true},
      {"fewer, then the close", 100, 2, false, true, true},
  };
  for (const wantCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorChan ch(c.capacity);
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    std::deque<Msg> taken;
    base::Status result;
    base::Thread receiver("test-recv", [&] { result = ch.WaitAndTakeAll(ctx.ctx, taken, 5); });
    // Asleep before anything is queued: what wakes it is what the case sends.
    while (!ch.ReceiverWaiting()) std::this_thread::yield();
    int64_t key = 0;
    for (int i = 0; i < c.deferred; ++i) ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(++key)).ok());
    ch.WakeReceiver();
    if (c.send) {
      ASSERT_TRUE(ch.Send(base::Context::Background(), flush(++key)).ok());
    }
    if (c.close) ch.Close();
    if (!c.woken) {
      // Still asleep: only the end of its context ends the wait, and nothing was taken.
      ctx.cancel();
      receiver.Join();
      ASSERT_FALSE(result.ok());
      EXPECT_FALSE(base::Is(result.error(), base::ChanClosed()));
      EXPECT_TRUE(taken.empty());
      EXPECT_EQ(ch.Len(), static_cast<size_t>(key));
      continue;
    }
    receiver.Join();
    ASSERT_TRUE(result.ok()) << result.error().Message();
    // A receiver that looks again while the sender is still queueing may take the wanted count before the rest
    // arrives; the rest stays queued, in order.
    if (!c.send && !c.close) {
      EXPECT_GE(taken.size(), std::min<size_t>(5, c.capacity));
    }
    ch.TakeAll(taken);
    std::vector<int64_t> want(static_cast<size_t>(key));
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(keysOf(taken), want);
    ctx.cancel();
  }
}

// A message sent with Send wakes the receiver once: after it is taken, deferred messages below the wanted count
// leave the receiver asleep again.
TEST(ProcessorQueueTest, TakingTheMessagesEndsTheWakeOfASend) {
  ProcessorChan ch(100);
  std::deque<Msg> taken;
  ASSERT_TRUE(ch.Send(base::Context::Background(), flush(1)).ok());
  ASSERT_TRUE(ch.WaitAndTakeAll(base::Context::Background(), taken, 5).ok());
  EXPECT_EQ(keysOf(taken), std::vector<int64_t>{1});
  taken.clear();
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  base::Status result;
  base::Thread receiver("test-recv", [&] { result = ch.WaitAndTakeAll(ctx.ctx, taken, 5); });
  while (!ch.ReceiverWaiting()) std::this_thread::yield();
  ASSERT_TRUE(ch.SendDeferWake(base::Context::Background(), flush(2)).ok());
  ch.WakeReceiver();
  ctx.cancel();
  receiver.Join();
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ProcessorQueueTest, WaitsEndWithTheContextOrTheClose) {
  struct waitCase {
    std::string name;
    bool sender;  // else the receiver waits (on an empty queue)
    bool cancel;  // else the queue is closed
  };
  const std::vector<waitCase> cases = {
      {"receiver, context ends", false, true},
      {"receiver, queue closed", false, false},
      {"sender on a full queue, context ends", true, true},
      {"sender on a full queue, queue closed", true, false},
  };
  for (const waitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorChan ch(1);
    if (c.sender) {
      ASSERT_TRUE(ch.Send(base::Context::Background(), flush(1)).ok());
    }
    base::CancelableContext ctx = base::WithCancel(base::Context::Background());
    std::atomic<bool> started{false};
    base::Status result;
    base::Thread waiter("test-wait", [&] {
      started = true;
      if (c.sender) {
        result = ch.SendDeferWake(ctx.ctx, flush(2));
      } else {
        std::deque<Msg> taken;
        result = ch.WaitAndTakeAll(ctx.ctx, taken);
      }
    });
    while (!started) std::this_thread::yield();
    if (c.cancel) {
      ctx.cancel();
    } else {
      ch.Close();
    }
    waiter.Join();
    ASSERT_FALSE(result.ok());
    if (c.cancel) {
      EXPECT_FALSE(base::Is(result.error(), base::ChanClosed())) << result.error().Message();
    } else {
      EXPECT_TRUE(base::Is(result.error(), base::ChanClosed())) << result.error().Message();
    }
    // A refused message was not queued.
    EXPECT_EQ(ch.Len(), c.sender ? 1u : 0u);
    ctx.cancel();
  }
}

}  // namespace
}  // namespace kelvane::replay::testing

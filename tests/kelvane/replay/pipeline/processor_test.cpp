// The processor: batches of up to 50 CRUD events, other events alone, flushes on the timer (an injected clock;
// small batches held while events still arrive), on a checkpoint's flush message, on a closed queue and on
// cancellation; the memory limiter's bound.
#include "kelvane/replay/pipeline/processor.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/thread.h"
#include "tests/kelvane/replay/replay_fixture.h"

namespace kelvane::replay::testing {
namespace {

using pipeline::ApplyEvent;
using pipeline::FlushEventsAndReleaseBatchBoundary;

ApplyEvent event(std::string_view op, int n) {
  return ApplyEvent{Ev(fmt::format(R"({{"operationType": "{}", "n": {}}})", op, n)), std::nullopt};
}

std::vector<int> numbers(const std::vector<quarn::bson::Raw>& evs) {
  std::vector<int> out;
  for (const auto& e : evs) out.push_back(e.Lookup("n").Int32());
  return out;
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lc.root = base::Context::Background(clock);
    ch = std::make_shared<pipeline::ProcessorChan>(1000);
    proc = std::make_unique<pipeline::ChangeEventProcessor>(stats, ch, 2, applier, barriers, limiter,
                                                       pipeline::kMaxCrudEventBufferSize, std::chrono::milliseconds(100));
  }
  // Sends an event whose bytes were taken from the limiter, as the reader does.
  void send(ApplyEvent e) {
    ASSERT_FALSE(limiter->IncrementCounter(lc.Make(), static_cast<int64_t>(e.Event.size())));
    ASSERT_TRUE(ch->Send(base::Context::Background(), std::move(e)).ok());
  }
  // Runs the processor until its queue is closed, on a thread of its own.
  void start(const klcontext::C& ctx) {
    runner = std::make_unique<base::Thread>("test-proc", [this, ctx] { result = proc->Run(ctx); });
  }
  labelederror::LabeledError finish() {
    runner->Join();
    return result;
  }
  // Waits until the running processor has handled everything queued and sleeps again: until its next tick
  // when it holds events (its timer is pending), or on its empty queue after it applied a batch.
  void settle() {
    while (ch->Len() > 0 || !ch->ReceiverWaiting() || (clock.PendingTimers() == 0 && batches() == seenBatches)) {
      std::this_thread::yield();
    }
    seenBatches = batches();
  }
  // Moves the clock to the processor's next tick and waits until it has handled it.
  void tick() {
    clock.Advance(std::chrono::milliseconds(100));
    settle();
  }
  size_t batches() const { return applier->Calls().size(); }
  size_t seenBatches = 0;

  base::FakeClock clock;
  access::testing::LoggedCtx lc;
  std::shared_ptr<CountingStats> stats = std::make_shared<CountingStats>();
  std::shared_ptr<RecordingApplier> applier = std::make_shared<RecordingApplier>("Change Event Applier 2 (CRUD)");
  std::shared_ptr<pipeline::BarrierMap> barriers = std::make_shared<pipeline::BarrierMap>();
  std::shared_ptr<pipeline::CEAMemoryLimiter> limiter = std::make_shared<pipeline::CEAMemoryLimiter>(1 << 20);
  std::shared_ptr<pipeline::ProcessorChan> ch;
  std::unique_ptr<pipeline::ChangeEventProcessor> proc;
  std::unique_ptr<base::Thread> runner;
  labelederror::LabeledError result;
};

TEST_F(ProcessorTest, BatchesOfFiftyThenTheRestWhenTheQueueCloses) {
  for (int i = 0; i < 53; ++i) send(event(i % 2 ? "update" : "insert", i));
  ch->Close();
  ASSERT_FALSE(proc->Run(lc.Make()));
  auto calls = applier->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "batch");
  EXPECT_EQ(calls[0].events.size(), 50u);
  EXPECT_EQ(calls[1].events.size(), 3u);
  std::vector<int> want(53);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(numbers(applier->Applied()), want);
  EXPECT_EQ(stats->applied.load(), 53u);
  EXPECT_EQ(limiter->BytesInUse(), 0);
}

TEST_F(ProcessorTest, OtherEventsRunAloneAfterTheBufferAndCreatesFlushIt) {
  for (int i = 0; i < 10; ++i) send(event("update", i));
  send(event("create", 10));
  send(event("delete", 11));
  send(event("drop", 12));
  ch->Close();
  ASSERT_FALSE(proc->Run(lc.Make()));
  auto calls = applier->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].kind, "batch");
  EXPECT_EQ(calls[0].events.size(), 10u);
  EXPECT_EQ(calls[1].kind, "single");
  EXPECT_EQ(numbers(calls[1].events), std::vector<int>{10});
  // The delete waits in the buffer while the drop runs alone, then goes with the final flush.
  EXPECT_EQ(calls[2].kind, "single");
  EXPECT_EQ(numbers(calls[2].events), std::vector<int>{12});
  EXPECT_EQ(calls[3].kind, "batch");
  EXPECT_EQ(numbers(calls[3].events), std::vector<int>{11});
  EXPECT_EQ(stats->applied.load(), 13u);
}

TEST_F(ProcessorTest, TheTimerFlushesABufferThatIsNotFullOnceEventsStop) {
  start(lc.Make());
  for (int i = 0; i < 49; ++i) send(event("insert", i));
  settle();
  tick();
  tick();
  EXPECT_EQ(batches(), 0u);
  tick();  // three periods without a new event
  ASSERT_EQ(batches(), 1u);
  EXPECT_EQ(applier->Calls()[0].events.size(), 49u);
  ch->Close();
  ASSERT_FALSE(finish());
  EXPECT_EQ(stats->applied.load(), 49u);
}

// At a few events per flush period a batch would cost a whole destination transaction for one or two events:
// the timer holds a batch while events still arrive, and applies it once none has come for three periods, or
// once its first event has waited ten periods.
TEST_F(ProcessorTest, TheTimerHoldsABatchWhileEventsArriveUntilTheyStopOrItWaitedTenPeriods) {
  start(lc.Make());
  int n = 0;
  send(event("insert", n++));
  settle();
  tick();
  send(event("update", n++));
  settle();
  tick();
  tick();  // one period without an event is not the end of them
  EXPECT_EQ(batches(), 0u);
  tick();  // the third period since the last event: applied
  ASSERT_EQ(batches(), 1u);
  EXPECT_EQ(numbers(applier->Calls()[0].events), (std::vector<int>{0, 1}));

  // An event every other period: held for ten periods after the first, then applied with all that came.
  const int first = n;
  for (int period = 1; period <= 10; ++period) {
    if (period % 2 == 1) send(event("insert", n++));
    settle();
    tick();
    ASSERT_EQ(batches(), period < 10 ? 1u : 2u) << "period " << period;
  }
  std::vector<int> want(static_cast<size_t>(n - first));
  std::iota(want.begin(), want.end(), first);
  EXPECT_EQ(numbers(applier->Calls()[1].events), want);

  // Half a buffer waits too while events still arrive; the full buffer goes at once.
  for (int i = 0; i < 25; ++i) send(event("insert", n++));
  settle();
  tick();
  EXPECT_EQ(batches(), 2u);
  for (int i = 0; i < 25; ++i) send(event("insert", n++));
  settle();
  ASSERT_EQ(batches(), 3u);
  EXPECT_EQ(applier->Calls()[2].events.size(), 50u);
  ch->Close();
  ASSERT_FALSE(finish());
  EXPECT_EQ(stats->applied.load(), static_cast<uint64_t>(n));
  EXPECT_EQ(limiter->BytesInUse(), 0);
}

// Events queued without a wake-up while the processor sleeps on a partial batch join it at the tick, before
// the tick decides: the tick that would have ended a quiet batch finds them and holds it, and all of them go
// in one transaction, in order, instead of the partial batch now and the rest later.
TEST_F(ProcessorTest, ATickFillsTheBatchFromTheQueueBeforeItIsApplied) {
  start(lc.Make());
  for (int i = 0; i < 20; ++i) send(event("insert", i));
  settle();
  tick();
  tick();
  for (int i = 20; i < 30; ++i) {
    ApplyEvent e = event("update", i);
    ASSERT_FALSE(limiter->IncrementCounter(lc.Make(), static_cast<int64_t>(e.Event.size())));
    ASSERT_TRUE(ch->SendDeferWake(base::Context::Background(), std::move(e)).ok());
  }
  ch->WakeReceiver();  // ten more do not fill the batch: the processor sleeps on until the tick
  EXPECT_EQ(ch->Len(), 10u);
  tick();  // the third period since the twentieth event
  EXPECT_EQ(batches(), 0u);
  EXPECT_EQ(ch->Len(), 0u);
  tick();
  tick();
  tick();
  ASSERT_EQ(batches(), 1u);
  std::vector<int> want(30);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(numbers(applier->Calls()[0].events), want);
  ch->Close();
  ASSERT_FALSE(finish());
}

TEST_F(ProcessorTest, FlushMessagesApplyTheBufferThenReleaseTheBarrier) {
  auto barrier = std::make_shared<base::WeightedSemaphore>(2);
  ASSERT_TRUE(barrier->Acquire(base::Context::Background(), 2).ok());
  barriers->Store(7, barrier);
  send(event("insert", 1));
  ASSERT_TRUE(ch->Send(base::Context::Background(), FlushEventsAndReleaseBatchBoundary{7}).ok());
  // An empty buffer: no call, the unit released all the same.
  ASSERT_TRUE(ch->Send(base::Context::Background(), FlushEventsAndReleaseBatchBoundary{7}).ok());
  ch->Close();
  ASSERT_FALSE(proc->Run(lc.Make()));
  EXPECT_EQ(applier->Calls().size(), 1u);
  EXPECT_TRUE(barrier->TryAcquire(1));
  EXPECT_TRUE(barrier->TryAcquire(1));
  EXPECT_FALSE(barrier->TryAcquire(1));

  auto ch2 = std::make_shared<pipeline::ProcessorChan>(10);
  pipeline::ChangeEventProcessor p2(stats, ch2, 4, applier, barriers, limiter, 50, std::chrono::milliseconds(100));
  ASSERT_TRUE(ch2->Send(base::Context::Background(), FlushEventsAndReleaseBatchBoundary{99}).ok());
  auto err = p2.Run(lc.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "processor 4 received batch-boundary event for non-existent barrier 99");
}

TEST_F(ProcessorTest, CancellationAppliesTheBufferEventByEventAndStopsAtTheFirstError) {
  for (int i = 0; i < 3; ++i) send(event("insert", i));
  auto [ctx, cancel] = lc.Make().WithCancel();
  // The first message is applied as a batch member; cancel before the processor can flush it.
  int singles = 0;
  applier->onCall = [&](const std::string& kind, size_t) -> labelederror::LabeledError {
    if (kind == "single" && ++singles == 2) return labelederror::New("refused");
    return nullptr;
  };
  // Let the processor take all three into its buffer, then end the context.
  start(ctx);
  while (ch->Len() > 0) std::this_thread::yield();
  clock.BlockUntilPendingTimers(1);
  cancel();
  auto err = finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "failed to apply remaining buffered events upon context cancellation: Change Event Applier 2 (CRUD) failed "
            "to apply single event as part of batch: refused");
  auto calls = applier->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(numbers(calls[0].events), std::vector<int>{0});
  EXPECT_EQ(stats->applied.load(), 1u);
}

TEST_F(ProcessorTest, AFailedBatchIsReturnedAndKeepsItsBytes) {
  applier->onCall = [](const std::string&, size_t) { return labelederror::New("no"); };
  send(event("insert", 1));
  const int64_t held = limiter->BytesInUse();
  ch->Close();
  auto err = proc->Run(lc.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "failed to flush buffered events upon processor channel closing: Change Event Applier 2 (CRUD) failed to "
            "batch-apply buffered events: no");
  EXPECT_EQ(limiter->BytesInUse(), held);
  EXPECT_EQ(stats->applied.load(), 0u);
}

TEST(MemoryLimiter, BlocksAtItsBoundAndGoesOnWhenBytesComeBack) {
  access::testing::LoggedCtx lc;
  pipeline::CEAMemoryLimiter limiter(1000);
  EXPECT_EQ(pipeline::CEAMemoryLimiter::LimitForGB(4), int64_t{4294967296});
  ASSERT_FALSE(limiter.IncrementCounter(lc.Make(), 600));
  ASSERT_FALSE(limiter.IncrementCounter(lc.Make(), 400));
  EXPECT_EQ(limiter.BytesInUse(), 1000);
  labelederror::LabeledError got = labelederror::New("not yet");
  base::Thread waiter("test-limiter", [&] { got = limiter.IncrementCounter(lc.Make(), 500); });
  while (limiter.Waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(limiter.BytesInUse(), 1000);
  limiter.DecrementCounter(400);  // 400 free: still short of 500
  EXPECT_EQ(limiter.Waiting(), 1);
  limiter.DecrementCounter(600);
  waiter.Join();
  EXPECT_FALSE(got);
  EXPECT_EQ(limiter.BytesInUse(), 500);

  // A request that cannot fit waits until its context ends and takes nothing.
  auto [ctx, cancel] = lc.Make().WithCancel();
  base::Thread big("test-limiter-big", [&, c = ctx] { got = limiter.IncrementCounter(c, 2000); });
  while (limiter.Waiting() == 0) std::this_thread::yield();
  cancel();
  big.Join();
  EXPECT_TRUE(got);
  EXPECT_EQ(limiter.BytesInUse(), 500);
}

}  // namespace
}  // namespace kelvane::replay::testing

// The processor: batches of up to 50 CRUD events, other events alone, flushes on the timer (an injected clock),
// on a full buffer, on a checkpoint's flush message, on a closed queue and on cancellation; the memory limiter's
// bound.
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
  void start(const opcontext::C& ctx) {
    runner = std::make_unique<base::Thread>("test-proc", [this, ctx] { result = proc->Run(ctx); });
  }
  labelederror::LabeledError finish() {
    runner->Join();
    runner.reset();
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
  void TearDown() override {
    // A failed assertion leaves the processor running: end it before the fixture goes.
    if (!runner) return;
    ch->Close();
    runner->Join();
  }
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

// The processor sorts events by the operation type of the reader's record: a record that says otherwise than
// the bytes it travels beside shows which one is read.
TEST_F(ProcessorTest, SortsEventsByTheirRecordsOperationType) {
  ApplyEvent insert = event("insert", 1);
  insert.Event = Ev(R"({"operationType": "drop", "n": 1})");
  ApplyEvent drop = event("drop", 2);
  drop.Event = Ev(R"({"operationType": "insert", "n": 2})");
  send(std::move(insert));
  send(std::move(drop));
  // An event that did not decode is read from its bytes, which say what is wrong.
  send(ApplyEvent{Ev(R"({"operationType": 5, "n": 3})"), std::nullopt});
  ch->Close();
  auto err = proc->Run(lc.Make());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(),
            "Change Event Applier 2 (CRUD) failed to get operation type from raw event: the value stored in the "
            "'operationType' field was not a string");
  auto calls = applier->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "single");
  EXPECT_EQ(numbers(calls[0].events), std::vector<int>{2});
}

TEST_F(ProcessorTest, TheTimerAppliesABufferThatIsNotFullAtTheNextTick) {
  start(lc.Make());
  for (int i = 0; i < 49; ++i) send(event("insert", i));
  settle();
  EXPECT_EQ(batches(), 0u);
  clock.Advance(std::chrono::milliseconds(99));
  settle();
  EXPECT_EQ(batches(), 0u);
  clock.Advance(std::chrono::milliseconds(1));  // one flush period after the first of them
  settle();
  ASSERT_EQ(batches(), 1u);
  EXPECT_EQ(applier->Calls()[0].events.size(), 49u);
  EXPECT_EQ(stats->applied.load(), 49u);
  EXPECT_EQ(limiter->BytesInUse(), 0);
  ch->Close();
  ASSERT_FALSE(finish());
  EXPECT_EQ(batches(), 1u);
}

// Events that keep coming do not hold a batch back: the tick one period after a batch's first event applies
// whatever joined it since, and each later batch goes one period after its own first event.
TEST_F(ProcessorTest, EventsThatKeepComingAreAppliedAtEveryTick) {
  start(lc.Make());
  int n = 0;
  for (int period = 0; period < 4; ++period) {
    send(event("insert", n++));
    settle();
    clock.Advance(std::chrono::milliseconds(50));
    send(event("update", n++));
    settle();
    EXPECT_EQ(batches(), static_cast<size_t>(period)) << "period " << period;
    clock.Advance(std::chrono::milliseconds(50));
    settle();
    ASSERT_EQ(batches(), static_cast<size_t>(period + 1)) << "period " << period;
    EXPECT_EQ(numbers(applier->Calls().back().events), (std::vector<int>{n - 2, n - 1}));
  }
  ch->Close();
  ASSERT_FALSE(finish());
  EXPECT_EQ(stats->applied.load(), static_cast<uint64_t>(n));
}

// A full buffer is applied when its fiftieth event arrives, without the timer; the timer then starts again
// from that flush, with the next batch's first event.
TEST_F(ProcessorTest, AFullBufferGoesAtOnceAndTheTimerStartsAgainAfterIt) {
  start(lc.Make());
  send(event("insert", 0));
  settle();
  clock.Advance(std::chrono::milliseconds(60));
  for (int i = 1; i < 51; ++i) send(event("insert", i));
  settle();
  ASSERT_EQ(batches(), 1u);
  EXPECT_EQ(applier->Calls()[0].events.size(), 50u);
  // The 51st started a new buffer 60 ms into the first one's period: the first one's tick is gone with it.
  clock.Advance(std::chrono::milliseconds(40));
  settle();
  EXPECT_EQ(batches(), 1u);
  clock.Advance(std::chrono::milliseconds(60));
  settle();
  ASSERT_EQ(batches(), 2u);
  EXPECT_EQ(numbers(applier->Calls()[1].events), std::vector<int>{50});
  ch->Close();
  ASSERT_FALSE(finish());
}

// Events queued without a wake-up while the processor sleeps on a partial batch join it at the tick, before
// it is applied: one transaction for all of them, in order, instead of the partial batch now and the rest
// later. When they fill the buffer, the full batch goes and the tick applies the rest at once.
TEST_F(ProcessorTest, ATickFillsTheBatchFromTheQueueBeforeItIsApplied) {
  auto queueQuietly = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ApplyEvent e = event("update", i);
      ASSERT_FALSE(limiter->IncrementCounter(lc.Make(), static_cast<int64_t>(e.Event.size())));
      ASSERT_TRUE(ch->SendDeferWake(base::Context::Background(), std::move(e)).ok());
    }
  };
  start(lc.Make());
  for (int i = 0; i < 20; ++i) send(event("insert", i));
  settle();
  queueQuietly(20, 30);
  ch->WakeReceiver();  // ten more do not fill the batch: the processor sleeps on until the tick
  EXPECT_EQ(ch->Len(), 10u);
  tick();
  ASSERT_EQ(batches(), 1u);
  std::vector<int> want(30);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(numbers(applier->Calls()[0].events), want);

  for (int i = 30; i < 50; ++i) send(event("insert", i));
  settle();
  queueQuietly(50, 95);
  EXPECT_EQ(ch->Len(), 45u);
  tick();
  ASSERT_EQ(batches(), 3u);
  want.resize(50);
  std::iota(want.begin(), want.end(), 30);
  EXPECT_EQ(numbers(applier->Calls()[1].events), want);
  want.resize(15);
  std::iota(want.begin(), want.end(), 80);
  EXPECT_EQ(numbers(applier->Calls()[2].events), want);
  EXPECT_EQ(limiter->BytesInUse(), 0);
  ch->Close();
  ASSERT_FALSE(finish());
}

// A checkpoint relies on the order: the buffer is applied, then the barrier's unit is released. The queue
// stays open, so nothing but the flush message can apply the buffer.
TEST_F(ProcessorTest, FlushMessagesApplyTheBufferThenReleaseTheBarrier) {
  auto barrier = std::make_shared<base::WeightedSemaphore>(2);
  ASSERT_TRUE(barrier->Acquire(base::Context::Background(), 2).ok());
  barriers->Store(7, barrier);
  bool releasedBeforeTheBatch = false;
  applier->onCall = [&](const std::string&, size_t) -> labelederror::LabeledError {
    if (barrier->TryAcquire(1)) {
      releasedBeforeTheBatch = true;
      barrier->Release(1);
    }
    return nullptr;
  };
  start(lc.Make());
  for (int i = 0; i < 3; ++i) send(event("insert", i));
  settle();
  ASSERT_EQ(batches(), 0u);
  ASSERT_TRUE(ch->Send(base::Context::Background(), FlushEventsAndReleaseBatchBoundary{7}).ok());
  // Handled: the processor sleeps again, with no buffer left to time or with one it failed to apply.
  settle();
  ASSERT_EQ(batches(), 1u);
  EXPECT_EQ(numbers(applier->Calls()[0].events), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(stats->applied.load(), 3u);
  EXPECT_EQ(limiter->BytesInUse(), 0);
  EXPECT_FALSE(releasedBeforeTheBatch);
  EXPECT_TRUE(barrier->TryAcquire(1));

  // An empty buffer: no call, the unit released all the same.
  ASSERT_TRUE(ch->Send(base::Context::Background(), FlushEventsAndReleaseBatchBoundary{7}).ok());
  ASSERT_TRUE(barrier->Acquire(base::Context::Background(), 1).ok());
  EXPECT_EQ(batches(), 1u);
  ch->Close();
  ASSERT_FALSE(finish());
  EXPECT_EQ(batches(), 1u);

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

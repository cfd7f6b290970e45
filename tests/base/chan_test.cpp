/*
 * Tests the blocking hand-over types Chan, Signal and Mailbox: order, capacity, cancellation,
 * closing and wake-up. Most tests start a thread that may block, act on it from the test thread,
 * then join it before reading what it stored, so the join is what makes the plain result variables
 * readable. No test sleeps; the expected result holds whichever thread gets there first.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace base {
namespace {

const Context kBg = Context::Background();

TEST(Chan, BufferedKeepsOrderAndBound) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.Send(kBg, i).ok());
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(*ch.Recv(kBg), i);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, SendWaitsForRoomAndWakesOnCancel) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(kBg, 1).ok());
  auto [ctx, cancel] = WithCancel(kBg);
  Status sent;
  // The buffer is already full, so the send cannot succeed whether cancel() runs before or after
  // it starts to wait.
  std::thread sender([&, ctx = ctx] { sent = ch.Send(ctx, 2); });
  cancel();
  sender.join();
  EXPECT_EQ(sent.error(), ContextCanceled());
  EXPECT_EQ(*ch.Recv(kBg), 1);
  EXPECT_FALSE(ch.TryRecv().has_value());  // the cancelled value was not delivered
}

TEST(Chan, RendezvousDeliversOnlyToAReceiver) {
  Chan<std::string> ch(0);
  EXPECT_FALSE(ch.TrySend("nobody"));  // no receiver waiting

  // A rendezvous sender that gives up withdraws its value.
  auto [ctx, cancel] = WithCancel(kBg);
  Status sent;
  std::thread sender([&, ctx = ctx] { sent = ch.Send(ctx, "withdrawn"); });
  cancel();
  sender.join();
  EXPECT_EQ(sent.error(), ContextCanceled());
  EXPECT_FALSE(ch.TryRecv().has_value());

  // Send returns only after a receiver took the value.
  Signal returned;
  std::thread sender2([&] {
    EXPECT_TRUE(ch.Send(kBg, "hello").ok());
    returned.Fire();
  });
  EXPECT_FALSE(returned.IsFired());  // nothing has received yet, so Send cannot have returned
  Result<std::string> got = ch.Recv(kBg);
  sender2.join();
  EXPECT_EQ(*got, "hello");
  EXPECT_TRUE(returned.IsFired());
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.Send(kBg, 1).ok());
  ASSERT_TRUE(ch.Send(kBg, 2).ok());
  Status blocked;
  // Nothing is received until after the join, so no room can appear, and a send that starts only
  // after Close() gets the same error.
  std::thread sender([&] { blocked = ch.Send(kBg, 3); });  // waits: buffer full
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  sender.join();
  EXPECT_EQ(blocked.error(), ChanClosed());
  EXPECT_EQ(ch.Send(kBg, 4).error(), ChanClosed());
  // Values buffered before the close are still delivered in order; only then does Recv report the
  // closed channel.
  EXPECT_EQ(*ch.Recv(kBg), 1);
  EXPECT_EQ(*ch.Recv(kBg), 2);
  EXPECT_EQ(ch.Recv(kBg).error(), ChanClosed());
}

TEST(Chan, ReceiverWokenByCloseAndByCancel) {
  Chan<int> ch(0);
  Result<int> got = 0;
  std::thread r1([&] { got = ch.Recv(kBg); });
  ch.Close();
  r1.join();
  EXPECT_EQ(got.error(), ChanClosed());

  Chan<int> ch2(4);
  auto [ctx, cancel] = WithCancel(kBg);
  std::thread r2([&, ctx = ctx] { got = ch2.Recv(ctx); });
  // The cancel carries its own cause, yet the receiver still gets ContextCanceled.
  cancel(NewError("shutting down"));
  r2.join();
  EXPECT_EQ(got.error(), ContextCanceled());
  EXPECT_EQ(ch2.Recv(ctx).error(), ContextCanceled());  // done context: no wait at all
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  // Capacity 0 exercises the rendezvous path, 1 constant blocking, and 16 a buffer shared by
  // several threads.
  for (size_t cap : {size_t(0), size_t(1), size_t(16)}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 500, kConsumers = 3;
    std::vector<std::thread> threads;
    std::vector<long> sums(kConsumers, 0);
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        // Producer p sends p * 500 to p * 500 + 499, so together the four send each number from 0
        // to 1999 once.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(kBg, p * kPerProducer + i).ok());
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        for (;;) {
          Result<int> v = ch.Recv(kBg);
          if (!v.ok()) return;
          // Each consumer adds to its own slot, so the sums need no lock.
          sums[c] += *v;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    // Closed only after the producers are joined, since a send after the close would fail.
    // Consumers drain what is left and return on the error.
    ch.Close();
    for (size_t i = kProducers; i < threads.size(); ++i) threads[i].join();
    const long n = kProducers * kPerProducer;
    // With n = 2000 the total must be 2000 * 1999 / 2 = 1999000.
    EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0L), n * (n - 1) / 2);
  }
}

TEST(Signal, FiresOnceAndReleasesWaiters) {
  Signal s;
  std::vector<std::thread> waiters;
  // Starts as errors, so a waiter that never stored its result fails the check below.
  std::vector<Status> results(3, NewError("not run"));
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { results[i] = s.Wait(kBg); });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& w : waiters) w.join();
  for (auto& r : results) EXPECT_TRUE(r.ok());
  auto [ctx, cancel] = WithCancel(kBg);
  cancel();
  EXPECT_TRUE(s.Wait(ctx).ok());  // already fired wins over a done context
  Signal never;
  EXPECT_EQ(never.Wait(ctx).error(), ContextCanceled());
}

TEST(Mailbox, KeepsOnlyTheLatest) {
  Mailbox<int> box;
  EXPECT_FALSE(box.TryTake().has_value());
  box.Put(1);
  box.Put(2);
  // Peek leaves the value in place, so the Take that follows still gets 2.
  EXPECT_EQ(box.Peek(), 2);
  EXPECT_EQ(*box.Take(kBg), 2);
  EXPECT_FALSE(box.TryTake().has_value());

  Result<int> got = 0;
  std::thread taker([&] { got = box.Take(kBg); });
  box.Put(3);
  taker.join();
  EXPECT_EQ(*got, 3);

  box.Put(4);
  box.Close();
  // The refused Put must not displace the 4 stored before the close.
  EXPECT_FALSE(box.Put(5));
  EXPECT_EQ(*box.Take(kBg), 4);
  EXPECT_EQ(box.Take(kBg).error(), MailboxClosed());
}

}  // namespace
}  // namespace base

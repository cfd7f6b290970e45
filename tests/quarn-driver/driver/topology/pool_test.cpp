/*
 * Drives the connection pool through a fixture that supplies the dialer, the event recorder and a
 * clock moved by hand, so connects, time-outs and idle limits happen when a test decides. The
 * first tests take the generation map and the queue of waiting requests on their own; those after
 * them go through check-out, check-in, clear, ready and close, then compare errors, counts and
 * recorded events. Make readies the pool unless its second argument is false. Tests that need a
 * blocked check-out start it on a thread, wait until it is queued or dialing, act, and join before
 * reading its result.
 */
#include "quarn-driver/driver/topology/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarn-driver/internal/csot/csot.h"

#include "base/jump_clock.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/driver/topology/pool_fixture.h"

namespace quarn::driver::topology {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::PoolFixture;
using testing::Report;
namespace ev = event;
using bson::primitive::ObjectID;

// Ids built from different values differ in the last byte. Two calls with the same value must
// compare equal, because the tests build the key afresh for each lookup.
ObjectID OID(uint8_t last) {
  ObjectID id;
  id.bytes[11] = last;
  return id;
}

// ---- Generations ---------------------------------------------------------------------------------------------

TEST(PoolGenerationMap, StaleFollowsClearsPerServiceIDAndResetsWithTheLastConnection) {
  poolGenerationMap m;
  EXPECT_TRUE(m.stale(std::nullopt, 0)) << "a map that is not connected makes everything stale";
  m.connect();
  // The pair is the generation and whether an entry exists. Connecting alone gives the key without
  // a service id its entry at 0, before any connection is counted.
  EXPECT_EQ(m.getGeneration(std::nullopt), std::make_pair(uint64_t{0}, true));
  EXPECT_FALSE(m.stale(std::nullopt, 0));

  // Two connections, a clear, one counted out: the entry survives at generation 1 and the old one is stale.
  EXPECT_EQ(m.addConnection(std::nullopt), 0u);
  EXPECT_EQ(m.addConnection(std::nullopt), 0u);
  m.clear(std::nullopt);
  m.removeConnection(std::nullopt);
  EXPECT_EQ(m.getGeneration(std::nullopt), std::make_pair(uint64_t{1}, true));
  EXPECT_TRUE(m.stale(std::nullopt, 0));
  EXPECT_FALSE(m.stale(std::nullopt, 1));
  // The last one out takes the entry with it; a clear then changes nothing and the next starts at 0.
  m.removeConnection(std::nullopt);
  EXPECT_EQ(m.getGeneration(std::nullopt), std::make_pair(uint64_t{0}, false));
  m.clear(std::nullopt);
  EXPECT_EQ(m.addConnection(std::nullopt), 0u);
  // Generation numbers start over with a new entry, so 0, which was stale a few lines above, is
  // current again.
  EXPECT_FALSE(m.stale(std::nullopt, 0));

  // Service ids are separate generations; an unknown one is never stale and removing it does nothing.
  EXPECT_EQ(m.addConnection(OID(1)), 0u);
  EXPECT_EQ(m.addConnection(OID(2)), 0u);
  // Only id 1 moves to generation 1; id 2 stays at 0, so the same number 0 is stale for one and
  // current for the other.
  m.clear(OID(1));
  EXPECT_TRUE(m.stale(OID(1), 0));
  EXPECT_FALSE(m.stale(OID(2), 0));
  EXPECT_FALSE(m.stale(OID(3), 0));
  m.removeConnection(OID(3));
  // Neither the staleness check nor the removal leaves an entry behind for the unknown id.
  EXPECT_EQ(m.getGeneration(OID(3)).second, false);

  // Id 2 was current at generation 0 until here. Disconnecting overrides the comparison of
  // generations, which is what makes connections returned during a close count as stale.
  m.disconnect();
  EXPECT_TRUE(m.stale(OID(2), 0));
}

// ---- Requests and their queue --------------------------------------------------------------------------------

TEST(WantConnQueue, FirstInFirstOutAcrossHeadAndTailAndCleanFrontStopsAtAWaiter) {
  wantConnQueue q;
  std::vector<std::shared_ptr<wantConn>> w;
  for (int i = 0; i < 5; ++i) w.push_back(std::make_shared<wantConn>());
  q.pushBack(w[0]);
  q.pushBack(w[1]);
  EXPECT_EQ(q.popFront(), w[0]);  // tail became head
  q.pushBack(w[2]);               // goes to the (reused) tail behind w[1]
  EXPECT_EQ(q.len(), 2u);
  // Peeking yields a bare pointer and leaves the request queued, with ownership still in the
  // queue.
  EXPECT_EQ(q.peekFront(), w[1].get());
  q.pushBack(w[3]);
  q.pushBack(w[4]);
  // w[1] and w[2] settled: cleaning pops them and stops at w[3], which still waits; w[4] stays behind it.
  w[1]->tryDeliver(nullptr, base::NewError("x"));
  w[2]->tryDeliver(nullptr, base::NewError("x"));
  w[4]->tryDeliver(nullptr, base::NewError("x"));
  q.cleanFront();
  EXPECT_EQ(q.len(), 2u);
  EXPECT_EQ(q.popFront(), w[3]);
  // A settled request behind a waiting one is still handed out by popFront, so being popped does
  // not mean that a request still waits.
  EXPECT_EQ(q.popFront(), w[4]);
  // Popping an empty queue gives null instead of failing, and the length stays at 0.
  EXPECT_EQ(q.popFront(), nullptr);
  EXPECT_EQ(q.len(), 0u);
}

TEST(WantConn, SettledOnceByTheFirstDeliveryOrCancel) {
  auto w = std::make_shared<wantConn>();
  base::Error first = base::NewError("first");
  EXPECT_TRUE(w->waiting());
  // A null connection with an error is a full delivery: it settles the request just as a
  // connection would.
  EXPECT_TRUE(w->tryDeliver(nullptr, first));
  EXPECT_FALSE(w->waiting());
  // The false return tells the deliverer that nothing was taken, so a connection offered this way
  // would still be its own to deal with.
  EXPECT_FALSE(w->tryDeliver(nullptr, base::NewError("second")));
}

// ---- Creation, readiness, closing ----------------------------------------------------------------------------

TEST(Pool, SettingsDefaultAndClamp) {
  struct Case {
    uint64_t minSize, maxSize, maxConnecting;
    std::chrono::nanoseconds interval;
    uint64_t wantMin, wantConnecting;
    std::chrono::nanoseconds wantInterval;
  };
  // Row one: a minimum of 10 is cut to the maximum of 5, 0 connecting becomes 2 and interval 0
  // becomes 10 s. Row two: a maximum of 0 sets no cap, so the minimum of 3 stands. Row three: a
  // negative interval is kept as it is, since only 0 asks for the default.
  const Case cases[] = {
      {10, 5, 0, std::chrono::nanoseconds(0), 5, 2, seconds(10)},
      {3, 0, 4, seconds(1), 3, 4, seconds(1)},
      {5, 5, 1, std::chrono::nanoseconds(-1), 5, 1, std::chrono::nanoseconds(-1)},
      {4, 6, 0, std::chrono::nanoseconds(0), 4, 2, seconds(10)},
  };
  for (const Case& c : cases) {
    PoolFixture f;
    poolConfig cfg = f.Config(c.maxSize);
    cfg.MinPoolSize = c.minSize;
    cfg.MaxConnecting = c.maxConnecting;
    cfg.MaintainInterval = c.interval;
    // The pool stays paused here, because a ready pool with a minimum size can start connecting in
    // the background to reach it.
    f.Make(cfg, false);
    EXPECT_EQ(f.p->minSize(), c.wantMin);
    EXPECT_EQ(f.p->maxConnecting(), c.wantConnecting);
    EXPECT_EQ(f.p->maintainInterval(), c.wantInterval);
    // The created report carries the configured values, not the defaulted ones.
    auto events = f.recorder.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Type, ev::PoolCreated);
    // This has to be an ASSERT, as the lines below dereference the options.
    ASSERT_TRUE(events[0].PoolOptions);
    EXPECT_EQ(events[0].PoolOptions->MaxPoolSize, c.maxSize);
    EXPECT_EQ(events[0].PoolOptions->MinPoolSize, c.minSize);
  }
}

// The sizes come from a connection string and have no upper bound: nothing is set aside for them up front.
TEST(Pool, HugeSizesSetNothingAside) {
  PoolFixture f;
  // At 10^12 slots, even one 8-byte pointer for each would come to 8 TB, so any reservation by
  // size would make this test fail at once.
  poolConfig cfg = f.Config(uint64_t{1'000'000'000'000});
  cfg.MinPoolSize = uint64_t{1'000'000'000'000};
  f.Make(cfg);
  EXPECT_EQ(f.p->maxSize(), uint64_t{1'000'000'000'000});
  auto c = f.p->checkOut(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The total counts connections that exist, whatever sizes are configured.
  EXPECT_EQ(f.p->totalConnectionCount(), 1u);
  ASSERT_TRUE(f.p->checkIn(*c).ok());
}

TEST(Pool, PausedUntilReadyAndClosedForGood) {
  PoolFixture f;
  f.Make(f.Config(), false);
  auto r = f.p->checkOut(base::Context::Background());
  ASSERT_FALSE(r.ok());
  // A pool that was never readied refuses with the same error type as a cleared one, so callers
  // handle both in one way.
  ASSERT_NE(base::As<poolClearedError>(r.error()), nullptr);
  // No clear has taken place, so there is no cause to carry, and the message prints the absent
  // cause as <nil>.
  EXPECT_FALSE(base::As<poolClearedError>(r.error())->err);
  EXPECT_EQ(r.error().Message(),
            "connection pool for localhost:27017 was cleared because another operation failed with: <nil>");

  ASSERT_TRUE(f.p->ready().ok());
  ASSERT_TRUE(f.p->ready().ok());  // ready again: nothing
  EXPECT_EQ(f.recorder.Count(ev::PoolReady), 1);
  auto c = f.p->checkOut(base::Context::Background());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(f.p->checkIn(*c).ok());

  f.p->close();
  f.p->close();
  EXPECT_EQ(f.recorder.Count(ev::PoolClosedEvent), 1);
  // Ready resumes a paused pool, does nothing on a ready one and refuses a closed one, so closing
  // cannot be undone.
  EXPECT_TRUE(base::Is(f.p->ready().error(), ErrPoolNotPaused()));
  auto after = f.p->checkOut(base::Context::Background());
  EXPECT_TRUE(base::Is(after.error(), ErrPoolClosed()));
  EXPECT_EQ(after.error().Message(), "attempted to check out a connection from closed connection pool");
  // The single connection was idle when the pool closed. It is reported once although close ran
  // twice.
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "poolClosed"), 1);
}

// ---- Check-out and check-in ----------------------------------------------------------------------------------

TEST(Pool, MostRecentlyReturnedFirstAndTheReportsInOrder) {
  PoolFixture f;
  f.Make(f.Config());
  base::Context bg = base::Context::Background();
  auto a = f.p->checkOut(bg);
  auto b = f.p->checkOut(bg);
  ASSERT_TRUE(a.ok() && b.ok());
  // The order of the two returns matters: a goes in first and b second, which leaves b on top of
  // the idle stack for the next check-out.
  ASSERT_TRUE(f.p->checkIn(*a).ok());
  ASSERT_TRUE(f.p->checkIn(*b).ok());
  auto next = f.p->checkOut(bg);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, *b);
  ASSERT_TRUE(f.p->checkIn(*next).ok());
  // Two dials for three check-outs: the third was served from the idle stack.
  EXPECT_EQ(f.dialer->dials(), 2);

  // The third field is the connection's id, counted from 1, and 0 where the report concerns no
  // connection yet. The last check-out shows no created or ready report because it reuses
  // connection 2.
  std::vector<Report> want = {
      {ev::PoolCreated, "", 0},
      {ev::PoolReady, "", 0},
      {ev::ConnectionCheckOutStarted, "", 0},
      {ev::ConnectionCreated, "", 1},
      {ev::ConnectionReady, "", 1},
      {ev::ConnectionCheckedOut, "", 1},
      {ev::ConnectionCheckOutStarted, "", 0},
      {ev::ConnectionCreated, "", 2},
      {ev::ConnectionReady, "", 2},
      {ev::ConnectionCheckedOut, "", 2},
      {ev::ConnectionCheckedIn, "", 1},
      {ev::ConnectionCheckedIn, "", 2},
      {ev::ConnectionCheckOutStarted, "", 0},
      {ev::ConnectionCheckedOut, "", 2},
      {ev::ConnectionCheckedIn, "", 2},
  };
  EXPECT_EQ(f.recorder.Reports(), want);
}

TEST(Pool, CheckInRefusesForeignAndDuplicateConnections) {
  PoolFixture f, other;
  f.Make(f.Config());
  other.Make(other.Config());
  base::Context bg = base::Context::Background();
  auto mine = f.p->checkOut(bg);
  auto theirs = other.p->checkOut(bg);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  EXPECT_TRUE(base::Is(f.p->checkIn(*theirs).error(), ErrWrongPool()));
  // Removal makes the same ownership check as check-in, so one pool cannot drop a connection that
  // another one counts.
  EXPECT_TRUE(base::Is(f.p->removeConnection(*theirs, reasonError, nullptr).error(), ErrWrongPool()));
  // The refused connection must not have slipped into the idle stack, and the pool's own one is
  // still out, hence 0.
  EXPECT_EQ(f.p->availableConnectionCount(), 0u);

  ASSERT_TRUE(f.p->checkIn(*mine).ok());
  // Were the second return accepted, the same connection would sit in the stack twice and could be
  // handed to two users at a time.
  base::Status dup = f.p->checkIn(*mine);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "duplicate idle conn " + (*mine)->ID() + " in idle connections stack");
  EXPECT_EQ(f.p->availableConnectionCount(), 1u);
  // The refusals left the connection untouched: its own pool still takes it back.
  ASSERT_TRUE(other.p->checkIn(*theirs).ok());
}

TEST(Pool, ContentionWithMoreThreadsThanConnections) {
  PoolFixture f;
  constexpr uint64_t kMax = 4;
  f.Make(f.Config(kMax));
  // Sixteen threads compete for four connections, so check-outs regularly have to wait for a
  // check-in by another thread.
  constexpr int kThreads = 16, kCycles = 200;
  std::atomic<int> inUse{0}, maxInUse{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        auto c = f.p->checkOut(base::Context::Background());
        if (!c.ok()) {
          ++failures;
          continue;
        }
        int now = ++inUse;
        int seen = maxInUse.load();
        // Raises the recorded maximum without a lock. A failed exchange reloads seen with the
        // current maximum, so the loop ends either when this thread's count is stored or when
        // another thread has stored one at least as high.
        while (now > seen && !maxInUse.compare_exchange_weak(seen, now)) {
        }
        // The count must fall before the check-in. In the other order, another thread could take
        // the returned connection and count itself first, and the maximum could read 5 with only 4
        // connections.
        --inUse;
        if (!f.p->checkIn(*c).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(maxInUse.load(), static_cast<int>(kMax));
  // 3200 check-outs are served by at most 4 dials, which holds only if connections are reused and
  // none is lost or dropped on the way.
  EXPECT_LE(f.dialer->dials(), static_cast<int>(kMax));
  // With the threads joined nothing is in use, so each connection that exists must also be idle.
  EXPECT_EQ(f.p->totalConnectionCount(), f.p->availableConnectionCount());
  EXPECT_EQ(f.recorder.Count(ev::ConnectionCheckedOut), kThreads * kCycles);
  EXPECT_EQ(f.recorder.Count(ev::ConnectionCheckedIn), kThreads * kCycles);
}

TEST(Pool, WaitQueueTimeoutCarriesTheCountsAndGivesBackALateConnection) {
  for (bool loadBalanced : {false, true}) {
    PoolFixture f;
    poolConfig cfg = f.Config(1);
    cfg.LoadBalanced = loadBalanced;
    f.Make(cfg);
    auto held = f.p->checkOut(base::Context::Background());
    ASSERT_TRUE(held.ok());
    // Pinning only moves the pool's counters and names no connection. The one held below then
    // shows as 1 in use by cursors and 0 by other operations.
    if (loadBalanced) f.p->pinConnectionToCursor();
    // The deadline runs on the fixture's clock, so it passes when the test advances that clock and
    // not with real time.
    auto timed = base::WithTimeout(base::Context::Background(f.clock), seconds(2));
    // A placeholder that the thread overwrites; seeing its text in a failure means the check-out
    // never stored a result.
    base::Result<std::shared_ptr<connection>> r = base::NewError("not run");
    std::thread waiter([&] { r = f.p->checkOut(timed.ctx); });
    // The request must be queued before the clock moves. Otherwise the wait could begin after the
    // advance, and the duration would not come out at exactly 2 s.
    ASSERT_TRUE(f.AwaitWaiters(1));
    f.clock.Advance(seconds(2));
    // Joining is what makes reading r valid, as the thread writes it without a lock.
    waiter.join();
    timed.cancel();
    ASSERT_FALSE(r.ok());
    auto* wqe = base::As<WaitQueueTimeoutError>(r.error());
    ASSERT_NE(wqe, nullptr) << r.error().Message();
    // The time-out error wraps the context's error, so a caller can test for either of the two.
    EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));
    if (loadBalanced) {
      // Load-balanced pools add the breakdown by cursors, transactions and other operations; the
      // other mode leaves it out of the message altogether.
      EXPECT_EQ(r.error().Message(),
                "timed out while checking out a connection from connection pool: context deadline exceeded; "
                "total connections: 1, maxPoolSize: 1, connections in use by cursors: 1, connections in use by "
                "transactions: 0, connections in use by other operations: 0, idle connections: 0, wait duration: "
                "2s");
    } else {
      EXPECT_EQ(r.error().Message(),
                "timed out while checking out a connection from connection pool: context deadline exceeded; "
                "total connections: 1, maxPoolSize: 1, idle connections: 0, wait duration: 2s");
    }
    ASSERT_TRUE(f.p->checkIn(*held).ok());
    auto failed = f.recorder.Events();
    auto it = std::find_if(failed.begin(), failed.end(), [](const ev::PoolEvent& e) {
      return e.Type == ev::ConnectionCheckOutFailed && e.Reason == "timeout";
    });
    ASSERT_NE(it, failed.end());
    // The event carries the time spent waiting, measured on the same clock, so it can be compared
    // exactly.
    EXPECT_EQ(it->Duration, seconds(2));
  }
}

TEST(Pool, AConnectionThatFailedInUseIsNeverHandedOutAgain) {
  PoolFixture f;
  f.Make(f.Config());
  base::Context bg = base::Context::Background();
  auto a = f.p->checkOut(bg);
  ASSERT_TRUE(a.ok());
  // What a failed read or write does to its connection.
  (*a)->close();
  // Returning a closed connection is no error for the caller: check-in succeeds, but removes the
  // connection instead of making it idle.
  ASSERT_TRUE(f.p->checkIn(*a).ok());
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "error"), 1);
  EXPECT_EQ(f.p->totalConnectionCount(), 0u);
  auto b = f.p->checkOut(bg);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, *a);
  // Ids keep counting up after a removal, so the replacement is 2 even though the pool was empty.
  EXPECT_EQ((*b)->driverConnectionID, 2u);
  ASSERT_TRUE(f.p->checkIn(*b).ok());
}

TEST(Pool, IdleConnectionsPastTheirDeadlineAreClosedAtCheckOut) {
  PoolFixture f;
  poolConfig cfg = f.Config();
  cfg.MaxIdleTime = minutes(1);
  f.Make(cfg);
  base::Context bg = base::Context::Background();
  auto a = f.p->checkOut(bg);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(f.p->checkIn(*a).ok());
  f.clock.Advance(seconds(59));
  auto same = f.p->checkOut(bg);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *a) << "one second short of the idle limit it is still reused";
  ASSERT_TRUE(f.p->checkIn(*same).ok());
  // The clock now stands at 59 + 61 = 120 s. The last check-in was at 59 s, so the connection has
  // been idle for 61 s against a limit of 60 s.
  f.clock.Advance(seconds(61));
  auto fresh = f.p->checkOut(bg);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *a);
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "idle"), 1);
  // The removal is already reported at this point, while the close itself is waited for, not
  // expected to be done when check-out returns.
  ASSERT_TRUE(testing::AwaitClosed(*a));
  ASSERT_TRUE(f.p->checkIn(*fresh).ok());
}

TEST(Pool, MaxConnectingBoundsConnectsAndServesInOrder) {
  PoolFixture f;
  poolConfig cfg = f.Config();
  cfg.MaxConnecting = 2;
  f.Make(cfg);
  // Held dials do not finish, so connects pile up as far as the pool lets them and the limit
  // becomes visible.
  f.dialer->Hold();
  constexpr int kWaiters = 5;
  std::vector<std::thread> threads;
  std::vector<uint64_t> got(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value, as the loop variable changes while the threads run. Each
    // thread writes only its own element of got, so no lock is needed.
    threads.emplace_back([&, i] {
      auto c = f.p->checkOut(base::Context::Background());
      if (c.ok()) got[i] = (*c)->driverConnectionID;
    });
  }
  f.dialer->AwaitDialing(2);
  // All five check-outs have to be under way before the dials are let go, so that three of them
  // meet the limit of two.
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionCheckOutStarted, kWaiters));
  f.dialer->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.dialer->maxDialing(), 2);
  // No thread returns its connection, so each of the five needs a dial of its own.
  EXPECT_EQ(f.dialer->dials(), kWaiters);
  // The initial 0 survives only if a check-out failed, since ids start at 1.
  for (uint64_t id : got) EXPECT_NE(id, 0u);
  // Which thread queued first is not known, so the check is that each id from 1 to 5 went to
  // exactly one of them.
  for (int i = 0; i < kWaiters; ++i) {
    // ids are handed out in queue order.
    EXPECT_EQ(std::count(got.begin(), got.end(), static_cast<uint64_t>(i + 1)), 1);
  }
}

TEST(Pool, AFullPoolServesTheNextWaiterByCheckInWithoutConnecting) {
  PoolFixture f;
  f.Make(f.Config(3));
  base::Context bg = base::Context::Background();
  std::vector<std::shared_ptr<connection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(*f.p->checkOut(bg));
  base::Result<std::shared_ptr<connection>> fourth = base::NewError("not run");
  std::thread waiter([&] { fourth = f.p->checkOut(bg); });
  ASSERT_TRUE(f.AwaitWaiters(1));
  // The pool is at its maximum of 3 and cannot dial for the waiter, so this return is the only
  // thing that can serve it.
  ASSERT_TRUE(f.p->checkIn(held[1]).ok());
  waiter.join();
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(*fourth, held[1]);
  EXPECT_EQ(f.dialer->dials(), 3);
  // Index 1 is left out because that connection now belongs to the fourth check-out. Returning it
  // here as well would be a duplicate check-in.
  for (int i : {0, 2}) ASSERT_TRUE(f.p->checkIn(held[i]).ok());
  ASSERT_TRUE(f.p->checkIn(*fourth).ok());
}

TEST(Pool, AConnectFailureReachesOneCheckOutAndTheServer) {
  PoolFixture f;
  poolConfig cfg = f.Config();
  std::vector<uint64_t> generations;
  // Runs when a connect fails and gets the generation the connection was made under, which lets
  // the receiver disregard failures older than a clear. It only records here, so the pool is not
  // cleared by it.
  cfg.handshakeErrFn = [&](const base::Error&, uint64_t generation, const std::optional<ObjectID>&) {
    generations.push_back(generation);
  };
  f.Make(cfg);
  // Only the next dial is refused; the check-out at the end of the test connects normally.
  f.dialer->Refuse(1);
  auto r = f.p->checkOut(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("connection refused by the test dialer"), std::string::npos);
  std::vector<Report> want = {
      {ev::PoolCreated, "", 0},
      {ev::PoolReady, "", 0},
      {ev::ConnectionCheckOutStarted, "", 0},
      {ev::ConnectionCreated, "", 1},
  };
  // The server hears of it before the removal is reported (the recorder's lock orders the two).
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionClosed, 1));
  EXPECT_EQ(generations, std::vector<uint64_t>{0});
  auto reports = f.recorder.Reports();
  // Four reports in a fixed order and two that may come either way round, which is why only the
  // first four are compared as a sequence.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(std::vector<Report>(reports.begin(), reports.begin() + 4), want);
  // The check-out's failure and the removal race each other (the waiter wakes on delivery): both come.
  EXPECT_EQ(f.recorder.Count(ev::ConnectionCheckOutFailed, "connectionError"), 1);
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "error"), 1);
  EXPECT_EQ(f.recorder.Count(ev::ConnectionReady), 0);
  // One failed connect leaves the pool ready, so the next check-out dials again and succeeds.
  auto ok = f.p->checkOut(base::Context::Background());
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(f.p->checkIn(*ok).ok());
}

TEST(Pool, ACheckOutThatGivesUpLeavesItsNewConnectionIdle) {
  PoolFixture f;
  f.Make(f.Config());
  f.dialer->Hold();
  auto cancel = base::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<connection>> r = base::NewError("not run");
  std::thread waiter([&] { r = f.p->checkOut(cancel.ctx); });
  f.dialer->AwaitDialing(1);
  cancel.cancel();
  // The dial is still held here, so the join shows that a cancelled check-out returns without
  // waiting for its connect to end.
  waiter.join();
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(r.error().Message().rfind("canceled while checking out a connection from connection pool", 0), 0u);
  f.dialer->Release();
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionReady, 1));
  // The creator checks it in once its request no longer takes it.
  EXPECT_TRUE(testing::Eventually([&] { return f.p->availableConnectionCount() == 1; }));
  // The connection went from ready to idle without being checked out, since the cancelled request
  // had no use for it.
  EXPECT_EQ(f.recorder.Count(ev::ConnectionCheckedOut), 0);
}

TEST(Pool, AConnectionOwingAReplyIsDrainedAtCheckInAndClosedWhenTheDrainFails) {
  // Sockets shut down when a wait on them ends by its context, so the reply a timed-out read leaves owed can
  // never be read off afterwards: the drain fails, and the connection is closed and removed, never reused.
  SetBGReadTimeout(std::chrono::milliseconds(20));
  PoolFixture f;
  f.Make(f.Config());
  // The drain runs apart from the test's thread, so the values its callback fills in are read and
  // written under this lock.
  base::Mutex mu;
  std::vector<std::string> drainErrors;
  bool drainClosed = false;
  bool drained = false;
  SetBGReadCallback(
      [&](const std::string&, base::TimePoint, base::TimePoint, const std::vector<base::Error>& errs, bool closed) {
        base::MutexLock l(mu);
        for (const auto& e : errs) drainErrors.push_back(e.Message());
        drainClosed = closed;
        drained = true;
      });
  auto conn = *f.p->checkOut(base::Context::Background());
  // A read under a client-side time-out whose deadline has passed leaves a whole reply owed.
  auto dl = base::WithTimeout(base::Context::Background(f.clock), seconds(5));
  f.clock.Advance(seconds(6));
  ASSERT_FALSE(conn->readWireMessage(internal::csot::MakeTimeoutContext(dl.ctx, {}).ctx).ok());
  // Nothing of the reply has been read, not even its size, which is why the drain below fails on
  // the message size.
  ASSERT_EQ(conn->awaitRemainingBytes(), 0);
  // Check-in reports success without giving the outcome of the drain; that arrives through the
  // callback.
  ASSERT_TRUE(f.p->checkIn(conn).ok());
  ASSERT_TRUE(testing::Eventually([&] {
    base::MutexLock l(mu);
    return drained;
  }));
  {
    base::MutexLock l(mu);
    ASSERT_EQ(drainErrors.size(), 1u);
    EXPECT_EQ(drainErrors[0].rfind("error reading the message size: ", 0), 0u) << drainErrors[0];
    EXPECT_TRUE(drainClosed);
  }
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(f.p->availableConnectionCount(), 0u);
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "error"), 1);
  auto next = f.p->checkOut(base::Context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, conn);
  ASSERT_TRUE(f.p->checkIn(*next).ok());
  dl.cancel();
  // The callback refers to local variables of this test, so it has to be taken out before they go
  // out of scope.
  SetBGReadCallback(nullptr);
  // The drain time-out is global, not per pool, so the shortened value must not reach the tests
  // that follow.
  SetBGReadTimeout(seconds(1));
}

// ---- Clearing ------------------------------------------------------------------------------------------------

TEST(Pool, ClearMakesConnectionsStaleAndInterruptionClosesThoseInUse) {
  for (bool interrupt : {false, true}) {
    PoolFixture f;
    f.Make(f.Config());
    base::Context bg = base::Context::Background();
    // Three connections, of which a and b go back and c stays out, so the clear meets both idle
    // ones and one in use.
    auto a = *f.p->checkOut(bg), b = *f.p->checkOut(bg), c = *f.p->checkOut(bg);
    ASSERT_TRUE(f.p->checkIn(a).ok());
    ASSERT_TRUE(f.p->checkIn(b).ok());
    // Dropping the earlier reports makes the clear the first event, which the index 0 below relies
    // on.
    f.recorder.Reset();
    base::Error cause = base::NewError("server went away");
    if (interrupt) {
      f.p->clearAll(cause, std::nullopt);
    } else {
      f.p->clear(cause, std::nullopt);
    }
    EXPECT_EQ(f.p->getState(), poolPaused);
    auto events = f.recorder.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].Type, ev::PoolCleared);
    EXPECT_EQ(events[0].Interruption, interrupt);
    EXPECT_TRUE(base::Is(events[0].Error, cause));
    // A plain clear closes the two idle connections and leaves c for later, giving 2; an
    // interrupting one closes c at once as well, giving 3.
    EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "stale"), interrupt ? 3 : 2);
    EXPECT_TRUE(testing::AwaitClosed(a));
    if (interrupt) {
      EXPECT_TRUE(testing::AwaitClosed(c)) << "the connection in use is closed under its user";
      std::vector<uint8_t> byte(1);
      EXPECT_FALSE(c->writeWireMessage(bg, byte).ok());
    } else {
      EXPECT_FALSE(c->closed());
    }
    // Both paths end at 3 stale closes: 2 + 1 when c is dropped here, 3 + 0 when the interruption
    // has already removed it.
    ASSERT_TRUE(f.p->checkIn(c).ok());
    EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "stale"), 3) << "stale at its check-in, reported once";
    EXPECT_EQ(f.p->totalConnectionCount(), 0u);

    // Paused: check-outs fail fast with the cause, until ready.
    auto r = f.p->checkOut(bg);
    ASSERT_FALSE(r.ok());
    // The refusal wraps the error given to the clear, so the original cause can still be found in
    // it.
    EXPECT_TRUE(base::Is(r.error(), cause));
    EXPECT_EQ(r.error().Message(),
              "connection pool for localhost:27017 was cleared because another operation failed with: server "
              "went away");
    // A second clear while paused: no event, the latest cause kept.
    base::Error second = base::NewError("second");
    f.p->clear(second, std::nullopt);
    EXPECT_EQ(f.recorder.Count(ev::PoolCleared), 1);
    EXPECT_TRUE(base::Is(f.p->checkOut(bg).error(), second));
    ASSERT_TRUE(f.p->ready().ok());
    // Nothing survived the clear, so this check-out has to open a new connection under the new
    // generation.
    auto again = f.p->checkOut(bg);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(f.p->checkIn(*again).ok());
  }
}

TEST(Pool, ClearFailsWaitingCheckOutsAndIsIgnoredOnceClosed) {
  PoolFixture f;
  f.Make(f.Config());
  f.dialer->Hold();
  base::Result<std::shared_ptr<connection>> r = base::NewError("not run");
  std::thread waiter([&] { r = f.p->checkOut(base::Context::Background()); });
  // The check-out must have its connect under way before the clear, so that a waiting request is
  // failed and not one refused on arrival.
  f.dialer->AwaitDialing(1);
  f.p->clear(base::NewError("boom"), std::nullopt);
  // The waiter returns while its dial is still held: the clear settles the request itself.
  waiter.join();
  ASSERT_FALSE(r.ok());
  ASSERT_NE(base::As<poolClearedError>(r.error()), nullptr);
  EXPECT_TRUE(base::As<RetryablePoolError>(r.error())->Retryable());
  EXPECT_EQ(r.error().Message(),
            "connection pool for localhost:27017 was cleared because another operation failed with: boom");
  f.dialer->Release();
  f.p->close();
  // Emptied after the close, so a single event from the late clear would show.
  f.recorder.Reset();
  f.p->clear(base::NewError("late"), std::nullopt);
  EXPECT_TRUE(f.recorder.Events().empty());
}

TEST(Pool, ClearOfOneServiceLeavesThePoolReady) {
  PoolFixture f;
  f.Make(f.Config());
  base::Context bg = base::Context::Background();
  auto a = *f.p->checkOut(bg);
  ASSERT_TRUE(f.p->checkIn(a).ok());
  f.recorder.Reset();
  // A clear that names a service raises only that service's generation and does not pause the
  // pool.
  f.p->clear(base::NewError("one service"), OID(7));
  EXPECT_EQ(f.p->getState(), poolReady);
  auto events = f.recorder.Events();
  // The clear is the only event: no idle connection was closed as stale.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, ev::PoolCleared);
  EXPECT_EQ(events[0].ServiceID, OID(7));
  // Outside load-balanced mode connections count under the all-zero id: this one is untouched.
  auto same = f.p->checkOut(bg);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, a);
  ASSERT_TRUE(f.p->checkIn(*same).ok());
}

// ---- Closing with waiters ------------------------------------------------------------------------------------

TEST(Pool, CloseReleasesEveryWaiterWithThePoolClosedError) {
  PoolFixture f;
  f.Make(f.Config(1));
  base::Context bg = base::Context::Background();
  auto held = *f.p->checkOut(bg);
  constexpr int kWaiters = 4;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<base::Result<std::shared_ptr<connection>>> results(kWaiters, base::NewError("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) threads.emplace_back([&, i] { results[i] = f.p->checkOut(bg); });
  // With the only connection held, all four can do nothing but queue, and the close must find
  // every one of them there.
  ASSERT_TRUE(f.AwaitWaiters(kWaiters));
  f.p->close();
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrPoolClosed())) << r.error().Message();
  }
  EXPECT_TRUE(held->closed()) << "close without a deadline closes what is in use";
  // The pool has already dropped this connection, yet a user returning it late gets no error.
  EXPECT_TRUE(f.p->checkIn(held).ok());
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "poolClosed"), 1) << "dropped at its check-in, reported once";
}

TEST(Pool, CloseWithADeadlineWaitsForConnectionsInUse) {
  PoolFixture f;
  f.Make(f.Config());
  base::Context bg = base::Context::Background();
  auto held = *f.p->checkOut(bg);
  auto timed = base::WithTimeout(base::Context::Background(f.clock), seconds(5));
  std::thread closer([&] { f.p->close(timed.ctx); });
  f.clock.BlockUntilPendingTimers(2);  // the deadline and the first 100 ms tick
  f.clock.Advance(milliseconds(100));
  // After one tick the connection is still in use and the 5 s deadline is far off, so close has to
  // leave it alone.
  EXPECT_FALSE(held->closed());
  // The generation map is already disconnected: the returned connection is stale, removed and closed.
  ASSERT_TRUE(f.p->checkIn(held).ok());
  // The next tick lets close see that nothing is in use any more. It returns at 200 ms, well
  // before its deadline.
  f.clock.Advance(milliseconds(100));
  closer.join();
  timed.cancel();
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed, "stale"), 1);
  // Its removal at check-in is the only one: the close does not report the same connection a
  // second time.
  EXPECT_EQ(f.recorder.Count(ev::ConnectionClosed), 1);
  EXPECT_TRUE(testing::AwaitClosed(held));
}

// ---- Maintenance ---------------------------------------------------------------------------------------------

TEST(Pool, MaintenanceTopsUpToTheMinimumAndSweepsPerishedIdleConnections) {
  PoolFixture f;
  poolConfig cfg = f.Config();
  cfg.MinPoolSize = 3;
  cfg.MaxIdleTime = minutes(1);
  cfg.MaintainInterval = minutes(2);
  f.Make(cfg);
  // No check-out has been made, so these three come from maintenance alone.
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionReady, 3));
  // Ready is reported before the connection lands in the idle stack, hence the wait for the count.
  EXPECT_TRUE(testing::Eventually([&] { return f.p->availableConnectionCount() == 3; }));
  EXPECT_EQ(f.recorder.Count(ev::ConnectionCheckedOut), 0);
  // The tick comes past the idle limit: it removes all three and asks for three new ones.
  f.clock.BlockUntilPendingTimers(1);
  // Two minutes make the tick due and leave the connections idle for twice their limit of one
  // minute.
  f.clock.Advance(minutes(2));
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionClosed, 3, "idle"));
  // The count is cumulative: 3 from the first top-up and 3 replacements.
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionReady, 6));
  EXPECT_EQ(f.dialer->dials(), 6);
}

// A clock that passes the whole interval while the next tick's timer is armed: that tick is due at once, and
// maintenance runs again (arming the tick after it) without waiting for the clock's next move.
TEST(Pool, MaintenanceTickPassedWhileArmingRunsAtOnce) {
  base::testing::JumpsWhenArming clock;  // outlives the pool, which stops its timers on closing
  PoolFixture f;
  poolConfig cfg = f.Config();
  cfg.MaintainInterval = minutes(2);
  cfg.Clock = &clock;
  f.Make(cfg);
  // The first tick must be armed before the jump is set up, so that the jump falls on the arming
  // of the second.
  clock.fake.BlockUntilPendingTimers(1);
  ASSERT_EQ(clock.Arms(), 1);
  clock.JumpOnArming(minutes(2), minutes(2));
  clock.fake.Advance(minutes(2));
  // Three armings: the first before the advance, the second when that tick has run, during which
  // the clock jumps and makes it due, and the third after the run that follows at once.
  ASSERT_TRUE(testing::Eventually([&] { return clock.Arms() == 3; })) << clock.Arms();
  // Only the third timer is left, as the first two have fired.
  EXPECT_TRUE(testing::Eventually([&] { return clock.fake.PendingTimers() == 1; }));
}

// ---- Log messages --------------------------------------------------------------------------------------------

namespace lg = internal::logger;

// The sink is shared with the caller, which reads the captured lines back after the pool has
// written to it.
std::shared_ptr<lg::Logger> NewLogger(std::shared_ptr<testing::CaptureSink> sink,
                                      std::map<lg::Component, lg::Level> levels) {
  auto l = std::make_shared<lg::Logger>();
  l->Sink = std::move(sink);
  l->ComponentLevels = std::move(levels);
  return l;
}

TEST(PoolLog, MessagesWithTheirKeysInOrder) {
  PoolFixture f;
  auto sink = std::make_shared<testing::CaptureSink>();
  poolConfig cfg = f.Config(7);
  cfg.MinPoolSize = 0;
  cfg.MaxIdleTime = std::chrono::milliseconds(1500);
  cfg.Logger = NewLogger(sink, {{lg::ComponentConnection, lg::LevelDebug}});
  f.Make(cfg);
  base::Context bg = base::Context::Background();
  f.dialer->Refuse(1);
  auto failed = f.p->checkOut(bg);
  ASSERT_FALSE(failed.ok());
  // Waiting here puts the removal of connection 1 before anything the second check-out reports.
  ASSERT_TRUE(f.recorder.AwaitCount(ev::ConnectionClosed, 1));
  auto c = f.p->checkOut(bg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(f.p->checkIn(*c).ok());
  f.p->close();

  using KV = lg::KeyValues;
  auto head = [](const char* m) { return KV{{"message", std::string(m)}, {"serverHost", std::string("localhost")}}; };
  // Puts the extra pairs between host and port, because the comparison covers the order of the
  // keys and the port comes last on each line.
  auto with = [&](const char* m, KV extra) {
    KV kv = head(m);
    kv.Append(extra);
    kv.Add("serverPort", int64_t{27017});
    return kv;
  };
  std::string refused = failed.error().Message();
  // The integer types count too: values are compared with their type, so an int64 duration and a
  // uint64 id must be written as such. The maxConnecting of 0 is the configured value, before its
  // default applies.
  std::vector<KV> want = {
      with("Connection pool created", {{"maxIdleTimeMS", int64_t{1500}},
                                       {"minPoolSize", uint64_t{0}},
                                       {"maxPoolSize", uint64_t{7}},
                                       {"maxConnecting", uint64_t{0}}}),
      with("Connection pool ready", {}),
      with("Connection checkout started", {}),
      with("Connection created", {{"driverConnectionId", uint64_t{1}}}),
      // The failure reaches the check-out and the removal report in either order; both are checked below.
      with("Connection checkout started", {}),
  };
  auto lines = sink->Lines();
  std::vector<KV> got;
  std::vector<KV> racing;
  for (auto& line : lines) {
    if (line.message == "Connection checkout failed" || line.message == "Connection closed") {
      // Only the first two such lines belong to the failed connect. The later close of connection
      // 2 has the same message and has to stay in got, where its position is checked.
      if (racing.size() < 2) {
        racing.push_back(line.pairs);
        continue;
      }
    }
    got.push_back(line.pairs);
  }
  // Guards both the indexing below and the start of rest, which would otherwise run past the end
  // of got.
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // Durations are 0 because the test never advances the fixture's clock.
  KV failedLine = with("Connection checkout failed",
                       {{"durationMS", int64_t{0}},
                        {"reason", std::string("An error occurred while trying to establish a new connection")},
                        {"error", refused}});
  KV closedLine = with("Connection closed", {{"driverConnectionId", uint64_t{1}},
                                             {"reason", std::string("An error occurred while using the connection")},
                                             {"error", refused}});
  ASSERT_EQ(racing.size(), 2u);
  EXPECT_TRUE((racing[0] == failedLine && racing[1] == closedLine) ||
              (racing[0] == closedLine && racing[1] == failedLine));
  std::vector<KV> rest(got.begin() + want.size(), got.end());
  std::vector<KV> wantRest = {
      with("Connection created", {{"driverConnectionId", uint64_t{2}}}),
      with("Connection ready", {{"driverConnectionId", uint64_t{2}}, {"durationMS", int64_t{0}}}),
      with("Connection checked out", {{"driverConnectionId", uint64_t{2}}, {"durationMS", int64_t{0}}}),
      with("Connection checked in", {{"driverConnectionId", uint64_t{2}}}),
      with("Connection closed",
           {{"driverConnectionId", uint64_t{2}}, {"reason", std::string("Connection pool was closed")}}),
      with("Connection pool closed", {}),
  };
  EXPECT_EQ(rest, wantRest);
}

TEST(PoolLog, TheGateAndTheServerAddressForms) {
  struct Case {
    std::map<lg::Component, lg::Level> levels;
    const char* address;
    bool logs;
    std::optional<int64_t> port;
    const char* host;
  };
  // Connection messages are at debug level, so info is too low and a level for commands does not
  // count, while the level for all components does. A missing port becomes 27017, a socket path
  // has none, brackets around an IPv6 host are dropped, and 99999999999 is no valid port, so the
  // key is left out.
  const Case cases[] = {
      {{{lg::ComponentConnection, lg::LevelInfo}}, "localhost:27017", false, std::nullopt, ""},
      {{{lg::ComponentCommand, lg::LevelDebug}}, "localhost:27017", false, std::nullopt, ""},
      {{{lg::ComponentAll, lg::LevelDebug}}, "localhost:27017", true, 27017, "localhost"},
      {{{lg::ComponentConnection, lg::LevelDebug}}, "localhost", true, 27017, "localhost"},  // canonical form
      {{{lg::ComponentConnection, lg::LevelDebug}}, "/tmp/q.sock", true, std::nullopt, "/tmp/q.sock"},
      {{{lg::ComponentConnection, lg::LevelDebug}}, "[::1]:27018", true, 27018, "::1"},
      {{{lg::ComponentConnection, lg::LevelDebug}}, "h:99999999999", true, std::nullopt, "h"},
  };
  for (const Case& c : cases) {
    PoolFixture f;
    auto sink = std::make_shared<testing::CaptureSink>();
    poolConfig cfg = f.Config();
    cfg.Address = address::Address(c.address);
    cfg.Logger = NewLogger(sink, c.levels);
    f.Make(cfg);
    auto lines = sink->Lines();
    if (!c.logs) {
      EXPECT_TRUE(lines.empty()) << c.address;
      continue;
    }
    // One line for the creation and one for becoming ready.
    ASSERT_EQ(lines.size(), 2u) << c.address;
    const auto& pairs = lines[0].pairs.pairs();
    // Index 0 is the message, so the host is always the second pair.
    EXPECT_EQ(pairs[1], (std::pair<std::string, lg::Value>{"serverHost", std::string(c.host)})) << c.address;
    // The port is the last pair when there is one; without it another key stands there.
    bool hasPort = pairs.back().first == "serverPort";
    EXPECT_EQ(hasPort, c.port.has_value()) << c.address;
    if (hasPort) {
      EXPECT_EQ(std::get<int64_t>(pairs.back().second), *c.port);
    }
  }
}

TEST(PoolEvents, MonitorOptionsSerialiseUnderTheirKeys) {
  ev::MonitorPoolOptions o{5, 2, 0};
  // A zero idle time is written out and not omitted.
  EXPECT_EQ(o.MarshalJSON(), R"({"maxPoolSize":5,"minPoolSize":2,"maxIdleTimeMS":0})");
}

}  // namespace
}  // namespace quarn::driver::topology

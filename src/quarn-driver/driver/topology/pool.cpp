/*
 * Lends out connections to one server, creates new ones in background threads and retires those
 * that are closed, idle too long or stale. checkOut takes an idle connection or queues one
 * wantConn in both idleConnWait_ and newConnWait_; the first check-in, creation thread, clear or
 * close to settle it wins. The state is guarded by stateMu_, the idle stack by idleMu_ and the
 * connection map by createMu_, taken in that order when nested. Slow closes and drains go to a
 * worker thread. ready() admits check-outs, clearImpl() can pause the pool, and close() ends it
 * for good.
 */
#include "quarn-driver/driver/topology/pool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/hostport.h"
#include "base/net/net.h"
#include "base/wait_any.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/internal/logger/serialize.h"

namespace quarn::driver::topology {

namespace lg = internal::logger;
using bson::primitive::ObjectID;

namespace {
base::Error poolError(const char* text) { return base::MakeError<PoolError>(text); }

constexpr int kWaitSpins = 64;

// A broken invariant of the pool's own code: nothing sensible can follow.
[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  _exit(1);
}

// Shared by all pools in the process, so a change made through a setter affects later drains in
// each of them.
base::Mutex bgReadMu;
base::Duration bgReadTimeout GUARDED_BY(bgReadMu) = std::chrono::seconds(1);
bgReadCallbackFunc bgReadCallback GUARDED_BY(bgReadMu);
}  // namespace

const base::Error& ErrPoolClosed() {
  static const base::Error e = poolError("attempted to check out a connection from closed connection pool");
  return e;
}
const base::Error& ErrPoolNotPaused() {
  static const base::Error e = poolError("only a paused pool can be marked ready");
  return e;
}
const base::Error& ErrWrongPool() {
  static const base::Error e = poolError("connection does not belong to this pool");
  return e;
}

std::string poolClearedError::Message() const {
  return fmt::format("connection pool for {} was cleared because another operation failed with: {}", address.String(),
                     err ? err.Message() : "<nil>");
}
std::vector<base::Error> poolClearedError::Unwrap() const {
  if (!err) return {};
  return {err};
}

const reason reasonPoolClosed{"Connection pool was closed", "poolClosed"};
const reason reasonConnectionErrored{"An error occurred while trying to establish a new connection", "connectionError"};
const reason reasonTimedOut{"Wait queue timeout elapsed without a connection becoming available", "timeout"};
const reason reasonError{"An error occurred while using the connection", "error"};
const reason reasonIdle{"Connection has been available but unused for longer than the configured max idle time",
                        "idle"};
const reason reasonStale{"Connection became stale because the pool was cleared", "stale"};

base::Duration BGReadTimeout() {
  base::MutexLock l(bgReadMu);
  return bgReadTimeout;
}
void SetBGReadTimeout(base::Duration d) {
  base::MutexLock l(bgReadMu);
  bgReadTimeout = d;
}
void SetBGReadCallback(bgReadCallbackFunc fn) {
  base::MutexLock l(bgReadMu);
  bgReadCallback = std::move(fn);
}

// ---- Requests -----------------------------------------------------------------------------------------------

bool wantConn::tryDeliver(std::shared_ptr<connection> conn, base::Error err) {
  {
    base::MutexLock l(mu_);
    // The first delivery wins. On false the request keeps nothing, so a caller with a connection
    // must find another place for it, as createConnections does with keepIdle.
    if (conn_ || err_) return false;
    if (!conn && !err) fatal("x/quarn/driver/topology: internal error: misuse of tryDeliver");
    conn_ = std::move(conn);
    err_ = std::move(err);
    settled_.store(true, std::memory_order_release);
  }
  // Woken after the lock is let go, so the waiter does not wake only to wait for it.
  cv_.NotifyAll();
  return true;
}

// Gives up a request whose waiter is leaving. A connection delivered between the waiter's last
// look and this call is taken out and returned to the pool, and err_ is set so that a later
// tryDeliver returns false.
void wantConn::cancel(pool& p, base::Error err) {
  if (!err) fatal("x/quarn/driver/topology: internal error: misuse of cancel");
  std::shared_ptr<connection> conn;
  {
    base::MutexLock l(mu_);
    if (!conn_ && !err_) {
      settled_.store(true, std::memory_order_release);
      cv_.NotifyAll();
    }
    conn = std::move(conn_);
    conn_ = nullptr;
    err_ = std::move(err);
  }
  // Done after mu_ is released: checkInNoEvent takes idleMu_ and then a request's mu_, so holding
  // mu_ here would reverse that order.
  if (conn) p.keepIdle(std::move(conn));
}

// Pops walk head_ by index, and once it is used up tail_ takes its place, so no pop shifts
// elements. With head_ [A, B] and tail_ [C], two pops leave headPos_ at 2, and the third swaps C
// in and starts again from 0. Null means the queue is empty.
std::shared_ptr<wantConn> wantConnQueue::popFront() {
  if (headPos_ >= head_.size()) {
    if (tail_.empty()) return nullptr;
    head_.clear();
    std::swap(head_, tail_);
    headPos_ = 0;
  }
  std::shared_ptr<wantConn> w = std::move(head_[headPos_]);
  head_[headPos_] = nullptr;
  ++headPos_;
  return w;
}

wantConn* wantConnQueue::peekFront() const {
  if (headPos_ < head_.size()) return head_[headPos_].get();
  if (!tail_.empty()) return tail_.front().get();
  return nullptr;
}

// Drops settled requests from the front only; one that stands behind a waiting request stays until
// it gets there, which is why waitingCount tests entries one by one.
void wantConnQueue::cleanFront() {
  for (;;) {
    wantConn* w = peekFront();
    if (w == nullptr || w->waiting()) return;
    popFront();
  }
}

size_t wantConnQueue::waitingCount() const {
  size_t n = 0;
  for (size_t i = headPos_; i < head_.size(); ++i) n += head_[i]->waiting() ? 1 : 0;
  for (const std::shared_ptr<wantConn>& w : tail_) n += w->waiting() ? 1 : 0;
  return n;
}

// ---- Creation, readiness and closing ------------------------------------------------------------------------

pool::pool(const poolConfig& config, std::vector<ConnectionOption> opts)
    : address_(config.Address),
      addressText_(config.Address.String()),
      minSize_(config.MinPoolSize),
      maxSize_(config.MaxPoolSize),
      maxConnecting_(config.MaxConnecting == 0 ? 2 : config.MaxConnecting),
      loadBalanced_(config.LoadBalanced),
      monitor_(config.PoolMonitor),
      logger_(config.Logger),
      handshakeErrFn_(config.handshakeErrFn),
      connOpts_(std::move(opts)),
      maintainInterval_(config.MaintainInterval == std::chrono::nanoseconds(0) ? std::chrono::seconds(10)
                                                                               : config.MaintainInterval),
      clock_(config.Clock != nullptr ? config.Clock : &base::SystemClock()) {
  // A minimum above the maximum is lowered to it, so 20 with a maximum of 10 becomes 10; a maximum
  // of 0 means no limit and leaves the minimum alone.
  if (maxSize_ != 0 && maxSize_ < minSize_) minSize_ = maxSize_;
  auto hostPort = base::SplitHostPort(addressText_);
  if (hostPort.ok()) {
    serverHost_ = hostPort->first;
    serverPort_ = hostPort->second;
  } else {
    serverHost_ = addressText_;
  }
  // Nothing is set aside for maxPoolSize: the connection string does not bound it, and the storage grows
  // with the connections actually made.
}

std::shared_ptr<pool> pool::newPool(poolConfig config, std::vector<ConnectionOption> opts) {
  if (config.MaxIdleTime != std::chrono::nanoseconds(0)) opts.push_back(WithIdleTimeout(config.MaxIdleTime));
  if (config.Clock != nullptr) opts.push_back(WithClock(config.Clock));
  std::shared_ptr<pool> p(new pool(config, std::move(opts)));
  // The threads hold a raw pointer, because a shared_ptr would keep the pool alive through its own
  // threads and the destructor would never run. It stays valid for them because close() joins
  // them.
  pool* raw = p.get();
  // connOpts_ must be complete before the threads below start, as they read it without
  // synchronising with this write.
  p->connOpts_.push_back([raw](connectionConfig& c) {
    c.getGenerationFn = [raw](const std::optional<ObjectID>& serviceID) {
      return raw->getGenerationForNewConnection(serviceID);
    };
  });
  p->generation_.connect();
  p->worker_ = base::Thread("pool-worker", [raw] { raw->worker(); });
  // Each thread runs one connect at a time, so their number is the limit on connects in progress.
  for (uint64_t i = 0; i < p->maxConnecting_; ++i) {
    p->backgroundThreads_.emplace_back("pool-connect", [raw] { raw->createConnections(); });
  }
  // A negative interval starts no maintenance thread; 0 was already turned into 10 seconds by the
  // constructor.
  if (p->maintainInterval_ > std::chrono::nanoseconds(0)) {
    p->backgroundThreads_.emplace_back("pool-maintain", [raw] { raw->maintain(); });
  }

  if (p->mustLogPoolMessage()) {
    p->logPoolMessage("Connection pool created", {{"maxIdleTimeMS", lg::DurationMS(config.MaxIdleTime)},
                                                  {"minPoolSize", config.MinPoolSize},
                                                  {"maxPoolSize", config.MaxPoolSize},
                                                  {"maxConnecting", config.MaxConnecting}});
  }
  if (p->monitor_) {
    event::PoolEvent ev;
    ev.Type = event::PoolCreated;
    ev.Address = p->addressText_;
    auto opt = std::make_shared<event::MonitorPoolOptions>();
    opt->MaxPoolSize = config.MaxPoolSize;
    opt->MinPoolSize = config.MinPoolSize;
    ev.PoolOptions = std::move(opt);
    p->publish(std::move(ev));
  }
  return p;
}

pool::~pool() { close(); }

base::Status pool::ready() {
  {
    base::WriterLock l(stateMu_);
    if (state_ == poolReady) return nullptr;
    if (state_ == poolClosed) return ErrPoolNotPaused();
    lastClearErr_ = nullptr;
    state_ = poolReady;
    // stateSeen_ mirrors state_ and is written with it under the writer lock, so getState and the
    // fast path of checkOut can read it without that lock.
    stateSeen_.store(poolReady);
  }
  if (mustLogPoolMessage()) logPoolMessage("Connection pool ready", {});
  if (monitor_) {
    event::PoolEvent ev;
    ev.Type = event::PoolReady;
    ev.Address = addressText_;
    publish(std::move(ev));
  }
  // Wakes maintenance at once; otherwise the pool could stay below its minimum size until the next
  // tick.
  base::MutexLock l(maintainWake_->mu);
  maintainWake_->ready = true;
  maintainWake_->cv.NotifyAll();
  return nullptr;
}

// Shuts the pool in stages: refuse new work, stop the background threads, perhaps wait for
// borrowed connections, close idle ones, fail the waiters, close what is left and finally stop the
// worker. A second caller returns at once, even while the first is still busy.
void pool::close(const base::Context& ctx) {
  {
    base::WriterLock l(stateMu_);
    if (state_ == poolClosed) return;
    state_ = poolClosed;
    stateSeen_.store(poolClosed);
  }
  {
    // The lock is held for the cancel so that a creation thread between its test and its Wait
    // cannot miss the wake-up. The same context is passed to connect, so connects in progress are
    // told to end before the threads are joined.
    base::MutexLock l(createMu_);
    background_.cancel();
    createConnectionsCond_.NotifyAll();
  }
  {
    base::MutexLock l(maintainWake_->mu);
    maintainWake_->stop = true;
    maintainWake_->cv.NotifyAll();
  }
  for (base::Thread& t : backgroundThreads_) t.Join();
  backgroundThreads_.clear();

  generation_.disconnect();

  // With a deadline, borrowed connections get a grace period: the loop looks every 100 ms whether
  // the total equals the idle count and stops as soon as ctx ends. Without a deadline there is no
  // waiting.
  if (ctx.Deadline()) {
    base::Clock& clock = ctx.GetClock();
    while (totalConnectionCount() != availableConnectionCount()) {
      if (base::WaitAnyUntil({ctx}, clock, clock.Now() + std::chrono::milliseconds(100)) != base::kWaitTimedOut) break;
    }
  }

  {
    base::MutexLock l(idleMu_);
    for (std::shared_ptr<connection>& c : idleConns_) {
      if (!c) continue;
      retire(c, reasonPoolClosed, nullptr);
    }
    idleConns_.clear();
    while (std::shared_ptr<wantConn> w = idleConnWait_.popFront()) w->tryDeliver(nullptr, ErrPoolClosed());
  }
  std::vector<std::shared_ptr<connection>> inUse;
  {
    base::MutexLock l(createMu_);
    // Copied first, because retire takes createMu_ itself and erases from conns_, which would
    // deadlock or break this iteration.
    for (auto& [id, c] : conns_) inUse.push_back(c);
    while (std::shared_ptr<wantConn> w = newConnWait_.popFront()) w->tryDeliver(nullptr, ErrPoolClosed());
  }

  if (mustLogPoolMessage()) logPoolMessage("Connection pool closed", {});
  if (monitor_) {
    event::PoolEvent ev;
    ev.Type = event::PoolClosedEvent;
    ev.Address = addressText_;
    publish(std::move(ev));
  }

  for (std::shared_ptr<connection>& c : inUse) {
    retire(c, reasonPoolClosed, nullptr);
  }

  // Closes and drains handed to the worker before now still run; later ones run in their caller.
  {
    base::MutexLock l(workMu_);
    workStopped_ = true;
    workCv_.NotifyAll();
  }
  worker_.Join();
}

// ---- Bookkeeping -------------------------------------------------------------------------------------------

std::optional<ObjectID> pool::serviceIDOf(const connection& conn) const {
  // Outside load-balanced mode every connection counts under the all-zero id; inside it the id comes from the
  // handshake, which is only readable once the connect has ended.
  if (!loadBalanced_ || !conn.connectDone().IsFired()) return std::nullopt;
  return conn.desc().ServiceID;
}

base::Status pool::removeConnection(const std::shared_ptr<connection>& conn, const reason& why,
                                    const base::Error& err) {
  if (!conn) return nullptr;
  if (conn->pool != this) return ErrWrongPool();
  {
    base::MutexLock l(createMu_);
    auto it = conns_.find(conn->driverConnectionID);
    // Only the call that finds the connection in conns_ goes on to lower the generation count and
    // report the closing, so several paths may retire the same connection without counting it
    // twice.
    if (it == conns_.end() || it->second != conn) return nullptr;
    conns_.erase(it);
    // The freed place may let one creation thread waiting at maxSize_ go on.
    createConnectionsCond_.NotifyOne();
  }
  // In load-balanced mode a connection that ended before it got a generation number was not
  // counted under a service, so there is nothing to take back.
  bool counted = !loadBalanced_ || (conn->connectDone().IsFired() && conn->hasGenerationNumber());
  if (counted) generation_.removeConnection(serviceIDOf(*conn));
  reportConnectionClosed(conn->driverConnectionID, why, err);
  return nullptr;
}

void pool::closeConnection(const std::shared_ptr<connection>& conn) {
  if (conn->state() == connConnected) {
    conn->closeConnectContext();
    // Background never ends: this returns once the connect has.
    (void)conn->connectDone().Wait(base::Context::Background());
  }
  conn->close();
}

// Only another pool's connection is refused by removeConnection; these are the pool's own.
void pool::retire(const std::shared_ptr<connection>& conn, const reason& why, const base::Error& err) {
  (void)removeConnection(conn, why, err);
  closeConnection(conn);
}

void pool::retireInBackground(std::shared_ptr<connection> conn, const reason& why) {
  (void)removeConnection(conn, why, nullptr);
  // The bookkeeping above is immediate and frees a place under maxSize_; only the close, which may
  // block, is left to the worker.
  closeInBackground(std::move(conn));
}

std::pair<reason, bool> pool::connectionPerished(const connection& conn) const {
  // The first match names the reason: a connection both past its idle time and stale is reported
  // as idle.
  if (conn.closed()) return {reasonError, true};
  if (conn.idleTimeoutExpired()) return {reasonIdle, true};
  if (stale(conn)) return {reasonStale, true};
  return {reason{}, false};
}

bool pool::stale(const connection& conn) const {
  return generation_.maybeStale() && generation_.stale(serviceIDOf(conn), conn.generation());
}

void pool::removePerishedConns() {
  base::MutexLock l(idleMu_);
  for (std::shared_ptr<connection>& c : idleConns_) {
    if (!c) continue;
    auto [why, perished] = connectionPerished(*c);
    if (!perished) continue;
    // The slot is left null and the vector compacted once after the loop, so nothing is erased
    // while it is being walked. The survivors keep their order, which matters since check-outs
    // take from the back.
    std::shared_ptr<connection> gone = std::move(c);
    c = nullptr;
    retireInBackground(std::move(gone), why);
  }
  idleConns_.erase(std::remove(idleConns_.begin(), idleConns_.end(), nullptr), idleConns_.end());
}

size_t pool::totalConnectionCount() const {
  base::MutexLock l(createMu_);
  return conns_.size();
}

size_t pool::availableConnectionCount() const {
  base::MutexLock l(idleMu_);
  return idleConns_.size();
}

size_t pool::idleWaitQueueLength() const {
  base::MutexLock l(idleMu_);
  return idleConnWait_.waitingCount();
}

int pool::getState() const { return stateSeen_.load(); }

// ---- Check-out and check-in ---------------------------------------------------------------------------------

std::shared_ptr<connection> pool::takeIdleLocked() {
  // The caller must hold idleMu_. The newest connection is taken first, and perished ones met on
  // the way are retired: with [A, B, C] and C stale, C is retired, B is returned and A stays.
  while (!idleConns_.empty()) {
    std::shared_ptr<connection> c = std::move(idleConns_.back());
    idleConns_.pop_back();
    if (!c) continue;
    auto [why, perished] = connectionPerished(*c);
    if (!perished) return c;
    retireInBackground(std::move(c), why);
  }
  return nullptr;
}

// Tries an idle connection without the state lock, then again with it, and only then queues a
// request and waits. It ends with a connection, the closed or cleared error, a connect error, or a
// WaitQueueTimeoutError once ctx is done.
base::Result<std::shared_ptr<connection>> pool::checkOut(const base::Context& ctx) {
  bool logging = mustLogPoolMessage();
  if (logging) logPoolMessage("Connection checkout started", {});
  if (monitor_) {
    event::PoolEvent ev;
    ev.Type = event::ConnectionCheckOutStarted;
    ev.Address = addressText_;
    publish(std::move(ev));
  }
  // Durations are only reported; nobody to report to, no clock to read.
  base::TimePoint start = logging || monitor_ ? clock_->Now() : base::TimePoint();

  auto checkedOut = [&](const std::shared_ptr<connection>& c) {
    if (logging) {
      logPoolMessage("Connection checked out", {{"driverConnectionId", c->driverConnectionID},
                                                {"durationMS", lg::DurationMS(clock_->Now() - start)}});
    }
    if (monitor_) {
      event::PoolEvent ev;
      ev.Type = event::ConnectionCheckedOut;
      ev.Address = addressText_;
      ev.ConnectionID = c->driverConnectionID;
      ev.Duration = clock_->Now() - start;
      publish(std::move(ev));
    }
  };

  // The common case without the state lock: a ready pool with an idle connection. Taking that connection
  // under the idle lock needs no more: a clear or close that comes between the state test and the taking
  // finds the connection stale or gone when it sweeps the stack under the same lock.
  {
    base::MutexLock l(idleMu_);
    if (stateSeen_.load() == poolReady) {
      if (std::shared_ptr<connection> c = takeIdleLocked()) {
        // Released before reporting, since the monitor's callback runs in this thread and would
        // deadlock if it used the idle stack.
        l.Unlock();
        checkedOut(c);
        return c;
      }
    }
  }

  std::shared_ptr<wantConn> w;
  base::TimePoint waitStart;
  // Held until the request is in both queues. clearImpl pauses the pool under the writer lock and
  // drains the queues afterwards, so a request is either queued in time to be drained or sees the
  // paused state; without the lock it could be queued after the drain and wait until ctx ends.
  stateMu_.LockShared();
  if (state_ == poolClosed) {
    stateMu_.UnlockShared();
    reportCheckOutFailed(start, reasonPoolClosed, nullptr, false);
    return ErrPoolClosed();
  }
  if (state_ == poolPaused) {
    base::Error cause = lastClearErr_;
    stateMu_.UnlockShared();
    base::Error err = base::MakeError<poolClearedError>(cause, address_);
    reportCheckOutFailed(start, reasonConnectionErrored, err, false);
    return err;
  }
  {
    // A request nobody else has seen yet can only be settled by this idle connection, so the connection is
    // taken directly and the request is made only when it must wait.
    base::MutexLock l(idleMu_);
    if (std::shared_ptr<connection> c = takeIdleLocked()) {
      l.Unlock();
      stateMu_.UnlockShared();
      checkedOut(c);
      return c;
    }
    // Queued under the same hold of idleMu_ as the failed look at the stack, so a check-in cannot
    // put a connection there unnoticed in between.
    w = std::make_shared<wantConn>();
    waitStart = clock_->Now();
    idleConnWait_.cleanFront();
    idleConnWait_.pushBack(w);
  }
  // The same request now stands in both queues. If a check-in settles it first, a connection
  // already being made for it is refused by tryDeliver and goes to the pool instead.
  queueForNewConn(w);
  stateMu_.UnlockShared();

  // Under load a check-in by a running thread usually settles the request within microseconds: yielding a few
  // times before sleeping spares both sides a sleep and a wake-up, the bulk of a contended check-out's cost.
  for (int i = 0; i < kWaitSpins && w->waiting() && !ctx.IsDone(); ++i) std::this_thread::yield();
  {
    base::CancelWaker waker(ctx, w->mu_, w->cv_);
    base::MutexLock l(w->mu_);
    while (!w->conn_ && !w->err_ && !ctx.IsDone()) waker.Wait(w->mu_);
    // Tested before the context, so a connection that arrived together with the deadline is handed
    // out.
    if (w->conn_) {
      std::shared_ptr<connection> c = w->conn_;
      l.Unlock();
      checkedOut(c);
      return c;
    }
    if (w->err_) {
      base::Error err = w->err_;
      l.Unlock();
      reportCheckOutFailed(start, reasonConnectionErrored, err, true);
      return err;
    }
  }

  base::Error ctxErr = ctx.Err();
  w->cancel(*this, ctxErr);
  reportCheckOutFailed(start, reasonTimedOut, ctxErr, false);
  WaitQueueTimeoutError wqe;
  wqe.Wrapped = ctxErr;
  wqe.maxPoolSize = maxSize_;
  // Each count is read under its own lock, so together they need not show a single moment. The
  // wait is counted from the queueing, not from the start of the check-out.
  wqe.totalConnections = static_cast<int>(totalConnectionCount());
  wqe.availableConnections = static_cast<int>(availableConnectionCount());
  wqe.waitDuration = clock_->Now() - waitStart;
  if (loadBalanced_) {
    wqe.pinnedConnections = pinnedConnections{pinnedCursorConnections_.load(), pinnedTransactionConnections_.load()};
  }
  return base::MakeError<WaitQueueTimeoutError>(std::move(wqe));
}

// Both callers hold stateMu_ shared, which keeps a request from slipping in behind the drain of a
// clear.
void pool::queueForNewConn(std::shared_ptr<wantConn> w) {
  base::MutexLock l(createMu_);
  newConnWait_.cleanFront();
  newConnWait_.pushBack(std::move(w));
  createConnectionsCond_.NotifyOne();
}

base::Status pool::checkIn(std::shared_ptr<connection> conn) {
  if (!conn) return nullptr;
  if (conn->pool != this) return ErrWrongPool();
  // Reported before the connection becomes available, so its checked-in event comes ahead of the
  // next checked-out event for it.
  if (mustLogPoolMessage()) logPoolMessage("Connection checked in", {{"driverConnectionId", conn->driverConnectionID}});
  if (monitor_) {
    event::PoolEvent ev;
    ev.Type = event::ConnectionCheckedIn;
    ev.Address = conn->addr().String();
    ev.ConnectionID = conn->driverConnectionID;
    publish(std::move(ev));
  }
  return checkInNoEvent(std::move(conn));
}

// A connection this pool made that no stack holds yet: neither refusal of checkInNoEvent (another pool's
// connection, one already idle) can apply.
void pool::keepIdle(std::shared_ptr<connection> conn) { (void)checkInNoEvent(std::move(conn)); }

base::Status pool::checkInNoEvent(std::shared_ptr<connection> conn) {
  if (!conn) return nullptr;
  if (conn->pool != this) return ErrWrongPool();
  // The rest of a reply is still in the stream, and the next user would take it for its own.
  // bgRead drains it and comes back here; clearing the field beforehand makes that second pass
  // take the normal route.
  if (conn->awaitRemainingBytes_) {
    int32_t size = *conn->awaitRemainingBytes_;
    conn->awaitRemainingBytes_.reset();
    runInBackground([this, conn = std::move(conn), size]() mutable { bgRead(std::move(conn), size); });
    return nullptr;
  }
  // Renewed before the test below, so that time spent in use is not taken for idle time.
  conn->bumpIdleDeadline();
  auto [why, perished] = connectionPerished(*conn);
  if (!perished && getState() == poolClosed) {
    why = reasonPoolClosed;
    perished = true;
  }
  if (perished) {
    retireInBackground(std::move(conn), why);
    return nullptr;
  }

  base::MutexLock l(idleMu_);
  // Waiters come before the stack, oldest first. Settled requests refuse the connection and are
  // dropped, so the loop goes on to the next.
  while (std::shared_ptr<wantConn> w = idleConnWait_.popFront()) {
    if (w->tryDeliver(conn, nullptr)) return nullptr;
  }
  for (const std::shared_ptr<connection>& c : idleConns_) {
    // The same connection twice on the stack could be lent to two callers at once.
    if (c == conn) return base::NewError(fmt::format("duplicate idle conn {} in idle connections stack", conn->ID()));
  }
  idleConns_.push_back(std::move(conn));
  return nullptr;
}

// Reads off the rest of an abandoned reply so that the connection can be used again. One deadline
// covers both reads, which limits how long a slow server holds up the jobs queued behind this one
// on the worker.
void pool::bgRead(std::shared_ptr<connection> conn, int32_t size) {
  base::TimePoint start = base::SteadyClock::now();
  base::CancelableContext deadline = base::WithTimeout(base::Context::Background(), BGReadTimeout());
  base::Error err;
  // Size 0 means that not even the length header was read. The length counts its own 4 bytes, so a
  // header of 100 leaves 96 to discard.
  if (size == 0) {
    uint8_t sizeBuf[4];
    base::IOResult r = base::net::ReadFull(deadline.ctx, *conn->nc_, std::span<uint8_t>(sizeBuf, 4));
    if (r.err) {
      err = base::WrapWithText("error reading the message size: " + r.err.Message(), {r.err});
    } else {
      base::Result<int32_t> parsed = conn->parseWmSizeBytes(sizeBuf);
      if (parsed.ok()) {
        size = *parsed - 4;
      } else {
        err = parsed.error();
      }
    }
  }
  if (!err) {
    uint8_t discard[4096];
    int64_t left = size;
    while (left > 0 && !err) {
      // A buffer's worth at a time: 10000 bytes go as 4096, 4096 and 1808.
      size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof discard));
      base::IOResult r = base::net::ReadFull(deadline.ctx, *conn->nc_, std::span<uint8_t>(discard, n));
      if (r.err) {
        err = base::WrapWithText(fmt::format("error discarding {} byte message: {}", size, r.err.Message()), {r.err});
      }
      left -= static_cast<int64_t>(n);
    }
  }
  deadline.cancel();
  base::TimePoint finish = base::SteadyClock::now();
  std::vector<base::Error> errs;
  bool closed = false;
  if (err) {
    errs.push_back(err);
    closed = true;
    // After a failed read the position in the stream is unknown. Closing makes the check-in below
    // find the connection perished and retire it.
    conn->close();
  }
  std::string addr = conn->addr().String();
  base::Status st = checkInNoEvent(std::move(conn));
  if (!st.ok()) errs.push_back(base::WrapWithText("error checking in: " + st.error().Message(), {st.error()}));
  bgReadCallbackFunc cb;
  {
    base::MutexLock l(bgReadMu);
    // Copied so that the callback runs without bgReadMu and may itself call the setters.
    cb = bgReadCallback;
  }
  if (cb) cb(addr, start, finish, errs, closed);
}

// ---- Background threads --------------------------------------------------------------------------------------

void pool::createConnections() {
  for (;;) {
    std::shared_ptr<wantConn> w;
    std::shared_ptr<connection> conn;
    {
      base::MutexLock l(createMu_);
      // conns_ also holds connections still being made, so maxSize_ bounds the total. The size
      // test and the insertion happen under one hold of createMu_, so two threads cannot both take
      // the last place.
      while (!background_.ctx.IsDone() && !(newConnWait_.len() > 0 && (maxSize_ == 0 || conns_.size() < maxSize_))) {
        createConnectionsCond_.Wait(createMu_);
      }
      if (background_.ctx.IsDone()) return;
      newConnWait_.cleanFront();
      w = newConnWait_.popFront();
      // The queued requests may all have been settled by check-ins meanwhile; then no connection
      // is made.
      if (!w) continue;
      conn = connection::newConnection(address_, connOpts_);
      conn->pool = this;
      conn->driverConnectionID = nextID_.fetch_add(1) + 1;
      conns_.emplace(conn->driverConnectionID, conn);
    }

    if (mustLogPoolMessage()) logPoolMessage("Connection created", {{"driverConnectionId", conn->driverConnectionID}});
    if (monitor_) {
      event::PoolEvent ev;
      ev.Type = event::ConnectionCreated;
      ev.Address = addressText_;
      ev.ConnectionID = conn->driverConnectionID;
      publish(std::move(ev));
    }
    base::TimePoint start = clock_->Now();

    base::Status st = conn->connect(background_.ctx);
    if (!st.ok()) {
      // The waiter gets the error before the handler runs. w may still be in idleConnWait_, so a
      // handler that cleared the pool first would settle it with poolClearedError in place of the
      // real cause.
      w->tryDeliver(nullptr, st.error());
      if (handshakeErrFn_) handshakeErrFn_(st.error(), conn->generation(), serviceIDOf(*conn));
      retire(conn, reasonError, st.error());
      continue;
    }

    std::chrono::nanoseconds took = clock_->Now() - start;
    if (mustLogPoolMessage()) {
      logPoolMessage("Connection ready",
                     {{"driverConnectionId", conn->driverConnectionID}, {"durationMS", lg::DurationMS(took)}});
    }
    if (monitor_) {
      event::PoolEvent ev;
      ev.Type = event::ConnectionReady;
      ev.Address = addressText_;
      ev.ConnectionID = conn->driverConnectionID;
      ev.Duration = took;
      publish(std::move(ev));
    }

    // False means that a returned connection, a cancel or a drain was quicker; the new connection
    // then serves another waiter or goes idle.
    if (!w->tryDeliver(conn, nullptr)) {
      keepIdle(std::move(conn));
    } else if (w->forMaintenance_) {
      // The maintenance thread does not wait for what it asked for: the connection goes straight to the stack.
      std::shared_ptr<connection> delivered;
      {
        base::MutexLock l(w->mu_);
        delivered = std::move(w->conn_);
      }
      if (delivered) keepIdle(std::move(delivered));
    }
  }
}

// Removes perished idle connections and keeps the pool at its minimum size. A pass follows a tick
// or a call of ready(); requests remembers what earlier passes asked for, so an open request is
// not made again.
void pool::maintain() {
  std::vector<std::shared_ptr<wantConn>> requests;
  std::shared_ptr<maintainWake> wake = maintainWake_;
  auto armTicker = [&] {
    // A timer that fires after the pool is gone finds the weak pointer empty and does nothing.
    std::weak_ptr<maintainWake> weak = wake;
    auto tick = [weak] {
      if (std::shared_ptr<maintainWake> w = weak.lock()) {
        base::MutexLock l(w->mu);
        w->tick = true;
        w->cv.NotifyAll();
      }
    };
    std::unique_ptr<base::Timer> t = base::AfterFuncUnlessPassed(
        *clock_, clock_->Now() + std::chrono::duration_cast<base::Duration>(maintainInterval_), tick);
    // The clock passed the whole interval while the timer was armed: the tick is due now.
    if (!t) tick();
    return t;
  };
  std::unique_ptr<base::Timer> ticker = armTicker();

  for (;;) {
    {
      base::MutexLock l(wake->mu);
      while (!wake->stop && !wake->ready && !wake->tick) wake->cv.Wait(wake->mu);
      if (wake->stop) break;
      wake->ready = false;
      if (wake->tick) {
        wake->tick = false;
        // armTicker may call tick directly, which locks wake->mu, so the lock has to go first.
        // Arming again only after a tick was taken also keeps ticks from piling up.
        l.Unlock();
        ticker = armTicker();
      }
    }

    // Held for the whole pass for the same reason as in checkOut: a request must not be queued
    // after a clear has drained the queues.
    base::ReaderLock state(stateMu_);
    if (state_ != poolReady) continue;

    removePerishedConns();

    // The last request is moved into the gap; going backwards, that one has already been tested.
    for (size_t i = requests.size(); i-- > 0;) {
      if (!requests[i]->waiting()) {
        requests[i] = std::move(requests.back());
        requests.pop_back();
      }
    }

    // Signed, because the pool may hold more than its minimum. minSize_ 5 with 2 connections and 1
    // open request gives 2; with 8 connections and none open it gives -3, and the loop below does
    // nothing.
    int64_t n = static_cast<int64_t>(minSize_) - static_cast<int64_t>(totalConnectionCount()) -
                static_cast<int64_t>(requests.size());
    n = std::min<int64_t>(n, 10);
    for (int64_t i = 0; i < n; ++i) {
      auto w = std::make_shared<wantConn>();
      w->forMaintenance_ = true;
      queueForNewConn(w);
      requests.push_back(std::move(w));
    }
  }

  // Settles what is still open, so that no request of this thread is left waiting once the pool is
  // closed.
  for (std::shared_ptr<wantConn>& w : requests) w->tryDeliver(nullptr, ErrPoolClosed());
  if (ticker) ticker->Stop();
}

void pool::runInBackground(std::function<void()> fn) {
  {
    base::MutexLock l(workMu_);
    if (!workStopped_) {
      work_.push_back(std::move(fn));
      workCv_.NotifyOne();
      return;
    }
  }
  // With the worker told to stop, a queued job might never run, so the caller runs it, under
  // whatever locks it holds.
  fn();
}

void pool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      base::MutexLock l(workMu_);
      while (work_.empty() && !workStopped_) workCv_.Wait(workMu_);
      // The stop flag alone does not end the thread: jobs queued before it are run first.
      if (work_.empty()) return;
      job = std::move(work_.front());
      work_.pop_front();
    }
    // Run without workMu_, because a job may queue another one, as bgRead does when it retires its
    // connection.
    job();
  }
}

void pool::closeInBackground(std::shared_ptr<connection> conn) {
  runInBackground([this, conn = std::move(conn)] { closeConnection(conn); });
}

// ---- Clearing ------------------------------------------------------------------------------------------------

void pool::clearImpl(base::Error err, const std::optional<ObjectID>& serviceID, bool interrupt) {
  if (getState() == poolClosed) return;
  // Comes first: from here the existing connections concerned count as stale, so one returned
  // while the clear is still running is retired and not lent out again.
  generation_.clear(serviceID);

  bool sendEvent = true;
  // A clear for one service leaves the pool's state alone, so check-outs for other services behind
  // the load balancer go on.
  if (!serviceID) {
    base::WriterLock l(stateMu_);
    int previous = state_;
    if (state_ == poolReady) {
      state_ = poolPaused;
      stateSeen_.store(poolPaused);
    }
    lastClearErr_ = err;
    // Clearing a pool that is already paused stores the newer error but publishes no second event.
    sendEvent = previous != poolPaused;
  }

  if (mustLogPoolMessage()) {
    lg::KeyValues kv;
    if (serviceID) kv.Add("serviceId", serviceID->Hex());
    logPoolMessage("Connection pool cleared", std::move(kv));
  }
  if (sendEvent && monitor_) {
    event::PoolEvent ev;
    ev.Type = event::PoolCleared;
    ev.Address = addressText_;
    ev.ServiceID = serviceID;
    ev.Interruption = interrupt;
    ev.Error = err;
    publish(std::move(ev));
  }

  removePerishedConns();

  if (interrupt) {
    // Collected under both locks but retired after their release, because retiring takes createMu_
    // again. Idle connections are passed over, as the sweep above has dealt with them.
    std::vector<std::shared_ptr<connection>> inUse;
    {
      base::MutexLock li(idleMu_);
      base::MutexLock lc(createMu_);
      for (auto& [id, c] : conns_) {
        if (std::find(idleConns_.begin(), idleConns_.end(), c) != idleConns_.end()) continue;
        if (stale(*c)) inUse.push_back(c);
      }
    }
    for (std::shared_ptr<connection>& c : inUse) {
      retireInBackground(std::move(c), reasonStale);
    }
  }

  if (serviceID) return;

  // Both queues are drained, since a maintenance request stands only in newConnWait_. A request in
  // both is settled by the first drain and ignores the second.
  base::Error cleared = base::MakeError<poolClearedError>(err, address_);
  {
    base::MutexLock l(idleMu_);
    while (std::shared_ptr<wantConn> w = idleConnWait_.popFront()) w->tryDeliver(nullptr, cleared);
  }
  base::MutexLock l(createMu_);
  while (std::shared_ptr<wantConn> w = newConnWait_.popFront()) w->tryDeliver(nullptr, cleared);
}

// ---- Reports -------------------------------------------------------------------------------------------------

bool pool::mustLogPoolMessage() const {
  return logger_ && logger_->LevelComponentEnabled(lg::LevelDebug, lg::ComponentConnection);
}

// Uses logger_ unchecked, so callers must ask mustLogPoolMessage first.
void pool::logPoolMessage(const char* message, lg::KeyValues kv) const {
  logger_->Print(lg::LevelDebug, lg::ComponentConnection, message,
                 lg::SerializeConnection({message, serverHost_, serverPort_}, kv));
}

void pool::publish(event::PoolEvent ev) const {
  // The callback runs in the calling thread, so a slow monitor slows the pool operation that
  // reports.
  if (monitor_ && monitor_->Event) monitor_->Event(ev);
}

void pool::reportCheckOutFailed(base::TimePoint start, const reason& why, const base::Error& err, bool logError) const {
  std::chrono::nanoseconds d = clock_->Now() - start;
  report(
      "Connection checkout failed",
      [&] {
        lg::KeyValues kv{{"durationMS", lg::DurationMS(d)}, {"reason", std::string(why.loggerConn)}};
        // The event carries err in any case; the log gets its text only when the caller asks for
        // it, as checkOut does for a request that was settled with an error.
        if (logError && err) kv.Add("error", err.Message());
        return kv;
      },
      event::ConnectionCheckOutFailed,
      [&](event::PoolEvent& ev) {
        ev.Duration = d;
        ev.Reason = why.event;
        ev.Error = err;
      });
}

void pool::reportConnectionClosed(uint64_t id, const reason& why, const base::Error& err) const {
  report(
      "Connection closed",
      [&] {
        lg::KeyValues kv{{"driverConnectionId", id}, {"reason", std::string(why.loggerConn)}};
        if (err) kv.Add("error", err.Message());
        return kv;
      },
      event::ConnectionClosed,
      [&](event::PoolEvent& ev) {
        ev.ConnectionID = id;
        ev.Reason = why.event;
        ev.Error = err;
      });
}

}  // namespace quarn::driver::topology

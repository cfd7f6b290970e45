#pragma once
// The connection pool of one server: idle connections reused most recently returned first, check-outs that
// wait in two first-in-first-out queues (for a returned connection and for a new one), a fixed set of creator
// threads that alone open connections, a maintenance thread that keeps the minimum size and sweeps perished
// idle connections, and clears that start a new generation.
//
// Thread safety: every operation may be called from any thread. Lock order: the state lock, the idle lock,
// the creation lock (the three annotated as such), then a request's lock or the generation map's. The pool must outlive the handles of the
// connections it lent (they call back into it when released).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/driver/topology/pool_generation.h"
#include "quarn-driver/event/pool.h"
#include "quarn-driver/internal/logger/logger.h"

namespace quarn::driver::topology {

// A fixed pool error: its text is its message.
class PoolError final : public base::ErrorBase {
 public:
  explicit PoolError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "topology.PoolError"; }

 private:
  std::string text_;
};

// "attempted to check out a connection from closed connection pool"
const base::Error& ErrPoolClosed();
// "only a paused pool can be marked ready"
const base::Error& ErrPoolNotPaused();
// "connection does not belong to this pool"
const base::Error& ErrWrongPool();

// What check-outs get from a cleared pool; always retryable.
class poolClearedError final : public base::ErrorBase, public RetryablePoolError {
 public:
  poolClearedError(base::Error err, address::Address address) : err(std::move(err)), address(std::move(address)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "topology.poolClearedError"; }
  bool Retryable() const override { return true; }

  base::Error err;
  address::Address address;
};

// The two texts a step is reported with: the log message's "reason" and the event's Reason.
struct reason {
  const char* loggerConn;
  const char* event;
};
extern const reason reasonPoolClosed;
extern const reason reasonConnectionErrored;
extern const reason reasonTimedOut;
extern const reason reasonError;
extern const reason reasonIdle;
extern const reason reasonStale;

using handshakeErrFunc =
    std::function<void(const base::Error&, uint64_t generation, const std::optional<bson::primitive::ObjectID>&)>;

struct poolConfig {
  address::Address Address{""};
  uint64_t MinPoolSize = 0;
  uint64_t MaxPoolSize = 0;    // 0: no limit
  uint64_t MaxConnecting = 0;  // 0: 2
  std::chrono::nanoseconds MaxIdleTime{0};
  std::chrono::nanoseconds MaintainInterval{0};  // 0: 10 s; negative: no maintenance thread
  bool LoadBalanced = false;
  std::shared_ptr<const event::PoolMonitor> PoolMonitor;
  std::shared_ptr<internal::logger::Logger> Logger;
  handshakeErrFunc handshakeErrFn;
  // Durations reported, the maintenance interval and the connections' idle deadlines.
  base::Clock* Clock = &base::SystemClock();
};

inline constexpr int poolPaused = 0;
inline constexpr int poolReady = 1;
inline constexpr int poolClosed = 2;

// Time allowed for draining a reply that a timed-out read left on a connection.
base::Duration BGReadTimeout();
void SetBGReadTimeout(base::Duration d);
using bgReadCallbackFunc = std::function<void(const std::string& address, base::TimePoint start, base::TimePoint finish,
                                              const std::vector<base::Error>& errs, bool connClosed)>;
// Called after every drain; none by default.
void SetBGReadCallback(bgReadCallbackFunc fn);

// One check-out request: settled exactly once, by a delivery or by its cancellation.
class wantConn {
 public:
  bool waiting() const { return !settled_.load(std::memory_order_acquire); }
  // Stores a connection or an error unless the request was settled already.
  bool tryDeliver(std::shared_ptr<connection> conn, base::Error err);
  // Settles the request with err; a connection delivered to it goes back to p.
  void cancel(pool& p, base::Error err);

 private:
  friend class pool;
  base::Mutex mu_;
  base::CondVar cv_;
  std::atomic<bool> settled_{false};
  std::shared_ptr<connection> conn_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  // Asked by the maintenance thread: a connection delivered to it goes straight to the idle stack.
  bool forMaintenance_ = false;
};

// A first-in-first-out queue of requests that reuses its storage.
class wantConnQueue {
 public:
  size_t len() const { return head_.size() - headPos_ + tail_.size(); }
  void pushBack(std::shared_ptr<wantConn> w) { tail_.push_back(std::move(w)); }
  std::shared_ptr<wantConn> popFront();
  wantConn* peekFront() const;
  // Pops settled requests off the front, stopping at the first that still waits.
  void cleanFront();
  // Requests that still wait.
  size_t waitingCount() const;

 private:
  std::vector<std::shared_ptr<wantConn>> head_;
  size_t headPos_ = 0;
  std::vector<std::shared_ptr<wantConn>> tail_;
};

class pool final : public connectionPool {
 public:
  static std::shared_ptr<pool> newPool(poolConfig config, std::vector<ConnectionOption> opts);
  ~pool() override;
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  base::Status ready();
  // With a deadline, waits (until every connection is back or the deadline) before closing what is in use.
  void close(const base::Context& ctx = base::Context::Background());

  base::Result<std::shared_ptr<connection>> checkOut(const base::Context& ctx);
  base::Status checkIn(std::shared_ptr<connection> conn) override;
  base::Status checkInNoEvent(std::shared_ptr<connection> conn);
  // checkInNoEvent of a connection the pool has just made or taken back from a waiter that gave up.
  void keepIdle(std::shared_ptr<connection> conn);

  // Starts a new generation; without a service id also pauses the pool and fails waiting check-outs.
  void clear(base::Error err, const std::optional<bson::primitive::ObjectID>& serviceID) {
    clearImpl(std::move(err), serviceID, false);
  }
  // As clear, and closes the stale connections that are in use or being established.
  void clearAll(base::Error err, const std::optional<bson::primitive::ObjectID>& serviceID) {
    clearImpl(std::move(err), serviceID, true);
  }

  // Refuses only a connection of another pool (ErrWrongPool).
  base::Status removeConnection(const std::shared_ptr<connection>& conn, const reason& why, const base::Error& err);
  void closeConnection(const std::shared_ptr<connection>& conn);
  // removeConnection and closeConnection of one of the pool's own connections, now or on the background worker.
  void retire(const std::shared_ptr<connection>& conn, const reason& why, const base::Error& err);
  void retireInBackground(std::shared_ptr<connection> conn, const reason& why);
  std::pair<reason, bool> connectionPerished(const connection& conn) const;
  void removePerishedConns();
  size_t totalConnectionCount() const;
  size_t availableConnectionCount() const;
  int getState() const;
  // Check-outs waiting in the idle queue (diagnostics and tests).
  size_t idleWaitQueueLength() const;
  bool stale(const connection& conn) const override;
  uint64_t getGenerationForNewConnection(const std::optional<bson::primitive::ObjectID>& serviceID) {
    return generation_.addConnection(serviceID);
  }
  const poolGenerationMap& generation() const { return generation_; }
  const address::Address& address() const { return address_; }
  uint64_t minSize() const { return minSize_; }
  uint64_t maxSize() const { return maxSize_; }
  uint64_t maxConnecting() const { return maxConnecting_; }
  std::chrono::nanoseconds maintainInterval() const { return maintainInterval_; }

  void pinConnectionToCursor() override { pinnedCursorConnections_.fetch_add(1); }
  void unpinConnectionFromCursor() override { pinnedCursorConnections_.fetch_sub(1); }
  void pinConnectionToTransaction() override { pinnedTransactionConnections_.fetch_add(1); }
  void unpinConnectionFromTransaction() override { pinnedTransactionConnections_.fetch_sub(1); }

 private:
  pool(const poolConfig& config, std::vector<ConnectionOption> opts);

  void clearImpl(base::Error err, const std::optional<bson::primitive::ObjectID>& serviceID, bool interrupt);
  // Takes the most recently returned idle connection that has not perished; none when the stack runs out.
  std::shared_ptr<connection> takeIdleLocked() REQUIRES(idleMu_);
  void queueForNewConn(std::shared_ptr<wantConn> w);
  void createConnections();
  void maintain();
  void bgRead(std::shared_ptr<connection> conn, int32_t size);
  // Runs fn on the pool's worker thread (closing removed connections, draining replies), or here once the
  // worker has stopped.
  void runInBackground(std::function<void()> fn);
  void worker();
  void closeInBackground(std::shared_ptr<connection> conn);
  std::optional<bson::primitive::ObjectID> serviceIDOf(const connection& conn) const;

  // Reports: the log message first, then the event.
  bool mustLogPoolMessage() const;
  void logPoolMessage(const char* message, internal::logger::KeyValues kv) const;
  void publish(event::PoolEvent ev) const;
  // One report pair; the keys and the event are built only when someone takes them.
  template <typename Keys, typename Fill>
  void report(const char* message, Keys keys, const char* type, Fill fill) const {
    if (mustLogPoolMessage()) logPoolMessage(message, keys());
    if (!monitor_) return;
    event::PoolEvent ev;
    ev.Type = type;
    ev.Address = addressText_;
    fill(ev);
    publish(std::move(ev));
  }
  void reportCheckOutFailed(base::TimePoint start, const reason& why, const base::Error& err, bool logError) const;
  void reportConnectionClosed(uint64_t id, const reason& why, const base::Error& err) const;

  std::atomic<uint64_t> nextID_{0};
  std::atomic<uint64_t> pinnedCursorConnections_{0};
  std::atomic<uint64_t> pinnedTransactionConnections_{0};
  const address::Address address_;
  const std::string addressText_;
  std::string serverHost_;
  std::string serverPort_;  // empty when the address has none
  uint64_t minSize_, maxSize_, maxConnecting_;
  const bool loadBalanced_;
  std::shared_ptr<const event::PoolMonitor> monitor_;
  std::shared_ptr<internal::logger::Logger> logger_;
  handshakeErrFunc handshakeErrFn_;
  std::vector<ConnectionOption> connOpts_;
  poolGenerationMap generation_;
  std::chrono::nanoseconds maintainInterval_;
  base::Clock* clock_;

  // The maintenance thread's wake-ups: a one-slot ready signal, the ticker's tick and the stop.
  struct maintainWake {
    base::Mutex mu;
    base::CondVar cv;
    bool ready GUARDED_BY(mu) = false;
    bool tick GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
  };
  std::shared_ptr<maintainWake> maintainWake_ = std::make_shared<maintainWake>();

  mutable base::SharedMutex stateMu_;
  int state_ GUARDED_BY(stateMu_) = poolPaused;
  // state_ as last written, for readers that need no more than one value (check-in, the idle fast path).
  std::atomic<int> stateSeen_{poolPaused};
  base::Error lastClearErr_ GUARDED_BY(stateMu_);

  mutable base::Mutex createMu_ ACQUIRED_AFTER(idleMu_);  // the creation lock
  base::CondVar createConnectionsCond_;
  base::CancelableContext background_ = base::WithCancel(base::Context::Background());
  std::unordered_map<uint64_t, std::shared_ptr<connection>> conns_ GUARDED_BY(createMu_);
  wantConnQueue newConnWait_ GUARDED_BY(createMu_);

  mutable base::Mutex idleMu_ ACQUIRED_AFTER(stateMu_);  // the idle lock
  std::vector<std::shared_ptr<connection>> idleConns_ GUARDED_BY(idleMu_);
  wantConnQueue idleConnWait_ GUARDED_BY(idleMu_);

  base::Mutex workMu_;
  base::CondVar workCv_;
  std::deque<std::function<void()>> work_ GUARDED_BY(workMu_);
  bool workStopped_ GUARDED_BY(workMu_) = false;

  // Started by newPool, joined by close.
  std::vector<base::Thread> backgroundThreads_;
  base::Thread worker_;
};

}  // namespace quarn::driver::topology

#pragma once
// What the pool tests share: a dialer that hands out one end of a socket pair per dial (and can hold dials
// back or refuse them), a monitor and a log sink that record every report in order, and a pool built on them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_waker.h"
#include "base/fake_clock.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "quarn-driver/driver/topology/pool.h"

namespace quarn::driver::topology::testing {

class PairDialer final : public base::net::Dialer {
 public:
  base::Result<std::unique_ptr<base::net::Stream>> Dial(const base::Context& ctx, std::string_view, uint16_t) override {
    base::CancelWaker waker(ctx, mu_, cv_);
    base::MutexLock l(mu_);
    ++dialing_;
    maxDialing_ = std::max(maxDialing_, dialing_);
    ++dials_;
    cv_.NotifyAll();
    while (held_ && !ctx.IsDone()) waker.Wait(mu_);
    --dialing_;
    if (base::Error err = ctx.Err()) return err;
    if (refuse_ > 0) {
      --refuse_;
      return base::NewError("connection refused by the test dialer");
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return base::NewError("socketpair failed");
    peers_.emplace_back(sv[1]);
    return std::unique_ptr<base::net::Stream>(std::make_unique<base::net::Conn>(base::net::Fd(sv[0]), "pair"));
  }

  void Hold() {
    base::MutexLock l(mu_);
    held_ = true;
  }
  void Release() {
    base::MutexLock l(mu_);
    held_ = false;
    cv_.NotifyAll();
  }
  void Refuse(int n) {
    base::MutexLock l(mu_);
    refuse_ = n;
  }
  // Blocks until n dials are in progress at once.
  void AwaitDialing(int n) {
    base::MutexLock l(mu_);
    while (dialing_ < n) cv_.Wait(mu_);
  }
  int maxDialing() {
    base::MutexLock l(mu_);
    return maxDialing_;
  }
  int dials() {
    base::MutexLock l(mu_);
    return dials_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
  int refuse_ GUARDED_BY(mu_) = 0;
  int dialing_ GUARDED_BY(mu_) = 0;
  int maxDialing_ GUARDED_BY(mu_) = 0;
  int dials_ GUARDED_BY(mu_) = 0;
  std::vector<base::net::Fd> peers_ GUARDED_BY(mu_);
};

// One report as the tests compare it: the event type, then its reason word and connection id where set.
struct Report {
  std::string type;
  std::string reason;
  uint64_t id = 0;
  bool operator==(const Report&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.type << " " << r.reason << " " << r.id << "}";
}

class Recorder {
 public:
  std::shared_ptr<const event::PoolMonitor> Monitor() {
    auto m = std::make_shared<event::PoolMonitor>();
    m->Event = [this](const event::PoolEvent& ev) {
      base::MutexLock l(mu_);
      events_.push_back(ev);
      cv_.NotifyAll();
    };
    return m;
  }
  std::vector<event::PoolEvent> Events() {
    base::MutexLock l(mu_);
    return events_;
  }
  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const event::PoolEvent& ev : Events()) out.push_back({ev.Type, ev.Reason, ev.ConnectionID});
    return out;
  }
  int Count(const std::string& type, const std::string& reason = "") {
    base::MutexLock l(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const event::PoolEvent& e) {
      return e.Type == type && (reason.empty() || e.Reason == reason);
    }));
  }
  // Waits until at least n events of the type (and reason) were reported. Bounded so a fault fails the test
  // instead of hanging it; the bound is never what the test measures.
  bool AwaitCount(const std::string& type, int n, const std::string& reason = "") {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    base::MutexLock l(mu_);
    for (;;) {
      int have = static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const event::PoolEvent& e) {
        return e.Type == type && (reason.empty() || e.Reason == reason);
      }));
      if (have >= n) return true;
      if (!cv_.WaitUntil(mu_, giveUp) && std::chrono::steady_clock::now() >= giveUp) return false;
    }
  }
  void Reset() {
    base::MutexLock l(mu_);
    events_.clear();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<event::PoolEvent> events_ GUARDED_BY(mu_);
};

// Every log line as its message and pairs.
class CaptureSink final : public internal::logger::LogSink {
 public:
  struct Line {
    std::string message;
    internal::logger::KeyValues pairs;
  };
  void Error(const base::Error&, std::string_view message, const internal::logger::KeyValues& pairs) override {
    add(message, pairs);
  }
  void Info(int, std::string_view message, const internal::logger::KeyValues& pairs) override { add(message, pairs); }
  std::vector<Line> Lines() {
    base::MutexLock l(mu_);
    return lines_;
  }

 private:
  void add(std::string_view message, const internal::logger::KeyValues& pairs) {
    base::MutexLock l(mu_);
    lines_.push_back({std::string(message), pairs});
  }
  base::Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

// Polls pred until it holds, for what background threads finish on their own time. Bounded so a fault fails
// the test instead of hanging it; the bound is never what a test measures.
inline bool Eventually(const std::function<bool()>& pred) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The pool closes removed connections on its worker thread.
inline bool AwaitClosed(const std::shared_ptr<connection>& c) {
  return Eventually([&] { return c->closed(); });
}

struct PoolFixture {
  base::FakeClock clock;
  std::shared_ptr<PairDialer> dialer = std::make_shared<PairDialer>();
  Recorder recorder;
  std::shared_ptr<pool> p;

  // No maintenance thread unless the test asks for one, so the fake clock holds only the test's own timers.
  poolConfig Config(uint64_t maxPoolSize = 0) {
    poolConfig cfg;
    cfg.Address = address::Address("localhost:27017");
    cfg.MaxPoolSize = maxPoolSize;
    cfg.MaintainInterval = std::chrono::nanoseconds(-1);
    cfg.PoolMonitor = recorder.Monitor();
    cfg.Clock = &clock;
    return cfg;
  }
  std::shared_ptr<pool> Make(poolConfig cfg, bool makeReady = true) {
    p = pool::newPool(std::move(cfg), {WithDialer(dialer)});
    if (makeReady) {
      EXPECT_TRUE(p->ready().ok());
    }
    return p;
  }
  // Blocks until n check-outs wait in the idle queue.
  bool AwaitWaiters(size_t n) {
    return Eventually([&] { return p->idleWaitQueueLength() >= n; });
  }
  ~PoolFixture() {
    if (p) p->close();
  }
};

}  // namespace quarn::driver::topology::testing

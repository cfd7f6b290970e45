#pragma once
// What the server and monitor tests share: a dialer that can take its peer off the network or make it stall,
// a recorder of server-monitoring events, and a monitored Server on a fake clock against a quarnsim replica set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/cancel_waker.h"
#include "base/fake_clock.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/signal.h"
#include "base/wait_any.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/server.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn::driver::topology::testing {

// Dials the real loopback server, unless the test has taken it down (dials refused, every stream it made
// closed) or made it stall (reads deliver nothing until their context ends).
class SwitchDialer final : public base::net::Dialer {
 public:
  enum class Mode { kUp, kDown, kStall };

  base::Result<std::unique_ptr<base::net::Stream>> Dial(const base::Context& ctx, std::string_view host,
                                                        uint16_t port) override {
    {
      base::MutexLock l(mu_);
      if (mode_ == Mode::kDown) return base::NewError("dial tcp: connection refused");
      ++dials_;
    }
    base::Result<std::unique_ptr<base::net::Stream>> s = base::net::DefaultDialer().Dial(ctx, host, port);
    if (!s.ok()) return s.error();
    return std::unique_ptr<base::net::Stream>(std::make_unique<Tracked>(std::move(s).value(), this));
  }

  void SetMode(Mode m) {
    base::MutexLock l(mu_);
    mode_ = m;
    if (m == Mode::kDown) {
      for (Tracked* t : streams_) t->inner->Close();
    }
    cv_.NotifyAll();
  }
  int dials() const {
    base::MutexLock l(mu_);
    return dials_;
  }
  // Waits until n reads in all have begun to stall.
  void WaitStalls(int n) {
    base::MutexLock l(mu_);
    while (stalls_ < n) cv_.Wait(mu_);
  }
  // Runs fn once, at the start of the next read (a test moves its fake clock there).
  void OnNextRead(std::function<void()> fn) {
    base::MutexLock l(mu_);
    onNextRead_ = std::move(fn);
  }

 private:
  struct Tracked final : base::net::Stream {
    Tracked(std::unique_ptr<base::net::Stream> s, SwitchDialer* d) : inner(std::move(s)), dialer(d) {
      base::MutexLock l(dialer->mu_);
      dialer->streams_.insert(this);
    }
    ~Tracked() override {
      base::MutexLock l(dialer->mu_);
      dialer->streams_.erase(this);
    }
    base::IOResult Read(const base::Context& ctx, std::span<uint8_t> p) override {
      std::function<void()> hook;
      {
        base::CancelWaker waker(ctx, dialer->mu_, dialer->cv_);
        base::MutexLock l(dialer->mu_);
        hook = std::move(dialer->onNextRead_);
        dialer->onNextRead_ = nullptr;
        if (dialer->mode_ == Mode::kStall) {
          ++dialer->stalls_;
          dialer->cv_.NotifyAll();
          while (dialer->mode_ == Mode::kStall && !ctx.IsDone()) waker.Wait(dialer->mu_);
          if (base::Error err = ctx.Err()) return {0, err};
        }
      }
      if (hook) hook();
      return inner->Read(ctx, p);
    }
    base::IOResult Write(const base::Context& ctx, base::ByteView p) override { return inner->Write(ctx, p); }
    void Close() override { inner->Close(); }
    std::string RemoteAddress() const override { return inner->RemoteAddress(); }

    std::unique_ptr<base::net::Stream> inner;
    SwitchDialer* dialer;
  };

  mutable base::Mutex mu_;
  base::CondVar cv_;
  Mode mode_ GUARDED_BY(mu_) = Mode::kUp;
  int dials_ GUARDED_BY(mu_) = 0;
  int stalls_ GUARDED_BY(mu_) = 0;
  std::function<void()> onNextRead_ GUARDED_BY(mu_);
  std::set<Tracked*> streams_ GUARDED_BY(mu_);
};

// The heartbeat events of one server, in order, as "started <awaited>", "succeeded <awaited>" and
// "failed <awaited>".
class HeartbeatRecorder {
 public:
  std::shared_ptr<const event::ServerMonitor> Monitor() {
    auto m = std::make_shared<event::ServerMonitor>();
    m->ServerOpening = [this](const event::ServerOpeningEvent& e) { add("opening " + e.Address.Text()); };
    m->ServerHeartbeatStarted = [this](const event::ServerHeartbeatStartedEvent& e) {
      add(std::string("started ") + (e.Awaited ? "awaited" : "polled") + (e.ConnectionID == "0" ? " first" : ""));
    };
    m->ServerHeartbeatSucceeded = [this](const event::ServerHeartbeatSucceededEvent& e) {
      add(std::string("succeeded ") + (e.Awaited ? "awaited " : "polled ") +
          std::string(description::String(e.Reply.Kind)));
    };
    m->ServerHeartbeatFailed = [this](const event::ServerHeartbeatFailedEvent& e) {
      add(std::string("failed ") + (e.Awaited ? "awaited" : "polled"));
    };
    return m;
  }
  std::vector<std::string> Events() const {
    base::MutexLock l(mu_);
    return events_;
  }
  int Count(std::string_view prefix) const {
    base::MutexLock l(mu_);
    return countLocked(prefix);
  }
  // Waits until n events begin with prefix; false when the hang guard ran out first.
  bool WaitCount(std::string_view prefix, int n) {
    base::CancelableContext guard = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::CancelWaker waker(guard.ctx, mu_, cv_);
    base::MutexLock l(mu_);
    while (countLocked(prefix) < n) {
      if (guard.ctx.IsDone()) return false;
      waker.Wait(mu_);
    }
    return true;
  }

 private:
  void add(std::string e) {
    base::MutexLock l(mu_);
    events_.push_back(std::move(e));
    cv_.NotifyAll();
  }
  int countLocked(std::string_view prefix) const REQUIRES(mu_) {
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// A guard against a hang, not a measurement: a wait that should end at once fails the test after this.
inline constexpr std::chrono::seconds kHangGuard{60};

// Waits until at least n timers are pending on the clock (the threads that use it are waiting); false when the
// hang guard ran out first, as it does when a thread that should wait never does.
inline bool WaitTimers(base::FakeClock& clock, size_t n) {
  base::CancelableContext guard = base::WithTimeout(base::Context::Background(), kHangGuard);
  while (clock.PendingTimers() < n) {
    if (guard.ctx.WaitDoneFor(std::chrono::milliseconds(1))) {
      ADD_FAILURE() << "fewer than " << n << " timers pending";
      return false;
    }
  }
  return true;
}

// Waits until the server has received at least n commands of that name (a thread that dials its own
// connection has made its handshake); false when the hang guard ran out first.
inline bool WaitRecorded(quarnsim::Server& s, std::string_view name, size_t n) {
  base::CancelableContext guard = base::WithTimeout(base::Context::Background(), kHangGuard);
  while (s.record().Named(name).size() < n) {
    if (guard.ctx.WaitDoneFor(std::chrono::milliseconds(1))) {
      ADD_FAILURE() << "fewer than " << n << " " << name << " commands received";
      return false;
    }
  }
  return true;
}

// The next description a subscription receives.
inline description::Server Next(ServerSubscription& sub) {
  base::CancelableContext guard = base::WithTimeout(base::Context::Background(), kHangGuard);
  base::Result<description::Server> d = sub.C->Recv(guard.ctx);
  if (!d.ok()) {
    ADD_FAILURE() << "no description arrived: " << d.error().Message();
    return {};
  }
  return *d;
}

// Descriptions until one satisfies pred (or the guard expires); that one.
inline description::Server NextUntil(ServerSubscription& sub,
                                     const std::function<bool(const description::Server&)>& pred) {
  for (int i = 0; i < 1000; ++i) {
    description::Server d = Next(sub);
    if (pred(d) || ::testing::Test::HasFailure()) return d;
  }
  ADD_FAILURE() << "no matching description";
  return {};
}

inline std::function<bool(const description::Server&)> KindIs(description::ServerKind k) {
  return [k](const description::Server& d) { return d.Kind == k; };
}

// A replica set on loopback and one monitored server for its first member, on a fake clock, dialled through
// a SwitchDialer; pool maintenance off so that only the monitor's waits set timers.
struct MonitoredMember {
  base::FakeClock clock;
  SwitchDialer dialer;
  HeartbeatRecorder heartbeats;
  std::unique_ptr<quarnsim::ReplicaSetServer> rs;
  std::shared_ptr<Server> server;
  std::shared_ptr<ServerSubscription> sub;

  explicit MonitoredMember(std::vector<ServerOption> extra = {}, int members = 1,
                           std::function<void(quarnsim::StartOptions&)> simOpts = nullptr) {
    quarnsim::StartOptions so;
    if (simOpts) simOpts(so);
    rs = std::move(quarnsim::ReplicaSetServer::Start(std::move(so), members)).value();
    std::shared_ptr<base::net::Dialer> d(&dialer, [](base::net::Dialer*) {});
    std::vector<ServerOption> opts = {
        WithTimeClock(&clock),
        WithHeartbeatTimeout(nanoseconds(0)),
        WithConnectionPoolMaintainInterval(nanoseconds(-1)),
        WithServerMonitor(heartbeats.Monitor()),
        WithConnectionOptions({WithDialer(d), WithHandshaker(std::make_shared<operation::Hello>())}),
    };
    opts.insert(opts.end(), extra.begin(), extra.end());
    server = std::move(NewServer(rs->member(0).address(), ObjectID{}, std::move(opts))).value();
  }
  ~MonitoredMember() {
    if (server->state() == serverConnected) (void)server->Disconnect(base::Context::Background());
    rs->Stop();
  }

  // Connects and subscribes; the first description is the one before any heartbeat.
  void Connect(updateTopologyCallback cb = nullptr) {
    ASSERT_TRUE(server->Connect(std::move(cb)).ok());
    sub = std::move(server->Subscribe()).value();
  }
};

}  // namespace quarn::driver::topology::testing

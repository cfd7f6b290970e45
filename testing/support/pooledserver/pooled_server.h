#pragma once
// Just enough of a monitored server for loopback tests and benchmarks of the connection pool: each Connection
// checks one out of the pool and wraps it in a handle whose release checks it back in; handshakes run one at
// a time, since the hello handshaker serves one connection at a time and the pool connects several at once.
// Thread-safe.
#include <memory>

#include "base/mutex.h"
#include "base/programming_error.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/pool.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::driver::testing {

class SerialHandshaker final : public Handshaker {
 public:
  base::Status FinishHandshake(const base::Context& ctx, driver::Connection& conn) override {
    base::MutexLock l(mu_);
    return hello_.FinishHandshake(ctx, conn);
  }
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx, const address::Address& addr,
                                                             driver::Connection& conn) override {
    base::MutexLock l(mu_);
    return hello_.GetHandshakeInformation(ctx, addr, conn);
  }

 private:
  base::Mutex mu_;
  operation::Hello hello_ GUARDED_BY(mu_);
};

class PooledServer final : public Server {
 public:
  explicit PooledServer(std::shared_ptr<topology::pool> p) : pool_(std::move(p)) {}
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context& ctx) override {
    KL_ASSIGN_OR_RETURN(std::shared_ptr<topology::connection> c, pool_->checkOut(ctx));
    return std::shared_ptr<driver::Connection>(std::make_shared<topology::Connection>(std::move(c), nullptr));
  }
  driver::RTTMonitor& RTTMonitor() override { return rtt_; }
  topology::pool& Pool() { return *pool_; }

 private:
  std::shared_ptr<topology::pool> pool_;
  internal::csot::ZeroRTTMonitor rtt_;
};

// A ready pool to addr with the hello handshake, and a ping operation that runs through it.
inline std::shared_ptr<PooledServer> NewPooledServer(const std::string& addr, topology::poolConfig cfg) {
  cfg.Address = addr;
  auto p = topology::pool::newPool(std::move(cfg), {topology::WithHandshaker(std::make_shared<SerialHandshaker>())});
  // A pool just made is paused, never closed, so this cannot fail unless the pool itself is wrong.
  if (base::Status st = p->ready(); !st.ok())
    throw base::ProgrammingError("new pool not ready: " + st.error().Message());
  return std::make_shared<PooledServer>(std::move(p));
}

inline Operation PingOperation(std::shared_ptr<PooledServer> server) {
  Operation op;
  op.Database = "admin";
  op.Deployment = std::make_shared<SingleServerDeployment>(std::move(server));
  op.Selector = description::WriteSelector();
  op.CommandFn = [](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    bsoncore::AppendInt32Element(dst, "ping", 1);
    return nullptr;
  };
  return op;
}

}  // namespace quarn::driver::testing

/*
 * Hands out one long-lived connection as if it were a server with a pool. Connection wraps the
 * same conn_ in a new driver object on each call, and since the constructor also makes this object
 * that connection's pool, the pool calls land here, where they do nothing.
 */
#pragma once
// A driver Server over one connection that each command checks out and back in: the loopback benchmarks'
// deployment without a pool. Single-threaded. Header-only.
#include <memory>

#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/internal/csot/csot.h"

namespace kelvane::bench {

class OneConnectionServer final : public quarn::driver::Server, public quarn::driver::topology::connectionPool {
 public:
  explicit OneConnectionServer(std::shared_ptr<quarn::driver::topology::connection> c) : conn_(std::move(c)) {
    // Uses conn_ because c has been moved from; it must not be null. The connection now refers to
    // this object, so the server must outlive its use.
    conn_->pool = this;
  }
  base::Result<std::shared_ptr<quarn::driver::Connection>> Connection(const base::Context&) override {
    return std::shared_ptr<quarn::driver::Connection>(
        std::make_shared<quarn::driver::topology::Connection>(conn_, nullptr));
  }
  quarn::driver::RTTMonitor& RTTMonitor() override { return rtt_; }
  base::Status checkIn(std::shared_ptr<quarn::driver::topology::connection>) override { return nullptr; }
  void pinConnectionToCursor() override {}
  void unpinConnectionFromCursor() override {}
  void pinConnectionToTransaction() override {}
  void unpinConnectionFromTransaction() override {}
  bool stale(const quarn::driver::topology::connection&) const override { return false; }

 private:
  std::shared_ptr<quarn::driver::topology::connection> conn_;
  quarn::internal::csot::ZeroRTTMonitor rtt_;
};

}  // namespace kelvane::bench

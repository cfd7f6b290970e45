#pragma once
// A server of the driver's interfaces over real loopback connections to a quarnsim started in-process: each
// check-out reuses the idle connection or dials and handshakes a new one; a handle's check-in keeps an open
// connection for the next check-out. Single-threaded, like the tests that use it.
#include <memory>
#include <vector>

#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/internal/csot/csot.h"
#include "testing/quarnsim/quarnsim.h"

namespace quarn::driver::testing {

class LoopbackServer final : public Server, public topology::connectionPool {
 public:
  LoopbackServer(std::string address, std::vector<topology::ConnectionOption> opts)
      : address_(std::move(address)), opts_(std::move(opts)) {}

  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context& ctx) override {
    std::shared_ptr<topology::connection> c = std::move(idle_);
    if (!c || c->closed()) {
      c = topology::connection::newConnection(address_, opts_);
      KL_RETURN_IF_ERROR(c->connect(ctx));
      ++dials;
    }
    c->pool = this;
    last = c;
    return std::shared_ptr<driver::Connection>(std::make_shared<topology::Connection>(c, nullptr));
  }
  driver::RTTMonitor& RTTMonitor() override { return rtt_; }

  // A connection that still owes part of a reply (a client time-out cut it short) is not drained here as a
  // pool would: it is closed, and the next check-out dials.
  base::Status checkIn(std::shared_ptr<topology::connection> c) override {
    if (c->awaitRemainingBytes()) c->close();
    if (!c->closed()) idle_ = std::move(c);
    return nullptr;
  }
  void pinConnectionToCursor() override { ++cursorPins; }
  void unpinConnectionFromCursor() override { --cursorPins; }
  void pinConnectionToTransaction() override { ++transactionPins; }
  void unpinConnectionFromTransaction() override { --transactionPins; }
  bool stale(const topology::connection&) const override { return false; }

  int dials = 0, cursorPins = 0, transactionPins = 0;
  std::shared_ptr<topology::connection> last;

 private:
  std::string address_;
  std::vector<topology::ConnectionOption> opts_;
  std::shared_ptr<topology::connection> idle_;
  internal::csot::ZeroRTTMonitor rtt_;
};

class LoopbackDeployment final : public Deployment {
 public:
  explicit LoopbackDeployment(std::shared_ptr<LoopbackServer> s, description::TopologyKind kind)
      : server(std::move(s)), kind_(kind) {}
  description::TopologyKind Kind() const override { return kind_; }
  base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context&,
                                                             const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(server);
  }
  std::shared_ptr<LoopbackServer> server;

 private:
  description::TopologyKind kind_;
};

struct Sim {
  std::unique_ptr<quarnsim::Server> sim;
  std::shared_ptr<LoopbackServer> server;
  std::shared_ptr<LoopbackDeployment> deployment;

  explicit Sim(quarnsim::StartOptions opts = {}, std::vector<topology::ConnectionOption> connOpts = {},
               std::shared_ptr<operation::Hello> hello = nullptr) {
    sim = std::move(quarnsim::Server::Start(std::move(opts))).value();
    if (!hello) hello = std::make_shared<operation::Hello>();
    connOpts.insert(connOpts.begin(), topology::WithHandshaker(hello));
    server = std::make_shared<LoopbackServer>(sim->address(), std::move(connOpts));
    description::TopologyKind kind = description::TopologyKind::Single;
    deployment = std::make_shared<LoopbackDeployment>(server, kind);
  }

  Operation Op(std::function<void(bsoncore::Buffer&)> body, std::string db = "db") const {
    Operation op;
    op.Database = std::move(db);
    op.Deployment = deployment;
    op.CommandFn = [body = std::move(body)](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
      body(dst);
      return nullptr;
    };
    return op;
  }

  // listDatabases on admin; with an authenticator the executor re-authenticates through it when the server
  // demands it.
  base::Status ListDatabases(std::shared_ptr<driver::Authenticator> a = nullptr) const {
    Operation op = Op([](bsoncore::Buffer& d) { bsoncore::AppendInt32Element(d, "listDatabases", 1); }, "admin");
    op.Authenticator = std::move(a);
    return op.Execute(base::Context::Background());
  }
};

}  // namespace quarn::driver::testing

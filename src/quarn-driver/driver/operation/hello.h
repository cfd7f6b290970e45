#pragma once
// The hello command: the handshake of every new connection, the monitors' heartbeats and the streamed
// heartbeat. A Hello is filled through its setters; Execute and StreamResponse are used by one task at a time,
// GetHandshakeInformation by any number at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/internal/driverutil/client_metadata.h"

namespace quarn::driver::operation {

// The command's legacy name.
inline constexpr std::string_view LegacyHello = "isMaster";

class Hello final : public Handshaker {
 public:
  Hello& AppName(std::string v) {
    appname_ = std::move(v);
    return *this;
  }
  Hello& ClusterClock(std::shared_ptr<session::ClusterClock> c) {
    clock_ = std::move(c);
    return *this;
  }
  Hello& Compressors(std::vector<std::string> v) {
    compressors_ = std::move(v);
    return *this;
  }
  Hello& SASLSupportedMechs(std::string user) {
    saslSupportedMechs_ = std::move(user);
    return *this;
  }
  Hello& Deployment(std::shared_ptr<driver::Deployment> d) {
    d_ = std::move(d);
    return *this;
  }
  Hello& SpeculativeAuthenticate(bsoncore::OwnedDocument doc) {
    speculativeAuth_ = std::move(doc);
    return *this;
  }
  Hello& TopologyVersion(std::optional<description::TopologyVersion> tv) {
    topologyVersion_ = tv;
    return *this;
  }
  Hello& MaxAwaitTimeMS(std::optional<int64_t> ms) {
    maxAwaitTimeMS_ = ms;
    return *this;
  }
  Hello& ServerAPI(std::optional<ServerAPIOptions> api) {
    serverAPI_ = std::move(api);
    return *this;
  }
  Hello& LoadBalanced(bool lb) {
    loadBalanced_ = lb;
    return *this;
  }
  // Where the client metadata's environment is read (tests substitute it).
  Hello& Environment(const internal::driverutil::Environment* env) {
    env_ = env;
    return *this;
  }

  // The heartbeat form on the deployment.
  base::Status Execute(const base::Context& ctx);
  // The next reply a streaming connection pushes; nothing is sent.
  base::Status StreamResponse(const base::Context& ctx, StreamerConnection& conn);

  // Keeps no state of its own, so one Hello may serve the handshakes of many connections at once.
  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx, const address::Address& addr,
                                                             Connection& conn) override;
  // A plain hello authenticates nothing.
  base::Status FinishHandshake(const base::Context&, Connection&) override { return nullptr; }

  // The server description of the last reply.
  description::Server Result(const address::Address& addr) const;
  const bsoncore::OwnedDocument& Reply() const { return res_; }

  // The command bodies, for the executor and for tests.
  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& desc) const;
  base::Status handshakeCommand(bsoncore::Buffer& dst, const description::SelectedServer& desc) const;

 private:
  // The operation running either form on `d`, storing the reply in *res.
  Operation createOperation(bool handshake, std::shared_ptr<driver::Deployment> d, bsoncore::OwnedDocument* res) const;

  std::string appname_;
  std::vector<std::string> compressors_;
  std::string saslSupportedMechs_;
  std::shared_ptr<driver::Deployment> d_;
  std::shared_ptr<session::ClusterClock> clock_;
  bsoncore::OwnedDocument speculativeAuth_;
  std::optional<description::TopologyVersion> topologyVersion_;
  std::optional<int64_t> maxAwaitTimeMS_;
  std::optional<ServerAPIOptions> serverAPI_;
  bool loadBalanced_ = false;
  const internal::driverutil::Environment* env_ = nullptr;
  bsoncore::OwnedDocument res_;
};

}  // namespace quarn::driver::operation

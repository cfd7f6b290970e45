#pragma once
// The topology's settings and how they are made from a client's settings: the topology record itself, the
// server options every monitored server applies, and the connection options (handshake, authentication,
// compression, TLS with its revocation check, timeouts, pool limits) every connection of those servers
// applies. A Config is built once and then only read; share it freely between threads.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/driver/topology/server.h"
#include "quarn-driver/event/server.h"
#include "quarn-driver/internal/logger/logger.h"
#include "quarn-driver/options/clientoptions.h"

namespace quarn::driver::topology {

enum MonitorMode : int {
  AutomaticMode = 0,  // discovers the deployment
  SingleMode = 1,     // the one seed is a direct connection
};

inline constexpr std::chrono::seconds defaultServerSelectionTimeout{30};

struct Config {
  MonitorMode Mode = AutomaticMode;
  std::string ReplicaSetName;
  std::vector<std::string> SeedList{"localhost:27017"};
  std::vector<ServerOption> ServerOpts;
  std::string URI;
  std::chrono::nanoseconds ServerSelectionTimeout = defaultServerSelectionTimeout;
  std::shared_ptr<const event::ServerMonitor> ServerMonitor;
  int64_t SRVMaxHosts = 0;  // 0 or less: no limit
  std::string SRVServiceName;
  bool LoadBalanced = false;
  std::shared_ptr<internal::logger::Logger> logger;
  // Steady time for the selection timer and the SRV poller's ticker; tests substitute a fake.
  base::Clock* clock = &base::SystemClock();
  // Draws a number in [0, n) to pick among suitable servers; tests fix the draws. Null: the shared random
  // generator.
  std::function<uint64_t(uint64_t)> selectionDraw;
};

// The settings made from the client's; an authenticator is made when they carry a credential. The client's
// settings record the outcome of their validation.
base::Result<std::shared_ptr<Config>> NewConfig(options::ClientOptions& co,
                                                std::shared_ptr<session::ClusterClock> clock);
// The same with the authenticator given (or none, for settings without a credential).
base::Result<std::shared_ptr<Config>> NewConfigWithAuthenticator(options::ClientOptions& co,
                                                                 std::shared_ptr<session::ClusterClock> clock,
                                                                 std::shared_ptr<driver::Authenticator> authenticator);

// The driver's credential from the client's; none for none.
std::optional<auth::Cred> ConvertCreds(const std::optional<options::Credential>& cred);

// The handshake settings of an authenticating client: what its hello asks for and how it authenticates.
auth::HandshakeOptions newHandshakeOptions(const options::ClientOptions& co,
                                           std::shared_ptr<session::ClusterClock> clock,
                                           std::shared_ptr<driver::Authenticator> authenticator);

// The driver log from the client's log settings (none: levels from the environment alone).
base::Result<std::shared_ptr<internal::logger::Logger>> newLogger(
    const std::shared_ptr<const options::LoggerOptions>& opts);

}  // namespace quarn::driver::topology

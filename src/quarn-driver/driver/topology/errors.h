#pragma once
// The topology layer's error records: connection failures, server selection failures and connection
// pool wait-queue time-outs. Immutable once built; thread-safe to share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "quarn-driver/description/topology.h"

namespace quarn::driver::topology {

class ConnectionError final : public base::ErrorBase {
 public:
  std::string ConnectionID;
  base::Error Wrapped;
  bool init = false;    // failed while the connection was being established
  std::string message;  // what the connection was doing

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "topology.ConnectionError"; }
};

class ServerSelectionError final : public base::ErrorBase {
 public:
  // The topology description at the time of the failure.
  description::Topology Desc;
  base::Error Wrapped;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "topology.ServerSelectionError"; }
};

struct pinnedConnections {
  uint64_t cursorConnections = 0;
  uint64_t transactionConnections = 0;
};

class WaitQueueTimeoutError final : public base::ErrorBase {
 public:
  base::Error Wrapped;
  std::optional<topology::pinnedConnections> pinnedConnections;
  uint64_t maxPoolSize = 0;
  int totalConnections = 0;
  int availableConnections = 0;
  std::chrono::nanoseconds waitDuration{0};

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "topology.WaitQueueTimeoutError"; }
};

// "server selection timeout".
const base::Error& ErrServerSelectionTimeout();

}  // namespace quarn::driver::topology

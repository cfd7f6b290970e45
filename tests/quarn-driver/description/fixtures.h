#pragma once
// Topology fixtures shared by the description tests.
#include <chrono>
#include <utility>
#include <vector>

#include "quarn-driver/description/topology.h"

namespace quarn::description::testing {

// The wall clock of every fixture server.
inline const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

inline Topology Topo(TopologyKind kind, std::vector<Server> servers) {
  Topology t;
  t.Kind = kind;
  t.Servers = std::move(servers);
  return t;
}

}  // namespace quarn::description::testing

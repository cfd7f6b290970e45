#pragma once
// Topology fixtures shared by the description tests.
#include <utility>
#include <vector>

#include "quarn-driver/quarn/description/topology.h"

namespace quarn::description::testing {

inline Topology Topo(TopologyKind kind, std::vector<Server> servers) {
  Topology t;
  t.Kind = kind;
  t.Servers = std::move(servers);
  return t;
}

}  // namespace quarn::description::testing

/*
 * Compares and prints whole topologies and answers whether a read preference mode can be served by
 * the servers now known. HasReadableServer first lets the topology kind settle the answer or pass
 * it on, then matches server kinds against the mode through AnyOf and AnyKnown. Equal and String
 * build on the methods of the same name in Server.
 */
#include "quarn-driver/description/topology.h"

#include <map>

namespace quarn::description {

std::string_view String(TopologyKind k) {
  switch (k) {
    case TopologyKind::Single:
      return "Single";
    case TopologyKind::ReplicaSet:
      return "ReplicaSet";
    case TopologyKind::ReplicaSetNoPrimary:
      return "ReplicaSetNoPrimary";
    case TopologyKind::ReplicaSetWithPrimary:
      return "ReplicaSetWithPrimary";
    case TopologyKind::Sharded:
      return "Sharded";
    case TopologyKind::LoadBalanced:
      return "LoadBalanced";
    case TopologyKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string Topology::String() const {
  std::string servers;
  for (const Server& s : Servers) servers += "{ " + s.String() + " }, ";
  return "Type: " + std::string(description::String(Kind)) + ", Servers: [" + servers + "]";
}

bool Topology::Equal(const Topology& other) const {
  if (Kind != other.Kind) return false;
  auto index = [](const std::vector<Server>& servers) {
    std::map<std::string, const Server*> m;
    // The map holds pointers into the caller's vector, so the lambda must take it by reference.
    // Sorting by address makes server order irrelevant, and of two entries with one address the
    // later counts.
    for (const Server& s : servers) m[s.Addr.String()] = &s;
    return m;
  };
  std::map<std::string, const Server*> mine = index(Servers), theirs = index(other.Servers);
  if (mine.size() != theirs.size()) return false;
  static const Server kEmpty;
  for (const auto& [addr, s] : mine) {
    auto it = theirs.find(addr);
    const Server& o = it == theirs.end() ? kEmpty : *it->second;
    if (!s->Equal(o)) return false;
  }
  return true;
}

namespace {
bool AnyOf(const std::vector<Server>& servers, std::initializer_list<ServerKind> kinds) {
  for (const Server& s : servers) {
    for (ServerKind k : kinds) {
      if (s.Kind == k) return true;
    }
  }
  return false;
}

// Unknown and LoadBalancer are the two kinds left out.
bool AnyKnown(const std::vector<Server>& servers) {
  return AnyOf(servers, {ServerKind::Standalone, ServerKind::RSMember, ServerKind::RSPrimary, ServerKind::RSSecondary,
                         ServerKind::RSArbiter, ServerKind::RSGhost, ServerKind::Quarns});
}
}  // namespace

bool Topology::HasReadableServer(readpref::Mode mode) const {
  switch (Kind) {
    case TopologyKind::Single:
    case TopologyKind::Sharded:
      // The mode plays no part for these kinds: one server of a known kind is enough.
      return AnyKnown(Servers);
    case TopologyKind::ReplicaSet:
    case TopologyKind::ReplicaSetNoPrimary:
      // Without a primary, Primary mode cannot be met, and an invalid mode is refused here instead
      // of reaching the fallback at the end.
      if (mode == readpref::Mode::Primary || !readpref::IsValid(mode)) return false;
      break;
    case TopologyKind::ReplicaSetWithPrimary:
      break;
    default:
      return false;
  }
  switch (mode) {
    case readpref::Mode::Primary:
      return AnyOf(Servers, {ServerKind::RSPrimary});
    case readpref::Mode::Secondary:
      return AnyOf(Servers, {ServerKind::RSSecondary});
    case readpref::Mode::PrimaryPreferred:
    case readpref::Mode::SecondaryPreferred:
    case readpref::Mode::Nearest:
      // A preference changes which server is tried first, not which may serve, so these three
      // modes share one test.
      return AnyOf(Servers, {ServerKind::RSPrimary, ServerKind::RSSecondary});
  }
  // Reached when the mode matches none of the cases above.
  return AnyKnown(Servers);
}

}  // namespace quarn::description

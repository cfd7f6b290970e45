#pragma once
// The driver's immutable picture of the whole deployment at one moment, and the selected-server record that
// joins one server description with the kind of the topology it was chosen from. Plain values; a new one
// replaces the old, so any thread reads them without locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/readpref/readpref.h"

namespace quarn::description {

enum class TopologyKind : uint32_t {
  Unknown = 0,
  Single = 1,
  ReplicaSet = 2,
  ReplicaSetNoPrimary = 6,
  ReplicaSetWithPrimary = 10,
  Sharded = 256,
  LoadBalanced = 512,
};

// "Single", "ReplicaSet", …; "Unknown" for any value not listed.
std::string_view String(TopologyKind k);

struct Topology {
  std::vector<Server> Servers;
  std::string SetName;
  TopologyKind Kind = TopologyKind::Unknown;
  uint32_t SessionTimeoutMinutes = 0;
  std::optional<int64_t> SessionTimeoutMinutesPtr;
  base::Error CompatibilityErr;

  // "Type: <kind>, Servers: [{ <server> }, …]"
  std::string String() const;
  // Same kind and the same servers by canonical address, compared with Server::Equal; the order of the
  // servers, the set name, the session timeout and the compatibility error take no part.
  bool Equal(const Topology& other) const;
  // Looks at server kinds only. A mode outside 1 to 5 counts as "none".
  bool HasReadableServer(readpref::Mode mode) const;
  bool HasWritableServer() const { return HasReadableServer(readpref::Mode::Primary); }
};

// A server description (the base) with the kind of the topology it was selected from. `Kind` of this record
// is the topology's kind; the server's own kind is Server::Kind.
struct SelectedServer : Server {
  TopologyKind Kind = TopologyKind::Unknown;

  SelectedServer() = default;
  SelectedServer(Server s, TopologyKind k) : Server(std::move(s)), Kind(k) {}
  const Server& Description() const { return *this; }
};

}  // namespace quarn::description

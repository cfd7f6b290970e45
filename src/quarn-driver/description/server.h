#pragma once
// The driver's immutable picture of one server at one moment, built from a hello reply or made directly for
// a server that has not answered or that failed; with the server kinds, the process-generation marker and
// the wire-version range. Plain values: copied freely, read by any thread without locks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/address/address.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/tag/tag.h"

namespace quarn::description {

using ObjectID = bson::primitive::ObjectID;
using WallTime = std::chrono::system_clock::time_point;

enum class ServerKind : uint32_t {
  Unknown = 0,
  Standalone = 1,
  RSMember = 2,
  RSPrimary = 6,
  RSSecondary = 10,
  RSArbiter = 18,
  RSGhost = 34,
  Quarns = 256,
  LoadBalancer = 512,
};

// "Standalone", "RSOther", "RSPrimary", …; "Unknown" for any value not listed.
std::string_view String(ServerKind k);

// The process generation a server reports, so that a client can tell whether a state-change error or a
// heartbeat is newer than what it knows.
struct TopologyVersion {
  ObjectID ProcessID;
  int64_t Counter = 0;

  friend bool operator==(const TopologyVersion&, const TopologyVersion&) = default;
};

// "counter" must be a 64-bit integer and "processId" an ObjectId; other keys are ignored.
base::Result<TopologyVersion> NewTopologyVersion(const bsoncore::Document& doc);

// This version against an incoming one: -1 when either is absent or the processes differ (the incoming one
// is newer or cannot be compared), otherwise the order of the counters.
int CompareToIncoming(const TopologyVersion* self, const TopologyVersion* incoming);

struct VersionRange {
  int32_t Min = 0;
  int32_t Max = 0;

  bool Includes(int32_t v) const { return Min <= v && v <= Max; }
  // "[min, max]"
  std::string String() const;
  friend bool operator==(const VersionRange&, const VersionRange&) = default;
};

// Both absent, or both present and equal.
bool Equals(const std::optional<VersionRange>& a, const std::optional<VersionRange>& b);

struct Server {
  address::Address Addr;
  std::vector<std::string> Arbiters;
  std::chrono::nanoseconds AverageRTT{0};
  bool AverageRTTSet = false;
  std::vector<std::string> Compression;
  address::Address CanonicalAddr;
  ObjectID ElectionID;
  std::chrono::nanoseconds HeartbeatInterval{0};
  bool HelloOK = false;
  std::vector<std::string> Hosts;
  bool IsCryptd = false;
  base::Error LastError;
  WallTime LastUpdateTime{};
  WallTime LastWriteTime{};
  uint32_t MaxBatchCount = 0;
  uint32_t MaxDocumentSize = 0;
  uint32_t MaxMessageSize = 0;
  std::vector<address::Address> Members;
  std::vector<std::string> Passives;
  bool Passive = false;
  address::Address Primary;
  bool ReadOnly = false;
  std::optional<ObjectID> ServiceID;
  uint32_t SessionTimeoutMinutes = 0;
  std::optional<int64_t> SessionTimeoutMinutesPtr;
  std::string SetName;
  uint32_t SetVersion = 0;
  tag::Set Tags;
  std::optional<description::TopologyVersion> TopologyVersion;
  ServerKind Kind = ServerKind::Unknown;
  std::optional<VersionRange> WireVersion;

  Server SetAverageRTT(std::chrono::nanoseconds rtt) const;
  // Primaries, secondaries, routers and standalones.
  bool DataBearing() const;
  bool LoadBalanced() const { return Kind == ServerKind::LoadBalancer || ServiceID.has_value(); }
  // Compares what a heartbeat can meaningfully change; round-trip and write times, limits and the address
  // as given are left out.
  bool Equal(const Server& other) const;
  // "Addr: <canonical>, Type: <kind>[, Tag sets: …][, Average RTT: <ns>][, Last error: …]"
  std::string String() const;
};

// A description from a hello reply. Never fails: a reply that cannot be read, a field of the wrong type or a
// reply that is not ok gives an Unknown description whose LastError says why. `now` is the build time.
Server NewServer(const address::Address& addr, const bsoncore::Document& reply, WallTime now);
Server NewServer(const address::Address& addr, const bsoncore::Document& reply);
Server NewServerFromError(const address::Address& addr, base::Error err,
                          std::optional<description::TopologyVersion> tv);
// A server not yet checked.
Server NewDefaultServer(const address::Address& addr);

}  // namespace quarn::description

#pragma once
// The topology state machine: the working copy of the deployment's description, to which server descriptions
// are applied one at a time. It derives the deployment kind, adds the members replica-set servers report,
// drops servers that do not belong, recognises stale primaries and checks wire-version compatibility.
// Not thread-safe: the owning topology calls it under its servers lock. Lists handed out are copies, so a
// description returned earlier never changes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quarn-driver/address/address.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/description/topology.h"

namespace quarn::driver::topology {

// The wire-protocol range this driver speaks.
inline constexpr description::VersionRange SupportedWireVersions{6, 25};
// The oldest server release that speaks SupportedWireVersions.Min; named in the compatibility error.
inline constexpr std::string_view MinSupportedQuarnDBVersion = "3.6";

class fsm : public description::Topology {
 public:
  // The greatest election id and set version accepted from a primary.
  bson::primitive::ObjectID maxElectionID;
  uint32_t maxSetVersion = 0;

  // Applies one server description: the new topology description, and the server description the
  // reporting server is to keep (the one given, unless a rule replaced it).
  std::pair<description::Topology, description::Server> apply(const description::Server& s);

  // The position of the server with the canonical form of addr.
  std::optional<size_t> findServer(const address::Address& addr) const;
  // Overwrites the entry with s's address; nothing when there is none.
  void replaceServer(const description::Server& s);
  // Removes the entry for addr; the others keep their order.
  void removeServerByAddr(const address::Address& addr);

 private:
  void applyToUnknown(const description::Server& s);
  void applyToSharded(const description::Server& s);
  void applyToReplicaSetNoPrimary(const description::Server& s);
  void applyToReplicaSetWithPrimary(const description::Server& s);
  description::Server applyToSingle(const description::Server& s);

  void updateUnknownWithStandalone(const description::Server& s);
  void updateRSWithoutPrimary(const description::Server& s);
  void updateRSWithPrimaryFromMember(const description::Server& s);
  void updateRSFromPrimary(const description::Server& s);
  // Whether s may become the primary; moves the election id and set version maxima.
  bool transferEVTuple(const description::Server& s);
  void addMembers(const description::Server& s);
  // ReplicaSetWithPrimary when some entry is a primary, else ReplicaSetNoPrimary.
  void checkIfHasPrimary();
};

// A new state machine of kind Unknown with no servers.
fsm newFSM();

// Whether a primary's election id and set version are older than the greatest accepted ones.
bool hasStalePrimary(const fsm& f, const description::Server& s);

// The deployment's logical session timeout after s is applied to f (before f's server list changes).
std::optional<int64_t> selectFSMSessionTimeout(const fsm& f, const description::Server& s);

}  // namespace quarn::driver::topology

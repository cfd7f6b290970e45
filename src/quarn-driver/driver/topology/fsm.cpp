/*
 * Keeps the working description of a deployment up to date from one server report at a time.
 * apply() first settles the session timeout, then dispatches on the current topology kind and the
 * reported server kind, and the update helpers edit the inherited Servers, SetName and Kind. In a
 * replica set, a report from a primary must also pass transferEVTuple, which compares it with the
 * stored election id and set version. Afterwards the server list is checked against the supported
 * wire versions, and a copy of the topology is returned.
 */
#include "quarn-driver/driver/topology/fsm.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn::driver::topology {

using ServerDesc = description::Server;
using description::ServerKind;
using description::TopologyKind;

namespace {

bool isMemberKind(ServerKind k) {
  return k == ServerKind::RSMember || k == ServerKind::RSSecondary || k == ServerKind::RSArbiter;
}

bool isReplicaSetKind(ServerKind k) {
  return isMemberKind(k) || k == ServerKind::RSPrimary || k == ServerKind::RSGhost;
}

// Optional timeouts compared with an absent one below every present one: 0 equal, ±2 when exactly one is
// absent, ±1 by value otherwise.
int compareTimeouts(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a && !b) return 0;
  if (a && !b) return 2;
  if (!a && b) return -2;
  if (*a == *b) return 0;
  return *a > *b ? 1 : -1;
}

// The server names itself (its "me") as something other than the address it was reached under.
bool namesItselfOtherwise(const ServerDesc& s) { return s.Addr.String() != s.CanonicalAddr.String(); }

// The first member heard from names the set; a server of another set is removed. False when it was.
bool adoptSetName(fsm& f, const ServerDesc& s) {
  if (f.SetName.empty()) {
    f.SetName = s.SetName;
    return true;
  }
  if (f.SetName == s.SetName) return true;
  // The first name stays in force, so callers must stop on false: the entry they would update is
  // gone.
  f.removeServerByAddr(s.Addr);
  return false;
}

}  // namespace

fsm newFSM() { return fsm{}; }

std::optional<int64_t> selectFSMSessionTimeout(const fsm& f, const ServerDesc& s) {
  const std::optional<int64_t>& old = f.SessionTimeoutMinutesPtr;
  int c = compareTimeouts(old, s.SessionTimeoutMinutesPtr);
  // The lowest timeout among data-bearing servers wins, and having none counts as lowest: old 30
  // with a report of 20 gives c = 1 and returns 20, old 30 with no reported value gives c = 2 and
  // returns none.
  if (s.DataBearing() && (c == 1 || c == 2)) return s.SessionTimeoutMinutesPtr;
  if (old) return old;
  std::optional<int64_t> t = s.SessionTimeoutMinutesPtr;
  // Without an old value the minimum starts from s and runs over the data-bearing entries; a start
  // of 30 drops to none as soon as one of them has no timeout.
  for (const ServerDesc& entry : f.Servers) {
    if (!entry.DataBearing()) continue;
    if (compareTimeouts(t, entry.SessionTimeoutMinutesPtr) > 0) t = entry.SessionTimeoutMinutesPtr;
  }
  return t;
}

bool hasStalePrimary(const fsm& f, const ServerDesc& s) {
  auto cmp = s.ElectionID <=> f.maxElectionID;
  // From wire version 17 the election id decides and the set version only breaks ties; below that,
  // either one being lower is enough. With stored maxima of election id 5 and set version 3, a
  // report of 6 and 2 is current under the first rule and stale under the second.
  if (s.WireVersion && s.WireVersion->Max >= 17) {
    return cmp < 0 || (cmp == 0 && s.SetVersion < f.maxSetVersion);
  }
  return cmp < 0 || s.SetVersion < f.maxSetVersion;
}

std::pair<description::Topology, ServerDesc> fsm::apply(const ServerDesc& s) {
  // The descriptions handed out are copies, so earlier ones keep their server lists.
  std::optional<int64_t> timeout = selectFSMSessionTimeout(*this, s);
  SessionTimeoutMinutesPtr = timeout;
  SessionTimeoutMinutes = timeout ? static_cast<uint32_t>(*timeout) : 0;
  CompatibilityErr = nullptr;

  // A late report from a server already dropped from the list must not bring it back.
  if (!findServer(s.Addr)) return {static_cast<const description::Topology&>(*this), s};

  ServerDesc keep = s;
  switch (Kind) {
    case TopologyKind::Unknown:
      applyToUnknown(s);
      break;
    case TopologyKind::Sharded:
      applyToSharded(s);
      break;
    case TopologyKind::ReplicaSetNoPrimary:
      applyToReplicaSetNoPrimary(s);
      break;
    case TopologyKind::ReplicaSetWithPrimary:
      applyToReplicaSetWithPrimary(s);
      break;
    case TopologyKind::Single:
      keep = applyToSingle(s);
      break;
    case TopologyKind::LoadBalanced:
    case TopologyKind::ReplicaSet:
      break;
  }

  // The whole list is checked, not just s, since one incompatible server marks the topology. With
  // a supported range of 6 to 25, a server whose maximum is 5 or whose minimum is 26 sets the
  // error; one without a reported range is skipped.
  for (const ServerDesc& entry : Servers) {
    if (!entry.WireVersion) continue;
    if (entry.WireVersion->Max < SupportedWireVersions.Min) {
      CompatibilityErr = base::NewError(fmt::format(
          "server at {} reports wire version {}, but this driver requires at least {} (QuarnDB {})",
          entry.Addr.String(), entry.WireVersion->Max, SupportedWireVersions.Min, MinSupportedQuarnDBVersion));
      return {static_cast<const description::Topology&>(*this), s};
    }
    if (entry.WireVersion->Min > SupportedWireVersions.Max) {
      CompatibilityErr =
          base::NewError(fmt::format("server at {} requires wire version {}, but this driver only supports up to {}",
                                     entry.Addr.String(), entry.WireVersion->Min, SupportedWireVersions.Max));
      return {static_cast<const description::Topology&>(*this), s};
    }
  }
  return {static_cast<const description::Topology&>(*this), keep};
}

std::optional<size_t> fsm::findServer(const address::Address& addr) const {
  std::string canonical = addr.String();
  for (size_t i = 0; i < Servers.size(); ++i) {
    if (Servers[i].Addr.Text() == canonical) return i;
  }
  return std::nullopt;
}

void fsm::replaceServer(const ServerDesc& s) {
  if (auto i = findServer(s.Addr)) Servers[*i] = s;
}

void fsm::removeServerByAddr(const address::Address& addr) {
  if (auto i = findServer(addr)) Servers.erase(Servers.begin() + static_cast<ptrdiff_t>(*i));
}

void fsm::addMembers(const ServerDesc& s) {
  for (const address::Address& member : s.Members) {
    if (!findServer(member)) Servers.push_back(description::NewDefaultServer(member));
  }
}

void fsm::checkIfHasPrimary() {
  bool hasPrimary =
      std::any_of(Servers.begin(), Servers.end(), [](const ServerDesc& e) { return e.Kind == ServerKind::RSPrimary; });
  Kind = hasPrimary ? TopologyKind::ReplicaSetWithPrimary : TopologyKind::ReplicaSetNoPrimary;
}

void fsm::applyToUnknown(const ServerDesc& s) {
  switch (s.Kind) {
    case ServerKind::Unknown:
    case ServerKind::RSGhost:
      replaceServer(s);
      break;
    case ServerKind::Standalone:
      updateUnknownWithStandalone(s);
      break;
    case ServerKind::Quarns:
      Kind = TopologyKind::Sharded;
      replaceServer(s);
      break;
    case ServerKind::RSMember:
    case ServerKind::RSSecondary:
    case ServerKind::RSArbiter:
      // Set here because updateRSWithoutPrimary does not touch Kind; updateRSFromPrimary ends its
      // paths in checkIfHasPrimary and needs no such step.
      Kind = TopologyKind::ReplicaSetNoPrimary;
      updateRSWithoutPrimary(s);
      break;
    case ServerKind::RSPrimary:
      updateRSFromPrimary(s);
      break;
    case ServerKind::LoadBalancer:
      break;
  }
}

void fsm::applyToSharded(const ServerDesc& s) {
  switch (s.Kind) {
    case ServerKind::Unknown:
    case ServerKind::Quarns:
      replaceServer(s);
      break;
    case ServerKind::LoadBalancer:
      break;
    default:
      removeServerByAddr(s.Addr);
      break;
  }
}

void fsm::applyToReplicaSetNoPrimary(const ServerDesc& s) {
  switch (s.Kind) {
    case ServerKind::Unknown:
    case ServerKind::RSGhost:
      replaceServer(s);
      break;
    case ServerKind::Standalone:
    case ServerKind::Quarns:
      removeServerByAddr(s.Addr);
      break;
    case ServerKind::RSMember:
    case ServerKind::RSSecondary:
    case ServerKind::RSArbiter:
      updateRSWithoutPrimary(s);
      break;
    case ServerKind::RSPrimary:
      updateRSFromPrimary(s);
      break;
    case ServerKind::LoadBalancer:
      break;
  }
}

void fsm::applyToReplicaSetWithPrimary(const ServerDesc& s) {
  switch (s.Kind) {
    case ServerKind::Unknown:
    case ServerKind::RSGhost:
      replaceServer(s);
      checkIfHasPrimary();
      break;
    case ServerKind::Standalone:
    case ServerKind::Quarns:
      removeServerByAddr(s.Addr);
      checkIfHasPrimary();
      break;
    case ServerKind::RSMember:
    case ServerKind::RSSecondary:
    case ServerKind::RSArbiter:
      updateRSWithPrimaryFromMember(s);
      break;
    case ServerKind::RSPrimary:
      updateRSFromPrimary(s);
      break;
    case ServerKind::LoadBalancer:
      break;
  }
}

ServerDesc fsm::applyToSingle(const ServerDesc& s) {
  if (s.Kind == ServerKind::Unknown) {
    replaceServer(s);
  } else if (s.Kind == ServerKind::Standalone || s.Kind == ServerKind::Quarns) {
    // A direct connection that names a replica set wants a member of it, not a standalone or a router.
    if (!SetName.empty()) {
      removeServerByAddr(s.Addr);
    } else {
      replaceServer(s);
    }
  } else if (isReplicaSetKind(s.Kind)) {
    if (!SetName.empty() && SetName != s.SetName) {
      // The data of the wrong set is dropped but the address stays, and the same default
      // description is returned so that the server and the topology agree.
      ServerDesc unknown = description::NewDefaultServer(s.Addr);
      replaceServer(unknown);
      return unknown;
    }
    replaceServer(s);
  }
  return s;
}

void fsm::updateUnknownWithStandalone(const ServerDesc& s) {
  // A standalone cannot share a deployment. With seeds A and B, a standalone A is removed and Kind
  // stays Unknown; if B then reports standalone it is the only entry and Kind becomes Single.
  if (Servers.size() > 1) {
    removeServerByAddr(s.Addr);
    return;
  }
  Kind = TopologyKind::Single;
  replaceServer(s);
}

void fsm::updateRSWithoutPrimary(const ServerDesc& s) {
  if (!adoptSetName(*this, s)) return;
  // Members are added before the check on the server's own name, so a host reached under another
  // name still contributes the addresses it lists before its entry goes.
  addMembers(s);
  if (namesItselfOtherwise(s)) {
    removeServerByAddr(s.Addr);
    return;
  }
  replaceServer(s);
}

void fsm::updateRSWithPrimaryFromMember(const ServerDesc& s) {
  // The member's host list is not used here: once a primary is known, its list decides who
  // belongs.
  if (SetName != s.SetName || namesItselfOtherwise(s)) {
    removeServerByAddr(s.Addr);
    checkIfHasPrimary();
    return;
  }
  replaceServer(s);
  checkIfHasPrimary();
}

void fsm::updateRSFromPrimary(const ServerDesc& s) {
  if (!adoptSetName(*this, s)) {
    checkIfHasPrimary();
    return;
  }
  if (!transferEVTuple(s)) return;

  // The old primary is demoted before s is stored; the other way round the loop could demote s
  // itself. Stopping at the first match relies on there being at most one primary.
  for (ServerDesc& entry : Servers) {
    if (entry.Kind == ServerKind::RSPrimary) {
      entry = description::NewServerFromError(
          entry.Addr, base::NewError("was a primary, but a new primary was discovered"), std::nullopt);
      break;
    }
  }
  replaceServer(s);

  // Members the primary does not list are not part of the set (a primary that omits itself goes too).
  for (size_t j = Servers.size(); j-- > 0;) {
    const std::string& addr = Servers[j].Addr.Text();
    bool listed =
        std::any_of(s.Members.begin(), s.Members.end(), [&](const address::Address& m) { return m.Text() == addr; });
    // Going backwards keeps the indexes still to visit valid after an erase. With entries A, B, X
    // and a primary A listing A, B, C, X goes here and addMembers appends C.
    if (!listed) Servers.erase(Servers.begin() + static_cast<ptrdiff_t>(j));
  }
  addMembers(s);
  checkIfHasPrimary();
}

bool fsm::transferEVTuple(const ServerDesc& s) {
  bool stale = hasStalePrimary(*this, s);
  if (s.WireVersion && s.WireVersion->Max >= 17) {
    if (stale) {
      checkIfHasPrimary();
      return false;
    }
    // Both values move together, so the set version may fall when the election id rises: 5 and 3
    // followed by 6 and 2 stores 6 and 2.
    maxElectionID = s.ElectionID;
    maxSetVersion = s.SetVersion;
    return true;
  }
  // Older servers are judged only when they report both values. A stale one has its entry
  // overwritten with an error description, whereas the branch above leaves the entry as it was.
  if (s.SetVersion != 0 && s.ElectionID != bson::primitive::NilObjectID) {
    if (stale) {
      replaceServer(description::NewServerFromError(
          s.Addr, base::NewError("was a primary, but its set version or election id is stale"), std::nullopt));
      checkIfHasPrimary();
      return false;
    }
    maxElectionID = s.ElectionID;
  }
  if (s.SetVersion > maxSetVersion) maxSetVersion = s.SetVersion;
  return true;
}

}  // namespace quarn::driver::topology

#pragma once
// Telling two clusters apart when their cluster identifiers cannot be read: what each deployment says of itself
// (its kind, a replica set's name and members, the answering server's own address) shows two of them to be
// different, or leaves open that two connection strings reach one cluster. Routers of one sharded cluster say
// nothing that ties them together, so two routers are never shown different this way.
//
// Reading runs administrative commands through the handle under the caller's retry policy; the comparison is
// pure. Thread-safe.
#include <set>
#include <string>
#include <utility>

#include "kelvane/access/cluster/cluster_type.h"

namespace kelvane::access::cluster {

struct ClusterIdentity {
  NodeType Kind;
  // A replica set's name and its members (data-bearing, passive and arbiter), lower case; empty otherwise.
  std::string SetName;
  std::set<std::string> Members;
  // The address the answering server gives itself ("me" of a member, the host of serverStatus otherwise);
  // empty when it cannot be read.
  std::string Self;
};

// What the deployment behind the client says of itself. An error when its hello cannot be read; a missing
// server status only leaves Self empty.
std::pair<ClusterIdentity, labelederror::LabeledError> ReadClusterIdentity(const opcontext::C& ctx,
                                                                           const access::handles::UnsafeClient& client,
                                                                           const retry::Retryer& retryer);

// False only when what the two say shows them to be different deployments: replica sets of different names or
// whose member lists have no common member, a replica set and a standalone server, two standalone servers at different
// addresses. Anything involving a router, or a standalone address that cannot be read, may be one cluster.
bool MayBeOneCluster(const ClusterIdentity& a, const ClusterIdentity& b);

}  // namespace kelvane::access::cluster

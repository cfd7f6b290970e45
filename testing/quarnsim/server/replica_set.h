#pragma once
// The membership of one replica set whose members run in this process: which member is primary, the election
// term, the configuration version and the set's id. Every change of role advances each member's topology
// version, which releases their awaitable hellos. Thread-safe.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarnsim::server {

class ServerState;

class ReplicaSet {
 public:
  explicit ReplicaSet(std::string setName);
  ReplicaSet(const ReplicaSet&) = delete;
  ReplicaSet& operator=(const ReplicaSet&) = delete;

  const std::string& setName() const { return setName_; }
  const quarn::bson::primitive::ObjectID& replicaSetId() const { return replicaSetId_; }

  // Adds a member (in start order; its index is its `_id` in the configuration). The first member added
  // becomes primary unless `primary` says otherwise. `state` must outlive the set or be removed first.
  int AddMember(ServerState* state, bool primary);
  // Forgets every member; their ServerStates may then go away.
  void Clear();

  int memberCount() const;
  // The members' "host:port", in index order.
  std::vector<std::string> Hosts() const;
  // The index of the primary, or -1 while there is none.
  int Primary() const;
  bool IsPrimary(const ServerState* state) const;
  int IndexOf(const ServerState* state) const;
  int64_t term() const;
  int32_t setVersion() const;
  // The primary's election id: 7fffffff followed by the term as a big-endian 64-bit number, so that ids
  // of later terms compare greater.
  quarn::bson::primitive::ObjectID ElectionId() const;

  // Member `index` becomes primary in a new term; the former primary becomes a secondary. Fails for an
  // index out of range.
  base::Status Elect(int index);
  // The primary becomes a secondary and the next member in index order is elected. Fails when there is no
  // primary or no other member to take over.
  base::Status StepDown();
  // Calls `listener` (outside the set's lock) each time a primary gives up its role to another member,
  // after the change: what ran on the old primary's behalf, its open transactions, ends there.
  void OnSteppedDown(std::function<void()> listener);

 private:
  void bumpLocked() REQUIRES(mu_);

  const std::string setName_;
  const quarn::bson::primitive::ObjectID replicaSetId_;
  mutable base::Mutex mu_;
  std::vector<ServerState*> members_ GUARDED_BY(mu_);
  int primary_ GUARDED_BY(mu_) = -1;
  int64_t term_ GUARDED_BY(mu_) = 1;
  int32_t setVersion_ GUARDED_BY(mu_) = 1;
  std::vector<std::function<void()>> steppedDown_ GUARDED_BY(mu_);
};

}  // namespace quarnsim::server

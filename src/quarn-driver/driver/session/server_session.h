#pragma once
// Server sessions (the lsid and transaction counter the server keeps for a logical session) and the pool
// that reuses them. A lent server session belongs to one client session at a time and is changed without a
// lock; the pool is shared by every task of a client and locks itself.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/description/topology.h"

namespace quarn::driver::session {

// What the pool keeps of the latest topology description.
struct topologyDescription {
  description::TopologyKind kind = description::TopologyKind::Unknown;
  std::optional<int64_t> timeoutMinutes;  // the logical session timeout; unknown until a description arrives
};

class Server {
 public:
  bsoncore::OwnedDocument SessionID;  // {id: <UUID as binary subtype 4>}
  int64_t TxnNumber = 0;
  base::TimePoint LastUsed{};
  bool Dirty = false;

  void IncrementTxnNumber() { ++TxnNumber; }
  void MarkDirty() { Dirty = true; }
  // Unknown or non-positive timeouts count as expired, except behind a load balancer, where sessions never
  // expire; otherwise expired once unused for more than the timeout less one minute.
  bool expired(const topologyDescription& topo, base::TimePoint now) const;
};

// A new session with a random id, last used `now`; the random source's error when it fails.
base::Result<std::shared_ptr<Server>> newServerSession(base::TimePoint now);

class Pool {
 public:
  // descChan: where the topology publishes its descriptions; the pool only takes from it, never waits.
  explicit Pool(std::shared_ptr<base::Chan<description::Topology>> descChan, base::Clock& clock = base::SystemClock());

  base::Result<std::shared_ptr<Server>> GetSession();
  void ReturnSession(std::shared_ptr<Server> s);
  // The ids of the pooled sessions, most recently returned first.
  std::vector<bsoncore::OwnedDocument> IDSlice() const;
  // Each pooled id's text, followed by a line feed.
  std::string String() const;
  int64_t CheckedOut() const { return checkedOut_.load(); }
  base::Clock& clock() const { return clock_; }

 private:
  void updateTimeout() REQUIRES(mutex_);
  base::Result<std::shared_ptr<Server>> createServerSession();

  std::atomic<int64_t> checkedOut_{0};
  std::shared_ptr<base::Chan<description::Topology>> descChan_;
  base::Clock& clock_;
  mutable base::Mutex mutex_;
  std::list<std::shared_ptr<Server>> list_ GUARDED_BY(mutex_);  // front: most recently returned
  topologyDescription latestTopology_ GUARDED_BY(mutex_);
};

}  // namespace quarn::driver::session

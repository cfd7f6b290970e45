#pragma once
// State shared by every connection of one quarnsim server: its options, logical clock, failpoints, command
// record and identity. Thread-safe: each member guards itself; options are fixed at start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "testing/quarnsim/server/command_record.h"
#include "testing/quarnsim/server/failpoints.h"
#include "testing/quarnsim/server/logical_clock.h"
#include "testing/quarnsim/server/replica_set.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::server {

// A wait a client asks for, in milliseconds, held to ten minutes: no test waits longer, and a larger value
// would overflow the deadline it is added to.
inline std::chrono::milliseconds ClientWait(int64_t ms) {
  return std::chrono::milliseconds(std::min<int64_t>(ms, 600000));
}

// The operations this server ran, as serverStatus reports them: documents inserted, update and delete statements,
// finds, getMores and every other command.
struct OpCounters {
  std::atomic<int64_t> insert{0};
  std::atomic<int64_t> query{0};
  std::atomic<int64_t> update{0};
  std::atomic<int64_t> remove{0};
  std::atomic<int64_t> getmore{0};
  std::atomic<int64_t> command{0};
};

class ServerState {
 public:
  // Blocks the calling connection for a failpoint's blockTimeMS; injectable so tests need not wait.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  explicit ServerState(ServerOptions options, LogicalClock::WallSeconds wall = nullptr);
  // A member of a replica set shares the set's clock (one replicated log, one time line).
  ServerState(ServerOptions options, std::shared_ptr<LogicalClock> clock);

  const ServerOptions& options() const { return options_; }
  LogicalClock& clock() { return *clock_; }
  const std::shared_ptr<LogicalClock>& sharedClock() const { return clock_; }

  // The replica set this server is a member of (null for a standalone or a router); set before the server
  // accepts connections.
  ReplicaSet* replicaSet() const { return replicaSet_; }
  void setReplicaSet(ReplicaSet* rs) { replicaSet_ = rs; }
  // Whether writes are accepted here: a standalone, a router or the set's current primary.
  bool IsWritablePrimary() const;
  FailPoints& failPoints() { return failPoints_; }
  CommandRecord& record() { return record_; }

  // "host:port" of this server once it listens (the address reported as "me").
  std::string address() const;
  void setAddress(std::string a);

  // The process id of the topology version; fixed for the server's life.
  const quarn::bson::primitive::ObjectID& processId() const { return processId_; }
  int64_t topologyCounter() const { return topologyCounter_.load(); }
  // A change of role: the counter advances and every awaitable hello waiting here is released.
  void BumpTopologyVersion();
  // Waits up to d while the counter is still `known` and the server runs; returns the counter then.
  int64_t WaitForTopologyChange(int64_t known, std::chrono::milliseconds d);

  int64_t NextConnectionId() { return ++connectionIds_; }

  OpCounters& opCounters() { return opCounters_; }
  // When the server started (steady time), for its uptime.
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }

  void Sleep(std::chrono::milliseconds d) const { sleeper_(d); }
  void setSleeper(Sleeper s) { sleeper_ = std::move(s); }

  // Waits up to d, returning early (false) once the server is stopping; true when the whole time passed.
  bool WaitUnlessStopping(std::chrono::milliseconds d);
  // Wakes every WaitUnlessStopping; later calls return at once.
  void BeginStop();
  bool stopping() const;

 private:
  const ServerOptions options_;
  std::shared_ptr<LogicalClock> clock_;
  ReplicaSet* replicaSet_ = nullptr;
  FailPoints failPoints_;
  CommandRecord record_;
  mutable base::Mutex addressMu_;
  std::string address_ GUARDED_BY(addressMu_);
  const quarn::bson::primitive::ObjectID processId_;
  std::atomic<int64_t> topologyCounter_{0};
  std::atomic<int64_t> connectionIds_{0};
  OpCounters opCounters_;
  const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  Sleeper sleeper_;
  mutable base::Mutex stopMu_;
  base::CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
};

}  // namespace quarnsim::server

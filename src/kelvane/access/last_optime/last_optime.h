#pragma once
// The cluster's last operation time: GetLastOpTimeAndSyncShardClusterTime writes a no-op note into the
// cluster's operation log ("appendOplogNote") and reads the cluster's operationTime from the reply, the one
// way the sync learns how far a cluster has advanced. Service repeats it every second in the background while
// a replication task runs, keeping the latest value for the progress report.
//
// Service: Run once, Stop once (never restarted); all members are safe from any thread.
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "kelvane/access/dbtypes/client.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::access::last_optime {

using quarn::bson::primitive::Timestamp;

// The marker written with every note.
quarn::bson::primitive::D LastOpFetchingData();

// The cluster's current operation time. With maxClusterTime, a sharded cluster brings every shard up to that
// time. With retryOnLockFailed, LockFailed (107) is retried besides the transient errors. StaleClusterTime
// (209) is not a failure: its reply carries the time.
std::pair<Timestamp, labelederror::LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const klcontext::C& ctx, const retry::Retryer& retryer, const dbtypes::UnsafeClient& client,
    std::optional<Timestamp> maxClusterTime, bool retryOnLockFailed);

class LastOperationService {
 public:
  virtual ~LastOperationService() = default;
  virtual std::optional<Timestamp> GetLastOpTime() const = 0;
  virtual bool IsRunning() const = 0;
  virtual labelederror::LabeledError Run(const klcontext::C& ctx) = 0;
  virtual void SetLastOpTime(std::optional<Timestamp> ts) = 0;
  virtual labelederror::LabeledError Stop(const klcontext::C& ctx) = 0;
  virtual std::string String() const = 0;
  virtual labelederror::LabeledError UpdateLastOpTime(const klcontext::C& ctx) = 0;
};

inline constexpr base::Duration kFetchInterval = std::chrono::seconds(1);

class Service final : public LastOperationService {
 public:
  // interval: how long after an update returns the next one starts, on clock.
  Service(retry::Retryer retryer, dbtypes::UnsafeClient client, base::Clock& clock = base::SystemClock(),
          base::Duration interval = kFetchInterval);
  // Ends the loop (as Stop does) and waits for it.
  ~Service() override;

  std::optional<Timestamp> GetLastOpTime() const override;
  bool IsRunning() const override;
  labelederror::LabeledError Run(const klcontext::C& ctx) override;
  void SetLastOpTime(std::optional<Timestamp> ts) override;
  labelederror::LabeledError Stop(const klcontext::C& ctx) override;
  std::string String() const override { return "Last Op Fetching Service"; }
  labelederror::LabeledError UpdateLastOpTime(const klcontext::C& ctx) override;

 private:
  enum state { notStarted = 0, running = 1, stopped = 2 };
  void loop(const klcontext::C& ctx);

  const retry::Retryer retryer_;
  const dbtypes::UnsafeClient client_;
  base::Clock& clock_;
  const base::Duration interval_;
  base::CancelableContext cancel_;  // the stop signal
  mutable base::Mutex mutex_;
  std::optional<Timestamp> lastOpTime_ GUARDED_BY(mutex_);
  state state_ GUARDED_BY(mutex_) = notStarted;
  base::Thread loop_;
};

// The service the coordinator makes whenever it prepares a replication: 600 s per update, no random retries.
std::unique_ptr<Service> NewService(dbtypes::UnsafeClient client);

}  // namespace kelvane::access::last_optime

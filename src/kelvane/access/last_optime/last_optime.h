#pragma once
// A cluster's last operation time: an "appendOplogNote" command writes a no-op note into the cluster's operation
// log, and the reply's operationTime is a cluster time at or after every write the cluster acknowledged before.
// GetLastOpTimeAndSyncShardClusterTime is the sync's one way to read it. Two services repeat it in the background
// and keep the latest value: the sync's Service (the source, every second while a replication task runs, for the
// progress report) and the verifier's (each watched cluster, for its scans). Both run a Refresher, which owns the
// loop and the stored time; each brings its own note, retry policy and log lines.
//
// Refresher and Service: all members are safe from any thread; Service runs once and stops once (never
// restarted).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "kelvane/access/handles/client.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::access::last_optime {

using quarn::bson::primitive::Timestamp;

// {"appendOplogNote": 1, "data": marker}, with "maxClusterTime" when given: a log already past that time
// answers StaleClusterTime (209), whose reply still carries the time.
quarn::bson::primitive::D NoteCommand(const quarn::bson::primitive::D& marker, std::optional<Timestamp> maxClusterTime);

// The refresh loop of both services: an update at once, then one interval (on the run context's clock) after
// each update returns, until Stop or the end of the run context. Each update starts from the time stored last;
// a failed one leaves it.
class Refresher {
 public:
  // One update from the stored time (none before the first success): the new time, or why there is none. It
  // runs on the run context (Stop lets one in flight finish) and logs what it wants to.
  using Update = std::function<base::Result<Timestamp>(std::optional<Timestamp> stored)>;

  explicit Refresher(base::Duration interval);
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  std::optional<Timestamp> LastOpTime() const;
  void SetLastOpTime(std::optional<Timestamp> ts);
  // One update; its error, the new time stored otherwise.
  base::Error UpdateOnce(const Update& update);
  // The loop, one Run at a time. Nil once stopped (a Stop before Run ends it before any update), ctx's error
  // when ctx ends first.
  base::Error Run(const base::Context& ctx, const Update& update);
  // Ends Run, now or when it starts; a second call does nothing.
  void Stop();
  base::Duration Interval() const { return interval_; }

 private:
  const base::Duration interval_;
  base::CancelableContext stop_;
  mutable base::Mutex mu_;
  std::optional<Timestamp> lastOpTime_ GUARDED_BY(mu_);
};

// The marker written with every note of the sync.
quarn::bson::primitive::D LastOpFetchingData();

// The cluster's current operation time. With maxClusterTime, a sharded cluster brings every shard up to that
// time. With retryOnLockFailed, LockFailed (107) is retried besides the transient errors. StaleClusterTime
// (209) is not a failure: its reply carries the time.
std::pair<Timestamp, labelederror::LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    std::optional<Timestamp> maxClusterTime, bool retryOnLockFailed);

class LastOperationService {
 public:
  virtual ~LastOperationService() = default;
  virtual std::optional<Timestamp> GetLastOpTime() const = 0;
  virtual bool IsRunning() const = 0;
  virtual labelederror::LabeledError Run(const opcontext::C& ctx) = 0;
  virtual void SetLastOpTime(std::optional<Timestamp> ts) = 0;
  virtual labelederror::LabeledError Stop(const opcontext::C& ctx) = 0;
  virtual std::string String() const = 0;
  virtual labelederror::LabeledError UpdateLastOpTime(const opcontext::C& ctx) = 0;
};

inline constexpr base::Duration kFetchInterval = std::chrono::seconds(1);

// The sync's service: Run starts the loop on a thread of its own ("lastop-fetch").
class Service final : public LastOperationService {
 public:
  // interval: how long after an update returns the next one starts, on clock.
  Service(retry::Retryer retryer, access::handles::UnsafeClient client, base::Clock& clock = base::SystemClock(),
          base::Duration interval = kFetchInterval);
  // Ends the loop (as Stop does) and waits for it.
  ~Service() override;

  std::optional<Timestamp> GetLastOpTime() const override;
  bool IsRunning() const override;
  labelederror::LabeledError Run(const opcontext::C& ctx) override;
  void SetLastOpTime(std::optional<Timestamp> ts) override;
  labelederror::LabeledError Stop(const opcontext::C& ctx) override;
  std::string String() const override { return "Last Op Fetching Service"; }
  labelederror::LabeledError UpdateLastOpTime(const opcontext::C& ctx) override;

 private:
  enum state { notStarted = 0, running = 1, stopped = 2 };
  void loop(const opcontext::C& ctx);
  // One update from `stored`, logged when it succeeds; the stored time is the caller's to change.
  std::pair<Timestamp, labelederror::LabeledError> fetch(const opcontext::C& ctx, std::optional<Timestamp> stored) const;

  const retry::Retryer retryer_;
  const access::handles::UnsafeClient client_;
  base::Clock& clock_;
  Refresher refresher_;
  mutable base::Mutex mutex_;
  state state_ GUARDED_BY(mutex_) = notStarted;
  base::Thread loop_;
};

// The service the coordinator makes whenever it prepares a replication: 600 s per update, no random retries.
std::unique_ptr<Service> NewService(access::handles::UnsafeClient client);

}  // namespace kelvane::access::last_optime

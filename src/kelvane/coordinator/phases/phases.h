#pragma once
// The replication task and its phase machine: the set-up every phase needs, the reporting loops beside it, and
// the phase table whose runners do each phase's work on this instance, meet the other instances where the
// migration needs it (by polling their persisted phase) and persist the successor phase. The task runs from
// the persisted phase until the migration is committed or has failed.
//
// Thread-safety: one task at a time (its tracker refuses a second); launching and cancelling take the lock of
// the cancel function. The runners read and write the metadata through the synced-metadata guard and the owned
// partitions through their own lock.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task_threads.h"
#include "kelvane/coordinator/commit/commit.h"
#include "kelvane/coordinator/meeting/meeting.h"
#include "kelvane/coordinator/owned_partitions/owned_partitions.h"
#include "kelvane/coordinator/progress/progress.h"
#include "kelvane/coordinator/timestamps/synctimestamps.h"
#include "kelvane/coordinator/usage/usageevents.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/core/taskstate/taskstate.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::coordinator::record {
class MigrationRecord;
}

namespace kelvane::coordinator::phases {

// The phases the replication task runs, from the persisted phase on, until the migration ends or fails. The
// replication task calls it once per launch under the task's own context.
class PhaseMachine {
 public:
  virtual ~PhaseMachine() = default;
  virtual labelederror::LabeledError Run(const opcontext::C& ctx, record::MigrationRecord& record) = 0;
};

// One row of the phase table: the phase's failpoint label (carried, not acted on), the hook run on every entry
// into the phase, and the runner of each role (either may be empty: nothing to do in that role).
struct phaseDefinition {
  std::string failpointName;
  std::function<void(const opcontext::C&)> beforeFailpoint{};
  std::function<labelederror::LabeledError(const opcontext::C&)> runPhaseForCoordinator{};
  std::function<labelederror::LabeledError(const opcontext::C&)> runPhaseForFollower{};
};

// What the replication task takes of the coordinator's settings.
struct ReplicationSettings {
  // The phases of the replication task; empty: the phase machine of the phase table.
  std::shared_ptr<PhaseMachine> phaseMachine{};
  // Periods of the reporting loops.
  base::Duration progressLogInterval{};
  base::Duration writeStatsInterval{};
  base::Duration heartbeatInterval{};
};

class Replication {
 public:
  // The objects referred to outlive this one (the coordinator owns them); tasks runs the replication task.
  Replication(record::MigrationRecord& record, meeting::MeetingPoints& meetings,
              const timestamps::SyncTimestamps& timestamps, const usage::UsageEvents& usage,
              owned_partitions::OwnedPartitions& partitions, verification::EmbeddedVerification& verification,
              const progress::ProgressReport& progress, commit::Committer& committer, base::TaskThreads& tasks,
              ReplicationSettings settings)
      : record_(record),
        meetings_(meetings),
        timestamps_(timestamps),
        usage_(usage),
        partitions_(partitions),
        verification_(verification),
        progress_(progress),
        committer_(committer),
        tasks_(tasks),
        settings_(std::move(settings)) {}
  Replication(const Replication&) = delete;
  Replication& operator=(const Replication&) = delete;

  // ---- The task ------------------------------------------------------------------------------------------------
  // Starts the replication task (and the verifier) under a cancellable child of ctx and returns at once.
  void launchReplicationTasks(const opcontext::C& ctx);
  // Marks the trackers "Canceled" and cancels the task's context; does not wait.
  void CancelReplication(const opcontext::C& ctx);
  // Cancels the task's context as the coordinator ends; the caller joins the task.
  void CancelForShutdown();
  const taskstate::Task& MainTaskState() const { return mainTaskState_; }
  // Waits until the replication task has returned; from the reverse operation, nothing unless it runs.
  labelederror::LabeledError waitForReplicationTaskToExit(const opcontext::C& ctx, base::Duration timeout,
                                                          bool calledFromReverse) const;
  // The body of the replication task.
  labelederror::LabeledError Replicate(const opcontext::C& ctx);

  // ---- The phase machine ---------------------------------------------------------------------------------------
  // Runs the persisted phase's runner until the migration is committed or has failed.
  labelederror::LabeledError runFromCurrentPhase(const opcontext::C& ctx);
  // The row of a phase; a phase without one ends the process (invariant).
  phaseDefinition getPhaseDefinition(const opcontext::C& ctx, const phase::Phase& p);
  labelederror::LabeledError runPhase(const opcontext::C& ctx, const phaseDefinition& def);

  // One tick of each reporting loop of the replication task; the progress tick answers whether to go on.
  bool logReplicationProgress(const opcontext::C& ctx);
  void logWriteStats(const opcontext::C& ctx) const;

 private:
  // Phase runners (runners.cpp).
  labelederror::LabeledError runInitializingCollectionsAndIndexesPhaseForCoordinator(const opcontext::C& ctx);
  labelederror::LabeledError runInitializingCollectionsAndIndexesPhaseForFollower(const opcontext::C& ctx);
  labelederror::LabeledError runInitializingPartitionsPhaseForCoordinator(const opcontext::C& ctx);
  labelederror::LabeledError runCollectionCopyPhase(const opcontext::C& ctx);
  labelederror::LabeledError runWaitingToStartChangeEventApplicationPhaseForCoordinator(const opcontext::C& ctx);
  labelederror::LabeledError runWaitingToStartChangeEventApplicationPhaseForFollower(const opcontext::C& ctx);
  labelederror::LabeledError runChangeEventApplicationPhase(const opcontext::C& ctx);
  labelederror::LabeledError runWaitingForCommitCompletePhase(const opcontext::C& ctx);

  void setCancelFunc(base::CancelFunc cancel);
  void logFatal(const opcontext::C& ctx, const labelederror::LabeledError& err) const;

  record::MigrationRecord& record_;
  meeting::MeetingPoints& meetings_;
  const timestamps::SyncTimestamps& timestamps_;
  const usage::UsageEvents& usage_;
  owned_partitions::OwnedPartitions& partitions_;
  verification::EmbeddedVerification& verification_;
  const progress::ProgressReport& progress_;
  commit::Committer& committer_;
  base::TaskThreads& tasks_;
  const ReplicationSettings settings_;

  taskstate::Task mainTaskState_{"main replication task"};
  mutable base::Mutex mu_;
  std::optional<base::CancelFunc> cancelFunc_ GUARDED_BY(mu_);
};

}  // namespace kelvane::coordinator::phases

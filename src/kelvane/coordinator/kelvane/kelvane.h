#pragma once
// Kelvane: the coordinator object, one per process. It owns the migration's record (coordinator/record: the
// options, the clients of both clusters, the synced metadata, the UUID map, the statistics and the identity) and
// the replication task with its tracker, and implements the operations the operator's HTTP server calls. Its
// start checks a start request and both clusters, fixes the start timestamp, records the migration on the
// destination (electing the coordinator among the instances of one migration) and launches the replication
// task; its start-up turns the persisted state into a running process.
//
// Thread-safety: one operational request at a time (the HTTP server's lock) and the start-up before the
// server serves replace the record's clients and the other plain fields; the replication task they launch reads
// them afterwards. The task trackers, the cancel function, the verifier and the owned partitions have locks of
// their own, as do the record's final error and its guard.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/programming_error.h"
#include "base/task_threads.h"
#include "base/thread.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/config/options/options.h"
#include "kelvane/coordinator/clientsetup/clientsetup.h"
#include "kelvane/coordinator/kelvane/meeting.h"
#include "kelvane/coordinator/kelvane/metadataupgrade.h"
#include "kelvane/coordinator/kelvane/owned_partitions.h"
#include "kelvane/coordinator/kelvane/progress.h"
#include "kelvane/coordinator/kelvane/synctimestamps.h"
#include "kelvane/coordinator/kelvane/usageevents.h"
#include "kelvane/coordinator/operations/kelvane_api.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/coordinator/start/start.h"
#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/coordinator/telemetry/telemetry.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "kelvane/core/klerror/webapi_errors.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/core/taskstate/taskstate.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "kelvane/state/namespaces/filter.h"
#include "kelvane/state/namespaces/remap.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane {

namespace copy::partitions {
class Partition;
}
namespace rollover { class ORRCycleReader; }

class Kelvane;

// The phases the replication task runs, from the persisted phase on, until the migration ends or fails. The
// replication task calls it once per launch under the task's own context.
class PhaseMachine {
 public:
  virtual ~PhaseMachine() = default;
  virtual labelederror::LabeledError Run(const klcontext::C& ctx, Kelvane& kl) = 0;
};

// One row of the phase table: the phase's failpoint label (carried, not acted on), the hook run on every entry
// into the phase, and the runner of each role (either may be empty: nothing to do in that role).
struct phaseDefinition {
  std::string failpointName;
  std::function<void(Kelvane&, const klcontext::C&)> beforeFailpoint{};
  std::function<labelederror::LabeledError(const klcontext::C&)> runPhaseForCoordinator{};
  std::function<labelederror::LabeledError(const klcontext::C&)> runPhaseForFollower{};
};

// The record's parts a caller hands in (see coordinator::record::RecordParts).
using KelvaneRecordParts = coordinator::record::RecordParts;

// Test hooks: what a test replaces in a coordinator when it builds one.
struct KelvaneSettings {
  // Where client creation reads the environment (and the cloud token services).
  access::connect::Settings clientSettings{};
  // The phases of the replication task; empty: the phase machine of the phase table.
  std::shared_ptr<PhaseMachine> phaseMachine{};
  // Where usage events go when telemetry is enabled (tests point the endpoint at a loopback double).
  telemetry::AnalyticsSettings analytics{};
  // Periods of the replication task's reporting loops.
  base::Duration progressLogInterval = std::chrono::seconds(30);
  base::Duration writeStatsInterval = std::chrono::minutes(15);
  base::Duration heartbeatInterval = std::chrono::hours(12);
  // The host's total physical memory in bytes; empty: the system's.
  std::function<uint64_t()> totalMemoryBytes{};
  // Called by a commit just before it reads the commit timestamp from the source (another instance's commit
  // can be interleaved there).
  std::function<void()> beforeCommitTsRead{};
  // The record's parts handed in rather than made by the start-up.
  KelvaneRecordParts record{};
  // The verifier of the first run (empty: none until a start or restart builds one), and the builder of the
  // verifiers of later runs (empty: the embedded verifier).
  std::shared_ptr<coordinator::verification::Verifier> verifier{};
  coordinator::verification::VerifierBuilderFunc verifierBuilder{};
  // Whether a verifier's error ends the process; the suites of the verifier's failures have them logged instead.
  bool verifierErrorsAreFatal = true;
};

// Builds the coordinator and returns it with the context that carries the configured logger.
std::pair<std::unique_ptr<Kelvane>, klcontext::C> NewKelvane(const klcontext::C& ctx, const options::Options& opts,
                                                             KelvaneSettings settings = {});

class Kelvane final : public coordinator::operations::KelvaneAPI {
 public:
  Kelvane(const Kelvane&) = delete;
  Kelvane& operator=(const Kelvane&) = delete;
  // Cancels the replication task and waits for it.
  ~Kelvane() override;

  // ---- KelvaneAPI ------------------------------------------------------------------------------------
  labelederror::LabeledError Commit(const klcontext::C& ctx) override;
  std::pair<coordinator::operations::ProgressJSON, labelederror::LabeledError> GetProgress(const klcontext::C& ctx) override;
  klcontext::C NewCtx(const base::Context& base, const logger::Logger& log) override;
  labelederror::LabeledError Pause(const klcontext::C& ctx) override;
  labelederror::LabeledError Resume(const klcontext::C& ctx) override;
  labelederror::LabeledError Reverse(const klcontext::C& ctx) override;
  labelederror::LabeledError Start(const klcontext::C& ctx, coordinator::operations::StartRequest req) override;

  // ---- The record ------------------------------------------------------------------------------------
  coordinator::record::MigrationRecord& Record() { return record_; }
  const coordinator::record::MigrationRecord& Record() const { return record_; }
  // The process options, which the program's entry point reads.
  const options::Options& GetOptions() const { return record_.GetOptions(); }

  // ---- Start-up and restart ----------------------------------------------------------------------------
  labelederror::LabeledError InitializeAndRun(const klcontext::C& ctx);
  labelederror::LabeledError MaybePopulateClientInfo(const klcontext::C& ctx, const std::string& id);

  // ---- Task states ---------------------------------------------------------------------------------------
  const taskstate::Task& MainTaskState() const { return mainTaskState_; }

  // ---- Replication task -----------------------------------------------------------------------------------
  // Starts the replication task under a cancellable child of ctx and returns at once.
  void launchReplicationTasks(const klcontext::C& ctx);
  void CancelReplication(const klcontext::C& ctx);
  // The body of the replication task.
  labelederror::LabeledError Replicate(const klcontext::C& ctx);

  // ---- Partitions this instance owns (read by the progress report and the usage events) -----------------
  // Replaces the whole list; the collection copy and change event application runners call it.
  void SetPartitions(std::vector<copy::partitions::PartitionPtr> list);
  // (estimated total bytes, copied bytes) of the owned partitions; (1, 0) while none is owned.
  std::pair<int64_t, int64_t> GetByteStats() const;
  // (collections among the owned partitions, those whose partitions are all done).
  std::pair<int64_t, int64_t> GetTotalAndCopiedColls() const;

  // ---- Progress report -------------------------------------------------------------------------------------
  // The warning the replication task logs after each progress line when server operations are slow.
  void logSlowOperationWarning(const klcontext::C& ctx) const;
  // Both clusters' verification progress; none without a verifier.
  std::optional<VerificationProgress> verificationProgress() const;

  // ---- Embedded verifier -----------------------------------------------------------------------------------
  coordinator::verification::EmbeddedVerification& Verification() { return verification_; }
  const coordinator::verification::EmbeddedVerification& Verification() const { return verification_; }

  // ---- Phase machine, phase runners, commit and commit finishing (replicate/runners/commit/finishcommit.cpp)
  // The phase machine: runs the persisted phase's runner until the migration is committed or has failed.
  labelederror::LabeledError runFromCurrentPhase(const klcontext::C& ctx);
  phase::Phase getCurrentPhase() const;
  // The row of a phase; a phase without one ends the process (invariant).
  phaseDefinition getPhaseDefinition(const klcontext::C& ctx, const phase::Phase& p);
  labelederror::LabeledError runPhase(const klcontext::C& ctx, const phaseDefinition& def);
  // Waits until the replication task has returned; from the reverse operation, nothing unless it runs.
  labelederror::LabeledError waitForReplicationTaskToExit(const klcontext::C& ctx, base::Duration timeout,
                                                          bool calledFromReverse) const;

  // Phase runners.
  labelederror::LabeledError runInitializingCollectionsAndIndexesPhaseForCoordinator(const klcontext::C& ctx);
  labelederror::LabeledError runInitializingCollectionsAndIndexesPhaseForFollower(const klcontext::C& ctx);
  labelederror::LabeledError runInitializingPartitionsPhaseForCoordinator(const klcontext::C& ctx);
  labelederror::LabeledError runCollectionCopyPhase(const klcontext::C& ctx);
  labelederror::LabeledError runWaitingToStartChangeEventApplicationPhaseForCoordinator(const klcontext::C& ctx);
  labelederror::LabeledError runWaitingToStartChangeEventApplicationPhaseForFollower(const klcontext::C& ctx);
  labelederror::LabeledError runChangeEventApplicationPhase(const klcontext::C& ctx);
  labelederror::LabeledError runWaitingForCommitCompletePhase(const klcontext::C& ctx);

  // Runs fn with the owned partitions under the read side of their guard.
  labelederror::LabeledError LoadPartitions(
      const std::function<labelederror::LabeledError(const std::vector<copy::partitions::PartitionPtr>&)>& fn) const;

  // Blocks the destination's user writes again at start-up when the migration asked for it and the commit has
  // not lifted the block yet.
  labelederror::LabeledError reapplyDestinationWriteBlock(const klcontext::C& ctx, const state::resumedata::State& state,
                                                          const phase::Phase& p, const state::globalstate::GlobalState* gs);
  // Commit.
  // Lifts the source's user write blocking that a failing commit turned on before its timestamp was stored.
  void undoSourceWriteBlock(const klcontext::C& ctx, bool blockedHere);
  // A follower's wait for the coordinator's commit timestamp; nothing on the coordinator.
  labelederror::LabeledError restoreCommitTS(const klcontext::C& ctx);
  labelederror::LabeledError FinishCommit(const klcontext::C& ctx);
  labelederror::LabeledError finishCommit(const klcontext::C& ctx);
  labelederror::LabeledError finalizeIndexesAndMetadata(const klcontext::C& ctx, const phase::Phase& p);
  labelederror::LabeledError generateVerifierResultIfNeeded(const klcontext::C& ctx);
  labelederror::LabeledError runIndexCheckerWhenCommitting(const klcontext::C& ctx);
  labelederror::LabeledError checkDocConflictResolverHasFinished(const klcontext::C& ctx);

  // One tick of each reporting loop of the replication task; the progress tick answers whether to go on.
  bool logReplicationProgress(const klcontext::C& ctx);
  void logWriteStats(const klcontext::C& ctx) const;

  // ---- The jobs of their own files, each an object of its own ------------------------------------------
  const UsageEvents& Usage() const { return usage_; }
  MetadataUpgrade& Upgrade() { return upgrade_; }
  MeetingPoints& Meetings() { return meetings_; }
  const SyncTimestamps& Timestamps() const { return timestamps_; }
  coordinator::writeblocking::WriteBlocking& WriteBlocks() { return writeBlocking_; }

  // ---- Oplog-rollover resilience ----------------------------------------------------------------------------
  // The size check of the change stream filter an oplog-rollover cycle would use over these partitions (one
  // placeholder per catalog entry when dummyPartitions is set); nothing without an oplog-rollover interval.
  labelederror::LabeledError ValidateORRChangeStreamFilterSize(
      const klcontext::C& ctx, const std::vector<std::shared_ptr<copy::partitions::Partition>>& partitions,
      bool dummyPartitions) const;
  // The oplog-rollover cycles beside the copy, with the change event application components they drive; only
  // when the options carry an interval.
  labelederror::LabeledError RunOplogRolloverResilience(const klcontext::C& ctx);
  labelederror::LabeledError runOplogRolloverResilienceCycleRunner(const klcontext::C& ctx, base::Duration interval,
                                                                   rollover::ORRCycleReader& crudChangeStreamReader);

  // ---- Pause, resume and reverse (pause.cpp, reverse.cpp, reversedata.cpp) ------------------------------
  // The reversal from its recorded phase on: "reversing", then "waiting for reverse to complete", ending with the
  // replication task relaunched in "change event application".
  labelederror::LabeledError performReverseActions(const klcontext::C& ctx);
  // performReverseActions as a task of its own (a restart in "REVERSING"); a failure other than cancellation
  // ends the process.
  void launchReverseTask(const klcontext::C& ctx);
  // The coordinator's reversal record: the follower's, the UUID map reversed in place and the cluster ids swapped.
  labelederror::LabeledError updateCoordinatorForReverse(const klcontext::C& ctx, state::resumedata::ResumeData* rd,
                                                         state::globalstate::GlobalState* gs,
                                                         testtracker::TestTracker* tracker);
  // The index-correction entries of the old destination stored on the new one under the new source's UUIDs.
  labelederror::LabeledError CopyIndexCorrectionCollection(const klcontext::C& ctx);
  // Drops the metadata database behind client (the old destination); the description is not used.
  labelederror::LabeledError DropKelvaneMetadataOnOldDestination(const klcontext::C& ctx,
                                                                 const access::handles::SourceClient& client,
                                                                 std::string_view description);
  labelederror::LabeledError reverseAsCoordinator(const klcontext::C& ctx);
  labelederror::LabeledError reverseAsFollower(const klcontext::C& ctx);
  labelederror::LabeledError finishReverse(const klcontext::C& ctx);
  // ---- Start -----------------------------------------------------------------------------------------------
  // Records the prepared migration (the election), builds the verifier and launches the replication task.
  labelederror::LabeledError executeStart(const klcontext::C& ctx, const coordinator::start::StartOptions& opts,
                                          const coordinator::operations::StartRequest& req);

 private:
  friend std::pair<std::unique_ptr<Kelvane>, klcontext::C> NewKelvane(const klcontext::C& ctx,
                                                                      const options::Options& opts,
                                                                      KelvaneSettings settings);
  // log: the configured logger; began: when the process began, from which the start delay counts.
  Kelvane(const logger::Logger& log, base::TimePoint began, options::Options opts, KelvaneSettings settings);
  // Waits out the start delay after a pause or a restart; the context's error when it ends first.
  labelederror::LabeledError maybeDelaySync(const klcontext::C& ctx, bool restarting) const;
  std::pair<bool, labelederror::LabeledError> isRestarting(const klcontext::C& ctx) const;
  void logFatal(const klcontext::C& ctx, const labelederror::LabeledError& err) const;
  void setCancelFunc(base::CancelFunc cancel);
  // The progress record; on an error the record is empty.
  std::pair<Progress, labelederror::LabeledError> getProgressRecord(const klcontext::C& ctx);

  KelvaneSettings settings_;
  coordinator::record::MigrationRecord record_;
  base::TimePoint beganExecutionAt_{};
  std::optional<base::TimePoint> pausedAt_{};
  taskstate::Task mainTaskState_{"main replication task"};
  mutable base::SharedMutex metadataLockForProgress_;

  // The owned partitions, replaced whole under the write side; each partition guards its own counters.
  mutable base::SharedMutex partitionsMu_;
  std::vector<copy::partitions::PartitionPtr> partitions_ GUARDED_BY(partitionsMu_);

  mutable base::Mutex mu_;
  std::optional<base::CancelFunc> cancelFunc_ GUARDED_BY(mu_);
  UsageEvents usage_{*this};
  MetadataUpgrade upgrade_{record_};
  MeetingPoints meetings_{record_};
  SyncTimestamps timestamps_{record_};
  coordinator::writeblocking::WriteBlocking writeBlocking_{record_};
  coordinator::start::StartPreparation start_{record_, writeBlocking_};
  coordinator::verification::EmbeddedVerification verification_;
  // The replication, verifier and reversal task threads; each is joined once it has ended, so pauses and
  // resumes do not pile up threads.
  base::TaskThreads tasks_;
};

// The follower's reversal record: state "REVERSING", phase "reversing", reversal count plus 1.
labelederror::LabeledError updateMetadataForReverse(const klcontext::C& ctx, state::resumedata::ResumeData* rd,
                                                    testtracker::TestTracker* tracker);
// The coordinator's record at the end of "reversing": the streams start at the old destination's last operation
// time, the commit time and that time are cleared, phase "waiting for reverse to complete".
labelederror::LabeledError performReverseActionsUnderLockUpdateFunc(const klcontext::C& ctx,
                                                                    state::resumedata::ResumeData* rd,
                                                                    state::globalstate::GlobalState* gs,
                                                                    testtracker::TestTracker* tracker);

}  // namespace kelvane

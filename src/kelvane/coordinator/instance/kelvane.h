#pragma once
// Kelvane: the coordinator object, one per process. It implements the operations the operator's HTTP server
// calls, does the start-up that turns the persisted state into a running process, and owns the objects that do
// the work: the migration's record (coordinator/record: the options, the clients of both clusters, the synced
// metadata, the UUID map, the statistics and the identity), the start's preparation (coordinator/start), the
// replication task with its phase machine (coordinator/phases), commit (coordinator/commit), pause and resume
// (coordinator/pause), reverse (coordinator/reverse), the progress report, the usage events, the embedded
// verifier's wiring and the smaller helpers they share. Its start checks a start request and both clusters,
// fixes the start timestamp, records the migration on the destination (electing the coordinator among the
// instances of one migration) and launches the replication task.
//
// Thread-safety: one operational request at a time (the HTTP server's lock) and the start-up before the
// server serves replace the record's clients and the other plain fields; the replication task they launch reads
// them afterwards. The task trackers, the cancel function, the verifier and the owned partitions have locks of
// their own, as do the record's final error and its guard.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task_threads.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/config/options/options.h"
#include "kelvane/coordinator/commit/commit.h"
#include "kelvane/coordinator/live_upgrade/metadataupgrade.h"
#include "kelvane/coordinator/meeting/meeting.h"
#include "kelvane/coordinator/operations/kelvane_api.h"
#include "kelvane/coordinator/owned_partitions/owned_partitions.h"
#include "kelvane/coordinator/pause/pause.h"
#include "kelvane/coordinator/phases/phases.h"
#include "kelvane/coordinator/progress/progress.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/coordinator/reverse/reverse.h"
#include "kelvane/coordinator/start/start.h"
#include "kelvane/coordinator/telemetry/telemetry.h"
#include "kelvane/coordinator/timestamps/synctimestamps.h"
#include "kelvane/coordinator/usage/usageevents.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane {

class Kelvane;

// The record's parts a caller hands in (see coordinator::record::RecordParts).
using KelvaneRecordParts = coordinator::record::RecordParts;

// Test hooks: what a test replaces in a coordinator when it builds one.
struct KelvaneSettings {
  // Where client creation reads the environment (and the cloud token services).
  access::connect::Settings clientSettings{};
  // The phases of the replication task; empty: the phase machine of the phase table.
  std::shared_ptr<coordinator::phases::PhaseMachine> phaseMachine{};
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
std::pair<std::unique_ptr<Kelvane>, opcontext::C> NewKelvane(const opcontext::C& ctx, const options::Options& opts,
                                                             KelvaneSettings settings = {});

class Kelvane final : public coordinator::operations::KelvaneAPI {
 public:
  Kelvane(const Kelvane&) = delete;
  Kelvane& operator=(const Kelvane&) = delete;
  // Cancels the replication task and waits for it.
  ~Kelvane() override;

  // ---- KelvaneAPI ------------------------------------------------------------------------------------
  labelederror::LabeledError Commit(const opcontext::C& ctx) override;
  std::pair<coordinator::operations::ProgressJSON, labelederror::LabeledError> GetProgress(const opcontext::C& ctx) override;
  opcontext::C NewCtx(const base::Context& base, const logger::Logger& log) override;
  labelederror::LabeledError Pause(const opcontext::C& ctx) override;
  labelederror::LabeledError Resume(const opcontext::C& ctx) override;
  labelederror::LabeledError Reverse(const opcontext::C& ctx) override;
  labelederror::LabeledError Start(const opcontext::C& ctx, coordinator::operations::StartRequest req) override;

  // ---- The record ------------------------------------------------------------------------------------
  coordinator::record::MigrationRecord& Record() { return record_; }
  // The process options, which the program's entry point reads.
  const options::Options& GetOptions() const { return record_.GetOptions(); }

  // ---- Start-up and restart ----------------------------------------------------------------------------
  labelederror::LabeledError InitializeAndRun(const opcontext::C& ctx);

  // ---- The objects this one owns ---------------------------------------------------------------------------
  coordinator::phases::Replication& Phases() { return replication_; }
  coordinator::verification::EmbeddedVerification& Verification() { return verification_; }

 private:
  friend std::pair<std::unique_ptr<Kelvane>, opcontext::C> NewKelvane(const opcontext::C& ctx,
                                                                      const options::Options& opts,
                                                                      KelvaneSettings settings);
  // log: the configured logger; began: when the process began, from which the start delay counts.
  Kelvane(const logger::Logger& log, base::TimePoint began, options::Options opts, KelvaneSettings settings);
  // The start-up's first step: both clusters' reversal counts and ids read through temporary clients, and, when
  // a migration is recorded, both connected in the direction the counts give; id: this instance's.
  labelederror::LabeledError MaybePopulateClientInfo(const opcontext::C& ctx, const std::string& id);
  // Records the prepared migration (the election), builds the verifier and launches the replication task.
  labelederror::LabeledError executeStart(const opcontext::C& ctx, const coordinator::start::StartOptions& opts,
                                          const coordinator::operations::StartRequest& req);
  // Waits out the start delay after a pause or a restart; the context's error when it ends first.
  labelederror::LabeledError maybeDelaySync(const opcontext::C& ctx, bool restarting) const;
  std::pair<bool, labelederror::LabeledError> isRestarting(const opcontext::C& ctx) const;

  KelvaneSettings settings_;
  coordinator::record::MigrationRecord record_;
  base::TimePoint beganExecutionAt_{};
  // Held (write side) by the start-up while it restores the metadata; the progress report waits on the read side.
  mutable base::SharedMutex metadataLockForProgress_;

  coordinator::verification::EmbeddedVerification verification_;
  coordinator::owned_partitions::OwnedPartitions partitions_;
  coordinator::usage::UsageEvents usage_{record_, partitions_, verification_};
  coordinator::live_upgrade::MetadataUpgrade upgrade_{record_};
  coordinator::meeting::MeetingPoints meetings_{record_};
  coordinator::timestamps::SyncTimestamps timestamps_{record_};
  coordinator::writeblocking::WriteBlocking writeBlocking_{record_};
  coordinator::start::StartPreparation start_{record_, writeBlocking_};
  coordinator::progress::ProgressReport progress_{record_, partitions_, verification_, metadataLockForProgress_};
  coordinator::commit::Committer committer_;
  coordinator::phases::Replication replication_;
  coordinator::pause::PauseResume pause_{record_, replication_, verification_, usage_};
  coordinator::reverse::Reversal reversal_;
  // The replication, verifier and reversal task threads; each is joined once it has ended, so pauses and
  // resumes do not pile up threads.
  base::TaskThreads tasks_;
};

}  // namespace kelvane

// The replication task: the set-up every phase needs, the three reporting loops beside it, and the phase
// machine that runs the persisted phase's runner until the migration is committed or has failed.
#include "kelvane/coordinator/phases/phases.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/estimates/estimates.h"

namespace kelvane::coordinator::phases {

namespace {

using labelederror::LabeledError;

// A loop beside the task: fn once per period (the first one period after the start) until ctx ends.
base::Thread startReportingLoop(std::string name, const opcontext::C& ctx, base::Duration period,
                                std::function<bool(const opcontext::C&)> fn) {
  // The thread holds its own copies of ctx, period and fn, because startReportingLoop returns
  // while the loop is still running.
  return base::Thread(std::move(name), [ctx, period, fn = std::move(fn)]() {
    base::Clock& clock = ctx.Context().GetClock();
    base::TimePoint next = clock.Now() + period;
    for (;;) {
      // Sleeping only for what is left keeps the ticks on a fixed grid. With a period of 10s, a
      // tick that runs from 10s to 13s is followed by one at 20s. A tick that runs until 25s finds
      // its next time, 20s, already past, and the next one comes at 35s.
      base::Duration left = next - clock.Now();
      if (left > base::Duration::zero() && !clock.Sleep(ctx.Context(), left).ok()) return;
      // Checked even when no sleep was needed, so a loop whose fn uses up its whole period still
      // notices the end of the context.
      if (ctx.Done()) return;
      if (!fn(ctx)) return;
      next += period;
      // A tick missed while fn ran is not made up: the next one is a whole period later.
      if (next < clock.Now()) next = clock.Now() + period;
    }
  });
}

// The two figures the progress line reports, read from the report's JSON; 0 where the report has none.
std::pair<uint32_t, uint32_t> eventsAndLagOfProgress(const std::string& text) {
  // Parsing with exceptions off turns malformed text into a value that is not an object, so both
  // figures become 0 and nothing is thrown on the reporting thread.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto field = [&](const char* name) -> uint32_t {
    // A negative, fractional or textual value counts as absent and gives 0.
    if (!j.is_object() || !j.contains(name) || !j[name].is_number_unsigned()) return 0;
    // The value is clamped before it is narrowed: 5000000000 is reported as 4294967295, where a
    // bare cast would wrap to 705032704.
    return static_cast<uint32_t>(std::min<uint64_t>(j[name].get<uint64_t>(), UINT32_MAX));
  };
  return {field("totalEventsApplied"), field("lagTimeSeconds")};
}

// A cancellation can arrive either as an error classified as such or as one that matches the
// context's own error, so both forms are tested.
bool isCancellation(const LabeledError& err) {
  return errors::IsContextCanceledError(err) || base::Is(err, base::ContextCanceled());
}

}  // namespace

// ---- The task ---------------------------------------------------------------------------------------------

void Replication::setCancelFunc(base::CancelFunc cancel) {
  base::MutexLock lock(mu_);
  cancelFunc_ = std::move(cancel);
}

// Resets the tracker, stores the cancel function and only then starts the threads. Replication and
// verifier share one child context, so a single cancel reaches both.
void Replication::launchReplicationTasks(const opcontext::C& ctx) {
  // Done before the new task exists, so the reset cannot overwrite a state which that task sets.
  mainTaskState_.TransitionToUnstarted();
  auto [taskCtx, cancel] = ctx.WithCancel();
  // Must come before the task starts: the task calls CancelReplication when it ends, and a
  // function stored after that would be left behind for a task that is already gone.
  setCancelFunc(cancel);
  verification_.maybeLaunchVerifier(taskCtx);
  // The context is captured by value because this method returns while the task still runs. The
  // copy gets its own name since a structured binding cannot be captured.
  tasks_.Start("replication", [this, taskCtx = taskCtx]() {
    labelederror::LabeledError err = Replicate(taskCtx);
    if (err) {
      // Recorded for each error, a cancellation included; the branches below decide only how the
      // end is reported.
      record_.SetFinalError(err);
      // A pause and a shutdown both end the task this way, so it is logged as information, with
      // neither a usage event nor a fatal entry.
      if (errors::IsContextCanceledError(err) || base::Is(err, base::ContextCanceled())) {
        taskCtx.Logger().Info().AnErr("contextCanceledError", err).Msg(
            "The replication task ended because its context was cancelled.");
      } else if (base::Is(err, errors::ErrVerifierIndicatedMismatch()) && taskCtx.HiddenFlags() &&
                 taskCtx.HiddenFlags()->VerifierV2Test) {
        // With the test flag set, a mismatch leads to a report, and it becomes fatal only if that
        // report cannot be produced.
        if (auto reportErr = verification_.generateFailedVerificationReport(taskCtx)) logFatal(taskCtx, reportErr);
      } else {
        // Sent before the fatal entry, so that the event does not depend on what follows that
        // entry.
        usage_.sendExitedWithErrorEvent(taskCtx, err);
        logFatal(taskCtx, err);
      }
    }
    taskCtx.Logger().Info().Msg("The replication task exits.");
    // Ends the shared context, and with it the verifier's, when replication returns by itself.
    // After a pause or shutdown the cancel function is already gone and the call merely logs.
    CancelReplication(taskCtx);
  });
}

// Called by a pause and by the task itself as it ends. Whoever comes first uses up the cancel
// function; a later call changes nothing until the next launch stores a new one.
void Replication::CancelReplication(const opcontext::C& ctx) {
  std::string text =
      fmt::format("Canceling replication for kelvane with id {}", base::QuoteBackquote(record_.GetOptions().ID));
  // Held until the function is reset, so two concurrent callers cannot both mark the trackers and
  // cancel.
  base::MutexLock lock(mu_);
  if (!cancelFunc_) {
    ctx.Logger().Debug().Msg(text + " but the cancelFunc is nil" +
                             " - either replication was never started or it was already canceled.");
    return;
  }
  ctx.Logger().Debug().Msg(text + ".");
  // The trackers go to "Canceled" before the context is cancelled: the task may return (and mark itself "Done")
  // as soon as its context ends, and a "Canceled" written after that would hide the "Done" a pause waits for.
  mainTaskState_.TransitionToCanceled();
  verification_.MarkCanceled();
  (*cancelFunc_)(base::NewError(text));
  cancelFunc_.reset();
}

void Replication::logFatal(const opcontext::C& ctx, const labelederror::LabeledError& err) const {
  ctx.Logger().Fatal().Stack().Err(err).Msg("Got an error during replication.");
}

// Unlike CancelReplication this leaves the trackers alone. Emptying the function makes the task's
// own closing call to CancelReplication return early.
void Replication::CancelForShutdown() {
  base::MutexLock lock(mu_);
  if (cancelFunc_) (*cancelFunc_)(base::NewError("the coordinator is shutting down"));
  cancelFunc_.reset();
}

// Claims the tracker, starts the service and the loops, makes sure the collections and indexes
// exist, then hands over to the phases. An error at any step returns through the scope guards,
// which stop what was started.
LabeledError Replication::Replicate(const opcontext::C& ctx) {
  const base::Duration sleepBeforeInit =
      ctx.HiddenFlags() ? std::chrono::duration_cast<base::Duration>(ctx.HiddenFlags()->KelvaneSleepBeforeInitDuration)
                        : base::Duration::zero();
  if (sleepBeforeInit > base::Duration::zero()) {
    ctx.Logger().Info().Msgf("kelvane is sleeping for {}ms before initialization",
                             std::chrono::duration_cast<std::chrono::milliseconds>(sleepBeforeInit).count());
    if (auto st = ctx.Context().GetClock().Sleep(ctx.Context(), sleepBeforeInit); !st.ok()) {
      // A pause or a stop during the sleep waits for this task to be done: it is, it never started its work.
      mainTaskState_.TransitionToDone();
      return labelederror::NewFromError(st.error());
    }
  }
  // A refused second task returns before the guard below exists, so it cannot mark the running
  // task "Done".
  if (auto err = mainTaskState_.TransitionToRunning()) {
    return labelederror::Wrap(err, "this Kelvane is already running replication");
  }
  // Declared before the guard of the loops and therefore run after it: by the time a waiter sees
  // "Done", the loops have been joined.
  const base::ScopeExit done([this] { mainTaskState_.TransitionToDone(); });

  // A service still running from an earlier launch of this process keeps serving; a new one is started.
  if (record_.GetLastOpFetchingService() && !record_.GetLastOpFetchingService()->IsRunning()) {
    if (auto err = record_.GetLastOpFetchingService()->Run(ctx)) {
      return labelederror::Wrap(err, "Failed to start task to retrieve the source cluster's last operation time.");
    }
  }

  // The loops end with the task: their context is cancelled and they are joined on every way out.
  auto [loopCtx, stopLoops] = ctx.WithCancel();
  // Declared ahead of the guard that joins them, so the threads are joined before the vector is
  // destroyed.
  std::vector<base::Thread> loops;
  base::CancelFunc& stop = stopLoops;  // a structured binding cannot be captured
  const base::ScopeExit stopper([&stop, &loops] {
    // The cancel has to precede the joins. The write-stats and heartbeat loops always answer true,
    // so only the end of their context stops them, and a join without it would never return.
    stop(base::NewError("the replication task returned"));
    for (auto& t : loops) t.Join();
  });
  loops.push_back(startReportingLoop("replication progress", loopCtx, settings_.progressLogInterval,
                                     [this](const opcontext::C& c) { return logReplicationProgress(c); }));
  loops.push_back(startReportingLoop("write stats", loopCtx, settings_.writeStatsInterval,
                                     [this](const opcontext::C& c) {
                                       logWriteStats(c);
                                       return true;
                                     }));
  loops.push_back(startReportingLoop("heartbeat", loopCtx, settings_.heartbeatInterval, [this](const opcontext::C& c) {
    usage_.sendHeartbeatEvent(c);
    return true;
  }));

  // These steps run on each launch, including one after a resume, so they have to accept what an
  // earlier launch created. They come before the phases, whose runners store their results there.
  if (auto err = shared_record::EnsureResumeDataColl(ctx, record_)) return err;
  if (auto err = record_.CreateUUIDMapColl(ctx)) return err;
  if (auto err = shared_record::EnsurePartitionColl(ctx, record_)) return err;
  if (auto err = copy::partitions::CreatePartitionIndexes(ctx, record_.DstClient(), record_.Retryer())) return err;

  // A phase machine from the settings replaces the phase table, but not the set-up above.
  if (settings_.phaseMachine) return settings_.phaseMachine->Run(ctx, record_);
  return runFromCurrentPhase(ctx);
}

// Answers false only for a cancellation, which ends the loop. Any other failure costs one line,
// and the next tick tries again.
bool Replication::logReplicationProgress(const opcontext::C& ctx) {
  auto [progress, err] = progress_.GetProgress(ctx);
  if (err) {
    if (isCancellation(err)) return false;
    ctx.Logger().Warn().Err(err).Msg(
        "Failed to get the replication progress to log. This will not impact sync functionality but indicates that "
        "an invalid kelvane state was reached.");
    return true;
  }
  auto [events, lag] = eventsAndLagOfProgress(progress.Text);
  ctx.Logger().Info().Uint32("totalEventsApplied", events).Uint32("lagTimeSeconds", lag).Msg("Replication progress.");
  // The duration statistics are optional in the context; without them only the progress line is
  // written.
  if (const auto& stats = ctx.OpTimeStats()) {
    ctx.Logger()
        .Info()
        .Str("interval", base::FormatDuration(opcontext::OpTimeStatsWindowSize))
        .Object("CollectionCopySourceRead", stats->CollectionCopySourceReadOpTimeStats)
        .Object("CollectionCopyDestinationWrite", stats->CollectionCopyDestinationWriteOpTimeStats)
        .Object("CEASourceRead", stats->CEASourceReadOpTimeStats)
        .Object("CEADestinationWrite", stats->CEADestinationWriteOpTimeStats)
        .Msg("Recent operation duration stats.");
  }
  progress::LogSlowOperationWarning(ctx);
  return true;
}

// Both counts must be read for the line to appear; if either fails, a warning replaces it. The
// loop goes on in both cases.
void Replication::logWriteStats(const opcontext::C& ctx) const {
  auto [srcWrites, srcErr] = prep::estimates::GetNumWrites(ctx, record_.SrcClient(), record_.Retryer());
  if (srcErr) {
    ctx.Logger().Warn().Err(srcErr).Msg(
        "Failed to get the number of writes on the source cluster to log. This will not impact sync functionality "
        "but likely indicates a problem reading from the source cluster.");
    return;
  }
  auto [dstWrites, dstErr] = prep::estimates::GetNumWrites(ctx, record_.DstClient(), record_.Retryer());
  if (dstErr) {
    ctx.Logger().Warn().Err(dstErr).Msg(
        "Failed to get the number of writes on the destination cluster to log. This will not impact sync "
        "functionality but likely indicates a problem reading from the destination cluster.");
    return;
  }
  ctx.Logger()
      .Info()
      .Int64("EstimatedNumWritesOnSourceCluster", srcWrites)
      .Int64("NumWritesOnDestinationCluster", dstWrites)
      .Msg("Write record_.GetStats() to Source and Destination Clusters.");
}

phaseDefinition Replication::getPhaseDefinition(const opcontext::C& ctx, const phase::Phase& p) {
  // The wrapper stores this and the member pointer by value, so a row stays usable after this
  // method has returned, as long as the Replication object lives.
  auto bind = [this](LabeledError (Replication::*runner)(const opcontext::C&)) {
    return [this, runner](const opcontext::C& c) { return (this->*runner)(c); };
  };
  if (p == phase::InitializingCollectionsAndIndexes) {
    return {"InitializingCollectionsAndIndexes", {},
            bind(&Replication::runInitializingCollectionsAndIndexesPhaseForCoordinator),
            bind(&Replication::runInitializingCollectionsAndIndexesPhaseForFollower)};
  }
  if (p == phase::InitializingPartitions) {
    // There is no follower runner because a follower skips this phase: its previous runner
    // persists the collection copy phase directly.
    return {"InitializingPartitions", {}, bind(&Replication::runInitializingPartitionsPhaseForCoordinator), {}};
  }
  if (p == phase::CollectionCopy) {
    // The hook also runs when a relaunched task starts in this phase, so one migration can send
    // the event more than once.
    return {"CollectionCopy", [this](const opcontext::C& c) { usage_.sendEnteredCCEvent(c); },
            bind(&Replication::runCollectionCopyPhase), bind(&Replication::runCollectionCopyPhase)};
  }
  if (p == phase::WaitingToStartChangeEventApplication) {
    return {"WaitingToStartChangeEventApplication",
            [this](const opcontext::C& c) { usage_.sendEnteredCEAEvent(c); },
            bind(&Replication::runWaitingToStartChangeEventApplicationPhaseForCoordinator),
            bind(&Replication::runWaitingToStartChangeEventApplicationPhaseForFollower)};
  }
  if (p == phase::ChangeEventApplication) {
    return {"ChangeEventApplication", {}, bind(&Replication::runChangeEventApplicationPhase),
            bind(&Replication::runChangeEventApplicationPhase)};
  }
  if (p == phase::WaitingForCommitComplete) {
    return {"WaitingForCommitComplete", {}, bind(&Replication::runWaitingForCommitCompletePhase),
            bind(&Replication::runWaitingForCommitCompletePhase)};
  }
  if (p == phase::WaitingForIndexConstraintEnablement) {
    auto finishCommit = [this](const opcontext::C& c) { return committer_.FinishCommit(c); };
    return {"WaitingForIndexConstraintEnablement", {}, finishCommit, finishCommit};
  }
  // The two final phases have no row either; runFromCurrentPhase leaves its loop before it would
  // ask for them.
  invariant::Assert(&ctx, false, "unknown kelvane phase {}", base::Quote(p.String()));
  return {};
}

LabeledError Replication::runPhase(const opcontext::C& ctx, const phaseDefinition& def) {
  if (def.beforeFailpoint) def.beforeFailpoint(ctx);
  // A coordinator whose row lacks a coordinator runner would fall through to the follower's. No
  // row of the table has only a follower runner, so this does not occur today; keep it in mind
  // when adding one.
  if (record_.GetSyncedMetaData()->IsCoordinator() && def.runPhaseForCoordinator)
    return def.runPhaseForCoordinator(ctx);
  if (def.runPhaseForFollower) return def.runPhaseForFollower(ctx);
  return nullptr;
}

// The successor is read back from the persisted state and not returned by the runner, so a phase
// persisted by a commit request during a runner is followed as well. An error leaves the last
// persisted phase as the starting point of the next launch.
LabeledError Replication::runFromCurrentPhase(const opcontext::C& ctx) {
  phase::Phase current = meeting::PersistedPhase(record_);
  ctx.Logger().Info().Msgf("Starting Kelvane from {} phase.", base::Quote(current.String()));
  // A task launched in a final phase does no work and returns success.
  while (current != phase::CommitComplete && current != phase::SynchronizationFailed) {
    phaseDefinition def = getPhaseDefinition(ctx, current);
    ctx.Logger().Info().Msgf("Starting {} phase.", current.String());
    if (LabeledError err = runPhase(ctx, def)) return err;
    phase::Phase next = meeting::PersistedPhase(record_);
    // A runner that succeeds persists another phase; running the same one again would spin forever.
    if (next == current) {
      return labelederror::Newf("the {} phase ended without moving to another phase", base::Quote(current.String()));
    }
    current = next;
  }
  return nullptr;
}

LabeledError Replication::waitForReplicationTaskToExit(const opcontext::C& ctx, base::Duration timeout,
                                                   bool calledFromReverse) const {
  // A reverse may come when no task is running in this process; waiting for "Done" would then
  // depend on a task that is not there to report it.
  if (calledFromReverse && mainTaskState_.State() != taskstate::Running) return nullptr;
  return mainTaskState_.WaitForDone(ctx, timeout);
}

}  // namespace kelvane::coordinator::phases

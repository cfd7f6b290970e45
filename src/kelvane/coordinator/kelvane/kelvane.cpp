/*
 * Builds the coordinator and controls the life of its replication task. NewKelvane sets up the
 * logger first and hands it to the object, which later launches the task under a cancellable
 * context. The cancel function, guarded by mu_, is the link between launch, cancellation and
 * destruction: launching stores it, and cancelling calls and clears it. The task also cancels
 * itself when it ends, so a later cancel finds nothing to do.
 */
#include "kelvane/coordinator/kelvane/kelvane.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/config/build/build.h"
#include "kelvane/coordinator/log_setup.h"
#include "kelvane/coordinator/low_memory.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/core/klerror/classify.h"
#include "kelvane/core/klerror/errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane {

// Members are initialised in declaration order, and settings_ comes first, so the others read
// settings_ and not the moved-from parameter. tasks_ is declared after verification_, so the
// verification's constructor may keep the reference but must not start a task.
Kelvane::Kelvane(const logger::Logger& log, base::TimePoint began, options::Options opts, KelvaneSettings settings)
    : settings_(std::move(settings)),
      record_(log, std::move(opts), settings_.record, settings_.clientSettings, settings_.analytics),
      beganExecutionAt_(began),
      verification_(record_, tasks_,
                    coordinator::verification::VerificationSettings{
                        settings_.verifier, settings_.verifierBuilder, settings_.clientSettings,
                        settings_.verifierErrorsAreFatal, settings_.totalMemoryBytes}) {}

// The lock is released before joining because the ending task calls CancelReplication, which takes
// mu_; joining while holding it would deadlock.
Kelvane::~Kelvane() {
  {
    base::MutexLock lock(mu_);
    if (cancelFunc_) (*cancelFunc_)(base::NewError("the coordinator is shutting down"));
    cancelFunc_.reset();
  }
  tasks_.JoinAll();
}

namespace {

void logVersionAndOptions(const klcontext::C& ctx, const options::Options& opts) {
  const build::Info& info = build::Current();
  ctx.Logger()
      .Info()
      .Str("version", info.version)
      .Str("commit", info.gitRevision)
      .Str("toolchain", info.runtimeVersion)
      .Str("os", info.os)
      .Str("arch", info.arch)
      .Str("compiler", info.compiler)
      .Msg("Version info");
  ctx.Logger().Info().EmbedObject(opts).Msg("Kelvane Options");
  ctx.Logger().Info().Msg(opts.DisableTelemetry ? "Telemetry will not be tracked." : "Telemetry will be tracked.");
}

}  // namespace

std::pair<std::unique_ptr<Kelvane>, klcontext::C> NewKelvane(const klcontext::C& ctx, const options::Options& opts,
                                                             KelvaneSettings settings) {
  // Taken before any other set-up, since the restart delay in maybeDelaySync counts from this
  // moment.
  const base::TimePoint began = ctx.Context().GetClock().Now();
  klcontext::C out = createLogger(ctx, opts);
  logVersionAndOptions(out, opts);
  // The constructor is private and this function is a friend, which std::make_unique is not.
  std::unique_ptr<Kelvane> kl(new Kelvane(out.Logger(), began, opts, std::move(settings)));
  warnAboutLowMemory(out.Logger());
  return {std::move(kl), out};
}

// ---- Replication task --------------------------------------------------------------------------------------

void Kelvane::setCancelFunc(base::CancelFunc cancel) {
  base::MutexLock lock(mu_);
  cancelFunc_ = std::move(cancel);
}

void Kelvane::launchReplicationTasks(const klcontext::C& ctx) {
  mainTaskState_.TransitionToUnstarted();
  auto [taskCtx, cancel] = ctx.WithCancel();
  // Stored before any thread starts, so a cancellation right after the launch already reaches the
  // task.
  setCancelFunc(cancel);
  // The verifier gets the same context as the replication task, so one cancellation ends both.
  verification_.maybeLaunchVerifier(taskCtx);
  tasks_.Start("replication", [this, taskCtx = taskCtx]() {
    labelederror::LabeledError err = Replicate(taskCtx);
    if (err) {
      // Recorded for every error, cancellation included, before deciding how it is logged.
      record_.SetFinalError(err);
      if (klerror::IsContextCanceledError(err) || base::Is(err, base::ContextCanceled())) {
        taskCtx.Logger().Info().AnErr("contextCanceledError", err).Msg(
            "The replication task ended because its context was cancelled.");
      } else if (base::Is(err, klerror::ErrVerifierIndicatedMismatch()) && taskCtx.HiddenFlags() &&
                 taskCtx.HiddenFlags()->VerifierV2Test) {
        if (auto reportErr = verification_.generateFailedVerificationReport(taskCtx)) logFatal(taskCtx, reportErr);
      } else {
        usage_.sendExitedWithErrorEvent(taskCtx, err);
        logFatal(taskCtx, err);
      }
    }
    taskCtx.Logger().Info().Msg("The replication task exits.");
    // Also runs after a normal end: it cancels the shared context, which the verifier may still be
    // using, and clears the cancel function.
    CancelReplication(taskCtx);
  });
}

void Kelvane::CancelReplication(const klcontext::C& ctx) {
  std::string text =
      fmt::format("Canceling replication for kelvane with id {}", base::QuoteBackquote(record_.GetOptions().ID));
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
  // Clearing it makes a second call take the early return above, so the trackers are not set to
  // cancelled again.
  cancelFunc_.reset();
}

void Kelvane::logFatal(const klcontext::C& ctx, const labelederror::LabeledError& err) const {
  ctx.Logger().Fatal().Stack().Err(err).Msg("Got an error during replication.");
}

// Uses the version flags currently in the record, so contexts made before the start-up sets them
// do not carry the new ones.
klcontext::C Kelvane::NewCtx(const base::Context& base, const logger::Logger& log) {
  return record_.Setup().NewCtx(base, log, record_.VersionFlags());
}

}  // namespace kelvane

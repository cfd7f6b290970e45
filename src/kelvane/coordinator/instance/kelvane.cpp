/*
 * Builds the coordinator object, tears it down and passes the operator's requests to the objects
 * it owns. The factory sets up the logger first, and the constructor then wires the parts together
 * by reference around one shared record. Most requests are plain hand-offs; resuming also records
 * the change, runs the start-up logic again and reports the event. Destruction stops the
 * background tasks before the parts they use go away.
 */
#include "kelvane/coordinator/instance/kelvane.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/config/build/build.h"
#include "kelvane/coordinator/log_setup.h"
#include "kelvane/coordinator/low_memory.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane {

// Members are built in the order the header declares them, not the order written here. settings_
// comes first because the later initializers read from it; the parameter has been moved from by
// then.
Kelvane::Kelvane(const logger::Logger& log, base::TimePoint began, options::Options opts, KelvaneSettings settings)
    : settings_(std::move(settings)),
      record_(log, std::move(opts), settings_.record, settings_.clientSettings, settings_.analytics),
      beganExecutionAt_(began),
      verification_(record_, tasks_,
                    coordinator::verification::VerificationSettings{
                        settings_.verifier, settings_.verifierBuilder, settings_.clientSettings,
                        settings_.verifierErrorsAreFatal, settings_.totalMemoryBytes}),
      committer_(record_, meetings_, timestamps_, usage_, verification_, settings_.beforeCommitTsRead),
      replication_(record_, meetings_, timestamps_, usage_, partitions_, verification_, progress_, committer_, tasks_,
                   coordinator::phases::ReplicationSettings{settings_.phaseMachine, settings_.progressLogInterval,
                                                            settings_.writeStatsInterval,
                                                            settings_.heartbeatInterval}),
      reversal_(record_, replication_, meetings_, verification_, usage_, tasks_) {}

// The body runs before any member is destroyed, so the task threads end while the objects they
// refer to still exist. Cancelling must come first, or the join could wait on a replication task
// that was never told to stop.
Kelvane::~Kelvane() {
  replication_.CancelForShutdown();
  tasks_.JoinAll();
}

namespace {

void logVersionAndOptions(const opcontext::C& ctx, const options::Options& opts) {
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

std::pair<std::unique_ptr<Kelvane>, opcontext::C> NewKelvane(const opcontext::C& ctx, const options::Options& opts,
                                                             KelvaneSettings settings) {
  // Taken before the logger is set up, so that time counts towards the start delay too.
  const base::TimePoint began = ctx.Context().GetClock().Now();
  opcontext::C out = createLogger(ctx, opts);
  logVersionAndOptions(out, opts);
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it.
  std::unique_ptr<Kelvane> kl(new Kelvane(out.Logger(), began, opts, std::move(settings)));
  warnAboutLowMemory(out.Logger());
  return {std::move(kl), out};
}

// ---- The operations the other objects carry out ---------------------------------------------------------------

labelederror::LabeledError Kelvane::Commit(const opcontext::C& ctx) { return committer_.Commit(ctx); }

std::pair<coordinator::operations::ProgressJSON, labelederror::LabeledError> Kelvane::GetProgress(
    const opcontext::C& ctx) {
  return progress_.GetProgress(ctx);
}

labelederror::LabeledError Kelvane::Pause(const opcontext::C& ctx) { return pause_.Pause(ctx); }

labelederror::LabeledError Kelvane::Resume(const opcontext::C& ctx) {
  ctx.Logger().Info().Msg("Resume handler called.");
  // If recording the resume fails, nothing is relaunched. The usage event waits until the start-up
  // has succeeded, so a failed relaunch is not reported as resumed.
  if (auto err = pause_.RecordResume(ctx)) return err;
  // The start-up logic waits out the delay after the pause, restores the metadata, rebuilds the verifier from the
  // stored namespace filter and relaunches the replication task from the persisted phase.
  if (auto ierr = InitializeAndRun(ctx)) return labelederror::Wrap(ierr, "failed to initialize Kelvane");
  usage_.sendResumedEvent(ctx);
  return nullptr;
}

labelederror::LabeledError Kelvane::Reverse(const opcontext::C& ctx) { return reversal_.Reverse(ctx); }

// The version flags are taken from the record at each call, so a context made earlier is not the
// place to look for flags set since.
opcontext::C Kelvane::NewCtx(const base::Context& base, const logger::Logger& log) {
  return record_.Setup().NewCtx(base, log, record_.VersionFlags());
}

}  // namespace kelvane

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

const labelederror::LabeledError& ErrGlobalStateHasUnexpectedCoordinator() {
  static const labelederror::LabeledError err = labelederror::New(
      "found existing global state document by a coordinator but this kelvane is not started as part of a "
      "multi-kelvane setup");
  return err;
}

Kelvane::Kelvane(options::Options opts, KelvaneSettings settings)
    : options_(std::move(opts)),
      retryer_(retry::Retryer::New(base::Duration::zero())),
      settings_(std::move(settings)),
      verifier_(settings_.verifier) {}

Kelvane::~Kelvane() {
  {
    base::MutexLock lock(mu_);
    if (cancelFunc_) (*cancelFunc_)(base::NewError("the coordinator is shutting down"));
    cancelFunc_.reset();
  }
  tasks_.JoinAll();
}

std::pair<std::unique_ptr<Kelvane>, klcontext::C> NewKelvane(const klcontext::C& ctx, const options::Options& opts,
                                                             KelvaneSettings settings) {
  std::unique_ptr<Kelvane> kl(new Kelvane(opts, std::move(settings)));
  klcontext::C out = kl->initApp(ctx);
  warnAboutLowMemory(out.Logger());
  return {std::move(kl), out};
}

klcontext::C Kelvane::initApp(const klcontext::C& ctx) {
  base::WriterLock lock(metadataLockForProgress_);
  beganExecutionAt_ = ctx.Context().GetClock().Now();
  klcontext::C out = createLogger(ctx, options_);
  const build::Info& info = build::Current();
  out.Logger()
      .Info()
      .Str("version", info.version)
      .Str("commit", info.gitRevision)
      .Str("toolchain", info.runtimeVersion)
      .Str("os", info.os)
      .Str("arch", info.arch)
      .Str("compiler", info.compiler)
      .Msg("Version info");
  out.Logger().Info().EmbedObject(options_).Msg("Kelvane Options");
  out.Logger().Info().Msg(options_.DisableTelemetry ? "Telemetry will not be tracked." : "Telemetry will be tracked.");
  const KelvaneRecordParts& given = settings_.record;
  retryer_ = given.retryer.value_or(
      retry::Retryer::NewWithRandomlyRetries(options_.RetryDurationLimit, options_.RetryRandomly));
  stats_ = std::make_shared<statistics::Stats>(retryer_);
  if (options_.DisableTelemetry) {
    telemetry_ = std::make_shared<telemetry::NoOperationTelemetry>();
  } else {
    processUUID_ = quarnlib::uuid::New();
    telemetry_ = std::make_shared<telemetry::SegmentTelemetry>(out.Logger(), processUUID_, settings_.analytics);
  }
  syncedMetaData_ = given.syncedMetaData ? given.syncedMetaData : std::make_shared<state::metadata_gate::SyncedMetadata>();
  uuidMap_ = given.uuidMap;
  lastOpFetchingService_ = given.lastOpService;
  srcClient_ = longTimeoutSrcClient_ = given.srcClient;
  dstClient_ = longTimeoutDstClient_ = given.dstClient;
  clientSetup_ = std::make_unique<clientsetup::ClientSetup>(options_, processUUID_.String(), retryer_,
                                                            settings_.clientSettings);
  return out;
}

// ---- Accessors -------------------------------------------------------------------------------------------

bool Kelvane::hasDstClient() const {
  base::MutexLock lock(clientsMu_);
  return !dstClient_.IsNil();
}

void Kelvane::replaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService> service) {
  base::MutexLock lock(clientsMu_);
  lastOpFetchingService_ = std::move(service);
}

void Kelvane::setResumeData(const state::resumedata::ResumeData& rd) {
  if (!syncedMetaData_) syncedMetaData_ = std::make_shared<state::metadata_gate::SyncedMetadata>();
  syncedMetaData_->ReplaceResumedata(std::make_shared<state::resumedata::ResumeData>(rd));
}

labelederror::LabeledError Kelvane::RestoreUUIDMap(const klcontext::C& ctx) {
  auto m = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer_);
  if (!dstClient_.IsNil()) {
    if (auto err = m->RestoreUUIDMap(ctx, dstClient_)) return err;
  }
  uuidMap_ = std::move(m);
  return nullptr;
}

labelederror::LabeledError Kelvane::GetFinalError() const {
  base::MutexLock lock(mu_);
  return finalError_;
}

void Kelvane::setCancelFunc(base::CancelFunc cancel) {
  base::MutexLock lock(mu_);
  cancelFunc_ = std::move(cancel);
}

klcontext::VersionFlagsPtr Kelvane::VersionFlags() const {
  base::MutexLock lock(mu_);
  return versionFlags_;
}

void Kelvane::setVersionFlags(klcontext::VersionFlagsPtr flags) {
  base::MutexLock lock(mu_);
  versionFlags_ = std::move(flags);
}

std::tuple<std::string, std::string, labelederror::LabeledError> Kelvane::GetSrcDstConnStrings() const {
  std::string src;
  syncedMetaData_->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
    if (rd) src = rd->DirectionMapping.Source;
  });
  if (src == "cluster0") return {options_.Cluster0, options_.Cluster1, nullptr};
  if (src == "cluster1") return {options_.Cluster1, options_.Cluster0, nullptr};
  return {"", "", labelederror::New("direction mapping did not map to cluster0 or cluster1")};
}

labelederror::LabeledError Kelvane::maybeRefreshQuarnsShardRegistry(const klcontext::C& ctx,
                                                                   const access::handles::UnsafeClient& client) const {
  return clientSetup_->maybeRefreshQuarnsShardRegistry(ctx, client);
}

labelederror::LabeledError Kelvane::createClientsAndConnectToClusters(const klcontext::C& ctx,
                                                                     const std::string& srcURI,
                                                                     const std::string& dstURI,
                                                                     const retry::Retryer& r) {
  if (auto err = clientSetup_->createClientsAndConnectToClusters(ctx, srcURI, dstURI, options_.ID, r)) return err;
  AdoptClients(clientSetup_->clients());
  return nullptr;
}

void Kelvane::AdoptClients(const clientsetup::Clients& c) {
  base::MutexLock lock(clientsMu_);
  srcClient_ = c.srcClient;
  dstClient_ = c.dstClient;
  longTimeoutSrcClient_ = c.longTimeoutSrcClient;
  longTimeoutDstClient_ = c.longTimeoutDstClient;
  srcClusterID_ = c.SrcClusterID;
  dstClusterID_ = c.DstClusterID;
  redactedSrcURI_ = c.RedactedSrcURI;
  redactedDstURI_ = c.RedactedDstURI;
}

// ---- Metadata collections ----------------------------------------------------------------------------------

namespace {

labelederror::LabeledError toleratingExists(const klcontext::C& ctx, labelederror::LabeledError err,
                                            std::string_view existsLine) {
  if (err && klerror::IsNamespaceExistsError(err)) {
    ctx.Logger().Debug().Msg(existsLine);
    return nullptr;
  }
  return err;
}

}  // namespace

labelederror::LabeledError Kelvane::CreateGlobalStateColl(const klcontext::C& ctx) {
  return toleratingExists(ctx, state::globalstate::CreateGlobalStateColl(ctx, dstClient_, retryer_),
                          "Global state collection already exists, continuing with attempting to insert global "
                          "state doc");
}

labelederror::LabeledError Kelvane::CreateResumeDataColl(const klcontext::C& ctx) {
  return toleratingExists(ctx, state::resumedata::CreateResumeDataColl(ctx, dstClient_, retryer_),
                          "Resume data collection already exists, continuing");
}

labelederror::LabeledError Kelvane::CreatePartitionColl(const klcontext::C& ctx) {
  return toleratingExists(ctx, copy::partitions::CreatePartitionColl(ctx, dstClient_, retryer_),
                          "Partition collection already exists, continuing");
}

labelederror::LabeledError Kelvane::CreateUUIDMapColl(const klcontext::C& ctx) {
  if (!uuidMap_) uuidMap_ = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer_);
  return toleratingExists(ctx, uuidMap_->CreateUUIDMapColl(ctx, dstClient_),
                          "Global UUID Map collection already exists, continuing");
}

// ---- Replication task --------------------------------------------------------------------------------------

void Kelvane::launchReplicationTasks(const klcontext::C& ctx) {
  mainTaskState_.TransitionToUnstarted();
  auto [taskCtx, cancel] = ctx.WithCancel();
  setCancelFunc(cancel);
  maybeLaunchVerifier(taskCtx);
  tasks_.Start("replication", [this, taskCtx = taskCtx]() {
    labelederror::LabeledError err = Replicate(taskCtx);
    if (err) {
      {
        base::MutexLock lock(mu_);
        finalError_ = err;
      }
      if (klerror::IsContextCanceledError(err) || base::Is(err, base::ContextCanceled())) {
        taskCtx.Logger().Info().AnErr("contextCanceledError", err).Msg(
            "The replication task ended because its context was cancelled.");
      } else if (base::Is(err, klerror::ErrVerifierIndicatedMismatch()) && taskCtx.HiddenFlags() &&
                 taskCtx.HiddenFlags()->VerifierV2Test) {
        if (auto reportErr = generateFailedVerificationReport(taskCtx)) logFatal(taskCtx, reportErr);
      } else {
        usage_.sendExitedWithErrorEvent(taskCtx, err);
        logFatal(taskCtx, err);
      }
    }
    taskCtx.Logger().Info().Msg("The replication task exits.");
    CancelReplication(taskCtx);
  });
}

void Kelvane::CancelReplication(const klcontext::C& ctx) {
  std::string text = fmt::format("Canceling replication for kelvane with id {}", base::QuoteBackquote(options_.ID));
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
  verifierTaskState_.TransitionToCanceled();
  (*cancelFunc_)(base::NewError(text));
  cancelFunc_.reset();
}

void Kelvane::logFatal(const klcontext::C& ctx, const labelederror::LabeledError& err) const {
  ctx.Logger().Fatal().Stack().Err(err).Msg("Got an error during replication.");
}

klcontext::C Kelvane::NewCtx(const base::Context& base, const logger::Logger& log) {
  return clientSetup_->NewCtx(base, log, VersionFlags());
}

}  // namespace kelvane

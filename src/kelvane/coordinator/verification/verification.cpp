// The coordinator's side of the embedded verifier: whether this instance verifies, building the verifier,
// checking the host's memory for it, running it beside the replication task, and recording a failed migration
// after a mismatch.
#include "kelvane/coordinator/verification/verification.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/scope_exit.h"
#include "kelvane/config/hiddenflags/log_level.h"
#include "kelvane/coordinator/low_memory.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "verifier/verifier.h"

namespace kelvane::coordinator::verification {

namespace {

using labelederror::LabeledError;

// Highest reversal count at which verification still runs. The test is strictly greater, so counts
// 0 and 1 pass and 2 turns the verifier off.
constexpr uint32_t kInitialReversalCount = 1;

// Shares ownership of the verifier's result, so the outcome can still be read however long the
// caller keeps it.
class embeddedVerificationResult final : public VerificationResult {
 public:
  explicit embeddedVerificationResult(std::shared_ptr<const verifier::Result> r) : r_(std::move(r)) {}
  // A null result counts as a failure, so a missing result can't pass for a successful
  // verification.
  bool IsSuccess() const override { return r_ && r_->IsSuccess(); }

 private:
  std::shared_ptr<const verifier::Result> r_;
};

// Copies the figures out by value, so the caller holds a snapshot that doesn't depend on the
// verifier's object. A null pointer gives a default-constructed progress rather than an error.
VerifierProgress copyProgress(const std::shared_ptr<const verifier::Progress>& p) {
  VerifierProgress out;
  if (!p) return out;
  out.ScannedCollectionCount = p->ScannedCollectionCount();
  out.TotalCollectionCount = p->TotalCollectionCount();
  out.Phase = p->Phase();
  out.LagTimeSeconds = p->LagTimeSeconds();
  out.HashedDocumentCount = p->HashedDocumentCount();
  out.EstimatedDocumentCount = p->EstimatedDocumentCount();
  return out;
}

// The coordinator's view of the embedded verifier: the same three operations, with the coordinator's context
// and error types.
class embeddedVerifier final : public Verifier {
 public:
  explicit embeddedVerifier(std::unique_ptr<verifier::Verifier> v) : v_(std::move(v)) {}

  std::pair<std::shared_ptr<const VerificationResult>, LabeledError> GenerateResult(
      const opcontext::C& ctx, const quarn::bson::primitive::Timestamp& srcFinalTs,
      const quarn::bson::primitive::Timestamp& dstFinalTs) override {
    // On failure the result pointer is null and the error is set, so callers must check the error
    // before using the result.
    auto [result, err] = v_->GenerateResult(ctx.Context(), srcFinalTs, dstFinalTs);
    if (err) return {nullptr, labelederror::NewFromError(err)};
    return {std::make_shared<embeddedVerificationResult>(std::move(result)), nullptr};
  }

  std::pair<VerifierProgress, VerifierProgress> Progress() const override {
    // The pair keeps its order, source first and destination second. Both are of the same type, so
    // the compiler would not notice a swap.
    auto [src, dst] = v_->Progress();
    return {copyProgress(src), copyProgress(dst)};
  }

  LabeledError Run(const opcontext::C& ctx) override {
    base::Error err = v_->Run(ctx.Context());
    if (!err) return nullptr;
    return labelederror::NewFromError(err);
  }

 private:
  std::unique_ptr<verifier::Verifier> v_;
};

}  // namespace

// Works on a copy of the given options and fills in what it derives from the context: the logger,
// the pre-6.0 flag and, if the hidden flag names one, the log level. The first two overwrite
// whatever the caller set. A construction failure comes back as a null verifier with the error.
std::pair<std::shared_ptr<Verifier>, LabeledError> defaultVerifierBuilder(const opcontext::C& ctx,
                                                                          const VerifierOptions& given) {
  VerifierOptions opts = given;
  opts.Logger = ctx.Logger();
  opts.IsPre60GA = ctx.HiddenFlags() && ctx.HiddenFlags()->Pre60GA;
  // An empty verbosity leaves the log level from the given options in force.
  if (ctx.HiddenFlags() && !ctx.HiddenFlags()->VerifierVerbosity.empty()) {
    auto level = hiddenflags::ParseLogLevelText(ctx.HiddenFlags()->VerifierVerbosity);
    if (!level.ok()) {
      invariant::Assert(&ctx, false,
                        "got an error from parsing the --verifierVerbosity flag which should already have been "
                        "validated: {}",
                        level.error().Message());
    }
    opts.LogLevel = static_cast<logger::Level>(*level);
  }
  verifier::Options vopts;
  vopts.Logger = opts.Logger;
  vopts.LogLevel = opts.LogLevel;
  vopts.SrcClusterURI = opts.SrcClusterURI;
  vopts.DstClusterURI = opts.DstClusterURI;
  // The hidden flag is a 64-bit number; the verifier counts its hashers in an int (0 picks its default).
  vopts.MaxNumInitialHashers =
      static_cast<int>(std::clamp<int64_t>(opts.MaxNumInitialHashers, 0, std::numeric_limits<int>::max()));
  vopts.IsPre60GA = opts.IsPre60GA;
  vopts.IncludeNamespaces = opts.IncludeNamespaces;
  vopts.ExcludeNamespaces = opts.ExcludeNamespaces;
  vopts.FailOnTTLIndex = opts.FailOnTTLIndex;
  vopts.ClientSettings = opts.ClientSettings;
  base::Result<std::unique_ptr<verifier::Verifier>> built = verifier::Verifier::New(ctx.Context(), std::move(vopts));
  if (!built.ok()) return {nullptr, labelederror::NewFromError(built.error())};
  return {std::make_shared<embeddedVerifier>(std::move(*built)), nullptr};
}

// verifier_ is seeded from settings_, not from the parameter, which has been moved from by then.
// This needs settings_ to be declared before verifier_, since members are initialised in
// declaration order.
EmbeddedVerification::EmbeddedVerification(const VerificationRecord& record, base::TaskThreads& tasks,
                                           VerificationSettings settings)
    : record_(record), tasks_(tasks), settings_(std::move(settings)), verifier_(settings_.verifier) {}

// Returns a counted reference taken under the lock, so a caller can go on using its verifier after
// setVerifier has replaced or cleared the member. Call it once and keep the pointer, because two
// calls may give different answers.
std::shared_ptr<Verifier> EmbeddedVerification::GetVerifier() const {
  base::MutexLock lock(mu_);
  return verifier_;
}

void EmbeddedVerification::setVerifier(std::shared_ptr<Verifier> v) {
  base::MutexLock lock(mu_);
  verifier_ = std::move(v);
}

// Decides whether this instance verifies and, if so, builds the verifier. The disable flag and a
// too high reversal count clear the current verifier. Missing metadata, a mode other than "v1" or
// an instance that is not the coordinator return early and leave it as it was, as does a builder
// error.
LabeledError EmbeddedVerification::maybeRecreateVerifier(const opcontext::C& ctx,
                                                         const std::vector<publicapi::NamespaceFilterEntry>& include,
                                                         const std::vector<publicapi::NamespaceFilterEntry>& exclude) {
  const bool disable = ctx.HiddenFlags() && ctx.HiddenFlags()->DisableVerification;
  if (disable) {
    // The mode is written before the metadata is read below, so that read already sees "disabled".
    record_.SyncedMetaData().CallWithWriteData(
        [](state::resumedata::ResumeData*, state::globalstate::GlobalState* gs, testtracker::TestTracker*) {
          if (gs) gs->VerificationMode = "disabled";
        });
  }
  std::string source, mode, buildIndexes;
  uint32_t reversalCount = 0;
  bool haveBoth = false;
  // The values are copied out here so that the slow part, building the verifier, happens outside
  // the metadata callback.
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        haveBoth = rd && gs;
        if (rd) {
          source = rd->DirectionMapping.Source;
          reversalCount = rd->BootstrapData.ResumeDataReversalCount;
        }
        if (gs) {
          mode = gs->VerificationMode;
          buildIndexes = gs->BuildIndexes.value_or("");
        }
      });
  std::string srcURI = record_.GetOptions().Cluster0, dstURI = record_.GetOptions().Cluster1;
  // Cluster0 is assumed to be the source until the mapping says otherwise: with source "cluster1",
  // srcURI becomes Cluster1 and dstURI Cluster0. An empty source, left when there is no resume
  // data, also swaps, but haveBoth is then false and the URIs are never used.
  if (source != "cluster0") std::swap(srcURI, dstURI);

  if (disable) {
    ctx.Logger().Info().Msg("Will not run verification since disableVerification was set.");
    setVerifier(nullptr);
    return nullptr;
  }
  if (!haveBoth || mode != "v1" || !record_.SyncedMetaData().IsCoordinator()) return nullptr;
  if (reversalCount > kInitialReversalCount) {
    ctx.Logger().Info().Msgf(
        "Will not run verification because the reversal count is {}, which is greater than the initial count of {}.",
        reversalCount, kInitialReversalCount);
    setVerifier(nullptr);
    return nullptr;
  }
  VerifierOptions opts;
  opts.SrcClusterURI = srcURI;
  opts.DstClusterURI = dstURI;
  opts.MaxNumInitialHashers = ctx.HiddenFlags() ? ctx.HiddenFlags()->VerifierNumInitialHashers : 0;
  opts.IncludeNamespaces = include;
  opts.ExcludeNamespaces = exclude;
  // Only the exact value "never" sets this; an absent setting was read as an empty string and
  // gives false.
  opts.FailOnTTLIndex = buildIndexes == "never";
  opts.ClientSettings = settings_.clientSettings;
  // A builder from the settings receives the options without the logger, log level or pre-6.0 flag
  // filled in, since defaultVerifierBuilder does that itself.
  const VerifierBuilderFunc& builder = settings_.builder;
  auto [v, err] = builder ? builder(ctx, opts) : defaultVerifierBuilder(ctx, opts);
  if (err) return err;
  setVerifier(std::move(v));
  return nullptr;
}

// Does nothing without a verifier, so maybeRecreateVerifier has to come first for a newly built
// one to run.
void EmbeddedVerification::maybeLaunchVerifier(const opcontext::C& ctx) {
  if (!GetVerifier()) return;
  // The state is reset before the task starts. Done afterwards, the reset could overwrite the
  // running state that the new task has already set.
  taskState_.TransitionToUnstarted();
  // The context is captured by copy because the task can outlast this call. The object itself is
  // captured by pointer and must outlive the task.
  tasks_.Start("verifier", [this, ctx]() {
    ctx.Logger().Info().Msg("Launching the verification task.");
    if (LabeledError err = runVerifier(ctx)) handleRunVerifierError(ctx, err);
    ctx.Logger().Info().Msg("The verification task is exiting normally.");
  });
}

LabeledError EmbeddedVerification::runVerifier(const opcontext::C& ctx) {
  // The local reference keeps the verifier alive for the whole run, even if setVerifier drops the
  // member meanwhile.
  std::shared_ptr<Verifier> v = GetVerifier();
  invariant::Assert(&ctx, v != nullptr, "the verifier task runs only with a verifier");
  if (LabeledError err = taskState_.TransitionToRunning()) {
    return labelederror::Wrap(err, "this Kelvane is already running a verifier");
  }
  // Set up only after the transition to running has succeeded, so a refused second run can't mark
  // the first one as done. From here every way out of the function ends the running state.
  const base::ScopeExit done([this] { taskState_.TransitionToDone(); });
  return v->Run(ctx);
}

// Sorts the error three ways: cancellation is an ordinary stop and is logged as information, other
// errors are a warning when the settings make them non-fatal, and fatal otherwise.
void EmbeddedVerification::handleRunVerifierError(const opcontext::C& ctx, const LabeledError& err) {
  if (errors::IsContextCanceledError(err) || base::Is(err, base::ContextCanceled())) {
    ctx.Logger()
        .Info()
        .AnErr("contextCanceledError", err)
        .Msg("The verification task exited due to context cancellation.");
    return;
  }
  const LabeledError labelled = err.WithLabels({labelederror::VerifierError});
  if (!settings_.errorsAreFatal) {
    ctx.Logger().Warn().Stack().Err(labelled).Msg(
        "Got an error during verification (skipping fatal error for testing).");
    return;
  }
  ctx.Logger().Fatal().Stack().Err(labelled).Msg("Got an error during verification.");
}

// Sums the estimated document counts of the source collections that pass the filter. Any failure
// returns 0 with the error, never a partial sum.
std::pair<int64_t, LabeledError> EmbeddedVerification::estimateNumDocsToMigrate(
    const opcontext::C& ctx, const state::namespaces::Filter* filter) {
  std::optional<quarn::bson::primitive::Timestamp> startTs;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (gs) startTs = gs->ChangeStreamStartAtTs;
      });
  auto [catalog, err] = prep::source_catalog::GetDBNamesAndSpecs(record_.Prep(), ctx, record_.SrcClient(), startTs, filter);
  if (err) return {0, err};
  int64_t total = 0;
  for (const std::string& db : catalog.names) {
    auto specs = catalog.specs.find(db);
    // A database listed without collection specs adds nothing to the total.
    if (specs == catalog.specs.end()) continue;
    for (const auto& spec : specs->second) {
      const retry::Retryer r = record_.Retryer()
                                   .WithClientTypeLogField(access::handles::SourceClientType)
                                   .WithDatabaseLogField(spec->DbName)
                                   .WithCollectionLogField(spec->CollName);
      int64_t n = 0;
      LabeledError countErr =
          r.RunForTransientErrorsOnly(ctx, "getting estimated doc count", [&](const opcontext::C& c, retry::State&) {
            auto [count, e] =
                record_.SrcClient().Database(spec->DbName).Collection(spec->CollName).EstimatedDocumentCount(c);
            // Assigned rather than added, because the retryer may run this function several times;
            // total grows once per collection, after the retries have ended.
            n = count;
            return e;
          });
      if (countErr) return {0, countErr};
      total += n;
    }
  }
  return {total, nullptr};
}

// Rounds the per-document share up to a whole GB, then adds the base. With a rate of 0.5, a base
// of 2 and 3,000,001 documents, the share of 1.5000005 becomes 2 and the result is 4. Without
// hidden flags both figures are 0, and so is the requirement.
int64_t EmbeddedVerification::EstimateVerifierMemoryRequirementGB(const opcontext::C& ctx, int64_t numDocs) const {
  const double rate = ctx.HiddenFlags() ? ctx.HiddenFlags()->VerifierMemoryRateGBPerMillionDocs : 0;
  const int64_t base = ctx.HiddenFlags() ? ctx.HiddenFlags()->BaseMemoryRequirementGB : 0;
  return static_cast<int64_t>(std::ceil(rate / 1'000'000 * static_cast<double>(numDocs))) + base;
}

LabeledError EmbeddedVerification::maybeCheckAndLimitMemoryForVerifier(const opcontext::C& ctx,
                                                                       const state::namespaces::Filter* filter) {
  // Checked first so that a migration without verification doesn't pay for counting the source's
  // documents.
  if (!GetVerifier()) return nullptr;
  auto [numDocs, err] = estimateNumDocsToMigrate(ctx, filter);
  if (err) return err;
  const int64_t required = EstimateVerifierMemoryRequirementGB(ctx, numDocs);
  const uint64_t totalBytes = settings_.totalMemoryBytes ? settings_.totalMemoryBytes() : totalPhysicalMemoryBytes();
  // The shift drops any fraction of a GB: 17,100,000,000 bytes is about 15.9 and counts as 15, so
  // a requirement of 16 is refused. Memory exactly equal to the requirement passes.
  const int64_t available = static_cast<int64_t>(totalBytes >> 30);
  if (available < required) {
    return labelederror::Newf(
        "Approximately {} docs found on the source cluster. At least {} GB of RAM is estimated to be required for "
        "running kelvane with verification in this migration, but only {} GB is available. Please increase the "
        "available memory and restart kelvane or disable verification. See {} for other ways to verify a migration.",
        numDocs, required, available, kVerificationDocs);
  }
  ctx.Logger().Info().Msgf(
      "Verification is enabled for this migration. The verifier will compare the source and destination clusters "
      "for consistency. See {} for what the verifier does not validate. The expected memory usage is {} GB. "
      "Verification will restart from scratch if the migration is interrupted.",
      kEmbeddedVerificationDocs, required);
  return nullptr;
}

// Records the failure in two persisted steps. The first saves the report phase together with the
// Failed state, the second moves the phase on to SynchronizationFailed. If the first step fails
// the second is not tried; if only the second fails, the Failed state is already stored.
LabeledError EmbeddedVerification::generateFailedVerificationReport(const opcontext::C& ctx) {
  if (LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
          ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
          [](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
             testtracker::TestTracker* tt) -> LabeledError {
            rd->UpdatePhase(c, phase::GeneratingVerificationReport, tt);
            rd->TransitionState(c, state::resumedata::Failed, tt);
            return nullptr;
          })) {
    return err;
  }
  return record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
         testtracker::TestTracker* tt) -> LabeledError {
        rd->UpdatePhase(c, phase::SynchronizationFailed, tt);
        return nullptr;
      });
}

}  // namespace kelvane::coordinator::verification

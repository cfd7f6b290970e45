// The election at the end of a start: the first instance whose global-state insert commits coordinates; the
// others adopt its global state as followers.
#include <fmt/format.h>

#include "kelvane/coordinator/start/start.h"
#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::coordinator::start {

namespace {

using labelederror::LabeledError;
// Upper bound of the election loop in InitializeGlobalStateAndResumeData. The first try counts, so
// at most four retries follow it, and the loop itself does not pause between them.
constexpr int kMaxGlobalStateAttempts = 5;
constexpr std::string_view kFollowerLine =
    "The global state document was already created on the destination cluster. This kelvane is now a follower.";

}  // namespace

// The error is built on the first call and lives until the program ends, so the reference stays
// valid for callers. Both election paths return it: the global state found during preparation and
// the duplicate key met at the insert.
const labelederror::LabeledError& ErrGlobalStateHasUnexpectedCoordinator() {
  static const labelederror::LabeledError err = labelederror::New(
      "found existing global state document by a coordinator but this kelvane is not started as part of a "
      "multi-kelvane setup");
  return err;
}

// Compares the request with the coordinator's recorded settings and returns null when both agree.
// Write blocking is compared first, so when both settings differ the operator reads about write
// blocking alone and meets the reversible mismatch on the next try.
LabeledError validateUserWriteBlockingAndReversibleParameters(const opcontext::C& ctx,
                                                              const state::globalstate::GlobalState& gs,
                                                              bool reversible, bool enableUserWriteBlocking) {
  if (enableUserWriteBlocking != gs.EnableUserWriteBlocking) {
    return labelederror::Newf(
        "this kelvane's enableUserWriteBlocking setting is {} while the coordinator's is {}. Please fix the settings "
        "so that they match, drop the {} database on the destination cluster, and retry",
        enableUserWriteBlocking, gs.EnableUserWriteBlocking, ctx.GetMetadataDBName());
  }
  if (reversible != gs.Reversible) {
    return labelederror::Newf(
        "this kelvane's reversible setting is {} while the coordinator's is {}. Please fix the settings so that they "
        "match, drop the {} database on the destination cluster, and retry",
        reversible, gs.Reversible, ctx.GetMetadataDBName());
  }
  return nullptr;
}

// Adopts the coordinator's global state in memory and moves this instance's resume data to the
// collection initialization phase. The mask names the resume data alone: the global state document
// belongs to the coordinator, and a follower must not insert one.
LabeledError StartPreparation::becomeFollower(const opcontext::C& ctx, const state::globalstate::GlobalState& persisted,
                                              const operations::StartRequest& req) {
  LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
          testtracker::TestTracker* tt) -> LabeledError {
        // The assignment must come before the settings check below, which reads *gs. Checked
        // earlier, the request would be compared with whatever this instance held before, for
        // example its own rejected candidate, and would trivially agree.
        gs->AssignGlobalState(persisted);
        rd->UpdatePhase(c, phase::InitializingCollectionsAndIndexes, tt);
        return validateUserWriteBlockingAndReversibleParameters(c, *gs, req.Reversible, req.EnableUserWriteBlocking);
      });
  if (err) return err;
  ctx.Logger().Info().Msg(kFollowerLine);
  return nullptr;
}

LabeledError StartPreparation::BecomeCoordinatorOrFollower(const opcontext::C& ctx, const StartOptions& opts,
                                                           const operations::StartRequest& req) {
  // Preparation already found a global state on the destination, so the insert is skipped. Only an
  // instance configured as one of several may join it.
  if (opts.gs) {
    if (!record_.GetOptions().IsMultipleReplicatorConfiguration) return ErrGlobalStateHasUnexpectedCoordinator();
    // Installs an object of this instance's own, copied from the options, before becomeFollower,
    // whose callback dereferences the global state pointer.
    record_.SyncedMetaData().ReplaceGlobalState(std::make_shared<state::globalstate::GlobalState>(*opts.gs));
    return becomeFollower(ctx, *opts.gs, req);
  }
  state::globalstate::Options gsOpts;
  gsOpts.ChangeStreamStartAtTs = opts.startAtTs;
  gsOpts.ShardingData = opts.shardingData;
  gsOpts.Reversible = req.Reversible;
  gsOpts.EnableUserWriteBlocking = req.EnableUserWriteBlocking;
  // An absent destinationDataHandling gives false, as does any other value; dropping needs the
  // exact word.
  gsOpts.DropAllDestinationData = req.DestinationDataHandling && *req.DestinationDataHandling == "dropAllNamespaces";
  gsOpts.BuildIndexes = req.BuildIndexes;
  gsOpts.NamespaceFilter = opts.namespaceFilter;
  // Generated once per election, outside the retry loop, so each attempt offers the same session
  // identifier.
  gsOpts.SessionUUID = quarnlib::uuid::New();
  gsOpts.DocumentFilter = opts.docFilterOpt;
  gsOpts.NamespaceRemap = opts.namespaceRemap;
  gsOpts.SourceClusterID = record_.ClusterIds().Src;
  gsOpts.DestinationClusterID = record_.ClusterIds().Dst;
  // An absent verification option and one with Enabled false both record "disabled". A default
  // must therefore have been put into the request before this point.
  gsOpts.VerificationMode = req.Verification && req.Verification->Enabled ? "v1" : "disabled";
  return InitializeGlobalStateAndResumeData(ctx, std::move(gsOpts), req);
}

// Installs the candidate as the in-memory global state, then asks for its insert together with the
// resume data update. The insert decides the election: the caller recognizes a lost race by the
// duplicate key error, so that error must reach it recognizable.
LabeledError StartPreparation::createGlobalStateDocAndPersistResumeData(
    const opcontext::C& ctx, std::shared_ptr<state::globalstate::GlobalState> gs) {
  record_.SyncedMetaData().ReplaceGlobalState(std::move(gs));
  return record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateResumeData | state::metadata_gate::WriteMask::InsertGlobalState,
      record_.DstClient(), record_.Retryer().WithDuplicateKeyErrorLogMessage("persisting the global state"),
      [](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
         testtracker::TestTracker* tt) -> LabeledError {
        rd->UpdatePhase(c, phase::InitializingCollectionsAndIndexes, tt);
        return nullptr;
      });
}

LabeledError StartPreparation::InitializeGlobalStateAndResumeData(const opcontext::C& ctx,
                                                                  state::globalstate::Options gsOpts,
                                                                  const operations::StartRequest& req) {
  // The candidate names this instance as coordinator. That holds only if the insert succeeds;
  // becomeFollower overwrites it otherwise.
  gsOpts.Coordinator = record_.GetOptions().ID;
  gsOpts.MetadataVersion = state::globalstate::CurrentMetadataVersion;
  const state::globalstate::GlobalState fresh = state::globalstate::New(std::move(gsOpts));
  // Both collections are ensured before the first attempt, and a failure here ends the start
  // without using up an attempt.
  if (auto err = shared_record::EnsureGlobalStateColl(ctx, record_)) return err;
  if (auto err = shared_record::EnsureResumeDataColl(ctx, record_)) return err;
  LabeledError last;
  for (int attempt = 1; attempt <= kMaxGlobalStateAttempts; ++attempt) {
    // Each attempt gets its own copy of the constant candidate, so changes made to the installed
    // object during a failed attempt do not leak into the next one.
    last = createGlobalStateDocAndPersistResumeData(ctx, std::make_shared<state::globalstate::GlobalState>(fresh));
    if (!last) {
      // Write blocking is switched on by the winner alone and after the insert, so an instance
      // that loses the election does not touch it on this path.
      if (req.EnableUserWriteBlocking) {
        if (auto err = writeBlocking_.EnableUserWriteBlocking(ctx)) return err;
      }
      ctx.Logger().Info().Msg(
          "The global state document was successfully created. This kelvane is now the coordinator.");
      return nullptr;
    }
    if (quarn::IsDuplicateKeyError(last)) {
      // A duplicate key means a document exists, but its content must be read back before it can
      // be followed. A failed read ends the start at once instead of using another attempt.
      auto [persisted, readErr] =
          state::globalstate::GetPersistedGlobalState(ctx, record_.DstClient(), record_.Retryer());
      if (readErr) return readErr;
      if (!record_.GetOptions().IsMultipleReplicatorConfiguration) return ErrGlobalStateHasUnexpectedCoordinator();
      if (persisted) return becomeFollower(ctx, *persisted, req);
      ctx.Logger()
          .Info()
          .Int("attempt", attempt)
          .Int("maxAttempts", kMaxGlobalStateAttempts)
          .Msg(
              "The global state document was not verified by a majority read. Will retry document creation if any "
              "attempts are left.");
      // The insert collided, yet the read returned no document, so there is nothing to follow yet.
      // The next attempt either inserts or collides again; after a collision on attempt 5 the loop
      // ends and the duplicate key error is what gets wrapped below.
      continue;
    }
    ctx.Logger()
        .Info()
        .Int("attempt", attempt)
        .Int("maxAttempts", kMaxGlobalStateAttempts)
        .Msg(
            "Failed attempt to create the global state document and persist resume data. Will retry document creation "
            "if any attempts are left.");
  }
  // Reached only after the fifth failed attempt, so last holds an error here: success and the
  // follower path have returned from inside the loop.
  return labelederror::Wrap(last, "failed to create the global state document and persist resume data");
}

}  // namespace kelvane::coordinator::start

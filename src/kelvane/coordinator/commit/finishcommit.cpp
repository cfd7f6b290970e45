// Commit finishing, once change event application has applied every event up to the commit timestamp. Every
// instance ends in "COMMITTED" / "commit completed"; the destination work is the coordinator's, in two steps
// separated by a persisted phase so that a restart in between repeats only the second.
#include "kelvane/coordinator/commit/commit.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/cleanup/cleanup.h"
#include "kelvane/prep/index_setup/coll_mod.h"
#include "kelvane/prep/indexes/checker.h"
#include "kelvane/replay/run/change_event_application.h"
#include "kelvane/state/replay_stores/conflicts.h"

namespace kelvane::coordinator::commit {

namespace {

using labelederror::LabeledError;
using GlobalFlag = versionflags::GlobalVersionFlag;
using state::metadata_gate::WriteMask;

// Takes a migration from its last applied event to the committed state. The coordinator waits for
// the followers, cleans up, settles indexes and conflicts, asks the verifier and lifts write
// blocking where it is enabled, then persists a phase change before finalizing metadata and index
// constraints. A follower skips all of that and goes straight to the final transition. The phase
// in the synced metadata decides which steps run, and an error returns before the next phase
// change. Version flags choose the optional steps; absent flags count as off.
bool commitFlagOn(const opcontext::C& ctx, GlobalFlag f) {
  const auto& flags = ctx.VersionFlags();
  return flags && flags->IsEnabled(f);
}

// Between two passes of the commit's index and conflict loops: a pass that leaves work (an index still building,
// a conflict still changing) is retried after a pause instead of at once.
constexpr base::Duration kCommitLoopPause = std::chrono::seconds(1);

// The wait is tied to the context, so a context that ends during the pause surfaces here as an
// error and ends the caller's loop, which has no pass limit of its own.
LabeledError pauseBetweenPasses(const opcontext::C& ctx) {
  if (auto st = ctx.Context().GetClock().Sleep(ctx.Context(), kCommitLoopPause); !st.ok()) {
    return labelederror::NewFromError(st.error());
  }
  return nullptr;
}

}  // namespace

LabeledError Committer::FinishCommit(const opcontext::C& ctx) {
  if (LabeledError err = finishCommit(ctx)) return labelederror::Wrap(err, "failed to finish commit");
  return nullptr;
}

LabeledError Committer::finishCommit(const opcontext::C& ctx) {
  if (LabeledError err = access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(
          ctx, record_.Retryer(), record_.SrcClient(), record_.DstClient())) {
    return err;
  }
  // One guarded read copies what the later steps need, so the guard is not held during the long
  // waits and cluster calls below. These copies do not follow later changes: after the first step
  // moves the phase on, current still holds the old one.
  phase::Phase current;
  std::string coordinatorID;
  bool buildsIndexes = true;
  bool hasDstLastOpTs = false;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        if (rd) current = rd->Phase;
        if (!gs) return;
        coordinatorID = gs->BootstrapData.Coordinator;
        // Only the exact value "never" turns index building off; an unset option counts as
        // building.
        buildsIndexes = !(gs->BuildIndexes && *gs->BuildIndexes == "never");
        hasDstLastOpTs = gs->DestinationLastOpTs.has_value();
      });
  ctx.Logger().Debug().Msgf("Finishing commit from phase {}.", base::Quote(current.String()));
  invariant::Assert(&ctx, current == phase::WaitingForCommitComplete || current == phase::WaitingForIndexConstraintEnablement,
                    "FinishCommit should not be called if the phase is {}", current.String());
  if (record_.GetLastOpFetchingService() && record_.GetLastOpFetchingService()->IsRunning()) {
    if (LabeledError err = record_.GetLastOpFetchingService()->Stop(ctx)) {
      return labelederror::Wrap(err, "failed to stop the source cluster last operation fetching service");
    }
  }
  const bool isCoordinator = record_.GetOptions().ID == coordinatorID;

  // A coordinator restarted in "waiting for index constraint enablement" skips this whole block,
  // because its work was finished before that phase was persisted.
  if (isCoordinator && current == phase::WaitingForCommitComplete) {
    // The wait has no time limit. Followers do not wait for the coordinator in turn: they reach
    // "commit completed" through the transition at the end of this function, so the two sides
    // cannot block each other here.
    if (LabeledError err = meetings_.WaitForFollowersToReachPhase(ctx, record_.DstClient(), phase::CommitComplete,
                                                                  base::Duration::max())) {
      return err;
    }
    // The steps below walk the UUID map: the collections the followers created are known from the stored map
    // (each process caches only what it recorded itself), and every follower has stored its own by now.
    if (record_.GetUUIDMap()) {
      if (LabeledError err = record_.GetUUIDMap()->LoadPersistedEntries(ctx, record_.DstClient())) return err;
    }
    if (LabeledError err = prep::cleanup::DropTemporaryCollections(record_.Prep(), ctx, record_.DstClient())) {
      return labelederror::Wrap(err, "failed to drop kelvane\u2019s temporary collections");
    }
    // The index passes are skipped when indexes are never built or when the flag turns off the DDL
    // event applier.
    if (!commitFlagOn(ctx, GlobalFlag::DoNotRunDDLEventApplier) && buildsIndexes) {
      if (LabeledError err = runIndexCheckerWhenCommitting(ctx)) return err;
    }
    if (commitFlagOn(ctx, GlobalFlag::UseOlderVersionCRUDApplier)) {
      if (LabeledError err = checkDocConflictResolverHasFinished(ctx)) return err;
    }
    // First of two calls; finalizeIndexesAndMetadata makes the second with the later phase. This
    // one runs after the index and conflict loops, so it meets the indexes and documents they
    // leave behind.
    if (LabeledError err = prep::index_setup::DoCollModForAllIndexesWithConstraints(record_.Prep(), ctx, record_.DstClient(),
                                                                                    phase::WaitingForCommitComplete)) {
      return err;
    }
    if (LabeledError err = prep::cleanup::CollModCappedCollections(record_.Prep(), ctx, true)) return err;
    // The verdict comes before write blocking is lifted and the phase moves. A mismatch therefore
    // returns with the phase still "waiting for commit to complete", and a later call repeats this
    // block.
    if (LabeledError err = generateVerifierResultIfNeeded(ctx)) return err;
    // A timestamp stored by an earlier attempt is kept rather than replaced by a later one.
    if (!hasDstLastOpTs) {
      if (LabeledError err = timestamps_.FetchAndPersistDestinationLastOpTime(ctx)) return err;
    }
    // Lifting the write block and moving the phase share one metadata update. If lifting fails,
    // the callback returns before UpdatePhase, so the phase does not claim that the destination
    // accepts writes.
    LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
        ctx, WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
        [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
            testtracker::TestTracker* tracker) -> LabeledError {
          if (gs && gs->EnableUserWriteBlocking) {
            if (LabeledError e =
                    coordinator::writeblocking::SetUserWriteBlockMode(c, record_.DstClient(), false, record_.Retryer()))
              return e;
          }
          rd->UpdatePhase(c, phase::WaitingForIndexConstraintEnablement, tracker);
          return nullptr;
        });
    if (err) return err;
    usage_.sendAllowedDstWritesEvent(ctx);
  }

  // The phase is read again instead of using current, so one test covers both ways in: a run that
  // has just completed the block above and a restart that begins at this phase.
  if (isCoordinator && meeting::PersistedPhase(record_) == phase::WaitingForIndexConstraintEnablement) {
    if (LabeledError err = finalizeIndexesAndMetadata(ctx, phase::WaitingForIndexConstraintEnablement)) return err;
  }

  // Coordinator and followers both end here. The transition is validated before anything is
  // changed, so a state other than "COMMITTING" returns an error with state and phase untouched.
  LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
          testtracker::TestTracker* tracker) -> LabeledError {
        if (LabeledError e = rd->ValidateStateTransition(state::resumedata::Committing, state::resumedata::Committed))
          return e;
        rd->TransitionState(c, state::resumedata::Committed, tracker);
        rd->UpdatePhase(c, phase::CommitComplete, tracker);
        return nullptr;
      });
  if (err) return err;
  // Sent only after the committed state is persisted, and by the coordinator alone, so a migration
  // with several instances does not report one commit per instance.
  if (isCoordinator) usage_.sendCommittedEvent(ctx);
  return nullptr;
}

// The phase stays at "waiting for index constraint enablement" until this returns without error,
// so a failure or restart runs it again from the top. Each step here has to tolerate finding its
// work already done. Dropping the dummy indexes reports nothing back and cannot stop the commit.
LabeledError Committer::finalizeIndexesAndMetadata(const opcontext::C& ctx, const phase::Phase& p) {
  if (LabeledError err = prep::cleanup::MaybeDropDestinationMetadataCollectionsAfterCommit(record_.Prep(), ctx)) {
    return labelederror::Wrap(err, "failed to drop kelvane\u2019s metadata");
  }
  prep::cleanup::DropDummyKelvaneIndexes(record_.Prep(), ctx);
  if (LabeledError err =
          prep::index_setup::DoCollModForAllIndexesWithConstraints(record_.Prep(), ctx, record_.DstClient(), p)) {
    return labelederror::Wrap(err, "failed to enable index constraints");
  }
  return nullptr;
}

// Compares the source as of the stored commit timestamp with the destination as of its latest
// operation time, read here. The destination time must be taken after replay and the index and
// conflict steps, or their writes would fall outside the comparison.
LabeledError Committer::generateVerifierResultIfNeeded(const opcontext::C& ctx) {
  std::shared_ptr<coordinator::verification::Verifier> verifier = verification_.GetVerifier();
  if (!verifier) return nullptr;
  std::optional<quarn::bson::primitive::Timestamp> commitTs;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (gs) commitTs = gs->ChangeStreamCommitTs;
      });
  invariant::Assert(&ctx, commitTs.has_value(), "ChangeStreamCommitTs should be set");
  if (!commitTs) return labelederror::New("ChangeStreamCommitTs should be set");
  auto [dstFinalTs, tsErr] = access::last_optime::GetLastOpTimeAndSyncShardClusterTime(
      ctx, record_.Retryer(), record_.DstClient(), std::nullopt, true);
  if (tsErr) return labelederror::Wrap(tsErr, "failed to get final opTime from destination cluster for verification");
  auto [result, err] = verifier->GenerateResult(ctx, *commitTs, dstFinalTs);
  // A verifier that fails to answer gets its own label, which keeps that case apart from the
  // mismatch error returned for an unsuccessful verdict.
  if (err) return labelederror::Wrap(err, "verifier failed to generate result").WithLabels({labelederror::VerifierError});
  // A verifier that answers neither a verdict nor an error has not shown the clusters equal.
  if (!result || !result->IsSuccess()) return errors::ErrVerifierIndicatedMismatch();
  return nullptr;
}

// Repeats passes until one reports everything done, using the same service throughout. The pause
// falls only between passes: if the third pass is the first to finish, there are two pauses, and a
// first pass that finishes has none.
LabeledError Committer::runIndexCheckerWhenCommitting(const opcontext::C& ctx) {
  prep::indexes::IndexCorrection idc(record_.DstClient(), record_.Retryer());
  prep::indexes::IndexCheckerService service =
      prep::indexes::NewIndexCheckerService(record_.SrcClient(), record_.DstClient(), record_.GetUUIDMap(), idc);
  for (bool first = true;; first = false) {
    if (!first) {
      if (LabeledError err = pauseBetweenPasses(ctx)) return err;
    }
    ctx.Logger().Debug().Msg("Starting index checker when committing.");
    auto [allDone, err] = service.CheckIndexesForCollectionsWithCreationLimit(ctx);
    if (err) return err;
    if (allDone) break;
  }
  ctx.Logger().Debug().Msg("Index checker finished while committing.");
  return nullptr;
}

LabeledError Committer::checkDocConflictResolverHasFinished(const opcontext::C& ctx) {
  state::namespaces::Remap nsr;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (gs) nsr = gs->NamespaceRemap;
      });
  const auto& hidden = ctx.HiddenFlags();
  // At least one thread is used: absent hidden flags give 0, raised to 1, and a negative setting
  // also becomes 1, while 8 stays 8.
  const int threads = static_cast<int>(std::max<int64_t>(hidden ? hidden->NumEventApplierThreads : 0, 1));
  state::replay_stores::DocConflictResolverService service(
      record_.Retryer(), record_.SrcClient(), record_.DstClient(),
      state::replay_stores::DocConflict(record_.DstClient(), record_.Retryer()), replay::run::kDocConflictResolverIntervalSecs,
      threads, std::move(nsr));
  for (int cycle = 1;; ++cycle) {
    if (cycle > 1) {
      if (LabeledError err = pauseBetweenPasses(ctx)) return err;
    }
    ctx.Logger().Info().Msgf("Resolving doc conflicts at finish commit, running cycle ({})", cycle);
    auto [found, err] = service.RunCycle(ctx);
    if (err) return err;
    // This test must come before the comparison below: with nothing found, 0 refused would equal 0
    // found and front() would read an empty list. With 3 found and 2 refused, another cycle
    // follows after a pause; with 3 found and 3 refused, the first refusal becomes the error.
    if (found.Found == 0) return nullptr;
    // Every event up to the commit time is applied: a cycle that repaired none of its documents, each refused
    // for another document's unique value, would meet the same refusals in every later cycle.
    if (found.Refused.size() == found.Found) return service.StandingConflictError(ctx, found.Refused.front());
  }
}

}  // namespace kelvane::coordinator::commit

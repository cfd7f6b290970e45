// The commit request: the commit timestamp fixed once for the whole migration (user writes on the source
// blocked first when the start asked for it), and this instance moved to "COMMITTING" in the phase "waiting for
// commit to complete"; the replication task does the rest. Also a follower's wait for that timestamp.
#include "kelvane/coordinator/commit/commit.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/coordinator/writeblocking/writeblocking.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/state/globalstate/globalstate.h"

namespace kelvane::coordinator::commit {

namespace {

using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;

}  // namespace

LabeledError Committer::Commit(const opcontext::C& ctx) {
  ctx.Logger().Info().Msg("Commit handler called");
  LabeledError refused;
  record_.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData* rd,
                                                    const state::globalstate::GlobalState*) {
    // A process that knows no migration is "IDLE": refused like any other state, and the process goes on.
    if (!rd) {
      refused = state::resumedata::NewResumeData(record_.GetOptions().ID)
                    .ValidateStateTransition(state::resumedata::Running, state::resumedata::Committing);
      if (!refused) refused = labelederror::New("the commit found no resume data");
      return;
    }
    if ((refused = rd->ValidateStateTransition(state::resumedata::Running, state::resumedata::Committing))) return;
    if (rd->Phase != phase::ChangeEventApplication) {
      refused = labelederror::NewFromError(base::MakeError<errors::InvalidPhaseChangeError>(fmt::format(
          "we can only start the commit process if kelvane has started Change Event Application but it is in the {} "
          "phase",
          base::Quote(rd->Phase.String()))));
    }
  });
  if (refused) return refused;

  // Another instance may have fixed the commit timestamp meanwhile.
  if (LabeledError err = record_.SyncedMetaData().RestoreGlobalState(ctx, record_.GetOptions().ID,
                                                                         record_.Retryer(), record_.DstClient()))
    return err;
  std::optional<Timestamp> existing;
  bool blockWrites = false;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (!gs) return;
        existing = gs->ChangeStreamCommitTs;
        blockWrites = gs->EnableUserWriteBlocking;
      });

  std::optional<Timestamp> newTs;
  bool blockedHere = false;
  if (!existing) {
    if (blockWrites) {
      // Recorded before the block, so that an instance whose commit fails never lifts a block that this one
      // may rely on.
      if (LabeledError err = state::globalstate::RegisterCommitWriteBlock(ctx, record_.DstClient(), record_.Retryer(),
                                                                          record_.GetOptions().ID))
        return err;
      blockedHere = true;
      if (LabeledError err =
              coordinator::writeblocking::SetUserWriteBlockMode(ctx, record_.SrcClient(), true, record_.Retryer())) {
        undoSourceWriteBlock(ctx, blockedHere);
        return err;
      }
    }
    if (beforeCommitTsRead_) beforeCommitTsRead_();
    auto [ts, err] = timestamps_.GetCommitTsFromSource(ctx);
    if (err) {
      undoSourceWriteBlock(ctx, blockedHere);
      return err;
    }
    newTs = ts;
  }

  bool commitTsStored = existing.has_value();
  LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
          testtracker::TestTracker* tracker) -> LabeledError {
        if (newTs) {
          if (LabeledError e = gs->LoadOrPersistCommitTs(c, record_.DstClient(), record_.Retryer(), *newTs)) return e;
          commitTsStored = true;
        }
        rd->TransitionState(c, state::resumedata::Committing, tracker);
        rd->UpdatePhase(c, phase::WaitingForCommitComplete, tracker);
        return nullptr;
      });
  if (err) {
    // Once the timestamp is stored, a repeated commit reuses it without blocking again: the block must stay so
    // that nothing is written on the source after it.
    if (!commitTsStored) undoSourceWriteBlock(ctx, blockedHere);
    return err;
  }
  usage_.sendStartedCommitEvent(ctx);
  return nullptr;
}

// A commit that fails before its timestamp is stored leaves the migration "RUNNING": the source must not go on
// refusing its users' writes because of it, unless another instance may rely on the block: one that is committing
// too, or a timestamp that did get stored. Only the last instance to withdraw lifts it, and no instance can
// start blocking until it has.
void Committer::undoSourceWriteBlock(const opcontext::C& ctx, bool blockedHere) {
  if (!blockedHere) return;
  auto [lift, err] = state::globalstate::WithdrawCommitWriteBlock(ctx, record_.DstClient(), record_.Retryer(),
                                                                  record_.GetOptions().ID);
  if (!lift) {
    ctx.Logger().Warn().AnErr("withdrawError", err).Msg(
        "The commit failed after blocking user writes on the source, and another instance may rely on the block or "
        "its timestamp may be stored; writes on the source stay blocked so that a repeated commit loses nothing.");
    return;
  }
  LabeledError unblockErr =
      coordinator::writeblocking::SetUserWriteBlockMode(ctx, record_.SrcClient(), false, record_.Retryer());
  if (LabeledError endErr = state::globalstate::EndCommitWriteBlockLift(ctx, record_.DstClient(), record_.Retryer(),
                                                                        record_.GetOptions().ID)) {
    ctx.Logger().Warn().Err(endErr).Msg(
        "The lift of the source's write block could not be recorded as finished; a commit of another instance is "
        "refused until this instance commits again.");
  }
  if (unblockErr) {
    ctx.Logger().Warn().Err(unblockErr).Msg(
        "The commit failed after blocking user writes on the source, and the block could not be lifted; writes on "
        "the source stay blocked until setUserWriteBlockMode is run with global: false.");
    return;
  }
  ctx.Logger().Info().Msg("The commit failed before its timestamp was stored; user writes on the source are allowed again.");
}

LabeledError Committer::restoreCommitTS(const opcontext::C& ctx) {
  if (record_.SyncedMetaData().IsCoordinator()) return nullptr;
  if (LabeledError err = meetings_.WaitForCoordinatorToReachPhase(
          ctx, record_.DstClient(), phase::WaitingForCommitComplete, base::Duration::max())) {
    return err;
  }
  if (LabeledError err = record_.SyncedMetaData().RestoreGlobalState(ctx, record_.GetOptions().ID,
                                                                         record_.Retryer(), record_.DstClient())) {
    return labelederror::Wrap(err, "failed to restore the global state");
  }
  bool hasCommitTs = false;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        hasCommitTs = gs && gs->ChangeStreamCommitTs.has_value();
      });
  invariant::Assert(&ctx, hasCommitTs,
                    "commitTs restored from the global state should exist as coordinator already moved to "
                    "'WaitingForCommitComplete' phase.");
  return nullptr;
}

}  // namespace kelvane::coordinator::commit

// Pause and resume of this instance's sync: a pause ends the replication task (and the verifier's), records
// "PAUSED" and the last applied timestamps; a resume records "RUNNING" and runs the start-up logic again.
#include "kelvane/coordinator/pause/pause.h"

#include <chrono>

#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::coordinator::pause {

namespace {

using labelederror::LabeledError;

constexpr base::Duration kPauseTaskExitLimit = std::chrono::seconds(600);

// The transition check of the instance's resume data; an instance without one counts as a fresh record.
LabeledError validatePauseTransition(const state::resumedata::ResumeData* rd, std::string_view id,
                                     const state::resumedata::State& from, const state::resumedata::State& to) {
  if (rd) return rd->ValidateStateTransition(from, to);
  return state::resumedata::NewResumeData(id).ValidateStateTransition(from, to);
}

}  // namespace

LabeledError PauseResume::Pause(const opcontext::C& ctx) {
  ctx.Logger().Info().Msg("Pause handler called.");
  LabeledError refused;
  std::string verificationMode;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        refused =
            validatePauseTransition(rd, record_.GetOptions().ID, state::resumedata::Running, state::resumedata::Paused);
        if (gs) verificationMode = gs->VerificationMode;
      });
  if (refused) return refused;
  if (verificationMode == "v1") {
    ctx.Logger().Warn().Msg("Pausing kelvane. Verification will be restarted from scratch when kelvane is resumed.");
  }

  // Cancelling only marks the trackers and cancels the task's context; it does not wait, so it runs here.
  replication_.CancelReplication(ctx);
  // The task still writes statistics and metadata until it returns: the wait ends only when it is "Done", never
  // merely because it was marked "Canceled", so what is persisted below is not older than what the task wrote.
  if (auto err = replication_.MainTaskState().WaitForDone(ctx, kPauseTaskExitLimit)) return err;
  if (verification_.GetVerifier()) {
    if (auto err = verification_.TaskState().WaitForDone(ctx, kPauseTaskExitLimit)) return err;
  }
  // Only a running service is stopped: one the task never started (or already stopped) has nothing to end.
  if (record_.GetLastOpFetchingService() && record_.GetLastOpFetchingService()->IsRunning()) {
    if (auto err = record_.GetLastOpFetchingService()->Stop(ctx)) {
      return labelederror::Wrap(err, "failed to stop the source cluster last operation fetching service");
    }
  }

  LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateStateField, record_.DstClient(), record_.Retryer(),
      [](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
         testtracker::TestTracker* tracker) -> LabeledError {
        rd->TransitionState(c, state::resumedata::Paused, tracker);
        return nullptr;
      });
  if (err) return err;
  pausedAt_ = ctx.Context().GetClock().Now();

  if (auto perr = record_.GetStats()->PersistLastAppliedTs(ctx, record_.GetOptions().ID, record_.DstClient())) {
    return labelederror::Wrap(perr, "could not persist last applied timestamp");
  }
  usage_.sendPausedEvent(ctx);
  return nullptr;
}

LabeledError PauseResume::RecordResume(const opcontext::C& ctx) {
  // Checked first under the read side, so that a refused resume never reaches the persistence.
  LabeledError refused;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        refused =
            validatePauseTransition(rd, record_.GetOptions().ID, state::resumedata::Paused, state::resumedata::Running);
      });
  if (refused) return refused;
  LabeledError err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateStateField, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
          testtracker::TestTracker* tracker) -> LabeledError {
        refused =
            validatePauseTransition(rd, record_.GetOptions().ID, state::resumedata::Paused, state::resumedata::Running);
        if (refused) return refused;
        rd->TransitionState(c, state::resumedata::Running, tracker);
        return nullptr;
      });
  return err;
}

}  // namespace kelvane::coordinator::pause

// Reversal of a committed reversible migration: the old destination becomes the source, the reversal is recorded
// on the new destination, and the reverse actions prepare the new destination, clean up the old one, meet the
// other instances and relaunch the replication task in "change event application".
#include "kelvane/coordinator/reverse/reverse.h"

#include <fmt/format.h>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/cleanup/cleanup.h"
#include "kelvane/prep/index_setup/coll_mod.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/state/replay_stores/collation_translation.h"
#include "kelvane/state/replay_stores/last_write_states.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::coordinator::reverse {

namespace {

using labelederror::LabeledError;

// Bounds the wait for the running replication task at five minutes. When it expires Reverse
// returns before the clients are swapped, so the directions are unchanged.
constexpr base::Duration kReverseTaskExitLimit = std::chrono::seconds(300);
// Meetings of a reversal wait until the other instances arrive or the context ends.
constexpr base::Duration kReverseMeetingLimit = base::Duration::max();

LabeledError invalidPhaseChange(std::string message) {
  return labelederror::NewFromError(base::MakeError<errors::InvalidPhaseChangeError>(std::move(message)));
}

}  // namespace

// Checks that reversal is allowed, lets the replication task end, swaps the clients, persists the
// new direction and then performs the actions. The order matters because DstClient() names a
// different cluster before and after the swap.
LabeledError Reversal::Reverse(const opcontext::C& ctx) {
  ctx.Logger().Info().Msg("Reverse handler called");
  LabeledError refused;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        // Reversibility is tested before the phase, so a migration that is neither reversible nor
        // committed gets ReverseNotEnabledError. A missing global state counts as not reversible.
        if (!gs || !gs->Reversible) {
          refused = labelederror::NewFromError(base::MakeError<errors::ReverseNotEnabledError>());
        } else if (rd && rd->Phase == phase::CommitComplete) {
          refused = rd->ValidateStateTransition(state::resumedata::Committed, state::resumedata::Reversing);
        } else {
          refused = invalidPhaseChange("We can only start the reverse process if kelvane has committed");
        }
      });
  if (refused) return refused;

  const bool coordinator = record_.SyncedMetaData().IsCoordinator();
  // A follower's own commit is not enough: it also reads the coordinator's phase, from the
  // destination that still holds the migration's metadata. The coordinator does not check its
  // followers here; it meets them later in reverseAsCoordinator.
  if (!coordinator) {
    auto [crd, err] = state::resumedata::GetResumeDataByKelvaneID(ctx, record_.Retryer(), record_.DstClient(),
                                                                  record_.SyncedMetaData().GetCoordinator(),
                                                                  kReverseMeetingLimit, std::nullopt);
    if (err) return err;
    if (crd.Phase != phase::CommitComplete) {
      return invalidPhaseChange("We can only start the reverse process if all kelvanes have been committed");
    }
  }

  // The replication task reads the client handles without a lock, so it must have ended before
  // ReverseClients replaces them.
  if (replication_.MainTaskState().State() == taskstate::Running) {
    if (auto err = replication_.MainTaskState().WaitForDone(ctx, kReverseTaskExitLimit)) return err;
  }
  // The reversed map is built from this process's map: it first takes in the collections other processes
  // created, read while the destination still holds the migration's metadata.
  if (coordinator && record_.GetUUIDMap()) {
    if (auto err = record_.GetUUIDMap()->LoadPersistedEntries(ctx, record_.DstClient())) return err;
  }
  // From here on SrcClient() is the old destination and DstClient() the old source. Everything
  // that reads or writes metadata below therefore works on the new destination.
  if (auto err = record_.ReverseClients(ctx)) return err;

  LabeledError err;
  if (coordinator) {
    // The map is replaced inside the callback, before the persist reads the extras: the holder stays put.
    struct reversedMap final : state::metadata_gate::PersistedData {
      const ReverseRecord& record;
      explicit reversedMap(const ReverseRecord& r) : record(r) {}
      LabeledError Persist(const opcontext::C& c, const access::handles::DestinationClient& client) override {
        // Looks the map up when it is persisted rather than when the holder is made. Without a map
        // there is nothing to write and the persist succeeds.
        return record.GetUUIDMap() ? record.GetUUIDMap()->Persist(c, client) : nullptr;
      }
    } mapHolder(record_);
    std::vector<state::metadata_gate::PersistedData*> extras{&mapHolder};
    err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
        ctx, state::metadata_gate::WriteMask::UpdateGlobalState | state::metadata_gate::WriteMask::UpdateResumeData,
        record_.DstClient(), record_.Retryer(),
        [this](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
               testtracker::TestTracker* tracker) { return updateCoordinatorForReverse(c, rd, gs, tracker); },
        extras);
  } else {
    // A follower writes only its resume data; the global state and the reversed map are left to
    // the coordinator.
    err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
        ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
        [](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
           testtracker::TestTracker* tracker) { return updateMetadataForReverse(c, rd, tracker); });
  }
  if (err) return err;

  if (auto perr = performReverseActions(ctx)) return perr;
  // Sent only after the actions have succeeded. A reversal resumed through launchReverseTask does
  // not pass here and sends no such event.
  usage_.sendReversedEvent(ctx);
  return nullptr;
}

// Chooses the work by the phase in the resume data, so an interrupted reversal can continue. From
// Reversing it runs the step for this instance's role and then finishReverse; from
// WaitingForReverseComplete it goes straight to finishReverse, without repeating the preparation.
// Any other phase is an error.
LabeledError Reversal::performReverseActions(const opcontext::C& ctx) {
  phase::Phase current;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        if (rd) current = rd->Phase;
      });
  const bool coordinator = record_.SyncedMetaData().IsCoordinator();
  if (current == phase::Reversing) {
    if (auto err = coordinator ? reverseAsCoordinator(ctx) : reverseAsFollower(ctx)) return err;
    current = phase::WaitingForReverseComplete;
  }
  if (current != phase::WaitingForReverseComplete) {
    return labelederror::Newf("the phase '{}' is an invalid phase to be in while reversing", current.String());
  }
  return finishReverse(ctx);
}

// Prepares the new destination and cleans up the old one. The resume data is written only at the
// very end, so an error midway leaves the phase at Reversing and a later run starts again from the
// top: each step has to tolerate having been done before.
LabeledError Reversal::reverseAsCoordinator(const opcontext::C& ctx) {
  // Followers reach this phase only after deleting their resume data from the old destination.
  // Dropping the metadata there before they arrive would pull it from under them.
  if (auto err = meetings_.WaitForFollowersToReachPhase(ctx, record_.DstClient(), phase::WaitingForReverseComplete,
                                                        kReverseMeetingLimit)) {
    return err;
  }
  if (auto err = CopyIndexCorrectionCollection(ctx)) return err;
  if (auto err =
          prep::index_setup::DoCollModForAllIndexesWithConstraints(record_.Prep(), ctx, record_.DstClient(), phase::Reversing))
    return err;
  // The source client is the right one here, as the clients are already swapped. Passing
  // DstClient() would drop the metadata just persisted for the reversed migration.
  if (auto err = DropKelvaneMetadataOnOldDestination(ctx, record_.SrcClient(), "old destination")) return err;
  if (auto err = prep::cleanup::CollModCappedCollections(record_.Prep(), ctx, false)) return err;

  std::optional<quarn::bson::primitive::Timestamp> dstLastOp;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        if (gs) dstLastOp = gs->DestinationLastOpTs;
      });
  std::optional<quarn::bson::primitive::D> readConcern;
  // Makes the listing below reflect at least the recorded operation: with a saved timestamp of
  // (100, 3), the new source may not answer from a state older than that. Without a saved
  // timestamp no read concern is set.
  if (dstLastOp) readConcern = quarn::bson::primitive::D{{"afterClusterTime", *dstLastOp}};
  auto [specs, serr] = prep::source_catalog::GetDatabaseSpecs(record_.Prep(), ctx, record_.SrcClient(), readConcern, nullptr);
  if (serr) return labelederror::Wrap(serr, "failed to get new source database specifications");
  // Asks about the new destination, where the per-database collections are created, not about the
  // source the specifications came from.
  auto [sharded, sherr] = access::cluster::IsShardedCluster(ctx, record_.DstClient(), record_.Retryer());
  if (sherr) return sherr;
  const state::replay_stores::LastWriteStates lastWriteStates(record_.Retryer(), record_.DstClient());
  for (const auto& spec : specs) {
    if (auto err = lastWriteStates.CreateAndShardLastWriteStatesCollection(ctx, sharded, spec.Name)) return err;
  }
  const state::replay_stores::CollationTranslation collation(record_.Retryer(), record_.DstClient());
  std::vector<std::shared_ptr<const state::globalstate::UUIDEntry>> entries;
  // With no map the list stays empty and the loop does nothing.
  if (record_.GetUUIDMap()) entries = record_.GetUUIDMap()->GetAllCachedEntries();
  for (const auto& entry : entries) {
    // Only collections with a collation of their own need a translation collection: of three
    // entries where just the second has one, a single collection is created.
    if (entry->Collation.empty()) continue;
    if (auto err = collation.CreateAndIndexCollationTranslationCollection(ctx, entry->SrcDBName, entry->SrcUUID,
                                                                          entry->Collation)) {
      return err;
    }
  }
  // The last step writes global state and resume data together, once all the preparation above has
  // succeeded.
  return record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateGlobalState | state::metadata_gate::WriteMask::UpdateResumeData,
      record_.DstClient(), record_.Retryer(), performReverseActionsUnderLockUpdateFunc);
}

// Deletes this instance's old resume data and advances its phase in one guarded update. If the
// deletion fails the phase is not advanced, and the coordinator goes on waiting instead of
// dropping the metadata.
LabeledError Reversal::reverseAsFollower(const opcontext::C& ctx) {
  return record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [this](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
             testtracker::TestTracker* tracker) -> LabeledError {
        // The old destination is reached through the source client now.
        if (auto err = rd->Delete(c, record_.SrcClient(), record_.GetOptions().ID, record_.Retryer())) return err;
        rd->UpdatePhase(c, phase::WaitingForReverseComplete, tracker);
        return nullptr;
      });
}

// The two roles wait for different phases, which avoids a deadlock. The coordinator stands at
// WaitingForReverseComplete, which releases the followers; they move to ChangeEventApplication,
// and that in turn releases the coordinator. The coordinator is thus the last to relaunch
// replication.
LabeledError Reversal::finishReverse(const opcontext::C& ctx) {
  ctx.Logger().Info().Msg("Waiting for reverse to complete");
  LabeledError err = record_.SyncedMetaData().IsCoordinator()
                         ? meetings_.WaitForFollowersToReachPhase(ctx, record_.DstClient(),
                                                                  phase::ChangeEventApplication, kReverseMeetingLimit)
                         : meetings_.WaitForCoordinatorToReachPhase(
                               ctx, record_.DstClient(), phase::WaitingForReverseComplete, kReverseMeetingLimit);
  if (err) return err;
  uint32_t count = 0;
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        if (rd) count = rd->BootstrapData.ResumeDataReversalCount;
      });
  // A count of 2 passes; 1 means no reversal was recorded, and missing resume data leaves 0, which
  // fails as well.
  invariant::Assert(&ctx, count > 1, "when reversing, the new reversal count ({}) must exceed initial reversal count ({})",
                    count, 1);
  // Rebuilt over the whole namespace: with a reversal count above 1 no verifier is built, so a reversed
  // migration is never verified.
  if (auto verr = verification_.maybeRecreateVerifier(ctx, {}, {})) return verr;

  // On an error the changes made before it stay in memory only; a restart then finds "waiting for reverse to
  // complete" and runs this step again.
  err = record_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [this](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
             testtracker::TestTracker* tracker) -> LabeledError {
        // Both tokens mark positions in change streams of the old source and mean nothing to the
        // new one, so they are cleared before replication starts.
        rd->CRUDResumeInfo.ChangeStreamResumeToken = quarn::bson::Raw();
        rd->DDLResumeInfo.ChangeStreamResumeToken = quarn::bson::Raw();
        rd->Phase = phase::ChangeEventApplication;
        // For example, a mapping from cluster0 to cluster1 becomes one from cluster1 to cluster0.
        std::swap(rd->DirectionMapping.Source, rd->DirectionMapping.Destination);
        // The previous service was tied to the old source. The replacement takes clientsMu_, so a
        // concurrent progress query gets either the old service or the new one, whole.
        record_.ReplaceLastOpFetchingService(std::shared_ptr<access::last_optime::LastOperationService>(
            access::last_optime::NewService(record_.SrcClient())));
        // A follower has not written the global state during the reversal, so its copy in memory
        // may lag behind what the coordinator persisted. The write mask covers the resume data
        // only, so the reloaded state is not written back.
        if (gs) {
          if (auto gerr = gs->Reload(c, record_.Retryer(), record_.DstClient())) return gerr;
        }
        // Reads the reversed map the coordinator persisted on the new destination, which is how
        // followers come to have it.
        if (auto uerr = record_.RestoreUUIDMap(c)) return uerr;
        if (auto terr = rd->ValidateStateTransition(rd->State, state::resumedata::Running)) return terr;
        rd->TransitionState(c, state::resumedata::Running, tracker);
        return nullptr;
      });
  if (err) return err;
  ctx.Logger().Info().Msg("Finished reversing, launching the replication process.");
  // Launched only after the new phase is persisted, so that a restart during replication finds
  // ChangeEventApplication and not an unfinished reversal.
  replication_.launchReplicationTasks(ctx);
  return nullptr;
}

// Runs performReverseActions in the background, continuing from the saved phase. The closure keeps
// its own copy of the context but only a pointer to this object, which must outlive the task. No
// caller receives the error, so it is logged: cancellation as information, anything else as fatal.
void Reversal::launchReverseTask(const opcontext::C& ctx) {
  tasks_.Start("reversing", [this, ctx]() {
    LabeledError err = performReverseActions(ctx);
    if (!err) return;
    if (errors::IsContextCanceledError(err) || base::Is(err, base::ContextCanceled())) {
      ctx.Logger().Info().Err(err).Msg("Reversing exited due to cancellation");
      return;
    }
    ctx.Logger().Fatal().Stack().Err(err).Msg("Got an error during reversing.");
  });
}

}  // namespace kelvane::coordinator::reverse

// The phase runners: each does its phase's work on this instance, meets the other instances where the
// migration needs it (by polling their persisted phase), and persists its successor phase in this instance's
// resume data, together with what the phase produced.
#include "kelvane/coordinator/phases/phases.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/copy/partition_setup/partition_init.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/copy/run/collection_copy.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/init_phase/init_phase.h"
#include "kelvane/replay/run/change_event_application.h"
#include "kelvane/replay/stream/change_stream_filter.h"
#include "kelvane/rollover/filter_size.h"

namespace kelvane::coordinator::phases {

namespace {

using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;
using state::metadata_gate::WriteMask;

// The meeting points of the runners wait until the other instance arrives or the task ends.
constexpr base::Duration kNoTimeLimit = base::Duration::max();

// What the collection copy reads of the coordinator.
class coordinatorCopyRecord final : public copy::run::CopyRecord {
 public:
  // Keeps references only, so it must not outlive the coordinator's objects. The copy phase builds
  // it on its stack for a single run.
  coordinatorCopyRecord(const record::MigrationRecord& record, const timestamps::SyncTimestamps& timestamps,
                        const owned_partitions::OwnedPartitions& partitions)
      : record_(record), timestamps_(timestamps), partitions_(partitions) {}
  retry::Retryer Retryer() const override { return record_.Retryer(); }
  const access::handles::SourceClient& SrcClient() const override { return record_.SrcClient(); }
  const access::handles::DestinationClient& DstClient() const override { return record_.DstClient(); }
  const access::handles::SourceClient& LongTimeoutSrcClient() const override {
    return record_.GetLongTimeoutSrcClient();
  }
  const access::handles::DestinationClient& LongTimeoutDstClient() const override {
    return record_.GetLongTimeoutDstClient();
  }
  std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const override { return record_.GetUUIDMap(); }
  const std::string& ID() const override { return record_.GetOptions().ID; }
  // Takes the settings out under the read side of the guard, so the copy can use them without
  // holding it. Without a global state the defaults of CopySettings stand.
  copy::run::CopySettings ReadCopySettings() const override {
    copy::run::CopySettings s;
    record_.GetSyncedMetaData()->CallWithReadData(
        [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
          if (!gs) return;
          s.NamespaceRemap = gs->NamespaceRemap;
          // MustGet is reached only after IsSome, so an instance without a document filter keeps
          // the default expression.
          if (gs->DocumentFilter.IsSome()) s.DocumentFilterExpr = gs->DocumentFilter.MustGet().Expr;
        });
    return s;
  }
  std::pair<Timestamp, LabeledError> FetchSourceLastOpTimeForPartition(const opcontext::C& ctx) const override {
    return timestamps_.FetchSourceLastOpTimeForPartition(ctx);
  }
  bool HasCollectionStats(const quarnlib::uuid::UUID& srcUUID) const override {
    return record_.GetStats() && record_.GetStats()->GetCollectionStats(srcUUID) != nullptr;
  }
  LabeledError PersistCollectionStats(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID) const override {
    // The entry is looked up once and kept, so the test and the Persist call concern the same
    // object. A collection without statistics has nothing to store, which counts as success.
    auto cs = record_.GetStats() ? record_.GetStats()->GetCollectionStats(srcUUID) : nullptr;
    if (!cs) return nullptr;
    return cs->Persist(ctx, record_.DstClient());
  }
  LabeledError LoadPartitions(
      const std::function<LabeledError(const std::vector<copy::partitions::PartitionPtr>&)>& fn) const override {
    // The callback is handed on to the owned partitions, which apply their own locking; this
    // adapter adds none.
    return partitions_.Load(fn);
  }

 private:
  const record::MigrationRecord& record_;
  const timestamps::SyncTimestamps& timestamps_;
  const owned_partitions::OwnedPartitions& partitions_;
};

// What partition initialization reads of the coordinator.
class coordinatorPartitionInitRecord final : public copy::partition_setup::PartitionInitRecord {
 public:
  explicit coordinatorPartitionInitRecord(const record::MigrationRecord& record) : record_(record) {}
  retry::Retryer Retryer() const override { return record_.Retryer(); }
  const access::handles::SourceClient& LongTimeoutSrcClient() const override {
    return record_.GetLongTimeoutSrcClient();
  }
  std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const override { return record_.GetUUIDMap(); }
  state::metadata_gate::SyncedMetadata& SyncedMetaData() const override { return record_.SyncedMetaData(); }

 private:
  const record::MigrationRecord& record_;
};

// The replay's progress goes into the coordinator's statistics.
class statsProgress final : public replay::pipeline::ProgressStats {
 public:
  // The statistics must not be null here, as the methods use them unchecked. Shared ownership
  // keeps them alive for as long as the replay holds this object.
  explicit statsProgress(std::shared_ptr<statistics::Stats> s) : s_(std::move(s)) {}
  void AddTotalEventsApplied(uint32_t n) override { s_->AddTotalEventsApplied(n); }
  void IncrementTotalEventsApplied() override { s_->IncrementTotalEventsApplied(); }
  void SetLastAppliedCrudTs(const std::optional<Timestamp>& ts) override {
    // An unset timestamp is dropped, so it cannot erase the last applied one, which a resumed
    // commit is judged by.
    if (ts) s_->SetLastAppliedCrudTs(ts);
  }
  void SetLastAppliedDDLTs(const opcontext::C& ctx, const std::optional<Timestamp>& ts) override {
    // The same rule for definition events: a missing timestamp leaves the stored one as it is.
    if (ts) s_->SetLastAppliedDDLTs(ctx, ts);
  }

 private:
  std::shared_ptr<statistics::Stats> s_;
};

// What the replay reads of the coordinator.
class coordinatorReplayRecord final : public replay::run::ReplayRecord {
 public:
  // The progress sink is created once, over the statistics the record has at this moment, and each
  // call of Progress returns that same sink.
  explicit coordinatorReplayRecord(const record::MigrationRecord& record)
      : record_(record), progress_(std::make_shared<statsProgress>(record.GetStats())) {}
  retry::Retryer Retryer() const override { return record_.Retryer(); }
  const access::handles::SourceClient& SrcClient() const override { return record_.SrcClient(); }
  const access::handles::DestinationClient& DstClient() const override { return record_.DstClient(); }
  const std::shared_ptr<state::metadata_gate::SyncedMetadata>& SyncedMetaData() const override {
    return record_.GetSyncedMetaData();
  }
  const std::shared_ptr<state::globalstate::GlobalUUIDMap>& UUIDMap() const override { return record_.GetUUIDMap(); }
  const std::string& ID() const override { return record_.GetOptions().ID; }
  bool PerShardChangeStreams() const override { return record_.GetOptions().IsMultipleReplicatorConfiguration; }
  std::shared_ptr<replay::pipeline::ProgressStats> Progress() const override { return progress_; }
  uint64_t TotalEventsApplied() const override { return record_.GetStats()->GetTotalEventsApplied(); }

 private:
  const record::MigrationRecord& record_;
  const std::shared_ptr<replay::pipeline::ProgressStats> progress_;
};

// Sets the phase in the resume data and persists only the phase change.
LabeledError persistPhase(const opcontext::C& ctx, const record::MigrationRecord& kl, const phase::Phase& next) {
  // The callback changes the resume data and the guard then persists it, with the mask that covers
  // the phase alone. Runners whose phase produced further data call the guard themselves with a
  // wider mask.
  return kl.GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx, WriteMask::UpdatePhaseField, kl.DstClient(), kl.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
          testtracker::TestTracker* tracker) -> LabeledError {
        rd->UpdatePhase(c, next, tracker);
        return nullptr;
      });
}

// The change stream filter of the global state's namespace filter, read under the read side of the guard.
std::optional<replay::stream::ChangeStreamFilter> changeStreamFilterOf(const opcontext::C& ctx,
                                                                     const record::MigrationRecord& kl) {
  // An optional, because the filter can only be built inside the callback, where the global state
  // may be read.
  std::optional<replay::stream::ChangeStreamFilter> filter;
  kl.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        // The raw pointer to the namespace filter is taken while the guard is held. A missing
        // global state is passed on as no filter.
        filter = replay::stream::CreateChangeStreamFilter(ctx, gs ? gs->NamespaceFilter.get() : nullptr, nullptr);
      });
  return filter;
}

// Shared by the change event phase and by a resumed commit; both take a return without error as
// leave to finish the commit. The record and the filter live on this frame, so the pointers given
// to the replay stay valid until it returns.
LabeledError runReplay(const opcontext::C& ctx, const record::MigrationRecord& kl) {
  std::optional<replay::stream::ChangeStreamFilter> filter = changeStreamFilterOf(ctx, kl);
  const coordinatorReplayRecord record(kl);
  return replay::run::RunInfiniteChangeEventApplication(ctx, record, filter ? &*filter : nullptr);
}

// Reached the commit time: set, and not earlier (equal counts as reached).
bool reachedCommit(const std::optional<Timestamp>& lastApplied, const Timestamp& commitTs) {
  // With a commit time of {100 5}, a last applied {100 4} has not reached it, while {100 5} and
  // {100 6} have. An unset timestamp has not, so an instance that recorded no event is made to
  // replay.
  return lastApplied && !lastApplied->Before(commitTs);
}

std::string tsText(const std::optional<Timestamp>& ts) {
  // The doubled braces are literal ones: T 100 and I 5 give "{100 5}".
  return ts ? fmt::format("{{{} {}}}", ts->T, ts->I) : "nil";
}

}  // namespace

namespace {

// Reads this instance's partitions from the destination. The owned set is replaced only after a
// successful read, so a failure leaves the earlier set in place.
LabeledError loadAssignedPartitions(const opcontext::C& ctx, const record::MigrationRecord& kl,
                                    owned_partitions::OwnedPartitions& partitions) {
  auto [owned, err] = copy::partitions::GetAssignedPartitions(ctx, kl.GetOptions().ID, kl.Retryer(),
                                                              kl.DstClient());
  if (err) return err;
  partitions.Set(std::move(owned));
  return nullptr;
}

}  // namespace

// ---- "initializing collections and indexes" -------------------------------------------------------------------

LabeledError Replication::runInitializingCollectionsAndIndexesPhaseForCoordinator(const opcontext::C& ctx) {
  // Both steps come before the phase is persisted. If either fails, the phase stays as it was and
  // the next launch runs this method from its beginning, so both must bear being repeated.
  if (LabeledError err = meetings_.UpdateGlobalStateReplicatorListAndMap(ctx)) return err;
  if (LabeledError err = prep::init_phase::InitializeCollectionsAndIndexes(record_, ctx)) return err;
  // The UUID map is written in the same transaction as the phase: a restart never sees one without the other.
  return record_.GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx, WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
          testtracker::TestTracker* tracker) -> LabeledError {
        rd->UpdatePhase(c, phase::InitializingPartitions, tracker);
        return nullptr;
      },
      {record_.GetUUIDMap().get()});
}

// Takes over the coordinator's results instead of computing them: it waits, restores the global
// state, the UUID map and the collection statistics, and goes straight to the collection copy.
LabeledError Replication::runInitializingCollectionsAndIndexesPhaseForFollower(const opcontext::C& ctx) {
  std::string id;
  record_.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
        if (rd) id = rd->KelvaneID;
      });
  // The coordinator persists this phase in the same transaction as the partitions, and after the
  // UUID map, so everything read below exists once the wait is over. Waiting for an earlier phase
  // would not guarantee the partitions.
  if (LabeledError err =
          meetings_.WaitForCoordinatorToReachPhase(ctx, record_.DstClient(), phase::CollectionCopy, kNoTimeLimit)) {
    return err;
  }
  // Comes before the persisting callback below, which takes the change stream's start time from
  // the restored global state.
  if (LabeledError err =
          record_.GetSyncedMetaData()->RestoreGlobalState(ctx, id, record_.Retryer(), record_.DstClient()))
    return err;
  if (LabeledError err = record_.RestoreUUIDMap(ctx)) return err;
  if (LabeledError err = record_.GetStats()->PopulateCollectionStatsFromCoordinator(
          ctx, record_.DstClient(), record_.GetSyncedMetaData()->GetCoordinator(), id)) {
    return err;
  }
  LabeledError err = record_.GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx, WriteMask::UpdatePhaseField, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
          testtracker::TestTracker* tracker) -> LabeledError {
        // The stream's start time serves as the first last-applied timestamp, so the follower has
        // a position before it has applied any event. Without a start time the statistics stay
        // untouched.
        if (gs && gs->ChangeStreamStartAtTs) record_.GetStats()->SetLastAppliedCrudTs(gs->ChangeStreamStartAtTs);
        // Stored before the phase is changed. If it fails, the callback returns with the old
        // phase, and the next launch repeats the whole runner.
        if (LabeledError e = record_.GetStats()->PersistLastAppliedTs(c, id, record_.DstClient())) return e;
        rd->UpdatePhase(c, phase::CollectionCopy, tracker);
        return nullptr;
      });
  if (err) return labelederror::Wrapf(err, "failed to update resume data to phase {}", base::Quote(phase::CollectionCopy.String()));
  return nullptr;
}

// ---- "initializing partitions" --------------------------------------------------------------------------------

LabeledError Replication::runInitializingPartitionsPhaseForCoordinator(const opcontext::C& ctx) {
  coordinatorPartitionInitRecord record(record_);
  auto [initialized, err] = copy::partition_setup::initializeAllPartitions(record, ctx);
  if (err) return err;
  // Has to precede the write: that write also moves the phase to the collection copy, which is
  // what waiting followers look for.
  if (LabeledError e = rollover::CheckORRChangeStreamFilterSize(
          ctx, {record_.GetOptions().OplogRolloverResilienceInterval, record_.SyncedMetaData(), record_.SrcClient()},
          initialized.partitions, false)) {
    return e;
  }
  // Every partition document is written in the same transaction as the phase.
  copy::partitions::Partitions toStore(initialized.partitions);
  // Taken into a local of its own because the lambda below cannot capture a structured binding.
  const bool collated = initialized.collatedCollectionWithPotentialStringIDExists;
  // The guard receives a pointer to toStore, which must therefore stay alive until this call has
  // returned.
  return record_.GetSyncedMetaData()->CallWithWriteDataAndPersist(
      ctx, WriteMask::UpdateResumeData, record_.DstClient(), record_.Retryer(),
      [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState* gs,
          testtracker::TestTracker* tracker) -> LabeledError {
        rd->UpdatePhase(c, phase::CollectionCopy, tracker);
        // Set in the same callback as the phase, so the flag and the phase change under one hold
        // of the guard.
        if (gs) gs->CollatedCollectionWithPotentialStringIDExists = collated;
        return nullptr;
      },
      {&toStore});
}

// ---- "collection copy" ------------------------------------------------------------------------------------------

LabeledError Replication::runCollectionCopyPhase(const opcontext::C& ctx) {
  // Read again on each entry, because a restarted process has no partitions in memory although
  // they are stored on the destination.
  if (LabeledError err = loadAssignedPartitions(ctx, record_, partitions_)) return err;
  coordinatorCopyRecord record(record_, timestamps_, partitions_);
  if (LabeledError err = copy::run::runCollectionCopy(record, ctx)) return err;
  auto [totalBytes, copiedBytes] = partitions_.ByteStats();
  ctx.Logger().Info().Int64("totalBytes", totalBytes).Int64("copiedBytes", copiedBytes).Msgf(
      "Finished {} phase.", phase::CollectionCopy.String());
  if (record_.GetSyncedMetaData()->IsCoordinator()) {
    // The coordinator must wait before it persists its own phase. The followers do not wait for it
    // here, so the two sides cannot block each other.
    if (LabeledError err = meetings_.WaitForFollowersToReachPhase(
            ctx, record_.DstClient(), phase::WaitingToStartChangeEventApplication, kNoTimeLimit)) {
      return err;
    }
  }
  return persistPhase(ctx, record_, phase::WaitingToStartChangeEventApplication);
}

// ---- "waiting to start change event application" --------------------------------------------------------------

LabeledError Replication::runWaitingToStartChangeEventApplicationPhaseForCoordinator(const opcontext::C& ctx) {
  // The same condition that ended the coordinator's copy phase, confirmed again before the
  // followers are released.
  if (LabeledError err = meetings_.WaitForFollowersToReachPhase(
          ctx, record_.DstClient(), phase::WaitingToStartChangeEventApplication, kNoTimeLimit)) {
    return err;
  }
  // This write is the signal the followers poll for in their runner of the same phase.
  return persistPhase(ctx, record_, phase::ChangeEventApplication);
}

LabeledError Replication::runWaitingToStartChangeEventApplicationPhaseForFollower(const opcontext::C& ctx) {
  // The later phase is accepted too, because a commit request can move the coordinator past change
  // event application between two polls. A follower that looked for that one phase alone would
  // then wait without end, as there is no time limit.
  if (LabeledError err = meetings_.WaitForKelvaneToReachAnyPhase(
          ctx, record_.DstClient(), record_.GetSyncedMetaData()->GetCoordinator(), kNoTimeLimit,
          phase::ChangeEventApplication, {phase::WaitingForCommitComplete})) {
    return err;
  }
  return persistPhase(ctx, record_, phase::ChangeEventApplication);
}

// ---- "change event application" ---------------------------------------------------------------------------------

LabeledError Replication::runChangeEventApplicationPhase(const opcontext::C& ctx) {
  // A task relaunched in this phase has not gone through the copy runner, so the partitions are
  // loaded here as well.
  if (LabeledError err = loadAssignedPartitions(ctx, record_, partitions_)) return err;
  if (LabeledError err = runReplay(ctx, record_)) return labelederror::Wrap(err, "change event application failed");
  // The commit request has persisted "waiting for commit to complete" with "COMMITTING"; the rest is the
  // commit finishing's.
  return committer_.FinishCommit(ctx);
}

// ---- "waiting for commit to complete" --------------------------------------------------------------------------

LabeledError Replication::runWaitingForCommitCompletePhase(const opcontext::C& ctx) {
  // Comes first because the commit time is read from the global state just below.
  if (LabeledError err = committer_.restoreCommitTS(ctx)) return err;
  std::optional<Timestamp> commitTs, crudLast, ddlLast;
  // All three timestamps are taken in one read, so they belong to the same state of the metadata.
  record_.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        if (gs) commitTs = gs->ChangeStreamCommitTs;
        if (rd) {
          crudLast = rd->CRUDResumeInfo.LastEventTs;
          ddlLast = rd->DDLResumeInfo.LastEventTs;
        }
      });
  // Without a commit time there is no point to compare the streams with, so the commit is refused
  // and not finished blindly.
  if (!commitTs) return labelederror::New("kelvane attempted to resume commit but commitTs is not set");
  ctx.Logger().Info().Msgf("Resuming commit with CommitTS {}, crudLastApplied {}, ddlLastApplied {}.", tsText(commitTs),
                           tsText(crudLast), tsText(ddlLast));
  // Only the coordinator replays definition events, so only its definition stream can lag.
  const bool replay = !reachedCommit(crudLast, *commitTs) ||
                      (record_.GetSyncedMetaData()->IsCoordinator() && !reachedCommit(ddlLast, *commitTs));
  // With a commit time of {100 5}, a last data event at {100 7} and a last definition event at
  // {100 2}, the coordinator replays and a follower does not. Missing resume data leaves both
  // timestamps unset and leads to a replay.
  if (replay) {
    ctx.Logger().Info().Msg(
        "Resuming change event application to finish applying change events before finishing commit");
    if (LabeledError err = runReplay(ctx, record_)) return err;
  }
  // Reached with or without a replay. The finishing has to leave another phase persisted, since
  // runFromCurrentPhase treats an unchanged phase as an error.
  return committer_.FinishCommit(ctx);
}

}  // namespace kelvane::coordinator::phases

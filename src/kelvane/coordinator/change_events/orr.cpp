// The coordinator's share of oplog-rollover resilience: the filter size check over a set of partitions, and the
// cycles of change event application that run beside the copy when an interval is configured.
#include <memory>
#include <optional>

#include "base/format.h"
#include "kelvane/coordinator/change_events/changeevents.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/rollover/cycle_runner.h"
#include "kelvane/rollover/filter_size.h"

namespace kelvane::coordinator::change_events {

using labelederror::LabeledError;

// Only gathers what the check reads from the record: the interval, the synced metadata and the
// source client. The interval is handed on as the optional it is, without MustGet, so this can be
// called when none is configured.
LabeledError ValidateORRChangeStreamFilterSize(const klcontext::C& ctx, const record::MigrationRecord& rec,
                                               const std::vector<std::shared_ptr<copy::partitions::Partition>>& partitions,
                                               bool dummyPartitions) {
  return rollover::CheckORRChangeStreamFilterSize(
      ctx, {rec.GetOptions().OplogRolloverResilienceInterval, rec.SyncedMetaData(), rec.SrcClient()}, partitions,
      dummyPartitions);
}

namespace {

// The configuration borrows raw pointers to the destination client, the synced metadata and the
// clock of ctx. That holds because RunORRCycles is called on this stack and its result returned,
// but the record and ctx must outlive the call.
LabeledError runOplogRolloverResilienceCycleRunner(const klcontext::C& ctx, const record::MigrationRecord& rec,
                                                   base::Duration interval,
                                                   rollover::ORRCycleReader& crudChangeStreamReader) {
  rollover::ORRCycleRunnerConfig cfg;
  cfg.interval = interval;
  cfg.dstClient = &rec.DstClient();
  cfg.retryer = rec.Retryer();
  cfg.syncedMetaData = rec.GetSyncedMetaData().get();
  cfg.clock = &ctx.Context().GetClock();
  return rollover::RunORRCycles(ctx, cfg, crudChangeStreamReader);
}

}  // namespace

LabeledError RunOplogRolloverResilience(const klcontext::C& ctx, const record::MigrationRecord& rec) {
  // The caller must have checked that an interval is configured; the MustGet below relies on it.
  invariant::Assert(&ctx, rec.GetOptions().OplogRolloverResilienceInterval.IsSome(),
                    "ORR interval must not be nil");
  bool collated = false;
  // Only the flag is copied out of the callback, so the logging and the early return happen after
  // the read of the shared state has ended.
  rec.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        collated = gs->CollatedCollectionWithPotentialStringIDExists;
      });
  if (collated) {
    ctx.Logger().Info().Msg(
        "Oplog Rollover Resilience components will not be started because kelvane is migrating at least one "
        "collection with non-simple collation and a potential string _id value.");
    // Declining to run is reported as success: the caller sees no error, and no group, service or
    // pipeline has been created yet.
    return nullptr;
  }
  const base::Duration interval = rec.GetOptions().OplogRolloverResilienceInterval.MustGet();
  ctx.Logger().Info().Msgf(
      "Starting Oplog Rollover Resilience components to periodically apply change events every {}.",
      base::FormatDuration(interval));

  klroutinegroup::Group parent(ctx, "ORR parent group");
  std::unique_ptr<klroutinegroup::Group> services =
      klroutinegroup::Group::NewDependentGroup(parent, "ORR async service routines group");
  MaybeStartDocConflictResolverService(rec, *services);
  if (LabeledError err = MaybeStartIndexCheckerService(rec, *services)) return err;
  ctx.Logger().Debug().Msg("Started Index Checker Service during Oplog Rollover Resilience.");
  // Built after the services, so that no way out leaves the components' statistics task waiting for a context
  // that only the groups' end cancels.
  auto [components, cerr] = MakeAllCEAComponents(parent.Ctx(), rec);
  if (cerr) return cerr;

  // Plain pointers into components, captured by the routines below. They stay valid because
  // components is reset only after the parent group has been waited for. A null ddl means that no
  // definition-event pipeline was built, and every use of it is guarded by that test.
  CEAPipeline* const crud = &components->crud;
  CEAPipeline* const ddl = components->ddl ? &*components->ddl : nullptr;
  parent.NewRoutine("CRUD", [&rec, crud, ddl, interval](const klcontext::C& rctx) -> LabeledError {
    // The CRUD reader is not started as a routine of its own. The cycle runner drives it through
    // this adapter, which is why the other components are started with
    // StartCEAComponentsExceptReader. The adapter is declared outside the inner block so that it
    // outlives the group whose routine refers to it.
    rollover::ChangeStreamCycleReader reader(*crud->reader);
    LabeledError err;
    {
      klroutinegroup::Group group(rctx, "ORR CRUD");
      StartCEAComponentsExceptReader(group, *crud);
      group.NewRoutine("Cycle Runner", [&rec, interval, &reader](const klcontext::C& c) {
        return runOplogRolloverResilienceCycleRunner(c, rec, interval, reader);
      });
      err = group.Wait();
    }
    // An error leaves before the stop call below, so the definition-event reader gets its explicit
    // stop only after a clean finish of the CRUD side.
    if (err) {
      rctx.Logger().Info().Err(err).Msg("CRUD Oplog Rollover Resilience components have stopped with an error.");
      return err;
    }
    if (ddl == nullptr) {
      rctx.Logger().Info().Msg("CRUD Oplog Rollover Resilience components have successfully stopped.");
      return nullptr;
    }
    invariant::Assert(&rctx, ddl->reader->ForDDL(),
                      "only a DDL Change Stream Reader should be directly stopped during change stream iteration");
    // No cycle runner drives the definition-event pipeline, so it has to be told when the last
    // cycle is over. This call lets its group's Wait return without an error.
    ddl->reader->StopChangeStreamIteration(rctx);
    rctx.Logger().Info().Msg(
        "CRUD Oplog Rollover Resilience components have successfully stopped. Stopping DDL Oplog Rollover Resilience "
        "components.");
    return nullptr;
  });
  if (ddl != nullptr) {
    parent.NewRoutine("DDL", [&rec, ddl](const klcontext::C& rctx) -> LabeledError {
      // Both variables live outside the callback and outside the group's block: the group gets a
      // plain pointer to filter, and the shared pointer keeps alive the namespace filter from
      // which it was built.
      std::optional<replay::stream::ChangeStreamFilter> filter;
      std::shared_ptr<state::namespaces::Filter> namespaceFilter;
      rec.GetSyncedMetaData()->CallWithReadData(
          [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
            namespaceFilter = gs->NamespaceFilter;
            filter = replay::stream::CreateChangeStreamFilter(rctx, namespaceFilter.get(), nullptr);
          });
      LabeledError err;
      {
        klroutinegroup::Group group(rctx, "ORR DDL");
        StartCEAComponents(rec, group, filter ? &*filter : nullptr, *ddl);
        err = group.Wait();
      }
      if (err) {
        rctx.Logger().Info().Err(err).Msg("DDL Oplog Rollover Resilience components have stopped with an error.");
      } else {
        rctx.Logger().Info().Msg(
            "DDL Oplog Rollover Resilience components have been successfully stopped by the CRUD Oplog Rollover "
            "Resilience components.");
      }
      return err;
    });
  }
  // The pipelines are waited for first and the services after them, since the services accompany
  // the application work. Only the pipelines' error is returned; one from the services would break
  // the assertion below.
  LabeledError err = parent.WaitWithoutLoggingSlowRoutines();
  LabeledError servicesErr = services->Wait();
  invariant::Assert(&ctx, !servicesErr,
                    "The index checker service and the doc conflict resolver service suppress any error from them. We "
                    "always expect the error returned to be nil.");
  ctx.Logger().Info().Err(err).Msg("All Oplog Rollover Resilience components have stopped.");
  // The statistics task ends with the parent group's context, which the wait has ended.
  components.reset();
  return err;
}

}  // namespace kelvane::coordinator::change_events

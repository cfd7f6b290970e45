// The coordinator's share of oplog-rollover resilience: the filter size check over a set of partitions, and the
// cycles of change event application that run beside the copy when an interval is configured.
#include <memory>
#include <optional>

#include "base/format.h"
#include "kelvane/coordinator/kelvane/changeevents.h"
#include "kelvane/coordinator/kelvane/kelvane.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/rollover/cycle_runner.h"
#include "kelvane/rollover/filter_size.h"

namespace kelvane {

using labelederror::LabeledError;

// Gathers the interval option, the synced metadata and the source client from the record and hands
// them to the rollover check, whose error is returned unchanged. The interval is passed on as the
// optional it is, so this method, unlike RunOplogRolloverResilience, does not assert that one is
// set.
LabeledError Kelvane::ValidateORRChangeStreamFilterSize(
    const klcontext::C& ctx, const std::vector<std::shared_ptr<copy::partitions::Partition>>& partitions,
    bool dummyPartitions) const {
  return rollover::CheckORRChangeStreamFilterSize(
      ctx, {record_.GetOptions().OplogRolloverResilienceInterval, record_.SyncedMetaData(), record_.SrcClient()},
      partitions, dummyPartitions);
}

// Blocks for as long as RunORRCycles runs and returns its error. The destination client, the
// metadata and the clock go into the config as raw pointers without ownership, so what they point
// to has to outlive this call.
LabeledError Kelvane::runOplogRolloverResilienceCycleRunner(const klcontext::C& ctx, base::Duration interval,
                                                            rollover::ORRCycleReader& crudChangeStreamReader) {
  rollover::ORRCycleRunnerConfig cfg;
  cfg.interval = interval;
  cfg.dstClient = &record_.DstClient();
  cfg.retryer = record_.Retryer();
  cfg.syncedMetaData = record_.GetSyncedMetaData().get();
  cfg.clock = &ctx.Context().GetClock();
  return rollover::RunORRCycles(ctx, cfg, crudChangeStreamReader);
}

// Runs the CRUD pipeline in cycles, and the DDL pipeline if there is one, and blocks until both
// and the two services have ended. The caller must have configured an interval. A nil return means
// either that the components stopped cleanly or that they were never started because of a collated
// collection.
LabeledError Kelvane::RunOplogRolloverResilience(const klcontext::C& ctx) {
  invariant::Assert(&ctx, record_.GetOptions().OplogRolloverResilienceInterval.IsSome(),
                    "ORR interval must not be nil");
  bool collated = false;
  // The flag is copied into a local, so the decision, the logging and the early return happen
  // outside the metadata callback.
  record_.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        collated = gs->CollatedCollectionWithPotentialStringIDExists;
      });
  if (collated) {
    ctx.Logger().Info().Msg(
        "Oplog Rollover Resilience components will not be started because kelvane is migrating at least one "
        "collection with non-simple collation and a potential string _id value.");
    return nullptr;
  }
  const base::Duration interval = record_.GetOptions().OplogRolloverResilienceInterval.MustGet();
  ctx.Logger().Info().Msgf(
      "Starting Oplog Rollover Resilience components to periodically apply change events every {}.",
      base::FormatDuration(interval));

  klroutinegroup::Group parent(ctx, "ORR parent group");
  std::unique_ptr<klroutinegroup::Group> services =
      klroutinegroup::Group::NewDependentGroup(parent, "ORR async service routines group");
  MaybeStartDocConflictResolverService(record_, *services);
  // A failure here returns before any pipeline has been built, so there are no components to tear
  // down.
  if (LabeledError err = MaybeStartIndexCheckerService(record_, *services)) return err;
  ctx.Logger().Debug().Msg("Started Index Checker Service during Oplog Rollover Resilience.");
  // Built after the services, so that no way out leaves the components' statistics task waiting for a context
  // that only the groups' end cancels.
  auto [components, cerr] = MakeAllCEAComponents(parent.Ctx(), record_);
  if (cerr) return cerr;

  // These raw pointers are captured by the routines below. They stay valid because components is
  // reset only after the parent group has been waited for.
  CEAPipeline* const crud = &components->crud;
  CEAPipeline* const ddl = components->ddl ? &*components->ddl : nullptr;
  parent.NewRoutine("CRUD", [this, crud, ddl, interval](const klcontext::C& rctx) -> LabeledError {
    rollover::ChangeStreamCycleReader reader(*crud->reader);
    LabeledError err;
    {
      // The inner block makes the group end before reader does, since the cycle runner holds a
      // reference to reader. The pipeline's own reader routine is left out because the cycle
      // runner drives the reading instead.
      klroutinegroup::Group group(rctx, "ORR CRUD");
      StartCEAComponentsExceptReader(group, *crud);
      group.NewRoutine("Cycle Runner", [this, interval, &reader](const klcontext::C& c) {
        return runOplogRolloverResilienceCycleRunner(c, interval, reader);
      });
      err = group.Wait();
    }
    // On an error the DDL reader is not stopped from here; the error goes to the parent group as
    // this routine's result.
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
    // Stopping the DDL iteration comes after the CRUD group has ended without error, and it is
    // what lets the DDL routine finish its own wait normally.
    ddl->reader->StopChangeStreamIteration(rctx);
    rctx.Logger().Info().Msg(
        "CRUD Oplog Rollover Resilience components have successfully stopped. Stopping DDL Oplog Rollover Resilience "
        "components.");
    return nullptr;
  });
  if (ddl != nullptr) {
    parent.NewRoutine("DDL", [this, ddl](const klcontext::C& rctx) -> LabeledError {
      // Both variables are declared outside the inner block because the group started below
      // receives a pointer to the filter, which has to stay valid until group.Wait() returns.
      std::optional<replay::stream::ChangeStreamFilter> filter;
      std::shared_ptr<state::namespaces::Filter> namespaceFilter;
      record_.GetSyncedMetaData()->CallWithReadData(
          [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
            namespaceFilter = gs->NamespaceFilter;
            filter = replay::stream::CreateChangeStreamFilter(rctx, namespaceFilter.get(), nullptr);
          });
      LabeledError err;
      {
        klroutinegroup::Group group(rctx, "ORR DDL");
        StartCEAComponents(record_, group, filter ? &*filter : nullptr, *ddl);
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
  // The parent is waited for first and its error kept, since that is the result returned at the
  // end. The services' error is checked separately and never replaces it.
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

}  // namespace kelvane

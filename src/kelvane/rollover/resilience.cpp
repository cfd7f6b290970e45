/*
 * Applies change events while the copy is still running, using two pipelines under one parent
 * group. The cycle runner steps the CRUD reader through bounded windows, while the DDL pipeline,
 * if there is one, reads without a bound. Shutdown flows one way: the cycles finish, the CRUD
 * dispatcher and processors drain, and only then is the DDL reader told to stop, which lets the
 * parent's wait return. Helper services start before the pipelines, in a group of their own that
 * is waited on last.
 */
#include "kelvane/rollover/resilience.h"

#include <memory>
#include <optional>

#include "base/format.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/rollover/cycle_runner.h"

namespace kelvane::rollover {

using labelederror::LabeledError;

namespace {

using replay::run::CEAPipeline;
using replay::run::ReplayRecord;

// A collated collection whose _ids may be strings: its ranges cannot be left out of a window by _id order.
bool migratesCollatedStringIDs(const ReplayRecord& rec) {
  bool collated = false;
  // The flag is copied out so that the answer can be used after the read section ends.
  rec.SyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        collated = gs->CollatedCollectionWithPotentialStringIDExists;
      });
  return collated;
}

LabeledError runOplogRolloverResilienceCycleRunner(const opcontext::C& ctx, const ReplayRecord& rec,
                                                   base::Duration interval,
                                                   ORRCycleReader& crudChangeStreamReader) {
  // The config borrows raw pointers from rec and ctx, so it must not outlive this call. The clock
  // comes from the context, so that the cycles' waits follow the same time source as the rest of
  // the operation.
  ORRCycleRunnerConfig cfg;
  cfg.interval = interval;
  cfg.dstClient = &rec.DstClient();
  cfg.retryer = rec.Retryer();
  cfg.syncedMetaData = rec.SyncedMetaData().get();
  cfg.clock = &ctx.Context().GetClock();
  return RunORRCycles(ctx, cfg, crudChangeStreamReader);
}

// The CRUD pipeline's dispatcher and processors with the cycle runner driving its reader; once they have
// stopped, the definition-event reader (if any) is told to stop too.
LabeledError runCRUDCycles(const opcontext::C& rctx, const ReplayRecord& rec, CEAPipeline& crud, CEAPipeline* ddl,
                           base::Duration interval) {
  // Declared ahead of the group because the cycle runner's routine holds a reference to it until
  // the wait below returns.
  ChangeStreamCycleReader reader(*crud.reader);
  LabeledError err;
  {
    routinegroup::Group group(rctx, "ORR CRUD");
    // The reader is left out because the cycle runner drives it; starting it here as well would
    // give one reader two users.
    replay::run::StartCEAComponentsExceptReader(group, crud);
    group.NewRoutine("Cycle Runner", [&rec, interval, &reader](const opcontext::C& c) {
      return runOplogRolloverResilienceCycleRunner(c, rec, interval, reader);
    });
    // Returns on success because the runner closes the reader's queue after its last cycle, which
    // lets the dispatcher and processors run dry.
    err = group.Wait();
  }
  // Leaving here skips the stop call below, so the DDL reader is told to stop only after the CRUD
  // side has finished successfully.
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
  // Must come after the CRUD group's wait, so that definition events are still being read for as
  // long as CRUD cycles run. The DDL routine's own wait depends on this call to end normally.
  ddl->reader->StopChangeStreamIteration(rctx);
  rctx.Logger().Info().Msg(
      "CRUD Oplog Rollover Resilience components have successfully stopped. Stopping DDL Oplog Rollover Resilience "
      "components.");
  return nullptr;
}

// The definition-event pipeline in full, reading until the CRUD side stops its reader.
LabeledError runDDLReplay(const opcontext::C& rctx, const ReplayRecord& rec, const CEAPipeline& ddl) {
  std::optional<replay::stream::ChangeStreamFilter> filter;
  std::shared_ptr<state::namespaces::Filter> namespaceFilter;
  rec.SyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
        // The filter below is built from a raw pointer to this object, so a shared reference is
        // kept until the pipeline has stopped.
        namespaceFilter = gs->NamespaceFilter;
        // The null argument means no exclusion filter: _id ranges still to be copied hold back
        // document events, not definition events.
        filter = replay::stream::CreateChangeStreamFilter(rctx, namespaceFilter.get(), nullptr);
      });
  LabeledError err;
  {
    routinegroup::Group group(rctx, "ORR DDL");
    // The components receive a pointer to the local filter, which stays valid because the group is
    // waited on before this function returns.
    replay::run::StartCEAComponents(rec, group, filter ? &*filter : nullptr, ddl);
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
}

}  // namespace

LabeledError RunOplogRolloverResilience(const opcontext::C& ctx, const ReplayRecord& rec, base::Duration interval) {
  // Reported as success, so the caller sees no difference between skipped cycles and finished
  // ones.
  if (migratesCollatedStringIDs(rec)) {
    ctx.Logger().Info().Msg(
        "Oplog Rollover Resilience components will not be started because kelvane is migrating at least one "
        "collection with non-simple collation and a potential string _id value.");
    return nullptr;
  }
  ctx.Logger().Info().Msgf(
      "Starting Oplog Rollover Resilience components to periodically apply change events every {}.",
      base::FormatDuration(interval));

  routinegroup::Group parent(ctx, "ORR parent group");
  std::unique_ptr<routinegroup::Group> services =
      routinegroup::Group::NewDependentGroup(parent, "ORR async service routines group");
  replay::run::MaybeStartDocConflictResolverService(rec, *services);
  if (LabeledError err = replay::run::MaybeStartIndexCheckerService(rec, *services)) return err;
  ctx.Logger().Debug().Msg("Started Index Checker Service during Oplog Rollover Resilience.");
  // Built after the services, so that no way out leaves the components' statistics task waiting for a context
  // that only the groups' end cancels.
  auto [components, cerr] = replay::run::MakeAllCEAComponents(parent.Ctx(), rec);
  if (cerr) return cerr;

  // Both pointers lead into components, which is therefore reset only after the two waits below.
  CEAPipeline* const crud = &components->crud;
  CEAPipeline* const ddl = components->ddl ? &*components->ddl : nullptr;
  parent.NewRoutine("CRUD", [&rec, crud, ddl, interval](const opcontext::C& rctx) {
    return runCRUDCycles(rctx, rec, *crud, ddl, interval);
  });
  if (ddl != nullptr) {
    parent.NewRoutine("DDL", [&rec, ddl](const opcontext::C& rctx) { return runDDLReplay(rctx, rec, *ddl); });
  }
  // The pipelines are waited for before the services. Only the pipelines' error is returned; one
  // from the services trips the assertion instead.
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

}  // namespace kelvane::rollover

/*
 * Replays the source cluster's change events onto the destination.
 * RunInfiniteChangeEventApplication checks the balancers, starts the helper services, builds the
 * pipelines and starts their routines, then waits for them and logs a summary. In a pipeline a
 * reader puts events into a channel, a dispatcher hands them on to one channel per processor, and
 * each processor applies them through its own applier. A DDL pipeline joins the CRUD one only on
 * the coordinator and when the version switches allow it; both draw on one memory limiter and
 * report to the same statistics. Start positions and filters come from the migration record's
 * synced metadata.
 */
#include "kelvane/coordinator/change_events/changeevents.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/core/klerror/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/indexes/checker.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/replay/apply/create_event_handler.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/ddl_event_applier.h"
#include "kelvane/replay/apply/older_crud_applier.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/state/replay_stores/conflicts.h"

namespace kelvane::coordinator::change_events {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;
using GVF = versionflags::GlobalVersionFlag;

constexpr std::string_view kMainGroupName = "change event application main routines group";
constexpr std::string_view kServiceGroupName = "change event application async service routines group";
constexpr std::string_view kPhaseName = "change event application";

// A context without version flags answers false, so callers then take the branch for a switch that
// is off.
bool globalFlagOn(const klcontext::C& ctx, GVF f) {
  const auto& flags = ctx.VersionFlags();
  return flags && flags->IsEnabled(f);
}

// The hidden settings of the replay, held to the ranges the settings allow: a context whose settings were never
// filled (all zero) still builds a pipeline that can run.
int numEventApplierThreads(const klcontext::C& ctx) {
  // At least 1, because makeCEAComponents divides the channel capacity by this number and
  // logCEAMemoryUsage needs at least one processor channel.
  const auto& h = ctx.HiddenFlags();
  return static_cast<int>(std::max<int64_t>(h ? h->NumEventApplierThreads : 0, 1));
}
// At least 1: the memory limit is built from this value, and logCEAMemoryUsage asserts that the
// limit is positive before dividing by it.
int64_t ceaMaxMemoryGB(const klcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  return std::max<int64_t>(h ? h->CEAMaxMemoryGB : 0, 1);
}
// Unset and too small are treated differently: zero or less gives the default of 100 ms, while a
// positive value is moved into the range from 25 ms to 5 s. So 10 ms becomes 25 ms, and 8 s
// becomes 5 s.
base::Duration crudEventBatchFlushInterval(const klcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  base::Duration d = h ? std::chrono::duration_cast<base::Duration>(h->CRUDEventBatchFlushInterval) : base::Duration(0);
  if (d <= base::Duration(0)) return std::chrono::milliseconds(100);
  return std::clamp<base::Duration>(d, std::chrono::milliseconds(25), std::chrono::milliseconds(5000));
}
int64_t dispatcherCheckpointIntervalSecs(const klcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  // Zero would start a checkpoint routine on every tick of the timed loop without waiting: threads without bound.
  return std::max<int64_t>(h ? h->DispatcherCheckpointIntervalSecs : 0, 1);
}
// Zero or less means unset and gives 60. Other values are held between 2 and 6000, so 1 becomes 2
// and 9000 becomes 6000.
int64_t transactionLifetimeLimitSeconds(const klcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  const int64_t v = h ? h->TransactionLifetimeLimitSeconds : 0;
  return v <= 0 ? 60 : std::clamp<int64_t>(v, 2, 6000);
}

std::string instanceID(const coordinator::record::MigrationRecord& kl) {
  return kl.GetOptions().ID.empty() ? "coordinator" : kl.GetOptions().ID;
}

// Only the exact text "never" turns index building off; an absent setting counts as building.
bool buildsIndexes(const std::optional<std::string>& buildIndexes) { return buildIndexes.value_or("") != "never"; }

// The replay's progress goes into the coordinator's statistics.
class progressStats final : public replay::pipeline::ProgressStats {
 public:
  explicit progressStats(std::shared_ptr<statistics::Stats> s) : s_(std::move(s)) {}
  void AddTotalEventsApplied(uint32_t n) override { s_->AddTotalEventsApplied(n); }
  void IncrementTotalEventsApplied() override { s_->IncrementTotalEventsApplied(); }
  void SetLastAppliedCrudTs(const std::optional<Timestamp>& ts) override {
    // An absent timestamp is dropped here, so it cannot replace the last one recorded.
    if (ts) s_->SetLastAppliedCrudTs(ts);
  }
  void SetLastAppliedDDLTs(const klcontext::C& ctx, const std::optional<Timestamp>& ts) override {
    if (ts) s_->SetLastAppliedDDLTs(ctx, ts);
  }

 private:
  std::shared_ptr<statistics::Stats> s_;
};

// The create handler as the definition-event applier sees it.
class ddlCreateHandler final : public replay::apply::DDLCreateHandler {
 public:
  explicit ddlCreateHandler(replay::apply::CreateEventHandler h) : h_(std::move(h)) {}
  std::pair<quarnlib::uuid::UUID, LabeledError> ApplyCreateCollectionEvent(
      const klcontext::C& ctx, const replay::pipeline::ChangeEventApplier& applier, const access::handles::DestinationDatabase& dstDB,
      const replay::event::ParsedEvent& event) override {
    return h_.ApplyCreateCollectionEvent(ctx, applier, dstDB, event);
  }
  LabeledError ApplyCreateViewEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                    const replay::event::ParsedEvent& event) override {
    return h_.ApplyCreateViewEvent(ctx, dstDB, event);
  }

 private:
  replay::apply::CreateEventHandler h_;
};

// Runs on its own thread until the context ends. The shared pointers are taken by value, so the
// limiter, channels and guard stay alive for as long as the loop uses them.
void periodicallyLogCRUDStats(const klcontext::C& ctx, std::shared_ptr<replay::pipeline::CEAMemoryLimiter> limiter,
                              std::shared_ptr<replay::pipeline::ReaderChan> readerCh,
                              std::vector<std::shared_ptr<replay::pipeline::ProcessorChan>> processorChs,
                              std::shared_ptr<replay::stats::CRUDStatsGuard> guard) {
  for (;;) {
    // The interval counts from the end of the logging; the context's end stops the wait at once.
    if (!base::SleepFor(ctx.Context(), kCRUDStatsLogInterval).ok()) return;
    logCEAMemoryUsage(ctx, *limiter, *readerCh, processorChs);
    // This call also resets the counts, so the next round reports only what was counted since. It
    // must stay in step with the sleep above, whose length it prints as the interval.
    logCRUDEventStats(ctx, *guard, kCRUDStatsLogInterval);
  }
}

// Builds one pipeline and connects its parts without starting them; the Start functions do that.
// The same channel, barrier and limiter objects go to the parts at both ends, which is what joins
// them together.
CEAPipeline makeCEAComponents(const klcontext::C& ctx, const coordinator::record::MigrationRecord& kl, bool forDDL,
                              const std::shared_ptr<replay::pipeline::CEAMemoryLimiter>& limiter) {
  CEAPipeline p;
  p.forDDL = forDDL;
  p.readerToDispatcher = std::make_shared<replay::pipeline::ReaderChan>(kReaderToDispatcherCapacity);

  std::optional<state::globalstate::DocumentFilter> docFilter;
  state::namespaces::Remap nsr;
  // The filter and the remap are copied out, so the appliers work with the values as they stood
  // when the pipeline was built.
  kl.GetSyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    if (gs->DocumentFilter.IsSome()) docFilter = gs->DocumentFilter.MustGet();
    nsr = gs->NamespaceRemap;
  });
  std::string srcClusterName;
  std::optional<std::string> buildIndexes;
  kl.GetSyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
    srcClusterName = rd->DirectionMapping.Source;
    buildIndexes = gs->BuildIndexes;
  });

  const bool older = globalFlagOn(ctx, GVF::UseOlderVersionCRUDApplier);
  // Stays null for a CRUD pipeline with the older applier, so that reader is given no set of
  // operation types to watch.
  const replay::event::OpTypeSet* watchEvents = nullptr;
  if (forDDL) {
    watchEvents = &replay::event::DDLApplierEvents();
  } else if (!older) {
    watchEvents = &replay::event::CRUDApplierEvents();
  }
  // The DDL pipeline has exactly one processor, so its definition events are not spread over
  // several threads. MakeAllCEAComponents asserts this.
  const int n = forDDL ? 1 : numEventApplierThreads(ctx);
  const retry::Retryer retryer = kl.Retryer();
  const std::string id = instanceID(kl);

  replay::stream::ChangeStreamReaderConfig rc;
  rc.kelvaneID = id;
  rc.srcClient = kl.SrcClient();
  rc.srcClusterName = srcClusterName;
  rc.bufferedPayloadCh = p.readerToDispatcher;
  rc.watchEvents = watchEvents;
  rc.syncedMetadata = kl.GetSyncedMetaData();
  // Per-shard reading is for the CRUD pipeline only; the DDL reader never uses it, whatever the
  // replicator configuration.
  rc.isPerShardCS = !forDDL && kl.GetOptions().IsMultipleReplicatorConfiguration;
  rc.forDDL = forDDL;
  rc.uuidMap = kl.GetUUIDMap();
  rc.retryer = retryer;
  rc.ceaMemoryLimiter = limiter;
  p.reader = std::make_shared<replay::stream::ChangeStreamReader>(std::move(rc));

  // The factories below capture this function's locals by reference. That holds only because they
  // are called in the processor loop further down and are not kept after the return.
  std::function<std::shared_ptr<replay::pipeline::ChangeEventApplier>(int)> factory;
  if (forDDL) {
    // The thread number is ignored, since a DDL pipeline asks for just one applier.
    factory = [&](int) -> std::shared_ptr<replay::pipeline::ChangeEventApplier> {
      replay::apply::DDLEventApplierConfig dc;
      dc.srcClient = kl.SrcClient();
      dc.dstClient = kl.DstClient();
      dc.uuidMap = kl.GetUUIDMap();
      dc.ceh = std::make_shared<ddlCreateHandler>(
          replay::apply::CreateEventHandler(retryer, kl.DstClient(), kl.GetUUIDMap(), "Change Event Applier (DDL)", true));
      dc.idc = std::make_shared<prep::indexes::IndexCorrection>(kl.DstClient(), retryer);
      // Decided from the copied setting at build time, by the same rule that
      // MaybeStartIndexCheckerService uses for its service.
      dc.shouldBuildIndexesDuringCEA = buildsIndexes(buildIndexes);
      dc.retryer = retryer;
      dc.docFilterOpt = docFilter;
      dc.nsr = nsr;
      dc.srcTopologyCache =
          std::make_shared<access::cluster::NodeTypeCache>(access::cluster::NewSourceNodeTypeCache(kl.SrcClient()));
      return std::make_shared<replay::apply::DDLEventApplier>(std::move(dc));
    };
  } else if (older) {
    // MakeAllCEAComponents refused a document filter before any pipeline was built.
    invariant::Assert(&ctx, !docFilter.has_value(), "older-version CRUD applier should not have doc filter");
    factory = [&](int i) -> std::shared_ptr<replay::pipeline::ChangeEventApplier> {
      return std::make_shared<replay::apply::OlderVersionsEventApplier>(
          i, kl.SrcClient(), kl.DstClient(), kl.GetUUIDMap(),
          state::replay_stores::DocConflict(kl.DstClient(), retryer), retryer, nsr);
    };
  } else {
    // Called once per processor, so each thread gets an applier of its own, while the clients, the
    // UUID map and the retryer come from the same record.
    factory = [&](int i) -> std::shared_ptr<replay::pipeline::ChangeEventApplier> {
      replay::apply::Options o;
      o.ThreadNum = i;
      o.SrcClient = kl.SrcClient();
      o.DstClient = kl.DstClient();
      o.UuidMap = kl.GetUUIDMap();
      o.TransactionLifetimeLimitSeconds = transactionLifetimeLimitSeconds(ctx);
      o.Retryer = retryer;
      o.DocFilter = docFilter;
      o.Nsr = nsr;
      std::shared_ptr<replay::apply::CRUDEventApplier> a = replay::apply::NewCRUDEventApplier(ctx, std::move(o));
      a->KelvaneID = id;
      return a;
    };
  }

  // The total capacity is split evenly and the remainder dropped: 1000 slots over 3 processors
  // would give 333 each. Equal shares matter, because logCEAMemoryUsage asserts that the channels
  // all have the same capacity.
  const size_t perQueue = kDispatcherToProcessorsCapacity / static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) p.dispatcherToProcessors.push_back(std::make_shared<replay::pipeline::ProcessorChan>(perQueue));
  // The dispatcher and the processors must hold the same barrier map; with separate maps neither
  // side would see the other's checkpoint barriers.
  auto barriers = std::make_shared<replay::pipeline::BarrierMap>();
  auto stats = std::make_shared<progressStats>(kl.GetStats());
  for (int i = 0; i < n; ++i) {
    // Processor i reads channel i and owns applier i. The dispatcher gets the same channel list
    // below, so a position in that list also names the processor behind it.
    p.processors.push_back(std::make_shared<replay::pipeline::ChangeEventProcessor>(
        stats, p.dispatcherToProcessors[static_cast<size_t>(i)], i, factory(i), barriers, limiter,
        replay::pipeline::kMaxCrudEventBufferSize, crudEventBatchFlushInterval(ctx)));
  }

  // Counted per applier of the CRUD pipeline in both pipelines, as the statistics report expects.
  p.crudStatsGuard = std::make_shared<replay::stats::CRUDStatsGuard>(numEventApplierThreads(ctx));
  replay::pipeline::DispatcherConfig dc;
  dc.checkpointIntervalSec = dispatcherCheckpointIntervalSecs(ctx);
  dc.bufferedPayloadCh = p.readerToDispatcher;
  dc.processorChs = p.dispatcherToProcessors;
  dc.hashFunc = std::make_shared<replay::event::HashFunc>();
  dc.checkpointBoundaryBarriers = barriers;
  dc.uuidMap = kl.GetUUIDMap();
  dc.syncedMetadata = kl.GetSyncedMetaData();
  dc.stats = stats;
  dc.client = kl.DstClient();
  dc.forDDLEvents = forDDL;
  dc.retryer = retryer;
  dc.crudStatsGuard = p.crudStatsGuard;
  p.dispatcher = std::make_shared<replay::pipeline::ChangeStreamDispatcher>(std::move(dc));
  return p;
}

std::string pipelineKind(const CEAPipeline& p) { return p.forDDL ? "DDL" : "CRUD"; }

// Adds two routines to the group: one for the dispatcher and one that stands for all the
// processors. The lambdas hold shared pointers, so the parts outlive the CEAPipeline value if need
// be.
void startDispatcherAndProcessors(klroutinegroup::Group& group, const CEAPipeline& pipeline) {
  auto dispatcher = pipeline.dispatcher;
  group.NewRoutine(dispatcher->String(), [dispatcher](const klcontext::C& c) { return dispatcher->Run(c); });
  const std::string name = pipelineKind(pipeline) + " Processors";
  auto processors = pipeline.processors;
  group.NewRoutine(name, [name, processors](const klcontext::C& c) -> LabeledError {
    // The processors run in a nested group, so the outer group sees them as one routine that ends
    // when they have all ended.
    klroutinegroup::Group inner(c, name);
    for (const auto& p : processors) {
      inner.NewRoutine(p->String(), [p](const klcontext::C& pc) { return p->Run(pc); });
    }
    LabeledError err = inner.Wait();
    if (err) {
      c.Logger().Info().Err(err).Msg("Processors have stopped with an error.");
    } else {
      c.Logger().Info().Msg("All Processors have stopped.");
    }
    // Handing the error on makes a processor's failure the result of this routine, and so visible
    // to the outer group.
    return err;
  });
}

}  // namespace

// Reads the three values in a single call, so they come from the same view of the metadata. The
// token and the last event time belong to the chosen pipeline; the start time is common to both. A
// timestamp that was never recorded comes back as nullopt.
std::tuple<std::optional<Timestamp>, quarn::bson::Raw, std::optional<Timestamp>> GetChangeStreamResumeInfo(
    const coordinator::record::MigrationRecord& kl, bool forDDL) {
  std::optional<Timestamp> startTs, lastEventTs;
  quarn::bson::Raw token;
  kl.GetSyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
    startTs = gs->ChangeStreamStartAtTs;
    const state::resumedata::ChangeStreamResumeInfo& info = forDDL ? rd->DDLResumeInfo : rd->CRUDResumeInfo;
    token = info.ChangeStreamResumeToken;
    lastEventTs = info.LastEventTs;
  });
  return {startTs, token, lastEventTs};
}

// Returns either the components and a null error, or a null pointer and the error. The pipelines
// are not started here, but the statistics thread is.
std::pair<std::unique_ptr<CEAComponents>, LabeledError> MakeAllCEAComponents(
    const klcontext::C& ctx, const coordinator::record::MigrationRecord& kl) {
  // The document filter comes from the start request: a request the older applier cannot serve is refused with
  // an error rather than ending the process.
  if (globalFlagOn(ctx, GVF::UseOlderVersionCRUDApplier)) {
    bool hasDocFilter = false;
    kl.GetSyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
      hasDocFilter = gs->DocumentFilter.IsSome();
    });
    if (hasDocFilter) {
      return {nullptr, labelederror::New("older-version CRUD applier should not have doc filter",
                                         {labelederror::NonTransientError, labelederror::InvalidUserInputError})};
    }
  }
  auto out = std::make_unique<CEAComponents>();
  // One limiter serves both pipelines, so their buffered events count against a single limit
  // rather than one each.
  out->memoryLimiter = std::make_shared<replay::pipeline::CEAMemoryLimiter>(replay::pipeline::CEAMemoryLimiter::LimitForGB(ceaMaxMemoryGB(ctx)));
  out->crud = makeCEAComponents(ctx, kl, false, out->memoryLimiter);
  // A source older than V60 always has DoNotRunDDLEventApplier in the sets that versionflags
  // creates, so such a migration runs with the CRUD pipeline alone.
  if (kl.GetSyncedMetaData()->IsCoordinator() && !globalFlagOn(ctx, GVF::DoNotRunDDLEventApplier)) {
    out->ddl = makeCEAComponents(ctx, kl, true, out->memoryLimiter);
    invariant::Assert(&ctx, out->ddl->processors.size() == 1, "cannot have more than one DDL processor");
  } else {
    ctx.Logger().Info().Msg("Kelvane will not support DDL events.");
  }
  // The loop's only way out is the end of this context, so the caller must pass one that ends with
  // the pipelines. The channel figures cover the CRUD pipeline only, while the memory figure
  // covers both, as the limiter is shared.
  out->statsTask = base::Thread("cea-stats", [ctx, limiter = out->memoryLimiter, ch = out->crud.readerToDispatcher,
                                              chs = out->crud.dispatcherToProcessors, guard = out->crud.crudStatsGuard] {
    periodicallyLogCRUDStats(ctx, limiter, ch, chs, guard);
  });
  return {std::move(out), nullptr};
}

// Adds the reader routine, then the dispatcher and processors. The routines keep plain pointers to
// the record and the filter, so both must outlive the group's work.
void StartCEAComponents(const coordinator::record::MigrationRecord& kl, klroutinegroup::Group& group,
                        const replay::stream::ChangeStreamFilter* filter, const CEAPipeline& pipeline) {
  auto reader = pipeline.reader;
  const bool forDDL = pipeline.forDDL;
  const coordinator::record::MigrationRecord* klp = &kl;
  group.NewRoutine(reader->String(), [reader, forDDL, klp, filter](const klcontext::C& c) -> LabeledError {
    quarn::bson::Raw token;
    std::optional<Timestamp> startTs;
    std::shared_ptr<state::namespaces::Filter> nsFilter;
    // Read when the routine runs rather than when the pipeline is built, and in one call, so the
    // token, start time and namespace filter belong together. Each pipeline resumes from its own
    // token.
    klp->GetSyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
      const state::resumedata::ChangeStreamResumeInfo& info = forDDL ? rd->DDLResumeInfo : rd->CRUDResumeInfo;
      token = info.ChangeStreamResumeToken;
      startTs = gs->ChangeStreamStartAtTs;
      nsFilter = gs->NamespaceFilter;
    });
    std::vector<uint8_t> bytes(token.bytes().begin(), token.bytes().end());
    // The reader gets a plain pointer to the namespace filter; the local shared pointer keeps that
    // filter alive until Run returns, even if the metadata takes a new one meanwhile.
    return reader->Run(c, filter, nsFilter.get(), startTs, quarnlib::resumetoken::ResumeToken(std::move(bytes)));
  });
  startDispatcherAndProcessors(group, pipeline);
}

// Without the reader routine, events reach the dispatcher only if something else fills the
// pipeline's readerToDispatcher channel.
void StartCEAComponentsExceptReader(klroutinegroup::Group& group, const CEAPipeline& pipeline) {
  startDispatcherAndProcessors(group, pipeline);
}

// A null result covers both outcomes without failure, started and not needed. Only a failure to
// create the index correction collection gives an error.
LabeledError MaybeStartIndexCheckerService(const coordinator::record::MigrationRecord& kl,
                                           klroutinegroup::Group& group) {
  const klcontext::C& ctx = group.Ctx();
  std::optional<std::string> buildIndexes;
  kl.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) { buildIndexes = gs->BuildIndexes; });
  // The first two conditions are those for the DDL pipeline, so the service runs only where that
  // pipeline is built, and then only if indexes are wanted.
  if (!kl.GetSyncedMetaData()->IsCoordinator() || globalFlagOn(ctx, GVF::DoNotRunDDLEventApplier) ||
      !buildsIndexes(buildIndexes)) {
    ctx.Logger().Info().Msg("Not starting the Index Checker Service.");
    return nullptr;
  }
  prep::indexes::IndexCorrection idc(kl.DstClient(), kl.Retryer());
  // The collection is created before the routine is added, so the service never starts without it.
  if (LabeledError err = idc.CreateIndexCorrectionCollection(ctx, kl.DstClient())) {
    return labelederror::Wrap(err, "failed to create index correction collection");
  }
  auto service = std::make_shared<prep::indexes::IndexCheckerService>(
      prep::indexes::NewIndexCheckerService(kl.SrcClient(), kl.DstClient(), kl.GetUUIDMap(), idc));
  // The routine returns null whatever happened in the service, which the assertion in
  // RunInfiniteChangeEventApplication relies on.
  group.NewRoutine("Index Checker Service", [service](const klcontext::C& c) -> LabeledError {
    service->Run(c);
    return nullptr;
  });
  ctx.Logger().Debug().Msg("Started Index Checker Service during Change Event Application.");
  return nullptr;
}

// Needed only with the older applier, whose factory gives each applier a DocConflict on the same
// destination; this service works on those conflicts. It has no error to return, and does nothing
// on other instances.
void MaybeStartDocConflictResolverService(const coordinator::record::MigrationRecord& kl,
                                          klroutinegroup::Group& group) {
  const klcontext::C& ctx = group.Ctx();
  if (!kl.GetSyncedMetaData()->IsCoordinator() || !globalFlagOn(ctx, GVF::UseOlderVersionCRUDApplier)) return;
  state::namespaces::Remap nsr;
  kl.GetSyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) { nsr = gs->NamespaceRemap; });
  // The remap tells the resolver in which destination database the applier wrote each document.
  auto service = std::make_shared<state::replay_stores::DocConflictResolverService>(
      kl.Retryer(), kl.SrcClient(), kl.DstClient(), state::replay_stores::DocConflict(kl.DstClient(), kl.Retryer()),
      kDocConflictResolverIntervalSecs, numEventApplierThreads(ctx), std::move(nsr));
  group.NewRoutine("Doc Conflict Resolver Service", [service](const klcontext::C& c) -> LabeledError {
    service->Run(c);
    return nullptr;
  });
}

// Blocks until the main group has ended and returns that group's error, or null. Errors found
// during the setup are returned at once, without the closing summary.
LabeledError RunInfiniteChangeEventApplication(const klcontext::C& parent,
                                               const coordinator::record::MigrationRecord& kl,
                                               const replay::stream::ChangeStreamFilter* filter) {
  // Checked before any group exists, so a failure here leaves nothing to stop.
  if (LabeledError err = access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(
          parent, kl.Retryer(), kl.SrcClient(), kl.DstClient())) {
    return err;
  }
  const klcontext::C ctx = parent.WithLoggerComponent("Change Event Application");
  auto mainGroup = std::make_unique<klroutinegroup::Group>(ctx, kMainGroupName);
  // Declared after the main group, so it is destroyed before the group it depends on.
  auto serviceGroup = klroutinegroup::Group::NewDependentGroup(*mainGroup, kServiceGroupName);

  // The services come before the pipelines, so where indexes are built the index correction
  // collection exists before the DDL applier handles its first event.
  if (LabeledError err = MaybeStartIndexCheckerService(kl, *serviceGroup)) return err;
  MaybeStartDocConflictResolverService(kl, *serviceGroup);

  // The main group's context is passed rather than ctx, so that the statistics thread stops when
  // the group does.
  auto [components, makeErr] = MakeAllCEAComponents(mainGroup->Ctx(), kl);
  if (makeErr) return makeErr;
  ctx.Logger().Info().Msg("Starting CRUD Change Event Application components.");
  StartCEAComponents(kl, *mainGroup, filter, components->crud);
  if (components->ddl) {
    ctx.Logger().Info().Msg("Starting DDL Change Event Application components.");
    StartCEAComponents(kl, *mainGroup, filter, *components->ddl);
  } else {
    ctx.Logger().Info().Msg("Not starting DDL Change Event Application components.");
  }
  ctx.Logger().Info().Msg("Started all Change Event Application components. Processing change events.");

  // Covers the routines of both pipelines. The services are waited for second, as their group
  // depends on this one.
  LabeledError mainErr = mainGroup->WaitWithoutLoggingSlowRoutines();
  LabeledError serviceErr = serviceGroup->Wait();
  invariant::Assert(&ctx, !serviceErr,
                    "The index checker service and the doc conflict resolver service suppress any error from them. We "
                    "always expect the error returned to be nil.");

  // A copy, so merging the DDL counts leaves the stored metadata unchanged. Either map may be
  // absent, and with both absent the summary shows an empty map and a total of 0.
  state::resumedata::EventsPerOpType received;
  kl.GetSyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
    if (rd->CRUDEventsReceivedPerOpType) received = *rd->CRUDEventsReceivedPerOpType;
    if (rd->DDLEventsReceivedPerOpType) {
      for (const auto& [op, n] : *rd->DDLEventsReceivedPerOpType) received[op] = n;
    }
  });
  uint32_t total = 0;
  for (const auto& [op, n] : received) total += n;
  // The log line is put together in steps, so success and failure share one summary and the error
  // fields appear only after a failure.
  auto line = ctx.Logger().Info();
  if (mainErr) {
    line.Err(mainErr);
    const klerror::ErrorCode code = klerror::GetErrorCode(mainErr);
    // Only this code gets the explanatory note. The note goes to the log alone; the error returned
    // to the caller stays as it was.
    if (code.Int() == 286) {
      line.Str("errorNotes",
               fmt::format("This error ({}) sometimes happens if the source cluster discards old change events that "
                           "kelvane still needs. See this document for more information: {}",
                           base::QuoteBackquote(code.String()), kChangeStreamHistoryLostDocs));
    }
  }
  line.Uint32("eventsApplied", static_cast<uint32_t>(kl.GetStats()->GetTotalEventsApplied()))
      .Any("eventsReceivedPerOpType", received)
      .Uint32("eventsReceived", total)
      .Msgf("Finished {} phase.", kPhaseName);
  // The statistics task ends with the main group's context, which both ways out of the wait have ended.
  components.reset();
  return mainErr;
}

// Takes its figures while the pipeline is running. The channel lengths are read one after another,
// so the total is close but need not match any single moment.
void logCEAMemoryUsage(const klcontext::C& ctx, const replay::pipeline::CEAMemoryLimiter& limiter,
                       const replay::pipeline::ReaderChan& readerToDispatcher,
                       const std::vector<std::shared_ptr<replay::pipeline::ProcessorChan>>& processorChs) {
  // The capacity of the first channel is read below, so an empty list has to be ruled out first.
  invariant::Assert(&ctx, !processorChs.empty(), "at least one processor channel must be provided");
  const int64_t limit = limiter.ByteLimit();
  invariant::Assert(&ctx, limit > 0, "CEA byte limit must be greater than 0, but got: {}", limit);
  const size_t capacity0 = processorChs[0]->Cap();
  size_t total = 0;
  std::string perProcessor = "[";
  for (size_t i = 0; i < processorChs.size(); ++i) {
    const size_t cap = processorChs[i]->Cap();
    // The log line gives a single capacity for all the processors, which is true only if the
    // channels are the same size.
    invariant::Assert(&ctx, cap == capacity0,
                      "processor {}'s channel capacity ({}) is not equal to all preceding processors' channel "
                      "capacity ({})",
                      i, cap, capacity0);
    const size_t len = processorChs[i]->Len();
    total += len;
    // Builds the JSON array by hand, with a comma before each entry but the first. Lengths 5 and 2
    // give [{"processorID":0,"eventsInChannel":5},{"processorID":1,"eventsInChannel":2}] and a
    // total of 7.
    perProcessor += fmt::format("{}{{\"processorID\":{},\"eventsInChannel\":{}}}", i ? "," : "", i, len);
  }
  perProcessor += "]";
  // Read once, so the byte count and the percentage in the line agree. The percentage multiplies
  // before dividing, since whole-number division would otherwise give 0 for any use below the
  // limit; 3 of 8 bytes gives 300 / 8, shown as 37%.
  const int64_t inUse = limiter.BytesInUse();
  ctx.Logger()
      .Info()
      .Dict("totalByteUsage",
            [&](logger::Event& e) {
              e.Int64("bytesInUse", inUse)
                  .Int64("byteLimit", limit)
                  .Str("byteUsagePercentage", fmt::format("{}%", inUse * 100 / limit));
            })
      .Dict("readerToDispatcherChannel",
            [&](logger::Event& e) {
              e.Uint64("channelCapacity", readerToDispatcher.Cap()).Uint64("eventsInChannel", readerToDispatcher.Len());
            })
      .Dict("dispatcherToProcessorChannels",
            [&](logger::Event& e) {
              e.Uint64("channelCapacityPerProcessor", capacity0)
                  .Uint64("totalEventsInAllChannels", total)
                  .RawJSON("eventsInChannelPerProcessor", perProcessor);
            })
      .Msg("Change event memory usage.");
}

// Logs the counts gathered since the last call and starts them again from zero. The interval is
// only printed, not measured, so the caller must pass the time that really lies between calls.
void logCRUDEventStats(const klcontext::C& ctx, replay::stats::CRUDStatsGuard& guard, base::Duration interval) {
  // The report is taken and the counts are reset within one With call, so the reset clears the
  // same counts that were just reported. Logging happens afterwards, outside the guard.
  replay::stats::GlobalCRUDStatsReport report = guard.With([](replay::stats::CRUDStats& s) {
    replay::stats::GlobalCRUDStatsReport r = s.GetReport();
    s.Reset();
    return r;
  });
  ctx.Logger()
      .Info()
      .Str("timeInterval", base::FormatDuration(interval))
      .RawJSON("recentCRUDStatistics", report.JSON())
      .Msg("Recent CRUD change event statistics.");
}

}  // namespace kelvane::coordinator::change_events

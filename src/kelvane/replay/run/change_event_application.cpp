/*
 * Builds and runs the pipelines that replay change events on the destination: one for CRUD events
 * and, on a coordinator whose flags allow it, one for definition events. In each, a reader fills a
 * queue, a dispatcher passes payloads on to per-processor queues, and every processor has its own
 * applier. Both pipelines draw on one memory limiter and on the same replay record. The run starts
 * the helper services first, then builds the components, starts their routines in the main group
 * and waits for that group before the service group. A separate thread logs the CRUD pipeline's
 * memory use and statistics until its context ends.
 */
#include "kelvane/replay/run/change_event_application.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/format.h"
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/prep/indexes/checker.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/replay/apply/create_event_handler.h"
#include "kelvane/replay/apply/crud_applier.h"
#include "kelvane/replay/apply/ddl_event_applier.h"
#include "kelvane/replay/apply/older_crud_applier.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"
#include "kelvane/state/replay_stores/conflicts.h"

namespace kelvane::replay::run {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;
using GVF = versionflags::GlobalVersionFlag;

constexpr std::string_view kMainGroupName = "change event application main routines group";
constexpr std::string_view kServiceGroupName = "change event application async service routines group";
constexpr std::string_view kPhaseName = "change event application";

// A context without version flags counts as having every flag off, which selects the current CRUD
// applier and leaves the definition-event pipeline on for a coordinator.
bool globalFlagOn(const opcontext::C& ctx, GVF f) {
  const auto& flags = ctx.VersionFlags();
  return flags && flags->IsEnabled(f);
}

// The hidden settings of the replay, held to the ranges the settings allow: a context whose settings were never
// filled (all zero) still builds a pipeline that can run.
int numEventApplierThreads(const opcontext::C& ctx) {
  // Missing, zero or negative settings give one thread. The count must stay positive, because
  // addProcessors divides the total queue capacity by it.
  const auto& h = ctx.HiddenFlags();
  return static_cast<int>(std::max<int64_t>(h ? h->NumEventApplierThreads : 0, 1));
}
int64_t ceaMaxMemoryGB(const opcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  // The lower bound of 1 keeps the byte limit from being derived from zero; logCEAMemoryUsage
  // asserts a positive limit and divides by it.
  return std::max<int64_t>(h ? h->CEAMaxMemoryGB : 0, 1);
}
base::Duration crudEventBatchFlushInterval(const opcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  base::Duration d = h ? std::chrono::duration_cast<base::Duration>(h->CRUDEventBatchFlushInterval) : base::Duration(0);
  // Zero or less is read as not set and gets the default of 100 ms instead of the lower bound. A
  // positive value is only clamped: 10 ms becomes 25 ms and 8 s becomes 5 s.
  if (d <= base::Duration(0)) return std::chrono::milliseconds(100);
  return std::clamp<base::Duration>(d, std::chrono::milliseconds(25), std::chrono::milliseconds(5000));
}
int64_t dispatcherCheckpointIntervalSecs(const opcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  // Zero would start a checkpoint routine on every tick of the timed loop without waiting: threads without bound.
  return std::max<int64_t>(h ? h->DispatcherCheckpointIntervalSecs : 0, 1);
}
int64_t transactionLifetimeLimitSeconds(const opcontext::C& ctx) {
  const auto& h = ctx.HiddenFlags();
  const int64_t v = h ? h->TransactionLifetimeLimitSeconds : 0;
  // Zero or less means not set and gives 60, while a set value is clamped: 1 becomes 2 and 10000
  // becomes 6000.
  return v <= 0 ? 60 : std::clamp<int64_t>(v, 2, 6000);
}

std::string instanceID(const ReplayRecord& rec) {
  // The fallback gives an instance without an ID a non-empty name, and the reader and the current
  // CRUD applier of that instance both get the same one.
  return rec.ID().empty() ? "coordinator" : rec.ID();
}

// An unset value counts as building indexes; only the exact word "never" turns it off. The
// definition-event applier and the index checker service both decide with this test, so they
// cannot disagree.
bool buildsIndexes(const std::optional<std::string>& buildIndexes) { return buildIndexes.value_or("") != "never"; }

// The create handler as the definition-event applier sees it.
class ddlCreateHandler final : public apply::DDLCreateHandler {
 public:
  // Takes the handler by value and keeps it, so the adapter does not depend on the lifetime of the
  // caller's object. Both overrides forward their arguments unchanged.
  explicit ddlCreateHandler(apply::CreateEventHandler h) : h_(std::move(h)) {}
  std::pair<quarnlib::uuid::UUID, LabeledError> ApplyCreateCollectionEvent(
      const opcontext::C& ctx, const pipeline::ChangeEventApplier& applier, const access::handles::DestinationDatabase& dstDB,
      const event::ParsedEvent& event) override {
    return h_.ApplyCreateCollectionEvent(ctx, applier, dstDB, event);
  }
  LabeledError ApplyCreateViewEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                    const event::ParsedEvent& event) override {
    return h_.ApplyCreateViewEvent(ctx, dstDB, event);
  }

 private:
  apply::CreateEventHandler h_;
};

// Body of the statistics thread. It shares ownership of the limiter, the queues and the guard, so
// they stay alive while it reads them even if the pipeline is released first. The first report
// comes one full interval after the start.
void periodicallyLogCRUDStats(const opcontext::C& ctx, std::shared_ptr<pipeline::CEAMemoryLimiter> limiter,
                              std::shared_ptr<pipeline::ReaderChan> readerCh,
                              std::vector<std::shared_ptr<pipeline::ProcessorChan>> processorChs,
                              std::shared_ptr<stats::CRUDStatsGuard> guard) {
  for (;;) {
    // The interval counts from the end of the logging; the context's end stops the wait at once.
    if (!base::SleepFor(ctx.Context(), kCRUDStatsLogInterval).ok()) return;
    logCEAMemoryUsage(ctx, *limiter, *readerCh, processorChs);
    // The interval logged is the nominal wait. The real span since the last reset is slightly
    // longer, as it includes the time spent logging.
    logCRUDEventStats(ctx, *guard, kCRUDStatsLogInterval);
  }
}

// What a pipeline reads of the global state and of this instance's resume data.
struct pipelineSettings {
  // Has no value when the global state holds no filter; the older CRUD applier can run only in
  // that case.
  std::optional<state::globalstate::DocumentFilter> docFilter;
  state::namespaces::Remap nsr;
  std::string srcClusterName;
  std::optional<std::string> buildIndexes;
};

// Copies the values out in a single read callback, so building the components afterwards needs no
// further access to the metadata for them and the fields come from the same read.
pipelineSettings readPipelineSettings(const ReplayRecord& rec) {
  pipelineSettings s;
  rec.SyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        if (gs->DocumentFilter.IsSome()) s.docFilter = gs->DocumentFilter.MustGet();
        s.nsr = gs->NamespaceRemap;
        s.srcClusterName = rd->DirectionMapping.Source;
        s.buildIndexes = gs->BuildIndexes;
      });
  return s;
}

// The events the pipeline's reader asks the stream for; none: every event (the older-versions applier).
const event::OpTypeSet* watchedEvents(bool forDDL, bool older) {
  // The pipeline's kind is tested before the version: the definition-event reader keeps its own
  // event set even when the older CRUD applier is in use.
  if (forDDL) return &event::DDLApplierEvents();
  if (!older) return &event::CRUDApplierEvents();
  return nullptr;
}

std::shared_ptr<stream::ChangeStreamReader> makeReader(const ReplayRecord& rec, const pipelineSettings& s,
                                                       bool forDDL, bool older,
                                                       const std::shared_ptr<pipeline::ReaderChan>& out,
                                                       const std::shared_ptr<pipeline::CEAMemoryLimiter>& limiter) {
  stream::ChangeStreamReaderConfig rc;
  rc.kelvaneID = instanceID(rec);
  rc.srcClient = rec.SrcClient();
  rc.srcClusterName = s.srcClusterName;
  rc.bufferedPayloadCh = out;
  rc.watchEvents = watchedEvents(forDDL, older);
  rc.syncedMetadata = rec.SyncedMetaData();
  // Only the CRUD reader may be set to read per shard; the definition-event reader ignores the
  // record's setting.
  rc.isPerShardCS = !forDDL && rec.PerShardChangeStreams();
  rc.forDDL = forDDL;
  rc.uuidMap = rec.UUIDMap();
  rc.retryer = rec.Retryer();
  // The same limiter object goes to this pipeline's processors and to the other pipeline, so what
  // the readers and processors account for is held against one budget.
  rc.ceaMemoryLimiter = limiter;
  return std::make_shared<stream::ChangeStreamReader>(std::move(rc));
}

std::shared_ptr<pipeline::ChangeEventApplier> makeDDLApplier(const ReplayRecord& rec, const pipelineSettings& s) {
  const retry::Retryer retryer = rec.Retryer();
  apply::DDLEventApplierConfig dc;
  dc.srcClient = rec.SrcClient();
  dc.dstClient = rec.DstClient();
  dc.uuidMap = rec.UUIDMap();
  // The applier's configuration takes the create handler through an interface, so the concrete
  // handler is wrapped in the adapter. It gets the same UUID map as the applier itself, so both
  // work on one set of collection identities.
  dc.ceh = std::make_shared<ddlCreateHandler>(
      apply::CreateEventHandler(retryer, rec.DstClient(), rec.UUIDMap(), "Change Event Applier (DDL)", true));
  dc.idc = std::make_shared<prep::indexes::IndexCorrection>(rec.DstClient(), retryer);
  dc.shouldBuildIndexesDuringCEA = buildsIndexes(s.buildIndexes);
  dc.retryer = retryer;
  dc.docFilterOpt = s.docFilter;
  dc.nsr = s.nsr;
  dc.srcTopologyCache =
      std::make_shared<access::cluster::NodeTypeCache>(access::cluster::NewSourceNodeTypeCache(rec.SrcClient()));
  return std::make_shared<apply::DDLEventApplier>(std::move(dc));
}

// This applier is given the namespace remap but no document filter. That is why a request with a
// filter is refused before a pipeline with it is built. It is also the one applier here that
// receives a DocConflict store, which ties it to the conflict resolver service.
std::shared_ptr<pipeline::ChangeEventApplier> makeOlderCRUDApplier(const ReplayRecord& rec, const pipelineSettings& s,
                                                                   int i) {
  const retry::Retryer retryer = rec.Retryer();
  return std::make_shared<apply::OlderVersionsEventApplier>(i, rec.SrcClient(), rec.DstClient(), rec.UUIDMap(),
                                                            state::replay_stores::DocConflict(rec.DstClient(), retryer),
                                                            retryer, s.nsr);
}

// Called once per processor, so each gets its own applier, with i as its thread number. Unlike the
// older applier, this one receives the document filter.
std::shared_ptr<pipeline::ChangeEventApplier> makeCRUDApplier(const opcontext::C& ctx, const ReplayRecord& rec,
                                                              const pipelineSettings& s, int i) {
  apply::Options o;
  o.ThreadNum = i;
  o.SrcClient = rec.SrcClient();
  o.DstClient = rec.DstClient();
  o.UuidMap = rec.UUIDMap();
  o.TransactionLifetimeLimitSeconds = transactionLifetimeLimitSeconds(ctx);
  o.Retryer = rec.Retryer();
  o.DocFilter = s.docFilter;
  o.Nsr = s.nsr;
  o.KelvaneID = instanceID(rec);
  return apply::NewCRUDEventApplier(ctx, std::move(o));
}

// The applier of processor i, by the pipeline's kind and the source's version.
std::shared_ptr<pipeline::ChangeEventApplier> makeApplier(const opcontext::C& ctx, const ReplayRecord& rec,
                                                          const pipelineSettings& s, bool forDDL, bool older, int i) {
  // The definition-event pipeline gets the same applier whatever the source's version; the older
  // flag matters only for CRUD.
  if (forDDL) return makeDDLApplier(rec, s);
  if (older) return makeOlderCRUDApplier(rec, s, i);
  return makeCRUDApplier(ctx, rec, s, i);
}

// The processor queues and their processors, one applier each.
void addProcessors(const opcontext::C& ctx, const ReplayRecord& rec, const pipelineSettings& s, bool older, int n,
                   const std::shared_ptr<pipeline::BarrierMap>& barriers,
                   const std::shared_ptr<pipeline::CEAMemoryLimiter>& limiter, CEAPipeline& p) {
  // The total capacity is split, so more processors do not mean more queued messages overall: a
  // total of 1000 over 3 processors would give 333 each. Should the division give 0, ProcessorChan
  // raises it to 1. Equal capacities are also what logCEAMemoryUsage asserts.
  const size_t perQueue = kDispatcherToProcessorsCapacity / static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) p.dispatcherToProcessors.push_back(std::make_shared<pipeline::ProcessorChan>(perQueue));
  const std::shared_ptr<pipeline::ProgressStats> progress = rec.Progress();
  // Processor i reads queue i, and the dispatcher later receives the same vector of queues. The
  // order must therefore stay the same in both, as the position in the vector is the processor's
  // number.
  for (int i = 0; i < n; ++i) {
    p.processors.push_back(std::make_shared<pipeline::ChangeEventProcessor>(
        progress, p.dispatcherToProcessors[static_cast<size_t>(i)], i, makeApplier(ctx, rec, s, p.forDDL, older, i),
        barriers, limiter, pipeline::kMaxCrudEventBufferSize, crudEventBatchFlushInterval(ctx)));
  }
}

// Reads the queues and the statistics guard out of p, so these must be filled in before the call;
// a queue added later would be unknown to the dispatcher, which gets its own copy of the vector.
std::shared_ptr<pipeline::ChangeStreamDispatcher> makeDispatcher(const opcontext::C& ctx, const ReplayRecord& rec,
                                                                 const CEAPipeline& p,
                                                                 const std::shared_ptr<pipeline::BarrierMap>& barriers) {
  pipeline::DispatcherConfig dc;
  dc.checkpointIntervalSec = dispatcherCheckpointIntervalSecs(ctx);
  dc.bufferedPayloadCh = p.readerToDispatcher;
  dc.processorChs = p.dispatcherToProcessors;
  dc.hashFunc = std::make_shared<event::HashFunc>();
  // The processors hold this same map. With a separate one, the dispatcher and the processors
  // could not meet at a checkpoint boundary.
  dc.checkpointBoundaryBarriers = barriers;
  dc.uuidMap = rec.UUIDMap();
  dc.syncedMetadata = rec.SyncedMetaData();
  dc.stats = rec.Progress();
  dc.client = rec.DstClient();
  dc.forDDLEvents = p.forDDL;
  dc.retryer = rec.Retryer();
  dc.crudStatsGuard = p.crudStatsGuard;
  return std::make_shared<pipeline::ChangeStreamDispatcher>(std::move(dc));
}

// Builds one pipeline from its source end to its sink, then the dispatcher in the middle. The
// order matters: the reader needs its output queue, the processors need the barriers, and the
// dispatcher needs both sets of queues and the statistics guard. Nothing is started here.
CEAPipeline makeCEAComponents(const opcontext::C& ctx, const ReplayRecord& rec, bool forDDL,
                              const std::shared_ptr<pipeline::CEAMemoryLimiter>& limiter) {
  const pipelineSettings settings = readPipelineSettings(rec);
  const bool older = globalFlagOn(ctx, GVF::UseOlderVersionCRUDApplier);
  // MakeAllCEAComponents refused a document filter before any pipeline was built.
  invariant::Assert(&ctx, forDDL || !older || !settings.docFilter.has_value(),
                    "older-version CRUD applier should not have doc filter");

  CEAPipeline p;
  p.forDDL = forDDL;
  p.readerToDispatcher = std::make_shared<pipeline::ReaderChan>(kReaderToDispatcherCapacity);
  p.reader = makeReader(rec, settings, forDDL, older, p.readerToDispatcher, limiter);
  // A fresh map for each pipeline, so the boundaries of one are not mixed up with those of the
  // other.
  auto barriers = std::make_shared<pipeline::BarrierMap>();
  // Definition events get a single processor, and so a single queue that keeps their order;
  // MakeAllCEAComponents asserts this count. CRUD events are spread over the configured number of
  // threads.
  addProcessors(ctx, rec, settings, older, forDDL ? 1 : numEventApplierThreads(ctx), barriers, limiter, p);
  // Counted per applier of the CRUD pipeline in both pipelines, as the statistics report expects.
  p.crudStatsGuard = std::make_shared<stats::CRUDStatsGuard>(numEventApplierThreads(ctx));
  p.dispatcher = makeDispatcher(ctx, rec, p, barriers);
  return p;
}

std::string pipelineKind(const CEAPipeline& p) { return p.forDDL ? "DDL" : "CRUD"; }

// Adds two routines to the group: the dispatcher, and one that runs the processors in a nested
// group. The lambdas capture shared pointers by value, so these objects stay alive while their
// routines run, even if the pipeline struct is gone.
void startDispatcherAndProcessors(routinegroup::Group& group, const CEAPipeline& pipeline) {
  auto dispatcher = pipeline.dispatcher;
  group.NewRoutine(dispatcher->String(), [dispatcher](const opcontext::C& c) { return dispatcher->Run(c); });
  const std::string name = pipelineKind(pipeline) + " Processors";
  auto processors = pipeline.processors;
  group.NewRoutine(name, [name, processors](const opcontext::C& c) -> LabeledError {
    routinegroup::Group inner(c, name);
    for (const auto& p : processors) {
      inner.NewRoutine(p->String(), [p](const opcontext::C& pc) { return p->Run(pc); });
    }
    // The processors' routine ends with the nested wait and passes its error on, so a failing
    // processor shows up as an error of the outer group.
    LabeledError err = inner.Wait();
    if (err) {
      c.Logger().Info().Err(err).Msg("Processors have stopped with an error.");
    } else {
      c.Logger().Info().Msg("All Processors have stopped.");
    }
    return err;
  });
}

}  // namespace

// The start timestamp comes from the global state and is the same for both pipelines, while the
// token and the last event time belong to the pipeline asked for. Reading them in one callback
// keeps the token and its time from the same state.
std::tuple<std::optional<Timestamp>, quarn::bson::Raw, std::optional<Timestamp>> GetChangeStreamResumeInfo(
    const ReplayRecord& rec, bool forDDL) {
  std::optional<Timestamp> startTs, lastEventTs;
  quarn::bson::Raw token;
  rec.SyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
    startTs = gs->ChangeStreamStartAtTs;
    const state::resumedata::ChangeStreamResumeInfo& info = forDDL ? rd->DDLResumeInfo : rd->CRUDResumeInfo;
    token = info.ChangeStreamResumeToken;
    lastEventTs = info.LastEventTs;
  });
  return {startTs, token, lastEventTs};
}

std::pair<std::unique_ptr<CEAComponents>, LabeledError> MakeAllCEAComponents(
    const opcontext::C& ctx, const ReplayRecord& rec) {
  // The document filter comes from the start request: a request the older applier cannot serve is refused with
  // an error rather than ending the process.
  if (globalFlagOn(ctx, GVF::UseOlderVersionCRUDApplier)) {
    bool hasDocFilter = false;
    rec.SyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
      hasDocFilter = gs->DocumentFilter.IsSome();
    });
    // Returned before anything is built, so there is nothing to undo. This check also keeps the
    // assertion in makeCEAComponents from being reached by a mere request; the labels mark the
    // error as one of user input that a retry will not cure.
    if (hasDocFilter) {
      return {nullptr, labelederror::New("older-version CRUD applier should not have doc filter",
                                         {labelederror::NonTransientError, labelederror::InvalidUserInputError})};
    }
  }
  auto out = std::make_unique<CEAComponents>();
  out->memoryLimiter = std::make_shared<pipeline::CEAMemoryLimiter>(pipeline::CEAMemoryLimiter::LimitForGB(ceaMaxMemoryGB(ctx)));
  out->crud = makeCEAComponents(ctx, rec, false, out->memoryLimiter);
  // Only the coordinator applies definition events, so the other instances replay CRUD events
  // alone. An absent ddl pipeline is a normal state that startPipelines checks for.
  if (rec.SyncedMetaData()->IsCoordinator() && !globalFlagOn(ctx, GVF::DoNotRunDDLEventApplier)) {
    out->ddl = makeCEAComponents(ctx, rec, true, out->memoryLimiter);
    invariant::Assert(&ctx, out->ddl->processors.size() == 1, "cannot have more than one DDL processor");
  } else {
    ctx.Logger().Info().Msg("Kelvane will not support DDL events.");
  }
  // Runs as a thread owned by the components, not as a routine of the main group, so waiting for
  // the group does not wait for it. It captures shared pointers rather than the components object,
  // whose ownership moves to the caller on return. The context must be one that ends with the
  // pipelines, or the thread would go on logging.
  out->statsTask = base::Thread("cea-stats", [ctx, limiter = out->memoryLimiter, ch = out->crud.readerToDispatcher,
                                              chs = out->crud.dispatcherToProcessors, guard = out->crud.crudStatsGuard] {
    periodicallyLogCRUDStats(ctx, limiter, ch, chs, guard);
  });
  return {std::move(out), nullptr};
}

void StartCEAComponents(const ReplayRecord& rec, routinegroup::Group& group,
                        const stream::ChangeStreamFilter* filter, const CEAPipeline& pipeline) {
  auto reader = pipeline.reader;
  const bool forDDL = pipeline.forDDL;
  // The reader's routine keeps plain pointers to the record and to the filter, so both must
  // outlive the group's routines. RunInfiniteChangeEventApplication meets this by waiting for the
  // group before it returns.
  const ReplayRecord* recp = &rec;
  group.NewRoutine(reader->String(), [reader, forDDL, recp, filter](const opcontext::C& c) -> LabeledError {
    quarn::bson::Raw token;
    std::optional<Timestamp> startTs;
    std::shared_ptr<state::namespaces::Filter> nsFilter;
    // The resume position is read when the routine runs, not when it is registered. The pipeline's
    // kind picks which of the two saved tokens is used; the start timestamp is common to both.
    recp->SyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
      const state::resumedata::ChangeStreamResumeInfo& info = forDDL ? rd->DDLResumeInfo : rd->CRUDResumeInfo;
      token = info.ChangeStreamResumeToken;
      startTs = gs->ChangeStreamStartAtTs;
      // Holding the shared pointer here keeps the namespace filter alive for the whole of Run,
      // which receives only the raw pointer.
      nsFilter = gs->NamespaceFilter;
    });
    std::vector<uint8_t> bytes(token.bytes().begin(), token.bytes().end());
    return reader->Run(c, filter, nsFilter.get(), startTs, quarnlib::resumetoken::ResumeToken(std::move(bytes)));
  });
  // The queues already exist, so the reader may begin before the dispatcher does; its payloads
  // wait in readerToDispatcher.
  startDispatcherAndProcessors(group, pipeline);
}

// Starts nothing that writes to readerToDispatcher, so the caller has to supply the payloads there
// itself.
void StartCEAComponentsExceptReader(routinegroup::Group& group, const CEAPipeline& pipeline) {
  startDispatcherAndProcessors(group, pipeline);
}

// Starts the service under the conditions that give the coordinator a definition-event pipeline,
// and only if indexes are to be built. Not starting it is a success, not an error.
LabeledError MaybeStartIndexCheckerService(const ReplayRecord& rec,
                                           routinegroup::Group& group) {
  const opcontext::C& ctx = group.Ctx();
  std::optional<std::string> buildIndexes;
  rec.SyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) { buildIndexes = gs->BuildIndexes; });
  if (!rec.SyncedMetaData()->IsCoordinator() || globalFlagOn(ctx, GVF::DoNotRunDDLEventApplier) ||
      !buildsIndexes(buildIndexes)) {
    ctx.Logger().Info().Msg("Not starting the Index Checker Service.");
    return nullptr;
  }
  prep::indexes::IndexCorrection idc(rec.DstClient(), rec.Retryer());
  // Done here and not inside the routine, so the collection exists before the service starts and a
  // failure reaches the caller, which then stops before building the pipelines.
  if (LabeledError err = idc.CreateIndexCorrectionCollection(ctx, rec.DstClient())) {
    return labelederror::Wrap(err, "failed to create index correction collection");
  }
  auto service = std::make_shared<prep::indexes::IndexCheckerService>(
      prep::indexes::NewIndexCheckerService(rec.SrcClient(), rec.DstClient(), rec.UUIDMap(), idc));
  // The routine returns no error whatever happens in Run; the caller of the service group asserts
  // exactly that.
  group.NewRoutine("Index Checker Service", [service](const opcontext::C& c) -> LabeledError {
    service->Run(c);
    return nullptr;
  });
  ctx.Logger().Debug().Msg("Started Index Checker Service during Change Event Application.");
  return nullptr;
}

void MaybeStartDocConflictResolverService(const ReplayRecord& rec,
                                          routinegroup::Group& group) {
  const opcontext::C& ctx = group.Ctx();
  // Conflicts concern only the older CRUD applier, the one built with a DocConflict store. The
  // service below is given the same thread count that numbers those appliers, so for 4 threads it
  // matches appliers 0 to 3.
  if (!rec.SyncedMetaData()->IsCoordinator() || !globalFlagOn(ctx, GVF::UseOlderVersionCRUDApplier)) return;
  state::namespaces::Remap nsr;
  rec.SyncedMetaData()->CallWithReadData(
      [&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) { nsr = gs->NamespaceRemap; });
  // The remap tells the resolver in which destination database the applier wrote each document.
  auto service = std::make_shared<state::replay_stores::DocConflictResolverService>(
      rec.Retryer(), rec.SrcClient(), rec.DstClient(), state::replay_stores::DocConflict(rec.DstClient(), rec.Retryer()),
      kDocConflictResolverIntervalSecs, numEventApplierThreads(ctx), std::move(nsr));
  group.NewRoutine("Doc Conflict Resolver Service", [service](const opcontext::C& c) -> LabeledError {
    service->Run(c);
    return nullptr;
  });
}

namespace {

// Both pipelines as routines of the main group.
void startPipelines(const opcontext::C& ctx, const ReplayRecord& rec, routinegroup::Group& group,
                    const stream::ChangeStreamFilter* filter, const CEAComponents& components) {
  ctx.Logger().Info().Msg("Starting CRUD Change Event Application components.");
  // Both pipelines go into the same group, so an error from either one comes out of the same wait.
  StartCEAComponents(rec, group, filter, components.crud);
  if (components.ddl) {
    ctx.Logger().Info().Msg("Starting DDL Change Event Application components.");
    StartCEAComponents(rec, group, filter, *components.ddl);
  } else {
    ctx.Logger().Info().Msg("Not starting DDL Change Event Application components.");
  }
  ctx.Logger().Info().Msg("Started all Change Event Application components. Processing change events.");
}

// The phase's closing line: what was applied and received, and the notes of a lost change stream history.
void logFinished(const opcontext::C& ctx, const ReplayRecord& rec, const LabeledError& mainErr) {
  state::resumedata::EventsPerOpType received;
  rec.SyncedMetaData()->CallWithReadData([&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState*) {
    if (rd->CRUDEventsReceivedPerOpType) received = *rd->CRUDEventsReceivedPerOpType;
    if (rd->DDLEventsReceivedPerOpType) {
      // Assigned, not added. With the older applier the CRUD reader asks for every event, so a
      // type can appear in both maps: 5 creates in each give 5 here, where a sum would give 10.
      // For a type found in both, the definition-event count wins.
      for (const auto& [op, n] : *rd->DDLEventsReceivedPerOpType) received[op] = n;
    }
  });
  // Unsigned 32-bit, like the applied count logged beside it, so going past the maximum wraps
  // around instead of failing.
  uint32_t total = 0;
  for (const auto& [op, n] : received) total += n;
  auto line = ctx.Logger().Info();
  if (mainErr) {
    line.Err(mainErr);
    const errors::ErrorCode code = errors::GetErrorCode(mainErr);
    // Only this code gets the explanatory note; other errors are logged without it. The phase's
    // closing line is written in either case.
    if (code.Int() == 286) {
      line.Str("errorNotes",
               fmt::format("This error ({}) sometimes happens if the source cluster discards old change events that "
                           "kelvane still needs. See this document for more information: {}",
                           base::QuoteBackquote(code.String()), kChangeStreamHistoryLostDocs));
    }
  }
  line.Uint32("eventsApplied", static_cast<uint32_t>(rec.TotalEventsApplied()))
      .Any("eventsReceivedPerOpType", received)
      .Uint32("eventsReceived", total)
      .Msgf("Finished {} phase.", kPhaseName);
}

}  // namespace

LabeledError RunInfiniteChangeEventApplication(const opcontext::C& parent,
                                               const ReplayRecord& rec,
                                               const stream::ChangeStreamFilter* filter) {
  // Comes before the groups are created, so a failure here leaves no routine to stop.
  if (LabeledError err = access::sharding::EnsureAllBalancersAreOffIfClustersAreSharded(
          parent, rec.Retryer(), rec.SrcClient(), rec.DstClient())) {
    return err;
  }
  const opcontext::C ctx = parent.WithLoggerComponent("Change Event Application");
  auto mainGroup = std::make_unique<routinegroup::Group>(ctx, kMainGroupName);
  // Declared after the main group and therefore destroyed before it, on the early returns below as
  // well. Keep this order, since the service group is made from the main one.
  auto serviceGroup = routinegroup::Group::NewDependentGroup(*mainGroup, kServiceGroupName);

  // Precedes the pipelines because it creates the index correction collection before it returns,
  // so the collection is there by the time definition events are applied.
  if (LabeledError err = MaybeStartIndexCheckerService(rec, *serviceGroup)) return err;
  MaybeStartDocConflictResolverService(rec, *serviceGroup);

  // Built with the main group's context, not ctx: the statistics thread stops only when the
  // context it was given ends, and resetting the components further down relies on that.
  auto [components, makeErr] = MakeAllCEAComponents(mainGroup->Ctx(), rec);
  if (makeErr) return makeErr;
  startPipelines(ctx, rec, *mainGroup, filter, *components);

  LabeledError mainErr = mainGroup->WaitWithoutLoggingSlowRoutines();
  LabeledError serviceErr = serviceGroup->Wait();
  // Both service routines return no error by construction, so an error here would mean that one of
  // them was changed to report failures this function does not pass on.
  invariant::Assert(&ctx, !serviceErr,
                    "The index checker service and the doc conflict resolver service suppress any error from them. We "
                    "always expect the error returned to be nil.");

  logFinished(ctx, rec, mainErr);
  // The statistics task ends with the main group's context, which both ways out of the wait have ended.
  components.reset();
  return mainErr;
}

void logCEAMemoryUsage(const opcontext::C& ctx, const pipeline::CEAMemoryLimiter& limiter,
                       const pipeline::ReaderChan& readerToDispatcher,
                       const std::vector<std::shared_ptr<pipeline::ProcessorChan>>& processorChs) {
  // The capacity of the first queue is read below as the reference for the others, so an empty
  // list has to be ruled out first.
  invariant::Assert(&ctx, !processorChs.empty(), "at least one processor channel must be provided");
  const int64_t limit = limiter.ByteLimit();
  invariant::Assert(&ctx, limit > 0, "CEA byte limit must be greater than 0, but got: {}", limit);
  const size_t capacity0 = processorChs[0]->Cap();
  size_t total = 0;
  std::string perProcessor = "[";
  for (size_t i = 0; i < processorChs.size(); ++i) {
    const size_t cap = processorChs[i]->Cap();
    invariant::Assert(&ctx, cap == capacity0,
                      "processor {}'s channel capacity ({}) is not equal to all preceding processors' channel "
                      "capacity ({})",
                      i, cap, capacity0);
    // Each length is read under that queue's own lock, so the figures are taken one after another
    // and are not a snapshot of a single moment. Using the same value for the sum and the list
    // keeps the two consistent with each other.
    const size_t len = processorChs[i]->Len();
    total += len;
    // Builds the JSON array as text, with a comma before each entry but the first. Two queues
    // holding 3 and 0 events give
    // [{"processorID":0,"eventsInChannel":3},{"processorID":1,"eventsInChannel":0}].
    perProcessor += fmt::format("{}{{\"processorID\":{},\"eventsInChannel\":{}}}", i ? "," : "", i, len);
  }
  perProcessor += "]";
  const int64_t inUse = limiter.BytesInUse();
  ctx.Logger()
      .Info()
      .Dict("totalByteUsage",
            [&](logger::Event& e) {
              // The percentage multiplies before it divides, as integer division the other way
              // round would give 0 for anything below the limit. It rounds down: 199 bytes of 200
              // show as 99%. The assertion above rules out a zero divisor.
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

void logCRUDEventStats(const opcontext::C& ctx, stats::CRUDStatsGuard& guard, base::Duration interval) {
  // Reads and resets the counters within one guarded call, so an event is not lost between the two
  // steps and each report covers only the time since the last one. The report is returned by value
  // and formatted outside the guard, which keeps the guarded part short.
  stats::GlobalCRUDStatsReport report = guard.With([](stats::CRUDStats& s) {
    stats::GlobalCRUDStatsReport r = s.GetReport();
    s.Reset();
    return r;
  });
  ctx.Logger()
      .Info()
      .Str("timeInterval", base::FormatDuration(interval))
      .RawJSON("recentCRUDStatistics", report.JSON())
      .Msg("Recent CRUD change event statistics.");
}

}  // namespace kelvane::replay::run

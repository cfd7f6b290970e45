/*
 * Moves change events from the reader's channel to a set of processor queues and records how far
 * the stream has been applied. One core loop routes each event, hands it over and then notes its
 * position, while a timed loop checkpoints alongside. A checkpoint copies the last noted position,
 * sends a flush message down every processor queue, waits on a shared barrier until all processors
 * have passed it, and only then persists the position with the event counts. The stored position
 * may therefore trail what has been applied but must not run ahead of it. Processor channels are
 * closed once both loops have ended.
 */
#include "kelvane/replay/pipeline/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/scope_exit.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/util/timestamp_text.h"
#include "kelvane/replay/event/errors.h"
#include "quarnlib/qbson/qbson.h"

namespace kelvane::replay::pipeline {

namespace {

// A field the record lacks is read (by the statistics too) through a view of the event's bytes: a lookup on the
// event itself would take and drop a reference to the event's storage, a count the processor shares.
quarn::bson::Raw rawView(const pipeline::DispatchEvent& msg) { return quarn::bson::Raw::View(msg.Event.bytes()); }

// The result is a format string, not finished text: doCheckpoint fills its single placeholder with
// the "is doing a ... checkpoint" phrase through fmt::runtime. A new case must keep exactly that
// one placeholder, since the compiler does not check it.
std::string_view checkpointMessage(dispatcherCheckpointType kind) {
  switch (kind) {
    case dispatcherCheckpointType::finalUponExit:
      return "{} due to the buffered channel being closed by the Change Stream Reader. Will exit after all "
             "dispatched events are applied.";
    case dispatcherCheckpointType::periodicBackground:
      return "{}.";
    case dispatcherCheckpointType::exclusiveEventForeground:
      return "{} following an exclusive change event.";
    case dispatcherCheckpointType::changeStreamReaderRequest:
      return "{} following an Oplog Rollover Resilience cycle.";
  }
  return "";
}

}  // namespace

std::string_view String(dispatcherCheckpointType t) {
  switch (t) {
    case dispatcherCheckpointType::finalUponExit:
      return "finalUponExit";
    case dispatcherCheckpointType::periodicBackground:
      return "periodicBackground";
    case dispatcherCheckpointType::exclusiveEventForeground:
      return "exclusiveEventForeground";
    case dispatcherCheckpointType::changeStreamReaderRequest:
      return "changeStreamReaderRequest";
  }
  return "";
}

// Members are initialised in the order the class declares them, so cfg_ has to be declared ahead
// of numProcessors_ and unannounced_, which read the channel list from cfg_ after the argument was
// moved into it.
ChangeStreamDispatcher::ChangeStreamDispatcher(DispatcherConfig cfg)
    : cfg_(std::move(cfg)),
      numProcessors_(static_cast<uint32_t>(cfg_.processorChs.size())),
      unannounced_(cfg_.processorChs.size(), 0) {}

std::string ChangeStreamDispatcher::String() const {
  return cfg_.forDDLEvents ? "Change Stream Dispatcher (DDL)" : "Change Stream Dispatcher (CRUD)";
}

// Blocks until the core loop and the checkpoint loop have both ended, and returns the group's
// error. The processors are told to shut down on failure as well as on success.
labelederror::LabeledError ChangeStreamDispatcher::Run(const opcontext::C& ctx) {
  ctx.Logger().Info().Msgf("{} starting to run.", String());
  labelederror::LabeledError err;
  {
    routinegroup::Group group(ctx, String());
    // Derived from the background context, not from ctx, so it is a separate stop signal: the core
    // can end the periodic loop after a normal finish without cancelling work that still runs
    // under ctx.
    base::CancelableContext done = base::WithCancel(base::Context::Background());
    group.NewRoutine("Background Checkpoint Runner", [this, done](const opcontext::C& c) {
      return runBackgroundDoCheckpoint(c, done.ctx);
    });
    group.NewRoutine("Dispatcher Core", [this, done](const opcontext::C& c) { return runCore(c, done.cancel); });
    err = group.Wait();
    // The core cancels this itself only when it ends normally; the call here covers the paths
    // where it returned an error.
    done.cancel();
  }
  // Must come after Wait: both loops send into these channels, and closing them earlier would pull
  // the channels away from a running sender.
  signalProcessorsToShutDown(ctx);
  return err;
}

void ChangeStreamDispatcher::signalProcessorsToShutDown(const opcontext::C& ctx) {
  ctx.Logger().Debug().Msgf("{} is signaling processors to shutdown.", String());
  for (const auto& ch : cfg_.processorChs) ch->Close();
}

labelederror::LabeledError ChangeStreamDispatcher::runBackgroundDoCheckpoint(const opcontext::C& ctx,
                                                                            const base::Context& done) {
  ctx.Logger().Info().Msgf("{} will do a {} checkpoint every {} seconds.", String(),
                           base::QuoteBackquote("periodicBackground"), cfg_.checkpointIntervalSec);
  // The loop's own group is passed on as the background group, so a tick only sends the flush
  // messages and leaves the wait for the processors to a separate routine. A slow processor then
  // does not hold up the loop while it waits on the barrier.
  return routinegroup::RunTimedLoop(
      ctx, done, fmt::format("{} periodic checkpoint", base::QuoteBackquote(String())),
      std::chrono::seconds(cfg_.checkpointIntervalSec), [this](const opcontext::C& c, routinegroup::Group& g) {
        return doCheckpoint(c, &g, dispatcherCheckpointType::periodicBackground);
      });
}

// Returns null only when the reader closed its channel and the final checkpoint succeeded. Any
// other failed receive, a failed dispatch or a failed foreground checkpoint ends the loop with an
// error.
labelederror::LabeledError ChangeStreamDispatcher::runCore(const opcontext::C& ctx, const base::CancelFunc& closeDone) {
  for (;;) {
    // Messages already queued are taken without registering a wait on the context.
    base::Result<pipeline::ReaderToDispatcher> r = takeReaderMessage(ctx);
    if (!r.ok()) {
      if (!base::Is(r.error(), base::ChanClosed())) {
        ctx.Logger().Debug().HandledError(ctx.Err()).Msgf("{} exiting.", String());
        // A cancelled context takes precedence over the channel's own error, so the caller sees
        // the cancellation cause when there is one.
        return labelederror::NewFromError(ctx.Err() ? ctx.Err() : r.error());
      }
      // Passing no group makes this wait in place: the core must not report success while
      // handed-over events are still unapplied or their position is unstored.
      if (auto err = doCheckpoint(ctx, nullptr, dispatcherCheckpointType::finalUponExit)) {
        return labelederror::Wrapf(err,
                                   "{} failed to wait for processors to finish applying all dispatched events after "
                                   "buffered channel being closed",
                                   String());
      }
      ctx.Logger().Debug().Msgf("{} finished waiting for all dispatched events to be applied. Exiting.", String());
      // Without this the periodic loop would keep ticking after a normal finish, and the Wait in
      // Run would not return.
      closeDone();
      return nullptr;
    }
    pipeline::ReaderToDispatcher msg = std::move(r).value();
    if (auto* ev = std::get_if<pipeline::DispatchEvent>(&msg)) {
      // Checked before the call: its arguments (the name, a string) would cost an allocation per event.
      if (ev->Event.empty()) {
        invariant::Assert(&ctx, false, "{} cannot receive a nil event for a '{}' payload", String(), ev->Action);
      }
      if (auto err = dispatchChangeEvent(ctx, std::move(*ev))) return err;
    } else if (auto* upd = std::get_if<pipeline::UpdateResumeInfo>(&msg)) {
      // doCheckpoint asserts the same two things about whatever position was stored last. Checking
      // them on arrival ties a bad message to its action instead of to some later checkpoint.
      invariant::Assert(&ctx, !upd->ResumeToken.empty(), "{} cannot receive a nil resume token for a '{}' payload",
                        String(), upd->Action);
      invariant::Assert(&ctx, upd->ResumeTokenTs.has_value(),
                        "{} cannot receive a nil resume token timestamp for a '{}' payload", String(), upd->Action);
      // Recorded as Exclusive although no event was handed over, so the next event of either kind
      // first takes a foreground checkpoint, which stores this position.
      setLastSeen(event::Type::Exclusive, upd->ResumeToken.storage(), upd->ResumeToken.bytes(), upd->ResumeTokenTs);
    } else {
      // Remaining message kinds ask for a checkpoint. It runs in the foreground, so no further
      // reader message is taken until everything dispatched so far is applied.
      if (auto err = doCheckpoint(ctx, nullptr, dispatcherCheckpointType::changeStreamReaderRequest)) {
        return labelederror::Wrapf(err,
                                   "{} failed to wait for processors to finish applying all dispatched events after "
                                   "request from change stream reader",
                                   String());
      }
      ctx.Logger().Debug().Msgf("{} finished waiting for all dispatched events to be applied.", String());
    }
  }
}

// Tries the queue first and blocks only when it is empty. The wake-up has to precede the blocking
// receive: events queued without one could otherwise sit beside a sleeping processor until the
// reader sends something else.
base::Result<pipeline::ReaderToDispatcher> ChangeStreamDispatcher::takeReaderMessage(const opcontext::C& ctx) {
  if (auto ready = cfg_.bufferedPayloadCh->TryRecv()) return std::move(*ready);
  // Nothing more to hand over for now: the processors get what they were not yet woken for.
  wakeProcessors();
  return cfg_.bufferedPayloadCh->Recv(ctx.Context());
}

// Stores the position the next checkpoint will use. A missing storage means the token lies in the
// storage already kept, so that reference stays as it is; passing a token from any other storage
// without its reference would leave the view dangling.
void ChangeStreamDispatcher::setLastSeen(event::Type kind, std::optional<quarn::bson::Storage> storage,
                                         quarn::bson::ByteView token, std::optional<event::Timestamp> ts) {
  // These three fields are used by the core loop alone and need no lock. lastSeenPl_ below is also
  // read by the periodic checkpoint, hence the mutex.
  lastSeenKind_ = kind;
  haveLastSeen_ = true;
  if (storage) lastSeenStorage_ = storage->get();
  base::MutexLock lock(payloadMu_);
  // Numbers start at 1 because 0 stands for "nothing stored yet" in doCheckpoint. Storage, token
  // and timestamp change under one lock, so a checkpoint cannot copy a token paired with another
  // event's storage.
  lastSeenPl_.seq = ++nextSeq_;
  lastSeenPl_.eventType = kind;
  if (storage) lastSeenPl_.tokenStorage = std::move(*storage);
  lastSeenPl_.tokenBytes = token;
  lastSeenPl_.resumeTokenTs = ts;
}

// The order of steps matters: validate, checkpoint around an exclusive event, route, copy what is
// needed later, hand over, count, record the position. Validation comes first so that a rejected
// rename is refused before anything is flushed or queued for it.
labelederror::LabeledError ChangeStreamDispatcher::dispatchChangeEvent(const opcontext::C& ctx,
                                                                      pipeline::DispatchEvent msg) {
  // Routing, statistics and checkpoint read the fields they need from the reader's record; an event that did
  // not decode takes the field-by-field way, which reports it.
  const base::Result<std::string_view> opType = msg.OperationType();
  if (!opType.ok()) {
    return labelederror::NewFromErrorWithMsgf(opType.error(), "failed to parse optype out of change event ({})",
                                              msg.Event.String());
  }
  if (auto err = validateRenameWithNamespaceFilter(ctx, rawView(msg), *opType)) return err;
  // Whatever is not a CRUD operation counts as exclusive, including operation types this code does
  // not know by name.
  const event::Type kind = event::CRUDEvents().Contains(*opType) ? event::Type::Grouped : event::Type::Exclusive;
  if (auto err = checkpointAroundExclusiveEvent(ctx, kind)) return err;
  const auto [processor, routeErr] = routeEvent(ctx, msg, kind);
  if (routeErr) return routeErr;
  // Read before the event moves on to its processor, which may apply and drop it at once.
  const std::string op(*opType);
  eventPosition pos = positionOf(msg);
  // The event is handed over before it is recorded as the last one seen, so that a checkpoint taken in
  // between never records an event its processor has not received.
  if (auto err = handOverEvent(ctx, processor, pipeline::ApplyEvent(std::move(msg)))) return err;
  // The CRUD dispatcher leaves exclusive events out of its counts, while the DDL dispatcher counts
  // everything it hands over. A "rename", for example, is counted only when forDDLEvents is set.
  if (cfg_.forDDLEvents || kind == event::Type::Grouped) recordEvent(op);
  if (!pos.ts.ok()) {
    return labelederror::NewFromErrorWithMsgf(pos.ts.error(), "{} failed to get change event cluster time", String());
  }
  setLastSeen(kind, std::move(pos.newStorage), pos.token, *pos.ts);
  return nullptr;
}

// The test looks at both sides of an exclusive event. For the sequence insert, drop, insert, the
// drop triggers one checkpoint because of its own kind, and the second insert triggers another
// because the last recorded kind is Exclusive; a third insert would trigger none.
labelederror::LabeledError ChangeStreamDispatcher::checkpointAroundExclusiveEvent(const opcontext::C& ctx,
                                                                                  event::Type kind) {
  // An exclusive event runs alone: what came before it is applied first, and it is applied before what follows.
  if (kind != event::Type::Exclusive && !(haveLastSeen_ && lastSeenKind_ == event::Type::Exclusive)) return nullptr;
  if (auto err = doCheckpoint(ctx, nullptr, dispatcherCheckpointType::exclusiveEventForeground)) {
    return labelederror::Wrapf(err, "{} failed to wait for processors to finish current events after trying to do "
                                    "checkpoint",
                               String());
  }
  return nullptr;
}

// Exclusive events go to processor 0. The choice does not affect ordering, because the checkpoint
// before them has drained the queues and the next event waits for another one. They are logged
// instead of being counted in the CRUD statistics.
std::pair<uint32_t, labelederror::LabeledError> ChangeStreamDispatcher::routeEvent(const opcontext::C& ctx,
                                                                                   const pipeline::DispatchEvent& msg,
                                                                                   event::Type kind) {
  if (kind != event::Type::Grouped) {
    logExclusiveEvent(ctx, msg.Event);
    return {0, nullptr};
  }
  const uint32_t processor = processorOf(ctx, msg);
  return {processor, countInStatistics(msg, processor)};
}

// Events that must keep their order have to land in the same queue. For an ordinary collection
// that means events of the same document, so different documents can be applied in parallel. A
// capped collection keeps insertion order across documents, so all its events share one processor.
uint32_t ChangeStreamDispatcher::processorOf(const opcontext::C& ctx, const pipeline::DispatchEvent& msg) const {
  const event::ParsedEvent* parsed = msg.Decoded.get();
  const bool capped = parsed && parsed->CollUUID ? isCappedCollection(ctx, *parsed->CollUUID)
                                                 : isCappedCollectionEvent(ctx, rawView(msg));
  if (capped) return cfg_.hashFunc->CollectionHash(msg, numProcessors_);
  // The key found while decoding saves extracting it again. Both hash calls must give one document
  // the same processor, or its events could be applied out of order.
  if (parsed && !parsed->DispatcherKey.Value.empty()) {
    return cfg_.hashFunc->DocumentHashOfKey(msg, parsed->DispatcherKey.Value, numProcessors_);
  }
  return cfg_.hashFunc->DocumentHash(ctx, msg, numProcessors_);
}

// Does nothing without a statistics guard. An event that was not decoded is counted from its raw
// bytes, which can fail; that failure stops the dispatch before the event is handed over.
labelederror::LabeledError ChangeStreamDispatcher::countInStatistics(const pipeline::DispatchEvent& msg,
                                                                     uint32_t processor) {
  if (!cfg_.crudStatsGuard) return nullptr;
  auto err = cfg_.crudStatsGuard->With([&](stats::CRUDStats& s) -> labelederror::LabeledError {
    const event::ParsedEvent* parsed = msg.Decoded.get();
    if (!parsed) return s.AddRawEvent(static_cast<int>(processor), rawView(msg), msg.CollectionUUID);
    s.AddParsedEvent(static_cast<int>(processor), *parsed, msg.CollectionUUID);
    return nullptr;
  });
  if (err) {
    return labelederror::NewFromErrorWithMsgf(err, "failed to add event ({}) to kelvane statistics",
                                              msg.Event.String());
  }
  return nullptr;
}

// Logging trouble is never returned to the caller. If the JSON conversion fails the line is
// written without the event, and if only the UUID rewrite fails it carries the unmodified JSON.
// The level check comes first to spare the conversion when the line would be dropped.
void ChangeStreamDispatcher::logExclusiveEvent(const opcontext::C& ctx, const quarn::bson::Raw& event) const {
  auto logLine = ctx.Logger().Info();
  if (!logLine.Enabled()) return;
  auto json = quarnlib::qbson::BSONToShortRawJSON(event);
  if (!json.ok()) {
    ctx.Logger().Warn().Err(json.error()).Msg(
        "Failed to marshal the dispatched event to JSON for logging purposes. This will not affect sync "
        "functionality but indicates a problem that should be investigated.");
  } else {
    auto [fixed, fixErr] = quarnlib::qbson::FixUUIDsInExtJSON(*json);
    if (fixErr) {
      ctx.Logger().Warn().Err(fixErr).Msg(
          "Failed to reformat base64 UUID as standard while logging event. This indicates either a problem with "
          "the reformatting logic or a much more serious issue elsewhere.");
      logLine.RawJSON("event", *json);
    } else {
      logLine.RawJSON("event", fixed);
    }
  }
  logLine.Msgf("{} received a DDL event. It will be processed on its own.", String());
}

// Collects the resume token, which is the event's _id, and the cluster time while the event is
// still owned here. A cluster time that cannot be read is passed back in pos.ts for the caller to
// report.
ChangeStreamDispatcher::eventPosition ChangeStreamDispatcher::positionOf(const pipeline::DispatchEvent& msg) const {
  // The token is a view into the event's bytes; a reference to the storage that holds them is taken unless it is
  // the storage the last token kept.
  eventPosition pos;
  if (const event::ParsedEvent* parsed = msg.Decoded.get(); parsed && parsed->ClusterTime) {
    pos.token = parsed->ID.bytes();
    pos.ts = *parsed->ClusterTime;
  } else {
    const quarn::bson::Raw view = rawView(msg);
    if (auto id = view.LookupErr("_id"); id.ok()) {
      if (auto doc = id->DocumentOK()) pos.token = doc->bytes();
    }
    pos.ts = event::GetClusterTime(view);
  }
  // Comparing addresses is enough because lastSeenPl_ holds a reference to the last storage, so
  // its address cannot be reused for another one meanwhile. Events sharing a storage thus cost one
  // reference between them. Without a cluster time no position gets recorded, so no reference is
  // taken.
  if (pos.ts.ok() && msg.Event.storage().get() != lastSeenStorage_) pos.newStorage = msg.Event.storage();
  return pos;
}

// Accepts a rename when both namespaces are migrated or neither is, and refuses the two mixed
// cases with a non-transient error. With no filter set, the two flags are not even read.
labelederror::LabeledError ChangeStreamDispatcher::validateRenameWithNamespaceFilter(const opcontext::C&,
                                                                                    const quarn::bson::Raw& event,
                                                                                    std::string_view opType) const {
  // Only a rename can cross the filter, so the metadata lock is taken for renames alone.
  if (opType != "rename") return nullptr;
  bool hasFilter = false;
  // Only a flag leaves the callback, so the event is examined after the metadata lock has been
  // released.
  cfg_.syncedMetadata->CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    hasFilter = gs != nullptr && gs->NamespaceFilter != nullptr;
  });
  if (!hasFilter) return nullptr;
  auto original = event::getBoolValue(event, {"isOriginalNamespaceMigrated"});
  if (!original.ok()) {
    return labelederror::NewFromErrorWithMsgf(original.error(), "{} failed to process rename for filtered sync", String());
  }
  auto target = event::getBoolValue(event, {"isTargetNamespaceMigrated"});
  if (!target.ok()) {
    return labelederror::NewFromErrorWithMsgf(target.error(), "{} failed to process rename for filtered sync", String());
  }
  // These names serve the error messages only; one that cannot be read becomes empty and does not
  // change the decision.
  const std::string db(event::getStringValue(event, {"ns", "db"}).value_or(std::string_view()));
  const std::string coll(event::GetOriginalCollectionNameForRename(event).value_or(std::string_view()));
  const std::string toColl(
      event::getStringValue(event, {"operationDescription", "to", "coll"}).value_or(std::string_view()));
  if (*original && !*target) {
    return labelederror::NewFromErrorWithMsgf(
               base::MakeError<event::NsFilterRenamingOutOfFilterError>(),
               "cannot process rename because of the specified namespace filter; original namespace {}.{} would be "
               "migrated but target namespace {}.{} would not be migrated",
               db, coll, db, toColl)
        .WithLabels({labelederror::UnsupportedOperationOnSourceError, labelederror::NonTransientError});
  }
  if (!*original && *target) {
    return labelederror::NewFromErrorWithMsgf(
               base::MakeError<event::NsFilterRenamingIntoFilterError>(),
               "cannot process rename because of the specified namespace filter; original namespace {}.{} would not be "
               "migrated but target namespace {}.{} would be migrated",
               db, coll, db, toColl)
        .WithLabels({labelederror::UnsupportedOperationOnSourceError, labelederror::NonTransientError});
  }
  return nullptr;
}

// Finds the collection's UUID in the event or, failing that, through its namespace. If the UUID
// cannot be determined the answer is false, and the event is routed by document.
bool ChangeStreamDispatcher::isCappedCollectionEvent(const opcontext::C& ctx, const quarn::bson::Raw& event) const {
  if (!cfg_.uuidMap) return false;
  quarnlib::uuid::UUID uuid;
  auto v = event.LookupErr("collectionUUID");
  if (v.ok()) {
    if (!uuid.UnmarshalBSONValue(v->Type, v->Value).ok()) return false;
  } else {
    // Events of sources older than 6.0 carry no UUID: the map knows it by namespace.
    auto db = event::getStringValue(event, {"ns", "db"});
    auto coll = event::getStringValue(event, {"ns", "coll"});
    if (!db.ok() || !coll.ok()) return false;
    state::resumedata::collmetadata::Namespace ns;
    ns.DB = std::string(*db);
    ns.Coll = std::string(*coll);
    auto [found, err] = cfg_.uuidMap->GetSrcUUIDFromNamespace(ctx, ns);
    if (err) return false;
    uuid = found;
  }
  return isCappedCollection(ctx, uuid);
}

// Looks at the cached entry only. A collection without one is treated as not capped.
bool ChangeStreamDispatcher::isCappedCollection(const opcontext::C& ctx, const quarnlib::uuid::UUID& uuid) const {
  if (!cfg_.uuidMap) return false;
  std::shared_ptr<const state::globalstate::UUIDEntry> entry = cfg_.uuidMap->GetCachedEntry(ctx, uuid);
  return entry != nullptr && entry->CappedSpec != nullptr;
}

// Runs for nearly every event, so the types in kCountedCRUDTypes have atomic counters and skip the
// mutex. Relaxed order is enough because no other data is published through these counts. Other
// types go to the map under countsMu_.
void ChangeStreamDispatcher::recordEvent(std::string_view opType) {
  for (size_t i = 0; i < kCountedCRUDTypes.size(); ++i) {
    if (kCountedCRUDTypes[i] == opType) {
      unpersistedCRUDCounts_[i].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  base::MutexLock lock(countsMu_);
  auto it = unpersistedEventsPerOpType_.find(std::string(opType));
  if (it == unpersistedEventsPerOpType_.end()) it = unpersistedEventsPerOpType_.emplace(std::string(opType), 0).first;
  ++it->second;
}

// Merges both kinds of counter into one snapshot and resets nothing; forgetPersistedCounts
// subtracts the snapshot once it is stored. Zero counters are left out.
pipeline::EventsPerOpType ChangeStreamDispatcher::unpersistedCounts() {
  pipeline::EventsPerOpType out;
  {
    base::MutexLock lock(countsMu_);
    out = unpersistedEventsPerOpType_;
  }
  for (size_t i = 0; i < kCountedCRUDTypes.size(); ++i) {
    if (uint32_t n = unpersistedCRUDCounts_[i].load(std::memory_order_relaxed); n != 0) {
      out[std::string(kCountedCRUDTypes[i])] += n;
    }
  }
  return out;
}

// Subtracts instead of clearing, because the core keeps counting while the snapshot is being
// written. With 7 inserts in the snapshot and 2 more arriving during the write, the counter goes
// from 9 to 2 and those 2 go into the next checkpoint.
void ChangeStreamDispatcher::forgetPersistedCounts(const pipeline::EventsPerOpType& persisted) {
  base::MutexLock lock(countsMu_);
  for (const auto& [op, n] : persisted) {
    auto crud = std::find(kCountedCRUDTypes.begin(), kCountedCRUDTypes.end(), op);
    if (crud != kCountedCRUDTypes.end()) {
      unpersistedCRUDCounts_[static_cast<size_t>(crud - kCountedCRUDTypes.begin())].fetch_sub(n, std::memory_order_relaxed);
      continue;
    }
    auto it = unpersistedEventsPerOpType_.find(op);
    if (it == unpersistedEventsPerOpType_.end()) continue;
    it->second -= n;
    // A type with nothing pending is dropped, so later snapshots do not carry zero entries for it.
    if (it->second == 0) unpersistedEventsPerOpType_.erase(it);
  }
}

// With no background group the call returns only after the position is persisted or found to be
// persisted already. With a group it returns once the flush messages are queued, and a routine in
// that group does the waiting and persisting.
labelederror::LabeledError ChangeStreamDispatcher::doCheckpoint(const opcontext::C& ctx,
                                                               routinegroup::Group* background,
                                                               dispatcherCheckpointType kind) {
  const std::string doing = fmt::format("{} is doing a {} checkpoint", String(), base::QuoteBackquote(pipeline::String(kind)));
  ctx.Logger().Debug().Msg(fmt::format(fmt::runtime(checkpointMessage(kind)), doing));

  // Lets one checkpoint at a time create its key and send its messages, so each queue sees the
  // flush messages in the same key order. A foreground checkpoint holds it through the wait as
  // well; a background one gives it up before its routine finishes.
  if (base::Status s = doCheckpointBinSem_.Acquire(ctx.Context(), 1); !s.ok()) {
    return labelederror::NewFromError(s.error());
  }
  base::ScopeExit releaseOnExit([this] { doCheckpointBinSem_.Release(1); });

  // The position is copied before any flush message is sent, so every event up to it is already
  // queued ahead of that message. Events the core adds in between are flushed too, but are not
  // covered by the stored position. The copy also keeps the token's storage alive while the core
  // moves on.
  lastPayload last;
  bool alreadyPersisted = false;
  {
    base::MutexLock lock(payloadMu_);
    last = lastSeenPl_;
    alreadyPersisted = last.seq != 0 && last.seq == lastPersistedSeq_;
  }
  // A position that is already persisted has passed its barrier, so there is nothing left to wait
  // for.
  if (last.seq == 0 || alreadyPersisted) {
    ctx.Logger()
        .Debug()
        .Str("dispatcher", String())
        .Str("checkpointType", pipeline::String(kind))
        .Str("skipReason", last.seq == 0 ? "No payload is stored." : "Stored payload was already persisted.")
        .Msg("Skipping checkpoint.");
    return nullptr;
  }
  invariant::Assert(&ctx, !last.tokenBytes.empty(), "{} should not have a nil resume token when doing '{}' checkpoint",
                    String(), pipeline::String(kind));
  invariant::Assert(&ctx, last.resumeTokenTs.has_value(),
                    "{} should not have a nil resume token timestamp when doing '{}' checkpoint", String(),
                    pipeline::String(kind));

  // The barrier starts with all its units taken, so a second acquire of the full number blocks
  // until they have been given back. With 4 processors, 4 units are taken here and the wait passes
  // when the fourth one is released.
  auto barrier = std::make_shared<base::WeightedSemaphore>(numProcessors_);
  if (base::Status s = barrier->Acquire(ctx.Context(), numProcessors_); !s.ok()) {
    return labelederror::NewFromError(s.error());
  }
  const int64_t key = ++checkpointBoundaryBarrierKey_;
  ctx.Logger().Debug().Int64("barrierKey", key).Msg("Adding checkpoint boundary barrier to the checkpoint boundary barriers map.");
  // Stored before the first flush message goes out, because that message carries only the key and
  // a processor may act on it at once.
  cfg_.checkpointBoundaryBarriers->Store(key, barrier);
  for (size_t p = 0; p < numProcessors_; ++p) {
    if (auto err = sendPayloadToProcessor(ctx, p, pipeline::FlushEventsAndReleaseBatchBoundary{key})) return err;
  }
  if (background == nullptr) return waitAndPersistResumeInfo(ctx, barrier, key, last);
  // Barrier, key and position are captured by value, since this call returns and its locals are
  // gone before the routine finishes.
  background->NewRoutine("Background Checkpointing", [this, barrier, key, last](const opcontext::C& c) {
    return waitAndPersistResumeInfo(c, barrier, key, last);
  });
  return nullptr;
}

// Waits for the barrier before taking persistMu_, so a checkpoint still waiting for processors
// does not block one that is ready to persist.
labelederror::LabeledError ChangeStreamDispatcher::waitAndPersistResumeInfo(
    const opcontext::C& ctx, const std::shared_ptr<base::WeightedSemaphore>& barrier, int64_t key,
    const lastPayload& last) {
  ctx.Logger().Debug().Msgf("{} waiting for all {} processors to reach checkpoint boundary {}.", String(),
                            numProcessors_, key);
  if (base::Status s = barrier->Acquire(ctx.Context(), numProcessors_); !s.ok()) {
    return labelederror::NewFromError(s.error());
  }
  {
    base::MutexLock persisting(persistMu_);
    // Background persists run on threads of their own and can reach this lock in any order: one that carries
    // an older position than the one stored last (the final checkpoint's, say) would move the resume token
    // back, so it stores nothing.
    bool older = false;
    {
      base::MutexLock lock(payloadMu_);
      // Suppose a background checkpoint carries position 10 and the final one position 15. If 15
      // is stored first, lastPersistedSeq_ is 15 and the late 10 is dropped. Equality is included
      // because two checkpoints can carry the same position.
      older = last.seq <= lastPersistedSeq_;
    }
    if (older) {
      ctx.Logger()
          .Debug()
          .Str("timestamp", util::TimestampFields(last.resumeTokenTs))
          .Int64("barrierKey", key)
          .Msgf("{} skipped persisting a checkpoint: a later position is already persisted.", String());
      cfg_.checkpointBoundaryBarriers->Delete(key);
      return nullptr;
    }
    // Taken under persistMu_, which is held until the counts are subtracted again. Two overlapping
    // persists would otherwise add the same events to the stored totals twice.
    const pipeline::EventsPerOpType counts = unpersistedCounts();
    // Token, timestamp and counts are changed in one callback and so go out in the same write. The
    // DDL and CRUD dispatchers each fill their own resume info and leave the other's position
    // alone.
    labelederror::LabeledError err = cfg_.syncedMetadata->CallWithWriteDataAndPersist(
        ctx, state::metadata_gate::WriteMask::UpdateResumeStreamInfo, cfg_.client, cfg_.retryer,
        [&](const opcontext::C& c, state::resumedata::ResumeData* rd, state::globalstate::GlobalState*,
            testtracker::TestTracker*) -> labelederror::LabeledError {
          state::resumedata::ChangeStreamResumeInfo* info = nullptr;
          if (cfg_.forDDLEvents) {
            if (cfg_.stats) cfg_.stats->SetLastAppliedDDLTs(c, last.resumeTokenTs);
            rd->AugmentDDLEventsPerOpType(counts);
            info = &rd->DDLResumeInfo;
          } else {
            if (cfg_.stats && last.resumeTokenTs) cfg_.stats->SetLastAppliedCrudTs(last.resumeTokenTs);
            rd->AugmentCRUDEventsPerOpType(counts);
            info = &rd->CRUDResumeInfo;
          }
          info->ChangeStreamResumeToken = last.resumeToken();
          info->LastEventTs = last.resumeTokenTs;
          c.Logger()
              .Debug()
              .Str("timestamp", util::TimestampFields(last.resumeTokenTs))
              .Msgf("{} updated the timestamp for the last event applied. Persisting resume data.", String());
          return nullptr;
        });
    if (err) return err;
    // Reached only after a successful write. On failure the counters and lastPersistedSeq_ keep
    // their values, so the position is not mistaken for a persisted one.
    forgetPersistedCounts(counts);
    base::MutexLock lock(payloadMu_);
    lastPersistedSeq_ = last.seq;
  }
  ctx.Logger().Debug().ClientType("destination").Msgf("{} finished persisting resume data after doing checkpoint {}.",
                                                      String(), key);
  // The entry is removed on this path and on the skipped one above, as each checkpoint adds a new
  // key and the map would otherwise keep growing.
  cfg_.checkpointBoundaryBarriers->Delete(key);
  return nullptr;
}

labelederror::LabeledError ChangeStreamDispatcher::sendPayloadToProcessor(const opcontext::C& ctx, size_t index,
                                                                         pipeline::DispatcherToProcessor msg) {
  // Read before the send, because the message has been moved from by the time an error is logged.
  const std::string_view action = pipeline::DispatcherToProcessorAction(msg);
  // Moved, never copied: a copy would take a reference to the event's storage, a count the processors share.
  // With room in the queue Send registers no wait on the context.
  if (base::Status s = cfg_.processorChs[index]->Send(ctx.Context(), std::move(msg)); !s.ok()) {
    ctx.Logger().Debug().HandledError(s.error()).Msgf("{} exiting enqueue for {} processor request.", String(),
                                                      base::QuoteBackquote(action));
    return labelederror::NewFromError(s.error());
  }
  return nullptr;
}

// Called from the core loop only, which is why unannounced_ needs no lock. The periodic checkpoint
// uses sendPayloadToProcessor, which leaves these counters alone; the worst result is a wake-up
// the processor no longer needed.
labelederror::LabeledError ChangeStreamDispatcher::handOverEvent(const opcontext::C& ctx, uint32_t index,
                                                                 pipeline::ApplyEvent msg) {
  // Queued without a wake-up: a processor that keeps up sleeps on its empty queue, and waking it for every
  // event would cost more than the event. It is woken after a run of events, when the core runs out of events
  // to hand over, by a checkpoint's flush message, or when its queue is full.
  if (base::Status s = cfg_.processorChs[index]->SendDeferWake(ctx.Context(), std::move(msg)); !s.ok()) {
    ctx.Logger().Debug().HandledError(s.error()).Msgf("{} exiting enqueue for {} processor request.", String(),
                                                      base::QuoteBackquote(pipeline::ApplyEvent::Action));
    return labelederror::NewFromError(s.error());
  }
  // Counts events queued since the last explicit wake-up for this processor. The event that brings
  // the count to kEventsPerWake triggers the wake and starts a new run.
  if (++unannounced_[index] >= kEventsPerWake) {
    unannounced_[index] = 0;
    cfg_.processorChs[index]->WakeReceiver();
  }
  return nullptr;
}

// Wakes only the processors with events they were not told about and resets their counts, so
// repeated calls while the stream is idle cost nothing but the scan.
void ChangeStreamDispatcher::wakeProcessors() {
  for (size_t p = 0; p < unannounced_.size(); ++p) {
    if (unannounced_[p] == 0) continue;
    unannounced_[p] = 0;
    cfg_.processorChs[p]->WakeReceiver();
  }
}

}  // namespace kelvane::replay::pipeline

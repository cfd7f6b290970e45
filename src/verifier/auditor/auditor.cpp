/*
 * Drives the verification of one cluster: it starts an initial scan per collection, follows the
 * change stream and retries failed scans. New connects and checks the clients; Run calls
 * initialize, starts the reader and enters doRunLoop. Three feeder tasks put reader events, scan
 * exits and progress ticks into one inbox, so the loop handles them one at a time. A collection
 * goes from the queue through startHashingForColl to a controller, whose exit comes back to
 * handleHasherExitedEvent, which moves the collection on to stream hashing, stops it or queues it
 * again.
 */
#include "verifier/auditor/auditor.h"

#include <fmt/format.h>

#include <utility>

#include "base/errgroup.h"
#include "base/format.h"
#include "base/programming_error.h"
#include "base/scope_exit.h"
#include "base/stack_error.h"
#include "kelvane/core/logviews/quarnlib_views.h"
#include "kelvane/log/logger/event.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "verifier/auditor/initializer/initializer.h"
#include "verifier/auditor/last_op.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor {

namespace {

using quarnlib::uuid::UUID;

// The reader and the service behind the auditor's narrow views of them.
class readerView final : public ChangeStreamReader {
 public:
  explicit readerView(verifier::changestream::Options opts) : r_(std::move(opts)) {}
  base::Error ErrorOnChangeEventsAfterClusterTime(const base::Context& ctx, Timestamp ts,
                                                  const std::unordered_set<UUID>& uuids,
                                                  std::shared_ptr<const verifier::changestream::WatchEnd> end) override {
    return r_.ErrorOnChangeEventsAfterClusterTime(ctx, ts, uuids, std::move(end));
  }
  base::Chan<verifier::changestream::EventPtr>& EventCh() override { return r_.EventCh(); }
  void Finish(Timestamp ts) override { r_.Finish(ts); }
  Timestamp LastOpTime() const override { return r_.LastOpTime(); }
  base::Error Run(const base::Context& ctx, Timestamp startTime) override { return r_.Run(ctx, startTime); }

 private:
  verifier::changestream::Reader r_;
};

class lastOpView final : public LastOpService {
 public:
  lastOpView(kelvane::logger::Logger logger, clusterrole::WatcherClient client)
      : s_(logger, std::move(client), retryer::Retryer::New(logger)) {}
  std::optional<Timestamp> LastOpTime() const override { return s_.LastOpTime(); }
  base::Error Run(const base::Context& ctx) override { return s_.Run(ctx); }
  void Shutdown() override { s_.Shutdown(); }

 private:
  LastOpFetcher s_;
};

}  // namespace

// The error is allocated once and never deleted, so the returned reference stays valid even while
// other static objects are being destroyed.
const base::Error& errShardedClustersUnsupported() {
  static const base::Error* const e =
      new base::Error(base::NewWithStack("the embedded verifier does not yet support sharded clusters"));
  return *e;
}

base::Result<std::unique_ptr<ClusterAuditor>> ClusterAuditor::New(const base::Context& ctx, Options opts) {
  base::Result<ConnectedClients> clients = connectedClientsFromOpts(ctx, opts);
  if (!clients.ok()) return clients.error();
  // The check needs the server's version and so has to follow the connecting. On failure no
  // auditor exists whose destructor could disconnect the clients, so it is done here, under a
  // context that the caller's cancellation does not reach.
  if (base::Error err = checkPostConnectGuardrails(opts.IsPre60GA, clients->Watcher.Version(), opts.WatcherConnString,
                                                   opts.ClientType)) {
    (void)clients->Watcher.Disconnect(base::WithoutCancel(ctx));
    (void)clients->Metadata.Disconnect(base::WithoutCancel(ctx));
    return err;
  }
  return std::unique_ptr<ClusterAuditor>(new ClusterAuditor(std::move(opts), std::move(*clients)));
}

// A hasher limit of zero or less selects the default. The sign is tested before the cast to
// size_t, since a negative number would otherwise become a huge limit. A missing namespace filter
// becomes a default-constructed one.
ClusterAuditor::ClusterAuditor(Options opts, ConnectedClients clients)
    : logger_(opts.Logger),
      opts_(opts),
      watcherClient_(std::move(clients.Watcher)),
      metadataClient_(std::move(clients.Metadata)),
      clientType_(opts.ClientType),
      skipChecker_(opts.Logger),
      nsFilter_(std::make_shared<namespacefilter::Filter>(opts.NamespaceFilter.value_or(namespacefilter::Filter()))),
      shouldFailOnTTLIndex_(opts.FailOnTTLIndex),
      maxNumInitialHashers_(opts.MaxNumInitialHashers > 0 ? size_t(opts.MaxNumInitialHashers)
                                                          : size_t(kDefaultMaxNumInitialHashers)) {
  // Sized to the number of scans that may run at once, so that each of them has room to post its
  // exit.
  initialHasherExited_ = std::make_shared<base::Chan<verifier::controller::HasherExitedEvent>>(maxNumInitialHashers_);
  inbox_ = std::make_shared<base::Chan<loopInput>>(0);
}

ClusterAuditor::~ClusterAuditor() {
  // Controllers end their own tasks; the group ends whatever still runs.
  controllers_.clear();
  // The clients are disconnected only after the controllers and the group are gone, because the
  // tasks of both use them.
  errgroup_.reset();
  const base::Context bg = base::Context::Background();
  (void)watcherClient_.Disconnect(bg);
  (void)metadataClient_.Disconnect(bg);
}

// Returns a copy: a changed phase takes effect only through collectionState_.Store. Empty for an
// unknown collection, which includes those that initialize skips.
std::optional<ClusterAuditor::collectionState> ClusterAuditor::state(const UUID& uuid) const {
  auto [st, ok] = collectionState_.Load(uuid);
  if (!ok) return std::nullopt;
  return st;
}

base::Error ClusterAuditor::Run(const base::Context& ctx) {
  base::Error err;
  if (base::Error initErr = initialize(ctx)) {
    err = base::Wrap(initErr, "failed to initialize cluster auditor");
    // The service may have started: it ends with the auditor.
    if (lastOpService_) lastOpService_->Shutdown();
    if (errgroup_) (void)errgroup_->Wait();
  } else {
    // The reader can start only now, because initialize creates it and sets startTime_. Reader and
    // loop both run in the group's context rather than the caller's.
    errgroup_->NewRoutine("streamReader", [this] { return streamReader_->Run(groupCtx_, startTime_); });
    err = doRunLoop(groupCtx_);
  }
  // Stored before running_ is cancelled, so that code woken by the cancellation finds the final
  // error in place.
  err_ = err;
  running_.cancel();
  return err;
}

base::Error ClusterAuditor::initialize(const base::Context& ctx) {
  auto [group, groupCtx] = quarnlib::errgroup::WithContext(ctx, kelvane::logviews::GroupLogger(logger_));
  errgroup_ = std::move(group);
  groupCtx_ = groupCtx;
  const base::Context& gctx = groupCtx_;

  base::Result<std::unique_ptr<initializer::Initializer>> init =
      initializer::New(watcherClient_, *nsFilter_, shouldFailOnTTLIndex_, logger_);
  if (!init.ok()) return init.error();
  // Asked before any routine is started, so a sharded cluster is refused with nothing yet running
  // in the group.
  base::Result<bool> sharded = (*init)->IsSharded(gctx);
  if (!sharded.ok()) return sharded.error();
  if (*sharded) return errShardedClustersUnsupported();

  // The start time is taken before the collections are listed. The stream begins at that time, so
  // a change made during the listing is still delivered; with the opposite order it could fall
  // between the two.
  base::Result<Timestamp> start = startLastOpServiceAndGetOpTime(gctx);
  if (!start.ok()) return start.error();
  startTime_ = *start;

  base::Result<std::vector<initializer::InitialCollection>> colls = (*init)->Collections(gctx, startTime_);
  if (!colls.ok()) return base::Wrap(colls.error(), "failed to list collections");

  std::unordered_map<std::string, UUID> uuidMap;
  auto sharded2 = std::make_shared<verifier::changestream::UUIDSet>();
  for (const initializer::InitialCollection& c : *colls) {
    uuidMap[c.NS()] = c.CollUUID;
    if (c.IsSharded) sharded2->Store(c.CollUUID, true);
    // A skipped collection is already in the name map and, if sharded, in the sharded set, but it
    // gets no state and no scan.
    if (c.ShouldSkip) continue;
    queueForInitialHashing(c.CollUUID);
    collectionState_.Store(c.CollUUID, collectionState{verifier::controller::PhaseNotStarted, c});
  }
  verifier::changestream::Options ropts{logger_, watcherClient_, clientType_, std::nullopt, sharded2, nsFilter_};
  // Servers below 6.0 get the map from namespace to UUID: with 5.0 it is handed over, with 6.0 the
  // option stays unset.
  if (watcherClient_.Version().LessThan(quarnlib::versions::V60)) ropts.UUIDMap = std::move(uuidMap);
  streamReader_ = std::make_unique<readerView>(std::move(ropts));
  // The pointer is published before initialized_, so a thread that reads initialized_ as true also
  // finds the reader and the start time.
  readerReady_.store(streamReader_.get());
  initialized_.store(true);
  return nullptr;
}

// Starts the service and polls it once a second until it has an op time, the context ends or
// kFirstOpTimeWait has passed. The service keeps running in the group after this returns.
base::Result<Timestamp> ClusterAuditor::startLastOpServiceAndGetOpTime(const base::Context& ctx) {
  lastOpService_ = std::make_unique<lastOpView>(logger_, watcherClient_);
  // The context is captured by value because the routine outlives this call.
  errgroup_->NewRoutine("lastOpService", [this, ctx] { return lastOpService_->Run(ctx); });
  // The deadline and the sleeps use the context's clock, so both follow the same time. The result
  // of Sleep can be ignored, as the head of the loop checks the context again.
  base::Clock& clock = ctx.GetClock();
  const base::TimePoint deadline = clock.Now() + kFirstOpTimeWait;
  for (;;) {
    if (ctx.Err()) return quarnlib::ctxutil::Err(ctx);
    if (clock.Now() >= deadline) {
      return base::NewError(
          fmt::format("timed out after {} during startup while waiting for last op service to provide an op time",
                      base::FormatDuration(kFirstOpTimeWait)));
    }
    if (std::optional<Timestamp> ts = lastOpService_->LastOpTime()) return *ts;
    logger_.Debug().Msgf("Waiting {} for the last op time service to provide an initial op time",
                         base::FormatDuration(std::chrono::seconds(1)));
    (void)clock.Sleep(ctx, std::chrono::seconds(1));
  }
}

base::Result<ClusterAuditor::loopInput> ClusterAuditor::nextInput(const base::Context& ctx) {
  base::Result<loopInput> in = inbox_->Recv(ctx);
  if (!in.ok()) return quarnlib::ctxutil::Err(ctx);
  return in;
}

base::Error ClusterAuditor::doRunLoop(const base::Context& ctx) {
  logger_.Info().Msg("Starting main run loop.");
  runStarted_.cancel();
  // The feeders of the loop's one inbox: the reader's events (then the end of its queue), the scans' ends,
  // and the progress timer, which fires at once and then after each interval from the tick's handling.
  base::CancelableContext feedCtx = base::WithCancel(ctx);
  base::ErrGroup feeders(feedCtx.ctx, "auditorLoopFeeders");
  // The cancel must precede the wait: a feeder may be blocked in a receive, a send or a sleep that
  // only the context ends. The guard runs after the return expression is evaluated, so the feeders
  // keep working while doFinishLoop runs.
  const base::ScopeExit stopFeeders([&feedCtx, &feeders] {
    feedCtx.cancel();
    (void)feeders.Wait();
  });
  std::shared_ptr<base::Chan<loopInput>> inbox = inbox_;
  ChangeStreamReader* reader = streamReader_.get();
  (void)feeders.Go([inbox, reader, c = feedCtx.ctx]() -> base::Error {
    for (;;) {
      base::Result<verifier::changestream::EventPtr> e = reader->EventCh().Recv(c);
      if (!e.ok()) {
        // Only a closed queue produces the end marker; a cancelled context ends the feeder
        // silently. The task that forwards the events also sends the marker, so it cannot overtake
        // an event.
        if (base::Is(e.error(), base::ChanClosed())) (void)inbox->Send(c, loopInput(readerClosed{}));
        return nullptr;
      }
      if (!inbox->Send(c, loopInput(std::move(*e))).ok()) return nullptr;
    }
  });
  std::shared_ptr<base::Chan<verifier::controller::HasherExitedEvent>> exited = initialHasherExited_;
  (void)feeders.Go([inbox, exited, c = feedCtx.ctx]() -> base::Error {
    for (;;) {
      base::Result<verifier::controller::HasherExitedEvent> e = exited->Recv(c);
      if (!e.ok()) return nullptr;
      if (!inbox->Send(c, loopInput(std::move(*e))).ok()) return nullptr;
    }
  });
  const base::Duration tick = hashedDocTickInterval_;
  (void)feeders.Go([inbox, tick, c = feedCtx.ctx]() -> base::Error {
    for (;;) {
      if (!inbox->Send(c, loopInput(progressTick{})).ok()) return nullptr;
      if (!c.GetClock().Sleep(c, tick).ok()) return nullptr;
    }
  });

  if (base::Error err = maybeStartInitialHashing(ctx)) return err;
  for (;;) {
    base::Result<loopInput> in = nextInput(ctx);
    if (!in.ok()) return in.error();
    if (std::holds_alternative<progressTick>(*in)) {
      updateStats(ctx);
    } else if (auto* e = std::get_if<verifier::changestream::EventPtr>(&*in)) {
      if (kelvane::logger::Event l = logger_.Trace(); l.Enabled()) {
        l.Object("event", **e).Msg("Handling event from stream reader.");
      }
      if (base::Error err = dispatchEvent(ctx, **e)) return base::Wrap(err, "failed to dispatch event");
    } else if (std::holds_alternative<readerClosed>(*in)) {
      logger_.Info().Msg("Change stream reader closed; starting finish loop.");
      return doFinishLoop(ctx);
    } else if (auto* h = std::get_if<verifier::controller::HasherExitedEvent>(&*in)) {
      if (base::Error err = handleHasherExitedEvent(ctx, *h)) {
        return base::Wrap(err, "failed to handle hasher exited event");
      }
    }
  }
}

// Fills the free scan slots from the front of the queue. With a limit of 2 and A, B and C queued,
// A and B start and C waits; once A's exit has removed its entry from the active set, the next
// call starts C.
base::Error ClusterAuditor::maybeStartInitialHashing(const base::Context& ctx) {
  // The size is read anew on each pass because startHashingForColl may start nothing, for an
  // unknown or dropped collection, and the slot then goes to the next in line.
  while (!initialHashingQueue_.empty() && activeInitialHashers_.size() < maxNumInitialHashers_) {
    UUID uuid = initialHashingQueue_.front();
    initialHashingQueue_.pop_front();
    // The set mirrors the queue and must lose the entry with it, or a later retry of this
    // collection would be turned away as already waiting.
    queuedForInitialHashing_.erase(uuid);
    if (base::Error err = startHashingForColl(ctx, uuid)) return err;
  }
  return nullptr;
}

void ClusterAuditor::queueForInitialHashing(const UUID& uuid) {
  // A second entry would start a second controller beside the first, whose scan would never be waited for.
  if (!queuedForInitialHashing_.insert(uuid).second) {
    logger_.Debug()
        .Str("collectionUUID", uuid.String())
        .Msg("The collection already waits for its initial hashing; it keeps its place in the queue.");
    return;
  }
  initialHashingQueue_.push_back(uuid);
}

base::Error ClusterAuditor::startHashingForColl(const base::Context& ctx, const UUID& uuid) {
  std::optional<collectionState> st = state(uuid);
  if (!st) return nullptr;
  // A collection can be dropped while it waits in the queue, so the phase is checked when its turn
  // comes, not only when it is queued.
  if (st->phase == verifier::controller::PhaseDropped) {
    logger_.Debug().EmbedObject(collectionFields(st->opts)).Msg("Not starting hashing for dropped collection.");
    return nullptr;
  }
  // A collection has one controller: one it still has (a dropped or ignored one kept for the comparison) is
  // shut down, and its scan forgotten, before another replaces it.
  if (controllers_.contains(uuid)) {
    logger_.Debug()
        .EmbedObject(collectionFields(st->opts))
        .Msg("Shutting down the collection's hash controller before creating another.");
    if (base::Error err = shutdownController(ctx, uuid)) return err;
  }
  logger_.Debug().EmbedObject(collectionFields(st->opts)).Msg("Creating hash controller for this collection.");
  // A scan started late or again gets the latest op time known at that moment, not startTime_;
  // without one it gets a default Timestamp.
  const Timestamp at = lastOpService_->LastOpTime().value_or(Timestamp{});
  collectionState_.Store(uuid, collectionState{verifier::controller::PhaseInitialHashing, st->opts});
  auto controller = std::make_unique<verifier::controller::Controller>(
      verifier::controller::Options{logger_, st->opts, watcherClient_, clusterrole::MetadataClient(), initialHasherExited_});
  // The key carries the controller's ID as well as the collection's, so that successive scans of
  // one collection can be told apart.
  activeInitialHashers_.insert(initialHasherKey{uuid, controller->ControllerID});
  // Taken before the move, which empties the unique_ptr but leaves the controller where it is.
  // StartComponents comes last, when phase, slot and map entry are all in place for the exit
  // event.
  verifier::controller::Controller& c = *controller;
  controllers_[uuid] = std::move(controller);
  c.StartComponents(ctx, at);
  return nullptr;
}

base::Error ClusterAuditor::handleHasherExitedEvent(const base::Context& ctx, const verifier::controller::HasherExitedEvent& e) {
  std::optional<collectionState> st = state(e.CollUUID);
  // Removes just the slot of the controller that sent the event. If controller 7 was replaced by
  // 8, a late exit of 7 leaves the slot of 8 taken, and the ID test below then keeps it from
  // affecting the new scan.
  activeInitialHashers_.erase(initialHasherKey{e.CollUUID, e.ControllerID});
  auto it = controllers_.find(e.CollUUID);
  if (it == controllers_.end()) return nullptr;
  if (it->second->ControllerID != e.ControllerID) {
    logger_.Debug()
        .Str("collectionUUID", e.CollUUID.String())
        .Uint64("controllerID", e.ControllerID)
        .Str("exitCode", verifier::controller::String(e.ExitCode))
        .Msgf("Ignoring an {} event for the collection's initial hasher from a different controller.",
              verifier::controller::String(e.ExitCode));
    return nullptr;
  }
  logger_.Debug()
      .Str("collectionUUID", e.CollUUID.String())
      .Uint64("controllerID", e.ControllerID)
      .Str("exitCode", verifier::controller::String(e.ExitCode))
      .Msg("Got a hasher exited event for the collection's initial hasher.");
  base::Error err;
  switch (e.ExitCode) {
    case verifier::controller::HasherExitCode::ExitSuccess:
      // A completed scan clears the record, so only failures in a row count towards the retry
      // limit.
      scanFailures_.erase(e.CollUUID);
      // A collection dropped during its scan must not go back to a live phase, so its success
      // starts no stream hashing.
      if (st && st->phase != verifier::controller::PhaseDropped) {
        collectionState_.Store(e.CollUUID, collectionState{verifier::controller::PhaseStreamHashing, st->opts});
        err = it->second->StartStreamHashing(ctx);
      }
      break;
    // The controller goes and the collection is not queued again.
    case verifier::controller::HasherExitCode::ExitStopProcessing:
      err = shutdownController(ctx, e.CollUUID);
      break;
    case verifier::controller::HasherExitCode::ExitWithRetry:
      if (st && st->phase != verifier::controller::PhaseDropped) {
        if (base::Error failed = checkScanRetryBudget(ctx, e, *st)) return failed;
        // This only queues the collection. The new scan starts at the earliest in
        // maybeStartInitialHashing below, after the old controller has been shut down.
        restartHashingForCollection(e.CollUUID, *st);
        err = shutdownController(ctx, e.CollUUID);
      }
      break;
    default:
      throw base::ProgrammingError("unknown exit type");
  }
  if (err) return err;
  // The exit has freed a slot, whichever way the scan ended, so the next waiting collection can
  // start.
  return maybeStartInitialHashing(ctx);
}

// Having no controller is no error, so callers need not check first. The controller is moved out
// before its map entry is erased, since erasing would destroy it; it then lives until this
// function returns, even when Shutdown fails.
base::Error ClusterAuditor::shutdownController(const base::Context& ctx, const UUID& uuid) {
  auto it = controllers_.find(uuid);
  if (it == controllers_.end()) return nullptr;
  std::unique_ptr<verifier::controller::Controller> c = std::move(it->second);
  controllers_.erase(it);
  if (base::Error err = c->Shutdown(ctx)) return err;
  // Frees the slot of a scan stopped halfway. If its exit event has already been handled, there is
  // nothing left to erase.
  activeInitialHashers_.erase(initialHasherKey{uuid, c->ControllerID});
  return nullptr;
}

// Sets the phase back whatever it was, so a caller that must not revive a dropped collection
// checks that first, as handleHasherExitedEvent does. The collection joins the end of the queue,
// behind those already waiting.
void ClusterAuditor::restartHashingForCollection(const UUID& uuid, const collectionState& st) {
  collectionState_.Store(uuid, collectionState{verifier::controller::PhaseNotStarted, st.opts});
  queueForInitialHashing(uuid);
}

// Returns null while another attempt is allowed. The budget is the time since the first failure of
// the current row, not a number of attempts; the count serves only the messages.
base::Error ClusterAuditor::checkScanRetryBudget(const base::Context& ctx, const verifier::controller::HasherExitedEvent& e,
                                                 const collectionState& st) {
  const base::TimePoint now = ctx.GetClock().Now();
  scanFailures& f = scanFailures_[e.CollUUID];
  // Tests the count before the increment: a new entry starts at 0, so the first failure sets the
  // starting time and later ones leave it alone. A failure 3 minutes after the first is thus
  // measured as 3 minutes, however many came between.
  if (f.count++ == 0) f.first = now;
  // An exit event may carry no error; a general one takes its place so that giving up still
  // returns a non-null error.
  const base::Error cause = e.Err ? e.Err : base::NewError("initial hashing failed");
  if (now - f.first < kInitialScanRetryLimit) {
    logger_.Warn()
        .EmbedObject(collectionFields(st.opts))
        .Err(cause)
        .Int64("failedAttempts", f.count)
        .Msg("Initial hashing of this collection failed; it will be started again.");
    return nullptr;
  }
  // A scan that keeps failing would hold the commit forever: the auditor ends with its error instead, and the
  // progress shows that verification found a problem.
  logger_.WithLevel(kelvane::logger::Level::kError)
      .EmbedObject(collectionFields(st.opts))
      .Err(cause)
      .Int64("failedAttempts", f.count)
      .Msg("Initial hashing of this collection kept failing; giving up.");
  // The phase is set before the error is returned, because that error ends the run loop.
  ForcePhase(verifier::controller::PhaseFoundVerificationProblem);
  return base::Wrap(cause, fmt::format("initial hashing of collection {}.{} failed {} times in a row over {}",
                                       st.opts.DBName, st.opts.CollName, f.count, base::FormatDuration(now - f.first)));
}

base::Error ClusterAuditor::shutdownAndRestartHashingForCollection(const base::Context& ctx, const UUID& uuid) {
  // A definition event starts the collection's hashing afresh: earlier failures no longer count.
  scanFailures_.erase(uuid);
  // The old controller goes before the collection is queued, so its slot is already free when
  // maybeStartInitialHashing looks for one. For a collection without state the shutdown is all
  // that happens to it.
  if (base::Error err = shutdownController(ctx, uuid)) return err;
  if (std::optional<collectionState> st = state(uuid)) restartHashingForCollection(uuid, *st);
  return maybeStartInitialHashing(ctx);
}

}  // namespace verifier::auditor

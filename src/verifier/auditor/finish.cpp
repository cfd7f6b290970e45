// Bringing an auditor to an end at commit, reading its aggregators afterwards, and its progress.
#include <fmt/format.h>

#include <algorithm>

#include "base/stack_error.h"
#include "base/wait_any.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/quarn/collection.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "verifier/auditor/auditor.h"
#include "verifier/auditor/last_op.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor {

namespace {
using quarnlib::uuid::UUID;
}  // namespace

// A result below 2 means one of the auditor's own two contexts ended, which counts as success even
// when the run is already over; the caller's cancellation is reported only when its context is the
// one returned.
base::Error ClusterAuditor::AwaitRunStarted(const base::Context& ctx) const {
  if (base::WaitAny({runStarted_.ctx, running_.ctx, ctx}) < 2) return nullptr;
  return quarnlib::ctxutil::Err(ctx);
}

base::Error ClusterAuditor::FinishHashing(const base::Context& ctx, Timestamp ts) {
  // The reader is checked before the finish flag is taken, so a call that comes before Run does
  // not use up the single permitted request.
  ChangeStreamReader* reader = readerReady_.load();
  if (reader == nullptr) return base::NewWithStack("FinishingHashing called before Run");
  // The atomic exchange lets one caller through even if several race. A caller whose wait is
  // cancelled cannot ask again: the request stands, and a second call gets the error.
  if (finishRequested_.exchange(true)) return base::NewWithStack("FinishHashing called more than once");
  reader->Finish(ts);
  base::CancelableContext wait = base::WithCancel(ctx);
  // The wait context ends either with the caller's context or, through this registration, with the
  // run. Which of the two happened is settled afterwards by looking at running_ itself.
  base::CancelRegistration onRunning = running_.ctx.OnCancel([cancel = wait.cancel] { cancel(); });
  wait.ctx.WaitDone();
  if (!running_.ctx.IsDone()) return base::Wrap(quarnlib::ctxutil::Err(ctx), "failed to await auditor completion");
  // err_ is read only once running_ is done. If the caller's context ended too, the run's own
  // result still takes precedence.
  return err_;
}

// The order matters: initial hashing must be over before the controllers are told to finish, and
// the hashed count is taken after Wait so that it covers what they hashed while finishing. That
// count is refreshed even when a controller failed.
base::Error ClusterAuditor::doFinishLoop(const base::Context& ctx) {
  if (base::Error err = runUntilInitialHashingFinished(ctx)) return err;
  for (auto& [uuid, controller] : controllers_) {
    // The routine captures the plain pointer by value, not the loop's binding, which is gone by
    // the time it may run. controllers_ keeps ownership, so its entries must stay in place until
    // Wait returns.
    verifier::controller::Controller* c = controller.get();
    errgroup_->NewRoutine(fmt::format("controller.FinishHashing ({} / {})", uuid.String(), c->ControllerID),
                          [c] { return c->FinishHashing(); });
  }
  lastOpService_->Shutdown();
  updateEstimatedDocCounts(ctx);
  base::Error err = errgroup_->Wait();
  updateHashedDocCounts();
  return err;
}

base::Error ClusterAuditor::runUntilInitialHashingFinished(const base::Context& ctx) {
  // Hashers still queued count as well as running ones: with none running and two queued, the sum
  // is 2 and the loop goes on.
  while (activeInitialHashers_.size() + initialHashingQueue_.size() > 0) {
    // The lists are built only when debug logging is on, since they copy and format the UUIDs on
    // each pass.
    if (kelvane::logger::Event l = logger_.Debug(); l.Enabled()) {
      struct running : kelvane::logger::LogArray {
        std::vector<initialHasherKey> keys;
        void MarshalLogArray(kelvane::logger::Array& a) const override {
          struct key : kelvane::logger::LogObject {
            const initialHasherKey& k;
            explicit key(const initialHasherKey& x) : k(x) {}
            void MarshalLogObject(kelvane::logger::Event& e) const override {
              e.Str("collectionUUID", k.collUUID.String()).Uint64("controllerID", k.controllerID);
            }
          };
          for (const initialHasherKey& k : keys) a.Object(key(k));
        }
      } r;
      r.keys.assign(activeInitialHashers_.begin(), activeInitialHashers_.end());
      // Sorting by UUID text, then by controller ID, gives successive log lines a steady order
      // that can be compared.
      std::sort(r.keys.begin(), r.keys.end(), [](const initialHasherKey& a, const initialHasherKey& b) {
        const std::string x = a.collUUID.String(), y = b.collUUID.String();
        return x != y ? x < y : a.controllerID < b.controllerID;
      });
      std::vector<std::string> queued;
      for (const UUID& u : initialHashingQueue_) queued.push_back(u.String());
      l.Array("running", r)
          .Strs("queuedCollectionUUIDs", queued)
          .Msgf("Waiting for {} initial hashers to finish.", activeInitialHashers_.size() + initialHashingQueue_.size());
    }
    base::Result<loopInput> in = nextInput(ctx);
    // A failed read of the next input, as opposed to a hasher's exit, ends the wait at once and
    // leaves hashers unfinished.
    if (!in.ok()) return in.error();
    if (std::holds_alternative<progressTick>(*in)) {
      updateStats(ctx);
    } else if (auto* h = std::get_if<verifier::controller::HasherExitedEvent>(&*in)) {
      if (base::Error err = handleHasherExitedEvent(ctx, *h)) {
        return base::Wrap(err, "failed to handle hasher exited event");
      }
    }
  }
  logger_.Debug().Msg("Initial hashing for all collections is done.");
  return nullptr;
}

base::Error ClusterAuditor::ErrorOnChangeEventsAfterClusterTime(const base::Context& ctx, Timestamp ts,
                                                               std::shared_ptr<const verifier::changestream::WatchEnd> end) {
  // The UUIDs come from the collection state without a look at the phase, so collections marked as
  // dropped are passed to the reader too.
  std::unordered_set<UUID> uuids;
  collectionState_.Range([&](const UUID& u, const collectionState&) {
    uuids.insert(u);
    return true;
  });
  ChangeStreamReader* reader = readerReady_.load();
  if (reader == nullptr) return base::NewWithStack("ErrorOnChangeEventsAfterClusterTime called before Run");
  return reader->ErrorOnChangeEventsAfterClusterTime(ctx, ts, uuids, std::move(end));
}

base::Result<Timestamp> ClusterAuditor::CurrentClusterTime(const base::Context& ctx) const {
  // The time is whatever AppendOplogNote returns on the attempt that succeeds; failed attempts
  // leave this untouched, and after a final failure it is not returned.
  Timestamp out;
  base::Error err = retryer::Retryer::New(logger_).Run(
      ctx, "Reading the cluster time.", [&](const base::Context& actx, retryer::State&) -> base::Error {
        base::Result<Timestamp> ts = AppendOplogNote(actx, watcherClient_);
        if (!ts.ok()) return ts.error();
        out = *ts;
        return nullptr;
      });
  if (err) return err;
  return out;
}

void ClusterAuditor::ForEachHashAggregator(
    const std::function<void(const components::CollectionOptions&, aggregator::HashAggregator&)>& fn) {
  for (auto& [uuid, controller] : controllers_) {
    if (controller->Aggregator().WasDroppedOrIgnored()) continue;
    // This is a local copy of the state, so the options handed to fn are valid only during the
    // call. The aggregator belongs to the controller and outlives it.
    std::optional<collectionState> st = state(uuid);
    if (!st) continue;
    fn(st->opts, controller->Aggregator());
  }
}

// Builds the namespace lookup on first use and then keeps it, so collections added or renamed
// later are not seen. Call it once the set of collections has settled.
void ClusterAuditor::maybeCreateFinishUUIDMap() {
  if (finishUUIDMap_) return;
  // Emplacing before the scan marks the map as built even when no collection qualifies.
  finishUUIDMap_.emplace();
  collectionState_.Range([&](const UUID& uuid, const collectionState& st) {
    auto it = controllers_.find(uuid);
    if (it == controllers_.end()) {
      logger_.Trace().Object("collectionOptions", collectionFields(st.opts)).Msg("No hash controller found for collection.");
    } else if (it->second->Aggregator().WasDroppedOrIgnored()) {
      logger_.Trace()
          .Object("collectionOptions", collectionFields(st.opts))
          .Msg("Collection was dropped; skipping for finishUUIDMap.");
    } else {
      (*finishUUIDMap_)[st.opts.NS()] = uuid;
    }
    return true;
  });
}

aggregator::HashAggregator* ClusterAuditor::HashAggregatorForCollection(const components::CollectionOptions& coll) {
  maybeCreateFinishUUIDMap();
  auto found = finishUUIDMap_->find(coll.NS());
  if (found == finishUUIDMap_->end()) return nullptr;
  auto it = controllers_.find(found->second);
  // The drop check is repeated here because the map is a snapshot: a collection may have been
  // dropped after it was built.
  if (it == controllers_.end() || it->second->Aggregator().WasDroppedOrIgnored()) return nullptr;
  return &it->second->Aggregator();
}

auditor::Progress ClusterAuditor::Progress() const {
  auditor::Progress p;
  // Until initialisation is complete the default progress is returned, and neither the reader nor
  // the last-op service is touched.
  if (!initialized_.load()) return p;
  int64_t notStarted = 0, streaming = 0, counted = 0;
  collectionState_.Range([&](const UUID&, const collectionState& st) {
    if (st.phase == verifier::controller::PhaseDropped) return true;
    ++counted;
    if (st.phase == verifier::controller::PhaseNotStarted) ++notStarted;
    if (st.phase == verifier::controller::PhaseStreamHashing) ++streaming;
    return true;
  });
  p.totalCollectionCount = counted;
  p.scannedCollectionCount = streaming;
  p.hashedDocumentCount = numDocsHashed_.load();
  p.estimatedDocumentCount = estimatedDocCount_.load();
  // A forced phase overrides the one derived from the counts and returns early, so the lag stays
  // at its default.
  if (std::optional<Phase> forced = forcedPhase_.Load()) {
    p.phase = *forced;
    return p;
  }
  // With five live collections, two not started and three streaming, neither test holds and the
  // phase is initial hashing. With no live collections, 0 equals 0 and the phase is not started.
  if (notStarted == counted) {
    p.phase = verifier::controller::PhaseNotStarted;
  } else if (streaming == counted) {
    p.phase = verifier::controller::PhaseStreamHashing;
  } else {
    p.phase = verifier::controller::PhaseInitialHashing;
  }
  std::optional<Timestamp> service = lastOpService_->LastOpTime();
  const Timestamp reader = streamReader_->LastOpTime();
  if (service && !reader.IsZero()) {
    // Comparing first keeps the lag from going negative: 120 from the service against 100 from the
    // reader gives 20, while 100 against 120 gives 0.
    p.lagTimeSeconds = service->T > reader.T ? int64_t(service->T) - int64_t(reader.T) : 0;
  }
  return p;
}

void ClusterAuditor::updateStats(const base::Context& ctx) {
  updateHashedDocCounts();
  const base::TimePoint now = ctx.GetClock().Now();
  // Hashed counts are summed locally on each call, but estimates need a remote call per
  // collection, so they are refreshed only after the interval has passed.
  if (!lastEstimatedDocsUpdate_ || now - *lastEstimatedDocsUpdate_ > estimatedDocTickInterval_) {
    updateEstimatedDocCounts(ctx);
    // The clock is read again so that the interval runs from the end of the fetch. A fetch that
    // gave up also counts and is not repeated before the next interval.
    lastEstimatedDocsUpdate_ = ctx.GetClock().Now();
  }
}

void ClusterAuditor::updateHashedDocCounts() {
  uint64_t sum = 0;
  ForEachHashAggregator([&](const components::CollectionOptions&, aggregator::HashAggregator& a) {
    sum += a.DocumentCount();
  });
  // The finished sum is stored in one step, so Progress does not see a partial total.
  numDocsHashed_.store(sum);
}

void ClusterAuditor::updateEstimatedDocCounts(const base::Context& ctx) {
  // The options are copied out first, so the remote calls and their retries run outside the Range
  // callback.
  std::vector<components::CollectionOptions> colls;
  collectionState_.Range([&](const UUID&, const collectionState& st) {
    colls.push_back(st.opts);
    return true;
  });
  retryer::Retryer r = retryer::Retryer::New(logger_);
  uint64_t sum = 0;
  for (const components::CollectionOptions& c : colls) {
    base::Error err = r.Run(ctx, fmt::format("Fetching estimated document count for collection {}.{}.", c.DBName,
                                             c.CollName),
                            [&](const base::Context& actx, retryer::State&) -> base::Error {
                              base::Result<int64_t> n =
                                  watcherClient_.Database(c.DBName).Collection(c.CollName).EstimatedDocumentCount(actx);
                              if (!n.ok()) return n.error();
                              // Adding is the last step of a successful attempt, so a retry cannot
                              // count a collection twice. A negative count becomes 0, since -1
                              // cast to unsigned would swamp the sum.
                              sum += uint64_t(std::max<int64_t>(*n, 0));
                              return nullptr;
                            });
    if (!err) continue;
    if (kelvane::errors::IsContextCanceledError(err) || ctx.Err()) {
      logger_.Debug()
          .AnErr("contextError", quarnlib::ctxutil::Err(ctx))
          .Msg("Will not update cached document count because context was canceled.");
    } else {
      logger_.Debug().Err(err).Msg("Will not update cached document count because of an error.");
    }
    // One failed collection abandons the whole update. The previous estimate stays, rather than a
    // sum that lacks some collections.
    return;
  }
  estimatedDocCount_.store(sum);
}

}  // namespace verifier::auditor

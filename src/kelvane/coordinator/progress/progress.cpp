// The progress report: what this instance shows of its migration, read from memory only.
#include "kelvane/coordinator/progress/progress.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "kelvane/access/connect/connect.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/util/slowness/slowness.h"

namespace kelvane::coordinator::progress {

namespace {

using ojson = nlohmann::ordered_json;
namespace bp = quarn::bson::primitive;

// Shared by every slowness detector call in this file, for the lock wait as well as the reads.
constexpr base::Duration kProgressSlownessInterval = std::chrono::seconds(10);

// The double representation keeps fractions: 1,500,000,000 ns gives 1.5, where a cast to whole
// seconds would give 1.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

ojson verificationDocJSON(const VerificationDoc& d) {
  ojson o = ojson::object();
  o["scannedCollectionCount"] = d.ScannedCollectionCount;
  o["totalCollectionCount"] = d.TotalCollectionCount;
  o["phase"] = d.Phase;
  // Left out when absent, unlike the report's own lagTimeSeconds, which becomes null.
  if (d.LagTimeSeconds) o["lagTimeSeconds"] = *d.LagTimeSeconds;
  o["hashedDocumentCount"] = d.HashedDocumentCount;
  o["estimatedDocumentCount"] = d.EstimatedDocumentCount;
  return o;
}

// The six values of one cluster's verifier progress.
VerificationDoc makeVerificationProgressDoc(const coordinator::verification::VerifierProgress& p) { return p; }

// Seconds from the applied time to the reference time; 0 when the applied time is not older. Increments are
// ignored.
std::optional<uint32_t> lagSeconds(const std::optional<bp::Timestamp>& reference,
                                   const std::optional<bp::Timestamp>& applied) {
  // With either time missing the lag is unknown, which is kept apart from a lag of 0.
  if (!reference || !applied) return std::nullopt;
  // Comparing first keeps the unsigned result from wrapping. Reference 100 and applied 97 give 3;
  // reference 97 and applied 100 give 0 rather than 4294967293.
  if (reference->T <= applied->T) return 0;
  return reference->T - applied->T;
}

// The shared side of a lock, taken where a detector may watch the wait and released at the end of the scope.
class SCOPED_CAPABILITY detectedReaderLock {
 public:
  detectedReaderLock(base::SharedMutex& mu, const logger::Logger& log, base::Clock& clock) ACQUIRE_SHARED(mu)
      : mu_(mu) {
    // The lambda is analysed as a function of its own and would be reported for leaving with the
    // lock held, so the analysis is off inside it; the constructor's ACQUIRE_SHARED still tells
    // callers about the lock.
    util::slowness::RunAndDetect(log, kProgressSlownessInterval, "acquiring metadata lock", [&]() NO_THREAD_SAFETY_ANALYSIS {
      mu_.LockShared();
    }, clock);
  }
  ~detectedReaderLock() RELEASE() { mu_.UnlockShared(); }
  // A copy would release the same shared lock a second time.
  detectedReaderLock(const detectedReaderLock&) = delete;
  detectedReaderLock& operator=(const detectedReaderLock&) = delete;

 private:
  base::SharedMutex& mu_;
};

}  // namespace

std::string Progress::JSON() const {
  ojson o = ojson::object();
  o["state"] = State;
  o["canCommit"] = CanCommit;
  o["canWrite"] = CanWrite;
  // Info, lag, collection copy and direction mapping keep their keys when absent, with null as the
  // value, so a reader can count on finding them.
  o["info"] = Info ? ojson(*Info) : ojson(nullptr);
  o["lagTimeSeconds"] = LagTimeSeconds ? ojson(*LagTimeSeconds) : ojson(nullptr);
  if (CollectionCopy) {
    ojson cc = ojson::object();
    cc["estimatedTotalBytes"] = CollectionCopy->EstimatedTotalBytes;
    cc["estimatedCopiedBytes"] = CollectionCopy->EstimatedCopiedBytes;
    if (CollectionCopy->InitialNumCollectionsTotal) {
      cc["initialNumCollectionsTotal"] = *CollectionCopy->InitialNumCollectionsTotal;
    }
    if (CollectionCopy->InitialNumCollectionsCopied) {
      cc["initialNumCollectionsCopied"] = *CollectionCopy->InitialNumCollectionsCopied;
    }
    o["collectionCopy"] = std::move(cc);
  } else {
    o["collectionCopy"] = nullptr;
  }
  if (DirectionMapping) {
    // nlohmann turns a brace list into an object only if every element is a pair starting with a
    // string; otherwise it becomes an array. The nested literals below rely on the same rule.
    o["directionMapping"] = ojson{{"Source", DirectionMapping->Source}, {"Destination", DirectionMapping->Destination}};
  } else {
    o["directionMapping"] = nullptr;
  }
  if (TotalEventsApplied) o["totalEventsApplied"] = *TotalEventsApplied;
  o["kelvaneID"] = KelvaneID;
  o["coordinatorID"] = CoordinatorID;
  if (Verification) {
    o["verification"] =
        ojson{{"source", verificationDocJSON(Verification->Source)},
              {"destination", verificationDocJSON(Verification->Destination)}};
  }
  if (LiveMigrateMetrics) {
    // Stays null for an empty history; the array is created only once there is something to put in
    // it.
    ojson transitions = nullptr;
    if (!LiveMigrateMetrics->PhaseTransitions.empty()) {
      transitions = ojson::array();
      for (const auto& t : LiveMigrateMetrics->PhaseTransitions) {
        transitions.push_back(ojson{{"Phase", t.Phase.String()}, {"Ts", ojson{{"T", t.Ts.T}, {"I", t.Ts.I}}}});
      }
    }
    o["vantorLiveMigrateMetrics"] = ojson{{"PhaseTransitions", std::move(transitions)}};
  }
  // The two are independent: a failure other than a verifier mismatch yields errorDescription
  // without error.
  if (!Error.empty()) o["error"] = Error;
  if (!ErrorDescription.empty()) o["errorDescription"] = ErrorDescription;
  // Texts from outside (ids, phase names, error texts) may hold bytes that are not UTF-8: replaced, never thrown.
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::optional<VerificationProgress> ProgressReport::verificationProgress() const {
  // Holding the shared pointer keeps the verifier alive during the Progress call, even if its
  // owner lets go of it meanwhile.
  std::shared_ptr<coordinator::verification::Verifier> v = verification_.GetVerifier();
  if (!v) return std::nullopt;
  auto [src, dst] = v->Progress();
  return VerificationProgress{makeVerificationProgressDoc(src), makeVerificationProgressDoc(dst)};
}

// Works in three steps under the metadata lock: copy what is needed from the synced metadata,
// return early if there is nothing to report on, then add statistics and the fields that depend on
// the state. Fields a state doesn't set keep their defaults, so canCommit and canWrite are false
// unless a branch below turns them on.
std::pair<Progress, labelederror::LabeledError> ProgressReport::getProgressRecord(const opcontext::C& ctxIn) const {
  ctxIn.Logger().Info().Msg("getprogress handler called");
  const opcontext::C ctx = ctxIn.WithLoggerComponent("progress API");
  const logger::Logger log = ctx.Logger();
  base::Clock& clock = ctx.Context().GetClock();
  const bool liveMigrate = ctx.IsVantorLiveMigrate();

  Progress p;
  p.KelvaneID = record_.GetOptions().ID;
  // Taken before any metadata is read and held until return, so the start-up can't restore
  // metadata halfway through a report.
  detectedReaderLock progressLock(metadataLock_, log, clock);

  state::resumedata::State state = state::resumedata::Idle;
  phase::Phase ph;
  std::optional<bp::Timestamp> commitTs;
  // Values are copied into p and the locals here, so rd and gs aren't used once the call has
  // ended.
  record_.SyncedMetaData().CallWithReadData(
      [&](const state::resumedata::ResumeData* rd, const state::globalstate::GlobalState* gs) {
        // Set before the idle return, so an idle report still carries the coordinator's id.
        if (gs) p.CoordinatorID = gs->BootstrapData.Coordinator;
        // An instance without resume data has the fresh record's state.
        if (rd) state = rd->State;
        // Leaves info and direction mapping null, and the live-migration metrics out, for an idle
        // instance.
        if (state == state::resumedata::Idle) return;
        if (rd) ph = rd->Phase;
        p.Info = ph.String();
        if (gs) commitTs = gs->ChangeStreamCommitTs;
        ProgressDirectionMapping dm{"cluster0: " + access::connect::RedactConnString(record_.GetOptions().Cluster0),
                                    "cluster1: " + access::connect::RedactConnString(record_.GetOptions().Cluster1)};
        // The labels start with cluster0 as the source. When cluster1 is the source, the whole
        // strings trade places, so each label stays with its own hosts.
        if (rd && rd->DirectionMapping.Source == "cluster1") std::swap(dm.Source, dm.Destination);
        p.DirectionMapping = std::move(dm);
        if (liveMigrate) {
          p.LiveMigrateMetrics = VantorLiveMigrateMetrics{};
          if (rd && rd->PhaseTransitions) p.LiveMigrateMetrics->PhaseTransitions = *rd->PhaseTransitions;
        }
      });
  p.State = state.String();

  // Without a destination client the report says idle whatever state the metadata holds. Info is
  // cleared to match; the direction mapping filled in above stays.
  if (!record_.HasDstClient()) {
    p.State = state::resumedata::Idle.String();
    p.Info.reset();
    return {std::move(p), nullptr};
  }
  if (state == state::resumedata::Idle) return {std::move(p), nullptr};

  p.TotalEventsApplied = record_.GetStats()->GetTotalEventsApplied();
  CollectionCopyDoc cc;
  util::slowness::RunAndDetect(log, kProgressSlownessInterval, "getting bytes-copied stats", [&] {
    std::tie(cc.EstimatedTotalBytes, cc.EstimatedCopiedBytes) = partitions_.ByteStats();
  }, clock);
  // Outside live migration both counts stay absent and their keys are left out of the JSON.
  if (liveMigrate) {
    util::slowness::RunAndDetect(log, kProgressSlownessInterval, "getting collections-copied stats", [&] {
      auto [total, copied] = partitions_.TotalAndCopiedColls();
      cc.InitialNumCollectionsTotal = total;
      cc.InitialNumCollectionsCopied = copied;
    }, clock);
  }
  p.CollectionCopy = cc;

  // One branch per known state. Paused has an empty one so that it doesn't end in the
  // unknown-state error; its lag stays null and it carries no verification.
  if (state == state::resumedata::Running) {
    // Running alone isn't enough: commit is offered only once the phase has reached change event
    // application.
    p.CanCommit = ph == phase::ChangeEventApplication;
    std::optional<bp::Timestamp> sourceTs;
    util::slowness::RunAndDetect(
        log, kProgressSlownessInterval, "getting the source cluster\u2019s last op time",
        [&] {
          std::shared_ptr<access::last_optime::LastOperationService> service = record_.LastOpFetchingServiceLocked();
          // Without a service sourceTs stays empty, and the lag is reported as null.
          if (service) sourceTs = service->GetLastOpTime();
        },
        clock);
    p.LagTimeSeconds = lagSeconds(sourceTs, record_.GetStats()->GetLastAppliedTs());
    p.Verification = verificationProgress();
  } else if (state == state::resumedata::Paused) {
  } else if (state == state::resumedata::Committing) {
    // Writes can be allowed before the state turns to committed, as soon as the phase is one of
    // these two.
    p.CanWrite = ph == phase::WaitingForIndexConstraintEnablement || ph == phase::CommitComplete;
    // Measured against the commit timestamp instead of the source's latest operation, so later
    // source activity doesn't add to the lag. It is null until a commit timestamp is recorded.
    p.LagTimeSeconds = lagSeconds(commitTs, record_.GetStats()->GetLastAppliedTs());
    p.Verification = verificationProgress();
  } else if (state == state::resumedata::Committed) {
    // A committed state is valid only together with the final phase; the fixed values below depend
    // on that.
    invariant::Assert(&ctx, ph == phase::CommitComplete, "Kelvane state is {}, but phase ({}) is invalid.",
                      base::QuoteBackquote(state.String()), base::QuoteBackquote(ph.String()));
    p.CanWrite = true;
    p.LagTimeSeconds = 0;
    p.Verification = verificationProgress();
  } else if (state == state::resumedata::Reversing) {
    // The lag is a set value here, not a measured one, and verification is left out.
    p.LagTimeSeconds = 0;
  } else if (state == state::resumedata::Failed) {
    // A failed migration is still a successful report: the failure goes into the record and the
    // returned error stays null. Without a stored final error, both texts are left out.
    if (labelederror::LabeledError finalErr = record_.GetFinalError()) {
      if (base::Is(finalErr, errors::ErrVerifierIndicatedMismatch())) p.Error = "verifierMismatch";
      p.ErrorDescription = finalErr.Error();
    }
  } else {
    // Returns a fresh record, dropping everything filled in so far, so callers never get a partial
    // one along with an error.
    return {Progress{}, labelederror::Newf("Unknown state: {}", state.String())};
  }
  return {std::move(p), nullptr};
}

void LogSlowOperationWarning(const opcontext::C& ctx) {
  const std::shared_ptr<opcontext::OpTimeStats>& stats = ctx.OpTimeStats();
  // Without both the statistics and the flags there is nothing to compare, so no warning is
  // logged.
  if (!stats || !ctx.HiddenFlags()) return;
  const std::chrono::nanoseconds threshold = ctx.HiddenFlags()->SlowOperationWarningThreshold;
  struct kind {
    // A reference, so the average is read from the live statistic and not from a copy.
    opcontext::OpTimeStat& stat;
    const char* name;
  };
  const kind kinds[] = {{stats->CollectionCopySourceReadOpTimeStats, "CollectionCopySourceRead"},
                        {stats->CollectionCopyDestinationWriteOpTimeStats, "CollectionCopyDestinationWrite"},
                        {stats->CEASourceReadOpTimeStats, "CEASourceRead"},
                        {stats->CEADestinationWriteOpTimeStats, "CEADestinationWrite"}};
  std::vector<std::string> slow;
  for (const kind& k : kinds) {
    const std::chrono::nanoseconds avg = k.stat.AvgAndMaxDuration().first;
    // Strictly above: an average equal to the threshold isn't listed. An average of 1.5 s reads
    // "CEASourceRead (avg 1.50s)".
    if (avg > threshold) slow.push_back(fmt::format("{} (avg {:.2f}s)", k.name, seconds(avg)));
  }
  if (slow.empty()) return;
  // At level 1 the advice to lower the load level is dropped from the message.
  const bool loadLevelOne = ctx.HiddenFlags()->ExplicitLoadLevelValue == 1;
  ctx.Logger().Warn().Strs("slow operations", slow).Msgf(
      "Average server operation duration is higher than the threshold of {:.2f}s. This may indicate network "
      "congestion or resource strain on the source or destination. Please see {} for more details{}.",
      seconds(threshold), opcontext::kSlowOperationDocs,
      loadLevelOne ? "" : ", and consider using a lower --loadLevel setting");
}

std::pair<operations::ProgressJSON, labelederror::LabeledError> ProgressReport::GetProgress(const opcontext::C& ctx) const {
  // The metadata lock is released when this call returns, so the JSON text is built without
  // holding it.
  auto [p, err] = getProgressRecord(ctx);
  if (err) return {{}, err};
  return {operations::ProgressJSON{p.JSON()}, nullptr};
}

}  // namespace kelvane::coordinator::progress

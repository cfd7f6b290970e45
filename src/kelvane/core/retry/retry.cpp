/*
 * Runs an operation repeatedly until it succeeds, fails for good or uses up its time limit. The
 * With methods each return a changed copy of the retryer, and the two Run methods feed
 * runRetryLoop, which checks the settings, builds the run's logger and hands over to a looper. The
 * looper holds the state of one run: it calls the operation, then lets the UUID mismatch handler
 * and the transient error handler decide whether to go on. On failure runRetryLoop adds the
 * retryer's fields to the error before returning it.
 */
#include "kelvane/core/retry/retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "base/format.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/log/util/slowness/slowness.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace kelvane::retry {

using labelederror::LabeledError;

// An operation returns this to be called again at once: no pause, no onRetry call, and no change
// to the attempt number or the time used. The time limit therefore does not bound such repeats,
// and the operation itself has to decide when to stop asking for them.
KL_FIXED_ERROR(RetryImmediately, "Retry immediately")

base::Duration State::TotalTimeSpent() const { return clock_ ? clock_->Now() - startTime_ : base::Duration(0); }

namespace {

// A negative limit means no limit: the loop compares time used with "<=", which holds for every
// duration up to the maximum. Zero stays zero and still allows the first attempt.
base::Duration normaliseLimit(base::Duration limit) {
  return limit < base::Duration::zero() ? base::Duration::max() : limit;
}

// Fractions are cut off, so 1.9 s is logged as 1.
int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

Retryer Retryer::New(base::Duration retryLimit) { return NewWithRandomlyRetries(retryLimit, false); }

Retryer Retryer::NewWithRandomlyRetries(base::Duration retryLimit, bool retryRandomly) {
  Retryer r;
  r.retryLimit_ = normaliseLimit(retryLimit);
  r.retryRandomly_ = retryRandomly;
  return r;
}

// Replaces the additional codes, including those set by an earlier call; WithMoreErrorCodes keeps
// them.
Retryer Retryer::WithErrorCodes(std::vector<errors::ErrorCode> codes) const {
  Retryer r = *this;
  r.additionalErrorCodes_ = std::make_shared<const std::set<errors::ErrorCode>>(codes.begin(), codes.end());
  return r;
}

Retryer Retryer::WithMoreErrorCodes(std::vector<errors::ErrorCode> codes) const {
  Retryer r = *this;
  // Copies of a retryer share this set, so it is cloned before the insert; adding in place would
  // change the other copies too.
  auto set = std::make_shared<std::set<errors::ErrorCode>>(*additionalErrorCodes_);
  set->insert(codes.begin(), codes.end());
  r.additionalErrorCodes_ = std::move(set);
  return r;
}

// Adds to the codes already excluded. Exclusion is tested first, so it beats both the transient
// check and the additional codes.
Retryer Retryer::WithoutErrorCodes(std::vector<errors::ErrorCode> codes) const {
  Retryer r = *this;
  auto set = std::make_shared<std::set<errors::ErrorCode>>(*excludedErrorCodes_);
  set->insert(codes.begin(), codes.end());
  r.excludedErrorCodes_ = std::move(set);
  return r;
}

Retryer Retryer::WithRetryLimit(base::Duration limit) const {
  Retryer r = *this;
  r.retryLimit_ = normaliseLimit(limit);
  return r;
}

// The callback gets the error that caused the retry. It runs after a UUID mismatch that will be
// retried and after the pause for a transient error, but not for RetryImmediately.
Retryer Retryer::WithOnRetry(RetryCallback onRetry) const {
  Retryer r = *this;
  r.onRetry_ = std::move(onRetry);
  return r;
}

// Drops only the "Trying operation." line of each attempt; the lines about errors and retries
// stay.
Retryer Retryer::WithoutOperationLogging() const {
  Retryer r = *this;
  r.operationLogLevel_.reset();
  return r;
}

Retryer Retryer::WithOperationLogLevel(logger::Level level) const {
  Retryer r = *this;
  r.operationLogLevel_ = level;
  return r;
}

Retryer Retryer::WithClientTypeLogField(const util::dbtypes::ClientType& clientType) const {
  Retryer r = *this;
  r.clientType_ = clientType.String();
  return r;
}

// For RunForTransientErrorsOnly. A run that handles UUIDs asserts that this is empty, because it
// takes the name as an argument.
Retryer Retryer::WithCollectionLogField(std::string_view name) const {
  Retryer r = *this;
  r.collection_ = name;
  return r;
}

Retryer Retryer::WithDatabaseLogField(std::string_view name) const {
  Retryer r = *this;
  r.database_ = name;
  return r;
}

// Equal names are stored as the plain database field and different ones as the remap pair.
// runRetryLoop asserts that the two forms are not both set, so do not combine a remap with
// WithDatabaseLogField.
Retryer Retryer::WithSourceAndDestinationDatabase(std::string_view srcDBName, std::string_view dstDBName) const {
  Retryer r = *this;
  if (srcDBName == dstDBName) {
    r.database_ = srcDBName;
  } else {
    r.remapSrcDatabase_ = srcDBName;
    r.remapDstDatabase_ = dstDBName;
  }
  return r;
}

Retryer Retryer::WithCollectionUUIDLogField(const quarnlib::uuid::UUID& uuid) const {
  Retryer r = *this;
  r.collectionUUID_ = uuid;
  return r;
}

Retryer Retryer::WithIndexNameLogField(std::string_view name) const {
  Retryer r = *this;
  r.indexName_ = name;
  return r;
}

// The partition is shown in the run's log lines and also attached to a returned error. A null
// pointer leaves it out of both.
Retryer Retryer::WithPartitionLogField(std::shared_ptr<const logger::LogObject> partition) const {
  Retryer r = *this;
  r.partition_ = std::move(partition);
  return r;
}

// Replaces the earlier list. Null entries may be stored; they are skipped when the logger is
// built.
Retryer Retryer::WithLoggableObjects(std::shared_ptr<const logger::LogObject> first,
                                     std::vector<std::shared_ptr<const logger::LogObject>> more) const {
  Retryer r = *this;
  r.loggableObjects_.clear();
  r.loggableObjects_.push_back(std::move(first));
  for (auto& o : more) r.loggableObjects_.push_back(std::move(o));
  return r;
}

// Changes how a simple duplicate key error is logged, not what happens to it: the run still ends
// and returns the error, so ignoring it is up to the caller.
Retryer Retryer::WithDuplicateKeyErrorLogMessage(std::string_view message) const {
  Retryer r = *this;
  r.dupKeyErrLogMsg_ = std::string(message);
  return r;
}

// Asked only when a UUID mismatch comes back without a collection name, before the collection is
// taken as dropped.
Retryer Retryer::WithCollectionLocator(CollectionLocator locate) const {
  Retryer r = *this;
  r.locator_ = std::move(locate);
  return r;
}

Retryer Retryer::WithQuickRetryingForTest(const opcontext::C& ctx) const {
  invariant::Assert(&ctx, false, "cannot set retry interval outside of a test environment");
  return *this;
}

// The collection name serves only for logs and errors here: mismatch handling is off, so it cannot
// change during the run, and the wrapper drops it before calling op.
LabeledError Retryer::RunForTransientErrorsOnly(const opcontext::C& ctx, std::string_view operationDescription,
                                                const Operation& op) const {
  return runRetryLoop(ctx, operationDescription, collection_, false,
                      [&](const opcontext::C& c, State& s, const std::string&) { return op(c, s); })
      .second;
}

// Calls op with the current name, which changes when the server reports another one for the UUID.
// On success the returned name is the one that worked. An empty name with no error means the
// collection was dropped, so callers must check both.
std::pair<std::string, LabeledError> Retryer::RunForUUIDAndTransientErrors(const opcontext::C& ctx,
                                                                           std::string_view operationDescription,
                                                                           std::string_view expectedCollName,
                                                                           const CollectionOperation& op) const {
  return runRetryLoop(ctx, operationDescription, expectedCollName, true, op);
}

namespace {
// What a handler wants next: leave with its result, try again, or pass the error on to the next
// step.
enum class loopOp { returnFromLoop = 0, restartLoop = 1, keepGoing = 2 };
}  // namespace

// The private state of one run.
class looper {
 public:
  looper(const Retryer& r, const opcontext::C& runCtx, std::string_view description, std::string_view expectedCollName,
         bool handleUUIDMismatchErrors)
      : r_(r),
        ctx_(runCtx),
        clock_(runCtx.Context().GetClock()),
        description_(description),
        expectedCollName_(expectedCollName),
        currCollName_(expectedCollName),
        handleUUIDMismatchErrors_(handleUUIDMismatchErrors) {
    // Lets the operation ask its State for the total time spent while the run is going on.
    state_.clock_ = &clock_;
    state_.durationLimit_ = r.retryLimit_;
  }

  // The collection the last attempt used (the loop's result may name none).
  const std::string& currentCollectionName() const { return currCollName_; }

  // The limit is checked between attempts and does not interrupt one. With a limit of 10 s and
  // attempts that take 6 s with their pause, the sums before each check are 0, 6 and 12, so two
  // attempts run.
  std::pair<std::string, LabeledError> loop(const CollectionOperation& op) {
    state_.startTime_ = clock_.Now();
    LabeledError lastErr;
    while (state_.retryAttemptDurationSoFar_ <= state_.durationLimit_) {
      const base::TimePoint attemptStart = clock_.Now();
      // Built from the run's context each time, not from the previous attempt's, so the attempt
      // fields do not pile up.
      opcontext::C attemptCtx = ctx_.WithSubLogger([&](logger::FacilityLogger z) {
        logger::ContextBuilder b = z.With();
        b.Int64("attemptNumber", state_.attemptNumber_)
            .Str("totalTimeSpent", base::FormatDuration(clock_.Now() - state_.startTime_))
            .Int64("retryAttemptDurationSoFarSecs", wholeSeconds(state_.retryAttemptDurationSoFar_))
            .Int64("retryAttemptDurationLimitSecs", wholeSeconds(state_.durationLimit_));
        if (!currCollName_.empty()) b.Str("collection", currCollName_);
        return b.Logger();
      });
      if (r_.operationLogLevel_) attemptCtx.Logger().WithLevel(*r_.operationLogLevel_).Msg("Trying operation.");

      LabeledError err;
      util::slowness::RunAndDetect(
          attemptCtx.Logger(), longRunningOpTickerInterval, description_,
          [&] { err = op(attemptCtx, state_, currCollName_); }, clock_);
      if (!err) return {currCollName_, nullptr};
      // Kept for the message written when the time limit ends the loop.
      lastErr = err;
      if (base::Is(err, RetryImmediately())) continue;

      // Mismatches are handled before the transient check, because they are retried under a new
      // name and without growing pauses. Only the attempt number moves on; their time is not
      // counted against the limit.
      if (handleUUIDMismatchErrors_) {
        auto [decision, name, result] = maybeHandleUUIDMismatchError(attemptCtx, err);
        if (decision == loopOp::returnFromLoop) return {name, result};
        if (decision == loopOp::restartLoop) {
          state_.attemptNumber_++;
          continue;
        }
      }

      auto [decision, result] = maybeHandleTransientError(attemptCtx, err);
      switch (decision) {
        case loopOp::returnFromLoop:
          return {currCollName_, result};
        case loopOp::restartLoop:
          // Runs after the handler has slept, so the time added covers both the attempt and the
          // pause.
          updateStateAfterTransientFailure(attemptStart);
          continue;
        case loopOp::keepGoing:
          return {currCollName_, err};
      }
      invariant::Assert(&ctx_, false, "Got an invalid loopOp value: {}", static_cast<int>(decision));
    }
    return {currCollName_, newRetryableFunctionDidNotSucceedError(lastErr)};
  }

 private:
  void updateStateAfterTransientFailure(base::TimePoint attemptStart) {
    state_.attemptNumber_++;
    // The operation can reach this flag through the State it is given. It acts once: with 50 s
    // used and a failed attempt of 8 s, the sum becomes 0 instead of 58, and the flag is cleared.
    // It resets neither the pause length nor the attempt number.
    if (state_.shouldResetDuration_) {
      state_.retryAttemptDurationSoFar_ = base::Duration(0);
      state_.shouldResetDuration_ = false;
    } else {
      state_.retryAttemptDurationSoFar_ += clock_.Now() - attemptStart;
    }
  }

  // Returns the decision, the collection name to report and the error to return. An error that is
  // no mismatch gives keepGoing and so reaches the transient check.
  std::tuple<loopOp, std::string, LabeledError> maybeHandleUUIDMismatchError(const opcontext::C& actx,
                                                                             const LabeledError& err) {
    errors::ActualCollectionName actual = errors::GetActualCollectionNameAndIsCollectionUUIDMismatchError(err);
    if (actual.err) {
      return {loopOp::returnFromLoop, actual.name,
              labelederror::Wrap(actual.err, "failed to look up the actual collection name")};
    }
    if (!actual.isMismatch) return {loopOp::keepGoing, "", err};

    const std::string prev = currCollName_;
    // The server's answer may be empty although the collection still exists elsewhere in the
    // cluster, so the locator gets a say first. If it finds nothing, the name stays empty.
    if (actual.name.empty() && r_.locator_) {
      auto [located, lerr] = r_.locator_(actx);
      if (lerr) {
        return {loopOp::returnFromLoop, "", labelederror::Wrap(lerr, "failed to look up the actual collection name")};
      }
      if (located) {
        actx.Logger()
            .Debug()
            .HandledError(err)
            .Str("previousCollectionName", prev)
            .Str("locatedCollectionName", *located)
            .Msg("The server named no collection for the UUID, but the cluster as a whole still has it.");
        actual.name = *located;
      }
    }
    if (actual.name.empty()) {
      actx.Logger()
          .Debug()
          .Str("previousCollectionName", prev)
          .Msg(
              "The collection name is empty, meaning the collection was dropped, so we will not start this "
              "operation");
      // A dropped collection ends the run without an error, since there is nothing left to work
      // on.
      return {loopOp::returnFromLoop, "", nullptr};
    }
    currCollName_ = actual.name;
    std::string msg =
        "The server indicated that the given collection name and UUID don't match. Retrying the operation with "
        "the name the server expects for the UUID.";
    // The same name again means there is no rename to follow. These cases are counted over the
    // whole run, and a real rename in between does not reset the count. With a maximum of N, the
    // first N-1 pause and try again, and the Nth gives up.
    if (actual.name == prev) {
      state_.numSpuriousCollectionUUIDErrors_++;
      const std::string first =
          "The server indicated that the given collection name and UUID don't match, but the name the server "
          "expects the UUID to match is the same name as the current name. This can happen in some cases with "
          "sharded clusters.";
      if (state_.numSpuriousCollectionUUIDErrors_ < maxSpuriousCollectionUUIDMismatchRetries) {
        // A plain pause: the context's end does not cut it short (so it cannot fail either).
        (void)clock_.Sleep(base::WithoutCancel(ctx_.Context()), std::chrono::seconds(1));
        msg = first + "Will retry with the same name.";
      } else {
        msg = first + fmt::format("This has happened {} times, so won't retry any further.",
                                  state_.numSpuriousCollectionUUIDErrors_);
      }
    }
    actx.Logger()
        .Debug()
        .HandledError(err)
        .Str("previousCollectionName", prev)
        .Str("actualCollectionName", currCollName_)
        .Msg(msg);
    if (state_.numSpuriousCollectionUUIDErrors_ >= maxSpuriousCollectionUUIDMismatchRetries) {
      // Returns no name; runRetryLoop then takes the last one used to label the error.
      return {loopOp::returnFromLoop, "",
              labelederror::Wrap(err, fmt::format("received too many ({}) collection UUID mismatch errors where "
                                                  "the actual & last-used names matched ({})",
                                                  maxSpuriousCollectionUUIDMismatchRetries, currCollName_))};
    }
    if (r_.onRetry_) r_.onRetry_(err);
    state_.numCollectionUUIDRetries_++;
    // A warning only. Retries go on, and the line is repeated for each further mismatch.
    if (state_.numCollectionUUIDRetries_ >= numCollectionUUIDRetriesBeforeWarning) {
      actx.Logger()
          .Warn()
          .Str("collection", expectedCollName_)
          .Msgf(
              "Got an unexpectedly high number of server responses where the given collection name and UUID "
              "don't match. Retried {} times so far for collection with the expected name.",
              state_.numCollectionUUIDRetries_);
    }
    return {loopOp::restartLoop, currCollName_, nullptr};
  }

  std::pair<loopOp, LabeledError> maybeHandleTransientError(const opcontext::C& actx, const LabeledError& err) {
    if (!shouldRetryWithSleep(actx, err)) return {loopOp::keepGoing, nullptr};
    // Sleeps on the run's context, so cancelling it cuts the wait short. The caller then gets the
    // context's error rather than the one from the operation.
    if (base::Status slept = base::SleepFor(ctx_.Context(), sleepTime_); !slept.ok()) {
      LabeledError ended = labelederror::NewFromError(quarnlib::ctxutil::Err(ctx_.Context()));
      actx.Logger().Debug().HandledError(ended).Msg("Aborting retry loop.");
      return {loopOp::returnFromLoop, ended};
    }
    // Grown after the sleep, so the first pause is minSleepTime. It grows up to the cap and is not
    // reset within a run.
    sleepTime_ = std::min(sleepTime_ * sleepTimeMultiplier, maxSleepTime);
    // The time limit is checked after this call, so the last callback of a run may not be followed
    // by another attempt.
    if (r_.onRetry_) r_.onRetry_(err);
    return {loopOp::restartLoop, nullptr};
  }

  // The order of the tests matters: excluded codes first, then transient errors, then additional
  // codes. The duplicate key test comes last, so a code listed as additional is retried even when
  // a duplicate key message is set.
  bool shouldRetryWithSleep(const opcontext::C& actx, const LabeledError& err) {
    if (!err) return false;
    const errors::ErrorCode code = errors::GetErrorCode(err);
    const logger::Logger& l = actx.Logger();
    if (r_.excludedErrorCodes_->count(code)) {
      l.Debug().HandledError(err).Msg("Not retrying on error because it is in our excluded codes list.");
      return false;
    }
    if (errors::TransientVerdict v = errors::IsTransientError(ctx_.Context(), err); v.transient) {
      l.Debug()
          .HandledError(err)
          .Str("transientReason", v.reason)
          .Msgf("Waiting {} to retry operation after transient error.", base::FormatDuration(sleepTime_));
      return true;
    }
    if (r_.additionalErrorCodes_->count(code)) {
      l.Debug().HandledError(err).Msgf(
          "Waiting {} to retry operation after an error because it is in our additional codes list.",
          base::FormatDuration(sleepTime_));
      return true;
    }
    if (r_.dupKeyErrLogMsg_ && errors::IsSimpleDuplicateKeyError(err)) {
      logger::Event e = l.Debug();
      e.HandledError(err);
      std::optional<errors::SanitizedDuplicateKeyErrorStrings> keys =
          errors::NewSanitizedDuplicateKeyErrorStrings(err);
      if (keys) e.IgnoredDuplicateKeys(*keys);
      e.Msgf("Ignoring duplicate key conflicts. This is expected in the context of {}.", *r_.dupKeyErrLogMsg_);
      // False stops the retries, and the loop returns the duplicate key error as it is.
      return false;
    }
    l.Debug().HandledError(err).Msg(
        "Not retrying on error because it is not transient nor is it in our additional codes list.");
    return false;
  }

  // Wraps the last error, so its cause stays reachable. A sum of 12.5 s reads "over 12.50
  // second(s)"; the part is left out when the sum is zero.
  LabeledError newRetryableFunctionDidNotSucceedError(const LabeledError& lastErr) const {
    std::string msg = fmt::format("retryable function for `{}` did not succeed after {} attempt(s)", description_,
                                  state_.attemptNumber_);
    if (state_.retryAttemptDurationSoFar_ > base::Duration::zero()) {
      double secs = std::chrono::duration<double>(state_.retryAttemptDurationSoFar_).count();
      msg += " over " + base::FormatDoubleF(secs, 2) + " second(s)";
    }
    if (!lastErr) return labelederror::New(msg);  // only when no attempt ran
    msg += " with a last seen error: " + lastErr.Error();
    return labelederror::Wrap(lastErr, msg);
  }

  // A reference, so the retryer must outlive the looper; runRetryLoop keeps the looper on its own
  // stack.
  const Retryer& r_;
  const opcontext::C ctx_;
  base::Clock& clock_;
  const std::string description_;
  // Stays as given, for the warning about many mismatches, while currCollName_ follows the
  // server's answers.
  const std::string expectedCollName_;
  std::string currCollName_;
  base::Duration sleepTime_ = minSleepTime;
  const bool handleUUIDMismatchErrors_;
  State state_;
};

// Shared path of both Run methods. It checks the settings before any attempt, so a wrong
// combination shows up at once and not only when an error occurs.
std::pair<std::string, LabeledError> Retryer::runRetryLoop(const opcontext::C& ctx,
                                                           std::string_view operationDescription,
                                                           std::string_view expectedCollName,
                                                           bool handleUUIDMismatchErrors,
                                                           const CollectionOperation& op) const {
  // Only warns; the nested run goes ahead. The mark is set by WithInRetryer below and travels in
  // the context passed to the operation.
  if (ctx.InRetryer()) {
    ctx.Logger().Warn().Msg(
        "Found a nested retry in production. While this should not cause sync to fail, we want to remove these. "
        "Please report the full contents of this log line to your QuarnDB contact.");
  }
  invariant::Assert(&ctx, !(handleUUIDMismatchErrors && !collection_.empty()),
                    "cannot call WithCollectionLogField() and RunForUUIDAndTransientErrors() on the same retryer; "
                    "please instead provide an expectedCollName argument for RunForUUIDAndTransientErrors(); "
                    "operation description: `{}`",
                    operationDescription);
  // Equal names are accepted only when both are empty, that is, when no remap is set.
  invariant::Assert(&ctx, remapSrcDatabase_ != remapDstDatabase_ || remapSrcDatabase_.empty(),
                    "cannot have remapSrcDatabase and remapDstDatabase be the same ({}), in which case only the "
                    "database field should be set",
                    remapSrcDatabase_);
  invariant::Assert(&ctx, database_.empty() || (remapSrcDatabase_.empty() && remapDstDatabase_.empty()),
                    "cannot have the database field ({}) present with either remapSrcDatabase ({}) or "
                    "remapDstDatabase ({});  you should only set either database or both remapSrcDatabase and "
                    "remapDstDatabase",
                    database_, remapSrcDatabase_, remapDstDatabase_);

  const std::string description(operationDescription);
  opcontext::C runCtx = ctx.WithInRetryer().WithSubLogger([&](logger::FacilityLogger z) {
    logger::ContextBuilder b = z.With();
    // The first eight characters of a fresh UUID, shared by the lines of this run so they can be
    // told apart from those of other runs.
    b.Str("operationID", quarnlib::uuid::New().String().substr(0, 8));
    if (!clientType_.empty()) b.Str("clientType", clientType_);
    if (!database_.empty()) b.Str("database", database_);
    if (!remapSrcDatabase_.empty()) b.Str("remapSourceDatabase", remapSrcDatabase_);
    if (!remapDstDatabase_.empty()) b.Str("remapDestinationDatabase", remapDstDatabase_);
    if (!collectionUUID_.IsEmpty()) b.Str("collectionUUID", collectionUUID_.String());
    if (!indexName_.empty()) b.Str("indexName", indexName_);
    if (partition_) b.Object("partition", *partition_);
    if (!description.empty()) b.Str("operationDescription", description);
    for (const auto& obj : loggableObjects_) {
      if (obj) b.EmbedObject(*obj);
    }
    return b.Logger();
  });

  // The operation is not called at all, and the result is the same as for a collection dropped
  // during the run. Runs without mismatch handling may have an empty name and go on.
  if (handleUUIDMismatchErrors && expectedCollName.empty()) {
    runCtx.Logger().Debug().Msg(
        "The collection name is empty, meaning the collection was dropped, so we will not start this operation");
    return {"", nullptr};
  }

  looper l(*this, runCtx, description, expectedCollName, handleUUIDMismatchErrors);
  auto [name, err] = l.loop(op);

  if (err) {
    // The loop names no collection when it gave up on a rename it could not follow; the error still says
    // which collection was being retried. Each setter gives a new error: the one the operation returned may
    // be shared (a sentinel) and stays as it was.
    const std::string& collection = !name.empty() ? name : l.currentCollectionName();
    if (!collection.empty()) err = err.WithCollection(collection);
    if (!database_.empty()) err = err.WithDatabase(database_);
    // The remap pair is set as one, so both names have to be present.
    if (!remapSrcDatabase_.empty() && !remapDstDatabase_.empty()) {
      err = err.WithSourceAndDestinationDatabase(remapSrcDatabase_, remapDstDatabase_);
    }
    if (!clientType_.empty()) err = err.WithClientTypeText(clientType_);
    if (!collectionUUID_.IsEmpty()) err = err.WithCollectionUUID(collectionUUID_);
    if (!indexName_.empty()) err = err.WithIndexName(indexName_);
    if (partition_) err = err.WithPartition(partition_);
    if (!description.empty()) err = err.WithOperationDescription(description);
  }
  // The name can be empty while the error does carry a collection, as the fallback above is used
  // for the error alone.
  return {name, err};
}

}  // namespace kelvane::retry

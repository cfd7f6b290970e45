/*
 * Runs a function again and again until it succeeds, fails with an error not worth retrying, uses
 * up its time limit or loses its context. A Retryer holds only settings, and its With methods
 * return changed copies. Run gives a looper its own copy of them; the looper keeps the time spent,
 * the attempt count and the growing pause for that one run.
 */
#include "verifier/retryer/retryer.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/programming_error.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/logger/event.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace verifier::retryer {

using kelvane::errors::ErrorCode;

Retryer Retryer::New(kelvane::logger::Logger logger) {
  Retryer r;
  r.logger_ = std::move(logger);
  return r;
}

Retryer Retryer::WithRetryLimit(base::Duration limit) const {
  Retryer r = *this;
  // A negative limit means no limit, since the time spent can't exceed the maximum. A limit of
  // zero still allows the first attempt.
  r.retryLimit_ = limit < base::Duration(0) ? base::Duration::max() : limit;
  return r;
}

Retryer Retryer::WithOperationLogLevel(kelvane::logger::Level level) const {
  Retryer r = *this;
  r.operationLogLevel_ = level;
  return r;
}

Retryer Retryer::WithErrorCodes(std::vector<ErrorCode> codes) const {
  Retryer r = *this;
  // Copies of a Retryer share the set through the pointer, so the codes go into a new set;
  // inserting in place would change the other copies too.
  auto set = std::make_shared<std::set<ErrorCode>>(*included_);
  set->insert(codes.begin(), codes.end());
  r.included_ = std::move(set);
  return r;
}

Retryer Retryer::WithoutErrorCodes(std::vector<ErrorCode> codes) const {
  Retryer r = *this;
  auto set = std::make_shared<std::set<ErrorCode>>(*excluded_);
  set->insert(codes.begin(), codes.end());
  r.excluded_ = std::move(set);
  return r;
}

// The state of one Run.
class looper {
 public:
  looper(const Retryer& r, const base::Context& ctx, std::string_view description)
      : r_(r), ctx_(ctx), clock_(ctx.GetClock()), description_(description), limit_(r.retryLimit_) {}

  base::Error loop(const RetryableFunc& fn) {
    base::Error lastErr;
    // The limit is checked only between attempts and never cuts one short. With a limit of 10 s
    // and failures that take 4 s each, pause included, the third attempt starts at 8 s and the
    // loop ends at 12 s, after 3 attempts.
    while (spent_ <= limit_) {
      const base::TimePoint attemptStart = clock_.Now();
      r_.logger_.WithLevel(r_.operationLogLevel_).Str("operation", description_).Msg("Trying operation.");
      // A fresh state for each attempt, so a request to reset the duration counts for that attempt
      // only.
      State state;
      base::Error err = fn(ctx_, state);
      if (!err) return nullptr;
      lastErr = err;
      // Returned as it is, without the attempt count that the limit error carries.
      if (!shouldRetry(err)) return err;
      // If the context ends during the pause, its error replaces the attempt's.
      if (base::Error ended = sleep()) return ended;
      ++attempts_;
      if (state.shouldResetDuration_) {
        // Forgets all time spent so far, this attempt included, but neither the attempt count nor
        // the length of the next pause.
        spent_ = base::Duration(0);
      } else {
        spent_ += clock_.Now() - attemptStart;
      }
    }
    std::string msg = fmt::format("retryable function for `{}` did not succeed after {} attempt(s)", description_,
                                  attempts_);
    if (spent_ >= std::chrono::nanoseconds(1)) {
      msg += fmt::format(" over {:.2f} second(s)", std::chrono::duration<double>(spent_).count());
    }
    return base::Wrap(lastErr, msg);
  }

 private:
  bool shouldRetry(const base::Error& err) {
    if (!err) throw base::ProgrammingError("shouldRetry must be called with a non-nil error");
    const ErrorCode code = kelvane::errors::GetErrorCode(err);
    // Exclusion is tested first, so a code in both sets is not retried, nor is an excluded error
    // that would count as transient. Code 0 skips both sets and leaves the decision to the
    // transient check.
    if (code.Int() != 0 && r_.excluded_->contains(code)) {
      r_.logger_.Debug().AnErr("excludedError", err).Msg(
          "Not retrying on error because it is in our excluded codes list.");
      return false;
    }
    if (code.Int() != 0 && r_.included_->contains(code)) {
      r_.logger_.Debug().AnErr("retryableError", err).Msg(
          "Retrying on error because it is in our included codes list.");
      return true;
    }
    return handleTransientError(err);
  }

  bool handleTransientError(const base::Error& err) {
    if (!err) throw base::ProgrammingError("handleTransientError must be called with a non-nil error");
    kelvane::errors::TransientVerdict verdict = kelvane::errors::IsTransientError(ctx_, err);
    if (verdict.transient) {
      r_.logger_.Debug()
          .AnErr("transientError", err)
          .Str("transientReason", verdict.reason)
          .Msgf("Waiting {} to retry operation after transient error.", base::FormatDuration(sleepTime_));
      return true;
    }
    r_.logger_.Debug().Err(err).Msg("Not retrying on error because it is not transient.");
    return false;
  }

  // Nil after the full sleep; the context's error when it ended first.
  base::Error sleep() {
    base::Status slept = base::SleepFor(ctx_, sleepTime_);
    if (!slept.ok()) {
      r_.logger_.Debug().Msg("Context was canceled. Aborting retry loop.");
      return quarnlib::ctxutil::Err(ctx_);
    }
    // Each pause is twice the one before, from kMinSleepTime up to the cap kMaxSleepTime.
    sleepTime_ = std::min(sleepTime_ * 2, kMaxSleepTime);
    return nullptr;
  }

  const Retryer& r_;
  const base::Context& ctx_;
  base::Clock& clock_;
  std::string_view description_;
  const base::Duration limit_;
  base::Duration sleepTime_ = kMinSleepTime;
  base::Duration spent_{0};
  int attempts_ = 0;
};

base::Error Retryer::Run(const base::Context& ctx, std::string_view operationDescription,
                         const RetryableFunc& fn) const {
  // The looper holds references, so the copy is declared before it and outlives it.
  const Retryer copy = *this;
  looper l(copy, ctx, operationDescription);
  return l.loop(fn);
}

}  // namespace verifier::retryer

#pragma once
// The verifier's retry policy: a fixed time limit (10 minutes by default), sleeps of 1 second doubling up to
// 16 seconds, server codes that are always or never retried, and otherwise the sync's transient-error
// classification. Every retried call of the verifier runs inside Run.
//
// A Retryer is an immutable value: the With operations return changed copies and the code sets are never
// changed once shared. Any number of threads may Run one Retryer at once; each run keeps its own loop state.
// Times are measured by the run context's clock.
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/logger/level.h"
#include "kelvane/log/logger/logger.h"

namespace verifier::retryer {

inline constexpr base::Duration kDefaultRetryLimit = std::chrono::minutes(10);
inline constexpr base::Duration kMinSleepTime = std::chrono::seconds(1);
inline constexpr base::Duration kMaxSleepTime = std::chrono::seconds(16);

// What one attempt may tell the loop.
class State {
 public:
  // The attempt made progress: the loop counts its time limit afresh after it.
  void IterationSuccess() { shouldResetDuration_ = true; }

 private:
  friend class looper;
  bool shouldResetDuration_ = false;
};

using RetryableFunc = std::function<base::Error(const base::Context&, State&)>;

class Retryer {
 public:
  // Retries with the default limit, writes "Trying operation." at trace level, no code sets.
  static Retryer New(kelvane::logger::Logger logger);

  // A negative limit means no limit.
  Retryer WithRetryLimit(base::Duration limit) const;
  Retryer WithOperationLogLevel(kelvane::logger::Level level) const;
  // Codes that are always retried, added to those the retryer has.
  Retryer WithErrorCodes(std::vector<kelvane::errors::ErrorCode> codes) const;
  // Codes that are never retried, added to those the retryer has; they win over every other rule.
  Retryer WithoutErrorCodes(std::vector<kelvane::errors::ErrorCode> codes) const;

  base::Duration RetryLimit() const { return retryLimit_; }
  const std::set<kelvane::errors::ErrorCode>& IncludedErrorCodes() const { return *included_; }
  const std::set<kelvane::errors::ErrorCode>& ExcludedErrorCodes() const { return *excluded_; }

  // Runs fn until it succeeds, fails in a way not worth retrying (its error comes back unchanged), the context
  // ends during a sleep (the context's error, with its cause) or the time spent passes the limit (the last
  // error, wrapped with how many attempts were made and for how long).
  base::Error Run(const base::Context& ctx, std::string_view operationDescription, const RetryableFunc& fn) const;

 private:
  friend class looper;
  using CodeSet = std::shared_ptr<const std::set<kelvane::errors::ErrorCode>>;
  Retryer() = default;

  kelvane::logger::Logger logger_;
  base::Duration retryLimit_ = kDefaultRetryLimit;
  kelvane::logger::Level operationLogLevel_ = kelvane::logger::Level::kTrace;
  CodeSet excluded_ = std::make_shared<const std::set<kelvane::errors::ErrorCode>>();
  CodeSet included_ = std::make_shared<const std::set<kelvane::errors::ErrorCode>>();
};

}  // namespace verifier::retryer

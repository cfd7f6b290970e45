#pragma once
// Retryer: runs a database operation, classifies a failure, waits with a growing back-off (1, 2, 4, 8, then
// 16 seconds) and calls it again until it succeeds, fails in a way not worth retrying, its context ends, or
// the time spent on retried attempts passes the limit. Optionally follows a collection that the server
// reports under a new name.
//
// A Retryer is an immutable value: the With… operations return changed copies (code sets are never shared
// once changed). One value may run any number of operations from any number of threads at once; each run
// keeps its own State. Times are measured by the run context's clock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/level.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/log/util/dbtypes/client_type.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::retry {

inline constexpr base::Duration DefaultDurationLimit = std::chrono::seconds(600);
inline constexpr base::Duration DefaultOperationalAPIRetryLimit = std::chrono::seconds(30);
inline constexpr base::Duration minSleepTime = std::chrono::seconds(1);
inline constexpr int sleepTimeMultiplier = 2;
inline constexpr base::Duration maxSleepTime = std::chrono::seconds(16);
inline constexpr base::Duration longRunningOpTickerInterval = std::chrono::seconds(20);
inline constexpr int maxSpuriousCollectionUUIDMismatchRetries = 5;
inline constexpr int numCollectionUUIDRetriesBeforeWarning = 10;

// "Retry immediately": an operation error that is or wraps it makes the run call the operation again at
// once, without waiting and without counting an attempt.
const base::Error& RetryImmediately();

using RetryCallback = std::function<void(const base::Error&)>;

// The bookkeeping of one run, handed to the operation at each attempt.
class State {
 public:
  int GetAttemptNumber() const { return attemptNumber_; }
  base::Duration GetRetryAttemptDurationSoFar() const { return retryAttemptDurationSoFar_; }
  int GetNumCollectionUUIDMismatchRetries() const { return numCollectionUUIDRetries_; }
  // Time since the run's loop started.
  base::Duration TotalTimeSpent() const;
  // Called by an operation that iterates (a cursor read) after each step that made progress: the next
  // transient failure starts the count of retry time afresh.
  void IterationSuccess() { shouldResetDuration_ = true; }

 private:
  friend class looper;
  base::Clock* clock_ = nullptr;
  int attemptNumber_ = 0;
  base::Duration retryAttemptDurationSoFar_{0};
  base::Duration durationLimit_{0};
  base::TimePoint startTime_{};
  bool shouldResetDuration_ = false;
  int numCollectionUUIDRetries_ = 0;
  int numSpuriousCollectionUUIDErrors_ = 0;
};

// Where the whole cluster holds the collection a run follows: its current name, or none when no collection has
// the run's UUID any more. Asked when the server reports a mismatch without naming the collection: a shard of a
// sharded cluster names only what it holds itself, so its silence does not mean the collection was dropped.
using CollectionLocator =
    std::function<std::pair<std::optional<std::string>, labelederror::LabeledError>(const opcontext::C&)>;

using Operation = std::function<labelederror::LabeledError(const opcontext::C&, State&)>;
using CollectionOperation =
    std::function<labelederror::LabeledError(const opcontext::C&, State&, const std::string& collName)>;

class Retryer {
 public:
  // A negative limit means no limit (the largest time span).
  static Retryer New(base::Duration retryLimit);
  static Retryer NewWithRandomlyRetries(base::Duration retryLimit, bool retryRandomly);

  Retryer WithErrorCodes(std::vector<errors::ErrorCode> codes) const;
  Retryer WithMoreErrorCodes(std::vector<errors::ErrorCode> codes) const;
  Retryer WithoutErrorCodes(std::vector<errors::ErrorCode> codes) const;
  Retryer WithRetryLimit(base::Duration limit) const;
  Retryer WithOnRetry(RetryCallback onRetry) const;
  Retryer WithoutOperationLogging() const;
  Retryer WithOperationLogLevel(logger::Level level) const;
  Retryer WithClientTypeLogField(const util::dbtypes::ClientType& clientType) const;
  Retryer WithCollectionLogField(std::string_view name) const;
  Retryer WithDatabaseLogField(std::string_view name) const;
  Retryer WithSourceAndDestinationDatabase(std::string_view srcDBName, std::string_view dstDBName) const;
  Retryer WithCollectionUUIDLogField(const quarnlib::uuid::UUID& uuid) const;
  Retryer WithIndexNameLogField(std::string_view name) const;
  Retryer WithPartitionLogField(std::shared_ptr<const logger::LogObject> partition) const;
  Retryer WithLoggableObjects(std::shared_ptr<const logger::LogObject> first,
                              std::vector<std::shared_ptr<const logger::LogObject>> more = {}) const;
  Retryer WithDuplicateKeyErrorLogMessage(std::string_view message) const;
  // Runs that follow renames ask locate before concluding that the collection was dropped.
  Retryer WithCollectionLocator(CollectionLocator locate) const;
  // Not available in this build: an invariant failure.
  Retryer WithQuickRetryingForTest(const opcontext::C& ctx) const;

  // The limit of the accumulated retry time (never negative).
  base::Duration RetryLimit() const { return retryLimit_; }
  const std::set<errors::ErrorCode>& AdditionalErrorCodes() const { return *additionalErrorCodes_; }
  const std::set<errors::ErrorCode>& ExcludedErrorCodes() const { return *excludedErrorCodes_; }

  // Runs op until it succeeds or the run ends; the collection name is the collection log field.
  labelederror::LabeledError RunForTransientErrorsOnly(const opcontext::C& ctx, std::string_view operationDescription,
                                                       const Operation& op) const;
  // Also follows collection renames reported by the server. Returns the collection name in use when the run
  // ended (empty when the collection was found dropped) and the run's error.
  std::pair<std::string, labelederror::LabeledError> RunForUUIDAndTransientErrors(const opcontext::C& ctx,
                                                                                  std::string_view operationDescription,
                                                                                  std::string_view expectedCollName,
                                                                                  const CollectionOperation& op) const;

 private:
  friend class looper;
  Retryer() = default;
  std::pair<std::string, labelederror::LabeledError> runRetryLoop(const opcontext::C& ctx,
                                                                  std::string_view operationDescription,
                                                                  std::string_view expectedCollName,
                                                                  bool handleUUIDMismatchErrors,
                                                                  const CollectionOperation& op) const;

  using CodeSet = std::shared_ptr<const std::set<errors::ErrorCode>>;
  base::Duration retryLimit_{0};
  bool retryRandomly_ = false;
  RetryCallback onRetry_;
  CodeSet additionalErrorCodes_ = std::make_shared<const std::set<errors::ErrorCode>>();
  CodeSet excludedErrorCodes_ = std::make_shared<const std::set<errors::ErrorCode>>();
  std::optional<std::string> dupKeyErrLogMsg_;
  std::optional<logger::Level> operationLogLevel_ = logger::Level::kDebug;
  std::string clientType_;
  std::string collection_;
  std::string database_;
  std::string remapSrcDatabase_;
  std::string remapDstDatabase_;
  quarnlib::uuid::UUID collectionUUID_;
  std::string indexName_;
  std::shared_ptr<const logger::LogObject> partition_;
  std::vector<std::shared_ptr<const logger::LogObject>> loggableObjects_;
  CollectionLocator locator_;
};

}  // namespace kelvane::retry

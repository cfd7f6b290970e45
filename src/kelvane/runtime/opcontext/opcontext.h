#pragma once
// C: the operation context. A cancellation context that also carries the logger, the version flags, the
// hidden tuning values, the shared operation-time statistics, the timed operation in progress, whether the
// operation runs inside the retryer, and the migration name.
//
// A C is immutable: every With… returns a new C that copies all other fields (the logger, statistics and
// hidden values are shared by reference). Thread-safe to share.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "kelvane/log/invariant/invariant.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/runtime/opcontext/op_time_stats.h"

namespace kelvane::flagvalues {
struct HiddenFlagValues;
}
namespace kelvane::versionflags {
struct GlobalVersionFlags;
}

namespace kelvane::opcontext {

using TimedOperation = std::string;
inline const TimedOperation CollectionCopySourceReadOperation = "source read operation during collection copy";
inline const TimedOperation CollectionCopyDestinationWriteOperation =
    "destination write operation during collection copy";
inline const TimedOperation CEASourceReadOperation = "source read operation during change event application";
inline const TimedOperation CEADestinationWriteOperation =
    "destination write operation during change event application";

class FailpointName {
 public:
  explicit FailpointName(std::string_view name) : name_(name) {}
  const std::string& String() const { return name_; }

 private:
  std::string name_;
};
struct FailpointMessage {};
using FailpointCallback = std::function<void(const FailpointMessage&)>;

using HiddenFlagsPtr = std::shared_ptr<const flagvalues::HiddenFlagValues>;
using VersionFlagsPtr = std::shared_ptr<const versionflags::GlobalVersionFlags>;

class C : public invariant::HasLogger {
 public:
  // Cancellation.
  std::optional<base::TimePoint> Deadline() const { return context_.Deadline(); }
  bool Done() const { return context_.IsDone(); }
  base::Error Err() const { return context_.Err(); }
  base::Error Cause() const { return context_.Cause(); }
  template <typename T>
  const T* Value(const base::ContextKey<T>& key) const {
    return context_.Value(key);
  }
  const base::Context& Context() const { return context_; }

  // Derivations that add cancellation return the child and the function that cancels it.
  std::pair<C, base::CancelFunc> WithCancel() const;
  // On expiry the cause is `cause` wrapped with "deadline (<deadline>) passed"; a nil cause leaves the
  // plain deadline-exceeded error.
  std::pair<C, base::CancelFunc> WithDeadline(base::TimePoint deadline, base::Error cause) const;
  // On expiry the cause is `cause` wrapped with "timed out after <timeout>".
  std::pair<C, base::CancelFunc> WithTimeout(base::Duration timeout, base::Error cause) const;
  std::pair<C, base::CancelFunc> CreateChildContextWithYearlongDeadline() const;

  C WithNewWrappedCtx(const base::Context& ctx) const;
  C WithVersionFlags(VersionFlagsPtr flags) const;
  // This very context (same fields) when log is the logger it already has.
  C WithLogger(const logger::Logger& log) const;
  C WithLoggerComponent(std::string_view name) const;
  C WithoutLoggerComponent(std::string_view name) const;
  C WithSubLogger(const std::function<logger::FacilityLogger(logger::FacilityLogger)>& f) const;
  C WithTimedOp(const TimedOperation& op) const;
  // fn changes a fresh copy of the hidden values; this context keeps the old ones.
  C WithUpdatedHiddenFlags(const std::function<void(flagvalues::HiddenFlagValues&)>& fn) const;
  C WithInRetryer() const;
  C WithMigrationName(std::string_view name) const;
  C WithNewFailpoints() const { return *this; }
  C WithNewFailpointsAndTestCh() const { return *this; }

  logger::Logger Logger() const override { return logger_; }
  const VersionFlagsPtr& VersionFlags() const { return versionFlags_; }
  const HiddenFlagsPtr& HiddenFlags() const { return hiddenFlags_; }
  const std::shared_ptr<opcontext::OpTimeStats>& OpTimeStats() const { return opTimeStats_; }
  bool InRetryer() const { return inRetryer_; }
  const std::string& GetMigrationName() const { return migrationName_; }
  bool HasTimedOp() const { return timedOp_.has_value(); }
  const std::optional<TimedOperation>& TimedOp() const { return timedOp_; }
  // "kelvane_internal_<migration name>", or "kelvane_reserved_for_internal_use" without one.
  std::string GetMetadataDBName() const;
  bool IsVantorLiveMigrate() const;

  // Failure-injection points: named everywhere, inert in this build.
  base::Status TriggerFailpoint(const FailpointName&, bool /*doNotLog*/ = false) const { return nullptr; }
  bool SignalFailpoint(const FailpointName&) const { return true; }
  void EnableFailpoint(const FailpointName&, FailpointCallback, bool /*shouldHang*/, base::Error /*toReturn*/) const {}
  void EnableHangFailpoint(const FailpointName&) const {}
  void DisableFailpoint(const FailpointName&) const {}
  void DisableAllFailpoints() const {}
  void ReplaceHangFailpoints(const std::vector<FailpointName>&) const {}

  // Same fields (by identity for shared ones).
  friend bool operator==(const C& a, const C& b);

 private:
  friend C New(const base::Context& parent, VersionFlagsPtr versionFlags, logger::Logger log,
               HiddenFlagsPtr hiddenFlags, std::string_view metadataDBName, std::string_view migrationName);
  C() = default;

  base::Context context_;
  VersionFlagsPtr versionFlags_;
  logger::Logger logger_;
  std::shared_ptr<opcontext::OpTimeStats> opTimeStats_;
  std::optional<TimedOperation> timedOp_;
  HiddenFlagsPtr hiddenFlags_;
  bool inRetryer_ = false;
  std::string migrationName_;
};

// A root operation context over parent. Invariant failures (fatal log, exit status 1): a nil logger, nil
// hidden flag values, a metadata database name that is neither "kelvane_reserved_for_internal_use" nor
// begins with "kelvane_internal_".
C New(const base::Context& parent, VersionFlagsPtr versionFlags, logger::Logger log, HiddenFlagsPtr hiddenFlags,
      std::string_view metadataDBName, std::string_view migrationName);

// Times one database operation of a context that carries a timed operation: Stop adds the elapsed time
// to the matching statistic; if the operation outlasts the context's SlowOperationWarningThreshold a
// single warning is logged. Not copyable; Stop it once.
class OperationTimer {
 public:
  explicit OperationTimer(const C& ctx);
  ~OperationTimer();
  OperationTimer(const OperationTimer&) = delete;
  OperationTimer& operator=(const OperationTimer&) = delete;
  void Stop(const C& ctx);

 private:
  std::unique_ptr<base::Timer> slowOperationWarningTimer_;
  base::TimePoint startTs_;
  base::Clock* clock_;
};

// Where slow-operation warnings send the reader.
inline constexpr std::string_view kSlowOperationDocs = "docs/slow-operations.md";

}  // namespace kelvane::opcontext

namespace kelvane::opcontext {
inline OperationTimer NewOperationTimer(const C& ctx) { return OperationTimer(ctx); }
}  // namespace kelvane::opcontext

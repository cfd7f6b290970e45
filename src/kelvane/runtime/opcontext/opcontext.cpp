/*
 * Creates the immutable operation context, derives new ones from it and times the database
 * operations that run under it. New validates its arguments and makes the statistics object; a
 * derivation copies the context and replaces one field, so descendants of one root keep pointing
 * at the same statistics. An OperationTimer takes its clock, warning threshold, logger and
 * operation name from a context at construction, and its Stop files the elapsed time in those
 * shared statistics.
 */
#include "kelvane/runtime/opcontext/opcontext.h"

#include "base/format.h"
#include "kelvane/runtime/flagvalues/flagvalues.h"

namespace kelvane::opcontext {

namespace {

// New accepts these two forms and GetMetadataDBName produces them, so the check and the getter
// must change together.
constexpr std::string_view kDefaultMetadataDBName = "kelvane_reserved_for_internal_use";
constexpr std::string_view kMetadataDBPrefix = "kelvane_internal_";

// The wall-clock text of a steady deadline, in the log line's time form.
std::string DeadlineText(base::Clock& clock, base::TimePoint deadline) {
  // A steady time point has no calendar meaning, so the time left is added to the present wall
  // time: 90 seconds left at 12:00:00 gives 12:01:30, and a deadline already passed gives an
  // earlier time.
  auto wall = clock.WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - clock.Now());
  std::string out;
  logger::AppendLocalLogTime(&out, wall);
  return out;
}

}  // namespace

C New(const base::Context& parent, VersionFlagsPtr versionFlags, logger::Logger log, HiddenFlagsPtr hiddenFlags,
      std::string_view metadataDBName, std::string_view migrationName) {
  invariant::dummyContext dummy(log);
  invariant::Assert(&dummy, !log.IsNil(), "the logger.Logger passed to klcontext.New was nil");
  invariant::Assert(&dummy, hiddenFlags != nullptr, "the hiddenflags.HiddenFlagValues passed to klcontext.New was nil");
  // For a name shorter than the prefix, substr returns what there is instead of throwing, and the
  // comparison fails. The name is checked but not stored; GetMetadataDBName builds it from the
  // migration name.
  invariant::Assert(&dummy,
                    metadataDBName == kDefaultMetadataDBName ||
                        metadataDBName.substr(0, kMetadataDBPrefix.size()) == kMetadataDBPrefix,
                    "the metadataDBName {} passed to klcontext.New is invalid", metadataDBName);
  C c;
  c.context_ = parent;
  c.versionFlags_ = std::move(versionFlags);
  c.logger_ = std::move(log);
  // Made once per root. The statistics keep the address of the parent's clock, so that clock must
  // outlive them.
  c.opTimeStats_ = std::make_shared<opcontext::OpTimeStats>(parent.GetClock());
  c.hiddenFlags_ = std::move(hiddenFlags);
  c.migrationName_ = migrationName;
  return c;
}

std::pair<C, base::CancelFunc> C::WithCancel() const {
  base::CancelableContext cc = base::WithCancel(context_);
  C c = *this;
  c.context_ = cc.ctx;
  return {std::move(c), cc.cancel};
}

std::pair<C, base::CancelFunc> C::WithDeadline(base::TimePoint deadline, base::Error cause) const {
  base::CancelableContext cc =
      cause ? base::WithDeadlineCause(
                  context_, deadline,
                  base::Wrap(cause, "deadline (" + DeadlineText(context_.GetClock(), deadline) + ") passed"))
            : base::WithDeadline(context_, deadline);
  C c = *this;
  c.context_ = cc.ctx;
  return {std::move(c), cc.cancel};
}

std::pair<C, base::CancelFunc> C::WithTimeout(base::Duration timeout, base::Error cause) const {
  base::CancelableContext cc =
      cause ? base::WithTimeoutCause(context_, timeout,
                                     base::Wrap(cause, "timed out after " + base::FormatDuration(timeout)))
            : base::WithTimeout(context_, timeout);
  C c = *this;
  c.context_ = cc.ctx;
  return {std::move(c), cc.cancel};
}

std::pair<C, base::CancelFunc> C::CreateChildContextWithYearlongDeadline() const {
  return WithTimeout(std::chrono::hours(24 * 365), base::NewError("year-long deadline passed"));
}

// Replaces the cancellation context outright: cancelling the old one reaches the result only if
// ctx was itself derived from it. The statistics go on using the clock given to New.
C C::WithNewWrappedCtx(const base::Context& ctx) const {
  C c = *this;
  c.context_ = ctx;
  return c;
}

C C::WithVersionFlags(VersionFlagsPtr flags) const {
  C c = *this;
  c.versionFlags_ = std::move(flags);
  return c;
}

C C::WithLogger(const logger::Logger& log) const {
  if (log == logger_) return *this;
  C c = *this;
  c.logger_ = log;
  return c;
}

C C::WithLoggerComponent(std::string_view name) const { return WithLogger(logger_.WithComponent(name)); }

C C::WithoutLoggerComponent(std::string_view name) const { return WithLogger(logger_.WithoutComponent(name)); }

C C::WithSubLogger(const std::function<logger::FacilityLogger(logger::FacilityLogger)>& f) const {
  return WithLogger(logger_.WithSubLogger(f));
}

C C::WithTimedOp(const TimedOperation& op) const {
  C c = *this;
  c.timedOp_ = op;
  return c;
}

C C::WithUpdatedHiddenFlags(const std::function<void(flagvalues::HiddenFlagValues&)>& fn) const {
  // The current values are const and may be shared with other contexts, so fn gets a copy, or
  // default values when there are none. Even an empty fn yields a new pointer, which operator==
  // treats as different.
  auto copy = hiddenFlags_ ? std::make_shared<flagvalues::HiddenFlagValues>(*hiddenFlags_)
                           : std::make_shared<flagvalues::HiddenFlagValues>();
  if (fn) fn(*copy);
  C c = *this;
  c.hiddenFlags_ = std::move(copy);
  return c;
}

C C::WithInRetryer() const {
  C c = *this;
  c.inRetryer_ = true;
  return c;
}

C C::WithMigrationName(std::string_view name) const {
  C c = *this;
  c.migrationName_ = name;
  return c;
}

std::string C::GetMetadataDBName() const {
  if (migrationName_.empty()) return std::string(kDefaultMetadataDBName);
  return std::string(kMetadataDBPrefix) + migrationName_;
}

bool C::IsVantorLiveMigrate() const { return hiddenFlags_ && hiddenFlags_->Orchestrator == "vantorLiveMigrate"; }

// The cancellation contexts are compared by their present error and clock address, so the result
// can change when one of them is cancelled. Shared pointers compare by address, not by content.
bool operator==(const C& a, const C& b) {
  return a.context_.Err() == b.context_.Err() && &a.context_.GetClock() == &b.context_.GetClock() &&
         a.versionFlags_ == b.versionFlags_ && a.logger_ == b.logger_ && a.opTimeStats_ == b.opTimeStats_ &&
         a.timedOp_ == b.timedOp_ && a.hiddenFlags_ == b.hiddenFlags_ && a.inRetryer_ == b.inRetryer_ &&
         a.migrationName_ == b.migrationName_;
}

// OperationTimer.

namespace {
OpTimeStat* StatFor(opcontext::OpTimeStats& stats, const TimedOperation& op) {
  if (op == CollectionCopySourceReadOperation) return &stats.CollectionCopySourceReadOpTimeStats;
  if (op == CollectionCopyDestinationWriteOperation) return &stats.CollectionCopyDestinationWriteOpTimeStats;
  if (op == CEASourceReadOperation) return &stats.CEASourceReadOpTimeStats;
  if (op == CEADestinationWriteOperation) return &stats.CEADestinationWriteOpTimeStats;
  return nullptr;
}
}  // namespace

OperationTimer::OperationTimer(const C& ctx) : clock_(&ctx.Context().GetClock()) {
  startTs_ = clock_->Now();
  std::chrono::nanoseconds threshold{0};
  if (ctx.HiddenFlags()) threshold = ctx.HiddenFlags()->SlowOperationWarningThreshold;
  logger::Logger log = ctx.Logger();
  std::string op = ctx.TimedOp().value_or("");
  // Captures copies because the timer may run this after the constructor has returned and ctx is
  // gone.
  auto warn = [log, op] {
    log.Warn()
        .Str("operationDescription", op)
        .Msgf("A slow operation is running. Please see {} for more details.", kSlowOperationDocs);
  };
  slowOperationWarningTimer_ = base::AfterFuncUnlessPassed(*clock_, startTs_ + threshold, warn);
  // The threshold was reached before the timer could fire (a threshold of 0, or a clock that moved while the
  // timer was armed): the operation is slow already, and no timer will say so.
  if (!slowOperationWarningTimer_) warn();
}

// Covers a timer destroyed without Stop, for example on an early return: the pending warning is
// called off and no sample is recorded.
OperationTimer::~OperationTimer() {
  if (slowOperationWarningTimer_) slowOperationWarningTimer_->Stop();
}

// The operation and the statistics come from this ctx, not from the one used at construction, so
// both should carry the same timed operation. A second call would append a second, longer sample.
void OperationTimer::Stop(const C& ctx) {
  // Read first, so that waiting for the statistic's lock is not counted.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - startTs_);
  if (ctx.TimedOp() && ctx.OpTimeStats()) {
    if (OpTimeStat* stat = StatFor(*ctx.OpTimeStats(), *ctx.TimedOp())) stat->UpdateWithNewOperationDuration(elapsed);
  }
  if (slowOperationWarningTimer_) slowOperationWarningTimer_->Stop();
}

}  // namespace kelvane::opcontext

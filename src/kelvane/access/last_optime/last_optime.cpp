/*
 * Reads a cluster's latest operation time by having it log a no-op note, and repeats this in the
 * background while keeping the last answer. Service::Run starts a thread whose loop gives
 * Refresher::Run an update; each update sends the stored time as maxClusterTime, and a good answer
 * replaces it. mutex_ guards the service's state and mu_ in Refresher the stored time, and neither
 * is held while a command runs. Stopping cancels a context, which the loop notices between
 * updates, not in the middle of one.
 */
#include "kelvane/access/last_optime/last_optime.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/single_result.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/errors.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::access::last_optime {

namespace {

using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

// One attempt: the operationTime of the reply, or of a StaleClusterTime error's reply.
labelederror::LabeledError runAppendOplogNoteCmd(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                                 const D& command, quarn::bson::RawValue* out) {
  access::handles::SingleResultWithLabeledError res = client.UnsafeDatabase("admin").RunCommand(ctx, command);
  auto [reply, err] = res.Raw();
  const std::string side = client.ClientType().String();
  if (err) {
    // Sending maxClusterTime {100, 3} to a cluster already at {105, 1} fails with this code, yet
    // the error's reply holds operationTime {105, 1}, which is then read like that of a success.
    if (errors::GetErrorCode(err) != errors::StaleClusterTime) {
      return labelederror::NewFromErrorWithMsgf(err, "failed to run appendOplogNote command on the {} cluster", side);
    }
    // The bytes are copied, so the new reply does not depend on the error's lifetime. An error of
    // another type leaves an empty reply, which ends in the lookup failure below.
    const quarn::CommandError* cmdErr = base::As<quarn::CommandError>(err);
    reply = cmdErr ? quarn::bson::Raw(std::vector<uint8_t>(cmdErr->Raw.bytes().begin(), cmdErr->Raw.bytes().end()))
                   : quarn::bson::Raw();
  }
  auto found = reply.LookupErr("operationTime");
  if (found.ok()) {
    *out = *found;
    return nullptr;
  }
  std::string replyText = reply.String();
  base::Error lookupErr = base::Wrap(
      found.error(), fmt::format("failed to get operationTime from {} cluster's appendOplogNote response: {}", side,
                                 replyText.empty() && !reply.empty() ? "failed to marshal response to ExtJSON" : replyText));
  // A reply without the field is marked retryable, unlike a value of the wrong type, which the
  // caller reports only after the retries are over.
  return labelederror::NewFromError(base::MakeError<errors::WrappedRetryableError>(lookupErr));
}

auto timestampFields(const Timestamp& ts) {
  return [ts](logger::Event& d) { d.Uint64("T", ts.T).Uint64("I", ts.I); };
}

}  // namespace

// The command name stays the first element. Without a time the field is left out rather than sent
// as zero, as in a service's first update when nothing is stored yet.
D NoteCommand(const D& marker, std::optional<Timestamp> maxClusterTime) {
  D command{{"appendOplogNote", int32_t{1}}, {"data", marker}};
  if (maxClusterTime) command.push_back({"maxClusterTime", *maxClusterTime});
  return command;
}

// ---------------------------------------------------------------------------------------------------------

Refresher::Refresher(base::Duration interval)
    : interval_(interval), stop_(base::WithCancel(base::Context::Background())) {}

std::optional<Timestamp> Refresher::LastOpTime() const {
  base::MutexLock lk(mu_);
  return lastOpTime_;
}

void Refresher::SetLastOpTime(std::optional<Timestamp> ts) {
  base::MutexLock lk(mu_);
  lastOpTime_ = ts;
}

// mu_ is taken inside the two accessors, not across update, so LastOpTime can answer while a
// command runs. A time set by SetLastOpTime in the meantime is overwritten by a successful
// update's result.
base::Error Refresher::UpdateOnce(const Update& update) {
  base::Result<Timestamp> ts = update(LastOpTime());
  if (!ts.ok()) return ts.error();
  SetLastOpTime(*ts);
  return nullptr;
}

base::Error Refresher::Run(const base::Context& ctx, const Update& update) {
  // The pauses end with the run context or with Stop, whichever comes first.
  base::CancelableContext wait = base::WithCancel(ctx);
  base::CancelRegistration onStop = stop_.ctx.OnCancel([cancel = wait.cancel] { cancel(); });
  for (bool first = true;; first = false) {
    // The result is dropped because a pause cut short and one that ran out lead to the same two
    // checks. Stop is looked at before ctx, so when both have ended Run returns nil.
    if (!first) (void)base::SleepFor(wait.ctx, interval_);
    if (stop_.ctx.IsDone()) return nullptr;
    if (base::Error err = ctx.Err()) return err;
    // A failure is the update's to report; the stored time stays.
    (void)UpdateOnce(update);
  }
}

void Refresher::Stop() { stop_.cancel(); }

// ---------------------------------------------------------------------------------------------------------

D LastOpFetchingData() { return D{{"kelvane", "last op fetching"}}; }

std::pair<Timestamp, labelederror::LabeledError> GetLastOpTimeAndSyncShardClusterTime(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    std::optional<Timestamp> maxClusterTime, bool retryOnLockFailed) {
  const D command = NoteCommand(LastOpFetchingData(), maxClusterTime);
  retry::Retryer r = retryOnLockFailed ? retryer.WithErrorCodes({errors::LockFailed}) : retryer;
  r = r.WithClientTypeLogField(client.ClientType());

  quarn::bson::RawValue kept;
  labelederror::LabeledError err = r.RunForTransientErrorsOnly(
      ctx, fmt::format("Running appendOplogNote command: {}.", quarn::bson::primitive::ToString(Any(command))),
      [&](const opcontext::C& c, retry::State&) { return runAppendOplogNoteCmd(c, client, command, &kept); });
  if (err) return {Timestamp{}, err};
  auto ts = kept.TimestampOK();
  if (!ts) {
    return {Timestamp{}, labelederror::Newf("operationTime of the {} cluster is of type {}, not a timestamp",
                                            client.ClientType().String(), quarn::bson::bsontype::String(kept.Type))};
  }
  return {Timestamp{ts->first, ts->second}, nullptr};
}

Service::Service(retry::Retryer retryer, access::handles::UnsafeClient client, base::Clock& clock, base::Duration interval)
    : retryer_(std::move(retryer)), client_(std::move(client)), clock_(clock), refresher_(interval) {}

// The loop's thread works through a raw pointer to this object, so it must have ended before the
// members go. Stop comes first, or Join would wait until the run context ended by itself.
Service::~Service() {
  refresher_.Stop();
  loop_.Join();
}

std::optional<Timestamp> Service::GetLastOpTime() const { return refresher_.LastOpTime(); }

// Tells what Run and Stop last set, not whether the thread is alive: a loop ended by its context
// leaves the state at running until Stop is called.
bool Service::IsRunning() const {
  base::MutexLock lk(mutex_);
  return state_ == running;
}

void Service::SetLastOpTime(std::optional<Timestamp> ts) { refresher_.SetLastOpTime(ts); }

labelederror::LabeledError Service::Run(const opcontext::C& ctx) {
  // Checked before the state is touched, so a refused call leaves the service at notStarted and a
  // later Run with a live context can still start it.
  if (ctx.Done()) return labelederror::NewFromErrorWithMsgf(ctx.Err(), "{} cannot be run with a canceled context", String());
  opcontext::C loopCtx = ctx.WithLoggerComponent(String());
  loopCtx.Logger().Info().Msg(fmt::format("{} is starting.", String()));
  {
    // Check and change share one lock, so of two concurrent calls only one creates a thread. After
    // Stop the state is stopped, which is refused here as well.
    base::MutexLock lk(mutex_);
    if (state_ != notStarted) return labelederror::Newf("cannot run the {} because it already started", String());
    state_ = running;
  }
  // The context is captured by copy, for the caller's may be gone while the thread still uses it.
  loop_ = base::Thread("lastop-fetch", [this, loopCtx] { loop(loopCtx); });
  return nullptr;
}

void Service::loop(const opcontext::C& ctx) {
  const std::string side = client_.ClientType().String();
  const std::string every = base::FormatDuration(refresher_.Interval());
  ctx.Logger().Info().ClientType(side).Msg(
      fmt::format("{} will fetch the {} cluster's last operation time every {}.", String(), side, every));
  // The pauses are timed on the service's own clock (tests move it by hand); the context's end still ends them.
  base::CancelableContext timed = base::WithCancel(base::Context::Background(clock_));
  base::CancelRegistration onEnd = ctx.Context().OnCancel([cancel = timed.cancel] { cancel(); });
  (void)refresher_.Run(timed.ctx, [&](std::optional<Timestamp> stored) -> base::Result<Timestamp> {
    auto [ts, err] = fetch(ctx, stored);
    if (err) {
      ctx.Logger().Debug().HandledError(err).ClientType(side).Msg(fmt::format(
          "{} failed to retrieve the {} cluster's last operation time. Will try again in {}.", String(), side, every));
      return err.AsError();
    }
    return ts;
  });
  std::optional<Timestamp> last = GetLastOpTime();
  if (last) {
    ctx.Logger().Info().ClientType(side).Dict("lastStoredOpTime", timestampFields(*last)).Msg(fmt::format("Stopping the {}.", String()));
  } else {
    ctx.Logger().Info().AnErr("cause", ctx.Err()).ClientType(side).Msg(
        fmt::format("Stopping the {}. However, an operation time was never retrieved.", String()));
  }
}

std::pair<Timestamp, labelederror::LabeledError> Service::fetch(const opcontext::C& ctx,
                                                                std::optional<Timestamp> stored) const {
  auto [ts, err] = GetLastOpTimeAndSyncShardClusterTime(ctx, retryer_, client_, stored, false);
  if (err) return {Timestamp{}, err};
  ctx.Logger().Trace().ClientType(client_.ClientType().String()).Dict("lastOpTime", timestampFields(ts)).Msg(
      fmt::format("Retrieved the last operation time from the {} cluster.", client_.ClientType().String()));
  return {ts, nullptr};
}

// Runs on the caller's thread and in any state, before Run as well as after Stop. It stores the
// result itself instead of going through UpdateOnce, which would reduce the labeled error to a
// plain one.
labelederror::LabeledError Service::UpdateLastOpTime(const opcontext::C& ctx) {
  auto [ts, err] = fetch(ctx, GetLastOpTime());
  if (err) return err;
  SetLastOpTime(ts);
  return nullptr;
}

labelederror::LabeledError Service::Stop(const opcontext::C& ctx) {
  base::MutexLock lk(mutex_);
  switch (state_) {
    case notStarted:
      return labelederror::Newf("{} didn\u2019t start yet", String());
    case stopped:
      return labelederror::Newf("{} is already stopped", String());
    case running:
      break;
  }
  state_ = stopped;
  ctx.Logger().Info().ClientType(client_.ClientType().String()).Msg("Stopping retrieval of the cluster's last operation time.");
  // This only cancels: Stop returns without waiting for the thread, which the destructor joins.
  // Holding mutex_ here does not block the loop, which never takes that lock.
  refresher_.Stop();
  return nullptr;
}

std::unique_ptr<Service> NewService(access::handles::UnsafeClient client) {
  return std::make_unique<Service>(retry::Retryer::NewWithRandomlyRetries(retry::DefaultDurationLimit, false),
                                   std::move(client));
}

}  // namespace kelvane::access::last_optime

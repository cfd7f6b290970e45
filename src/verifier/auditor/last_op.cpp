/*
 * Obtains a recent cluster time by writing a no-op note to the cluster's oplog and reading
 * operationTime from the reply. Run hands the refresher a callback that goes through update, which
 * puts AppendOplogNote under the retryer; the time comes back the same way and the refresher keeps
 * it. The time stored so far travels down that chain as the note's maxClusterTime. A failed
 * refresh is logged and left to the next round, so Run ends when the refresher stops, not when the
 * cluster fails to answer.
 */
#include "verifier/auditor/last_op.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/core/errors/errors.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/quarn/database.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "verifier/events/events.h"

namespace verifier::auditor {

namespace {
using quarn::bson::primitive::D;
}  // namespace

LastOpFetcher::LastOpFetcher(kelvane::logger::Logger logger, clusterrole::WatcherClient watcherClient,
                             retryer::Retryer retryer)
    : logger_(std::move(logger)), watcherClient_(std::move(watcherClient)), retryer_(std::move(retryer)) {}

base::Error LastOpFetcher::Run(const base::Context& ctx) {
  // Checked before the running flag is taken, so this early return has no flag to release.
  if (ctx.Err()) {
    return base::Wrap(quarnlib::ctxutil::Err(ctx), fmt::format("{} cannot be run with an invalid context", String()));
  }
  // The exchange sets the flag and reads its old value in one atomic step, so of two concurrent
  // calls just one gets past. The refused call returns without reaching the store below and so
  // can't clear the flag of the Run that holds it.
  if (isRunning_.exchange(true)) {
    return base::NewError(fmt::format("cannot run a {} which is already running", String()));
  }
  logger_.Info().Msgf("{} is starting.", String());
  logger_.Info().Msgf("{} will retrieve the last operation time from the cluster every {}.", String(),
                      base::FormatDuration(kRefreshPeriod));
  base::Error err = refresher_.Run(ctx, [&](std::optional<Timestamp> stored) -> base::Result<Timestamp> {
    base::Result<Timestamp> ts = update(ctx, stored);
    if (!ts.ok()) {
      std::string msg = fmt::format("{} failed to retrieve the last operation time.", String());
      // After a cancellation no further round is due, so the promise to try again is left out.
      if (!kelvane::errors::IsContextCanceledError(ts.error())) {
        msg += fmt::format(" Will try again in {}.", base::FormatDuration(kRefreshPeriod));
      }
      logger_.Warn().Err(ts.error()).Msg(msg);
    }
    return ts;
  });
  // Logged before the flag is released, so a following Run can't write its start message ahead of
  // this final one.
  logFinalState();
  isRunning_.store(false);
  // The refresher's error serves merely as a signal that the context ended; callers get the
  // context's own error instead.
  return err ? quarnlib::ctxutil::Err(ctx) : nullptr;
}

void LastOpFetcher::logFinalState() {
  if (std::optional<Timestamp> ts = LastOpTime()) {
    logger_.Info()
        .Str("lastOpTime", verifier::events::TimestampText(*ts))
        .Msgf("{} was stopped with the given last stored operation time.", String());
  } else {
    logger_.Info().Msgf("{} was stopped but an operation time was never retrieved.", String());
  }
}

base::Result<Timestamp> LastOpFetcher::update(const base::Context& ctx, std::optional<Timestamp> stored) {
  Timestamp out;
  // The callback assigns out just before it reports success, so a failed attempt leaves nothing in
  // it and out is read below only when err is null.
  base::Error err = retryer_.Run(ctx, "Running appendOplogNote command.",
                                 [&](const base::Context& actx, retryer::State&) -> base::Error {
                                   base::Result<Timestamp> ts = AppendOplogNote(actx, watcherClient_, stored);
                                   if (!ts.ok()) return ts.error();
                                   out = *ts;
                                   logger_.Trace()
                                       .Str("lastOpTime", verifier::events::TimestampText(*ts))
                                       .Msg("Retrieved the last operation time from the cluster.");
                                   return nullptr;
                                 });
  if (err) return err;
  return out;
}

base::Result<Timestamp> AppendOplogNote(const base::Context& ctx, const clusterrole::WatcherClient& client,
                                        std::optional<Timestamp> maxClusterTime) {
  const D cmd = kelvane::access::last_optime::NoteCommand(D{{"verifier", "last op service"}}, maxClusterTime);
  quarn::SingleResult res = client.Database("admin").RunCommand(ctx, cmd);
  // Raw returns the reply together with the error, which lets the lookup below work on a reply
  // that came with StaleClusterTime.
  auto [reply, err] = res.Raw();
  // StaleClusterTime only says that the log is already past the time we sent; the reply still has the time.
  if (err && kelvane::errors::GetErrorCode(err) != kelvane::errors::StaleClusterTime) {
    return base::Wrap(err, "failed to run appendOplogNote command");
  }
  base::Result<quarn::bson::RawValue> opTime = reply.LookupErr("operationTime");
  std::optional<std::pair<uint32_t, uint32_t>> ts;
  base::Error lookupErr;
  if (opTime.ok()) {
    ts = opTime->TimestampOK();
    if (!ts) lookupErr = base::NewError("operationTime is not a timestamp");
  } else {
    lookupErr = opTime.error();
  }
  // Both a missing operationTime and one of another type end here. The error quotes the reply so
  // that the log shows what the server sent.
  if (!ts) {
    std::string text;
    if (base::Result<std::string> json = quarn::bson::MarshalExtJSON(reply, true, false); json.ok()) {
      text = std::move(*json);
      // The cut keeps errors short: a reply of 1500 bytes is quoted as its first 1024 plus three
      // dots, 1027 in total.
      if (text.size() > kMaxReplyTextBytes) text = text.substr(0, kMaxReplyTextBytes) + "...";
    } else {
      text = fmt::format("could not marshal response to ExtJSON: {}", json.error().Message());
    }
    return base::MakeError<kelvane::errors::WrappedRetryableError>(base::Wrap(
        lookupErr, fmt::format("failed to get operationTime from appendOplogNote response: {}", text)));
  }
  return Timestamp{ts->first, ts->second};
}

}  // namespace verifier::auditor

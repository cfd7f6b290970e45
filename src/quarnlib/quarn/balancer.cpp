/*
 * Reads the shard balancer's state with an admin command and polls it until a change in the round
 * count shows that balancing has ended. The wait takes one status as its baseline and compares
 * each later one with it; both go through the same command and decoding. The context's clock
 * drives the deadline as well as the sleeps.
 */
#include "quarnlib/quarn/balancer.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/stack_error.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/quarn/database.h"

namespace quarnlib::quarn {

namespace {

std::string since(base::Clock& clock, base::TimePoint start) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start));
}

void logLine(const WaitLogger& log, LogLevel level, const std::string& message) {
  // Calling an empty std::function would throw, so a wait without a logger just runs silently.
  if (log) log(level, message);
}

}  // namespace

const base::Error& ErrBalancerEnabled() {
  static const base::Error err = base::NewWithStack("expected balancer to be disabled, but it is not");
  return err;
}

base::Result<BalancerStatus> GetBalancerStatus(const base::Context& ctx, const ::quarn::Client& client) {
  ::quarn::SingleResult res =
      client.Database("admin").RunCommand(ctx, ::quarn::bson::primitive::D{{"balancerStatus", int32_t(1)}});
  BalancerStatus status;
  KL_RETURN_IF_ERROR(res.Decode(status));
  return status;
}

base::Result<BalancerStatus> CheckBalancerModeIsOff(const base::Context& ctx, const ::quarn::Client& client) {
  KL_ASSIGN_OR_RETURN(BalancerStatus status, GetBalancerStatus(ctx, client));
  if (status.Mode != "off") return ErrBalancerEnabled();
  return status;
}

base::Status WaitToEnsureBalancerIsOff(const base::Context& ctx, const ::quarn::Client& client, const WaitLogger& log) {
  const std::string timeoutText = base::FormatDuration(EnsureBalancerIsOffTimeout);
  logLine(log, LogLevel::kInfo, fmt::format("Waiting for {} to ensure that the balancer is not running.", timeoutText));
  KL_ASSIGN_OR_RETURN(BalancerStatus first, GetBalancerStatus(ctx, client));
  // Only "full" ends the wait here; any other mode that is not "off" is rejected by the first
  // poll's check.
  if (first.Mode == "full") return base::WrapWithStack(ErrBalancerEnabled(), "awaiting balancer disablement is futile");
  logLine(log, LogLevel::kDebug,
          "The balancer mode was reported as off. Waiting for the number of rounds to change to ensure all "
          "balancing activity is complete.");

  base::Clock& clock = ctx.GetClock();
  const base::TimePoint start = clock.Now();
  const base::TimePoint deadline = start + EnsureBalancerIsOffTimeout;
  // The deadline is tested only before a poll, so a slow command or the last sleep can run past
  // it. With instant replies, polls fall at 0, 1, ... 29 seconds, 30 in all.
  while (clock.Now() < deadline) {
    KL_ASSIGN_OR_RETURN(BalancerStatus now, CheckBalancerModeIsOff(ctx, client));
    // The baseline stays the first reading, so any difference counts: 12 at the start and 13 later
    // ends the wait. A mode that leaves "off" meanwhile has already returned an error above.
    if (now.NumBalancerRounds != first.NumBalancerRounds) {
      logLine(log, LogLevel::kDebug,
              fmt::format("The number of balancer rounds changed after {}. The balancer is off.", since(clock, start)));
      return nullptr;
    }
    logLine(log, LogLevel::kDebug,
            fmt::format("The number of balancer rounds has not changed (from {}) after {}. Will sleep for {} and "
                        "try again.",
                        first.NumBalancerRounds, since(clock, start), base::FormatDuration(waitTick)));
    // The caller may give up between polls, not only during a command.
    KL_RETURN_IF_ERROR(clock.Sleep(ctx, waitTick));
  }
  return base::NewError(fmt::format("waited {} for the balancer to stop running but it never did", timeoutText));
}

}  // namespace quarnlib::quarn

/*
 * Watches a callback from a second thread: the callback runs on the caller's thread while a
 * reporter sleeps until its next tick or the stop signal and logs at each tick. The two public
 * functions differ in the reporter they hand to runBeside, which owns the signal and the thread.
 * Reporters capture the caller's locals by reference, which holds only because runBeside joins
 * before those locals go.
 */
#include "kelvane/log/util/slowness/slowness.h"

#include <string>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/signal.h"
#include "base/thread.h"
#include "base/wait_any.h"

namespace kelvane::util::slowness {

namespace {

// Runs the side task beside callback; the stop signal fires and the side thread is joined on every way out.
void runBeside(const std::function<void(const base::Signal& stop)>& side, const std::function<void()>& callback) {
  base::Signal stop;
  base::Thread reporter("slowness", [&] { side(stop); });
  // Declared last so that it is destroyed first, while stop and reporter still exist. Fire must
  // precede Join, or the join would wait on a reporter loop that has no other way to end.
  const base::ScopeExit joiner([&stop, &reporter] {
    stop.Fire();
    reporter.Join();
  });
  callback();
}

// The next tick strictly after now on the schedule start + k*interval (ticks that passed while the reporter
// was busy are dropped).
base::TimePoint nextTick(base::TimePoint tick, base::TimePoint now, base::Duration interval) {
  // With an interval of 10 s, a tick at 10 and now at 35, the tick moves through 20 and 30 to 40.
  // The interval must be positive, or the loop would not end.
  do {
    tick += interval;
  } while (tick <= now);
  return tick;
}

}  // namespace

void RunAndDetect(const logger::Logger& l, base::Duration interval, std::string_view desc,
                  const std::function<void()>& callback, base::Clock& clock) {
  const base::TimePoint start = clock.Now();
  const std::string description(desc);
  runBeside(
      [&](const base::Signal& stop) {
        base::TimePoint tick = start + interval;
        // A callback that returns before the first full interval logs nothing.
        while (base::WaitAnyUntil({stop.AsContext()}, clock, tick) == base::kWaitTimedOut) {
          base::TimePoint now = clock.Now();
          l.Debug()
              .Str("timeElapsed", base::FormatDuration(now - start))
              .Str("operationDescription", description)
              .Msg("Long-running operation.");
          tick = nextTick(tick, now, interval);
        }
      },
      callback);
}

void RunAndDetectAfterCtxDone(const base::Context& ctx, const logger::Logger& l, base::Duration interval,
                              std::string_view desc, const logger::LogObject* obj,
                              const std::function<void()>& callback) {
  base::Clock& clock = ctx.GetClock();
  const std::string description(desc);
  runBeside(
      [&](const base::Signal& stop) {
        // Index 1 is the stop signal: the callback is over, so there is nothing left to report.
        if (base::WaitAny({ctx, stop.AsContext()}) == 1) return;
        const base::TimePoint noticed = clock.Now();
        base::TimePoint tick = noticed + interval;
        // Waits on stop alone: ctx has already ended and would wake every wait at once.
        while (base::WaitAnyUntil({stop.AsContext()}, clock, tick) == base::kWaitTimedOut) {
          base::TimePoint now = clock.Now();
          logger::Event e = l.Debug();
          e.Str("timeElapsedAfterCancellation", base::FormatDuration(now - noticed));
          if (obj) e.EmbedObject(*obj);
          e.Str("operationDescription", description).Msg("Long-running operation after context cancellation.");
          tick = nextTick(tick, now, interval);
        }
      },
      callback);
}

}  // namespace kelvane::util::slowness

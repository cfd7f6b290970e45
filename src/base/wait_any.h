#pragma once
// Waiting for the first of several contexts (and optionally a deadline) to end: the building block for loops
// that stop on a done signal, on cancellation or at the next tick. Thread-safe (free functions).
#include <initializer_list>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace base {

inline constexpr int kWaitTimedOut = -1;

// Blocks until one of ctxs is done; returns the index of the first one found done.
int WaitAny(std::initializer_list<Context> ctxs);
// Same, but gives up at `deadline` measured by `clock` and then returns kWaitTimedOut. A context that is
// already done wins over a deadline that has already passed.
int WaitAnyUntil(std::initializer_list<Context> ctxs, Clock& clock, TimePoint deadline);

}  // namespace base

#pragma once
// Runs a function and, beside it, reports at debug level while it takes long: one line per interval until it
// returns. The reporting runs on a side thread that only logs; it is stopped and joined when the function
// returns or unwinds. Thread-safe (free functions; each call has its own side thread).
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::util::slowness {

// Every `interval` while callback runs: "Long-running operation." with "timeElapsed" and
// "operationDescription". Intervals are measured by `clock`.
void RunAndDetect(const logger::Logger& l, base::Duration interval, std::string_view desc,
                  const std::function<void()>& callback, base::Clock& clock = base::SystemClock());

// Nothing while ctx is live. Once ctx has ended and while callback still runs, every `interval`:
// "Long-running operation after context cancellation." with "timeElapsedAfterCancellation", obj's fields and
// "operationDescription", through l. Intervals are measured by ctx's clock.
void RunAndDetectAfterCtxDone(const base::Context& ctx, const logger::Logger& l, base::Duration interval,
                              std::string_view desc, const logger::LogObject* obj,
                              const std::function<void()>& callback);

}  // namespace kelvane::util::slowness

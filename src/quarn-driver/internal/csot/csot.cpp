/*
 * Marks a context as a time-out context under a file-private key, adding a deadline where needed.
 */
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::internal::csot {

namespace {
const base::ContextKey<bool> timeoutKey("timeoutKey");
}  // namespace

MadeTimeoutContext MakeTimeoutContext(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  MadeTimeoutContext out{ctx, base::CancelFunc()};
  // An existing deadline wins even over a shorter timeout: with 30 s left, a timeout of 5 s
  // changes nothing.
  if (timeout != std::chrono::nanoseconds(0) && !ctx.Deadline()) {
    base::CancelableContext child = base::WithTimeout(ctx, std::chrono::duration_cast<base::Duration>(timeout));
    out.ctx = child.ctx;
    out.cancel = child.cancel;
  }
  out.ctx = base::WithValue(out.ctx, timeoutKey, true);
  return out;
}

bool IsTimeoutContext(const base::Context& ctx) {
  const bool* v = ctx.Value(timeoutKey);
  return v != nullptr && *v;
}

}  // namespace quarn::internal::csot

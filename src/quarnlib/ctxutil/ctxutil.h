#pragma once
// Turning a finished context into one error that carries both the context's error and its cause.
// Thread-safe.
#include "base/context.h"
#include "base/error.h"

namespace quarnlib::ctxutil {

// Nil while ctx is live. Once it ended: ctx.Err() when no other cause was recorded (or the cause is or
// wraps ctx.Err()); otherwise an error with the text "<ctx error>: <cause>" that wraps both, the
// context's error first.
base::Error Err(const base::Context& ctx);

}  // namespace quarnlib::ctxutil

/*
 * Turns an ended context into an error that keeps its cause, and replaces an operation's bare
 * cancellation or deadline error with that fuller one.
 */
#include "quarnlib/ctxutil/ctxutil.h"

namespace quarnlib::ctxutil {

base::Error Err(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) return nullptr;
  base::Error cause = ctx.Cause();
  if (!cause) return err;
  // The cause already matches err, so joining both would only repeat it.
  if (base::Is(cause, err)) return cause;
  return base::WrapWithText(err.Message() + ": " + cause.Message(), {err, cause});
}

base::Error RelevantErr(const base::Context& ctx, const base::Error& err) {
  if (!base::Is(err, base::ContextCanceled()) && !base::Is(err, base::DeadlineExceeded())) return err;
  base::Error ctxErr = Err(ctx);
  return ctxErr ? ctxErr : err;
}

}  // namespace quarnlib::ctxutil

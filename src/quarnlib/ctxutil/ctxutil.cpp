#include "quarnlib/ctxutil/ctxutil.h"

namespace quarnlib::ctxutil {

base::Error Err(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) return nullptr;
  base::Error cause = ctx.Cause();
  if (!cause || base::Is(cause, err)) return err;
  return base::WrapWithText(err.Message() + ": " + cause.Message(), {err, cause});
}

}  // namespace quarnlib::ctxutil

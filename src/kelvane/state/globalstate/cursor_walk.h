#pragma once
// The walk over a find's cursor that the package's reads share.
#include <functional>

#include "base/scope_exit.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/quarn/cursor.h"

namespace kelvane::state::globalstate {

// Runs fn on each document in turn and closes the cursor on every path. The first error ends the walk: fn's,
// or the cursor's own once the documents are exhausted.
inline labelederror::LabeledError walkCursor(const opcontext::C& ctx, quarn::Cursor& cursor,
                                             const std::function<labelederror::LabeledError(const quarn::Cursor&)>& fn) {
  const base::ScopeExit closeOnReturn([&cursor, &ctx] { (void)cursor.Close(ctx.Context()); });
  while (cursor.Next(ctx.Context())) {
    if (labelederror::LabeledError err = fn(cursor)) return err;
  }
  return labelederror::NewFromError(cursor.Err());
}

}  // namespace kelvane::state::globalstate

#pragma once
// One way for every task to turn a finished context into an error, and to send to or receive from a
// channel without outliving the context. Thread-safe.
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quarnlib/option/option.h"

namespace quarnlib::ctxutil {

// Nil while ctx is live. Once it ended: the cause when it is or wraps ctx.Err() (a context cancelled
// without a cause of its own reports its own error as the cause); otherwise an error with the text
// "<ctx error>: <cause>" that wraps both, the context's error first.
base::Error Err(const base::Context& ctx);

// The error to report for an operation that failed under ctx: Err(ctx) when err is or wraps the
// cancellation or deadline error; err unchanged otherwise. A cancellation error while ctx itself is
// still live stays err, so a failure never turns into success.
base::Error RelevantErr(const base::Context& ctx, const base::Error& err);

// The next value as a present option; none and no error once the channel is closed and drained; none
// and Err(ctx) when ctx ends first.
template <typename T>
base::Result<option::Option<T>> ReadWithDoneCheck(const base::Context& ctx, base::Chan<T>& ch) {
  base::Result<T> v = ch.Recv(ctx);
  if (v.ok()) return option::Some(std::move(*v));
  if (base::Is(v.error(), base::ChanClosed())) return option::None<T>();
  return Err(ctx);
}

// Sends v, or returns Err(ctx) when ctx ends first (v is then not sent). A closed channel gives its error.
template <typename T>
base::Error WriteWithDoneCheck(const base::Context& ctx, base::Chan<T>& ch, T v) {
  base::Status s = ch.Send(ctx, std::move(v));
  if (s.ok()) return nullptr;
  if (base::Is(s.error(), base::ChanClosed())) return s.error();
  return Err(ctx);
}

}  // namespace quarnlib::ctxutil

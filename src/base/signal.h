#pragma once
// Small synchronisation types that are not queues. Both are thread-safe and do not move.
//   Signal      — a one-shot event: once fired it stays fired and releases every waiter.
//   Mailbox<T>  — holds only the latest value put; a taker gets the newest and empties the box.
#include <atomic>
#include <optional>

#include "base/cancel_waker.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/wait_any.h"

namespace base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true for the call that fired it, false if it had fired already.
  bool Fire() {
    if (fired_.exchange(true)) return false;
    state_.cancel();
    return true;
  }
  bool IsFired() const { return state_.ctx.IsDone(); }
  // Nil once fired; ctx's error if ctx ends first.
  Status Wait(const Context& ctx) const {
    if (IsFired()) return nullptr;
    return WaitAny({state_.ctx, ctx}) == 0 ? Status() : Status(ctx.Err());
  }
  // A context that ends when the signal fires (its error is ContextCanceled()), for WaitAny.
  const Context& AsContext() const { return state_.ctx; }

 private:
  std::atomic<bool> fired_{false};
  CancelableContext state_ = WithCancel(Context::Background());
};

// "mailbox closed": Take on a closed, empty mailbox.
const Error& MailboxClosed();

template <typename T>
class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Replaces whatever was there; false (and nothing stored) once closed.
  bool Put(T v) {
    MutexLock lk(mu_);
    if (closed_) return false;
    value_ = std::move(v);
    cv_.NotifyAll();
    return true;
  }
  // The latest value, emptying the box; waits for one. Errors: ctx's error, MailboxClosed() once closed and empty.
  Result<T> Take(const Context& ctx) {
    CancelWaker waker(ctx, mu_, cv_);
    MutexLock lk(mu_);
    for (;;) {
      if (value_) return takeLocked();
      if (closed_) return MailboxClosed();
      if (Error err = ctx.Err()) return err;
      waker.Wait(mu_);
    }
  }
  std::optional<T> TryTake() {
    MutexLock lk(mu_);
    if (!value_) return std::nullopt;
    return takeLocked();
  }
  // The latest value, leaving it in the box.
  std::optional<T> Peek() const {
    MutexLock lk(mu_);
    return value_;
  }
  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

 private:
  T takeLocked() REQUIRES(mu_) {
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

  mutable Mutex mu_;
  CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base

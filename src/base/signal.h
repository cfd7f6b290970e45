#pragma once
// Small synchronisation types that are not queues. Both are thread-safe and do not move.
//   Signal      — a one-shot event: once fired it stays fired and releases every waiter.
//   Mailbox<T>  — holds only the latest value put; a taker gets the newest and empties the box.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/cancel_waker.h"
#include "base/context.h"
#include "base/result.h"

namespace base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; true for the call that fired it, false if it had fired already.
  bool Fire() {
    std::lock_guard<std::mutex> lk(mu_);
    if (fired_) return false;
    fired_ = true;
    cv_.notify_all();
    return true;
  }
  bool IsFired() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fired_;
  }
  // Nil once fired; ctx's error if ctx ends first.
  Status Wait(const Context& ctx) const {
    CancelWaker waker(ctx, mu_, cv_);
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (fired_) return nullptr;
      if (Error err = ctx.Err()) return err;
      waker.Wait(lk);
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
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
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    value_ = std::move(v);
    cv_.notify_all();
    return true;
  }
  // The latest value, emptying the box; waits for one. Errors: ctx's error, MailboxClosed() once closed and empty.
  Result<T> Take(const Context& ctx) {
    CancelWaker waker(ctx, mu_, cv_);
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (value_) return takeLocked();
      if (closed_) return MailboxClosed();
      if (Error err = ctx.Err()) return err;
      waker.Wait(lk);
    }
  }
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!value_) return std::nullopt;
    return takeLocked();
  }
  // The latest value, leaving it in the box.
  std::optional<T> Peek() const {
    std::lock_guard<std::mutex> lk(mu_);
    return value_;
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  T takeLocked() {
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace base

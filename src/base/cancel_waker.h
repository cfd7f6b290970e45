#pragma once
// CancelWaker: lets code that waits on its own mutex and condition variable also wake when a context is
// cancelled. Not thread-safe: one per waiting call.
//
// Declare it BEFORE the lock on the same mutex, so that the lock is released before the waker's
// registration is removed (removal may wait for a running callback that needs the mutex):
//
//   CancelWaker waker(ctx, mu_, cv_);
//   MutexLock lk(mu_);
//   while (!ready()) {
//     if (Error err = ctx.Err()) return err;
//     waker.Wait(mu_);
//   }
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class CancelWaker {
 public:
  CancelWaker(const Context& ctx, Mutex& mu, CondVar& cv) : ctx_(ctx), mu_(mu), cv_(cv) {}
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

  // Waits once on cv (spurious wake-ups possible: re-check the condition and ctx.Err() after it). The first
  // call arms the cancel callback, briefly releasing mu, and returns without waiting. mu is the mutex given
  // to the constructor.
  void Wait(Mutex& mu) REQUIRES(mu) {
    if (!armed_) {
      armed_ = true;
      if (!ctx_.CanBeCanceled()) {
        cv_.Wait(mu);
        return;
      }
      mu.Unlock();
      reg_.emplace(ctx_.OnCancel([this] {
        MutexLock g(mu_);
        cv_.NotifyAll();
      }));
      mu.Lock();
      return;
    }
    cv_.Wait(mu);
  }

 private:
  std::optional<CancelRegistration> reg_;  // destroyed after the caller's lock
  const Context& ctx_;
  Mutex& mu_;
  CondVar& cv_;
  bool armed_ = false;
};

}  // namespace base

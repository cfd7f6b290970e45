#pragma once
// CancelWaker: lets code that waits on its own mutex and condition variable also wake when a context is
// cancelled. Not thread-safe: one per waiting call.
//
// Declare it BEFORE the unique_lock on the same mutex, so that the lock is released before the waker's
// registration is removed (removal may wait for a running callback that needs the mutex):
//
//   CancelWaker waker(ctx, mu_, cv_);
//   std::unique_lock<std::mutex> lk(mu_);
//   while (!ready()) {
//     if (Error err = ctx.Err()) return err;
//     waker.Wait(lk);
//   }
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

class CancelWaker {
 public:
  CancelWaker(const Context& ctx, std::mutex& mu, std::condition_variable& cv) : ctx_(ctx), mu_(mu), cv_(cv) {}
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

  // Waits once on cv (spurious wake-ups possible: re-check the condition and ctx.Err() after it). The first
  // call arms the cancel callback, briefly releasing lk, and returns without waiting.
  void Wait(std::unique_lock<std::mutex>& lk) {
    if (!armed_) {
      armed_ = true;
      if (!ctx_.CanBeCanceled()) {
        cv_.wait(lk);
        return;
      }
      lk.unlock();
      reg_.emplace(ctx_.OnCancel([this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      }));
      lk.lock();
      return;
    }
    cv_.wait(lk);
  }

 private:
  std::optional<CancelRegistration> reg_;  // destroyed after the caller's lock
  const Context& ctx_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool armed_ = false;
};

}  // namespace base

/*
 * Hands out a fixed number of units under one mutex. Acquire takes them at once only when nobody
 * is in line, otherwise it queues a Waiter and sleeps. Release calls serveLocked, which takes
 * units on behalf of waiters from the head and wakes them.
 */
#include "base/semaphore.h"

#include <string>

#include "base/cancel_waker.h"
#include "base/programming_error.h"

namespace base {

WeightedSemaphore::WeightedSemaphore(int64_t size) : size_(size) {
  if (size < 0) throw ProgrammingError("semaphore: negative size " + std::to_string(size));
}

Status WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  if (n < 0) throw ProgrammingError("semaphore: negative acquire of " + std::to_string(n));
  if (Error err = ctx.Err()) return err;
  CancelWaker waker(ctx, mu_, cv_);
  MutexLock l(mu_);
  if (waiters_.empty() && size_ - taken_ >= n) {
    taken_ += n;
    return nullptr;
  }
  ++blocked_;
  if (n > size_) {
    // Never grantable: it stays out of the line so that it holds nobody back.
    for (;;) {
      if (Error err = ctx.Err()) {
        --blocked_;
        return err;
      }
      waker.Wait(mu_);
    }
  }
  // The list points at this local, so it must be unlinked before returning: serveLocked pops it on
  // a grant, the error path erases it.
  Waiter self{n};
  auto pos = waiters_.insert(waiters_.end(), &self);
  for (;;) {
    // Tested before ctx, because a granted waiter's units are already in taken_ and an error
    // return would lose them.
    if (self.granted) {
      --blocked_;
      return nullptr;
    }
    if (Error err = ctx.Err()) {
      --blocked_;
      // With size 10 and 6 taken, a head wanting 8 holds back one wanting 3, which fits the 4 free
      // units once the head leaves.
      bool first = pos == waiters_.begin();
      waiters_.erase(pos);
      // Those behind a large request may fit now that it has left the head of the line.
      if (first) serveLocked();
      return err;
    }
    waker.Wait(mu_);
  }
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  if (n < 0) throw ProgrammingError("semaphore: negative acquire of " + std::to_string(n));
  MutexLock l(mu_);
  if (!waiters_.empty() || size_ - taken_ < n) return false;
  taken_ += n;
  return true;
}

void WeightedSemaphore::Release(int64_t n) {
  MutexLock l(mu_);
  if (n < 0 || n > taken_) {
    throw ProgrammingError("semaphore: released " + std::to_string(n) + " units with " + std::to_string(taken_) +
                           " taken");
  }
  taken_ -= n;
  serveLocked();
}

int WeightedSemaphore::Waiting() const {
  MutexLock l(mu_);
  return blocked_;
}

void WeightedSemaphore::serveLocked() {
  bool granted = false;
  while (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    if (size_ - taken_ < w->n) break;
    taken_ += w->n;
    w->granted = true;
    waiters_.pop_front();
    granted = true;
  }
  // Sleepers share cv_, so each wakes and checks its own flag.
  if (granted) cv_.NotifyAll();
}

}  // namespace base

/*
 * Runs functions on threads of their own under one shared context. Go starts them, waiting while
 * the limit is reached; run records the first error and cancels the context with it; Wait joins
 * the threads, ends the context and returns that error. mu_ guards the running count and the
 * worker list, and threads are joined only with it released.
 */
#include "base/errgroup.h"

#include <exception>
#include <string>
#include <utility>

#include "base/cancel_waker.h"
#include "base/programming_error.h"

namespace base {

ErrGroup::ErrGroup(const Context& parent, std::string name) : name_(std::move(name)), ctx_(WithCancel(parent)) {}

ErrGroup::~ErrGroup() {
  ctx_.cancel();
  // Only joins here: whoever wanted the group's error has called Wait already.
  Wait();
}

void ErrGroup::SetLimit(int n) {
  MutexLock lk(mu_);
  if (running_ != 0) {
    throw ProgrammingError("ErrGroup: the limit cannot change while " + std::to_string(running_) +
                           " functions are running");
  }
  limit_ = n;
}

void ErrGroup::reapFinishedLocked(std::list<Thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Status ErrGroup::Go(std::function<Error()> fn) {
  std::list<Thread> finished;
  {
    CancelWaker waker(ctx_.ctx, mu_, cv_);
    MutexLock lk(mu_);
    // A negative limit means none; with 0, Go waits until the context is done.
    while (limit_ >= 0 && running_ >= limit_) {
      if (Error err = ctx_.ctx.Err()) return err;
      waker.Wait(mu_);
    }
    ++running_;
    reapFinishedLocked(finished);
    // The list keeps a Worker's address fixed, which run relies on. Assigning the thread under mu_
    // means run cannot set finished before the handle is in place.
    Worker& w = workers_.emplace_back();
    w.thread = Thread(name_, [this, fn = std::move(fn), self = &w] { run(fn, self); });
  }
  for (Thread& t : finished) t.Join();
  return nullptr;
}

void ErrGroup::run(const std::function<Error()>& fn, Worker* self) {
  Error err;
  try {
    err = fn();
  } catch (const std::exception& e) {
    err = NewError(std::string("routine ended by an exception: ") + e.what());
  } catch (...) {
    err = NewError("routine ended by an unknown exception");
  }
  bool cancel = false;
  {
    MutexLock lk(mu_);
    if (err && !first_) {
      first_ = err;
      cancel = true;
    }
    --running_;
    self->finished = true;
    cv_.NotifyAll();
  }
  // Done outside mu_, because cancelling runs callbacks on this thread and these may need the
  // mutex.
  if (cancel) ctx_.cancel(err);
}

Error ErrGroup::Wait() {
  for (;;) {
    std::list<Worker> batch;
    {
      MutexLock lk(mu_);
      if (workers_.empty()) break;
      // Functions being joined may call Go again, so this repeats until the list is empty.
      batch.splice(batch.end(), workers_);
    }
    for (Worker& w : batch) {
      w.thread.Join();
    }
  }
  Error first;
  {
    MutexLock lk(mu_);
    // A Wait running at the same time may hold threads in its own batch: this one returns, and ends the
    // context, only once they have run too.
    while (running_ > 0) cv_.Wait(mu_);
    first = first_;
  }
  ctx_.cancel(first);
  return first;
}

}  // namespace base

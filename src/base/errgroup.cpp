#include "base/errgroup.h"

#include <exception>
#include <string>

#include "base/programming_error.h"

namespace base {

ErrGroup::ErrGroup(const Context& parent) : ctx_(WithCancel(parent)) {}

ErrGroup::~ErrGroup() {
  ctx_.cancel();
  (void)Wait();
}

void ErrGroup::SetLimit(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (running_ != 0) {
    throw ProgrammingError("ErrGroup: the limit cannot change while " + std::to_string(running_) +
                           " functions are running");
  }
  limit_ = n;
}

void ErrGroup::reapFinishedLocked(std::list<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ErrGroup::Go(std::function<Error()> fn) {
  std::list<std::thread> finished;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return limit_ < 0 || running_ < limit_; });
    ++running_;
    reapFinishedLocked(finished);
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, fn = std::move(fn), self = &w] { run(fn, self); });
  }
  for (std::thread& t : finished) t.join();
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
    std::lock_guard<std::mutex> lk(mu_);
    if (err && !first_) {
      first_ = err;
      cancel = true;
    }
    --running_;
    self->finished = true;
    cv_.notify_all();
  }
  if (cancel) ctx_.cancel(err);
}

Error ErrGroup::Wait() {
  for (;;) {
    std::list<Worker> batch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (workers_.empty()) break;
      batch.splice(batch.end(), workers_);
    }
    for (Worker& w : batch) {
      if (w.thread.joinable()) w.thread.join();
    }
  }
  Error first;
  {
    std::lock_guard<std::mutex> lk(mu_);
    first = first_;
  }
  ctx_.cancel(first);
  return first;
}

}  // namespace base

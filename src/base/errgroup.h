#pragma once
// ErrGroup: a set of threads that share one cancellation. The first thread to return an error cancels the
// group's context (with that error as the cause) and its error is the one Wait returns; Wait joins every
// thread. An optional limit bounds how many run at once. Thread-safe: Go may be called from any thread,
// including the group's own threads, until Wait has returned.
//
// Never leaves a thread behind: the destructor cancels the group and joins whatever is still running.
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace base {

class ErrGroup {
 public:
  // name: the name of the group's threads (base::Thread).
  explicit ErrGroup(const Context& parent, std::string name = "errgroup");
  ~ErrGroup();
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;

  // The group's context: a child of the parent, cancelled by the first error and when Wait returns.
  const Context& Ctx() const { return ctx_.ctx; }

  // At most n functions run at once; a negative n removes the limit. Changing the limit while functions
  // are running is a programming error.
  void SetLimit(int n);

  // Runs fn on a new thread. With a limit, blocks until a slot is free; when the group's context ends first,
  // fn is not run and the context's error is returned (the group is failing or done: a caller would only
  // wait for a slot that is no longer worth having). A ProgrammingError (or any other exception) escaping fn
  // becomes fn's error rather than ending the process.
  [[nodiscard]] Status Go(std::function<Error()> fn);

  // Cancels the group's context (routines see ContextCanceled); Wait still joins them.
  void Cancel() { ctx_.cancel(); }

  // Joins every thread, cancels the group's context, and returns the first error (nil when none).
  Error Wait();

 private:
  struct Worker {
    Thread thread;
    bool finished = false;
  };
  void run(const std::function<Error()>& fn, Worker* self);
  void reapFinishedLocked(std::list<Thread>& out) REQUIRES(mu_);

  const std::string name_;
  CancelableContext ctx_;
  Mutex mu_;
  CondVar cv_;
  std::list<Worker> workers_ GUARDED_BY(mu_);
  int limit_ GUARDED_BY(mu_) = -1;
  int running_ GUARDED_BY(mu_) = 0;
  Error first_ GUARDED_BY(mu_);
};

}  // namespace base

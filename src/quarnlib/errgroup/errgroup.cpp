#include "quarnlib/errgroup/errgroup.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/programming_error.h"
#include "base/scope_exit.h"
#include "base/thread.h"

namespace quarnlib::errgroup {

Group::Group(const base::Context& parent, Logger logger)
    : logger_(std::move(logger)), clock_(parent.GetClock()), group_(parent) {}

Group::~Group() = default;

std::pair<std::unique_ptr<Group>, base::Context> WithContext(const base::Context& ctx, Logger logger) {
  std::unique_ptr<Group> g(new Group(ctx, std::move(logger)));
  base::Context derived = g->group_.Ctx();
  return {std::move(g), derived};
}

std::unique_ptr<Group> New(Logger logger) {
  return std::unique_ptr<Group>(new Group(base::Context(), std::move(logger)));
}

void Group::log(std::string message, std::optional<std::vector<std::string>> tasks) const {
  if (logger_) logger_(LogLine{std::move(message), std::move(tasks)});
}

void Group::NewRoutine(std::string name, std::function<base::Error()> fn) {
  {
    base::MutexLock lock(mu_);
    if (routines_.count(name) > 0) throw base::ProgrammingError("Cannot use the same task name twice - " + name);
  }
  base::Status started = group_.Go([this, name = std::move(name), fn = std::move(fn)]() -> base::Error {
    {
      base::MutexLock lock(mu_);
      routines_.insert(name);
    }
    log(fmt::format("Starting task for {}.", name));
    // The name's release and the finish line happen on every way out, an exception included (the group
    // turns that into the task's error); the name is free by the time the line is written.
    const base::ScopeExit finish([this, &name] {
      {
        base::MutexLock lock(mu_);
        routines_.erase(name);
      }
      log(fmt::format("Finished task for {}.", name));
    });
    return fn();
  });
  // Go refuses only while waiting for a slot, and this group never sets a limit.
  if (!started.ok())
    throw base::ProgrammingError("task group refused a task without a limit: " + started.error().Message());
}

void Group::logRunningRoutines() const {
  std::vector<std::string> names;
  {
    base::MutexLock lock(mu_);
    names.assign(routines_.begin(), routines_.end());  // a std::set is already in byte-wise order
  }
  if (names.empty()) {
    log("All routines are finished so Wait() should return immediately.");
    return;
  }
  std::string message = fmt::format("Waiting for {} tasks to finish.", names.size());
  log(std::move(message), std::move(names));
}

void Group::logRunningRoutinesWhileWaiting(const base::Context& done) const {
  logRunningRoutines();
  base::TimePoint next = clock_.Now();
  for (;;) {
    next += kReportInterval;
    base::Duration left = std::max(base::Duration::zero(), next - clock_.Now());
    if (!clock_.Sleep(done, left).ok()) return;
    logRunningRoutines();
  }
}

base::Error Group::Wait() {
  base::CancelableContext done = base::WithCancel(base::Context::Background(clock_));
  base::Thread reporter("group-report", [this, ctx = done.ctx] { logRunningRoutinesWhileWaiting(ctx); });
  const base::ScopeExit stop([&cancel = done.cancel] { cancel(); });
  log("Waiting for all tasks to finish.");
  base::Error err = group_.Wait();
  log("All tasks have finished.");
  return err;
}

}  // namespace quarnlib::errgroup

#include "quarnlib/task/task.h"

#include <cstdio>
#include <memory>

#include "base/context.h"
#include "base/errgroup.h"
#include "base/mutex.h"
#include "base/programming_error.h"
#include "base/thread_annotations.h"

namespace quarnlib::task {

namespace {

struct Launched {
  base::Mutex mu;
  std::unique_ptr<base::ErrGroup> group GUARDED_BY(mu) = std::make_unique<base::ErrGroup>(base::Context(), "task");
};

// Never destroyed (a static destroyed later may still launch); the tasks are joined at exit by the joiner,
// constructed after it and so destroyed first. A task still running then is waited for: tasks end with the
// contexts they were given, which the process's shutdown has cancelled by that time.
Launched& launched() {
  static Launched* l = new Launched;
  static struct Joiner {
    ~Joiner() {
      if (base::Error err = JoinAll()) {
        std::fprintf(stderr, "a launched task failed: %s\n", err.Message().c_str());
      }
    }
  } joiner;
  return *l;
}

}  // namespace

void Launch(std::function<void()> fn) {
  Launched& l = launched();
  base::MutexLock lock(l.mu);
  base::Status started = l.group->Go([fn = std::move(fn)] {
    fn();
    return base::Error();
  });
  // Go refuses only while waiting for a slot, and this group never sets a limit.
  if (!started.ok()) throw base::ProgrammingError("launch refused without a limit: " + started.error().Message());
}

base::Error JoinAll() {
  Launched& l = launched();
  std::unique_ptr<base::ErrGroup> old;
  {
    base::MutexLock lock(l.mu);
    old = std::exchange(l.group, std::make_unique<base::ErrGroup>(base::Context(), "task"));
  }
  return old->Wait();
}

}  // namespace quarnlib::task

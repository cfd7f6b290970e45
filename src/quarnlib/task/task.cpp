#include "quarnlib/task/task.h"

#include <memory>

#include "base/context.h"
#include "base/errgroup.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/programming_error.h"

namespace quarnlib::task {

namespace {

struct Launched {
  base::Mutex mu;
  std::unique_ptr<base::ErrGroup> group GUARDED_BY(mu) = std::make_unique<base::ErrGroup>(base::Context());
};

// Never destroyed: a task still running when the process exits ends with it, as it would had it been
// detached, instead of the group's destructor waiting for it.
Launched& launched() {
  static Launched* l = new Launched;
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
    old = std::exchange(l.group, std::make_unique<base::ErrGroup>(base::Context()));
  }
  return old->Wait();
}

}  // namespace quarnlib::task

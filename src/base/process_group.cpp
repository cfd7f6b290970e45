#include "base/process_group.h"

#include <atomic>

#include "base/programming_error.h"

namespace base {

namespace {

std::atomic<ProcessGroup*> gCurrent{nullptr};

}  // namespace

ProcessGroup::ProcessGroup() : group_(Context::Background(), "process"), installed_(true) {
  previous_ = gCurrent.exchange(this);
}

ProcessGroup::ProcessGroup(Fallback) : group_(Context::Background(), "process") {}

ProcessGroup::~ProcessGroup() {
  if (installed_) gCurrent.store(previous_);
  Shutdown();
}

ProcessGroup& ProcessGroup::Current() {
  if (ProcessGroup* g = gCurrent.load()) return *g;
  // Never destroyed (a static destroyed later may still ask for it); its threads are cancelled and joined
  // at exit by the joiner, constructed after it and so destroyed first.
  static ProcessGroup* fallback = new ProcessGroup(Fallback{});
  static struct Joiner {
    ~Joiner() { fallback->Shutdown(); }
  } joiner;
  return *fallback;
}

void ProcessGroup::Go(std::function<Error()> fn) {
  Status started = group_.Go(std::move(fn));
  // Go refuses only while waiting for a slot, and this group has no limit.
  if (!started.ok()) throw ProgrammingError("process group refused a routine: " + started.error().Message());
}

Error ProcessGroup::Shutdown() {
  // Wait cancels the context only after joining, and the routines here end only once it is cancelled.
  group_.Cancel();
  return group_.Wait();
}

}  // namespace base

#pragma once
// ProcessGroup: the threads the process runs for its whole life (the signal reader, the stop-signal watcher,
// the log rotator). main owns one: constructing it makes it the process's group, and destroying it cancels
// its context and joins every thread, so none outlives main. Code that runs without main (tests, tools)
// gets a fallback group that is cancelled and joined when the process exits normally. Thread-safe.
//
// A routine here must return once Ctx() ends; returning an error cancels the whole group.
#include <functional>

#include "base/context.h"
#include "base/errgroup.h"
#include "base/error.h"

namespace base {

class ProcessGroup {
 public:
  ProcessGroup();
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // The group main made, or the fallback.
  static ProcessGroup& Current();

  const Context& Ctx() const { return group_.Ctx(); }
  // Starts fn on a thread of the group (there is no limit, so it always starts).
  void Go(std::function<Error()> fn);
  // Cancels the group and joins its threads; the first error a routine returned (nil when none).
  Error Shutdown();

 private:
  struct Fallback {};
  explicit ProcessGroup(Fallback);

  ErrGroup group_;
  ProcessGroup* previous_ = nullptr;
  bool installed_ = false;
};

}  // namespace base

#pragma once
// Group: a named set of concurrent routines that share one cancellation. Each routine's logger names the
// group and the routine; the first routine to fail cancels the others with its error as the cause; Wait
// joins every routine and returns the first error. While waiting after cancellation, the group reports
// every 20 seconds which routines are still running.
//
// Thread-safe: NewRoutine may be called from any thread (including the group's own routines) until waiting
// begins. A Group owns its threads: destroying it cancels the group and joins whatever still runs, so no
// thread outlives it on any path.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errgroup.h"
#include "base/mutex.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/qsync/data_guard.h"

namespace kelvane::routinegroup {

// The cancellation cause of a group all of whose routines succeeded: "all `<name>` routines finished
// successfully".
class AllRoutinesSucceededError final : public base::ErrorBase {
 public:
  explicit AllRoutinesSucceededError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string Name;
};

// The names of routines started and not yet ended, in start order; logs "pendingComponents" (nothing when
// empty).
class components final : public logger::LogObject {
 public:
  std::vector<std::string> names;
  void MarshalLogObject(logger::Event& e) const override;
};

// The period of the still-running report.
inline constexpr base::Duration longRunningOpTickerInterval = std::chrono::seconds(20);

using Routine = std::function<labelederror::LabeledError(const opcontext::C&)>;

class Group {
 public:
  Group(const opcontext::C& ctx, std::string_view name);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // A group over main's context without main's name among the logger's components; it ends when main's
  // context ends.
  static std::unique_ptr<Group> NewDependentGroup(const Group& main, std::string_view name);

  const std::string& Name() const { return name_; }
  // The group's context; routines and callers use it.
  const opcontext::C& Ctx() const { return ctx_; }

  // Starts fn as a routine. Adding a routine once waiting has begun is an invariant failure. With a limit
  // reached, blocks until a routine ends; when the group ends first, fn never runs.
  void NewRoutine(std::string_view name, Routine fn);
  // At most n routines at once (negative: no limit); changing it while routines run is a programming error.
  void SetLimit(int n);

  labelederror::LabeledError Wait();
  labelederror::LabeledError WaitWithoutLoggingSlowRoutines();

  // The names still pending, in start order.
  std::vector<std::string> PendingComponents() const;

 private:
  labelederror::LabeledError wait(bool logSlowRoutines);
  void cancelWithSuccess();

  const std::string name_;
  base::CancelableContext child_;  // the group's own cancellable child of the creator's context
  base::CancelFunc canceler_;
  std::atomic<bool> waitCalled_{false};
  // The first routine failure, recorded before the group is cancelled, so that a routine which fails only
  // because of that cancellation can never be reported in its place.
  base::Mutex firstErrMu_;
  labelederror::LabeledError firstErr_ GUARDED_BY(firstErrMu_);
  quarnlib::qsync::DataGuard<components> pendingComponents_;
  std::unique_ptr<base::ErrGroup> group_;  // joined first on destruction: routines use the members above
  opcontext::C ctx_;
};

// Runs callback every `interval` (one full interval after the previous call returned) inside a group
// named "<description> (every <interval>)", until `done` ends or the group's context ends; then returns the
// group's Wait result. A callback error is returned at once; the group is then cancelled and its routines
// joined before returning. Intervals are measured by ctx's clock.
labelederror::LabeledError RunTimedLoop(
    const opcontext::C& ctx, const base::Context& done, std::string_view description, base::Duration interval,
    const std::function<labelederror::LabeledError(const opcontext::C&, Group&)>& callback);

}  // namespace kelvane::routinegroup

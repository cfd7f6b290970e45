#include "kelvane/core/taskstate/taskstate.h"

#include <chrono>

#include "base/context.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/wait_any.h"
#include "quarnlib/ctxutil/ctxutil.h"

namespace kelvane::taskstate {

std::string WaitForTaskDoneTimeoutError::Message() const {
  return "failed to exit " + Name + " within " + base::FormatDuration(Timeout);
}

Task::Task(std::string name) : name_(std::move(name)) {}

State Task::State() const {
  base::MutexLock lk(mu_);
  return state_;
}

labelederror::LabeledError Task::TransitionToRunning() {
  base::MutexLock lk(mu_);
  if (state_ == Running) return labelederror::Newf("task {} is already in the running state", name_);
  renewSignalIfFired();
  state_ = Running;
  return nullptr;
}

void Task::TransitionToDone() { setState(Done); }
void Task::TransitionToCanceled() { setState(Canceled); }
void Task::TransitionToUnstarted() { setState(Unstarted); }

void Task::setState(const taskstate::State& state) {
  base::MutexLock lk(mu_);
  if (state == state_) return;
  if (state == Done) {
    done_->Fire();
  } else if (state != Canceled) {
    // Only a new run gets a fresh signal: a task cancelled after it returned is still done, and a wait for it
    // must end at once rather than wait for a signal nobody will fire.
    renewSignalIfFired();
  }
  state_ = state;
}

void Task::renewSignalIfFired() {
  if (done_->IsFired()) done_ = std::make_shared<base::Signal>();
}

labelederror::LabeledError Task::WaitForDone(const opcontext::C& ctx, base::Duration timeout) const {
  taskstate::State state;
  {
    base::MutexLock lk(mu_);
    if (state_ == Done || done_->IsFired()) return nullptr;
    state = state_;
  }
  ctx.Logger().Debug().Msgf("Waiting {} for {} to exit. Its current state is {}.", base::FormatDuration(timeout), name_,
                            state.String());

  base::Clock& clock = ctx.Context().GetClock();
  // A fixed pause that the context's end does not cut short (so it cannot fail either).
  (void)clock.Sleep(base::WithoutCancel(ctx.Context()), std::chrono::seconds(1));

  std::shared_ptr<base::Signal> done;
  {
    base::MutexLock lk(mu_);
    done = done_;
  }
  // A cancelled task is still running until it returns, so a cancelled state is waited for like any other:
  // the caller (pause, for one) must not go on while the task may still write.
  switch (base::WaitAnyUntil({done->AsContext(), ctx.Context()}, clock, clock.Now() + timeout)) {
    case 0:
      ctx.Logger().Debug().Msgf("Finished waiting for {} to exit.", name_);
      return nullptr;
    case 1:
      return labelederror::NewFromError(quarnlib::ctxutil::Err(ctx.Context()));
    default:
      return labelederror::NewFromError(base::MakeError<WaitForTaskDoneTimeoutError>(name_, timeout));
  }
}

}  // namespace kelvane::taskstate

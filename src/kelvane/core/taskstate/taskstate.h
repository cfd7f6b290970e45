#pragma once
// Task: the life of a long-lived background task that the coordinator starts and stops (not started,
// running, cancelled, done), and a way for another thread to wait, with a time-out, until it has ended.
// Thread-safe: every read and write of the state holds the task's lock.
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::taskstate {

class State {
 public:
  State() = default;
  explicit State(std::string_view value) : value_(value) {}
  const std::string& String() const { return value_; }
  friend bool operator==(const State&, const State&) = default;

 private:
  std::string value_;
};

inline const State Unstarted{"Unstarted"};
inline const State Running{"Running"};
inline const State Canceled{"Canceled"};
inline const State Done{"Done"};

// "failed to exit <name> within <timeout>".
class WaitForTaskDoneTimeoutError final : public base::ErrorBase {
 public:
  WaitForTaskDoneTimeoutError(std::string name, base::Duration timeout) : Name(std::move(name)), Timeout(timeout) {}
  std::string Message() const override;
  std::string Name;
  base::Duration Timeout;
};

class Task {
 public:
  explicit Task(std::string name);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& Name() const { return name_; }
  taskstate::State State() const;

  // Refused (with an error, state unchanged) while already running.
  labelederror::LabeledError TransitionToRunning();
  void TransitionToDone();
  // A task already done stays waitable as done (WaitForDone returns at once).
  void TransitionToCanceled();
  void TransitionToUnstarted();

  // Waits until the task is done: nil once it is; the end of ctx as its error with its cause; a
  // WaitForTaskDoneTimeoutError after `timeout`. Times are measured by ctx's clock.
  labelederror::LabeledError WaitForDone(const opcontext::C& ctx, base::Duration timeout) const;

 private:
  void setState(const taskstate::State& state) EXCLUDES(mu_);
  void renewSignalIfFired() REQUIRES(mu_);

  const std::string name_;
  mutable base::Mutex mu_;
  taskstate::State state_ GUARDED_BY(mu_) = Unstarted;
  // Fired once the task has returned; replaced by a fresh one when a new run begins (Unstarted or Running).
  std::shared_ptr<base::Signal> done_ GUARDED_BY(mu_) = std::make_shared<base::Signal>();
};

}  // namespace kelvane::taskstate

#pragma once
// Group: a set of named tasks. The first task error is kept (and, for a group made by WithContext, cancels
// the derived context with that error as its cause); every task logs its start and finish; Wait reports
// every 5 seconds which tasks are still running. Thread-safe: NewRoutine and Wait may be called from any
// thread. The group owns its threads: destroying it cancels the group and joins whatever still runs.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errgroup.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quarnlib::errgroup {

// One debug line of a group: the message and, for the still-running report, the field "tasks".
struct LogLine {
  std::string Message;
  std::optional<std::vector<std::string>> Tasks;
};

// Where a group's debug lines go; the program's logger supplies it. Called from the group's threads.
using Logger = std::function<void(const LogLine&)>;

// The period of the still-running report.
inline constexpr base::Duration kReportInterval = std::chrono::seconds(5);

class Group {
 public:
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts fn as a task of the group. A name that a running task already has is a programming error, and
  // nothing is started. A name is taken when its task begins to run, so two calls with one name made
  // before the first task has begun both start.
  void NewRoutine(std::string name, std::function<base::Error()> fn);

  // Waits for every task; the first error (nil when none failed). Logs the still-running report at once
  // and then every kReportInterval (by the clock of the context the group was made with) until it returns.
  base::Error Wait();

 private:
  friend std::pair<std::unique_ptr<Group>, base::Context> WithContext(const base::Context& ctx, Logger logger);
  friend std::unique_ptr<Group> New(Logger logger);
  Group(const base::Context& parent, Logger logger);

  void log(std::string message, std::optional<std::vector<std::string>> tasks = std::nullopt) const;
  void logRunningRoutines() const;
  void logRunningRoutinesWhileWaiting(const base::Context& done) const;

  Logger logger_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::set<std::string> routines_ GUARDED_BY(mu_);
  base::ErrGroup group_;  // last: its threads use the members above until it has joined them
};

// A group whose tasks' first error cancels the returned derived context (with the error as the cause);
// the derived context also ends when Wait returns.
std::pair<std::unique_ptr<Group>, base::Context> WithContext(const base::Context& ctx, Logger logger);

// A group without a context of its own: a failing task only records its error.
std::unique_ptr<Group> New(Logger logger);

}  // namespace quarnlib::errgroup

#pragma once
// TaskThreads: threads started one after another over a long life (a task started at each start, resume or
// reversal), each joined once it has ended. A thread that has returned is joined when the next one starts, so a
// process that starts tasks again and again holds only the threads still running and at most the ones that
// ended since the last start, instead of every thread it ever ran. JoinAll waits for the rest.
//
// Thread-safe. A task may start another task from its own thread (it is not joined while it runs), but must not
// call JoinAll.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace base {

class TaskThreads {
 public:
  TaskThreads() = default;
  // Joins every thread still held.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Joins the threads that have ended, then starts body on a new thread named name.
  void Start(std::string name, std::function<void()> body);
  // Threads held that have ended and wait to be joined by the next start.
  size_t Ended() const;
  // Waits for every thread held and joins it.
  void JoinAll();

 private:
  struct entry {
    std::shared_ptr<std::atomic<bool>> ended;
    Thread thread;
  };
  mutable Mutex mu_;
  std::vector<entry> held_ GUARDED_BY(mu_);
};

}  // namespace base

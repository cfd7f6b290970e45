#include "base/task_threads.h"

#include <algorithm>
#include <utility>

namespace base {

TaskThreads::~TaskThreads() { JoinAll(); }

namespace {

// Moves the entries whose thread has ended out of held.
template <typename Entry>
std::vector<Entry> takeEnded(std::vector<Entry>& held) {
  std::vector<Entry> ended;
  for (auto it = held.begin(); it != held.end();) {
    if (it->ended->load()) {
      ended.push_back(std::move(*it));
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

}  // namespace

void TaskThreads::Start(std::string name, std::function<void()> body) {
  std::vector<entry> ended;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(mu_);
    ended = takeEnded(held_);
    // The flag is set as the body's last step: joining then waits only for the thread's own exit.
    held_.push_back(entry{flag, Thread(std::move(name), [flag, body = std::move(body)] {
                            body();
                            flag->store(true);
                          })});
  }
  // Joined outside the lock; each has returned from its body already.
  for (entry& e : ended) e.thread.Join();
}

size_t TaskThreads::Ended() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(held_.begin(), held_.end(), [](const entry& e) { return e.ended->load(); }));
}

void TaskThreads::JoinAll() {
  for (;;) {
    std::vector<entry> all;
    {
      MutexLock lock(mu_);
      all.swap(held_);
    }
    if (all.empty()) return;
    for (entry& e : all) e.thread.Join();
  }
}

}  // namespace base

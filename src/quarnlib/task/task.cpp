#include "quarnlib/task/task.h"

#include <thread>

namespace quarnlib::task {

void Launch(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace quarnlib::task

#pragma once
// Launch: starts a function as a detached concurrent task and returns at once. No pool, no tracking,
// no way to wait for it. Thread-safe.
#include <functional>

namespace quarnlib::task {

void Launch(std::function<void()> fn);

}  // namespace quarnlib::task

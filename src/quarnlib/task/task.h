#pragma once
// Launch: starts a function as a concurrent task and returns at once. The caller gets no handle and
// cannot wait for it. Thread-safe.
//
// The thread is not detached: it belongs to the launcher's own group, which joins finished threads as new
// tasks are launched; JoinAll lets an orderly shutdown (or a test) wait for every launched task, and the
// group is joined when the process exits normally, so no task outlives it.
#include <functional>

#include "base/error.h"

namespace quarnlib::task {

void Launch(std::function<void()> fn);

// Waits for every task launched so far and returns the first exception one of them ended with, as an
// error (nil when none did). The tasks must end on their own (their contexts cancelled).
base::Error JoinAll();

}  // namespace quarnlib::task

#pragma once
// DataGuard<T>: a value reached only through callbacks run under a read-write lock. Thread-safe.
//
// Load callbacks may run in several threads at once; a Store callback runs alone. The lock prefers writers:
// once a Store waits, new Loads wait behind it, so a steady stream of readers cannot starve a writer. The
// lock is not reentrant: a callback must not call Load or Store of the guard that runs it (a nested Load can
// block behind a waiting Store). A Load callback gets the shared value itself and copies out what it needs.
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quarnlib::qsync {

template <typename T>
class DataGuard {
 public:
  DataGuard() = default;
  explicit DataGuard(T value) : value_(std::move(value)) {}
  DataGuard(const DataGuard&) = delete;
  DataGuard& operator=(const DataGuard&) = delete;

  // Calls fn(const T&) under the read lock.
  template <typename Fn>
  void Load(Fn&& fn) const {
    base::ReaderLock lock(mu_);
    std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

  // Calls fn(T) under the write lock and stores what it returns. If fn throws, the value stays as it was.
  template <typename Fn>
  void Store(Fn&& fn) {
    base::WriterLock lock(mu_);
    T next = std::forward<Fn>(fn)(T(value_));
    value_ = std::move(next);
  }

 private:
  template <typename>
  friend struct DataGuardTestPeer;  // lets tests see that a writer is waiting

  mutable base::SharedMutex mu_;
  T value_ GUARDED_BY(mu_){};
};

template <typename T>
std::shared_ptr<DataGuard<T>> NewDataGuard(T value) {
  return std::make_shared<DataGuard<T>>(std::move(value));
}

}  // namespace quarnlib::qsync

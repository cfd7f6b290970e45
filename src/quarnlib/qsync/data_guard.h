#pragma once
// DataGuard<T>: a value reached only through callbacks run under a read-write lock. Thread-safe.
// The lock is not reentrant: a callback must not call Load or Store of the guard that runs it (a nested Load
// waits behind any waiting Store and deadlocks).
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace quarnlib::qsync {

template <typename T>
class DataGuard {
 public:
  DataGuard() = default;
  explicit DataGuard(T value) : value_(std::move(value)) {}
  DataGuard(const DataGuard&) = delete;
  DataGuard& operator=(const DataGuard&) = delete;

  // Calls fn(const T&) under the shared lock.
  template <typename Fn>
  void Load(Fn&& fn) const {
    base::ReaderLock lock(mu_);
    std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

  // Calls fn(T) under the exclusive lock and stores what it returns. If fn throws, the value stays as it
  // was.
  template <typename Fn>
  void Store(Fn&& fn) {
    base::WriterLock lock(mu_);
    T next = std::forward<Fn>(fn)(T(value_));
    value_ = std::move(next);
  }

 private:
  // Writer-preferring: a Store is not starved by a stream of Loads.
  mutable base::SharedMutex mu_;
  T value_ GUARDED_BY(mu_){};
};

template <typename T>
std::shared_ptr<DataGuard<T>> NewDataGuard(T value) {
  return std::make_shared<DataGuard<T>>(std::move(value));
}

}  // namespace quarnlib::qsync

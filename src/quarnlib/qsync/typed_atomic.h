#pragma once
// TypedAtomic<T>: an atomic cell that is empty until a value is stored. Load and Swap read an empty cell
// as T{}; CompareAndSwap on an empty cell fails whatever the old value given, even T{}. Thread-safe: every
// operation is one atomic step.
//
// T may be any copyable type with ==, so the cell is a small lock around an optional rather than a
// hardware atomic.
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quarnlib::qsync {

template <typename T>
class TypedAtomic {
 public:
  TypedAtomic() = default;
  explicit TypedAtomic(T value) : v_(std::move(value)) {}
  TypedAtomic(const TypedAtomic&) = delete;
  TypedAtomic& operator=(const TypedAtomic&) = delete;

  T Load() const {
    base::MutexLock lock(mu_);
    return v_ ? *v_ : T{};
  }
  void Store(T value) {
    base::MutexLock lock(mu_);
    v_ = std::move(value);
  }
  // The previous value (T{} when the cell was empty).
  T Swap(T value) {
    base::MutexLock lock(mu_);
    T prev = v_ ? std::move(*v_) : T{};
    v_ = std::move(value);
    return prev;
  }
  bool CompareAndSwap(const T& old, T value) {
    base::MutexLock lock(mu_);
    if (!v_ || !(*v_ == old)) return false;
    v_ = std::move(value);
    return true;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<T> v_ GUARDED_BY(mu_);
};

template <typename T>
std::shared_ptr<TypedAtomic<T>> NewTypedAtomic(T value) {
  return std::make_shared<TypedAtomic<T>>(std::move(value));
}

}  // namespace quarnlib::qsync

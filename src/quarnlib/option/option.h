#pragma once
// Option<T>: a value that is either absent (none) or holds one T. The held value is never changed after
// it is stored, so copies share it; thread-safe to copy and read.
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/programming_error.h"

namespace quarnlib::option {

template <typename T>
class Option {
 public:
  Option() = default;

  bool IsSome() const { return val_ != nullptr; }
  bool IsNone() const { return val_ == nullptr; }

  // The held value; a programming error on none.
  T MustGet() const {
    if (!val_) throw base::ProgrammingError("MustGet() called on empty " + base::DemangledName(typeid(Option)));
    return *val_;
  }
  // The held value and true, or T{} and false.
  std::pair<T, bool> Get() const {
    if (!val_) return {T{}, false};
    return {*val_, true};
  }
  T OrElse(T other) const { return val_ ? *val_ : std::move(other); }
  T OrZero() const { return val_ ? *val_ : T{}; }

  friend bool operator==(const Option& a, const Option& b) {
    if (a.IsNone() || b.IsNone()) return a.IsNone() == b.IsNone();
    return *a.val_ == *b.val_;
  }

 private:
  template <typename U>
  friend Option<U> Some(U value);
  std::shared_ptr<const T> val_;
};

template <typename T>
Option<T> Some(T value) {
  Option<T> o;
  o.val_ = std::make_shared<const T>(std::move(value));
  return o;
}

template <typename T>
Option<T> None() {
  return Option<T>();
}

}  // namespace quarnlib::option

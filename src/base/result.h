#pragma once
// Result<T>: a value or an error, returned by every fallible operation. Result<void> carries only the error.
// Not thread-safe to mutate; copies are independent.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/programming_error.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "Result<Error> is ambiguous");

 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT(implicit)
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {     // NOLINT(implicit)
    if (!std::get<1>(v_)) throw ProgrammingError("Result constructed from a nil error");
  }
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, std::nullptr_t>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; nil when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check() const {
    if (!ok()) throw ProgrammingError("value() on an error result: " + std::get<1>(v_).Message());
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(implicit); a nil error means success
  Result(std::nullptr_t) {}                    // NOLINT(implicit)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;

}  // namespace base

#define KL_CONCAT_INNER_(a, b) a##b
#define KL_CONCAT_(a, b) KL_CONCAT_INNER_(a, b)

// Returns the error of a Result (or an Error) from the enclosing function.
#define KL_RETURN_IF_ERROR(expr)                                            \
  do {                                                                      \
    auto&& kl_status_ = (expr);                                             \
    if (auto kl_err_ = ::base::detail_error_of(kl_status_)) return kl_err_; \
  } while (0)

// Declares or assigns `lhs` from a Result's value, or returns its error.
#define KL_ASSIGN_OR_RETURN(lhs, expr) KL_ASSIGN_OR_RETURN_IMPL_(KL_CONCAT_(kl_result_, __LINE__), lhs, expr)
#define KL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()

namespace base {
template <typename T>
inline Error detail_error_of(const Result<T>& r) {
  return r.error();
}
inline Error detail_error_of(const Error& e) { return e; }
}  // namespace base

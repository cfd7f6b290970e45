#pragma once
// Option<T>: a value that is either absent (none) or holds one T. The held value is a fresh copy made when
// it is stored and is never changed afterwards, so copies share it; thread-safe to copy and read. The two
// Unmarshal members write the option itself and need the caller's exclusion like any other write.
//
// None is written as BSON null (and JSON null, option_json.h), and IsZero answers the "omitempty" rule by
// presence alone, so a record carries an optional field either as an explicit null or not at all. A present
// value is written and read as a single value through the default registry, with T's own hooks taking part
// as the registry decides; neither the registry nor the options of the operation encoding the enclosing
// record reach the held value.
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/error.h"
#include "base/programming_error.h"
#include "base/result.h"
#include "base/stack_error.h"
#include "quarn-driver/bson/marshal.h"

namespace quarnlib::option {

namespace detail {

template <typename T>
struct isSharedPtr : std::false_type {};
template <typename U>
struct isSharedPtr<std::shared_ptr<U>> : std::true_type {};
template <typename T>
struct isFunction : std::false_type {};
template <typename Sig>
struct isFunction<std::function<Sig>> : std::true_type {};

// Whether a value counts as nil: null pointers, empty functions, and type-erased holders that carry
// nothing (those say so through IsNil()). Numbers, texts, records and containers never are.
template <typename T>
bool isNil(const T& v) {
  if constexpr (std::is_pointer_v<T> || isSharedPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (isFunction<T>::value) {
    return !v;
  } else if constexpr (requires {
                         { v.IsNil() } -> std::convertible_to<bool>;
                       }) {
    return v.IsNil();
  } else {
    return false;
  }
}

template <typename T>
std::string typeName() {
  return base::DemangledName(typeid(T));
}

}  // namespace detail

template <typename T>
class Option {
 public:
  // None.
  Option() = default;

  bool IsNone() const { return val_ == nullptr; }
  bool IsSome() const { return val_ != nullptr; }
  // The answer to "omitempty": presence alone (a present zero, empty text or empty list is not zero).
  bool IsZero() const { return val_ == nullptr; }

  // The held value; a programming error on none.
  T MustGet() const {
    if (!val_) throw base::ProgrammingError("MustGet() called on empty " + detail::typeName<Option>());
    return *val_;
  }
  // The held value and true, or T{} and false.
  std::pair<T, bool> Get() const {
    if (!val_) return {T{}, false};
    return {*val_, true};
  }
  T OrElse(T other) const { return val_ ? *val_ : std::move(other); }
  T OrZero() const { return val_ ? *val_ : T{}; }
  // A fresh copy that belongs to the caller, or null when none.
  std::unique_ptr<T> ToPointer() const { return val_ ? std::make_unique<T>(*val_) : nullptr; }

  // None as BSON null (0x0A, no bytes); a present value as the default registry writes a single T.
  base::Result<::quarn::bson::MarshaledValue> MarshalBSONValue() const {
    if (!val_) return ::quarn::bson::MarshaledValue{::quarn::bson::bsontype::Type::Null, {}};
    return ::quarn::bson::MarshalValueWithRegistry(::quarn::bson::DefaultRegistry(), *val_);
  }
  // Null makes the option none; anything else is decoded into a fresh T. On failure the option keeps what
  // it held.
  base::Status UnmarshalBSONValue(::quarn::bson::bsontype::Type t, std::span<const uint8_t> data) {
    if (t == ::quarn::bson::bsontype::Type::Null) {
      val_.reset();
      return nullptr;
    }
    auto fresh = std::make_shared<T>();
    base::Status s = ::quarn::bson::UnmarshalValueWithRegistry(::quarn::bson::DefaultRegistry(), t, data, *fresh);
    if (!s.ok()) return base::WrapWithStack(s.error(), "failed to unmarshal " + detail::typeName<Option>());
    if (detail::isNil(*fresh)) {
      return base::NewWithStack("refuse to unmarshal nil " + detail::typeName<Option>() + " value");
    }
    val_ = std::move(fresh);
    return nullptr;
  }

  friend bool operator==(const Option& a, const Option& b) {
    if (a.IsNone() || b.IsNone()) return a.IsNone() == b.IsNone();
    return *a.val_ == *b.val_;
  }

 private:
  template <typename U>
  friend Option<U> Some(U value);
  template <typename U>
  friend Option<U> FromPointer(const U* p);
  template <typename U>
  friend class OptionAccess;

  std::shared_ptr<const T> val_;
};

// A present option holding a copy of value; a nil value (null pointer, empty function, empty holder) is
// a programming error.
template <typename T>
Option<T> Some(T value) {
  if (detail::isNil(value)) {
    throw base::ProgrammingError("Option forbids nil value (" + detail::typeName<T>() + ").");
  }
  Option<T> o;
  o.val_ = std::make_shared<const T>(std::move(value));
  return o;
}

template <typename T>
Option<T> None() {
  return Option<T>();
}

// None for a null pointer; otherwise a copy of what p points at (later changes through p do not reach the
// option). A pointer to a nil value is a programming error.
template <typename T>
Option<T> FromPointer(const T* p) {
  if (p == nullptr) return Option<T>();
  if (detail::isNil(*p)) {
    throw base::ProgrammingError("Given pointer (" + detail::typeName<T*>() + ") refers to nil, which is forbidden.");
  }
  Option<T> o;
  o.val_ = std::make_shared<const T>(*p);
  return o;
}

// Lets the JSON form (option_json.h) reach the held value.
template <typename T>
class OptionAccess {
 public:
  static void Set(Option<T>& o, std::shared_ptr<const T> v) { o.val_ = std::move(v); }
  static void Clear(Option<T>& o) { o.val_.reset(); }
  static const T* Held(const Option<T>& o) { return o.val_.get(); }
};

}  // namespace quarnlib::option

#pragma once
// Error values: a cheap, immutable, shareable handle to an error record. Thread-safe to copy and read.
//
// An error is nil (no error) or points at an ErrorBase. Identity matters: sentinel errors are compared by
// identity along the wrap chain (Is), never by text. Records that carry more than a message derive from
// ErrorBase and are found in a chain with As<T>.
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error;
class StackTrace;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's text.
  virtual std::string Message() const = 0;
  // The errors this one wraps: none, one, or several (a joined error).
  virtual std::vector<Error> Unwrap() const;
  // The name of the error's kind, for texts that print it. Defaults to the demangled C++ type name.
  virtual std::string TypeName() const;
  // Lets a record declare itself equal to a target that is not the same object (rarely needed).
  virtual bool Is(const Error& target) const;
  // The call stack captured where this error was made, for records that keep one (see stack_error.h).
  virtual const StackTrace* Stack() const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;` for "no error"
  explicit Error(std::shared_ptr<const ErrorBase> rep) : rep_(std::move(rep)) {}

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The text; "<nil>" for no error.
  std::string Message() const;
  std::vector<Error> Unwrap() const;
  std::string TypeName() const;

  const ErrorBase* get() const { return rep_.get(); }
  const std::shared_ptr<const ErrorBase>& shared() const { return rep_; }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return a.rep_ == nullptr; }

 private:
  std::shared_ptr<const ErrorBase> rep_;
};

// A plain error with a message; every call makes a distinct identity (use it for sentinels).
Error NewError(std::string message);

// Defines `const base::Error& name()`, a sentinel: one identity (compared with Is), made on first use, never
// changed, and never destroyed, because code that runs while the process exits may still return it. A sentinel
// made another way (with a stack, of another type) is written out in the same form.
#define KL_FIXED_ERROR(name, text)                                                              \
  const ::base::Error& name() {                                                                 \
    static const ::base::Error* const kl_sentinel_ = new ::base::Error(::base::NewError(text)); \
    return *kl_sentinel_;                                                                       \
  }

// "<message>: <cause text>", unwrapping to cause.
Error Wrap(Error cause, std::string_view message);

// An error whose whole text is `message` and that unwraps to the given causes (the form of a
// formatted message that embeds one or more wrapped errors).
Error WrapWithText(std::string message, std::vector<Error> causes);

// Several errors as one: texts joined by newlines, unwraps to all of them. Nil errors are dropped;
// nil when none is left.
Error Join(std::vector<Error> errs);

// True when err, or an error in its wrap chain (depth first, in order), is target (or says it is).
bool Is(const Error& err, const Error& target);

namespace detail {
template <typename Fn>
const ErrorBase* FindInChain(const Error& err, const Fn& pred) {
  if (!err) return nullptr;
  if (pred(err.get())) return err.get();
  for (const Error& e : err.Unwrap()) {
    if (const ErrorBase* found = FindInChain(e, pred)) return found;
  }
  return nullptr;
}
}  // namespace detail

// The first error of kind T in err's chain (depth first), or nullptr. The pointer lives as long as err.
template <typename T>
const T* As(const Error& err) {
  const ErrorBase* found =
      detail::FindInChain(err, [](const ErrorBase* e) { return dynamic_cast<const T*>(e) != nullptr; });
  return found ? dynamic_cast<const T*>(found) : nullptr;
}

// Same as As<T>, but returns the handle (so the record can be kept beyond err).
template <typename T>
std::shared_ptr<const T> AsShared(const Error& err) {
  if (!err) return nullptr;
  if (auto p = std::dynamic_pointer_cast<const T>(err.shared())) return p;
  for (const Error& e : err.Unwrap()) {
    if (auto p = AsShared<T>(e)) return p;
  }
  return nullptr;
}

template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Demangled name of a C++ type, for TypeName() and "%T"-style texts.
std::string DemangledName(const std::type_info& ti);

}  // namespace base

#pragma once
// Errors that carry the call stack of the place where they were made (up to StackTrace::kMaxFrames
// frames), and the root-cause walk over layers that name their cause. Thread-safe: the errors are
// immutable.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/stack.h"

namespace base {

// An error layer that names the error it was made from. The root-cause walk (Cause) follows it.
class Causer {
 public:
  virtual ~Causer() = default;
  virtual Error Cause() const = 0;
};

// A new error with the message and the caller's stack. `skip` drops further frames above the caller,
// for facilities that build on this one and want the first frame to be their own caller.
[[gnu::noinline]] Error NewWithStack(std::string message, int skip = 0);

// Nil for nil; else an error whose text is "<message>: <cause text>", that unwraps to and names `cause`
// and records the caller's stack.
[[gnu::noinline]] Error WrapWithStack(Error cause, std::string_view message, int skip = 0);

template <typename... Args>
[[gnu::noinline]] Error ErrorfWithStack(fmt::format_string<Args...> format, Args&&... args) {
  return NewWithStack(fmt::format(format, std::forward<Args>(args)...), 1);
}

template <typename... Args>
[[gnu::noinline]] Error WrapfWithStack(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return Error();
  return WrapWithStack(std::move(cause), fmt::format(format, std::forward<Args>(args)...), 1);
}

// The root cause: starting at err, follows every layer that names a cause (Causer) and stops at the
// first error that names none, even if that one wraps another error.
Error Cause(Error err);

// The stack of the first stack-carrying error in err's chain (depth first, outermost first), or null.
// The pointer lives as long as err.
const StackTrace* FindStack(const Error& err);

}  // namespace base

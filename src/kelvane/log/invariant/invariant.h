#pragma once
// Invariant checks: a violated internal assumption writes one fatal log line (labels "invariantError"
// and "nonTransientError", the caller's message, the error with the stack of the failed check) and ends
// the process with status 1. Thread-safe.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::invariant {

// Anything that can give a logger: the operation context, or dummyContext before one exists.
class HasLogger {
 public:
  virtual ~HasLogger() = default;
  virtual logger::Logger Logger() const = 0;
};

// Holds only a logger.
class dummyContext : public HasLogger {
 public:
  explicit dummyContext(logger::Logger log) : log_(std::move(log)) {}
  logger::Logger Logger() const override { return log_; }

 private:
  logger::Logger log_;
};

namespace detail {
// Logs err and the message at fatal level through hl's logger (or a trace-level logger on standard
// error when there is none) and ends the process.
[[noreturn]] void logError(const HasLogger* hl, const labelederror::LabeledError& err, const std::string& message);
[[noreturn, gnu::noinline]] void FailAssert(const HasLogger* hl, const std::string& message);
[[noreturn]] void FailNoError(const HasLogger* hl, base::Error err, const std::string& message);
}  // namespace detail

// When cond is false: fatal line with the message and the stack of this call; does not return.
template <typename... Args>
[[gnu::noinline]] void Assert(const HasLogger* hl, bool cond, fmt::format_string<Args...> format, Args&&... args) {
  if (cond) return;
  detail::FailAssert(hl, fmt::format(format, std::forward<Args>(args)...));
}

// When err is not nil: fatal line with err (wrapped) and the message; does not return.
template <typename... Args>
inline void AssertNoError(const HasLogger* hl, const base::Error& err, fmt::format_string<Args...> format,
                          Args&&... args) {
  if (!err) return;
  detail::FailNoError(hl, err, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kelvane::invariant

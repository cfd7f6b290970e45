#pragma once
// The cloud error family: an error with a code, a message and the errors that caused it, as the credential
// chain and the credential cache report them. Values are immutable: thread-safe.
#include <string>
#include <vector>

#include "base/error.h"

namespace quarn::internal::aws::awserr {

// "code: message", then "\n\t<extra>" when extra is non-empty, then "\ncaused by: <cause>" when there is one.
std::string SprintError(const std::string& code, const std::string& message, const std::string& extra,
                        const base::Error& origErr);

// Several errors as one cause: their texts one per line.
class errorList final : public base::ErrorBase {
 public:
  explicit errorList(std::vector<base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return errs_; }

 private:
  std::vector<base::Error> errs_;
};

// Code, message and causes. Message() is the whole text, as for every error here; OwnMessage() is the
// message field alone.
class baseError final : public base::ErrorBase {
 public:
  baseError(std::string code, std::string message, std::vector<base::Error> errs)
      : code_(std::move(code)), message_(std::move(message)), errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return errs_; }
  const std::string& Code() const { return code_; }
  const std::string& OwnMessage() const { return message_; }
  const std::vector<base::Error>& OrigErrs() const { return errs_; }
  // None without causes, the cause itself when there is one; for several, the first cause's code and message
  // over the rest when the first is of this family, else "BatchedErrors" over all of them.
  base::Error OrigErr() const;

 private:
  std::string code_;
  std::string message_;
  std::vector<base::Error> errs_;
};

// A baseError with one cause (or none when orig is nil).
base::Error New(std::string code, std::string message, base::Error orig);
base::Error NewBatchError(std::string code, std::string message, std::vector<base::Error> errs);

}  // namespace quarn::internal::aws::awserr

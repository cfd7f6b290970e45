#pragma once
// The error records and sentinels of the error classification. Records are immutable once made; the
// sentinels are made once and compared by identity. Thread-safe.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/runtime/phase/phase.h"

namespace kelvane::errors {

// "non-retryable error" (with call stack): an error that is or wraps it is never transient.
const base::Error& ErrNonRetryable();
// "verifier indicated a mismatch between source & destination", labelled "verifierMismatch".
const labelederror::LabeledError& ErrVerifierIndicatedMismatch();

// Makes the retryer treat the failure inside as transient. Its text is the inner text; it does not unwrap,
// so nothing inside it is classified.
class WrappedRetryableError final : public base::ErrorBase {
 public:
  explicit WrappedRetryableError(base::Error wrapped) : wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return wrapped_.Message(); }

 private:
  base::Error wrapped_;
};

// "<command> command matched no document".
class NoDocMatchedError final : public base::ErrorBase {
 public:
  explicit NoDocMatchedError(std::string command) : Command(std::move(command)) {}
  std::string Message() const override { return Command + " command matched no document"; }
  std::string Command;
};

class TimeoutWaitingForPhasesError final : public base::ErrorBase {
 public:
  TimeoutWaitingForPhasesError(std::string kelvaneID, std::vector<phase::Phase> phases,
                               base::Duration duration)
      : kelvaneID_(std::move(kelvaneID)), phases_(std::move(phases)), duration_(duration) {}
  std::string Message() const override;
  const std::vector<phase::Phase>& Phases() const { return phases_; }

 private:
  std::string kelvaneID_;
  std::vector<phase::Phase> phases_;
  base::Duration duration_;
};

base::Error NewTimeoutWaitingForPhaseError(std::string kelvaneID, std::vector<phase::Phase> phases,
                                           base::Duration duration);

// Duplicate-key texts ready for a log line: written as an array of JSON strings.
class SanitizedDuplicateKeyErrorStrings final : public logger::LogArray {
 public:
  SanitizedDuplicateKeyErrorStrings() = default;
  explicit SanitizedDuplicateKeyErrorStrings(std::vector<std::string> texts) : texts(std::move(texts)) {}
  void MarshalLogArray(logger::Array& a) const override;
  std::vector<std::string> texts;
};

inline constexpr size_t maxNumDuplicateKeyErrorStrings = 10;

}  // namespace kelvane::errors

#include "kelvane/log/invariant/invariant.h"

#include <cstdlib>

namespace kelvane::invariant::detail {

void logError(const HasLogger* hl, const labelederror::LabeledError& err, const std::string& message) {
  logger::Logger log;
  if (hl != nullptr) log = hl->Logger();
  if (log.IsNil()) log = logger::NewLogger(logger::DefaultLogWriter(), logger::Level::kTrace);
  log.Fatal().Stack().Err(err).Msg(message);
  // A logger whose fatal action returns (tests replace it) must not let the caller go on.
  std::_Exit(1);
}

void FailAssert(const HasLogger* hl, const std::string& message) {
  // Skip this frame so the stack starts at the function that made the failed check.
  labelederror::LabeledError err = labelederror::NewWithStackSkip("invariant failure", 1);
  err = err.WithLabels({labelederror::InvariantError, labelederror::NonTransientError});
  logError(hl, err, message);
}

void FailNoError(const HasLogger* hl, base::Error err, const std::string& message) {
  labelederror::LabeledError lerr = labelederror::NewFromError(std::move(err));
  lerr = lerr.WithLabels({labelederror::InvariantError, labelederror::NonTransientError});
  logError(hl, lerr, message);
}

}  // namespace kelvane::invariant::detail

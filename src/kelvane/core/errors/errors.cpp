/*
 * Builds the shared sentinel errors on first use and writes out the longer error texts and log
 * arrays.
 */
#include "kelvane/core/errors/errors.h"

#include "base/format.h"
#include "base/stack_error.h"
#include "kelvane/log/logger/event.h"

namespace kelvane::errors {

// The static is initialised once, even with concurrent first calls. Return the reference, never a
// fresh error: callers recognise the sentinel by identity.
const base::Error& ErrNonRetryable() {
  static const base::Error err = base::NewWithStack("non-retryable error");
  return err;
}

const labelederror::LabeledError& ErrVerifierIndicatedMismatch() {
  static const labelederror::LabeledError err =
      labelederror::New("verifier indicated a mismatch between source & destination", {labelederror::VerifierMismatch});
  return err;
}

// Phases are joined with single spaces inside brackets: two phases A and B give "[A B]", none
// gives "[]".
std::string TimeoutWaitingForPhasesError::Message() const {
  std::string phases = "[";
  for (size_t i = 0; i < phases_.size(); ++i) {
    if (i) phases += ' ';
    phases += phases_[i].String();
  }
  phases += ']';
  return "timed out while waiting for kelvane with id '" + kelvaneID_ + "' to reach phases " + phases +
         " after waiting " + base::FormatDuration(duration_) + " ";
}

base::Error NewTimeoutWaitingForPhaseError(std::string kelvaneID, std::vector<phase::Phase> phases,
                                           base::Duration duration) {
  return base::MakeError<TimeoutWaitingForPhasesError>(std::move(kelvaneID), std::move(phases), duration);
}

// Writes the texts in order, without applying maxNumDuplicateKeyErrorStrings.
void SanitizedDuplicateKeyErrorStrings::MarshalLogArray(logger::Array& a) const {
  for (const std::string& t : texts) a.Str(t);
}

}  // namespace kelvane::errors

#pragma once
// Driver command errors as labelled errors, and the listing of the documents that keep an index from
// becoming unique. Beside the labelled error's own package because it reads the client API's errors, which
// the logging library under it does not link. Thread-safe (pure functions).
#include "base/error.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane::drivererror {

// Nil for nil. An error returned by a driver operation, wrapped with a message that says whether it was a
// time-out and labelled "serverTimeoutError", "driverTimeoutError", "serverError" or "driverError" (server
// when a server error is in the chain). A command error with code 359 gets the conflicting documents
// appended to its message.
[[gnu::noinline]] labelederror::LabeledError NewFromDriverCommandError(base::Error errToWrap);

// The error unchanged, unless it is itself a command error with code 359: then a copy whose message
// tells the groups of documents that keep the index from becoming unique.
base::Error maybeAugmentErrorWithDocumentConflicts(const base::Error& errToAugment);

}  // namespace kelvane::drivererror

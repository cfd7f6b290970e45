#pragma once
// What the test mock client shares with the code under test: its sentinel for failures that must never be
// retried. Thread-safe.
#include "base/error.h"

namespace kelvane::mockclient {

// "this error is not retryable"; compared by identity. It also answers Is() for the production sentinel
// errors::ErrNonRetryable, so the retry policy refuses it without production code knowing this package.
const base::Error& ErrNonRetryable();

}  // namespace kelvane::mockclient

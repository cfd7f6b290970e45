#pragma once
// What the test mock client shares with production code: its sentinel for failures that must never be
// retried. Thread-safe.
#include "base/error.h"

namespace kelvane::mockclient {

// "this error is not retryable"; compared by identity.
const base::Error& ErrNonRetryable();

}  // namespace kelvane::mockclient

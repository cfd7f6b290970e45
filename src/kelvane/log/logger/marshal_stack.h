#pragma once
// The frames of the "stack" array of a log line. Thread-safe.
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/stack.h"

namespace kelvane::logger {

// The frames of the first stack-carrying error in err's chain (outermost first, depth first), or nothing
// when no error in the chain carries a captured stack.
std::optional<std::vector<base::StackFrame>> MarshalStack(const base::Error& err);

}  // namespace kelvane::logger

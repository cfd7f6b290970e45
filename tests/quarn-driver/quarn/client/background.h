#pragma once
// The context of the client suites' calls: never cancelled, no deadline.
#include "base/context.h"

namespace quarn::testing {

inline const base::Context bg = base::Context::Background();

}  // namespace quarn::testing

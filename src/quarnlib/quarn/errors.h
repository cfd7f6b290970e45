#pragma once
// Server-code tests over any error chain. Thread-safe.
#include <cstdint>

#include "base/error.h"
#include "quarn-driver/quarn/errors.h"

namespace quarnlib::quarn {

// True when the first server error of the client API in err's chain has the code (for write and bulk
// write exceptions: the write concern error or any write error).
template <typename Code>
bool ErrorHasCode(const base::Error& err, Code code) {
  const ::quarn::ServerError* se = ::quarn::FirstServerError(err);
  return se != nullptr && se->HasErrorCode(static_cast<int64_t>(code));
}

}  // namespace quarnlib::quarn

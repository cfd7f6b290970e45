#pragma once
// One GET over http or https, bounded in size and time. https verifies the certificate and the host name and
// follows redirects to https only; http may be redirected to either. Thread-safe.
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace kelvane::cli {

struct FetchOptions {
  size_t maxBytes = 4 << 20;
  std::string caFile;  // trusted CA certificates; the system's store when empty
  long timeoutSeconds = 30;
  // When given (it must outlive the fetch), its end stops the fetch: a stop signal must not wait for a
  // stalled server.
  const base::Context* cancel = nullptr;
};

// The body of a successful (2xx) reply to a GET of `url`, whose scheme must be http or https. Any other
// status, a transport or verification failure, a body larger than maxBytes, or the end of opts.cancel is an
// error.
base::Result<std::string> FetchHTTP(const std::string& url, const FetchOptions& opts);

}  // namespace kelvane::cli

#pragma once
// One GET over https with certificate and host-name verification, redirects limited to https, and a cap on
// the body's size. Thread-safe.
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

// The body of a successful (2xx) reply. Any other status, a transport or verification failure, a body
// larger than maxBytes, or the end of opts.cancel is an error.
base::Result<std::string> FetchHTTPS(const std::string& url, const FetchOptions& opts);

}  // namespace kelvane::cli

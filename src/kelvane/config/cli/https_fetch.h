#pragma once
// One GET over https with certificate and host-name verification, redirects limited to https, and a cap on
// the body's size. Thread-safe.
#include <cstddef>
#include <string>

#include "base/result.h"

namespace kelvane::cli {

struct FetchOptions {
  size_t maxBytes = 4 << 20;
  std::string caFile;  // trusted CA certificates; the system's store when empty
  long timeoutSeconds = 30;
};

// The body of a successful (2xx) reply. Any other status, a transport or verification failure, or a body
// larger than maxBytes is an error.
base::Result<std::string> FetchHTTPS(const std::string& url, const FetchOptions& opts);

}  // namespace kelvane::cli

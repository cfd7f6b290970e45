#pragma once
// The HTTP client record shared by the driver's outbound HTTP requests (cloud credentials, OCSP): the
// settings a request is made with. DefaultHTTPClient is one process-wide instance, made on first use and
// never changed afterwards; thread-safe to share.
#include <chrono>
#include <memory>

namespace quarn::internal::httputil {

struct HTTPClient {
  // The whole request's time limit; 0 sets none (the caller's context bounds it).
  std::chrono::nanoseconds Timeout{0};
};

// The one client used by every driver component that is given none.
const std::shared_ptr<const HTTPClient>& DefaultHTTPClient();

}  // namespace quarn::internal::httputil

#include "quarn-driver/internal/httputil/httputil.h"

namespace quarn::internal::httputil {

const std::shared_ptr<const HTTPClient>& DefaultHTTPClient() {
  static const std::shared_ptr<const HTTPClient> client = std::make_shared<const HTTPClient>();
  return client;
}

}  // namespace quarn::internal::httputil

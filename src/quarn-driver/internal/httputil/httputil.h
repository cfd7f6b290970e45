#pragma once
// The HTTP client shared by the driver's outbound HTTP requests (cloud credentials, OIDC token providers): the
// settings requests are made with, the addresses of the cloud services they go to, and Do, which sends one
// request. DefaultHTTPClient is one process-wide instance, made on first use and never changed afterwards.
// An HTTPClient is a plain value: thread-safe to share and to use from many threads at once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quarn::internal::httputil {

struct HTTPClient {
  // The whole request's time limit; 0 sets none (the caller's context bounds it).
  std::chrono::nanoseconds Timeout{0};
  // A reply body longer than this is refused rather than held.
  size_t MaxResponseBytes = size_t{1} << 20;

  // Where the cloud credential and token requests go: scheme, host and optional port, no trailing slash.
  // The defaults are the services' real addresses; tests point every one of them at loopback servers.
  std::string STSEndpoint = "https://sts.amazonaws.com";
  std::string EC2MetadataEndpoint = "http://169.254.169.254";
  std::string ContainerCredentialsEndpoint = "http://169.254.170.2";
  std::string AzureMetadataEndpoint = "http://169.254.169.254";
  std::string GCPMetadataEndpoint = "http://metadata.google.internal";
};

struct Request {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "403 Forbidden": the code and the reason the server gave
  std::string Body;
};

// Sends one request and reads the whole reply. Errors: the transport's ("<method> <url>: <cause>", the URL
// without its query, which may carry secrets), the context's error when it ends first (wrapped the same way),
// or a body over MaxResponseBytes. Any status is a response, not an error. Loopback hosts bypass proxies.
base::Result<Response> Do(const HTTPClient& client, const base::Context& ctx, const Request& req);

// The one client used by every driver component that is given none.
const std::shared_ptr<const HTTPClient>& DefaultHTTPClient();

// Connections are not kept between requests, so there is nothing idle to close; kept so that a client's
// disconnect has one call to make whatever the client's transport.
void CloseIdleHTTPConnections(const HTTPClient& client);

}  // namespace quarn::internal::httputil

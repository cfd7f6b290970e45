#pragma once
// The credential chain of the cloud mechanism: the caller's providers first, then the environment, web
// identity, container and instance metadata, behind one credential cache. Thread-safe (the cache is).
#include <memory>
#include <vector>

#include "quarn-driver/internal/aws/credentials/credentials.h"
#include "quarn-driver/internal/credproviders/credproviders.h"
#include "quarn-driver/internal/httputil/httputil.h"

namespace quarn::driver::auth::creds {

// How long before their own expiry fetched credentials count as expired.
inline constexpr std::chrono::minutes kExpiryWindow{5};

std::shared_ptr<internal::aws::credentials::Credentials> NewAWSCredentialProvider(
    std::shared_ptr<const internal::httputil::HTTPClient> httpClient,
    std::vector<std::shared_ptr<internal::aws::credentials::Provider>> providers,
    const internal::credproviders::Platform& platform = {});

}  // namespace quarn::driver::auth::creds

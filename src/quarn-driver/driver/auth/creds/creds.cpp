/*
 * Builds the credential source for one login by appending four built-in providers to the caller's
 * list and wrapping the resulting chain in a cache.
 */
#include "quarn-driver/driver/auth/creds/creds.h"

namespace quarn::driver::auth::creds {

namespace cp = internal::credproviders;

std::shared_ptr<internal::aws::credentials::Credentials> NewAWSCredentialProvider(
    std::shared_ptr<const internal::httputil::HTTPClient> httpClient,
    std::vector<std::shared_ptr<internal::aws::credentials::Provider>> providers, const cp::Platform& platform) {
  // The order of these calls is the order of the chain, so moving one changes which source is
  // preferred. The environment provider takes no expiry window, unlike the ones that use the HTTP
  // client.
  providers.push_back(std::make_shared<cp::EnvProvider>(platform));
  providers.push_back(std::make_shared<cp::AssumeRoleProvider>(httpClient, kExpiryWindow, platform));
  providers.push_back(std::make_shared<cp::ECSProvider>(httpClient, kExpiryWindow, platform));
  providers.push_back(std::make_shared<cp::EC2Provider>(httpClient, kExpiryWindow, platform));
  return std::make_shared<internal::aws::credentials::Credentials>(
      std::make_shared<internal::aws::credentials::ChainProvider>(std::move(providers)));
}

}  // namespace quarn::driver::auth::creds

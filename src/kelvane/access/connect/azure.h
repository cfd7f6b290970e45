#pragma once
// Access tokens for OIDC authentication with an Azure managed identity. The default credential chain reads its
// settings from the environment; the one credential it holds is the workload identity: the federated token in
// AZURE_FEDERATED_TOKEN_FILE is exchanged at the tenant's token endpoint for an access token of the
// requested scope.
//
// Stateless; every function may be called from several threads at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarn-driver/options/clientoptions.h"

namespace kelvane::access::connect {

// Reads one environment variable; nullopt when it is not set (set but empty is present).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnv(const std::string& name);

struct AzureSettings {
  // The identity platform's address: scheme, host and optional port, no trailing slash.
  std::string authorityHost = "https://login.microsoftonline.com";
  // Null: the driver's shared client.
  std::shared_ptr<const quarn::internal::httputil::HTTPClient> httpClient;
  // Null: the process's environment.
  EnvLookup lookupEnv;
  // The largest federated token file read.
  size_t maxTokenFileBytes = size_t{64} << 10;
};

struct AccessToken {
  std::string Token;
  std::chrono::system_clock::time_point ExpiresOn;
};

// The credential chain of the identity client, built from the environment: fails when no credential of the
// chain has its settings.
class DefaultAzureCredential {
 public:
  static base::Result<DefaultAzureCredential> New(const AzureSettings& settings);
  // A token for the scopes (at least one).
  base::Result<AccessToken> GetToken(const base::Context& ctx, const std::vector<std::string>& scopes) const;

 private:
  DefaultAzureCredential() = default;
  AzureSettings settings_;
  std::string tenantID_;
  std::string clientID_;
  std::string tokenFile_;
};

// The OIDC machine callback: a token for the scope "api://<AZURE_APP_CLIENT_ID>/.default" from the default
// credential chain, with its expiry and no refresh token. The callback's arguments are not used.
base::Result<quarn::options::OIDCCredential> AzureManagedIdentityCallback(const base::Context& ctx,
                                                                          const quarn::options::OIDCArgs& args);
// The same callback over the given settings.
quarn::options::OIDCCallback NewAzureManagedIdentityCallback(AzureSettings settings);

}  // namespace kelvane::access::connect

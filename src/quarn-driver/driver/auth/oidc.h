#pragma once
// "QUARNDB-OIDC": connections authenticate with an access token that a callback supplies — the user's human
// (interactive) or machine callback, or a built-in provider that asks a cloud's instance metadata service.
// One token is cached for all connections of a client, each connection is stamped with the generation of the
// token it obtained, and re-authentication (on the server's demand) replaces the token only when the
// connection's own token is the current one.
//
// Thread safety: the authenticator is shared by every connection of a client; mu_ guards the token cache and
// is held while a callback runs, so connections that find the cache empty together call the callback once.
// A callback must not authenticate through the same client.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "quarn-driver/driver/auth/sasl.h"

namespace re2 {
class RE2;
}

namespace quarn::driver::auth {

inline constexpr std::string_view QuarnDBOIDC = "QUARNDB-OIDC";

class OIDCAuthenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  // `clock` measures the pause after a refused cached token (nullptr: the system clock).
  static base::Result<std::shared_ptr<OIDCAuthenticator>> newOIDCAuthenticator(const Cred& cred,
                                                                               HTTPClientPtr httpClient,
                                                                               base::Clock* clock = nullptr);
  ~OIDCAuthenticator() override;

  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;
  // Stores a token without changing the generation.
  void SetAccessToken(std::string token);

  // For the two-step conversation: the token for the server's identity-provider description.
  base::Result<std::string> getAccessToken(const base::Context& ctx, driver::Connection& conn, OIDCArgs args,
                                           const OIDCCallback& callback);

 private:
  OIDCAuthenticator() = default;
  base::Status setAllowedHosts();
  base::Status validateConnectionAddressWithAllowedHosts(const driver::Connection& conn) const;
  base::Status doAuthHuman(const base::Context& ctx, AuthConfig& cfg, const std::optional<IDPInfo>& idpInfo,
                           const std::optional<std::string>& refreshToken);
  base::Status doAuthMachine(const base::Context& ctx, AuthConfig& cfg, const OIDCCallback& callback);
  void invalidateAccessToken(driver::Connection& conn);
  base::Result<OIDCCallback> providerCallback() const;
  void storeLocked(driver::Connection& conn, const OIDCCredential& cred) REQUIRES(mu_);

  std::optional<std::map<std::string, std::string>> AuthMechanismProperties;
  OIDCCallback OIDCMachineCallback;
  OIDCCallback OIDCHumanCallback;
  std::vector<std::shared_ptr<const re2::RE2>> allowedHosts_;
  std::string userName_;
  HTTPClientPtr httpClient_;
  base::Clock* clock_ = nullptr;

  base::Mutex mu_;
  std::string accessToken_ GUARDED_BY(mu_);
  std::optional<std::string> refreshToken_ GUARDED_BY(mu_);
  std::optional<IDPInfo> idpInfo_ GUARDED_BY(mu_);
  uint64_t tokenGenID_ GUARDED_BY(mu_) = 0;
};

// The registry's factory.
base::Result<std::shared_ptr<Authenticator>> newOIDCAuthenticator(const Cred& cred, const HTTPClientPtr& httpClient);

// Glob "*.example.com" → "^.*[.]example[.]com(:\d+)?$", compiled.
base::Result<std::vector<std::shared_ptr<const re2::RE2>>> createPatternsForGlobs(
    const std::vector<std::string>& globs);

// { "jwt": token } and { "n": principal } (the empty document for an empty principal), as payload bytes.
std::string jwtStepRequest(std::string_view token);
std::string principalStepRequest(std::string_view principal);

// The server's description of its identity provider (the two-step conversation's challenge).
base::Result<IDPInfo> decodeIDPInfo(std::string_view payload);
// The Azure metadata service's token reply.
base::Result<std::optional<OIDCCredential>> parseAzureReply(const std::string& body);

// The built-in providers: a callback that asks the cloud's metadata service for a token for `resource`.
OIDCCallback gcpCallback(std::string resource, HTTPClientPtr httpClient);
OIDCCallback azureCallback(std::string resource, std::string clientID, HTTPClientPtr httpClient);

}  // namespace quarn::driver::auth

#pragma once
// "QUARNDB-AWS": the client proves its cloud identity without calling the cloud itself. It signs a token
// service identity request bound to the server's nonce and sends only the signature, the date and the session
// token; the server completes the request. Keys come from the credential, else from the credential chain.
//
// Thread safety: the authenticator is shared by every connection set-up of a client (its static keys are
// fixed at creation); each Auth builds its own conversation and credential cache.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn-driver/driver/auth/sasl.h"
#include "quarn-driver/internal/aws/credentials/credentials.h"
#include "quarn-driver/internal/credproviders/credproviders.h"
#include "quarn-driver/internal/httputil/httputil.h"

namespace quarn::driver::auth {

inline constexpr std::string_view QuarnDBAWS = "QUARNDB-AWS";
// The token service's global host: a server naming it means the default region.
inline constexpr std::string_view kSTSGlobalHost = "sts.amazonaws.com";

class QuarnDBAWSAuthenticator final : public Authenticator {
 public:
  QuarnDBAWSAuthenticator(std::shared_ptr<internal::credproviders::StaticProvider> credentials,
                          std::shared_ptr<const internal::httputil::HTTPClient> httpClient,
                          internal::credproviders::Platform platform)
      : credentials_(std::move(credentials)), httpClient_(std::move(httpClient)), platform_(std::move(platform)) {}
  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;

 private:
  std::shared_ptr<internal::credproviders::StaticProvider> credentials_;
  std::shared_ptr<const internal::httputil::HTTPClient> httpClient_;
  internal::credproviders::Platform platform_;
};

// The registry's factory; `platform` replaces the process's environment and clock (tests).
base::Result<std::shared_ptr<Authenticator>> newQuarnDBAWSAuthenticator(
    const Cred& cred, std::shared_ptr<const internal::httputil::HTTPClient> httpClient,
    const internal::credproviders::Platform& platform = {});

// One authentication: the first message with a fresh nonce, then the signed request answering the server's
// challenge, then done.
class awsConversation {
 public:
  awsConversation(std::shared_ptr<internal::aws::credentials::Credentials> credentials, base::Clock& clock)
      : credentials_(std::move(credentials)), clock_(clock) {}
  // The next payload (empty: none) for the server's last payload (none before the first message).
  base::Result<std::string> Step(std::optional<std::string_view> challenge);
  bool Done() const { return state_ == State::kDone; }
  bool Valid() const { return valid_; }
  const std::array<uint8_t, 32>& nonce() const { return nonce_; }

 private:
  enum class State { kStarting, kFirstMessageProduced, kFinalMessageProduced, kDone };
  base::Result<std::string> firstMessage();
  base::Result<std::string> finalMessage(std::string_view challenge);

  State state_ = State::kStarting;
  bool valid_ = false;
  std::array<uint8_t, 32> nonce_{};
  std::shared_ptr<internal::aws::credentials::Credentials> credentials_;
  base::Clock& clock_;
};

class awsSaslAdapter final : public SaslClient {
 public:
  explicit awsSaslAdapter(std::unique_ptr<awsConversation> conversation) : conversation_(std::move(conversation)) {}
  base::Status Start(std::string* mechanism, std::string* payload) override;
  base::Result<std::string> Next(const base::Context& ctx, std::string_view challenge) override;
  bool Completed() const override { return conversation_->Done(); }

 private:
  std::unique_ptr<awsConversation> conversation_;
};

// The signing region from the host the server names.
base::Result<std::string> getRegion(std::string_view host);

}  // namespace quarn::driver::auth

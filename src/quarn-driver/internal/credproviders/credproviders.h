#pragma once
// The cloud credential providers: keys given with the connection (static), from environment variables, from a
// web identity token exchanged at the security token service (assume-role), from the container credentials
// endpoint, and from the instance metadata service. Each HTTP provider's credentials expire at their own
// expiry time less its expiry window. Providers are driven by one credential cache at a time and are not
// thread-safe, except StaticProvider, which is immutable after construction.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/internal/aws/credentials/credentials.h"
#include "quarn-driver/internal/httputil/httputil.h"

namespace quarn::internal::credproviders {

namespace credentials = aws::credentials;
using credentials::Value;

// Reads an environment variable; "" when unset. Tests pass their own.
using Environ = std::function<std::string(const std::string& name)>;
Environ ProcessEnviron();

// Names an environment variable.
struct EnvVar {
  std::string Name;
  std::string Get(const Environ& env) const { return env(Name); }
};

// What every provider here may be given instead of the process's own environment and clock.
struct Platform {
  Environ Env = ProcessEnviron();
  base::Clock* Clock = nullptr;  // nullptr: the system clock
  base::Clock& clock() const { return Clock ? *Clock : base::SystemClock(); }
};

// "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY" unless both keys are non-empty.
base::Status verify(const Value& v);

// "2024-01-31T23:59:59Z", with optional fractional seconds and a numeric offset in place of Z. Nothing when the
// text is malformed or the time lies beyond what base::WallTimeFromUnixSeconds accepts.
std::optional<base::WallTime> ParseRFC3339(std::string_view text);

// A reply's keys (ProviderName left empty) and their own expiry time (the distant past when the reply has
// none). Errors never quote the reply, which holds secrets.
struct ParsedCredentials {
  Value value;
  base::WallTime expiration{};
};
// The container and instance metadata endpoints' reply.
base::Result<ParsedCredentials> ParseEndpointReply(const std::string& body);
// The token service's reply to a web identity exchange.
base::Result<ParsedCredentials> ParseAssumeRoleReply(const std::string& body);

class StaticProvider final : public credentials::Provider {
 public:
  // The keys are checked here, once, so every caller sees one result without a lock.
  explicit StaticProvider(Value v);
  bool IsExpired() override { return false; }
  base::Result<Value> Retrieve() override;

 private:
  Value value_;
  base::Error err_;
};

class EnvProvider final : public credentials::Provider {
 public:
  explicit EnvProvider(Platform platform = {}) : platform_(std::move(platform)) {}
  bool IsExpired() override { return !retrieved_; }
  base::Result<Value> Retrieve() override;

  EnvVar AwsAccessKeyIDEnv{"AWS_ACCESS_KEY_ID"};
  EnvVar AwsSecretAccessKeyEnv{"AWS_SECRET_ACCESS_KEY"};
  EnvVar AwsSessionTokenEnv{"AWS_SESSION_TOKEN"};

 private:
  Platform platform_;
  bool retrieved_ = false;
};

// The part shared by the providers that fetch expiring credentials over HTTP.
class httpProvider : public credentials::ProviderWithContext {
 public:
  bool IsExpired() override { return expiration_ < platform_.clock().WallNow(); }
  // Under a fresh background context (on the provider's clock).
  base::Result<Value> Retrieve() override { return RetrieveWithContext(base::Context::Background(platform_.clock())); }

 protected:
  httpProvider(std::shared_ptr<const httputil::HTTPClient> client, std::chrono::nanoseconds expiryWindow,
               Platform platform)
      : httpClient_(std::move(client)), expiryWindow_(expiryWindow), platform_(std::move(platform)) {}
  // One request under its own 10-second limit.
  base::Result<httputil::Response> send(const base::Context& ctx, const httputil::Request& req) const;
  void expireAt(base::WallTime t) {
    expiration_ = t - std::chrono::duration_cast<base::WallTime::duration>(expiryWindow_);
  }

  std::shared_ptr<const httputil::HTTPClient> httpClient_;
  std::chrono::nanoseconds expiryWindow_;
  Platform platform_;
  base::WallTime expiration_{};  // the distant past until the first success
};

// Exchanges a web identity token for credentials at the security token service.
class AssumeRoleProvider final : public httpProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<const httputil::HTTPClient> client, std::chrono::nanoseconds expiryWindow,
                     Platform platform = {})
      : httpProvider(std::move(client), expiryWindow, std::move(platform)) {}
  base::Result<Value> RetrieveWithContext(const base::Context& ctx) override;

  EnvVar AwsRoleArnEnv{"AWS_ROLE_ARN"};
  EnvVar AwsWebIdentityTokenFileEnv{"AWS_WEB_IDENTITY_TOKEN_FILE"};
  EnvVar AwsRoleSessionNameEnv{"AWS_ROLE_SESSION_NAME"};
};

// The container credentials endpoint, at the path the environment names.
class ECSProvider final : public httpProvider {
 public:
  ECSProvider(std::shared_ptr<const httputil::HTTPClient> client, std::chrono::nanoseconds expiryWindow,
              Platform platform = {})
      : httpProvider(std::move(client), expiryWindow, std::move(platform)) {}
  base::Result<Value> RetrieveWithContext(const base::Context& ctx) override;

  EnvVar AwsContainerCredentialsRelativeURIEnv{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"};
};

// The instance metadata service: a session token, the role name, then the role's credentials.
class EC2Provider final : public httpProvider {
 public:
  EC2Provider(std::shared_ptr<const httputil::HTTPClient> client, std::chrono::nanoseconds expiryWindow,
              Platform platform = {})
      : httpProvider(std::move(client), expiryWindow, std::move(platform)) {}
  base::Result<Value> RetrieveWithContext(const base::Context& ctx) override;
};

}  // namespace quarn::internal::credproviders

#pragma once
// Authentication on new connections: the credential handed to mechanisms, the authentication error, the
// registry of mechanisms by name, the handshaker that carries a speculative first message in the hello and
// then finishes or runs the authentication, and the default mechanism that chooses SCRAM-SHA-256 or
// SCRAM-SHA-1 from the server's reply.
//
// Thread safety: authenticators are shared by every connection of a client and are safe to use at once; a
// Handshaker serves one connection set-up and is not thread-safe (NewHandshakerFactory makes one per
// connection). The registry is fixed at start-up and read without a lock.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/internal/httputil/httputil.h"

namespace quarn::driver::auth {

// What an OIDC token callback is told: the identity provider the server named (human flow) and the refresh
// token of the last answer, when there is one.
struct IDPInfo {
  std::string Issuer;
  std::string ClientID;
  std::vector<std::string> RequestScopes;
};

struct OIDCArgs {
  int Version = 1;
  std::optional<auth::IDPInfo> IDPInfo;
  std::optional<std::string> RefreshToken;
};

struct OIDCCredential {
  std::string AccessToken;
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
  std::optional<std::string> RefreshToken;
};

// None without an error is the callback's failure to say why.
using OIDCCallback = std::function<base::Result<std::optional<OIDCCredential>>(const base::Context&, const OIDCArgs&)>;

// The credential as mechanisms see it. The password is never put into an error text or a log.
struct Cred {
  std::string Source;  // empty: the mechanism's default database
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  std::optional<std::map<std::string, std::string>> Props;
  OIDCCallback OIDCMachineCallback = nullptr;  // empty when absent
  OIDCCallback OIDCHumanCallback = nullptr;
};

// The authentication error: "message" alone, or "message: inner" when it wraps another error.
class Error final : public base::ErrorBase {
 public:
  Error(std::string message, base::Error inner) : message_(std::move(message)), inner_(std::move(inner)) {}
  std::string Message() const override { return inner_ ? message_ + ": " + inner_.Message() : message_; }
  std::vector<base::Error> Unwrap() const override;
  const base::Error& Inner() const { return inner_; }
  // The message without the inner error.
  const std::string& OwnMessage() const { return message_; }

 private:
  std::string message_;
  base::Error inner_;
};

base::Error newAuthError(std::string message, base::Error inner);

class SpeculativeConversation {
 public:
  virtual ~SpeculativeConversation() = default;
  virtual base::Status Finish(const base::Context& ctx, AuthConfig& cfg, bsoncore::Document firstResponse) = 0;
  virtual base::Result<bsoncore::Buffer> FirstMessage() = 0;
};

class SpeculativeAuthenticator {
 public:
  virtual ~SpeculativeAuthenticator() = default;
  // None without an error: this connection does not speculate.
  virtual base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() = 0;
};

using HTTPClientPtr = std::shared_ptr<const internal::httputil::HTTPClient>;
// Made from the credential and the client's HTTP client (which only the cloud mechanisms use).
using AuthenticatorFactory =
    std::function<base::Result<std::shared_ptr<Authenticator>>(const Cred&, const HTTPClientPtr&)>;

// The mechanism registered under exactly `name` (case counts), made from the credential.
base::Result<std::shared_ptr<Authenticator>> CreateAuthenticator(const std::string& name, const Cred& cred,
                                                                 const HTTPClientPtr& httpClient = nullptr);

// The database a mechanism's commands run on when the credential names none.
std::string sourceOrAdmin(const Cred& cred);

struct HandshakeOptions {
  std::string AppName;
  std::shared_ptr<driver::Authenticator> Authenticator;
  std::vector<std::string> Compressors;
  // "db.user" whose SASL mechanisms the hello asks for; empty: not asked.
  std::string DBUser;
  // Absent: authenticate every server except arbiters.
  std::function<bool(const description::Server&)> PerformAuthentication;
  std::shared_ptr<session::ClusterClock> ClusterClock;
  std::optional<ServerAPIOptions> ServerAPI;
  bool LoadBalanced = false;
};

// One connection's handshake: the hello (with the speculative message when the authenticator offers one),
// then the authentication.
class Handshaker final : public driver::Handshaker {
 public:
  explicit Handshaker(std::shared_ptr<const HandshakeOptions> options) : options_(std::move(options)) {}

  base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx, const address::Address& addr,
                                                             driver::Connection& conn) override;
  base::Status FinishHandshake(const base::Context& ctx, driver::Connection& conn) override;

 private:
  base::Status authenticate(const base::Context& ctx, AuthConfig& cfg);

  std::shared_ptr<const HandshakeOptions> options_;
  HandshakeInformation handshakeInfo_;
  std::unique_ptr<SpeculativeConversation> conversation_;
};

// Makes a fresh Handshaker for each new connection, all sharing one set of options.
std::function<std::shared_ptr<driver::Handshaker>()> NewHandshakerFactory(HandshakeOptions options);

// The empty mechanism name: speculates with SCRAM-SHA-256, then authenticates with SCRAM-SHA-256 when the
// server lists it for the user and with SCRAM-SHA-1 otherwise.
class DefaultAuthenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  static base::Result<std::shared_ptr<Authenticator>> newDefaultAuthenticator(const Cred& cred);

  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;

 private:
  DefaultAuthenticator(Cred cred, std::shared_ptr<Authenticator> scram)
      : cred_(std::move(cred)), speculativeAuthenticator_(std::move(scram)) {}
  Cred cred_;
  std::shared_ptr<Authenticator> speculativeAuthenticator_;
};

}  // namespace quarn::driver::auth

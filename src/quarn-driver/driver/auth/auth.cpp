/*
 * Runs authentication as part of setting up a connection and maps mechanism names to the functions
 * that make authenticators. On one Handshaker, GetHandshakeInformation must run before
 * FinishHandshake: it sends the hello, with a speculative first message if the authenticator
 * offers one, and keeps the conversation and the reply. FinishHandshake then either continues that
 * conversation or starts the authenticator afresh. DefaultAuthenticator puts off its choice of
 * SCRAM variant until the reply has listed the user's mechanisms.
 */
#include "quarn-driver/driver/auth/auth.h"

#include <fmt/format.h>

#include "quarn-driver/bsoncore/owned_document.h"
#include "quarn-driver/driver/auth/aws.h"
#include "quarn-driver/driver/auth/gssapi.h"
#include "quarn-driver/driver/auth/mechanisms.h"
#include "quarn-driver/driver/auth/oidc.h"
#include "quarn-driver/driver/auth/scram.h"
#include "quarn-driver/driver/operation/hello.h"

namespace quarn::driver::auth {

std::vector<base::Error> Error::Unwrap() const {
  if (!inner_) return {};
  return {inner_};
}

// A null inner error is allowed and gives an error with the message alone.
base::Error newAuthError(std::string message, base::Error inner) {
  return base::Error(std::make_shared<Error>(std::move(message), std::move(inner)));
}

std::string sourceOrAdmin(const Cred& cred) { return cred.Source.empty() ? "admin" : cred.Source; }

namespace {

// Filled once before any client exists; only read afterwards.
const std::map<std::string, AuthenticatorFactory, std::less<>>& authFactories() {
  // Mechanisms that need no HTTP client.
  using credOnly = base::Result<std::shared_ptr<Authenticator>> (*)(const Cred&);
  // Adapts a one-argument maker to the registry's signature by dropping the HTTP client. The
  // function pointer is captured by value, so the result stays valid after this lambda is gone.
  auto plain = [](credOnly f) -> AuthenticatorFactory {
    return [f](const Cred& c, const HTTPClientPtr&) { return f(c); };
  };
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive at once.
  static const std::map<std::string, AuthenticatorFactory, std::less<>> factories = {
      {"", plain(&DefaultAuthenticator::newDefaultAuthenticator)},
      {std::string(SCRAMSHA1), plain(&newScramSHA1Authenticator)},
      {std::string(SCRAMSHA256), plain(&newScramSHA256Authenticator)},
      {std::string(QuarnDBCR), plain(&newQuarnDBCRAuthenticator)},
      {std::string(PLAIN), plain(&newPlainAuthenticator)},
      {std::string(GSSAPI), plain(&newGSSAPIAuthenticator)},
      {std::string(QuarnDBX509), plain(&newQuarnDBX509Authenticator)},
      {std::string(QuarnDBAWS), [](const Cred& c, const HTTPClientPtr& h) { return newQuarnDBAWSAuthenticator(c, h); }},
      {std::string(QuarnDBOIDC), &newOIDCAuthenticator},
  };
  return factories;
}

}  // namespace

base::Result<std::shared_ptr<Authenticator>> CreateAuthenticator(const std::string& name, const Cred& cred,
                                                                 const HTTPClientPtr& httpClient) {
  const auto& factories = authFactories();
  auto it = factories.find(name);
  if (it == factories.end()) return newAuthError(fmt::format("unknown authenticator: {}", name), nullptr);
  return it->second(cred, httpClient);
}

base::Result<HandshakeInformation> Handshaker::GetHandshakeInformation(const base::Context& ctx,
                                                                       const address::Address& addr,
                                                                       driver::Connection& conn) {
  operation::Hello hello;
  hello.AppName(options_->AppName)
      .Compressors(options_->Compressors)
      .SASLSupportedMechs(options_->DBUser)
      .ClusterClock(options_->ClusterClock)
      .ServerAPI(options_->ServerAPI)
      .LoadBalanced(options_->LoadBalanced);

  // With no authenticator configured the cast works on a null pointer and gives null, so the hello
  // goes out without a speculative message, as it does for a mechanism that cannot speculate.
  if (auto* speculative = dynamic_cast<SpeculativeAuthenticator*>(options_->Authenticator.get())) {
    base::Result<std::unique_ptr<SpeculativeConversation>> conv = speculative->CreateSpeculativeConversation();
    if (!conv.ok()) return newAuthError("failed to create conversation", conv.error());
    // Kept in the member because the server's answer is handled later, in authenticate, by the
    // same conversation that wrote the first message. It may be null, which means this connection
    // does not speculate.
    conversation_ = std::move(conv).value();
    if (conversation_) {
      base::Result<bsoncore::Buffer> first = conversation_->FirstMessage();
      if (!first.ok()) return newAuthError("failed to create speculative authentication message", first.error());
      hello.SpeculativeAuthenticate(bsoncore::OwnedDocument::Adopt(std::move(first).value()));
    }
  }

  base::Result<HandshakeInformation> info = hello.GetHandshakeInformation(ctx, addr, conn);
  if (!info.ok()) return newAuthError("handshake failure", info.error());
  // FinishHandshake reads this copy for the speculative answer and the list of SASL mechanisms.
  handshakeInfo_ = *info;
  return info;
}

base::Status Handshaker::FinishHandshake(const base::Context& ctx, driver::Connection& conn) {
  description::Server desc = conn.Description();
  bool perform = options_->PerformAuthentication ? options_->PerformAuthentication(desc)
                                                 : desc.Kind != description::ServerKind::RSArbiter;
  // Having nothing to do counts as success, so a connection without an authenticator completes its
  // handshake here.
  if (!perform || !options_->Authenticator) return nullptr;

  AuthConfig cfg;
  // The description may be moved only now, after the decision above has read it.
  cfg.Description = std::move(desc);
  cfg.Connection = &conn;
  cfg.ClusterClock = options_->ClusterClock;
  cfg.HandshakeInfo = handshakeInfo_;
  cfg.ServerAPI = options_->ServerAPI;
  base::Status st = authenticate(ctx, cfg);
  if (!st.ok()) return newAuthError("auth error", st.error());
  return nullptr;
}

base::Status Handshaker::authenticate(const base::Context& ctx, AuthConfig& cfg) {
  // An empty answer means the server did not take up the speculative message, so authentication
  // starts from the beginning with Auth.
  if (!handshakeInfo_.SpeculativeAuthenticate.empty()) {
    // An answer to a message that was not sent has no conversation to continue, so it fails the
    // handshake and does not fall back to Auth.
    if (!conversation_) {
      return base::NewError("speculative auth was not attempted but the server included a response");
    }
    return conversation_->Finish(ctx, cfg, bsoncore::Document(handshakeInfo_.SpeculativeAuthenticate));
  }
  return options_->Authenticator->Auth(ctx, cfg);
}

// The options are moved once into a shared constant object, so each call costs one small
// Handshaker and the connections cannot change each other's settings.
std::function<std::shared_ptr<driver::Handshaker>()> NewHandshakerFactory(HandshakeOptions options) {
  auto shared = std::make_shared<const HandshakeOptions>(std::move(options));
  return [shared] { return std::make_shared<Handshaker>(shared); };
}

base::Result<std::shared_ptr<Authenticator>> DefaultAuthenticator::newDefaultAuthenticator(const Cred& cred) {
  base::Result<std::shared_ptr<Authenticator>> scram = newScramSHA256Authenticator(cred);
  if (!scram.ok()) return newAuthError("failed to create internal authenticator", scram.error());
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<Authenticator>(new DefaultAuthenticator(cred, std::move(scram).value()));
}

base::Result<std::unique_ptr<SpeculativeConversation>> DefaultAuthenticator::CreateSpeculativeConversation() {
  // A cast to a reference throws std::bad_cast on a mismatch, so the stored SCRAM authenticator
  // must also be a SpeculativeAuthenticator.
  return dynamic_cast<SpeculativeAuthenticator&>(*speculativeAuthenticator_).CreateSpeculativeConversation();
}

base::Status DefaultAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  // SCRAM-SHA-1 is the starting choice and stays when the server lists nothing. SCRAM-SHA-256 wins
  // wherever it stands in the list.
  std::string mechanism(SCRAMSHA1);
  for (const std::string& m : cfg.HandshakeInfo.SaslSupportedMechs) {
    if (m == SCRAMSHA256) mechanism = SCRAMSHA256;
  }
  // The real authenticator is made anew on each call through the registry. The name is one of the
  // two SCRAM names, so the lookup does not lead back to this class.
  base::Result<std::shared_ptr<Authenticator>> actual = CreateAuthenticator(mechanism, cred_);
  if (!actual.ok()) return newAuthError("error creating authenticator", actual.error());
  return (*actual)->Auth(ctx, cfg);
}

base::Status DefaultAuthenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("DefaultAuthenticator does not support reauthentication", nullptr);
}

}  // namespace quarn::driver::auth

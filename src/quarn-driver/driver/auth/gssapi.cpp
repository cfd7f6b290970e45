/*
 * Runs a Kerberos login for one connection: the factory copies the credential into an
 * authenticator, and Auth turns the server's address into a fresh GSS client that
 * ConductSaslConversation drives.
 */
#include "quarn-driver/driver/auth/gssapi.h"

#include <fmt/format.h>

#include "base/hostport.h"
#include "quarn-driver/driver/auth/gssapi/sasl_client.h"
#include "quarn-driver/driver/auth/sasl.h"

namespace quarn::driver::auth {

base::Result<std::shared_ptr<Authenticator>> newGSSAPIAuthenticator(const Cred& cred) {
  if (!cred.Source.empty() && cred.Source != "$external") {
    return newAuthError("GSSAPI source must be empty or $external", nullptr);
  }
  auto a = std::make_shared<GSSAPIAuthenticator>();
  a->Username = cred.Username;
  a->Password = cred.Password;
  // Kept apart from the text so that an empty password that was given differs from none.
  a->PasswordSet = cred.PasswordSet;
  a->Props = cred.Props;
  return std::shared_ptr<Authenticator>(std::move(a));
}

base::Status GSSAPIAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  const std::string target = cfg.Description.Addr.String();
  // The port is dropped because a service principal names a host only; an address that cannot be
  // split fails before a client is created.
  base::Result<std::pair<std::string, std::string>> hostPort = base::SplitHostPort(target);
  if (!hostPort.ok()) {
    return newAuthError(fmt::format("invalid endpoint ({}) specified: {}", target, hostPort.error().Message()),
                        nullptr);
  }
  // Property errors surface here, before the exchange with the server begins.
  base::Result<std::unique_ptr<gssapi::SaslClient>> client =
      gssapi::SaslClient::New(hostPort->first, Username, Password, PasswordSet, Props);
  if (!client.ok()) return newAuthError("error creating gssapi", client.error());
  return ConductSaslConversation(ctx, cfg, "$external", std::move(client).value());
}

base::Status GSSAPIAuthenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("GSSAPI does not support reauthentication", nullptr);
}

}  // namespace quarn::driver::auth

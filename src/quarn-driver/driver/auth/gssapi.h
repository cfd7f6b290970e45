#pragma once
// The "GSSAPI" mechanism: Kerberos through the system's GSS-API library, over a SASL conversation on
// "$external". Holds only the credential's values; each Auth builds its own client, so concurrent connection
// set-ups share it without a lock.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarn-driver/driver/auth/auth.h"

namespace quarn::driver::auth {

inline constexpr std::string_view GSSAPI = "GSSAPI";

class GSSAPIAuthenticator final : public Authenticator {
 public:
  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;

  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  std::optional<std::map<std::string, std::string>> Props;
};

base::Result<std::shared_ptr<Authenticator>> newGSSAPIAuthenticator(const Cred& cred);

}  // namespace quarn::driver::auth

#pragma once
// "QUARNDB-OIDC" on $external: a JWT (RS256) checked against the configured key, issuer, audience and the
// server's wall clock. One step ({jwt}) or two (a principal step answered with the identity provider's
// description, then {jwt} in saslContinue). Pure functions over the options; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::auth {

inline constexpr std::string_view kOIDC = "QUARNDB-OIDC";

// An accepted token: the user it names and when it stops being valid (wall seconds).
struct VerifiedToken {
  std::string user;
  uint32_t expiresAt = 0;
};

// Checks a compact JWT: three Base64url parts, header alg "RS256", a signature by the configured key over
// the first two parts, "iss" and "aud" (a text or a list holding it) as configured, "exp" later than now,
// "nbf" (when present) not after now, and the principal claim a non-empty text. Errors say which check
// failed and never quote the token.
base::Result<VerifiedToken> VerifyJWT(const server::OIDCOptions& options, std::string_view token, uint32_t now);

// The identity-provider description sent in answer to a principal step: {issuer, clientId, requestScopes?}.
base::Buffer IdpInfo(const server::OIDCOptions& options);

}  // namespace quarnsim::auth

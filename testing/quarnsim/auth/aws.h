#pragma once
// "QUARNDB-AWS" on $external, server side: the client's nonce is extended with the server's and the token
// service host is named; the client's signed identity request (Signature Version 4 over the request the
// client would send to that host, binding the server nonce and the channel-binding flag) is then checked
// here against the configured keys, as the token service would. Pure functions over the options and the
// conversation's nonce; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::auth {

inline constexpr std::string_view kAWS = "QUARNDB-AWS";

// The first step: checks {p: 110, r: <32-byte binary>} and returns the 64-byte server nonce (the client's
// followed by 32 random bytes). Errors are ScramErrors carrying the reply's code.
base::Result<std::string> AWSServerNonce(std::string_view clientPayload);

// The reply payload of the first step: {s: <nonce>, h: <host>}.
base::Buffer AWSChallenge(const server::AWSOptions& options, std::string_view serverNonce);

// The second step: checks {a, d, t?} against the nonce and the keys; the user of the key on success.
base::Result<std::string> AWSVerify(const server::AWSOptions& options, std::string_view serverNonce,
                                    std::string_view clientPayload, uint32_t now);

}  // namespace quarnsim::auth

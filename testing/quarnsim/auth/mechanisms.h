#pragma once
// The mechanisms besides SCRAM that need no outside service: PLAIN (a SASL exchange of one step, checked
// against the users file), X.509 (the identity is the subject of the certificate the client presented in the
// TLS handshake, in RFC 2253 form) and the legacy challenge-response (getnonce, then authenticate with a key
// made from that nonce). Thread-safe: the user store is immutable; nonces live on their connection.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::auth {

class UserStore;

inline constexpr std::string_view kPlain = "PLAIN";
inline constexpr std::string_view kX509 = "QUARNDB-X509";
inline constexpr std::string_view kChallengeResponse = "QUARNDB-CR";
inline constexpr std::string_view kExternalDb = "$external";
// PBKDF2 rounds of the hash a PLAIN user's password is kept as.
inline constexpr int kPlainIterations = 4096;

// The subject of a DER certificate in RFC 2253 form ("CN=client,O=Kelvane,C=GB"); an error when the bytes are
// not a certificate.
base::Result<std::string> SubjectRFC2253(std::string_view certDER);

// The PLAIN step of saslStart on db: "\0user\0password" (an authorisation identity, if any, must be the
// user). On success the connection is authenticated and the saslStart reply's fields are returned; failures
// are ScramErrors carrying the reply's code.
base::Result<base::Buffer> PlainStart(server::CommandContext& ctx, std::string_view db, std::string_view payload,
                                      const UserStore& users);

// getnonce and authenticate (challenge-response and X.509).
void RegisterExternalCommands(server::CommandTable& table, std::shared_ptr<const UserStore> users);

// An X.509 authenticate document carried in hello's "speculativeAuthenticate": the reply's document, or
// nullopt when it fails (the connection stays unauthenticated and the client authenticates in full).
std::optional<base::Buffer> SpeculativeX509(server::CommandContext& ctx, base::ByteView doc, const UserStore& users);

}  // namespace quarnsim::auth

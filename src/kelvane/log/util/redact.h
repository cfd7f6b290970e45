#pragma once
// Removing secrets from connection strings before they are logged. Pure; thread-safe.
#include <string>
#include <string_view>

namespace kelvane::util {

// The connection string with the password of its user information, the values of the query options
// whose names hold "password" ("proxyPassword", "tlsCertificateKeyFilePassword", any letter case), and the
// text after each "AWS_SESSION_TOKEN:" entry of "authMechanismProperties" replaced by "<REDACTED>". Where
// the user part is malformed (no "//" before it, an '@' or an escaped colon in the user name) everything
// before the last '@' is replaced. Every other byte is kept. A text that does not parse as an address gives
// "<unparsable URI>". Never fails.
std::string RedactPasswordsInURI(std::string_view uri);

}  // namespace kelvane::util

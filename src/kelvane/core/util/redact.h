#pragma once
// Removing secrets from connection strings before they are logged. Pure; thread-safe.
#include <string>
#include <string_view>

namespace kelvane::util {

// The connection string with the password of its user information, the values of the query options
// "proxyPassword" and "tlsCertificateKeyFilePassword" (any letter case), and the text after each
// "AWS_SESSION_TOKEN:" entry of "authMechanismProperties" replaced by "<REDACTED>". Every other byte is
// kept. A text that does not parse as an address gives "<unparsable URI>". Never fails.
std::string RedactPasswordsInURI(std::string_view uri);

}  // namespace kelvane::util

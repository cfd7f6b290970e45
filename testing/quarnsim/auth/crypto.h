#pragma once
// Hashes, HMAC, PBKDF2, SASLprep and random bytes for the server's authentication, over OpenSSL and libidn.
// Texts are byte strings (std::string). Pure functions; thread-safe.
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarnsim::auth {

enum class HashKind { kSha1, kSha256 };

// Digest length in bytes: 20 for SHA-1, 32 for SHA-256.
size_t HashSize(HashKind h);
std::string Hash(HashKind h, std::string_view data);
std::string Hmac(HashKind h, std::string_view key, std::string_view data);
std::string Pbkdf2(HashKind h, std::string_view password, std::string_view salt, int iterations);
// Bytewise XOR of two texts of equal length.
std::string Xor(std::string_view a, std::string_view b);
// Constant-time equality, so that a proof check does not leak how many leading bytes matched.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// MD5 of the data as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);
// Cryptographically random bytes.
std::string RandomBytes(size_t n);
// The text prepared with the SASLprep profile (RFC 4013) for a stored string: unassigned code points are
// refused. An error names why the text was rejected.
base::Result<std::string> SaslPrep(std::string_view text);

}  // namespace quarnsim::auth

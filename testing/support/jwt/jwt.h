#pragma once
// Test tokens: an RSA key of the test's own and RS256-signed compact JWTs over given header and claims texts,
// made with OpenSSL directly. Thread-safe after construction.
#include <string>
#include <string_view>

namespace testsupport {

// Base64url without padding.
std::string Base64URL(std::string_view bytes);

class JWTSigner {
 public:
  JWTSigner();
  ~JWTSigner();
  JWTSigner(const JWTSigner&) = delete;
  JWTSigner& operator=(const JWTSigner&) = delete;

  std::string PublicPEM() const;
  // The raw RS256 signature of data.
  std::string Sign(std::string_view data) const;
  // header.claims.signature
  std::string Token(const std::string& claims, const std::string& header = R"({"alg":"RS256","typ":"JWT"})") const;

 private:
  void* key_;  // EVP_PKEY
};

}  // namespace testsupport

/*
 * Creates an RSA key and signs tokens with it: Token encodes the header and claims, has Sign sign
 * that text and appends the encoded signature. The key is made in the constructor, freed in the
 * destructor and only used in between.
 */
#include "testing/support/jwt/jwt.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace testsupport {

std::string Base64URL(std::string_view bytes) {
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes.
  // For 4 bytes that is 9; the text is then cut to 8 and loses its two '=' to end at 6.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

JWTSigner::JWTSigner() : key_(EVP_RSA_gen(2048)) {
  if (key_ == nullptr) throw std::runtime_error("RSA key generation failed");
}

JWTSigner::~JWTSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string JWTSigner::PublicPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, static_cast<EVP_PKEY*>(key_));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // Copied before BIO_free, because data points into the BIO's own buffer.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string JWTSigner::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::string sig;
  // The first EVP_DigestSign has no output buffer and only reports the size needed; the second
  // signs and sets n to the length written. A failure at either step leaves sig empty, which is
  // what the check below throws on.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(md, nullptr, &n, in, data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size()) != 1) n = 0;
    sig.resize(n);
  }
  EVP_MD_CTX_free(md);
  if (sig.empty()) throw std::runtime_error("RS256 signing failed");
  return sig;
}

std::string JWTSigner::Token(const std::string& claims, const std::string& header) const {
  // The signature covers the encoded texts and the dot between them, not the raw JSON.
  const std::string signedPart = Base64URL(header) + "." + Base64URL(claims);
  return signedPart + "." + Base64URL(Sign(signedPart));
}

}  // namespace testsupport

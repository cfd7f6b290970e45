/*
 * Turns the C interfaces of OpenSSL and libidn into functions that take views and return byte
 * strings. A failing OpenSSL call throws ProgrammingError, whereas SaslPrep returns an error,
 * because there the text itself can be unacceptable. The keyed and plain hashes pick their
 * algorithm through md, and HashSize must agree with it, since Pbkdf2 sizes its output by it.
 */
#include "testing/quarnsim/auth/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <cstdlib>

#include "base/format.h"
#include "base/programming_error.h"

namespace quarnsim::auth {

namespace {
const EVP_MD* md(HashKind h) { return h == HashKind::kSha1 ? EVP_sha1() : EVP_sha256(); }

std::string digest(const EVP_MD* m, std::string_view data) {
  // The buffer fits the largest digest OpenSSL supports; n receives the length actually written,
  // so one helper serves MD5, SHA-1 and SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, m, nullptr) != 1) {
    throw base::ProgrammingError("digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}
}  // namespace

size_t HashSize(HashKind h) { return h == HashKind::kSha1 ? 20 : 32; }

std::string Hash(HashKind h, std::string_view data) { return digest(md(h), data); }

std::string Hmac(HashKind h, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md(h), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &n) == nullptr) {
    throw base::ProgrammingError("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Pbkdf2(HashKind h, std::string_view password, std::string_view salt, int iterations) {
  // The derived key is exactly one digest long: 20 bytes for SHA-1, 32 for SHA-256.
  std::string out(HashSize(h), '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        md(h), static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw base::ProgrammingError("PBKDF2 failed");
  }
  return out;
}

std::string Xor(std::string_view a, std::string_view b) {
  // Without this check a shorter b would be read past its end.
  if (a.size() != b.size()) throw base::ProgrammingError("Xor of texts of different lengths");
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as CRYPTO_memcmp reads a.size() bytes from both sides. Only
  // the contents are compared in constant time; a difference in length returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Md5Hex(std::string_view data) { return base::HexEncode(digest(EVP_md5(), data)); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Throwing keeps a caller from using the zero-filled buffer as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw base::ProgrammingError("no random bytes available");
  }
  return out;
}

base::Result<std::string> SaslPrep(std::string_view text) {
  if (!base::ValidUTF8(text)) return base::NewError("SASLprep: text is not valid UTF-8");
  // A zero byte would end the C text early; it is a prohibited control character anyway.
  if (text.find('\0') != std::string_view::npos) return base::NewError("SASLprep: prohibited character");
  char* out = nullptr;
  // The copy supplies the terminating zero that libidn needs and a string_view does not promise.
  std::string in(text);
  int rc = stringprep_profile(in.c_str(), &out, "SASLprep", STRINGPREP_NO_UNASSIGNED);
  if (rc != STRINGPREP_OK) {
    return base::NewError(std::string("SASLprep: ") + stringprep_strerror(static_cast<Stringprep_rc>(rc)));
  }
  // libidn allocates the output, so it is copied and then released with free; on failure there is
  // no output to release.
  std::string result(out);
  std::free(out);
  return result;
}

}  // namespace quarnsim::auth

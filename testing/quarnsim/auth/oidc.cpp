/*
 * Decides whether a JWT names an acceptable user and until when, and builds the document that
 * tells a client where to obtain one. VerifyJWT decodes the three parts, checks the signature, and
 * only then reads the claims, so no claim influences the result before the key has vouched for it.
 * The time is passed in by the caller and nothing is kept between calls. Its errors are plain ones
 * without a reply code, which the SASL code adds.
 */
#include "testing/quarnsim/auth/oidc.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarnsim::auth {

namespace bsoncore = quarn::bsoncore;

namespace {

// Base64url without padding, as JWTs write their parts.
std::optional<std::string> base64Url(std::string_view part) {
  // The two URL-specific characters are mapped to the standard alphabet and padding is restored
  // for the ordinary decoder: a part of 6 characters gets two '='. Input that already holds '+',
  // '/' or '=' is refused, so a part cannot be written in both alphabets.
  std::string s(part);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  while (s.size() % 4 != 0) s += '=';
  return base::Base64Decode(s);
}

// A key that cannot be parsed makes the check fail like a bad signature, so a configuration
// mistake shows up as refused tokens.
bool verifyRS256(const std::string& publicKeyPEM, std::string_view signedPart, std::string_view signature) {
  BIO* bio = BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Both calls are compared with 1 because OpenSSL can also report errors as negative values,
  // which would count as true in a plain condition.
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

base::Error invalid(std::string why) { return base::NewError(std::move(why)); }

}  // namespace

base::Result<VerifiedToken> VerifyJWT(const server::OIDCOptions& o, std::string_view token, uint32_t now) {
  const auto parts = base::Split(token, '.');
  if (parts.size() != 3) return invalid("malformed token");
  auto header = base64Url(parts[0]);
  auto payload = base64Url(parts[1]);
  auto signature = base64Url(parts[2]);
  if (!header || !payload || !signature) return invalid("malformed token");
  // With exceptions turned off, bad JSON yields a discarded value; it is not an object, so the
  // next check refuses it along with arrays and bare values.
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  nlohmann::json p = nlohmann::json::parse(*payload, nullptr, false);
  if (!h.is_object() || !p.is_object()) return invalid("malformed token");
  // The algorithm is fixed by the configuration, never chosen by the token ("none" included).
  if (h.value("alg", "") != "RS256") return invalid("unsupported token algorithm");
  // The signature covers the encoded text as sent, including the dot between the parts, not the
  // decoded JSON. Parts of 20 and 30 characters give a signed prefix of 51.
  const std::string_view signedPart = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!verifyRS256(o.publicKeyPEM, signedPart, *signature)) return invalid("token signature does not verify");
  // A claim that is missing or not a string reads as empty text, which lets the user check below
  // refuse all three cases at once.
  auto text = [&](const char* k) -> std::string {
    auto it = p.find(k);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("iss") != o.issuer) return invalid("token issuer is not trusted");
  const auto aud = p.find("aud");
  bool audienceOk = false;
  if (aud != p.end() && aud->is_string()) audienceOk = aud->get<std::string>() == o.audience;
  if (aud != p.end() && aud->is_array()) {
    // One matching entry is enough, and entries that are not strings are passed over rather than
    // failing the token.
    for (const auto& a : *aud) audienceOk = audienceOk || (a.is_string() && a.get<std::string>() == o.audience);
  }
  if (!audienceOk) return invalid("token audience does not match");
  const auto exp = p.find("exp");
  if (exp == p.end() || !exp->is_number()) return invalid("token has no expiry");
  const double expiry = exp->get<double>();
  // The expiry second itself is already too late: with now at 1000, exp 1000 is refused and 1001
  // accepted. For nbf the limit is inclusive, so 1000 is accepted.
  if (expiry <= now) return invalid("token has expired");
  if (auto nbf = p.find("nbf"); nbf != p.end() && (!nbf->is_number() || nbf->get<double>() > now)) {
    return invalid("token is not valid yet");
  }
  const std::string user = text(o.principalClaim.c_str());
  if (user.empty()) return invalid("token names no user");
  // The expiry is capped before the cast, since converting a double beyond the range of uint32_t
  // is undefined. It is already known to exceed now, so it cannot be negative; fractions are
  // dropped.
  VerifiedToken out{user, expiry >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(expiry)};
  if (o.reauthenticateAfterSeconds != 0) {
    // The configured limit can only shorten the token's life: now 1000, exp 5000 and a limit of
    // 600 give 1600. The sum is made in 64 bits so it cannot wrap, and the minimum fits the 32-bit
    // field again.
    out.expiresAt = std::min<uint64_t>(out.expiresAt, uint64_t{now} + o.reauthenticateAfterSeconds);
  }
  return out;
}

base::Buffer IdpInfo(const server::OIDCOptions& o) {
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "issuer", o.issuer);
  bsoncore::AppendStringElement(d, "clientId", o.clientId);
  // The field is left out entirely when no scopes are configured. Array elements are keyed by
  // their decimal index, "0", "1" and so on, as BSON requires.
  if (!o.requestScopes.empty()) {
    base::Buffer a;
    int32_t as = bsoncore::AppendArrayStart(a);
    for (size_t i = 0; i < o.requestScopes.size(); ++i) {
      bsoncore::AppendStringElement(a, std::to_string(i), o.requestScopes[i]);
    }
    bsoncore::CloseArray(a, as);
    bsoncore::AppendArrayElement(d, "requestScopes", a);
  }
  bsoncore::CloseDocument(d, start);
  return d;
}

}  // namespace quarnsim::auth

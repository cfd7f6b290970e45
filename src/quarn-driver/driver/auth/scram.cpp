/*
 * Computes the client side of SCRAM and plugs it into the SASL conversation. A ScramAuthenticator
 * holds one ScramClient with the credentials and the derived-key cache, and makes a fresh
 * ScramConversation for each attempt, wrapped in a scramSaslAdapter. Step is a small state machine
 * that must be called in order: it sends the client-first message, answers the server-first with a
 * proof, then checks the server-final. Each step leaves behind what the next one needs: the nonce,
 * the bare first message and the expected server signature. Only a matching signature makes the
 * conversation valid, and thereby the adapter completed.
 */
#include "quarn-driver/driver/auth/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stringprep.h>

#include <fmt/format.h>
#include <cstdlib>

#include "base/format.h"

namespace quarn::driver::auth {

namespace {

const EVP_MD* digestOf(ScramHash h) { return h == ScramHash::SHA1 ? EVP_sha1() : EVP_sha256(); }

// Returns raw bytes, not text: 20 for SHA-1, 32 for SHA-256, possibly with zero bytes among them.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// A user name inside a SCRAM attribute: '=' and ',' are escaped.
std::string saslName(std::string_view name) {
  // Built in a single pass, so the '=' of an escape is not escaped again: "a=b,c" becomes
  // "a=3Db=2Cc".
  std::string out;
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// Gives at least one part, an empty one for an empty message, so callers may read element 0
// unchecked. The parts are views into `msg` and must not outlive it.
std::vector<std::string_view> splitAttributes(std::string_view msg) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = msg.find(',', start);
    parts.push_back(msg.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// The value of "<key>=value", or nullopt when the attribute is another one.
std::optional<std::string_view> attribute(std::string_view attr, char key) {
  // Only the first '=' separates key and value, so Base64 padding survives: "v=ab==" yields
  // "ab==". "i=" matches with an empty value.
  if (attr.size() < 2 || attr[0] != key || attr[1] != '=') return std::nullopt;
  return attr.substr(2);
}

}  // namespace

std::string md5Hex(std::string_view data) {
  std::string sum = digest(EVP_md5(), data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into kHex. Byte
  // 0x0f gives "0f", so the result has 32 characters.
  for (unsigned char c : sum) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string quarnPasswordDigest(std::string_view username, std::string_view password) {
  std::string input;
  input.append(username).append(":quarn:").append(password);
  std::string out = md5Hex(input);
  // The buffer holds the plain password, so it is wiped before its memory is released.
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

base::Result<std::string> SASLprep(std::string_view in) {
  std::string input(in);
  char* out = nullptr;
  // The rejection names the rule broken, never the text itself: that is a password.
  int rc = stringprep_profile(input.c_str(), &out, "SASLprep", STRINGPREP_NO_UNASSIGNED);
  // Wiped before the result is tested, so that the failure path leaves no copy of the password
  // either.
  OPENSSL_cleanse(input.data(), input.size());
  if (rc != STRINGPREP_OK) return base::NewError(stringprep_strerror(static_cast<Stringprep_rc>(rc)));
  std::string prepared(out);
  // The library's output buffer is a second copy of the password: wiped first, then released with
  // free because the library allocated it with malloc.
  OPENSSL_cleanse(out, prepared.size());
  std::free(out);
  return prepared;
}

ScramClient::Keys ScramClient::keys(const std::string& salt, int iterations) {
  {
    // The lock covers only the lookup, since the derivation below is slow by design. Two threads
    // that miss together both derive the same keys, and the later emplace changes nothing.
    base::MutexLock lock(mu_);
    auto it = cache_.find({salt, iterations});
    if (it != cache_.end()) return it->second;
  }
  const EVP_MD* md = digestOf(hash_);
  std::string salted(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations, md,
                    static_cast<int>(salted.size()), reinterpret_cast<unsigned char*>(salted.data()));
  Keys k{hmac(md, salted, "Client Key"), hmac(md, salted, "Server Key")};
  OPENSSL_cleanse(salted.data(), salted.size());
  base::MutexLock lock(mu_);
  // A full cache is emptied as a whole: the seventeenth distinct pair drops the sixteen before it
  // and stays alone. Keys are returned by value, so a clear does not touch what callers hold.
  if (cache_.size() >= kMaxCachedKeys) cache_.clear();
  cache_.emplace(std::make_pair(salt, iterations), k);
  return k;
}

ScramClient::ScramClient(ScramHash hash, std::string username, std::string password, int minIterations,
                         RandomSource random)
    : hash_(hash),
      username_(std::move(username)),
      password_(std::move(password)),
      minIterations_(minIterations),
      random_(random != nullptr ? random : &RAND_bytes) {}

ScramConversation::ScramConversation(std::shared_ptr<ScramClient> client, std::string nonce)
    : client_(std::move(client)), nonce_(std::move(nonce)) {}

base::Result<std::string> ScramConversation::Step(std::string_view challenge) {
  // The counter advances even when the step fails, so a conversation cannot retry a step; a new
  // attempt needs a new conversation.
  switch (step_++) {
    case 0:
      if (nonce_.empty()) {
        // A nonce that is not random would let a recorded exchange be replayed: no random bytes, no attempt.
        unsigned char raw[24];
        if (client_->random()(raw, sizeof raw) != 1) return base::NewError("unable to generate a client nonce");
        nonce_ = base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
      }
      // Kept without the "n,," header, because the signed authentication message in clientFinal
      // starts with exactly this text.
      clientFirstBare_ = "n=" + saslName(client_->username()) + ",r=" + nonce_;
      return "n,," + clientFirstBare_;
    case 1:
      return clientFinal(challenge);
    case 2:
      KL_RETURN_IF_ERROR(checkServerFinal(challenge));
      return std::string();
    default:
      return base::NewError("SCRAM conversation already completed");
  }
}

base::Result<std::string> ScramConversation::clientFinal(std::string_view serverFirst) {
  std::vector<std::string_view> attrs = splitAttributes(serverFirst);
  if (attrs.size() < 3) return base::NewError("invalid server-first message");
  // A leading "m=" announces an extension the client must understand to go on, so it is refused
  // with its own message.
  if (attribute(attrs[0], 'm')) return base::NewError("server requires an unsupported SCRAM extension");
  std::optional<std::string_view> nonce = attribute(attrs[0], 'r');
  std::optional<std::string_view> salt64 = attribute(attrs[1], 's');
  std::optional<std::string_view> iter = attribute(attrs[2], 'i');
  if (!nonce || !salt64 || !iter) return base::NewError("invalid server-first message");
  // The server's nonce must extend ours with a part of its own: an echo of our nonce alone would let an
  // earlier exchange be replayed.
  if (nonce->size() <= nonce_.size() || nonce->substr(0, nonce_.size()) != nonce_) {
    return base::NewError("invalid nonce");
  }
  std::optional<std::string> salt = base::Base64Decode(*salt64);
  if (!salt || salt->empty()) return base::NewError("invalid salt");
  int64_t iterations = 0;
  // At most ten digits keep the sum far inside int64_t; the INT32_MAX test after the loop then
  // makes the cast to int lossless. 9999999999 passes here and fails there.
  if (iter->empty() || iter->size() > 10) return base::NewError("invalid iteration count");
  for (char c : *iter) {
    if (c < '0' || c > '9') return base::NewError("invalid iteration count");
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations > INT32_MAX) return base::NewError("invalid iteration count");
  // Refused before any key is derived or proof sent, so a server asking for 4095 rounds against
  // the default minimum of 4096 learns nothing computed from the password.
  if (iterations < client_->minIterations()) {
    return base::NewError(
        fmt::format("server's iteration count {} is below the minimum {}", iterations, client_->minIterations()));
  }

  const EVP_MD* md = digestOf(client_->hash());
  ScramClient::Keys keys = client_->keys(*salt, static_cast<int>(iterations));
  // The c= value repeats the header of the first message in Base64: "n,," becomes "biws". The
  // proof is left off because the proof is computed over this text.
  std::string withoutProof = "c=" + base::Base64Encode("n,,") + ",r=" + std::string(*nonce);
  std::string authMessage = clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  std::string storedKey = digest(md, keys.clientKey);
  std::string proof = hmac(md, storedKey, authMessage);
  // The proof is the client key XORed with the signature, both one digest long. A server that
  // knows only the hash of the client key can undo the XOR, hash the result and compare.
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ keys.clientKey[i]);
  serverSignature_ = hmac(md, keys.serverKey, authMessage);
  return withoutProof + ",p=" + base::Base64Encode(proof);
}

base::Status ScramConversation::checkServerFinal(std::string_view serverFinal) {
  std::vector<std::string_view> attrs = splitAttributes(serverFinal);
  // Looked for before the signature, so that the server's own reason is reported instead of a
  // malformed message.
  if (std::optional<std::string_view> e = attribute(attrs[0], 'e')) {
    return base::NewError(fmt::format("server reported an error: {}", *e));
  }
  std::optional<std::string_view> v = attribute(attrs[0], 'v');
  if (!v) return base::NewError("invalid server-final message");
  std::optional<std::string> sig = base::Base64Decode(*v);
  // The length test comes first because CRYPTO_memcmp reads sig->size() bytes from both sides; its
  // running time does not depend on where they differ.
  if (!sig || sig->size() != serverSignature_.size() ||
      CRYPTO_memcmp(sig->data(), serverSignature_.data(), sig->size()) != 0) {
    return base::NewError("invalid server signature");
  }
  valid_ = true;
  return nullptr;
}

base::Status scramSaslAdapter::Start(std::string* mechanism, std::string* payload) {
  *mechanism = mechanism_;
  KL_ASSIGN_OR_RETURN(*payload, conv_->Step(""));
  return nullptr;
}

base::Result<std::string> scramSaslAdapter::Next(const base::Context&, std::string_view challenge) {
  return conv_->Step(challenge);
}

bsoncore::Buffer scramSaslAdapter::StartCommandOptions() const {
  // Built once and copied out on each call. The option asks the server to skip the closing empty
  // exchange; saslConversation::finish copes with either behaviour.
  static const bsoncore::Buffer scramStartOptions = [] {
    bsoncore::Buffer doc;
    int32_t idx = bsoncore::AppendDocumentStart(doc);
    bsoncore::AppendBooleanElement(doc, "skipEmptyExchange", true);
    bsoncore::CloseDocument(doc, idx);
    return doc;
  }();
  return scramStartOptions;
}

base::Status ScramAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  // The conversation is new for each attempt, but client_ is shared, so connections meeting the
  // same salt and iteration count reuse the derived keys.
  auto adapter = std::make_unique<scramSaslAdapter>(mechanism_, std::make_unique<ScramConversation>(client_));
  base::Status st = ConductSaslConversation(ctx, cfg, source_, std::move(adapter));
  if (!st.ok()) return newAuthError("sasl conversation error", st.error());
  return nullptr;
}

base::Status ScramAuthenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("SCRAM does not support reauthentication", nullptr);
}

base::Result<std::unique_ptr<SpeculativeConversation>> ScramAuthenticator::CreateSpeculativeConversation() {
  auto adapter = std::make_unique<scramSaslAdapter>(mechanism_, std::make_unique<ScramConversation>(client_));
  return std::unique_ptr<SpeculativeConversation>(
      std::make_unique<saslConversation>(std::move(adapter), source_, true));
}

// SHA-1 derives its keys from the legacy MD5 digest of user and password, so no SASLprep is
// applied; SHA-256 starts from the prepared password itself.
base::Result<std::shared_ptr<Authenticator>> newScramSHA1Authenticator(const Cred& cred) {
  auto client =
      std::make_shared<ScramClient>(ScramHash::SHA1, cred.Username, quarnPasswordDigest(cred.Username, cred.Password));
  return std::shared_ptr<Authenticator>(
      std::make_shared<ScramAuthenticator>(std::string(SCRAMSHA1), sourceOrAdmin(cred), std::move(client)));
}

base::Result<std::shared_ptr<Authenticator>> newScramSHA256Authenticator(const Cred& cred) {
  // A password that cannot be prepared fails here, when the authenticator is made, and not at the
  // first connection.
  base::Result<std::string> prepared = SASLprep(cred.Password);
  if (!prepared.ok()) return newAuthError("error SASLprepping password", prepared.error());
  auto client = std::make_shared<ScramClient>(ScramHash::SHA256, cred.Username, std::move(prepared).value());
  return std::shared_ptr<Authenticator>(
      std::make_shared<ScramAuthenticator>(std::string(SCRAMSHA256), sourceOrAdmin(cred), std::move(client)));
}

}  // namespace quarn::driver::auth

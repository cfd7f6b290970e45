#pragma once
// SCRAM-SHA-1 and SCRAM-SHA-256: the client side of the salted challenge-response exchange (client proof,
// server signature checked, PBKDF2 keys cached per salt and iteration count) and the authenticators that run
// it through the SASL conversation.
//
// Thread safety: a ScramClient and its key cache are shared by all conversations of an authenticator and lock
// the cache; a ScramConversation serves one authentication and is not thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "quarn-driver/driver/auth/sasl.h"

namespace quarn::driver::auth {

inline constexpr std::string_view SCRAMSHA1 = "SCRAM-SHA-1";
inline constexpr std::string_view SCRAMSHA256 = "SCRAM-SHA-256";
// Below this a server-first message is refused: fewer rounds make an overheard exchange cheap to crack.
inline constexpr int scramMinIterations = 4096;

enum class ScramHash { SHA1, SHA256 };

// Lower-case hex MD5 of the bytes.
std::string md5Hex(std::string_view data);
// The legacy digest: lower-case hex MD5 of user ":quarn:" password.
std::string quarnPasswordDigest(std::string_view username, std::string_view password);
// The password prepared for storage comparison (RFC 4013); an error for a prohibited or unassigned character.
base::Result<std::string> SASLprep(std::string_view in);

class ScramClient {
 public:
  // Fills n bytes with cryptographic randomness; 1 on success (the contract of OpenSSL's RAND_bytes).
  using RandomSource = int (*)(unsigned char* out, int n);

  ScramClient(ScramHash hash, std::string username, std::string password, int minIterations = scramMinIterations,
              RandomSource random = nullptr);

  struct Keys {
    std::string clientKey;
    std::string serverKey;
  };
  ScramHash hash() const { return hash_; }
  RandomSource random() const { return random_; }
  const std::string& username() const { return username_; }
  int minIterations() const { return minIterations_; }
  // The client and server keys for a salt and iteration count, derived once and kept. The cache is bounded:
  // a server choosing a new salt every time cannot make it grow.
  Keys keys(const std::string& salt, int iterations);

 private:
  static constexpr size_t kMaxCachedKeys = 16;
  ScramHash hash_;
  std::string username_;
  std::string password_;
  int minIterations_;
  RandomSource random_;
  base::Mutex mu_;
  std::map<std::pair<std::string, int>, Keys> cache_ GUARDED_BY(mu_);
};

// One exchange: client-first, then client-final for the server-first, then the server-final checked.
class ScramConversation {
 public:
  // `nonce` is the client nonce; empty: 24 random bytes in Base64, drawn by the first step.
  explicit ScramConversation(std::shared_ptr<ScramClient> client, std::string nonce = {});
  // The next client message for the server's latest one (empty for the first step). The first step fails
  // when the random source gives no nonce.
  base::Result<std::string> Step(std::string_view challenge);
  // The server signature has been verified.
  bool Valid() const { return valid_; }

 private:
  base::Result<std::string> clientFinal(std::string_view serverFirst);
  base::Status checkServerFinal(std::string_view serverFinal);

  std::shared_ptr<ScramClient> client_;
  std::string nonce_;
  int step_ = 0;
  std::string clientFirstBare_;
  std::string serverSignature_;
  bool valid_ = false;
};

class scramSaslAdapter final : public SaslClient {
 public:
  scramSaslAdapter(std::string mechanism, std::unique_ptr<ScramConversation> conv)
      : mechanism_(std::move(mechanism)), conv_(std::move(conv)) {}
  bool Completed() const override { return conv_->Valid(); }
  base::Result<std::string> Next(const base::Context& ctx, std::string_view challenge) override;
  base::Status Start(std::string* mechanism, std::string* payload) override;
  bsoncore::Buffer StartCommandOptions() const override;

 private:
  std::string mechanism_;
  std::unique_ptr<ScramConversation> conv_;
};

class ScramAuthenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  ScramAuthenticator(std::string mechanism, std::string source, std::shared_ptr<ScramClient> client)
      : mechanism_(std::move(mechanism)), source_(std::move(source)), client_(std::move(client)) {}

  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;
  const std::shared_ptr<ScramClient>& client() const { return client_; }

 private:
  std::string mechanism_;
  std::string source_;
  std::shared_ptr<ScramClient> client_;
};

base::Result<std::shared_ptr<Authenticator>> newScramSHA1Authenticator(const Cred& cred);
base::Result<std::shared_ptr<Authenticator>> newScramSHA256Authenticator(const Cred& cred);

}  // namespace quarn::driver::auth

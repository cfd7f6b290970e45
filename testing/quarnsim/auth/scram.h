#pragma once
// The server side of SCRAM (RFC 5802; RFC 7677 for SHA-256): stored keys derived from a password, and one
// conversation that checks a client's proof and answers with the server signature. Channel binding and
// authorisation identities are not supported (a client asking for either is refused).
//
// ScramCredentials is a plain value. A ScramServerConversation serves one authentication on one connection
// and is not thread-safe.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "testing/quarnsim/auth/crypto.h"

namespace quarnsim::auth {

inline constexpr std::string_view kScramSha1 = "SCRAM-SHA-1";
inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";

// The keys a server keeps for one user and mechanism; the password itself is not kept.
struct ScramCredentials {
  HashKind hash = HashKind::kSha256;
  std::string salt;
  int iterations = 0;
  std::string storedKey;
  std::string serverKey;
};

ScramCredentials DeriveScramCredentials(HashKind hash, std::string_view scramPassword, std::string salt,
                                        int iterations);

// The text a mechanism feeds into PBKDF2: for SCRAM-SHA-1 the 32 lower-case hex digits of
// MD5(user ":quarn:" password); for SCRAM-SHA-256 the password prepared with SASLprep (which may refuse it).
base::Result<std::string> ScramPassword(HashKind hash, std::string_view user, std::string_view password);

// An authentication failure or a malformed message, with the server error code to reply with.
class ScramError : public base::ErrorBase {
 public:
  ScramError(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int32_t code() const { return code_; }

 private:
  int32_t code_;
  std::string message_;
};

// Every failed login gets the same text: it never tells which part was wrong.
inline constexpr const char* kAuthFailedText = "Authentication failed.";

// AuthenticationFailed with that text.
base::Error AuthFailedError();

class ScramServerConversation {
 public:
  // Finds the stored keys of a user; nullopt for an unknown user.
  using CredentialLookup = std::function<std::optional<ScramCredentials>(std::string_view user)>;
  // Makes the server's part of the nonce.
  using NonceSource = std::function<std::string()>;

  ScramServerConversation(HashKind hash, CredentialLookup lookup, NonceSource nonce = nullptr);

  // client-first-message → server-first-message.
  base::Result<std::string> Start(std::string_view clientFirst);
  // client-final-message → server-final-message ("v=..."). A wrong proof fails with AuthenticationFailed.
  base::Result<std::string> Finish(std::string_view clientFinal);

  // The user named in the client's first message (decoded).
  const std::string& user() const { return user_; }
  // Whether the user of the first message has keys for this mechanism (false: made-up keys answer it).
  bool hasCredentials() const { return creds_ && !creds_->storedKey.empty(); }
  // True once Finish has accepted the client's proof.
  bool authenticated() const { return authenticated_; }

 private:
  enum class Step { kStart, kFinish, kDone };

  HashKind hash_;
  CredentialLookup lookup_;
  NonceSource nonce_;
  Step step_ = Step::kStart;
  std::string gs2Header_;
  std::string clientFirstBare_;
  std::string serverFirst_;
  std::string combinedNonce_;
  std::string user_;
  std::optional<ScramCredentials> creds_;
  bool authenticated_ = false;
};

}  // namespace quarnsim::auth

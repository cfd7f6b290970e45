#pragma once
// The small mechanisms: PLAIN (user name and password inside a SASL conversation on "$external"), X.509 (the
// server takes the identity from the TLS client certificate; nothing secret is sent) and the legacy
// nonce-and-digest challenge-response. Each authenticator holds only what its factory stored and builds its
// own conversation per Auth, so concurrent connection set-ups share it without a lock.
#include <memory>
#include <string>

#include "quarn-driver/driver/auth/sasl.h"

namespace quarn::driver::auth {

inline constexpr std::string_view PLAIN = "PLAIN";
inline constexpr std::string_view QuarnDBX509 = "QUARNDB-X509";
inline constexpr std::string_view QuarnDBCR = "QUARNDB-CR";

class PlainAuthenticator final : public Authenticator {
 public:
  PlainAuthenticator(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;

 private:
  std::string Username;
  std::string Password;
};

class plainSaslClient final : public SaslClient {
 public:
  plainSaslClient(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  ~plainSaslClient() override;
  bool Completed() const override { return true; }
  base::Result<std::string> Next(const base::Context& ctx, std::string_view challenge) override;
  base::Status Start(std::string* mechanism, std::string* payload) override;

 private:
  std::string username_;
  std::string password_;
};

class QuarnDBX509Authenticator final : public Authenticator, public SpeculativeAuthenticator {
 public:
  explicit QuarnDBX509Authenticator(std::string user) : User(std::move(user)) {}
  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Result<std::unique_ptr<SpeculativeConversation>> CreateSpeculativeConversation() override;

 private:
  std::string User;  // kept, never sent: the server reads the identity from the certificate
};

// { "authenticate": 1, "mechanism": "QUARNDB-X509" }
bsoncore::Buffer createFirstX509Message();

class QuarnDBCRAuthenticator final : public Authenticator {
 public:
  QuarnDBCRAuthenticator(std::string db, std::string username, std::string password)
      : DB(std::move(db)), Username(std::move(username)), Password(std::move(password)) {}
  base::Status Auth(const base::Context& ctx, AuthConfig& cfg) override;
  base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) override;
  // Lower-case hex MD5 of nonce, user name and the legacy password digest.
  std::string createKey(std::string_view nonce) const;

 private:
  std::string DB;
  std::string Username;
  std::string Password;
};

base::Result<std::shared_ptr<Authenticator>> newPlainAuthenticator(const Cred& cred);
base::Result<std::shared_ptr<Authenticator>> newQuarnDBX509Authenticator(const Cred& cred);
base::Result<std::shared_ptr<Authenticator>> newQuarnDBCRAuthenticator(const Cred& cred);

}  // namespace quarn::driver::auth

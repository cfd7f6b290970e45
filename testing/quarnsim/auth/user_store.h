#pragma once
// The users a server accepts and their SCRAM keys, derived once at start from the configured passwords (the
// passwords themselves are not kept). Immutable after construction; thread-safe.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/auth/mechanisms.h"
#include "testing/quarnsim/auth/scram.h"
#include "testing/quarnsim/server/server_options.h"

namespace quarnsim::auth {

class UserStore {
 public:
  // Derives every user's keys. A SCRAM-SHA-256 password that SASLprep refuses, or an unknown mechanism name,
  // is an error naming the user.
  static base::Result<UserStore> Make(const std::vector<server::UserOptions>& users, int sha1Iterations,
                                      int sha256Iterations);

  // The keys of db.user for a mechanism ("SCRAM-SHA-1" or "SCRAM-SHA-256"); nullopt when the user is unknown
  // or has no keys for it.
  std::optional<ScramCredentials> Lookup(std::string_view db, std::string_view user, std::string_view mechanism) const;
  // The SASL mechanisms db.user may use, in the order SCRAM-SHA-1, SCRAM-SHA-256, PLAIN, GSSAPI; empty for an
  // unknown user.
  std::vector<std::string> Mechanisms(std::string_view db, std::string_view user) const;

  // PLAIN: whether db.user may use it and `password` is theirs (checked against a salted PBKDF2 hash; the
  // password is not kept).
  bool CheckPlain(std::string_view db, std::string_view user, std::string_view password) const;
  // The challenge-response digest of db.user (hex MD5 of "user:quarn:password", what that mechanism's keys
  // are made from); nullopt when the user may not use it.
  std::optional<std::string> ChallengeDigest(std::string_view db, std::string_view user) const;
  // Whether db.user (a certificate subject in RFC 2253 form) may authenticate with its certificate.
  bool AllowsX509(std::string_view db, std::string_view user) const;
  // Whether the Kerberos principal ("user@REALM") is a $external user of GSSAPI.
  bool AllowsGSSAPI(std::string_view principal) const;

 private:
  struct Entry {
    std::optional<ScramCredentials> sha1;
    std::optional<ScramCredentials> sha256;
    std::optional<ScramCredentials> plain;  // a PBKDF2-SHA-256 hash with its salt, in the SCRAM record's shape
    std::optional<std::string> crDigest;
    bool x509 = false;
    bool gssapi = false;
  };
  const Entry* find(std::string_view db, std::string_view user) const;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> users_;
};

}  // namespace quarnsim::auth

/*
 * Turns the configured users into a map from (database, name) to the login material each mechanism
 * needs, and answers queries on it. Make does all the derivation up front and stops at the first
 * user it cannot accept, so no partly filled store is returned. The queries only read the map, and
 * they answer alike for an unknown user and for one who lacks the mechanism.
 */
#include "testing/quarnsim/auth/user_store.h"

#include <fmt/format.h>

#include "testing/quarnsim/auth/gssapi.h"

namespace quarnsim::auth {

base::Result<UserStore> UserStore::Make(const std::vector<server::UserOptions>& users, int sha1Iterations,
                                        int sha256Iterations) {
  UserStore store;
  for (const server::UserOptions& u : users) {
    // A user with no listed mechanisms gets both SCRAM kinds. Any listed name turns that default
    // off, so a list holding just kPlain yields no SCRAM keys.
    bool sha1 = u.mechanisms.empty();
    bool sha256 = u.mechanisms.empty();
    Entry e;
    for (const std::string& m : u.mechanisms) {
      if (m == kScramSha1) {
        sha1 = true;
      } else if (m == kScramSha256) {
        sha256 = true;
      } else if (m == kPlain) {
        // The same salt goes into the hash and the record, since CheckPlain has to repeat the
        // derivation.
        const std::string salt = RandomBytes(16);
        e.plain = ScramCredentials{HashKind::kSha256,
                                   salt,
                                   kPlainIterations,
                                   Pbkdf2(HashKind::kSha256, u.password, salt, kPlainIterations),
                                   {}};
      } else if (m == kChallengeResponse) {
        e.crDigest = Md5Hex(u.name + ":quarn:" + u.password);
      } else if (m == kX509) {
        e.x509 = true;
      } else if (m == kGSSAPI) {
        e.gssapi = true;
      } else {
        return base::NewError(fmt::format("user {}.{}: unsupported mechanism {}", u.db, u.name, m));
      }
    }
    if (sha1) {
      auto pw = ScramPassword(HashKind::kSha1, u.name, u.password);
      if (!pw.ok()) return base::Wrap(pw.error(), fmt::format("user {}.{}", u.db, u.name));
      // Each user and mechanism gets a fresh random salt, so equal passwords still produce
      // different keys.
      e.sha1 = DeriveScramCredentials(HashKind::kSha1, *pw, RandomBytes(16), sha1Iterations);
    }
    if (sha256) {
      auto pw = ScramPassword(HashKind::kSha256, u.name, u.password);
      if (!pw.ok()) return base::Wrap(pw.error(), fmt::format("user {}.{}", u.db, u.name));
      e.sha256 = DeriveScramCredentials(HashKind::kSha256, *pw, RandomBytes(28), sha256Iterations);
    }
    // Assignment replaces an earlier entry: when the same db and name occur twice, the last one
    // counts.
    store.users_[{u.db, u.name}] = std::move(e);
  }
  return store;
}

std::optional<ScramCredentials> UserStore::Lookup(std::string_view db, std::string_view user,
                                                  std::string_view mechanism) const {
  auto it = users_.find(std::make_pair(std::string(db), std::string(user)));
  if (it == users_.end()) return std::nullopt;
  if (mechanism == kScramSha1) return it->second.sha1;
  if (mechanism == kScramSha256) return it->second.sha256;
  return std::nullopt;
}

const UserStore::Entry* UserStore::find(std::string_view db, std::string_view user) const {
  auto it = users_.find(std::make_pair(std::string(db), std::string(user)));
  return it == users_.end() ? nullptr : &it->second;
}

bool UserStore::CheckPlain(std::string_view db, std::string_view user, std::string_view password) const {
  const Entry* e = find(db, user);
  if (e == nullptr || !e->plain) return false;
  const ScramCredentials& p = *e->plain;
  // For PLAIN, storedKey holds the PBKDF2 output itself, not the hashed client key of a SCRAM
  // record, so the result is compared directly.
  return ConstantTimeEqual(Pbkdf2(p.hash, password, p.salt, p.iterations), p.storedKey);
}

std::optional<std::string> UserStore::ChallengeDigest(std::string_view db, std::string_view user) const {
  const Entry* e = find(db, user);
  return e == nullptr ? std::nullopt : e->crDigest;
}

bool UserStore::AllowsX509(std::string_view db, std::string_view user) const {
  const Entry* e = find(db, user);
  return e != nullptr && e->x509;
}

bool UserStore::AllowsGSSAPI(std::string_view principal) const {
  // Principals are looked up under kExternalDb alone; a user of the same name in another database
  // does not count.
  const Entry* e = find(kExternalDb, principal);
  return e != nullptr && e->gssapi;
}

// X.509 and challenge-response are not listed here; AllowsX509 and ChallengeDigest answer for
// them.
std::vector<std::string> UserStore::Mechanisms(std::string_view db, std::string_view user) const {
  std::vector<std::string> out;
  auto it = users_.find(std::make_pair(std::string(db), std::string(user)));
  if (it == users_.end()) return out;
  if (it->second.sha1) out.emplace_back(kScramSha1);
  if (it->second.sha256) out.emplace_back(kScramSha256);
  if (it->second.plain) out.emplace_back(kPlain);
  if (it->second.gssapi) out.emplace_back(kGSSAPI);
  return out;
}

}  // namespace quarnsim::auth

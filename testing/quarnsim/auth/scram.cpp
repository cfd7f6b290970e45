/*
 * Runs the server half of a SCRAM exchange and derives the stored keys it checks against. Start
 * parses the client's first message, fetches the user's keys through the lookup and replies with
 * nonce, salt and iteration count. Finish rebuilds the signed text from what Start saved and tests
 * the client's proof against it. A step field admits one successful Start followed by one Finish
 * attempt. The looked-up keys must have been derived with the conversation's own hash, or proofs
 * will not match.
 */
#include "testing/quarnsim/auth/scram.h"

#include <vector>

#include "base/format.h"
#include "testing/quarnsim/server/error_codes.h"

namespace quarnsim::auth {

namespace {

namespace code = server::code;

base::Error malformed(std::string what) {
  return base::MakeError<ScramError>(code::kBadValue, "Invalid SCRAM message: " + std::move(what));
}

// "=2C" → ",", "=3D" → "="; any other '=' makes the name malformed.
std::optional<std::string> decodeSaslName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
      continue;
    }
    // substr stops at the end of the string, so a trailing "=" or "=2" gives a short escape that
    // matches neither case and is refused, as is lower-case "=2c". "a=2Cb" decodes to "a,b".
    std::string_view esc = s.substr(i + 1, 2);
    if (esc == "2C") {
      out.push_back(',');
    } else if (esc == "3D") {
      out.push_back('=');
    } else {
      return std::nullopt;
    }
    // Skips the two escape digits; the loop's own ++i passes the '='.
    i += 2;
  }
  return out;
}

std::string defaultNonce() { return base::Base64Encode(RandomBytes(24)); }

}  // namespace

base::Error AuthFailedError() {
  return base::MakeError<ScramError>(server::code::kAuthenticationFailed, kAuthFailedText);
}

// Keeps the hash of the client key, which is enough to verify a proof, and the server key, which
// signs the reply. salt is moved into the result only after Pbkdf2 has used it.
ScramCredentials DeriveScramCredentials(HashKind hash, std::string_view scramPassword, std::string salt,
                                        int iterations) {
  std::string salted = Pbkdf2(hash, scramPassword, salt, iterations);
  std::string clientKey = Hmac(hash, salted, "Client Key");
  ScramCredentials c;
  c.hash = hash;
  c.salt = std::move(salt);
  c.iterations = iterations;
  c.storedKey = Hash(hash, clientKey);
  c.serverKey = Hmac(hash, salted, "Server Key");
  return c;
}

base::Result<std::string> ScramPassword(HashKind hash, std::string_view user, std::string_view password) {
  if (hash == HashKind::kSha1) {
    std::string in(user);
    in += ":quarn:";
    in += password;
    return Md5Hex(in);
  }
  return SaslPrep(password);
}

ScramServerConversation::ScramServerConversation(HashKind hash, CredentialLookup lookup, NonceSource nonce)
    : hash_(hash), lookup_(std::move(lookup)), nonce_(nonce ? std::move(nonce) : NonceSource(defaultNonce)) {}

base::Result<std::string> ScramServerConversation::Start(std::string_view clientFirst) {
  if (step_ != Step::kStart) return malformed("the conversation has already started");
  // gs2-header: cbind-flag "," [authzid] ","
  size_t c1 = clientFirst.find(',');
  size_t c2 = c1 == std::string_view::npos ? c1 : clientFirst.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return malformed("missing GS2 header");
  std::string_view flag = clientFirst.substr(0, c1);
  std::string_view authzid = clientFirst.substr(c1 + 1, c2 - c1 - 1);
  if (flag != "n" && flag != "y") {
    if (!flag.empty() && flag[0] == 'p') return malformed("channel binding is not supported");
    return malformed("bad GS2 channel binding flag");
  }
  if (!authzid.empty()) return malformed("authorization identities are not supported");
  // Kept with its last comma because Finish compares these bytes with the decoded c= value.
  // "n,,n=ann,r=abc" leaves "n,," here and "n=ann,r=abc" as the bare message.
  gs2Header_ = std::string(clientFirst.substr(0, c2 + 1));
  clientFirstBare_ = std::string(clientFirst.substr(c2 + 1));

  std::vector<std::string_view> attrs = base::Split(clientFirstBare_, ',');
  if (attrs.size() < 2 || attrs[0].substr(0, 2) != "n=" || attrs[1].substr(0, 2) != "r=") {
    return malformed("expected n= and r= attributes");
  }
  if (attrs[0].size() > 2 && attrs[0][0] == 'm') return malformed("mandatory extensions are not supported");
  auto user = decodeSaslName(attrs[0].substr(2));
  if (!user || user->empty()) return malformed("bad user name");
  std::string_view clientNonce = attrs[1].substr(2);
  if (clientNonce.empty()) return malformed("empty client nonce");
  user_ = std::move(*user);

  creds_ = lookup_(user_);
  // An unknown user is not told apart from a wrong password; the conversation goes on with made-up keys so
  // that the failure comes at the same step either way.
  if (!creds_) {
    ScramCredentials fake;
    fake.hash = hash_;
    fake.salt = RandomBytes(16);
    fake.iterations = 4096;
    creds_ = std::move(fake);
    // An empty storedKey marks made-up credentials; Finish and hasCredentials both test for it.
    creds_->storedKey.clear();
  }
  combinedNonce_ = std::string(clientNonce) + nonce_();
  serverFirst_ =
      "r=" + combinedNonce_ + ",s=" + base::Base64Encode(creds_->salt) + ",i=" + std::to_string(creds_->iterations);
  // Reached only on success, so a refused first message leaves the step at kStart.
  step_ = Step::kFinish;
  return serverFirst_;
}

base::Result<std::string> ScramServerConversation::Finish(std::string_view clientFinal) {
  if (step_ != Step::kFinish) return malformed("unexpected message");
  // Set before any check, so a failed Finish cannot be tried again on this conversation.
  step_ = Step::kDone;
  size_t proofPos = clientFinal.rfind(",p=");
  if (proofPos == std::string_view::npos) return malformed("missing client proof");
  std::string_view withoutProof = clientFinal.substr(0, proofPos);
  std::string_view proofText = clientFinal.substr(proofPos + 3);
  std::vector<std::string_view> attrs = base::Split(withoutProof, ',');
  if (attrs.size() < 2 || attrs[0].substr(0, 2) != "c=" || attrs[1].substr(0, 2) != "r=") {
    return malformed("expected c= and r= attributes");
  }
  auto binding = base::Base64Decode(attrs[0].substr(2));
  if (!binding || *binding != gs2Header_) return malformed("channel binding does not match");
  if (attrs[1].substr(2) != combinedNonce_) return malformed("nonce does not match");
  auto proof = base::Base64Decode(proofText);
  // Xor below needs a proof exactly as long as the signature, hence the length check.
  if (!proof || proof->size() != HashSize(hash_)) return malformed("bad client proof");
  // Comes after the format checks, so a malformed message gets the same error whether or not the
  // user exists.
  if (creds_->storedKey.empty()) return AuthFailedError();

  std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + std::string(withoutProof);
  std::string clientSignature = Hmac(hash_, creds_->storedKey, authMessage);
  // The proof is the client key XORed with the signature, so the same XOR recovers the key, whose
  // hash must equal storedKey.
  std::string clientKey = Xor(*proof, clientSignature);
  if (!ConstantTimeEqual(Hash(hash_, clientKey), creds_->storedKey)) return AuthFailedError();
  authenticated_ = true;
  // Signing the same text with the server key lets the client verify the server in turn.
  return "v=" + base::Base64Encode(Hmac(hash_, creds_->serverKey, authMessage));
}

}  // namespace quarnsim::auth

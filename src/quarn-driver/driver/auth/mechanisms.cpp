/*
 * Carries out three authentication mechanisms. PLAIN hands a client that says everything in its
 * first message to ConductSaslConversation; X.509 sends one command and can offer the same
 * document as a speculative message; the challenge-response sends two commands in a fixed order,
 * because its key is computed from the nonce the first one returns. The first two work against
 * "$external", the third against its own database. Reauth is refused by all three.
 */
#include "quarn-driver/driver/auth/mechanisms.h"

#include <openssl/crypto.h>

#include "quarn-driver/driver/auth/scram.h"

namespace quarn::driver::auth {

namespace {
constexpr std::string_view kExternal = "$external";
}  // namespace

// Wipes this client's own copy of the password before the string frees its memory. OPENSSL_cleanse
// is used because a plain memset just before a free may be optimised away.
plainSaslClient::~plainSaslClient() { OPENSSL_cleanse(password_.data(), password_.size()); }

base::Status plainSaslClient::Start(std::string* mechanism, std::string* payload) {
  *mechanism = PLAIN;
  // Empty authorisation identity, then the user and the password, each after a zero byte.
  payload->clear();
  // push_back is needed for the zero bytes, since appending the literal "\0" as a C string would
  // add nothing. User "al" with password "pw" gives 1 + 2 + 1 + 2 = 6 bytes.
  payload->push_back('\0');
  payload->append(username_);
  payload->push_back('\0');
  payload->append(password_);
  return nullptr;
}

// Start has already sent the user and the password, so there is no answer left to give and any
// challenge ends the attempt.
base::Result<std::string> plainSaslClient::Next(const base::Context&, std::string_view) {
  return newAuthError("unexpected server challenge", nullptr);
}

base::Status PlainAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  return ConductSaslConversation(ctx, cfg, std::string(kExternal),
                                 std::make_unique<plainSaslClient>(Username, Password));
}

base::Status PlainAuthenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("Plain authentication does not support reauthentication", nullptr);
}

bsoncore::Buffer createFirstX509Message() {
  bsoncore::Buffer doc;
  // BSON stores a document's length in front of its elements, so idx remembers where this document
  // starts for the call that closes it.
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendInt32Element(doc, "authenticate", 1);
  bsoncore::AppendStringElement(doc, "mechanism", QuarnDBX509);
  bsoncore::CloseDocument(doc, idx);
  return doc;
}

namespace {

// The server authenticated the connection when it answered the speculative message; nothing is left to do.
class x509Conversation final : public SpeculativeConversation {
 public:
  // Sends the same document as Auth, so the speculative and the ordinary route ask the server for
  // the same thing.
  base::Result<bsoncore::Buffer> FirstMessage() override { return createFirstX509Message(); }
  base::Status Finish(const base::Context&, AuthConfig&, bsoncore::Document) override { return nullptr; }
};

}  // namespace

base::Status QuarnDBX509Authenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  // Only the success of the command counts; the contents of the reply are not read.
  base::Result<bsoncore::OwnedDocument> reply =
      runAuthCommand(ctx, cfg, std::string(kExternal), createFirstX509Message());
  if (!reply.ok()) return newAuthError("round trip error", reply.error());
  return nullptr;
}

base::Status QuarnDBX509Authenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("X509 does not support reauthentication", nullptr);
}

base::Result<std::unique_ptr<SpeculativeConversation>> QuarnDBX509Authenticator::CreateSpeculativeConversation() {
  return std::unique_ptr<SpeculativeConversation>(std::make_unique<x509Conversation>());
}

// Hashes the three parts run together in this order with no separator: nonce "2f", user "al" and
// digest "d0" are hashed as "2fald0". The order has to match the server's own calculation, or the
// keys differ.
std::string QuarnDBCRAuthenticator::createKey(std::string_view nonce) const {
  std::string input(nonce);
  input.append(Username).append(quarnPasswordDigest(Username, Password));
  std::string key = md5Hex(input);
  // The joined input contains the password digest, so it is wiped once the hash is taken.
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

base::Status QuarnDBCRAuthenticator::Auth(const base::Context& ctx, AuthConfig& cfg) {
  // An empty DB falls back to "admin". Both commands below use this one value.
  const std::string db = DB.empty() ? "admin" : DB;
  auto crError = [](base::Error inner) {
    return newAuthError("unable to authenticate using mechanism \"QUARNDB-CR\"", std::move(inner));
  };

  bsoncore::Buffer getnonce;
  int32_t idx = bsoncore::AppendDocumentStart(getnonce);
  bsoncore::AppendInt32Element(getnonce, "getnonce", 1);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(getnonce, idx));
  base::Result<bsoncore::OwnedDocument> reply = runAuthCommand(ctx, cfg, db, getnonce);
  if (!reply.ok()) return crError(reply.error());

  std::string nonce;
  if (base::Result<bsoncore::Value> v = reply->View().LookupErr("nonce"); v.ok()) {
    std::optional<std::string> text = v->StringValueOK();
    // A nonce that is not a string ends the attempt here, before a key is derived from it.
    if (!text) return newAuthError("unmarshal error", base::NewError("cannot decode nonce into a string"));
    nonce = std::move(*text);
  }

  bsoncore::Buffer authenticate;
  idx = bsoncore::AppendDocumentStart(authenticate);
  bsoncore::AppendInt32Element(authenticate, "authenticate", 1);
  bsoncore::AppendStringElement(authenticate, "user", Username);
  bsoncore::AppendStringElement(authenticate, "nonce", nonce);
  // The key shows knowledge of the password without sending it. It must be built from the same
  // nonce that goes into the "nonce" element.
  bsoncore::AppendStringElement(authenticate, "key", createKey(nonce));
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(authenticate, idx));
  if (base::Result<bsoncore::OwnedDocument> r = runAuthCommand(ctx, cfg, db, authenticate); !r.ok()) {
    return crError(r.error());
  }
  return nullptr;
}

base::Status QuarnDBCRAuthenticator::Reauth(const base::Context&, AuthConfig&) {
  return newAuthError("QUARNDB-CR does not support reauthentication", nullptr);
}

base::Result<std::shared_ptr<Authenticator>> newPlainAuthenticator(const Cred& cred) {
  return std::shared_ptr<Authenticator>(std::make_shared<PlainAuthenticator>(cred.Username, cred.Password));
}

base::Result<std::shared_ptr<Authenticator>> newQuarnDBX509Authenticator(const Cred& cred) {
  return std::shared_ptr<Authenticator>(std::make_shared<QuarnDBX509Authenticator>(cred.Username));
}

base::Result<std::shared_ptr<Authenticator>> newQuarnDBCRAuthenticator(const Cred& cred) {
  return std::shared_ptr<Authenticator>(
      std::make_shared<QuarnDBCRAuthenticator>(sourceOrAdmin(cred), cred.Username, cred.Password));
}

}  // namespace quarn::driver::auth

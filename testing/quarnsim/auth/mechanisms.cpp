/*
 * Turns client credentials into an authenticated user on the connection, which each route records
 * with setUser as its last check passes. The authenticate command picks a route by its mechanism
 * field, while PLAIN and the speculative X.509 attempt are called from the SASL code and share the
 * same reply helpers. The only state kept between commands is the nonce attached to the
 * connection, so a challenge-response login needs getnonce first, on that same connection. Helpers
 * report refusals as errors with a reply code, and authenticate converts them into failure
 * replies.
 */
#include "testing/quarnsim/auth/mechanisms.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/auth/scram.h"
#include "testing/quarnsim/auth/user_store.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/error_codes.h"

namespace quarnsim::auth {

namespace bsoncore = quarn::bsoncore;
using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
namespace code = server::code;

namespace {

// The nonce this connection was last given by getnonce. One attempt uses it up, whatever its outcome, so a
// key seen once cannot be replayed.
struct NonceState {
  // Empty before the first getnonce and again after an attempt; a second getnonce overwrites an
  // unused value, so only the latest nonce counts.
  std::optional<std::string> nonce;
};

// A missing field and a field of another type both come back as nullopt, so callers that must tell
// them apart have to look the field up themselves.
std::optional<std::string> stringField(const bsoncore::Document& doc, std::string_view key) {
  auto v = doc.LookupErr(key);
  return v.ok() ? v->StringValueOK() : std::nullopt;
}

base::Buffer authenticatedReply(std::string_view db, std::string_view user) {
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "dbname", db);
  bsoncore::AppendStringElement(d, "user", user);
  bsoncore::CloseDocument(d, start);
  return d;
}

// Eight random bytes are folded, first byte highest, into one integer and printed as 16 hex
// digits. The zero padding keeps the length fixed: bytes 00 00 00 00 00 00 01 ff give
// "00000000000001ff".
CommandReply getnonce(CommandContext& ctx, const CommandRequest&) {
  std::string nonce = fmt::format("{:016x}", [] {
    const std::string r = RandomBytes(8);
    uint64_t v = 0;
    // The cast matters where char is signed: without it a byte such as 0xff would widen to all
    // ones and overwrite the bytes already shifted in.
    for (char c : r) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
  }());
  ctx.connection.Attachment<NonceState>().nonce = nonce;
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendStringElement(d, "nonce", nonce);
  bsoncore::CloseDocument(d, start);
  return CommandReply::Success(std::move(d));
}

// The key is MD5 of nonce, user and the user's digest, as 32 lower-case hex digits.
CommandReply challengeResponse(CommandContext& ctx, const CommandRequest& req, const UserStore& users) {
  // The nonce is taken out before anything is checked, so even a request with missing fields uses
  // it up and the client must call getnonce again.
  std::optional<std::string> issued = std::exchange(ctx.connection.Attachment<NonceState>().nonce, std::nullopt);
  bsoncore::Document doc(req.command);
  auto user = stringField(doc, "user");
  auto nonce = stringField(doc, "nonce");
  auto key = stringField(doc, "key");
  if (!user || !nonce || !key) {
    return CommandReply::Failure(code::kBadValue, "authenticate requires string 'user', 'nonce' and 'key' fields");
  }
  // With no nonce outstanding the request is refused whatever it sends. Past this point the
  // client's nonce equals the issued one, so the key can be computed from either.
  if (!issued || !ConstantTimeEqual(*issued, *nonce)) {
    return CommandReply::Failure(code::kAuthenticationFailed, "the nonce was not issued to this connection");
  }
  auto digest = users.ChallengeDigest(req.db, *user);
  // A user without a digest and a wrong key get the same reply, so the answer does not tell which
  // of the two was at fault.
  if (!digest || !ConstantTimeEqual(Md5Hex(*nonce + *user + *digest), *key)) {
    return CommandReply::Failure(code::kAuthenticationFailed, kAuthFailedText);
  }
  ctx.connection.setUser({req.db, *user});
  return CommandReply::Success(authenticatedReply(req.db, *user));
}

// Checks an X.509 request against the connection's certificate; the subject on success.
base::Result<std::string> x509(CommandContext& ctx, std::string_view db, const bsoncore::Document& doc,
                               const UserStore& users) {
  // The database is checked before the certificate because the user recorded below belongs to
  // $external, whatever database the command named.
  if (db != kExternalDb) {
    return base::MakeError<ScramError>(code::kAuthenticationFailed,
                                       "X.509 authentication must run against the $external database");
  }
  if (ctx.connection.peerCertificateDER().empty()) {
    return base::MakeError<ScramError>(code::kAuthenticationFailed, "no client certificate was presented");
  }
  auto subject = SubjectRFC2253(ctx.connection.peerCertificateDER());
  // The parser's own message is replaced by the general authentication error, which carries the
  // reply code that a plain error lacks.
  if (!subject.ok()) return AuthFailedError();
  // A user name is optional; given, it must be the certificate's subject.
  if (auto v = doc.LookupErr("user"); v.ok()) {
    // A user field that is present but not a string counts as a mismatch rather than as absent.
    auto user = v->StringValueOK();
    if (!user || *user != *subject) {
      return base::MakeError<ScramError>(code::kAuthenticationFailed,
                                         "the user name does not match the client certificate's subject");
    }
  }
  if (!users.AllowsX509(kExternalDb, *subject)) {
    return AuthFailedError();
  }
  // The subject is copied into the connection's user before the return moves it out; the other
  // order would record an emptied name.
  ctx.connection.setUser({std::string(kExternalDb), *subject});
  return std::move(*subject);
}

// Without a mechanism field the request is taken as challenge-response, but a field of the wrong
// type is an error and does not fall back to it. Only the challenge-response route touches the
// nonce, so an X.509 attempt leaves an issued one usable.
CommandReply authenticate(CommandContext& ctx, const CommandRequest& req, const UserStore& users) {
  bsoncore::Document doc(req.command);
  auto mechV = doc.LookupErr("mechanism");
  std::optional<std::string> mechanism =
      mechV.ok() ? mechV->StringValueOK() : std::optional<std::string>(std::string(kChallengeResponse));
  if (!mechanism) return CommandReply::Failure(code::kBadValue, "authenticate's 'mechanism' must be a string");
  if (*mechanism == kChallengeResponse) return challengeResponse(ctx, req, users);
  if (*mechanism != kX509) {
    return CommandReply::Failure(
        code::kMechanismUnavailable,
        fmt::format("Received authentication for mechanism {} which is not enabled", *mechanism));
  }
  auto subject = x509(ctx, req.db, doc, users);
  if (!subject.ok()) {
    // An error that is not a ScramError has no code of its own and is reported as an
    // authentication failure.
    const auto* e = base::As<ScramError>(subject.error());
    return CommandReply::Failure(e != nullptr ? e->code() : code::kAuthenticationFailed, subject.error().Message());
  }
  return CommandReply::Success(authenticatedReply(kExternalDb, *subject));
}

}  // namespace

base::Result<std::string> SubjectRFC2253(std::string_view certDER) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDER.data());
  // d2i_X509 moves the pointer it is given past what it parsed, which is why p is a separate
  // variable.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDER.size()));
  if (cert == nullptr) return base::NewError("not a DER certificate");
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The text lives in the BIO's own memory and has no terminating NUL to rely on, so it is copied
  // by length before BIO_free releases it.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return out;
}

base::Result<base::Buffer> PlainStart(CommandContext& ctx, std::string_view db, std::string_view payload,
                                      const UserStore& users) {
  // authzid NUL authcid NUL passwd
  const size_t first = payload.find('\0');
  // When the first NUL is missing, npos is passed on instead of searching from npos + 1, which
  // would wrap to 0. For "\0ann\0pw" first is 0 and second is 4, so the user is the 3 bytes from 1
  // and the password starts at 5.
  const size_t second = first == std::string_view::npos ? first : payload.find('\0', first + 1);
  if (second == std::string_view::npos) {
    return base::MakeError<ScramError>(code::kBadValue, "Incorrectly formatted PLAIN client message");
  }
  const std::string_view authz = payload.substr(0, first);
  const std::string_view user = payload.substr(first + 1, second - first - 1);
  // Everything after the second NUL belongs to the password, further NULs included.
  const std::string_view password = payload.substr(second + 1);
  if (!authz.empty() && authz != user) {
    return base::MakeError<ScramError>(code::kBadValue, "PLAIN authorisation identities are not supported");
  }
  if (!users.CheckPlain(db, user, password)) {
    return AuthFailedError();
  }
  ctx.connection.setUser({std::string(db), std::string(user)});
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  // The exchange is complete in one reply, so no session is stored and the id is the same constant
  // the SASL commands use.
  bsoncore::AppendInt32Element(d, "conversationId", 1);
  bsoncore::AppendBooleanElement(d, "done", true);
  bsoncore::AppendBinaryElement(d, "payload", 0, base::ByteView());
  bsoncore::CloseDocument(d, start);
  return d;
}

// Both commands are open to unauthenticated connections because they are how a connection becomes
// authenticated. The handler's copy of the shared pointer keeps the user store alive as long as
// the handler itself.
void RegisterExternalCommands(server::CommandTable& table, std::shared_ptr<const UserStore> users) {
  table.Register({.name = "getnonce", .handler = getnonce, .requiresAuth = false});
  table.Register(
      {.name = "authenticate",
       .handler = [users](CommandContext& ctx, const CommandRequest& req) { return authenticate(ctx, req, *users); },
       .requiresAuth = false});
}

std::optional<base::Buffer> SpeculativeX509(CommandContext& ctx, base::ByteView docBytes, const UserStore& users) {
  bsoncore::Document doc(docBytes);
  // A missing mechanism compares unequal to the X.509 name, so there is no challenge-response
  // default here as there is in authenticate.
  if (stringField(doc, "mechanism") != std::string(kX509)) return std::nullopt;
  // On success x509 has already set the connection's user, so the caller only has to pass the
  // document on. A missing db means $external, while any other database fails inside x509.
  auto subject = x509(ctx, stringField(doc, "db").value_or(std::string(kExternalDb)), doc, users);
  if (!subject.ok()) return std::nullopt;
  return authenticatedReply(kExternalDb, *subject);
}

}  // namespace quarnsim::auth

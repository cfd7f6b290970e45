/*
 * Runs SASL logins over saslStart, saslContinue and the attempt carried in hello. A shared first
 * step picks the mechanism and either finishes at once or leaves a session attached to the
 * connection, which saslContinue finds, advances and drops. Starting again discards an unfinished
 * session, so a connection has at most one. The user is set on the connection when a mechanism
 * accepts the client, and errors travel as ScramErrors until the command handlers turn them into
 * replies.
 */
#include "testing/quarnsim/auth/sasl_commands.h"

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/auth/aws.h"
#include "testing/quarnsim/auth/gssapi.h"
#include "testing/quarnsim/auth/mechanisms.h"
#include "testing/quarnsim/auth/oidc.h"
#include "testing/quarnsim/auth/scram.h"
#include "testing/quarnsim/server/connection_state.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::auth {

namespace bsoncore = quarn::bsoncore;
using base::Buffer;
using base::ByteView;
using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
namespace code = server::code;

namespace {

// A connection holds a single session, so one constant id is enough; saslContinue refuses any
// other value.
constexpr int32_t kConversationId = 1;

// The conversation in progress on one connection.
struct SaslSession {
  // Which of conversation, oidcAwaitingToken, awsNonce and gssapi is set tells saslContinue the
  // mechanism. The first step sets just one of them.
  std::unique_ptr<ScramServerConversation> conversation;
  // The database saslStart ran on; saslContinue must name the same one.
  std::string db;
  // The client's request to end SCRAM with the server's final message instead of one more empty
  // round trip.
  bool skipEmptyExchange = false;
  bool awaitingEmpty = false;      // the server signature was sent; an empty message ends the exchange
  bool oidcAwaitingToken = false;  // the identity provider was described; the token comes next
  std::string awsNonce;            // the cloud mechanism's nonce, until its signed request comes
  std::unique_ptr<GSSAPIServerConversation> gssapi;
  // A default-made session has none of these set and so reads as inactive, which is how
  // saslContinue recognises a connection where nothing was started.
  bool active() const { return conversation != nullptr || oidcAwaitingToken || !awsNonce.empty() || gssapi != nullptr; }
};

// Returns nullopt when the field is missing or is neither binary nor a string; an empty payload is
// a value, which the closing SCRAM message depends on.
std::optional<std::string> payloadOf(const bsoncore::Document& doc) {
  auto v = doc.LookupErr("payload");
  if (!v.ok()) return std::nullopt;
  if (auto bin = v->BinaryOK()) return std::string(bsoncore::TextOf(bin->second));
  // Some clients send the payload as a string.
  return v->StringValueOK();
}

base::Buffer stepReply(int32_t id, bool done, std::string_view payload) {
  base::Buffer d;
  int32_t start = bsoncore::AppendDocumentStart(d);
  bsoncore::AppendInt32Element(d, "conversationId", id);
  bsoncore::AppendBooleanElement(d, "done", done);
  bsoncore::AppendBinaryElement(d, "payload", 0, bsoncore::ViewOf(payload));
  bsoncore::CloseDocument(d, start);
  return d;
}

// Only a ScramError's text reaches the client. Any other error is answered with the general
// failure text, so internal details stay out of the reply.
CommandReply fromError(const base::Error& err) {
  const auto* s = base::As<ScramError>(err);
  return CommandReply::Failure(s ? s->code() : code::kAuthenticationFailed, s ? s->Message() : kAuthFailedText);
}

// Checks the {jwt} document of an OIDC step and authenticates the connection with the token's user until the
// token expires.
base::Result<base::Buffer> oidcToken(CommandContext& ctx, const bsoncore::Document& payload) {
  auto jwt = payload.LookupErr("jwt");
  std::optional<std::string> token = jwt.ok() ? jwt->StringValueOK() : std::nullopt;
  if (!token) return base::MakeError<ScramError>(code::kBadValue, "QUARNDB-OIDC step requires a string 'jwt'");
  // The options are dereferenced without a check because this is reached only after the first step
  // found the mechanism configured.
  auto verified = VerifyJWT(*ctx.server.options().oidc, *token, ctx.server.clock().WallNow());
  if (!verified.ok()) {
    // VerifyJWT's plain error is wrapped here, since fromError would otherwise hide which check
    // failed.
    return base::MakeError<ScramError>(code::kAuthenticationFailed,
                                       "Authentication failed: " + verified.error().Message());
  }
  ctx.connection.setUser({std::string(kExternalDb), verified->user, verified->expiresAt});
  return stepReply(kConversationId, true, "");
}

// The payload of an OIDC step: a BSON document, checked before it is read.
base::Result<bsoncore::Document> oidcPayload(const std::optional<std::string>& payload) {
  if (!payload) return base::MakeError<ScramError>(code::kBadValue, "saslStart requires a binary 'payload'");
  bsoncore::Document doc(bsoncore::ViewOf(*payload));
  if (!doc.Validate().ok()) return base::MakeError<ScramError>(code::kBadValue, "Invalid QUARNDB-OIDC payload");
  return doc;
}

// One GSSAPI message; the conversation stays on the connection until it is done or fails.
base::Result<base::Buffer> gssapiStep(CommandContext& ctx, SaslSession& session, std::string_view payload) {
  auto reply = session.gssapi->Step(payload);
  if (!reply.ok()) {
    ctx.connection.DropAttachment<SaslSession>();
    return reply.error();
  }
  if (reply->done) {
    // The user is read from the conversation before the drop, which may destroy it.
    ctx.connection.setUser({std::string(kExternalDb), session.gssapi->user()});
    ctx.connection.DropAttachment<SaslSession>();
  } else if (&session != &ctx.connection.Attachment<SaslSession>()) {
    // Only a local session needs storing, and only once its first step succeeded with more to
    // come. The address test above avoids moving the attached session onto itself.
    ctx.connection.Attachment<SaslSession>() = std::move(session);
  }
  return stepReply(kConversationId, reply->done, reply->payload);
}

// The refusal of a mechanism that authenticates $external users elsewhere.
base::Error externalOnly(std::string_view mechanism) {
  return base::MakeError<ScramError>(
      code::kAuthenticationFailed, fmt::format("{} authentication must run against the $external database", mechanism));
}

// The shared first step: parses the saslStart document and starts the conversation on `session`.
base::Result<base::Buffer> start(CommandContext& ctx, const bsoncore::Document& doc, std::string db,
                                 const UserStore& users) {
  auto mech = doc.LookupErr("mechanism");
  std::optional<std::string> mechanism = mech.ok() ? mech->StringValueOK() : std::nullopt;
  if (!mechanism) return base::MakeError<ScramError>(code::kBadValue, "saslStart requires a string 'mechanism'");
  HashKind hash;
  if (*mechanism == kPlain) {
    auto payload = payloadOf(doc);
    if (!payload) return base::MakeError<ScramError>(code::kBadValue, "saslStart requires a binary 'payload'");
    return PlainStart(ctx, db, *payload, users);
  }
  // When the mechanism is not configured this condition is false and control falls through to the
  // "not enabled" refusal at the end, as for an unknown name. The same holds for the next two
  // mechanisms.
  if (*mechanism == kOIDC && ctx.server.options().oidc) {
    if (db != kExternalDb) return externalOnly(kOIDC);
    const std::optional<std::string> bytes = payloadOf(doc);
    auto payload = oidcPayload(bytes);
    if (!payload.ok()) return payload.error();
    // A client that already has a token finishes in this one step; the presence of the field
    // decides, and oidcToken checks its type.
    if (payload->LookupErr("jwt").ok()) return oidcToken(ctx, *payload);
    // A principal step: the client learns where to get a token and sends it next.
    SaslSession session;
    session.db = db;
    session.oidcAwaitingToken = true;
    ctx.connection.Attachment<SaslSession>() = std::move(session);
    const base::Buffer info = IdpInfo(*ctx.server.options().oidc);
    return stepReply(kConversationId, false, bsoncore::TextOf(base::ByteView(info)));
  }
  if (*mechanism == kAWS && ctx.server.options().aws) {
    if (db != kExternalDb) return externalOnly(kAWS);
    const std::optional<std::string> bytes = payloadOf(doc);
    if (!bytes) return base::MakeError<ScramError>(code::kBadValue, "saslStart requires a binary 'payload'");
    auto nonce = AWSServerNonce(*bytes);
    if (!nonce.ok()) return nonce.error();
    SaslSession session;
    session.db = db;
    // The same nonce goes into the challenge and the session, so that the signed request can later
    // be checked against what this connection was sent.
    session.awsNonce = *nonce;
    ctx.connection.Attachment<SaslSession>() = std::move(session);
    const base::Buffer challenge = AWSChallenge(*ctx.server.options().aws, *nonce);
    return stepReply(kConversationId, false, bsoncore::TextOf(base::ByteView(challenge)));
  }
  if (*mechanism == kGSSAPI && ctx.server.options().gssapi) {
    if (db != kExternalDb) return externalOnly(kGSSAPI);
    const std::optional<std::string> token = payloadOf(doc);
    if (!token) return base::MakeError<ScramError>(code::kBadValue, "saslStart requires a binary 'payload'");
    SaslSession session;
    session.db = db;
    // The conversation keeps references to the options and the user store, so both must outlive
    // the session.
    session.gssapi = std::make_unique<GSSAPIServerConversation>(*ctx.server.options().gssapi, users);
    return gssapiStep(ctx, session, *token);
  }
  if (*mechanism == kScramSha1) {
    hash = HashKind::kSha1;
  } else if (*mechanism == kScramSha256) {
    hash = HashKind::kSha256;
  } else {
    return base::MakeError<ScramError>(
        code::kMechanismUnavailable,
        fmt::format("Received authentication for mechanism {} which is not enabled", *mechanism));
  }
  auto payload = payloadOf(doc);
  if (!payload) return base::MakeError<ScramError>(code::kBadValue, "saslStart requires a binary 'payload'");
  bool skip = false;
  // A missing options document, a missing flag or a flag that is not a boolean all leave the extra
  // empty exchange in place.
  if (auto opts = doc.LookupErr("options"); opts.ok()) {
    if (auto o = opts->DocumentOK()) {
      if (auto s = o->LookupErr("skipEmptyExchange"); s.ok()) skip = s->BooleanOK().value_or(false);
    }
  }
  SaslSession session;
  session.db = db;
  session.skipEmptyExchange = skip;
  std::string mechName = *mechanism;
  // The lookup is stored for later use, so the database and mechanism name are captured by value;
  // the user store is captured by reference and must outlive the conversation.
  session.conversation = std::make_unique<ScramServerConversation>(
      hash, [&users, db, mechName](std::string_view user) { return users.Lookup(db, user, mechName); });
  auto first = session.conversation->Start(*payload);
  if (!first.ok()) return first.error();
  ctx.connection.Attachment<SaslSession>() = std::move(session);
  return stepReply(kConversationId, false, *first);
}

CommandReply saslStart(CommandContext& ctx, const CommandRequest& req, const UserStore& users) {
  // Dropped before the new request is looked at, so even an invalid saslStart ends the earlier
  // conversation.
  ctx.connection.DropAttachment<SaslSession>();
  auto r = start(ctx, bsoncore::Document(req.command), req.db, users);
  if (!r.ok()) return fromError(r.error());
  return CommandReply::Success(std::move(*r));
}

CommandReply saslContinue(CommandContext& ctx, const CommandRequest& req) {
  // s refers to the attachment itself. Each branch that drops the session must first copy what it
  // still needs and not touch s afterwards.
  SaslSession& s = ctx.connection.Attachment<SaslSession>();
  bsoncore::Document doc(req.command);
  auto idV = doc.LookupErr("conversationId");
  std::optional<int32_t> id = idV.ok() ? idV->AsInt32OK() : std::nullopt;
  // A wrong id or database ends the session as well as failing the command, so the client has to
  // begin again with saslStart.
  if (!s.active() || !id || *id != kConversationId || s.db != req.db) {
    ctx.connection.DropAttachment<SaslSession>();
    return CommandReply::Failure(code::kProtocolError, "No SASL session state found");
  }
  auto payload = payloadOf(doc);
  if (!payload) {
    ctx.connection.DropAttachment<SaslSession>();
    return CommandReply::Failure(code::kBadValue, "saslContinue requires a binary 'payload'");
  }
  if (!s.awsNonce.empty()) {
    // One signed request per nonce: the conversation ends here whatever the outcome.
    const std::string nonce = s.awsNonce;
    // The nonce was copied above because this drop destroys the session holding it. Dropping
    // before verification means a failed request cannot be followed by a second try on the same
    // nonce.
    ctx.connection.DropAttachment<SaslSession>();
    auto user = AWSVerify(*ctx.server.options().aws, nonce, *payload, ctx.server.clock().WallNow());
    if (!user.ok()) return fromError(user.error());
    ctx.connection.setUser({std::string(kExternalDb), *user});
    return CommandReply::Success(stepReply(kConversationId, true, ""));
  }
  if (s.gssapi) {
    // No drop is needed here: gssapiStep removes the session itself on failure or completion and
    // otherwise leaves it attached.
    auto r = gssapiStep(ctx, s, *payload);
    if (!r.ok()) return fromError(r.error());
    return CommandReply::Success(std::move(*r));
  }
  if (s.oidcAwaitingToken) {
    // The token gets one try; after a refusal the client must start over with saslStart.
    ctx.connection.DropAttachment<SaslSession>();
    auto doc = oidcPayload(payload);
    auto r = doc.ok() ? oidcToken(ctx, *doc) : base::Result<base::Buffer>(doc.error());
    if (!r.ok()) return fromError(r.error());
    return CommandReply::Success(std::move(*r));
  }
  // This must come before Finish, because the SCRAM conversation is still set while the closing
  // empty message is awaited.
  if (s.awaitingEmpty) {
    ctx.connection.DropAttachment<SaslSession>();
    if (!payload->empty()) return CommandReply::Failure(code::kBadValue, "SCRAM exchange is already complete");
    return CommandReply::Success(stepReply(kConversationId, true, ""));
  }
  auto final = s.conversation->Finish(*payload);
  if (!final.ok()) {
    ctx.connection.DropAttachment<SaslSession>();
    return fromError(final.error());
  }
  // The connection is authenticated as soon as the client's proof is accepted, even if the closing
  // empty exchange never follows. The session's database is used, which was checked equal to the
  // request's.
  ctx.connection.setUser({s.db, s.conversation->user()});
  // With the flag set, this reply already says done and the session goes. Otherwise it carries the
  // server's final message with done false, and the next saslContinue must be empty.
  bool done = s.skipEmptyExchange;
  if (done) {
    ctx.connection.DropAttachment<SaslSession>();
  } else {
    s.awaitingEmpty = true;
  }
  return CommandReply::Success(stepReply(kConversationId, done, *final));
}

}  // namespace

// The SASL commands need no prior login, since they are what provides one. saslContinue takes no
// user store because a conversation keeps the access it was started with.
void RegisterAuthCommands(server::CommandTable& table, std::shared_ptr<const UserStore> users) {
  table.Register(
      {.name = "saslStart",
       .handler = [users](CommandContext& ctx, const CommandRequest& req) { return saslStart(ctx, req, *users); },
       .requiresAuth = false});
  table.Register({.name = "saslContinue", .handler = saslContinue, .requiresAuth = false});
  RegisterExternalCommands(table, users);
}

// Failures give nullopt instead of an error, so hello itself still succeeds and simply omits the
// attempt. Mechanisms that finish in one step authenticate the connection here; others leave a
// session for saslContinue.
std::optional<base::Buffer> SpeculativeAuthenticate(CommandContext& ctx, base::ByteView saslStartDoc,
                                                    const UserStore& users) {
  ctx.connection.DropAttachment<SaslSession>();
  bsoncore::Document doc(saslStartDoc);
  // An "authenticate" field marks the X.509 form, which needs no session and is handled apart from
  // SASL.
  if (doc.LookupErr("authenticate").ok()) return SpeculativeX509(ctx, saslStartDoc, users);
  auto dbV = doc.LookupErr("db");
  std::optional<std::string> db = dbV.ok() ? dbV->StringValueOK() : std::nullopt;
  // There is no command database to fall back on here, so the document must name its own.
  if (!db || !doc.LookupErr("saslStart").ok()) return std::nullopt;
  auto r = start(ctx, doc, *db, users);
  if (!r.ok()) return std::nullopt;
  // A user without keys for the mechanism is not answered with made-up ones here: the attempt is left out of
  // the reply, so the client asks for the user's mechanisms and authenticates with one they have.
  const SaslSession& s = ctx.connection.Attachment<SaslSession>();
  // Only SCRAM sets conversation, so the other mechanisms pass this test untouched. The session is
  // dropped too, or saslContinue could carry on an attempt the client was never told about.
  if (s.conversation != nullptr && !s.conversation->hasCredentials()) {
    ctx.connection.DropAttachment<SaslSession>();
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace quarnsim::auth

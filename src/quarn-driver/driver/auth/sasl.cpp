/*
 * Drives a SASL exchange from saslStart to its end, on a connection it only borrows.
 * ConductSaslConversation builds a conversation, sends the document from FirstMessage through
 * runAuthCommand and hands the reply to Finish; a speculative conversation uses the same two
 * methods, but its first reply comes with the hello. Finish then loops: it decodes the reply into
 * a saslResponse, lets the SaslClient answer the payload and sends that answer as saslContinue.
 * FirstMessage has to run first, because it starts the client and learns the mechanism name that
 * later errors carry.
 */
#include "quarn-driver/driver/auth/sasl.h"

#include <fmt/format.h>

#include "quarn-driver/driver/operation.h"

namespace quarn::driver::auth {

base::Error newSaslError(const std::string& mechanism, base::Error inner) {
  return newAuthError(fmt::format("unable to authenticate using mechanism \"{}\"", mechanism), std::move(inner));
}

namespace {

// The connection being authenticated, lent to the executor: every call passes through except Close, since the
// connection stays with whoever set it up (the handshake, or the operation that asked for re-authentication).
class lentConnection final : public driver::Connection {
 public:
  // Keeps a reference, so the wrapped connection must outlive the wrapper.
  explicit lentConnection(driver::Connection& c) : c_(c) {}
  address::Address Address() const override { return c_.Address(); }
  base::Status Close() override { return nullptr; }
  description::Server Description() const override { return c_.Description(); }
  uint64_t DriverConnectionID() const override { return c_.DriverConnectionID(); }
  std::string ID() const override { return c_.ID(); }
  uint64_t OIDCTokenGenID() const override { return c_.OIDCTokenGenID(); }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context& ctx) override { return c_.ReadWireMessage(ctx); }
  std::optional<int64_t> ServerConnectionID() const override { return c_.ServerConnectionID(); }
  void SetOIDCTokenGenID(uint64_t id) override { c_.SetOIDCTokenGenID(id); }
  bool Stale() const override { return c_.Stale(); }
  base::Status WriteWireMessage(const base::Context& ctx, bsoncore::ByteView wm) override {
    return c_.WriteWireMessage(ctx, wm);
  }

 private:
  driver::Connection& c_;
};

}  // namespace

base::Result<bsoncore::OwnedDocument> runAuthCommand(const base::Context& ctx, AuthConfig& cfg, const std::string& db,
                                                     bsoncore::ByteView body) {
  bsoncore::OwnedDocument reply;
  Operation op;
  // Captures a view, not a copy, so the caller's body must stay alive until Execute returns. It
  // must be a complete document: four bytes are dropped from the front and one from the back.
  op.CommandFn = [body](bsoncore::Buffer& dst, const description::SelectedServer&) -> base::Status {
    // The body's elements, without its length prefix and closing byte.
    dst.insert(dst.end(), body.begin() + 4, body.end() - 1);
    return nullptr;
  };
  op.Database = db;
  op.Deployment = std::make_shared<SingleConnectionDeployment>(std::make_shared<lentConnection>(*cfg.Connection));
  op.Clock = cfg.ClusterClock;
  op.ServerAPI = cfg.ServerAPI;
  op.ProcessResponseFn = [&reply](const ResponseInfo& info) -> base::Status {
    // Copied because the reply is returned to the caller after the operation is gone.
    reply = bsoncore::OwnedDocument::Copy(info.ServerResponse);
    return nullptr;
  };
  KL_RETURN_IF_ERROR(op.Execute(ctx));
  return reply;
}

namespace {

// The defaults give absent fields a meaning: no code counts as success, no done as a conversation
// still open.
struct saslResponse {
  int32_t ConversationID = 0;
  int32_t Code = 0;
  bool Done = false;
  std::string Payload;
};

// Reads the fields a conversation needs into `res`; fields the reply leaves out keep their values.
base::Status decodeSaslResponse(bsoncore::Document doc, saslResponse& res) {
  // Validated before the lookups, which treat a failed LookupErr as an absent field and not as a
  // damaged document.
  KL_RETURN_IF_ERROR(doc.Validate());
  auto integer = [&](std::string_view key, int32_t& dst) -> base::Status {
    base::Result<bsoncore::Value> v = doc.LookupErr(key);
    if (!v.ok()) return nullptr;
    std::optional<int32_t> n = v->AsInt32OK();
    if (!n) return base::NewError(fmt::format("cannot decode {} into an integer", key));
    dst = *n;
    return nullptr;
  };
  KL_RETURN_IF_ERROR(integer("conversationId", res.ConversationID));
  KL_RETURN_IF_ERROR(integer("code", res.Code));
  if (base::Result<bsoncore::Value> v = doc.LookupErr("done"); v.ok()) {
    std::optional<bool> b = v->BooleanOK();
    if (!b) return base::NewError("cannot decode done into a boolean");
    res.Done = *b;
  }
  if (base::Result<bsoncore::Value> v = doc.LookupErr("payload"); v.ok()) {
    auto bin = v->BinaryOK();
    if (!bin) return base::NewError("cannot decode payload into a byte slice");
    // Takes its own copy of the bytes: finish keeps `res` across rounds, while each reply document
    // dies with its round.
    res.Payload.assign(bin->second.begin(), bin->second.end());
  }
  return nullptr;
}

}  // namespace

saslConversation::~saslConversation() {
  // Covers a conversation whose Finish never ran, for instance after a failed FirstMessage;
  // closed_ prevents a second Close.
  if (!closed_) client_->Close();
}

base::Result<bsoncore::Buffer> saslConversation::FirstMessage() {
  std::string payload;
  base::Status st = client_->Start(&mechanism_, &payload);
  if (!st.ok()) return st.error();

  bsoncore::Buffer doc;
  int32_t idx = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendInt32Element(doc, "saslStart", 1);
  bsoncore::AppendStringElement(doc, "mechanism", mechanism_);
  bsoncore::AppendBinaryElement(doc, "payload", 0, base::ViewOf(payload));
  // A speculative first message is not sent by runAuthCommand, which would set the database on the
  // operation, so the document names it itself.
  if (speculative_) bsoncore::AppendStringElement(doc, "db", source_);
  bsoncore::Buffer options = client_->StartCommandOptions();
  if (!options.empty()) bsoncore::AppendDocumentElement(doc, "options", options);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));
  return doc;
}

base::Status saslConversation::Finish(const base::Context& ctx, AuthConfig& cfg, bsoncore::Document firstResponse) {
  // The early returns sit in finish, so success and failure alike pass through the one Close
  // below.
  base::Status st = finish(ctx, cfg, firstResponse);
  closed_ = true;
  client_->Close();
  return st;
}

base::Status saslConversation::finish(const base::Context& ctx, AuthConfig& cfg, bsoncore::Document firstResponse) {
  saslResponse res;
  if (base::Status st = decodeSaslResponse(firstResponse, res); !st.ok()) {
    return newSaslError(mechanism_, base::Wrap(st.error(), "unmarshal error"));
  }
  // Every continuation names the conversation the first reply opened.
  const int32_t cid = res.ConversationID;
  for (;;) {
    // Tested before done, so a reply with done set and a non-zero code still fails.
    if (res.Code != 0) return newSaslError(mechanism_, nullptr);
    // Covers a server that needs one more empty round: SCRAM verified the signature in the
    // previous pass, its empty answer was sent, and this reply says done. Calling Next again would
    // fail, as the client has no step left.
    if (res.Done && client_->Completed()) return nullptr;

    base::Result<std::string> payload = client_->Next(ctx, res.Payload);
    if (!payload.ok()) return newSaslError(mechanism_, payload.error());
    // The reply was the last one and Next has just accepted its payload, so the answer is not
    // sent. A done that arrives before the client is complete does not end the loop.
    if (res.Done && client_->Completed()) return nullptr;

    bsoncore::Buffer doc;
    int32_t idx = bsoncore::AppendDocumentStart(doc);
    bsoncore::AppendInt32Element(doc, "saslContinue", 1);
    bsoncore::AppendInt32Element(doc, "conversationId", cid);
    bsoncore::AppendBinaryElement(doc, "payload", 0, base::ViewOf(*payload));
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(doc, idx));

    base::Result<bsoncore::OwnedDocument> reply = runAuthCommand(ctx, cfg, source_, doc);
    if (!reply.ok()) return newSaslError(mechanism_, reply.error());
    if (base::Status st = decodeSaslResponse(reply->View(), res); !st.ok()) {
      return newSaslError(mechanism_, base::Wrap(st.error(), "unmarshal error"));
    }
  }
}

base::Status ConductSaslConversation(const base::Context& ctx, AuthConfig& cfg, const std::string& db,
                                     std::unique_ptr<SaslClient> client) {
  saslConversation conv(std::move(client), db, false);
  base::Result<bsoncore::Buffer> first = conv.FirstMessage();
  // The mechanism name is present here if the client set it before failing, as
  // scramSaslAdapter::Start does.
  if (!first.ok()) return newSaslError(conv.mechanism(), first.error());
  base::Result<bsoncore::OwnedDocument> reply = runAuthCommand(ctx, cfg, db, *first);
  if (!reply.ok()) return newSaslError(conv.mechanism(), reply.error());
  return conv.Finish(ctx, cfg, reply->View());
}

}  // namespace quarn::driver::auth

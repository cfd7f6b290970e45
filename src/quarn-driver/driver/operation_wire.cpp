// Building command messages, the round trips, and reading and decoding replies.
#include <fmt/format.h>

#include "base/bytes.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/wiremessage/compression.h"

namespace quarn::driver {

namespace wm = wiremessage;

namespace {

// The same test as in addCommandFields. The two must agree, so that in an OP_MSG the batch goes
// either into the encrypted body or into its own section, never both.
bool shouldEncrypt(const Operation& op) { return op.Crypt && !op.Crypt->BypassAutoEncryption(); }

// Gives the flag that lets a server answer a legacy query as a secondary. A direct connection to a
// server that is not a router sets it whatever the preference; elsewhere it takes a preference
// other than primary.
wm::QueryFlag secondaryOK(const Operation& op, const description::SelectedServer& desc) {
  const description::Server& server = desc;
  if (desc.Kind == description::TopologyKind::Single && server.Kind != description::ServerKind::Quarns) {
    return wm::SecondaryOK;
  }
  if (op.ReadPreference && op.ReadPreference->Mode() != readpref::Mode::Primary) return wm::SecondaryOK;
  return 0;
}

// Stands in for the reply to a message that gets none, so that the caller has a document to work
// with. It is built once, on the first call.
bsoncore::OwnedDocument OkReply() {
  static const bsoncore::OwnedDocument ok = [] {
    bsoncore::Buffer b;
    int32_t idx = bsoncore::AppendDocumentStart(b);
    bsoncore::AppendInt32Element(b, "ok", 1);
    bsoncore::CloseDocument(b, idx);
    return bsoncore::OwnedDocument::Adopt(std::move(b));
  }();
  return ok;
}

}  // namespace

// Adds the fields that both message forms share. addReadConcern must run before addSession: it
// asks whether the transaction is starting, and addSession ends by applying the command to the
// session.
base::Status Operation::addAssembledFields(bsoncore::Buffer& dst, const description::SelectedServer& desc,
                                           int64_t maxTimeMS) const {
  KL_RETURN_IF_ERROR(addReadConcern(dst, desc));
  KL_RETURN_IF_ERROR(addWriteConcern(dst, desc));
  KL_RETURN_IF_ERROR(addSession(dst, desc));
  addClusterTime(dst, desc);
  addServerAPI(dst);
  if (maxTimeMS != 0) bsoncore::AppendInt64Element(dst, "maxTimeMS", maxTimeMS);
  return nullptr;
}

// Asking for the legacy form is not enough: once the server is known to have a wire version above
// 0, the handshake goes out as an OP_MSG too.
bool Operation::isLegacyHandshake(const description::SelectedServer& desc) const {
  const description::Server& server = desc;
  return Legacy == LegacyOperationKind::LegacyHandshake && (!server.WireVersion || server.WireVersion->Max == 0);
}

// Rebuilds dst from the start, which invalidates an info.cmd taken from it earlier. The legacy
// form draws its own request id, so the id that was sent is the one in info.requestID, not always
// the argument.
base::Status Operation::createWireMessage(const base::Context& ctx, int64_t maxTimeMS, bsoncore::Buffer& dst,
                                          Connection& conn, int32_t requestID, const description::SelectedServer& desc,
                                          startedInformation& info) const {
  dst.clear();
  if (isLegacyHandshake(desc)) return createLegacyHandshakeWireMessage(maxTimeMS, dst, desc, info);
  return createMsgWireMessage(ctx, maxTimeMS, dst, conn, requestID, desc, info);
}

// Writes the header, the flags, one body section and, for documents sent unencrypted, a document
// sequence section. info.cmd is a view of the body alone, and documentSequenceIncluded says that
// documents travel outside it. The view points into dst, so dst must stay alive and unchanged
// while it is used.
base::Status Operation::createMsgWireMessage(const base::Context& ctx, int64_t maxTimeMS, bsoncore::Buffer& dst,
                                             Connection& conn, int32_t requestID,
                                             const description::SelectedServer& desc, startedInformation& info) const {
  wm::MsgFlag flags = 0;
  // MoreToCome tells the server not to reply, which suits an unacknowledged write. It is held back
  // while Batches->Documents is not empty, so those messages are still answered.
  if (WriteConcern && !writeconcern::Acknowledged(WriteConcern.get()) && (!Batches || Batches->Documents.empty())) {
    flags |= wm::MoreToCome;
  }
  // Permits the server to send several replies to one request; ExecuteExhaust reads the later
  // ones.
  if (conn.SupportsStreaming()) flags |= wm::ExhaustAllowed;
  size_t lengthPos = wm::AppendHeaderStart(dst, requestID, 0, wm::OpCode::OpMsg);
  wm::AppendMsgFlags(dst, flags);
  wm::AppendMsgSectionType(dst, wm::SectionType::SingleDocument);
  size_t bodyStart = dst.size();
  int32_t idx = bsoncore::AppendDocumentStart(dst);
  KL_RETURN_IF_ERROR(addCommandFields(ctx, dst, desc));
  KL_RETURN_IF_ERROR(addAssembledFields(dst, desc, maxTimeMS));
  bsoncore::AppendStringElement(dst, "$db", Database);
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer rp, createReadPref(desc, false));
  if (!rp.empty()) bsoncore::AppendDocumentElement(dst, "$readPreference", rp);
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, idx));
  size_t bodyEnd = dst.size();

  info.documentSequenceIncluded = false;
  size_t rawSequenceBytes = 0;
  // With encryption the batch is already in the body, put there by addBatchArray. If both a
  // current batch and a raw Sequence are set, the batch is the one sent.
  if (!shouldEncrypt(*this) && Batches && !Batches->Current.empty()) {
    std::vector<bsoncore::ByteView> docs;
    docs.reserve(Batches->Current.size());
    for (const bsoncore::Document& d : Batches->Current) docs.push_back(d.bytes());
    wm::AppendMsgSectionDocumentSequence(dst, Batches->Identifier, docs);
    info.documentSequenceIncluded = true;
  } else if (Sequence) {
    // Documents that would have to be encrypted one by one cannot go out as the caller's bytes.
    if (shouldEncrypt(*this)) return base::NewError("a raw document sequence cannot be sent with automatic encryption");
    // Only the section's head is built here; the documents follow it on the wire from the caller's bytes.
    rawSequenceBytes = Sequence->Documents.size();
    wm::AppendMsgSectionType(dst, wm::SectionType::DocumentSequence);
    // The section size counts itself, the identifier with its closing zero and the documents, but
    // not the type byte before it. For "updates" and 100 bytes of documents it is 4 + 7 + 1 + 100
    // = 112.
    base::AppendLE<int32_t>(dst, static_cast<int32_t>(4 + Sequence->Identifier.size() + 1 + rawSequenceBytes));
    dst.insert(dst.end(), Sequence->Identifier.begin(), Sequence->Identifier.end());
    dst.push_back(0);
    info.documentSequenceIncluded = true;
  }
  wm::UpdateLength(dst, lengthPos);
  if (rawSequenceBytes > 0) {
    // UpdateLength counted only the bytes in dst, but the raw documents belong to the same
    // message. With 200 bytes built here and 100 bytes of documents the header must say 300, or
    // the server would take the documents for a new message.
    base::StoreLE<uint32_t>(dst.data() + lengthPos, static_cast<uint32_t>(dst.size() - lengthPos + rawSequenceBytes));
  }
  // The view is taken once the buffer stops growing.
  info.cmd = bsoncore::Document(bsoncore::ByteView(dst.data() + bodyStart, bodyEnd - bodyStart));
  info.requestID = requestID;
  return nullptr;
}

// Writes the handshake as an OP_QUERY against the database's $cmd collection. This form has no
// document sequence section, so documents go into the command as an array, and CommandFn is called
// directly, without the encryption step of addCommandFields.
base::Status Operation::createLegacyHandshakeWireMessage(int64_t maxTimeMS, bsoncore::Buffer& dst,
                                                         const description::SelectedServer& desc,
                                                         startedInformation& info) const {
  int32_t requestID = wm::NextRequestID();
  size_t lengthPos = wm::AppendHeaderStart(dst, requestID, 0, wm::OpCode::OpQuery);
  wm::AppendQueryFlags(dst, secondaryOK(*this, desc));
  wm::AppendQueryFullCollectionName(dst, Database + ".$cmd");
  wm::AppendQueryNumberToSkip(dst, 0);
  // In OP_QUERY, -1 asks for one document and leaves no cursor open.
  wm::AppendQueryNumberToReturn(dst, -1);
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer rp, createReadPref(desc, true));
  // A read preference needs an outer document that holds the command under $query; without one the
  // command is the top document. The value -1 means no wrapper, as real positions start at 0.
  int32_t wrapper = -1;
  int32_t idx;
  if (!rp.empty()) {
    wrapper = bsoncore::AppendDocumentStart(dst);
    idx = bsoncore::AppendDocumentElementStart(dst, "$query");
  } else {
    idx = bsoncore::AppendDocumentStart(dst);
  }
  // Marks the command document itself, nested or not, so that info.cmd does not include the
  // wrapper.
  size_t cmdStart = static_cast<size_t>(idx);
  KL_RETURN_IF_ERROR(CommandFn(dst, desc));
  addBatchArray(dst);
  KL_RETURN_IF_ERROR(addAssembledFields(dst, desc, maxTimeMS));
  KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, idx));
  size_t cmdEnd = dst.size();
  if (wrapper >= 0) {
    bsoncore::AppendDocumentElement(dst, "$readPreference", rp);
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(dst, wrapper));
  }
  wm::UpdateLength(dst, lengthPos);
  info.cmd = bsoncore::Document(bsoncore::ByteView(dst.data() + cmdStart, cmdEnd - cmdStart));
  info.requestID = requestID;
  info.documentSequenceIncluded = false;
  return nullptr;
}

// Wraps a failed read or write in an Error that keeps the cause in Wrapped; a null error stays
// null. The session is marked dirty because the server may or may not have received the command.
base::Error Operation::networkError(base::Error err) const {
  if (!err) return nullptr;
  auto e = std::make_shared<Error>();
  e->Msg = err.Message();
  e->Wrapped = err;
  e->Labels.emplace_back(NetworkError);
  if (Client) {
    // The two transaction labels exclude each other. A commit whose reply is lost may have taken
    // effect, so its result is unknown; for other commands in a running transaction the label says
    // that the whole transaction may be tried again.
    if (session::TransactionRunning(Client.get()) && !Client->Committing) {
      e->Labels.emplace_back(TransientTransactionError);
    }
    if (Client->Committing) e->Labels.emplace_back(UnknownTransactionCommitResult);
    if (Client->Server) Client->MarkDirty();
  }
  return base::Error(std::move(e));
}

Operation::Reply Operation::roundTrip(const base::Context& ctx, Connection& conn, bsoncore::ByteView msg) const {
  if (base::Status st = conn.WriteWireMessage(ctx, msg); !st.ok()) return {{}, networkError(st.error())};
  return readWireMessage(ctx, conn);
}

// The pieces are consecutive parts of a single message, such as the head from createMsgWireMessage
// followed by the caller's raw documents, so their order matters.
Operation::Reply Operation::roundTrip(const base::Context& ctx, Connection& conn,
                                      std::span<const bsoncore::ByteView> pieces) const {
  if (base::Status st = conn.WriteWireMessagePieces(ctx, pieces); !st.ok()) return {{}, networkError(st.error())};
  return readWireMessage(ctx, conn);
}

Operation::Reply Operation::moreToComeRoundTrip(const base::Context& ctx, Connection& conn,
                                                bsoncore::ByteView msg) const {
  return moreToComeRoundTrip(ctx, conn, std::span<const bsoncore::ByteView>(&msg, 1));
}

// Success means only that the message was written, as nothing is read back. A failed write also
// returns the ok document, so the caller must check the error before trusting the reply.
Operation::Reply Operation::moreToComeRoundTrip(const base::Context& ctx, Connection& conn,
                                                std::span<const bsoncore::ByteView> pieces) const {
  // One piece is written as it is (a connection that only writes whole messages sees the same call).
  base::Status st = pieces.size() == 1 ? conn.WriteWireMessage(ctx, pieces[0]) : conn.WriteWireMessagePieces(ctx, pieces);
  if (st.ok()) return {OkReply(), nullptr};
  if (Client && Client->Server) Client->MarkDirty();
  auto e = std::make_shared<Error>();
  e->Msg = st.error().Message();
  e->Labels = {std::string(TransientTransactionError), std::string(NetworkError)};
  e->Wrapped = st.error();
  return {OkReply(), base::Error(std::move(e))};
}

// Reads one message, unpacks it and updates the session and the clock. The updates run before a
// server error is returned, because an error reply can carry newer times as well. The third field
// of the Reply is true when the message was malformed and the connection has been expired.
Operation::Reply Operation::readWireMessage(const base::Context& ctx, Connection& conn) const {
  base::Result<bsoncore::Buffer> read = conn.ReadWireMessage(ctx);
  if (!read.ok()) return {{}, networkError(read.error())};
  auto storage = std::make_shared<const bsoncore::Buffer>(std::move(read).value());
  bsoncore::ByteView msg(*storage);
  // Set anew from each message, so a reply without the flag ends the streaming state.
  conn.SetStreaming(wm::IsMsgMoreToCome(msg));

  // A reply that cannot be read leaves the connection out of step with its peer: it is taken out of service.
  auto malformed = [&](base::Error err) -> Reply {
    // The malformed reply is the error to report; the connection is dropped whatever its pool says.
    (void)conn.Expire();
    return {{}, std::move(err), true};
  };
  auto header = wm::ReadHeader(msg);
  // The length must cover the header, or the subtraction below would go negative, and must not
  // exceed the bytes read. Bytes past the declared length are ignored.
  if (!header.ok || header.value.length < static_cast<int32_t>(wm::kHeaderSize) ||
      msg.size() < static_cast<size_t>(header.value.length)) {
    return malformed(base::NewError("malformed wire message: insufficient bytes"));
  }
  wm::OpCode op = header.value.opcode;
  bsoncore::ByteView body = msg.subspan(wm::kHeaderSize, static_cast<size_t>(header.value.length) - wm::kHeaderSize);
  if (op == wm::OpCode::OpCompressed) {
    // The declared size comes from the peer: one beyond the largest message is refused before anything is
    // allocated, and a payload that does not decompress to exactly that size is a malformed message.
    base::Result<wm::Decompressed> d = wm::DecompressWireMessage(body, wm::kDefaultMaxMessageSize, true);
    if (!d.ok()) return malformed(d.error());
    op = d->opcode;
    // Replacing storage releases the compressed buffer, so body has to point at the new one and
    // msg must not be used after this.
    storage = std::make_shared<const bsoncore::Buffer>(std::move(d->body));
    body = bsoncore::ByteView(*storage);
  }
  Reply reply = decodeResult(ctx, op, storage, body);
  if (reply.malformed) return malformed(reply.err);
  updateClusterTimes(reply.doc);
  updateOperationTime(reply.doc);
  if (Client) {
    Client->UpdateRecoveryToken(reply.doc);
    // addReadConcern sends the recorded time as atClusterTime in later reads of a snapshot
    // session. Replies to other commands, getMore included, do not touch it.
    if (Name == "find" || Name == "aggregate" || Name == "distinct") Client->UpdateSnapshotTime(reply.doc);
  }
  // Error replies are passed on undecrypted. A failed decryption returns no document but keeps the
  // connection, since the message itself was read in full.
  if (!reply.err && Crypt) {
    base::Result<bsoncore::Buffer> plain = Crypt->Decrypt(ctx, reply.doc.View());
    if (!plain.ok()) return {{}, plain.error()};
    reply.doc = bsoncore::OwnedDocument::Adopt(std::move(plain).value());
  }
  return reply;
}

// Turns a message body into a document and the server error found in it. The document shares
// storage, so its bytes stay alive after the caller lets go of the buffer. Results with the third
// field true make readWireMessage drop the connection.
Operation::Reply Operation::decodeResult(const base::Context& ctx, wm::OpCode op,
                                         std::shared_ptr<const bsoncore::Buffer> storage,
                                         bsoncore::ByteView body) const {
  auto finish = [&](bsoncore::ByteView docBytes, const char* invalid) -> Reply {
    bsoncore::Document doc(docBytes);
    if (base::Status st = doc.Validate(); !st.ok()) {
      return {{}, base::MakeError<ResponseError>(invalid, st.error()), true};
    }
    bsoncore::OwnedDocument owned = bsoncore::OwnedDocument::Sharing(storage, doc);
    base::Error err = ExtractErrorFromServerResponse(ctx, owned);
    return {std::move(owned), std::move(err)};
  };
  switch (op) {
    case wm::OpCode::OpReply: {
      base::Result<wm::OpReply> r = wm::ParseOpReply(body);
      if (!r.ok()) return {{}, r.error(), true};
      // Tested before the document count, so a failure is reported as such even if it came with no
      // document; Response is then left empty.
      if ((r->flags & wm::QueryFailure) != 0) {
        QueryFailureError qf;
        qf.Msg = "command failure";
        if (!r->documents.empty())
          qf.Response = bsoncore::OwnedDocument::Sharing(storage, bsoncore::Document(r->documents[0]));
        return {{}, base::MakeError<QueryFailureError>(std::move(qf))};
      }
      if ((r->flags & wm::CursorNotFound) != 0) return {{}, ErrCursorNotFound()};
      if (static_cast<size_t>(r->numberReturned) != r->documents.size() || r->numberReturned < 0) {
        return {{}, ErrReplyDocumentMismatch(), true};
      }
      // A command reply must hold exactly one document. Here the message was well formed and only
      // the count is wrong, so the connection is kept.
      if (r->numberReturned == 0) return {{}, ErrNoDocCommandResponse()};
      if (r->numberReturned > 1) return {{}, ErrMultiDocCommandResponse()};
      return finish(r->documents[0], "malformed OP_REPLY: invalid document");
    }
    case wm::OpCode::OpMsg: {
      base::Result<wm::OpMsg> m = wm::ParseOpMsg(body);
      if (!m.ok()) return {{}, m.error(), true};
      return finish(m->body, "malformed OP_MSG: invalid document");
    }
    default:
      return {{}, base::NewError(fmt::format("cannot decode result from {}", wm::String(op))), true};
  }
}

// Takes the next reply of a stream that an earlier request started, without sending anything. Each
// read may end the stream, so the caller has to check CurrentlyStreaming again before the next
// call.
base::Status Operation::ExecuteExhaust(const base::Context& ctx, StreamerConnection& conn) const {
  if (!conn.CurrentlyStreaming()) {
    return base::NewError("exhaust read must be done with a connection that is currently streaming");
  }
  Reply reply = readWireMessage(ctx, conn);
  if (reply.err) return reply.err;
  if (ProcessResponseFn) {
    ResponseInfo info;
    // This is a view into reply.doc, which is released when this method returns, so
    // ProcessResponseFn must copy whatever it wants to keep.
    info.ServerResponse = reply.doc.View();
    info.Connection = &conn;
    return ProcessResponseFn(info);
  }
  return nullptr;
}

}  // namespace quarn::driver

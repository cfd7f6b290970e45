/*
 * Builds BSON documents and wire messages as byte buffers, exchanges them over one stream and
 * decodes what comes back. Command runs the whole path: it adds $db, wraps the body in an OP_MSG,
 * compresses it if asked, sends it and reads one message. Replies are taken in arrival order and
 * not matched to request ids, so after a bare Send the caller must Read that reply before the next
 * Command. A null conn_ stands for a failed connect and makes the calls fail instead of crash.
 */
#include "testing/quarnsim/rawclient/raw_client.h"

#include <chrono>

namespace quarnsim::testing {

namespace {

// Bound on any single exchange with the server, so that a server fault fails the test instead of hanging it.
// Generous: under the thread sanitizer an aggregation that builds a hundred megabytes takes tens of seconds.
constexpr auto kBound = std::chrono::seconds(180);

// The time starts running at this call, so each use gets the full bound anew.
base::CancelableContext bounded() { return base::WithTimeout(base::Context::Background(), kBound); }

}  // namespace

// AppendDocumentStart writes into b_, so b_ must stay declared before start_ in the class.
Doc::Doc() : start_(bsoncore::AppendDocumentStart(b_)) {}
Doc& Doc::Int32(std::string_view k, int32_t v) {
  bsoncore::AppendInt32Element(b_, k, v);
  return *this;
}
Doc& Doc::Int64(std::string_view k, int64_t v) {
  bsoncore::AppendInt64Element(b_, k, v);
  return *this;
}
Doc& Doc::Double(std::string_view k, double v) {
  bsoncore::AppendDoubleElement(b_, k, v);
  return *this;
}
Doc& Doc::String(std::string_view k, std::string_view v) {
  bsoncore::AppendStringElement(b_, k, v);
  return *this;
}
Doc& Doc::Bool(std::string_view k, bool v) {
  bsoncore::AppendBooleanElement(b_, k, v);
  return *this;
}
Doc& Doc::Binary(std::string_view k, std::string_view v) {
  bsoncore::AppendBinaryElement(b_, k, 0, bsoncore::ViewOf(v));
  return *this;
}
Doc& Doc::Sub(std::string_view k, const base::Buffer& doc) {
  bsoncore::AppendDocumentElement(b_, k, doc);
  return *this;
}
Doc& Doc::Strings(std::string_view k, const std::vector<std::string>& v) {
  // A BSON array is laid out like a document with the keys "0", "1" and so on. `a` marks where its
  // length goes, which CloseArray fills in once the elements are written.
  int32_t a = bsoncore::AppendArrayElementStart(b_, k);
  for (size_t i = 0; i < v.size(); ++i) bsoncore::AppendStringElement(b_, std::to_string(i), v[i]);
  bsoncore::CloseArray(b_, a);
  return *this;
}
Doc& Doc::Docs(std::string_view k, const std::vector<base::Buffer>& v) {
  int32_t a = bsoncore::AppendArrayElementStart(b_, k);
  for (size_t i = 0; i < v.size(); ++i) bsoncore::AppendDocumentElement(b_, std::to_string(i), v[i]);
  bsoncore::CloseArray(b_, a);
  return *this;
}
// Writes the type and key, then the bytes as given. Nothing checks that they match the type, so a
// test can also build malformed values.
Doc& Doc::Raw(std::string_view k, bsoncore::Type t, const base::Buffer& valueBytes) {
  bsoncore::AppendHeader(b_, t, k);
  b_.insert(b_.end(), valueBytes.begin(), valueBytes.end());
  return *this;
}
// Closes a copy, so the builder stays open: more fields can be added and Build called again.
base::Buffer Doc::Build() {
  base::Buffer out = b_;
  bsoncore::CloseDocument(out, start_);
  return out;
}

std::vector<std::string> Reply::keys() const {
  std::vector<std::string> out;
  bsoncore::ElementCursor c(document().bytes());
  while (c.next()) out.emplace_back(c.key());
  return out;
}

// Drops the closing zero byte, appends the element, and restores the zero and the length at offset
// 0. The body must be a complete document. For an empty one of 5 bytes and the db "admin", the
// result has 4 + 15 + 1 = 20 bytes.
base::Buffer WithDb(const base::Buffer& body, std::string_view db) {
  base::Buffer out(body.begin(), body.end() - 1);
  bsoncore::AppendStringElement(out, "$db", db);
  out.push_back(0);
  bsoncore::UpdateLength(out, 0, static_cast<int32_t>(out.size()));
  return out;
}

RawClient::RawClient(uint16_t port) {
  auto c = base::net::DefaultDialer().DialConn(bounded().ctx, "127.0.0.1", port);
  if (c.ok()) conn_ = std::move(*c);
}

RawClient::RawClient(std::unique_ptr<base::net::Stream> stream) : conn_(std::move(stream)) {}

RawClient::~RawClient() = default;

base::Buffer RawClient::Msg(int32_t requestID, const base::Buffer& body, uint32_t flags,
                            const std::vector<std::pair<std::string, std::vector<base::Buffer>>>& sequences) {
  base::Buffer m;
  size_t pos = wm::AppendHeaderStart(m, requestID, 0, wm::OpCode::OpMsg);
  wm::AppendMsgFlags(m, flags);
  wm::AppendMsgSectionType(m, wm::SectionType::SingleDocument);
  wm::AppendBytes(m, body);
  for (const auto& [id, docs] : sequences) {
    std::vector<base::ByteView> views(docs.begin(), docs.end());
    wm::AppendMsgSectionDocumentSequence(m, id, views);
  }
  // The header was started before the size was known, so its length is filled in last.
  wm::UpdateLength(m, pos);
  return m;
}

base::Buffer RawClient::Query(int32_t requestID, std::string_view ns, const base::Buffer& query, uint32_t flags) {
  base::Buffer m;
  size_t pos = wm::AppendHeaderStart(m, requestID, 0, wm::OpCode::OpQuery);
  wm::AppendQueryFlags(m, flags);
  wm::AppendQueryFullCollectionName(m, ns);
  wm::AppendQueryNumberToSkip(m, 0);
  // The negative count asks for one document and leaves no cursor open.
  wm::AppendQueryNumberToReturn(m, -1);
  wm::AppendBytes(m, query);
  wm::UpdateLength(m, pos);
  return m;
}

bool RawClient::Send(const base::Buffer& message) {
  return conn_ != nullptr && !conn_->Write(bounded().ctx, message).err;
}

std::optional<Reply> RawClient::Read() {
  if (conn_ == nullptr) return std::nullopt;
  // Held in a variable so that header and body share one time limit.
  auto bound = bounded();
  uint8_t header[16];
  if (base::net::ReadFull(bound.ctx, *conn_, header).err) return std::nullopt;
  auto h = wm::ReadHeader(base::ByteView(header, 16));
  // The length counts the 16 header bytes, so a smaller value would wrap around in the subtraction
  // below. The upper limit stops a garbled length from causing a huge allocation.
  if (h.value.length < 16 || h.value.length > 64 * 1024 * 1024) return std::nullopt;
  base::Buffer body(static_cast<size_t>(h.value.length) - 16);
  if (base::net::ReadFull(bound.ctx, *conn_, body).err) return std::nullopt;
  Reply r;
  r.responseTo = h.value.responseTo;
  wm::OpCode op = h.value.opcode;
  // The real opcode and body are inside the compressed message. Swapping them in here lets the
  // code below treat both cases alike.
  if (op == wm::OpCode::OpCompressed) {
    auto d = wm::DecompressWireMessage(body);
    if (!d.ok()) return std::nullopt;
    r.compressed = true;
    r.compressor = d->compressor;
    op = d->opcode;
    body = std::move(d->body);
  }
  r.opcode = op;
  // The reply document is a view into these bytes, so they move to shared ownership only after
  // decompression, and the Reply keeps them alive.
  auto message = std::make_shared<const base::Buffer>(std::move(body));
  if (op == wm::OpCode::OpMsg) {
    auto msg = wm::ParseOpMsg(*message);
    if (!msg.ok() || msg->bodySections != 1) return std::nullopt;
    r.flags = msg->flags;
    r.doc = bsoncore::OwnedDocument::Sharing(message, bsoncore::Document(msg->body));
  } else if (op == wm::OpCode::OpReply) {
    auto reply = wm::ParseOpReply(*message);
    if (!reply.ok() || reply->documents.empty()) return std::nullopt;
    r.flags = reply->flags;
    r.numberReturned = reply->numberReturned;
    // Only the first document is kept, while numberReturned still carries the count the server
    // gave.
    r.doc = bsoncore::OwnedDocument::Sharing(message, bsoncore::Document(reply->documents[0]));
  } else {
    return std::nullopt;
  }
  return r;
}

std::optional<Reply> RawClient::Command(std::string_view db, const base::Buffer& body,
                                        std::optional<wm::CompressorID> compressor) {
  base::Buffer m = Msg(wm::NextRequestID(), WithDb(body, db));
  if (compressor) {
    wm::CompressionOpts o;
    o.Compressor = *compressor;
    auto c = wm::CompressWireMessage(m, o);
    if (!c.ok()) return std::nullopt;
    m = std::move(*c);
  }
  if (!Send(m)) return std::nullopt;
  return Read();
}

bool RawClient::WaitClosed() {
  if (conn_ == nullptr) return false;
  uint8_t b;
  // If a byte does arrive, the answer is false and that byte is gone, so the stream can no longer
  // be read as whole messages.
  base::IOResult r = conn_->Read(bounded().ctx, std::span(&b, 1));
  if (base::Is(r.err, base::ErrEOF())) return true;
  // A reset is a close too; running into the bound is not.
  const auto* ne = base::As<base::NetError>(r.err);
  return ne != nullptr && !ne->Timeout() && !base::Is(r.err, base::net::ErrClosed());
}

}  // namespace quarnsim::testing

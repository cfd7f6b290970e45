#include "testing/quarnsim/server/protocol.h"

#include <set>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/bson_check.h"
#include "testing/quarnsim/server/names.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;
using bsoncore::Type;

namespace {

constexpr int32_t kDuplicateField = 40413;

CommandError refusal(int32_t code, std::string msg) {
  CommandError e;
  e.code = code;
  e.errmsg = std::move(msg);
  e.codeName = CodeName(code);
  return e;
}

// The first key of a document ("" for an empty or unreadable one).
std::string firstKey(base::ByteView doc) {
  auto e = bsoncore::Document(doc).IndexErr(0);
  if (!e.ok()) return "";
  auto k = e->KeyErr();
  return k.ok() ? *k : "";
}

// Fills name/db/command for a request whose body and sequences are set.
void finishRequest(DecodedRequest& d) {
  CommandRequest& r = d.request;
  if (auto st = ValidateDeep(r.body); !st.ok()) {
    d.refusal = refusal(code::kInvalidBSON, "invalid BSON in command: " + st.error().Message());
    r.body = {};
    r.command = {};
    return;
  }
  for (const DocumentSequence& s : r.sequences) {
    // An insert's documents are stored as they arrive, without a tree that could be checked later.
    const int maxDepth = s.identifier == "documents" ? kMaxStoredDepth : kMaxDocumentDepth;
    for (base::ByteView doc : s.documents) {
      if (auto st = ValidateDeep(doc, maxDepth); !st.ok()) {
        d.refusal = refusal(code::kInvalidBSON,
                            "invalid BSON in document sequence '" + s.identifier + "': " + st.error().Message());
        return;
      }
    }
  }
  r.name = firstKey(r.body);
  if (!r.legacy) {
    auto db = bsoncore::Document(r.body).LookupErr("$db");
    std::optional<std::string> dbName = db.ok() ? db->StringValueOK() : std::nullopt;
    if (!dbName) {
      d.refusal = refusal(40571, "OP_MSG requests require a $db argument");
      return;
    }
    r.db = *dbName;
  }
  // "$external" names the users kept outside the server (certificates, directory, tokens): commands that
  // authenticate them run against it, though it can hold no data.
  if (r.db != "$external" && !ValidDbName(r.db)) {
    d.refusal = refusal(code::kInvalidNamespace, "Invalid database name: '" + r.db + "'");
    return;
  }
  // A field given twice is refused rather than read as its first (or last) copy: what a command does must
  // not depend on which copy a reader happens to take.
  std::set<std::string, std::less<>> keys;
  bsoncore::ElementCursor fields(r.body);
  while (fields.next()) {
    if (!keys.emplace(fields.key()).second) {
      d.refusal =
          refusal(kDuplicateField, fmt::format("BSON field '{}.{}' is a duplicate field", r.name, fields.key()));
      d.refusal->codeName = "Location40413";
      return;
    }
  }
  if (r.sequences.empty()) {
    r.command = r.body;
    return;
  }
  // The server sees each sequence as an array field after the body's own fields.
  for (const DocumentSequence& s : r.sequences) {
    if (!keys.insert(s.identifier).second) {
      d.refusal =
          refusal(code::kBadValue, fmt::format("duplicate field '{}' in an OP_MSG document sequence", s.identifier));
      return;
    }
  }
  // An insert's documents stay in their sequence, as views of the received message: the insert reads
  // them there, and copying a batch into one merged command would cost more than storing it.
  if (r.name == "insert" && r.sequences.size() == 1 && r.sequences.front().identifier == "documents") {
    r.command = r.body;
    return;
  }
  base::Buffer& out = d.merged;
  out.reserve(r.body.size() + 64);
  int32_t start = bsoncore::AppendDocumentStart(out);
  out.insert(out.end(), r.body.begin() + 4, r.body.end() - 1);
  for (const DocumentSequence& s : r.sequences) {
    int32_t arr = bsoncore::AppendArrayElementStart(out, s.identifier);
    for (size_t i = 0; i < s.documents.size(); ++i) {
      bsoncore::AppendDocumentElement(out, std::to_string(i), s.documents[i]);
    }
    bsoncore::CloseArray(out, arr);
  }
  bsoncore::CloseDocument(out, start);
  if (out.size() > static_cast<size_t>(INT32_MAX)) {
    d.refusal = refusal(code::kBSONObjectTooLarge, "command too large");
    return;
  }
  r.command = base::ByteView(out);
}

// `whole` is the message as received, for its checksum; empty when it came compressed (the checksum
// then covers bytes that were never sent as such, and a client does not combine the two).
base::Status decodeMsg(DecodedRequest& d, base::ByteView body, base::ByteView whole) {
  KL_ASSIGN_OR_RETURN(wm::OpMsg msg, wm::ParseOpMsg(body));
  // The low 16 bits are flags a receiver must understand.
  if ((msg.flags & 0xFFFFu & ~(wm::ChecksumPresent | wm::MoreToCome)) != 0) {
    return base::NewError(fmt::format("malformed OP_MSG: unknown required flag bits {:#x}", msg.flags));
  }
  if (!whole.empty() && !wm::MsgChecksumOK(whole, msg)) return base::NewError("malformed OP_MSG: checksum mismatch");
  if (msg.bodySections > 1) return base::NewError("malformed OP_MSG: more than one body section");
  if (msg.bodySections == 0) return base::NewError("malformed OP_MSG: no body section");
  d.request.flagBits = msg.flags;
  d.request.body = msg.body;
  for (wm::Sequence& seq : msg.sequences) {
    d.request.sequences.push_back(DocumentSequence{std::string(seq.identifier), std::move(seq.documents)});
  }
  finishRequest(d);
  return nullptr;
}

base::Status decodeQuery(DecodedRequest& d, base::ByteView body) {
  KL_ASSIGN_OR_RETURN(wm::OpQuery query, wm::ParseOpQuery(body));
  d.request.legacy = true;
  constexpr std::string_view kCmd = ".$cmd";
  std::string_view name = query.fullCollectionName;
  if (name.size() <= kCmd.size() || name.substr(name.size() - kCmd.size()) != kCmd) {
    d.refusal = refusal(352, fmt::format("Unsupported OP_QUERY on namespace {}", name));
    return nullptr;
  }
  d.request.db = std::string(name.substr(0, name.size() - kCmd.size()));
  d.request.body = query.query;
  if (auto st = ValidateDeep(d.request.body); !st.ok()) {
    d.refusal = refusal(code::kInvalidBSON, "invalid BSON in command: " + st.error().Message());
    d.request.body = {};
    return nullptr;
  }
  // {$query: command, $readPreference: ...} carries the command inside.
  auto inner = bsoncore::Document(d.request.body).LookupErr("$query");
  if (inner.ok()) {
    auto doc = inner->DocumentOK();
    if (!doc) {
      d.refusal = refusal(code::kBadValue, "$query must be a document");
      return nullptr;
    }
    d.request.body = doc->bytes();
  }
  finishRequest(d);
  return nullptr;
}

}  // namespace

base::Status ValidateDeep(base::ByteView doc, int maxDepth) { return CheckBSON(doc, maxDepth); }

base::Result<std::unique_ptr<DecodedRequest>> DecodeRequest(base::Buffer message, int32_t maxMessageSize) {
  auto header = wm::ReadHeader(message);
  if (!header.ok || header.value.length < static_cast<int32_t>(wm::kHeaderSize) ||
      static_cast<size_t>(header.value.length) != message.size()) {
    return base::NewError("malformed wire message: insufficient bytes");
  }
  if (header.value.length > maxMessageSize) {
    return base::NewError(
        fmt::format("message of {} bytes exceeds the maximum of {}", header.value.length, maxMessageSize));
  }
  auto d = std::make_unique<DecodedRequest>();
  d->requestID = header.value.requestID;
  wm::OpCode op = header.value.opcode;
  d->message = std::move(message);
  base::ByteView whole(d->message);
  base::ByteView body = whole.subspan(wm::kHeaderSize);
  if (op == wm::OpCode::OpCompressed) {
    // A server refuses a payload that is not exactly its declared size.
    auto opened = wm::DecompressWireMessage(body, maxMessageSize, /*exactSize=*/true);
    if (!opened.ok()) return opened.error();
    if (opened->opcode != wm::OpCode::OpMsg && opened->opcode != wm::OpCode::OpQuery) {
      return base::NewError(fmt::format("cannot decompress into {}", wm::String(opened->opcode)));
    }
    op = opened->opcode;
    d->compressor = opened->compressor;
    d->message = std::move(opened->body);
    body = base::ByteView(d->message);
    whole = {};
  }
  d->opcode = op;
  switch (op) {
    case wm::OpCode::OpMsg:
      KL_RETURN_IF_ERROR(decodeMsg(*d, body, whole));
      break;
    case wm::OpCode::OpQuery:
      KL_RETURN_IF_ERROR(decodeQuery(*d, body));
      break;
    default:
      return base::NewError(fmt::format("unsupported op code {}", static_cast<int32_t>(op)));
  }
  return d;
}

std::unique_ptr<DecodedRequest> MakeRequest(
    std::string_view db, base::ByteView body,
    const std::vector<std::pair<std::string, std::vector<base::ByteView>>>& seqs) {
  auto d = std::make_unique<DecodedRequest>();
  d->requestID = wm::NextRequestID();
  d->message.assign(body.begin(), body.end());
  if (d->message.size() >= 5 && !bsoncore::Document(d->message).LookupErr("$db").ok()) {
    d->message.pop_back();
    bsoncore::AppendStringElement(d->message, "$db", db);
    d->message.push_back(0);
    bsoncore::UpdateLength(d->message, 0, static_cast<int32_t>(d->message.size()));
  }
  d->request.body = base::ByteView(d->message);
  for (const auto& [id, docs] : seqs) d->request.sequences.push_back(DocumentSequence{id, docs});
  finishRequest(*d);
  return d;
}

base::Result<base::Buffer> EncodeReply(const DecodedRequest& req, base::ByteView reply, uint32_t msgFlags) {
  base::Buffer out;
  out.reserve(reply.size() + 40);
  if (req.opcode == wm::OpCode::OpQuery) {
    size_t pos = wm::AppendHeaderStart(out, wm::NextRequestID(), req.requestID, wm::OpCode::OpReply);
    wm::AppendReplyFlags(out, wm::AwaitCapable);
    wm::AppendReplyCursorID(out, 0);
    wm::AppendReplyStartingFrom(out, 0);
    wm::AppendReplyNumberReturned(out, 1);
    wm::AppendBytes(out, reply);
    wm::UpdateLength(out, pos);
  } else {
    size_t pos = wm::AppendHeaderStart(out, wm::NextRequestID(), req.requestID, wm::OpCode::OpMsg);
    wm::AppendMsgFlags(out, msgFlags);
    wm::AppendMsgSectionType(out, wm::SectionType::SingleDocument);
    wm::AppendBytes(out, reply);
    wm::UpdateLength(out, pos);
  }
  if (!req.compressor || *req.compressor == wm::CompressorID::CompressorNoOp ||
      !wm::CanCompressCommand(req.request.name)) {
    return out;
  }
  // The level of a reply is the server's own choice, and this one takes the fastest: at the clients' default
  // level the test server's compression of every reply batch, not the client, would bound a benchmark's rate.
  wm::CompressionOpts opts;
  opts.Compressor = *req.compressor;
  opts.ZstdLevel = 1;
  opts.ZlibLevel = 1;
  return wm::CompressWireMessage(out, opts);
}

}  // namespace quarnsim::server

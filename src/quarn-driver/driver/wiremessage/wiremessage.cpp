#include "quarn-driver/driver/wiremessage/wiremessage.h"

#include <atomic>
#include <cstring>

namespace quarn::driver::wiremessage {

namespace {

std::atomic<uint32_t> globalRequestID{0};

void appendU32(Buffer& dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void appendI32(Buffer& dst, int32_t v) { appendU32(dst, static_cast<uint32_t>(v)); }
void appendI64(Buffer& dst, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) dst.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

uint32_t loadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

Read<uint32_t> readU32(Bytes src) {
  if (src.size() < 4) return {0, src, false};
  return {loadU32(src.data()), src.subspan(4), true};
}

template <typename T>
Read<T> readU32As(Bytes src) {
  auto r = readU32(src);
  return {static_cast<T>(r.value), r.rest, r.ok};
}

}  // namespace

std::string String(OpCode op) {
  switch (op) {
    case OpCode::OpReply: return "OP_REPLY";
    case OpCode::OpUpdate: return "OP_UPDATE";
    case OpCode::OpInsert: return "OP_INSERT";
    case OpCode::OpQuery: return "OP_QUERY";
    case OpCode::OpGetMore: return "OP_GET_MORE";
    case OpCode::OpDelete: return "OP_DELETE";
    case OpCode::OpKillCursors: return "OP_KILL_CURSORS";
    case OpCode::OpCommand: return "OP_COMMAND";
    case OpCode::OpCommandReply: return "OP_COMMANDREPLY";
    case OpCode::OpCompressed: return "OP_COMPRESSED";
    case OpCode::OpMsg: return "OP_MSG";
  }
  return "<invalid opcode>";
}

int32_t NextRequestID() { return static_cast<int32_t>(globalRequestID.fetch_add(1) + 1); }

bool IsMsgMoreToCome(Bytes message) {
  if (message.size() < 20) return false;
  return static_cast<int32_t>(loadU32(message.data() + 12)) == static_cast<int32_t>(OpCode::OpMsg) &&
         (loadU32(message.data() + 16) & MoreToCome) != 0;
}

size_t AppendHeaderStart(Buffer& dst, int32_t requestID, int32_t responseTo, OpCode opcode) {
  size_t pos = dst.size();
  AppendHeader(dst, 0, requestID, responseTo, opcode);
  return pos;
}

void UpdateLength(Buffer& dst, size_t pos) {
  auto len = static_cast<uint32_t>(dst.size() - pos);
  for (int i = 0; i < 4; ++i) dst[pos + i] = static_cast<uint8_t>(len >> (8 * i));
}

void AppendHeader(Buffer& dst, int32_t length, int32_t requestID, int32_t responseTo, OpCode opcode) {
  appendI32(dst, length);
  appendI32(dst, requestID);
  appendI32(dst, responseTo);
  appendI32(dst, static_cast<int32_t>(opcode));
}

void AppendMsgFlags(Buffer& dst, MsgFlag flags) { appendU32(dst, flags); }
void AppendMsgSectionType(Buffer& dst, SectionType t) { dst.push_back(static_cast<uint8_t>(t)); }

void AppendMsgSectionDocumentSequence(Buffer& dst, std::string_view identifier, const std::vector<Bytes>& docs) {
  AppendMsgSectionType(dst, SectionType::DocumentSequence);
  size_t pos = dst.size();
  appendI32(dst, 0);
  dst.insert(dst.end(), identifier.begin(), identifier.end());
  dst.push_back(0);
  for (Bytes d : docs) AppendBytes(dst, d);
  UpdateLength(dst, pos);
}

void AppendQueryFlags(Buffer& dst, QueryFlag flags) { appendU32(dst, flags); }
void AppendQueryFullCollectionName(Buffer& dst, std::string_view ns) {
  dst.insert(dst.end(), ns.begin(), ns.end());
  dst.push_back(0);
}
void AppendQueryNumberToSkip(Buffer& dst, int32_t skip) { appendI32(dst, skip); }
void AppendQueryNumberToReturn(Buffer& dst, int32_t nreturn) { appendI32(dst, nreturn); }
void AppendReplyFlags(Buffer& dst, ReplyFlag flags) { appendU32(dst, flags); }
void AppendReplyCursorID(Buffer& dst, int64_t id) { appendI64(dst, id); }
void AppendReplyStartingFrom(Buffer& dst, int32_t from) { appendI32(dst, from); }
void AppendReplyNumberReturned(Buffer& dst, int32_t n) { appendI32(dst, n); }
void AppendCompressedOriginalOpCode(Buffer& dst, OpCode op) { appendI32(dst, static_cast<int32_t>(op)); }
void AppendCompressedUncompressedSize(Buffer& dst, int32_t size) { appendI32(dst, size); }
void AppendCompressedCompressorID(Buffer& dst, uint8_t id) { dst.push_back(id); }
void AppendBytes(Buffer& dst, Bytes b) { dst.insert(dst.end(), b.begin(), b.end()); }

Read<int32_t> ReadInt32(Bytes src) { return readU32As<int32_t>(src); }

Read<int64_t> ReadInt64(Bytes src) {
  if (src.size() < 8) return {0, src, false};
  uint64_t v = static_cast<uint64_t>(loadU32(src.data())) | static_cast<uint64_t>(loadU32(src.data() + 4)) << 32;
  return {static_cast<int64_t>(v), src.subspan(8), true};
}

Read<Header> ReadHeader(Bytes src) {
  if (src.size() < kHeaderSize) return {{}, src, false};
  Header h;
  h.length = static_cast<int32_t>(loadU32(src.data()));
  h.requestID = static_cast<int32_t>(loadU32(src.data() + 4));
  h.responseTo = static_cast<int32_t>(loadU32(src.data() + 8));
  h.opcode = static_cast<OpCode>(static_cast<int32_t>(loadU32(src.data() + 12)));
  return {h, src.subspan(kHeaderSize), true};
}

Read<MsgFlag> ReadMsgFlags(Bytes src) { return readU32As<MsgFlag>(src); }

Read<SectionType> ReadMsgSectionType(Bytes src) {
  if (src.empty()) return {{}, src, false};
  return {static_cast<SectionType>(src[0]), src.subspan(1), true};
}

Read<Bytes> ReadMsgSectionSingleDocument(Bytes src) {
  auto len = ReadInt32(src);
  if (!len.ok || len.value < 4 || static_cast<size_t>(len.value) > src.size()) return {{}, src, false};
  auto n = static_cast<size_t>(len.value);
  return {src.first(n), src.subspan(n), true};
}

Read<RawSequence> ReadMsgSectionRawDocumentSequence(Bytes src) {
  auto size = ReadInt32(src);
  if (!size.ok || size.value < 4 || static_cast<size_t>(size.value) > src.size()) return {{}, src, false};
  auto n = static_cast<size_t>(size.value);
  Bytes section = src.subspan(4, n - 4);
  auto ident = readcstring(section);
  if (!ident.ok) return {{}, src, false};
  return {RawSequence{ident.value, ident.rest}, src.subspan(n), true};
}

Read<Sequence> ReadMsgSectionDocumentSequence(Bytes src) {
  auto raw = ReadMsgSectionRawDocumentSequence(src);
  if (!raw.ok) return {{}, src, false};
  Sequence seq{raw.value.identifier, {}};
  Bytes data = raw.value.data;
  while (!data.empty()) {
    auto doc = ReadMsgSectionSingleDocument(data);
    if (!doc.ok) return {{}, src, false};
    seq.documents.push_back(doc.value);
    data = doc.rest;
  }
  return {std::move(seq), raw.rest, true};
}

Read<QueryFlag> ReadQueryFlags(Bytes src) { return readU32As<QueryFlag>(src); }
Read<std::string_view> ReadQueryFullCollectionName(Bytes src) { return readcstring(src); }
Read<int32_t> ReadQueryNumberToSkip(Bytes src) { return ReadInt32(src); }
Read<int32_t> ReadQueryNumberToReturn(Bytes src) { return ReadInt32(src); }
Read<Bytes> ReadQueryQuery(Bytes src) { return ReadMsgSectionSingleDocument(src); }

Read<ReplyFlag> ReadReplyFlags(Bytes src) { return readU32As<ReplyFlag>(src); }
Read<int64_t> ReadReplyCursorID(Bytes src) { return ReadInt64(src); }
Read<int32_t> ReadReplyStartingFrom(Bytes src) { return ReadInt32(src); }
Read<int32_t> ReadReplyNumberReturned(Bytes src) { return ReadInt32(src); }

Read<std::vector<Bytes>> ReadReplyDocuments(Bytes src) {
  std::vector<Bytes> docs;
  while (true) {
    auto doc = ReadMsgSectionSingleDocument(src);
    if (!doc.ok) break;
    docs.push_back(doc.value);
    src = doc.rest;
  }
  return {std::move(docs), src, true};
}

Read<OpCode> ReadCompressedOriginalOpCode(Bytes src) {
  auto r = ReadInt32(src);
  return {static_cast<OpCode>(r.value), r.rest, r.ok};
}
Read<int32_t> ReadCompressedUncompressedSize(Bytes src) { return ReadInt32(src); }
Read<uint8_t> ReadCompressedCompressorID(Bytes src) {
  if (src.empty()) return {0, src, false};
  return {src[0], src.subspan(1), true};
}

Read<std::string_view> readcstring(Bytes src) {
  const void* zero = src.empty() ? nullptr : std::memchr(src.data(), 0, src.size());
  if (zero == nullptr) return {{}, src, false};
  auto n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - src.data());
  return {std::string_view(reinterpret_cast<const char*>(src.data()), n), src.subspan(n + 1), true};
}

}  // namespace quarn::driver::wiremessage

/*
 * Builds and takes apart wire messages as flat byte buffers. On the way out, appenders push fields
 * to the end of a buffer in call order; a length is written as zero first and patched once the
 * bytes it covers are in place. On the way in, each reader hands its remainder to the next, and
 * the ParseOp functions chain readers in wire order, turning the first failed read of a required
 * field into an error. Parsed results hold views into the input rather than copies, so the
 * received bytes must outlive them. A checksum is extracted while parsing but compared only by
 * MsgChecksumOK, which needs the whole message.
 */
#include "quarn-driver/driver/wiremessage/wiremessage.h"

#include <array>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace quarn::driver::wiremessage {

namespace {

// Holds the last id handed out. It is unsigned so that passing the top of the signed range is a
// plain wrap.
std::atomic<uint32_t> globalRequestID{0};

// Shared by the signed and flag-word readers: the four bytes are loaded unsigned and then cast to
// T. On short input the remainder is src itself, so a caller can see where reading stopped.
template <typename T>
Read<T> readU32As(ByteView src) {
  if (src.size() < 4) return {T{}, src, false};
  return {static_cast<T>(base::LoadLE<uint32_t>(src.data())), src.subspan(4), true};
}

}  // namespace

// An OpCode cast from received bytes can hold any 32-bit value, so the return after the switch is
// reachable.
std::string String(OpCode op) {
  switch (op) {
    case OpCode::OpReply:
      return "OP_REPLY";
    case OpCode::OpUpdate:
      return "OP_UPDATE";
    case OpCode::OpInsert:
      return "OP_INSERT";
    case OpCode::OpQuery:
      return "OP_QUERY";
    case OpCode::OpGetMore:
      return "OP_GET_MORE";
    case OpCode::OpDelete:
      return "OP_DELETE";
    case OpCode::OpKillCursors:
      return "OP_KILL_CURSORS";
    case OpCode::OpCommand:
      return "OP_COMMAND";
    case OpCode::OpCommandReply:
      return "OP_COMMANDREPLY";
    case OpCode::OpCompressed:
      return "OP_COMPRESSED";
    case OpCode::OpMsg:
      return "OP_MSG";
  }
  return "<invalid opcode>";
}

// fetch_add gives the value before the addition, hence the second + 1: the first call reads 0 and
// returns 1. After 2147483647 comes -2147483648, so callers must not expect ids to be positive or
// increasing.
int32_t NextRequestID() { return static_cast<int32_t>(globalRequestID.fetch_add(1) + 1); }

// Peeks at the op code at offset 12 and the flag word at offset 16 without parsing; 20 bytes are
// just enough for both. A message still wrapped in OP_COMPRESSED has a different op code and gives
// false.
bool IsMsgMoreToCome(ByteView message) {
  if (message.size() < 20) return false;
  return base::LoadLE<int32_t>(message.data() + 12) == static_cast<int32_t>(OpCode::OpMsg) &&
         (base::LoadLE<uint32_t>(message.data() + 16) & MoreToCome) != 0;
}

// The result is an offset, not a pointer, so it stays usable when later appends move the buffer's
// storage. dst may already hold earlier bytes; pos then marks where this message starts.
size_t AppendHeaderStart(Buffer& dst, int32_t requestID, int32_t responseTo, OpCode opcode) {
  size_t pos = dst.size();
  AppendHeader(dst, 0, requestID, responseTo, opcode);
  return pos;
}

// Counts everything from pos to the end of dst, the four length bytes included, so it must run
// before anything that follows the message or section is appended. A bare header started at pos 20
// leaves dst at 36 bytes and gets length 16. At least four bytes must already exist at pos.
void UpdateLength(Buffer& dst, size_t pos) {
  base::StoreLE<uint32_t>(dst.data() + pos, static_cast<uint32_t>(dst.size() - pos));
}

void AppendHeader(Buffer& dst, int32_t length, int32_t requestID, int32_t responseTo, OpCode opcode) {
  base::AppendLE<int32_t>(dst, length);
  base::AppendLE<int32_t>(dst, requestID);
  base::AppendLE<int32_t>(dst, responseTo);
  base::AppendLE<int32_t>(dst, static_cast<int32_t>(opcode));
}

void AppendMsgFlags(Buffer& dst, MsgFlag flags) { base::AppendLE<uint32_t>(dst, flags); }
void AppendMsgSectionType(Buffer& dst, SectionType t) { dst.push_back(static_cast<uint8_t>(t)); }

// The identifier must not contain a zero byte, because the reader ends it at the first one.
void AppendMsgSectionDocumentSequence(Buffer& dst, std::string_view identifier, const std::vector<ByteView>& docs) {
  AppendMsgSectionType(dst, SectionType::DocumentSequence);
  // Taken after the kind byte, which the section size leaves out. The identifier "documents" with
  // one 5-byte document gives 4 + 9 + 1 + 5 = 19.
  size_t pos = dst.size();
  base::AppendLE<int32_t>(dst, 0);
  dst.insert(dst.end(), identifier.begin(), identifier.end());
  dst.push_back(0);
  for (ByteView d : docs) AppendBytes(dst, d);
  UpdateLength(dst, pos);
}

// The appenders do not enforce an order. ParseOpQuery expects flags, collection name, skip, return
// count, the query document and then the optional selector.
void AppendQueryFlags(Buffer& dst, QueryFlag flags) { base::AppendLE<uint32_t>(dst, flags); }
void AppendQueryFullCollectionName(Buffer& dst, std::string_view ns) {
  dst.insert(dst.end(), ns.begin(), ns.end());
  dst.push_back(0);
}
void AppendQueryNumberToSkip(Buffer& dst, int32_t skip) { base::AppendLE<int32_t>(dst, skip); }
void AppendQueryNumberToReturn(Buffer& dst, int32_t nreturn) { base::AppendLE<int32_t>(dst, nreturn); }
// ParseOpReply expects flags, cursor id, starting position, returned count and then the documents.
void AppendReplyFlags(Buffer& dst, ReplyFlag flags) { base::AppendLE<uint32_t>(dst, flags); }
void AppendReplyCursorID(Buffer& dst, int64_t id) { base::AppendLE<int64_t>(dst, id); }
void AppendReplyStartingFrom(Buffer& dst, int32_t from) { base::AppendLE<int32_t>(dst, from); }
void AppendReplyNumberReturned(Buffer& dst, int32_t n) { base::AppendLE<int32_t>(dst, n); }
void AppendCompressedOriginalOpCode(Buffer& dst, OpCode op) { base::AppendLE<int32_t>(dst, static_cast<int32_t>(op)); }
void AppendCompressedUncompressedSize(Buffer& dst, int32_t size) { base::AppendLE<int32_t>(dst, size); }
void AppendCompressedCompressorID(Buffer& dst, uint8_t id) { dst.push_back(id); }
void AppendBytes(Buffer& dst, ByteView b) { dst.insert(dst.end(), b.begin(), b.end()); }

Read<int32_t> ReadInt32(ByteView src) { return readU32As<int32_t>(src); }

Read<int64_t> ReadInt64(ByteView src) {
  if (src.size() < 8) return {0, src, false};
  return {base::LoadLE<int64_t>(src.data()), src.subspan(8), true};
}

// Checks only that 16 bytes are present. The length and op code are passed on as received, so a
// caller must check them before relying on them.
Read<Header> ReadHeader(ByteView src) {
  if (src.size() < kHeaderSize) return {{}, src, false};
  Header h;
  h.length = base::LoadLE<int32_t>(src.data());
  h.requestID = base::LoadLE<int32_t>(src.data() + 4);
  h.responseTo = base::LoadLE<int32_t>(src.data() + 8);
  h.opcode = static_cast<OpCode>(base::LoadLE<int32_t>(src.data() + 12));
  return {h, src.subspan(kHeaderSize), true};
}

Read<MsgFlag> ReadMsgFlags(ByteView src) { return readU32As<MsgFlag>(src); }

Read<SectionType> ReadMsgSectionType(ByteView src) {
  if (src.empty()) return {{}, src, false};
  return {static_cast<SectionType>(src[0]), src.subspan(1), true};
}

// The declared length counts its own four bytes, and the returned view keeps them: a document
// declaring 5 with 12 bytes available yields a 5-byte view and leaves 7.
Read<ByteView> ReadMsgSectionSingleDocument(ByteView src) {
  auto len = ReadInt32(src);
  // The minimum of 4 also turns away zero and negative lengths, so each successful read moves
  // forward and the loops that call this function end.
  if (!len.ok || len.value < 4 || static_cast<size_t>(len.value) > src.size()) return {{}, src, false};
  auto n = static_cast<size_t>(len.value);
  return {src.first(n), src.subspan(n), true};
}

Read<RawSequence> ReadMsgSectionRawDocumentSequence(ByteView src) {
  auto size = ReadInt32(src);
  if (!size.ok || size.value < 4 || static_cast<size_t>(size.value) > src.size()) return {{}, src, false};
  auto n = static_cast<size_t>(size.value);
  // Cutting the section out first keeps the search for the identifier's zero byte from running
  // into the next section. The size includes its own field, so n - 4 bytes follow it, and the
  // check above keeps that from going below zero.
  ByteView section = src.subspan(4, n - 4);
  auto ident = readcstring(section);
  if (!ident.ok) return {{}, src, false};
  return {RawSequence{ident.value, ident.rem}, src.subspan(n), true};
}

// One unreadable document fails the whole sequence and returns src untouched, with no partial
// list. A section with no bytes after its identifier is a valid empty sequence.
Read<Sequence> ReadMsgSectionDocumentSequence(ByteView src) {
  auto raw = ReadMsgSectionRawDocumentSequence(src);
  if (!raw.ok) return {{}, src, false};
  Sequence seq{raw.value.identifier, {}};
  ByteView data = raw.value.data;
  while (!data.empty()) {
    auto doc = ReadMsgSectionSingleDocument(data);
    if (!doc.ok) return {{}, src, false};
    seq.documents.push_back(doc.value);
    data = doc.rem;
  }
  return {std::move(seq), raw.rem, true};
}

Read<QueryFlag> ReadQueryFlags(ByteView src) { return readU32As<QueryFlag>(src); }
Read<std::string_view> ReadQueryFullCollectionName(ByteView src) { return readcstring(src); }
Read<int32_t> ReadQueryNumberToSkip(ByteView src) { return ReadInt32(src); }
Read<int32_t> ReadQueryNumberToReturn(ByteView src) { return ReadInt32(src); }
Read<ByteView> ReadQueryQuery(ByteView src) { return ReadMsgSectionSingleDocument(src); }

Read<ReplyFlag> ReadReplyFlags(ByteView src) { return readU32As<ReplyFlag>(src); }
Read<int64_t> ReadReplyCursorID(ByteView src) { return ReadInt64(src); }
Read<int32_t> ReadReplyStartingFrom(ByteView src) { return ReadInt32(src); }
Read<int32_t> ReadReplyNumberReturned(ByteView src) { return ReadInt32(src); }

// Unlike the sequence reader, this one treats a failed read as the end of the list; src has then
// advanced past the whole documents and is returned as the remainder.
Read<std::vector<ByteView>> ReadReplyDocuments(ByteView src) {
  std::vector<ByteView> docs;
  while (true) {
    auto doc = ReadMsgSectionSingleDocument(src);
    if (!doc.ok) break;
    docs.push_back(doc.value);
    src = doc.rem;
  }
  return {std::move(docs), src, true};
}

Read<OpCode> ReadCompressedOriginalOpCode(ByteView src) {
  auto r = ReadInt32(src);
  return {static_cast<OpCode>(r.value), r.rem, r.ok};
}
Read<int32_t> ReadCompressedUncompressedSize(ByteView src) { return ReadInt32(src); }
Read<uint8_t> ReadCompressedCompressorID(ByteView src) {
  if (src.empty()) return {0, src, false};
  return {src[0], src.subspan(1), true};
}

Read<std::string_view> readcstring(ByteView src) {
  // An empty view may have a null data pointer, which memchr must not be given even with a size of
  // zero.
  const void* zero = src.empty() ? nullptr : std::memchr(src.data(), 0, src.size());
  if (zero == nullptr) return {{}, src, false};
  // The view stops before the zero byte and the remainder starts after it: for the bytes 'a', 'b',
  // 0, 'x' the text is "ab" and one byte is left.
  auto n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - src.data());
  return {std::string_view(reinterpret_cast<const char*>(src.data()), n), src.subspan(n + 1), true};
}

// Flags come first because they decide whether the last four bytes are a checksum; sections are
// then read until nothing is left. A message with flags alone parses, with bodySections at 0, so
// callers that need a body must check that.
base::Result<OpMsg> ParseOpMsg(ByteView body) {
  auto flags = ReadMsgFlags(body);
  if (!flags.ok) return base::NewError("malformed wire message: missing OP_MSG flags");
  OpMsg msg;
  msg.flags = flags.value;
  ByteView rest = flags.rem;
  if ((msg.flags & ChecksumPresent) != 0) {
    if (rest.size() < 4) return base::NewError("malformed wire message: missing OP_MSG checksum");
    msg.checksum = base::LoadLE<uint32_t>(rest.data() + rest.size() - 4);
    // The checksum has to come off before the loop, which would otherwise take its first byte for
    // a section kind.
    rest = rest.first(rest.size() - 4);
  }
  while (!rest.empty()) {
    // The loop condition guarantees a byte here, so the kind read cannot fail and its ok is not
    // tested.
    auto kind = ReadMsgSectionType(rest);
    switch (kind.value) {
      case SectionType::SingleDocument: {
        auto doc = ReadMsgSectionSingleDocument(kind.rem);
        if (!doc.ok) return base::NewError("malformed wire message: insufficient bytes to read single document");
        msg.body = doc.value;
        ++msg.bodySections;
        rest = doc.rem;
        break;
      }
      case SectionType::DocumentSequence: {
        auto seq = ReadMsgSectionDocumentSequence(kind.rem);
        if (!seq.ok) return base::NewError("malformed wire message: insufficient bytes to read document sequence");
        msg.sequences.push_back(std::move(seq.value));
        rest = seq.rem;
        break;
      }
      default:
        return base::NewError(
            fmt::format("malformed wire message: unknown section type {}", static_cast<int>(kind.value)));
    }
  }
  return msg;
}

uint32_t Crc32c(ByteView bytes) {
  // Castagnoli polynomial, reflected; one table lookup a byte is plenty for the rare message that asks.
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight shift steps per entry: for i = 128, seven shifts bring c down to 1, and the eighth
      // shifts that bit out and leaves 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  // The register starts as all ones and is inverted at the end, so empty input gives 0.
  for (uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// parsed must come from this same message, since the expected value is taken from it and the bytes
// from message.
bool MsgChecksumOK(ByteView message, const OpMsg& parsed) {
  if (!parsed.checksum) return true;
  // 24 bytes is the least a checksummed message can have: 16 of header, 4 of flags and 4 of
  // checksum.
  if (message.size() < kHeaderSize + 8) return false;
  return Crc32c(message.first(message.size() - 4)) == *parsed.checksum;
}

base::Result<OpReply> ParseOpReply(ByteView body) {
  OpReply r;
  auto flags = ReadReplyFlags(body);
  if (!flags.ok) return base::NewError("malformed OP_REPLY: missing flags");
  auto cursor = ReadReplyCursorID(flags.rem);
  if (!cursor.ok) return base::NewError("malformed OP_REPLY: missing cursorID");
  auto from = ReadReplyStartingFrom(cursor.rem);
  if (!from.ok) return base::NewError("malformed OP_REPLY: missing startingFrom");
  auto n = ReadReplyNumberReturned(from.rem);
  if (!n.ok) return base::NewError("malformed OP_REPLY: missing numberReturned");
  // ReadReplyDocuments always reports ok, so there is nothing to test here. numberReturned is kept
  // as sent and not compared with the documents found.
  auto docs = ReadReplyDocuments(n.rem);
  r.flags = flags.value;
  r.cursorID = cursor.value;
  r.startingFrom = from.value;
  r.numberReturned = n.value;
  r.documents = std::move(docs.value);
  r.trailing = docs.rem;
  return r;
}

base::Result<OpQuery> ParseOpQuery(ByteView body) {
  auto flags = ReadQueryFlags(body);
  if (!flags.ok) return base::NewError("malformed OP_QUERY: missing flags");
  auto ns = ReadQueryFullCollectionName(flags.rem);
  if (!ns.ok) return base::NewError("malformed OP_QUERY: missing collection name");
  auto skip = ReadQueryNumberToSkip(ns.rem);
  if (!skip.ok) return base::NewError("malformed OP_QUERY: missing numberToSkip");
  auto nret = ReadQueryNumberToReturn(skip.rem);
  if (!nret.ok) return base::NewError("malformed OP_QUERY: missing numberToReturn");
  auto query = ReadQueryQuery(nret.rem);
  if (!query.ok) return base::NewError("malformed OP_QUERY: insufficient bytes to read query");
  // Positional initialization: the values must follow the order of OpQuery's fields. The selector
  // starts empty and stays so when no bytes follow the query.
  OpQuery q{flags.value, ns.value, skip.value, nret.value, query.value, {}};
  ByteView rest = query.rem;
  if (!rest.empty()) {
    auto selector = ReadMsgSectionSingleDocument(rest);
    if (!selector.ok) return base::NewError("malformed OP_QUERY: insufficient bytes to read returnFieldsSelector");
    q.returnFieldsSelector = selector.value;
    rest = selector.rem;
  }
  if (!rest.empty()) return base::NewError("malformed OP_QUERY: trailing bytes after the documents");
  return q;
}

}  // namespace quarn::driver::wiremessage

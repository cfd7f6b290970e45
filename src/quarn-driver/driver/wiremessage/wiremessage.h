#pragma once
// The wire-message format shared by the driver and the test server: the 16-byte header, op codes, OP_MSG
// flags and sections, the legacy OP_QUERY/OP_REPLY pair and the OP_COMPRESSED envelope. All integers are
// little-endian. Appenders write into a caller's buffer; readers take a byte view and return the value read,
// the bytes after it, and whether enough bytes were there. Views returned by readers point into the input
// and live as long as it does. Nothing here validates document contents.
//
// Thread-safe: every function is pure except NextRequestID, which uses one atomic counter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace quarn::driver::wiremessage {

using base::Buffer;
using base::ByteView;
using base::Read;

enum class OpCode : int32_t {
  OpReply = 1,
  OpUpdate = 2001,
  OpInsert = 2002,
  OpQuery = 2004,
  OpGetMore = 2005,
  OpDelete = 2006,
  OpKillCursors = 2007,
  OpCommand = 2010,
  OpCommandReply = 2011,
  OpCompressed = 2012,
  OpMsg = 2013,
};
// "OP_MSG", ...; "<invalid opcode>" for a value not in the table.
std::string String(OpCode op);

// OP_MSG flag bits.
using MsgFlag = uint32_t;
inline constexpr MsgFlag ChecksumPresent = 1;
inline constexpr MsgFlag MoreToCome = 2;
inline constexpr MsgFlag ExhaustAllowed = 65536;

// OP_MSG section kinds.
enum class SectionType : uint8_t {
  SingleDocument = 0,
  DocumentSequence = 1,
};

// OP_QUERY flag bits.
using QueryFlag = uint32_t;
inline constexpr QueryFlag TailableCursor = 2;
inline constexpr QueryFlag SecondaryOK = 4;
inline constexpr QueryFlag OplogReplay = 8;
inline constexpr QueryFlag NoCursorTimeout = 16;
inline constexpr QueryFlag AwaitData = 32;
inline constexpr QueryFlag Exhaust = 64;
inline constexpr QueryFlag Partial = 128;

// OP_REPLY flag bits.
using ReplyFlag = uint32_t;
inline constexpr ReplyFlag CursorNotFound = 1;
inline constexpr ReplyFlag QueryFailure = 2;
inline constexpr ReplyFlag ShardConfigStale = 4;
inline constexpr ReplyFlag AwaitCapable = 8;

inline constexpr size_t kHeaderSize = 16;

// The next process-wide request id; the first is 1; wraps as a signed 32-bit number.
int32_t NextRequestID();

// True for a message of at least 20 bytes with op code OP_MSG whose flag word has MoreToCome.
bool IsMsgMoreToCome(ByteView message);

// ---- Appenders --------------------------------------------------------------------------------------------

// Appends a header with length 0 and returns the position of its length field; once the message is complete,
// UpdateLength writes the final length there.
size_t AppendHeaderStart(Buffer& dst, int32_t requestID, int32_t responseTo, OpCode opcode);
// Writes dst.size() - pos into the length field at pos.
void UpdateLength(Buffer& dst, size_t pos);
// Appends a whole header with the given length.
void AppendHeader(Buffer& dst, int32_t length, int32_t requestID, int32_t responseTo, OpCode opcode);

void AppendMsgFlags(Buffer& dst, MsgFlag flags);
void AppendMsgSectionType(Buffer& dst, SectionType t);
// A kind-1 section: kind byte, size, identifier and the documents back to back.
void AppendMsgSectionDocumentSequence(Buffer& dst, std::string_view identifier, const std::vector<ByteView>& docs);
void AppendQueryFlags(Buffer& dst, QueryFlag flags);
void AppendQueryFullCollectionName(Buffer& dst, std::string_view ns);
void AppendQueryNumberToSkip(Buffer& dst, int32_t skip);
void AppendQueryNumberToReturn(Buffer& dst, int32_t nreturn);
void AppendReplyFlags(Buffer& dst, ReplyFlag flags);
void AppendReplyCursorID(Buffer& dst, int64_t id);
void AppendReplyStartingFrom(Buffer& dst, int32_t from);
void AppendReplyNumberReturned(Buffer& dst, int32_t n);
void AppendCompressedOriginalOpCode(Buffer& dst, OpCode op);
void AppendCompressedUncompressedSize(Buffer& dst, int32_t size);
void AppendCompressedCompressorID(Buffer& dst, uint8_t id);
void AppendBytes(Buffer& dst, ByteView b);

// ---- Readers ----------------------------------------------------------------------------------------------

struct Header {
  int32_t length = 0;
  int32_t requestID = 0;
  int32_t responseTo = 0;
  OpCode opcode{};
};

Read<Header> ReadHeader(ByteView src);
Read<MsgFlag> ReadMsgFlags(ByteView src);
Read<SectionType> ReadMsgSectionType(ByteView src);
// One length-prefixed document: not ok with fewer than 4 bytes, a declared length below 4, or one beyond
// the bytes left.
Read<ByteView> ReadMsgSectionSingleDocument(ByteView src);

struct RawSequence {
  std::string_view identifier;
  ByteView data;
};
// A kind-1 section after its kind byte: the size, the identifier up to its zero byte, the documents' bytes.
Read<RawSequence> ReadMsgSectionRawDocumentSequence(ByteView src);

struct Sequence {
  std::string_view identifier;
  std::vector<ByteView> documents;
};
// The raw sequence split into documents; ok only when the split uses up its bytes exactly.
Read<Sequence> ReadMsgSectionDocumentSequence(ByteView src);

Read<QueryFlag> ReadQueryFlags(ByteView src);
Read<std::string_view> ReadQueryFullCollectionName(ByteView src);
Read<int32_t> ReadQueryNumberToSkip(ByteView src);
Read<int32_t> ReadQueryNumberToReturn(ByteView src);
Read<ByteView> ReadQueryQuery(ByteView src);

Read<ReplyFlag> ReadReplyFlags(ByteView src);
Read<int64_t> ReadReplyCursorID(ByteView src);
Read<int32_t> ReadReplyStartingFrom(ByteView src);
Read<int32_t> ReadReplyNumberReturned(ByteView src);
// Documents until the next one cannot be read; always ok (a partial trailing document stays in rest).
Read<std::vector<ByteView>> ReadReplyDocuments(ByteView src);

Read<OpCode> ReadCompressedOriginalOpCode(ByteView src);
Read<int32_t> ReadCompressedUncompressedSize(ByteView src);
Read<uint8_t> ReadCompressedCompressorID(ByteView src);

// Text up to the first zero byte; not ok without one.
Read<std::string_view> readcstring(ByteView src);

// Little-endian integer readers shared by the readers above (and by BSON-free peeks at lengths).
Read<int32_t> ReadInt32(ByteView src);
Read<int64_t> ReadInt64(ByteView src);

// ---- Whole messages ---------------------------------------------------------------------------------------
// The one place where the parts of a received message are put back together, for whoever reads messages
// (the executor, the test server, test clients). Each takes the bytes after the header (after unwrapping
// OP_COMPRESSED); the views in the result point into them. Document contents are not validated here.

struct OpMsg {
  MsgFlag flags = 0;
  // The kind-0 document; with several kind-0 sections, the last one (bodySections says how many there were:
  // a reply reader takes the last, a server refuses more than one). Empty when there is none.
  ByteView body;
  int bodySections = 0;
  // The kind-1 sections, in message order.
  std::vector<Sequence> sequences;
  // The trailing CRC-32C when ChecksumPresent is set; those four bytes are not read as a section.
  std::optional<uint32_t> checksum;
};
// Errors: "malformed wire message: missing OP_MSG flags", "malformed wire message: missing OP_MSG checksum",
// "malformed wire message: insufficient bytes to read single document", "malformed wire message:
// insufficient bytes to read document sequence", "malformed wire message: unknown section type <n>".
base::Result<OpMsg> ParseOpMsg(ByteView body);

// The checksum a message carries (ChecksumPresent) is the CRC-32C of every byte before it, header included.
uint32_t Crc32c(ByteView bytes);
// True when `message` (header included, not compressed) has no checksum or a checksum that matches.
bool MsgChecksumOK(ByteView message, const OpMsg& parsed);

struct OpReply {
  ReplyFlag flags = 0;
  int64_t cursorID = 0;
  int32_t startingFrom = 0;
  int32_t numberReturned = 0;
  std::vector<ByteView> documents;
  // Bytes after the last whole document (a reader may ignore them; they never form a document).
  ByteView trailing;
};
// Errors name the first missing field: "malformed OP_REPLY: missing flags", "... missing cursorID",
// "... missing startingFrom", "... missing numberReturned". The flags are not interpreted here.
base::Result<OpReply> ParseOpReply(ByteView body);

struct OpQuery {
  QueryFlag flags = 0;
  std::string_view fullCollectionName;
  int32_t numberToSkip = 0;
  int32_t numberToReturn = 0;
  ByteView query;
  // The optional second document; empty when absent.
  ByteView returnFieldsSelector;
};
// Errors: "malformed OP_QUERY: missing flags", "... missing collection name", "... missing numberToSkip",
// "... missing numberToReturn", "... insufficient bytes to read query", "... insufficient bytes to read
// returnFieldsSelector", "... trailing bytes after the documents". A request is used up exactly: nothing may
// follow the query and its optional selector.
base::Result<OpQuery> ParseOpQuery(ByteView body);

}  // namespace quarn::driver::wiremessage

/*
 * Checks payload compression alone, then inside OP_COMPRESSED messages. The payload tests compress
 * a repeating sample, set UncompressedSize on the same CompressionOpts and decompress with it,
 * because decompression is checked against the size the options declare. Further tests distort
 * that size, the limit or the stream, and several compare the full error text, so rewording a
 * message breaks them. The message tests build a header and body, wrap them, read the new header
 * and hand the bytes after it to DecompressWireMessage, which gives back the original opcode and
 * the body without its header.
 */
#include "quarn-driver/driver/wiremessage/compression.h"

#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>

#include <numeric>

#include "base/bytes.h"

namespace quarn::driver::wiremessage {
namespace {

// The phrase has 20 characters, the last one a space, so i % 20 walks it without reaching the
// literal's terminating zero; sample(50) holds it two and a half times. This short period is what
// lets the tests demand a large size reduction. The modulus has to change together with the
// phrase.
Buffer sample(size_t n) {
  Buffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("quarn document body "[i % 20]);
  return b;
}

// The name also goes into the "unknown compressor ID" errors, so String has to return text for a
// value outside the enum, here 7.
TEST(Compression, CompressorNames) {
  EXPECT_EQ(String(CompressorID::CompressorNoOp), "CompressorNoOp");
  EXPECT_EQ(String(CompressorID::CompressorSnappy), "CompressorSnappy");
  EXPECT_EQ(String(CompressorID::CompressorZLib), "CompressorZLib");
  EXPECT_EQ(String(CompressorID::CompressorZstd), "CompressorZstd");
  EXPECT_EQ(String(static_cast<CompressorID>(7)), "CompressorInvalid");
}

TEST(Compression, RoundTripsEveryCompressor) {
  Buffer body = sample(10000);
  for (CompressorID id : {CompressorID::CompressorNoOp, CompressorID::CompressorSnappy, CompressorID::CompressorZLib,
                          CompressorID::CompressorZstd}) {
    CompressionOpts opts;
    opts.Compressor = id;
    auto c = CompressPayload(body, opts);
    ASSERT_TRUE(c.ok()) << String(id) << c.error().Message();
    // NoOp is left out because it does not shrink its input; the others must bring 10000 bytes
    // below 2500.
    if (id != CompressorID::CompressorNoOp) {
      EXPECT_LT(c->size(), body.size() / 4) << String(id);
    }
    // Set between the two calls: compression takes its size from the body, while decompression
    // needs to be told what to expect.
    opts.UncompressedSize = static_cast<int32_t>(body.size());
    auto d = DecompressPayload(*c, opts);
    ASSERT_TRUE(d.ok()) << String(id) << d.error().Message();
    EXPECT_EQ(*d, body) << String(id);
  }
}

// Three bytes of plain sample are no compressed stream, yet decompression reports the ID, so the
// compressor is looked up before the payload is decoded.
TEST(Compression, UnknownCompressor) {
  CompressionOpts opts;
  opts.Compressor = static_cast<CompressorID>(7);
  EXPECT_EQ(CompressPayload(sample(3), opts).error().Message(), "unknown compressor ID CompressorInvalid");
  EXPECT_EQ(DecompressPayload(sample(3), opts).error().Message(), "unknown compressor ID CompressorInvalid");
}

TEST(Compression, ZlibLevels) {
  // The nearest values outside the accepted range of -2 to 9. The level is refused with an error
  // and not clamped.
  for (int level : {-3, 10}) {
    CompressionOpts opts;
    opts.Compressor = CompressorID::CompressorZLib;
    opts.ZlibLevel = level;
    EXPECT_EQ(CompressPayload(sample(10), opts).error().Message(),
              "invalid zlib compression level: " + std::to_string(level));
  }
  Buffer body = sample(5000);
  // Both ends of the range and the special values. zlib itself takes -1 to 9, so -2 must be
  // accepted here although deflateInit would refuse it. Level 0 stores without compressing, which
  // is why no size bound is checked.
  for (int level : {-2, -1, 0, 1, 9}) {
    CompressionOpts opts;
    opts.Compressor = CompressorID::CompressorZLib;
    opts.ZlibLevel = level;
    auto c = CompressPayload(body, opts);
    ASSERT_TRUE(c.ok()) << level;
    opts.UncompressedSize = static_cast<int32_t>(body.size());
    auto d = DecompressPayload(*c, opts);
    ASSERT_TRUE(d.ok()) << level;
    EXPECT_EQ(*d, body);
  }
}

TEST(Compression, ZstdPresets) {
  struct Case {
    int level, preset;
  };
  // The pairs sit at the edges of the ranges: up to 2 gives preset 1, 3 to 5 gives 2, 6 to 9 gives
  // 3, and 10 upwards gives 4. Negative levels fall into the lowest preset.
  for (const Case& c : std::vector<Case>{{-5, 1}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {9, 3}, {10, 4}, {22, 4}}) {
    EXPECT_EQ(ZstdPreset(c.level), c.preset) << c.level;
  }
}

TEST(Compression, SnappySizeMustMatch) {
  Buffer body = sample(100);
  CompressionOpts opts;
  opts.Compressor = CompressorID::CompressorSnappy;
  auto c = CompressPayload(body, opts);
  ASSERT_TRUE(c.ok());
  // Snappy data starts with its own uncompressed length, here 100, so a declared 99 can be
  // compared with it and refused.
  opts.UncompressedSize = 99;
  EXPECT_EQ(DecompressPayload(*c, opts).error().Message(), "unexpected decompression size, expected 99 but got 100");
  // Each 0xff byte has the varint continuation bit set, so the length at the front does not end
  // within the five bytes a 32-bit varint may take.
  Buffer garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  opts.UncompressedSize = 10;
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(DecompressPayload(garbage, opts).error().Message().rfind("decoding compressed length ", 0), 0u);
}

TEST(Compression, ZlibReadsExactlyTheDeclaredSize) {
  Buffer body = sample(1000);
  CompressionOpts opts;
  opts.Compressor = CompressorID::CompressorZLib;
  auto c = CompressPayload(body, opts);
  ASSERT_TRUE(c.ok());
  // One byte more than the stream holds: the reader runs out of data and must fail.
  opts.UncompressedSize = 1001;
  EXPECT_FALSE(DecompressPayload(*c, opts).ok());
  // Fewer bytes than the stream holds is accepted while ExactSize is off, and the result is the
  // first 600 bytes of the body.
  opts.UncompressedSize = 600;
  auto d = DecompressPayload(*c, opts);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, Buffer(body.begin(), body.begin() + 600));
  // A stream cut in the middle fails rather than returning short data.
  opts.UncompressedSize = 1000;
  EXPECT_FALSE(DecompressPayload(ByteView(*c).first(c->size() / 2), opts).ok());
}

// A reader of requests refuses what a reply reader tolerates: a payload that is not exactly the declared
// size, for every compressor, including bytes after a zlib stream's end.
TEST(Compression, ExactSizeRefusesEveryMismatch) {
  const Buffer body = sample(1000);
  struct Case {
    CompressorID id;
    int32_t declared;
    size_t extraBytes;  // appended after the compressed payload
    bool lenientOK;     // what a reply reader (ExactSize off) does with it
  };
  // Zlib with 1001 is absent because it fails even for the lenient reader, as the test above
  // shows. Snappy compares sizes by itself, so its two rows give the same result in both modes.
  const Case cases[] = {
      {CompressorID::CompressorNoOp, 1000, 0, true},    {CompressorID::CompressorNoOp, 999, 0, true},
      {CompressorID::CompressorNoOp, 1001, 0, true},    {CompressorID::CompressorZLib, 1000, 0, true},
      {CompressorID::CompressorZLib, 999, 0, true},     {CompressorID::CompressorZLib, 1000, 3, true},
      {CompressorID::CompressorZstd, 1000, 0, true},    {CompressorID::CompressorZstd, 999, 0, true},
      {CompressorID::CompressorZstd, 1001, 0, true},    {CompressorID::CompressorSnappy, 1000, 0, true},
      {CompressorID::CompressorSnappy, 1000, 2, false},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so the lenient call runs before ExactSize is switched on and is
    // not affected by the previous row.
    CompressionOpts opts;
    opts.Compressor = c.id;
    auto compressed = CompressPayload(body, opts);
    ASSERT_TRUE(compressed.ok());
    // With extraBytes 0 this inserts nothing and the payload stays as compressed.
    compressed->insert(compressed->end(), c.extraBytes, 0x00);
    opts.UncompressedSize = c.declared;
    const std::string name =
        String(c.id) + " declared " + std::to_string(c.declared) + " extra " + std::to_string(c.extraBytes);
    EXPECT_EQ(DecompressPayload(*compressed, opts).ok(), c.lenientOK) << name;
    opts.ExactSize = true;
    auto exact = DecompressPayload(*compressed, opts);
    // The exact reader accepts a row only if both hold: the declared size is the true 1000 and
    // nothing follows the payload.
    const bool wantExact = c.declared == 1000 && c.extraBytes == 0;
    EXPECT_EQ(exact.ok(), wantExact) << name;
    if (exact.ok()) {
      EXPECT_EQ(*exact, body) << name;
    }
  }
}

TEST(Compression, DeclaredSizesThatLieAreRefusedBeforeAllocating) {
  Buffer body = sample(1000);
  for (CompressorID id : {CompressorID::CompressorSnappy, CompressorID::CompressorZLib, CompressorID::CompressorZstd}) {
    CompressionOpts opts;
    opts.Compressor = id;
    auto c = CompressPayload(body, opts);
    ASSERT_TRUE(c.ok());
    opts.MaxUncompressedSize = 4096;
    // A negative size, the first value above the limit and the largest int32. The payload is
    // intact and its real 1000 bytes fit into 4096, so the declared size is the one thing left to
    // refuse, with the same text for the three compressors.
    for (int32_t size : {-1, 4097, INT32_MAX}) {
      opts.UncompressedSize = size;
      auto d = DecompressPayload(*c, opts);
      ASSERT_FALSE(d.ok()) << String(id) << size;
      EXPECT_EQ(d.error().Message(),
                "invalid uncompressed size " + std::to_string(size) + " (the limit is 4096 bytes)");
    }
  }
}

TEST(Compression, ZstdOutputIsBoundedWhateverTheFrameSays) {
  Buffer body(200000, 0);  // compresses to a few bytes
  CompressionOpts opts;
  opts.Compressor = CompressorID::CompressorZstd;
  auto c = CompressPayload(body, opts);
  ASSERT_TRUE(c.ok());
  // The declared 100 lies within the limit of 1000, so the size check passes and the bound has to
  // take effect while decoding, when the 200000 zeros pass 1000 bytes.
  opts.UncompressedSize = 100;
  opts.MaxUncompressedSize = 1000;
  auto d = DecompressPayload(*c, opts);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "zstd: decompressed data exceeds 1000 bytes");
  // A truncated frame is an error, not short data.
  opts.MaxUncompressedSize = kDefaultMaxMessageSize;
  // Declared size and limit now both fit the data, which leaves the two missing bytes as the cause
  // of the failure.
  opts.UncompressedSize = 200000;
  EXPECT_FALSE(DecompressPayload(ByteView(*c).first(c->size() - 2), opts).ok());
}

TEST(Compression, NeverCompressedCommands) {
  for (const char* name : {"hello", "isMaster", "saslStart", "saslContinue", "getnonce", "authenticate", "createUser",
                           "updateUser", "copydbSaslStart", "copydbgetnonce", "copydb"}) {
    EXPECT_FALSE(CanCompressCommand(name)) << name;
  }
  // The comparison is case-sensitive: "isMaster" and "hello" are excluded from compression,
  // "ismaster" and "Hello" are not.
  for (const char* name : {"ismaster", "Hello", "find", "insert", ""}) EXPECT_TRUE(CanCompressCommand(name)) << name;
}

TEST(CompressedMessage, WrapsAndOpens) {
  Buffer msg;
  // pos remembers where the message starts, so that UpdateLength can fill in the length once the
  // rest has been appended.
  size_t pos = AppendHeaderStart(msg, 42, 17, OpCode::OpMsg);
  AppendMsgFlags(msg, 0);
  AppendMsgSectionType(msg, SectionType::SingleDocument);
  Buffer doc = {5, 0, 0, 0, 0};
  AppendBytes(msg, doc);
  UpdateLength(msg, pos);
  CompressionOpts opts;
  opts.Compressor = CompressorID::CompressorZstd;
  auto wrapped = CompressWireMessage(msg, opts);
  ASSERT_TRUE(wrapped.ok());
  auto h = ReadHeader(*wrapped);
  ASSERT_TRUE(h.ok);
  // The outer header takes the new opcode but keeps both IDs, so a reply can still be matched to
  // its request. The original opcode travels in the body and comes back in opened->opcode.
  EXPECT_EQ(h.value.opcode, OpCode::OpCompressed);
  EXPECT_EQ(h.value.requestID, 42);
  EXPECT_EQ(h.value.responseTo, 17);
  EXPECT_EQ(static_cast<size_t>(h.value.length), wrapped->size());
  auto opened = DecompressWireMessage(h.rem);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->opcode, OpCode::OpMsg);
  EXPECT_EQ(opened->compressor, CompressorID::CompressorZstd);
  // The first 16 bytes are the header, which is not compressed: 10 of the 26 bytes remain, 4 of
  // flags, 1 of section type and 5 of document.
  EXPECT_EQ(opened->body, Buffer(msg.begin() + 16, msg.end()));
}

// A message in pieces (an empty one among them) is compressed without joining them, by every compressor, and
// opens, as a server opens it, to exactly the joined message; what dst held before stays in front.
TEST(CompressedMessage, PiecesCompressAsTheWholeMessage) {
  Buffer head;
  size_t pos = AppendHeaderStart(head, 42, 17, OpCode::OpMsg);
  AppendMsgFlags(head, 0);
  // Longer than 65536 bytes, the block snappy compresses at a time, so input has to be carried
  // across both block and piece boundaries.
  const Buffer middle = sample(70000);
  const Buffer last = sample(3000);
  UpdateLength(head, pos);
  // UpdateLength has counted head alone, 20 bytes. The length field is the first four bytes and
  // must cover the whole message, 20 + 70000 + 3000 = 73020, before joined copies head.
  base::StoreLE<uint32_t>(head.data(), static_cast<uint32_t>(head.size() + middle.size() + last.size()));
  Buffer joined = head;
  joined.insert(joined.end(), middle.begin(), middle.end());
  joined.insert(joined.end(), last.begin(), last.end());
  const ByteView pieces[] = {head, middle, ByteView(), last};
  for (CompressorID id : {CompressorID::CompressorSnappy, CompressorID::CompressorZLib, CompressorID::CompressorZstd}) {
    CompressionOpts opts;
    opts.Compressor = id;
    Buffer dst = {9};
    auto r = CompressWireMessagePieces(pieces, opts, dst);
    ASSERT_TRUE(r.ok()) << String(id) << r.error().Message();
    ASSERT_TRUE(*r) << String(id);
    ASSERT_EQ(dst.front(), 9) << String(id);
    // Taken after the call, since appending may have moved dst's storage. The length in the header
    // counts from here and leaves out the leading 9.
    const ByteView msg = ByteView(dst).subspan(1);
    auto h = ReadHeader(msg);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.value.opcode, OpCode::OpCompressed);
    EXPECT_EQ(h.value.requestID, 42);
    EXPECT_EQ(h.value.responseTo, 17);
    EXPECT_EQ(static_cast<size_t>(h.value.length), msg.size());
    EXPECT_LT(msg.size(), joined.size() / 4) << String(id);
    auto opened = DecompressWireMessage(h.rem, kDefaultMaxMessageSize, /*exactSize=*/true);
    ASSERT_TRUE(opened.ok()) << String(id) << opened.error().Message();
    EXPECT_EQ(opened->compressor, id);
    EXPECT_EQ(opened->body, Buffer(joined.begin() + 16, joined.end())) << String(id);
  }
}

// The compressed payload is bounded: a message that does not shrink into the bound is left to be sent as it is,
// dst untouched; without a compressor nothing is compressed at all.
TEST(CompressedMessage, PayloadBeyondTheBoundIsNotCompressed) {
  Buffer msg;
  size_t pos = AppendHeaderStart(msg, 1, 0, OpCode::OpMsg);
  // Bits 16 to 23 are taken because the low bits of such a generator repeat after a short period
  // and would give the compressors something to find.
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {  // no repetition to find
    x = x * 1103515245 + 12345;
    msg.push_back(static_cast<uint8_t>(x >> 16));
  }
  UpdateLength(msg, pos);
  const ByteView pieces[] = {msg};
  for (CompressorID id : {CompressorID::CompressorNoOp, CompressorID::CompressorSnappy, CompressorID::CompressorZLib,
                          CompressorID::CompressorZstd}) {
    CompressionOpts opts;
    opts.Compressor = id;
    Buffer dst = {9};
    // An exceeded bound is no error: the result is ok and holds false, which tells the caller to
    // send the original pieces.
    auto r = CompressWireMessagePieces(pieces, opts, dst, 10000);
    ASSERT_TRUE(r.ok()) << String(id) << r.error().Message();
    EXPECT_FALSE(*r) << String(id);
    EXPECT_EQ(dst, Buffer{9}) << String(id);
    if (id == CompressorID::CompressorNoOp) continue;
    // With room for it, the same message is compressed (to about its own size).
    auto roomy = CompressWireMessagePieces(pieces, opts, dst);
    ASSERT_TRUE(roomy.ok());
    EXPECT_TRUE(*roomy) << String(id);
  }
}

TEST(CompressedMessage, MissingFields) {
  struct Case {
    size_t n;
    const char* msg;
  };
  // 0xdd 0x07 is 2013 in little-endian order, the opcode of OP_MSG, followed by the size 5. The
  // compressor ID byte would come ninth, so cutting at 0 or 3 loses the opcode, at 4 the size, and
  // at 8 just the ID.
  Buffer after = {0xdd, 0x07, 0, 0, 5, 0, 0, 0};
  for (const Case& c : std::vector<Case>{{0, "malformed OP_COMPRESSED: missing original opcode"},
                                         {3, "malformed OP_COMPRESSED: missing original opcode"},
                                         {4, "malformed OP_COMPRESSED: missing uncompressed size"},
                                         {8, "malformed OP_COMPRESSED: missing compressor ID"}}) {
    auto r = DecompressWireMessage(ByteView(after).first(c.n));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.msg) << c.n;
  }
}

}  // namespace
}  // namespace quarn::driver::wiremessage

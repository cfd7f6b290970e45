#include "quarn-driver/bson/bsonrw/copier.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "all_types.h"
#include "base/io.h"
#include "forwarding.h"
#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"
#include "quarn-driver/bson/bsonrw/bson_writer_internal.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;
using testing::Hex;
using testing::PlainReader;
using testing::PlainWriter;
using testing::ToHex;

// A binary writer without a sink, at the top level; its buffer is the result.
struct Out {
  valueWriter vw;
  Out() { vw.reset({}); }
  std::string hex() { return ToHex(vw.buf()); }
};

// The every-type document copied every way the Copier can: each path must give back the same bytes.
TEST(Copier, EveryTypeThroughEveryPath) {
  const std::vector<uint8_t> doc = testing::AllTypesDocument();
  Copier c;
  {
    SCOPED_TRACE("bytes to binary writer");
    Out out;
    ASSERT_TRUE(c.CopyDocumentFromBytes(out.vw, doc).ok());
    EXPECT_EQ(out.vw.buf(), doc);
  }
  {
    SCOPED_TRACE("bytes to writer without raw bytes (pooled reader per value)");
    Out out;
    PlainWriter plain(out.vw);
    base::Status st = c.CopyDocumentFromBytes(plain, doc);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(out.vw.buf(), doc);
  }
  {
    SCOPED_TRACE("reader to writer");
    Out out;
    auto vr = NewBSONDocumentReader(doc);
    PlainReader plainReader(*vr);
    PlainWriter plainWriter(out.vw);
    base::Status st = c.CopyDocument(plainWriter, plainReader);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(out.vw.buf(), doc);
  }
  {
    SCOPED_TRACE("reader to bytes, both paths");
    auto vr = NewBSONDocumentReader(doc);
    auto fast = c.CopyDocumentToBytes(*vr);
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(*fast, doc);
    auto vr2 = NewBSONDocumentReader(doc);
    PlainReader plain(*vr2);
    auto slow = c.CopyDocumentToBytes(plain);
    ASSERT_TRUE(slow.ok()) << slow.error().Message();
    EXPECT_EQ(*slow, doc);
  }
}

TEST(Copier, EmptyAndBareLengthDocuments) {
  Copier c;
  Out empty;
  std::vector<uint8_t> five = Hex("05 00 00 00 00");
  ASSERT_TRUE(c.CopyDocumentFromBytes(empty.vw, five).ok());
  EXPECT_EQ(empty.hex(), "05 00 00 00 00");

  // Length 4: the document is opened, then the terminator is missing.
  Out four;
  std::vector<uint8_t> lengthOnly = Hex("04 00 00 00");
  EXPECT_EQ(c.CopyDocumentFromBytes(four.vw, lengthOnly).error(), base::ErrEOF());
  EXPECT_EQ(four.hex(), "00 00 00 00");
}

// The raw-bytes walk: its error texts, and that it never looks past the declared length.
TEST(Copier, RawBytesWalkErrors) {
  struct Case {
    const char* name;
    const char* hex;
    const char* text;  // nullptr: the end-of-input error
  };
  const Case cases[] = {
      {"three bytes", "05 00 00", "couldn't read length from src, not enough bytes. length=3"},
      {"negative length", "ff ff ff ff 00", "couldn't read length from src, not enough bytes. length=5"},
      {"length beyond the bytes", "09 00 00 00 00", "length read exceeds number of bytes available. length=9 bytes=5"},
      {"length too small", "03 00 00 00 00", "length read is smaller than the length field itself. length=3"},
      {"length zero", "00 00 00 00", "length read is smaller than the length field itself. length=0"},
      {"terminator before the end", "0a 00 00 00 00 01 02 03 04 00",
       "document end byte found before end of document. remaining bytes=[1 2 3 4 0]"},
      {"key without terminator", "08 00 00 00 0a 61 62 63", "invalid key found. remaining bytes=[97 98 99]"},
      {"value shorter than its type", "0a 00 00 00 10 61 00 01 02 03",
       "not enough bytes available to read type. bytes=3 type=32-bit integer"},
      {"type outside BSON", "0a 00 00 00 20 61 00 01 02 00",
       "not enough bytes available to read type. bytes=3 type=invalid"},
      // The bytes after the declared length (a valid element here) are never looked at.
      {"missing terminator within the declared length", "0b 00 00 00 10 61 00 01 00 00 00 00", nullptr},
  };
  Copier c;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Out out;
    std::vector<uint8_t> src = Hex(tc.hex);
    base::Error err = c.CopyBytesToDocumentWriter(out.vw, src).error();
    ASSERT_TRUE(err);
    if (tc.text == nullptr) {
      EXPECT_EQ(err, base::ErrEOF()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.text);
    }
  }
}

TEST(Copier, ArrayFromBytesIsRenumbered) {
  Copier c;
  valueWriter vw;
  vw.reset({});
  vw.push(mElement);
  std::vector<uint8_t> arr = Hex("13 00 00 00 10 35 00 01 00 00 00 10 39 00 02 00 00 00 00");
  ASSERT_TRUE(c.CopyArrayFromBytes(vw, arr).ok());
  EXPECT_EQ(ToHex(vw.buf()), "04 00 13 00 00 00 10 30 00 01 00 00 00 10 31 00 02 00 00 00 00");
}

TEST(Copier, CopyValueOfCodeWithScope) {
  const testing::Case* cws = nullptr;
  for (const auto& tc : testing::Cases()) {
    if (tc.type == Type::CodeWithScope) cws = &tc;
  }
  ASSERT_NE(cws, nullptr);
  std::vector<uint8_t> value = Hex(cws->valueHex);
  valueReader vr;
  vr.resetToValue(value, Type::CodeWithScope);
  PlainReader plain(vr);
  valueWriter vw;
  vw.reset({});
  vw.push(mElement);
  ASSERT_TRUE(Copier().CopyValue(vw, plain).ok());
  EXPECT_EQ(ToHex(vw.buf()), "0f 00 " + std::string(cws->valueHex));
}

TEST(Copier, CopyValueOfUnknownType) {
  std::vector<uint8_t> value = Hex("01 02");
  valueReader vr;
  vr.resetToValue(value, Type{0x20});
  Out out;
  out.vw.push(mElement);
  EXPECT_EQ(Copier().CopyValue(out.vw, vr).error().Message(), "Cannot copy unknown BSON type invalid");
  EXPECT_EQ(out.hex(), "");
}

// A value appended to a non-empty buffer: the same type and bytes through the raw-bytes path and the
// element-by-element path.
TEST(Copier, AppendValueBytesBothPaths) {
  std::vector<uint8_t> doc = Hex("0c 00 00 00 10 61 00 07 00 00 00 00");
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "element by element" : "raw bytes");
    auto vr = NewBSONDocumentReader(doc);
    DocumentReader* dr = *vr->ReadDocument();
    ValueReader* v = dr->ReadElement()->value;
    PlainReader wrapped(*v);
    ValueReader& src = plain ? static_cast<ValueReader&>(wrapped) : *v;
    std::vector<uint8_t> dst = Hex("aa bb");
    auto t = Copier().AppendValueBytes(dst, src);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, Type::Int32);
    EXPECT_EQ(ToHex(dst), "aa bb 07 00 00 00");
    EXPECT_EQ(dr->ReadElement().error(), ErrEOD());  // the value was consumed
  }
  // CopyValueToBytes starts from an empty buffer.
  std::vector<uint8_t> value = Hex("07 00 00 00");
  valueReader vr;
  vr.resetToValue(value, Type::Int32);
  PlainReader plain(vr);
  auto tb = Copier().CopyValueToBytes(plain);
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(tb->type, Type::Int32);
  EXPECT_EQ(ToHex(tb->bytes), "07 00 00 00");
}

// Failures: the value form leaves the buffer as it was, the document form keeps what it wrote.
TEST(Copier, AppendOnFailure) {
  std::vector<uint8_t> badValue = Hex("02 00 00 00 78 78");  // string without its terminator
  valueReader vr;
  vr.resetToValue(badValue, Type::String);
  PlainReader plain(vr);
  std::vector<uint8_t> dst = Hex("aa");
  EXPECT_FALSE(Copier().AppendValueBytes(dst, plain).ok());
  EXPECT_EQ(ToHex(dst), "aa");

  // {a: 1, b: "xx" without terminator}
  std::vector<uint8_t> doc = Hex("18 00 00 00 10 61 00 01 00 00 00 02 62 00 03 00 00 00 78 78 78 00 00 00");
  auto dvr = NewBSONDocumentReader(doc);
  PlainReader pdoc(*dvr);
  dst = Hex("aa");
  base::Status st = Copier().AppendDocumentBytes(dst, pdoc);
  EXPECT_EQ(st.error().Message(), "string does not end with null byte, but with 120");
  EXPECT_EQ(ToHex(dst), "aa 00 00 00 00 10 61 00 01 00 00 00");
}

TEST(Copier, AppendArrayBytesBothPaths) {
  std::vector<uint8_t> arr = Hex("0c 00 00 00 08 30 00 01 0a 31 00 00");
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "element by element" : "raw bytes");
    valueReader vr;
    vr.resetToValue(arr, Type::Array);
    PlainReader wrapped(vr);
    ValueReader& src = plain ? static_cast<ValueReader&>(wrapped) : vr;
    std::vector<uint8_t> dst = Hex("ff");
    base::Status st = Copier().AppendArrayBytes(dst, src);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(ToHex(dst), "ff " + ToHex(arr));
  }
  // Not an array: the type error, and the buffer as it was.
  std::vector<uint8_t> i32 = Hex("01 00 00 00");
  valueReader vr;
  vr.resetToValue(i32, Type::Int32);
  PlainReader plain(vr);
  std::vector<uint8_t> dst = Hex("ff");
  EXPECT_EQ(Copier().AppendArrayBytes(dst, plain).error().Message(),
            "positioned on 32-bit integer, but attempted to read array");
  EXPECT_EQ(ToHex(dst), "ff");
}

// Errors of the reader and the writer come back unchanged.
TEST(Copier, ErrorsPassThrough) {
  std::vector<uint8_t> doc = Hex("0c 00 00 00 10 61 00 01 00 00 00 00");
  auto vr = NewBSONDocumentReader(doc);
  // A writer inside an array, where a document is refused.
  Out arr;
  arr.vw.push(mElement);
  ASSERT_TRUE(arr.vw.WriteArray().ok());
  base::Error err = Copier().CopyDocument(arr.vw, *vr).error();
  ASSERT_NE(base::As<TransitionError>(err), nullptr) << err.Message();
  EXPECT_EQ(err.Message(),
            "WriteDocument can only write a Document while positioned on a Element, Value, or TopLevel but is "
            "positioned on a Array with parent Element");
  // A reader error (a value of the wrong type) likewise.
  std::vector<uint8_t> i32 = Hex("01 00 00 00");
  valueReader notDoc;
  notDoc.resetToValue(i32, Type::Int32);
  Out out;
  EXPECT_EQ(Copier().CopyDocument(out.vw, notDoc).error().Message(),
            "positioned on 32-bit integer, but attempted to read embedded document");
  EXPECT_EQ(out.hex(), "");  // the reader failed first: nothing was written
}

// Runs `fn` on a thread whose stack is `bytes` large.
void onStackOf(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t th;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// The copy recurses once per level: the deepest document or array nesting the reader accepts must copy
// within a quarter of a usual 8 MiB thread stack (also in sanitizer builds), so that a hostile document
// cannot exhaust the stack of whichever thread copies it. One level more is refused.
TEST(Copier, DeepestAcceptedNestingCopiesOnASmallStack) {
  for (uint8_t type : {0x03, 0x04}) {
    SCOPED_TRACE(type == 0x03 ? "documents" : "arrays");
    for (int depth : {kMaxNestingDepth, kMaxNestingDepth + 1}) {
      const std::vector<uint8_t> doc = testing::Nested(depth, type);
      Out out;
      base::Status st;
      onStackOf(size_t{2} << 20, [&] {
        auto vr = NewBSONDocumentReader(doc);
        st = Copier().CopyDocument(out.vw, *vr);
      });
      if (depth == kMaxNestingDepth) {
        ASSERT_TRUE(st.ok()) << st.error().Message();
        EXPECT_EQ(out.vw.buf(), doc);
      } else {
        EXPECT_EQ(st.error().Message(), "document nesting depth exceeds 1000");
      }
    }
  }
}

}  // namespace
}  // namespace quarn::bson::bsonrw

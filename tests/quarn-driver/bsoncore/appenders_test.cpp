/*
 * Checks the functions that append BSON values, elements and whole documents to a byte buffer, by
 * comparing the buffer with hand-written hex. Documents and arrays are framed by a start call,
 * which reserves four length bytes and returns their index, and an end call, which appends the
 * closing zero and fills in the length at that index. Nested frames must therefore be closed from
 * the inside out. Failures come in two forms: the checked end calls return a status, while the
 * close calls, bad keys and oversized values throw, and in the tested cases the buffer is left as
 * it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Hex;
using testing::HexOf;

TEST(AppendTest, ExactBytes) {
  primitive::ObjectID oid = *primitive::ObjectIDFromHex("0102030405060708090a0b0c");
  struct Case {
    const char* name;
    std::function<void(Buffer&)> append;
    const char* hex;
  };
  // A string's length counts its closing zero, and counts bytes, not characters: hé takes three
  // bytes in UTF-8, so the length is 4. Binary subtype 2 carries a second length inside the first,
  // so three data bytes give 3 inside and 4 + 3 = 7 outside.
  const Case cases[] = {
      {"double", [](Buffer& b) { AppendDouble(b, 1.0); }, "000000000000f03f"},
      {"double element", [](Buffer& b) { AppendDoubleElement(b, "d", -2.5); }, "016400 00000000000004c0"},
      {"empty string", [](Buffer& b) { AppendString(b, ""); }, "01000000 00"},
      {"string element", [](Buffer& b) { AppendStringElement(b, "s", "hé"); }, "027300 04000000 68c3a9 00"},
      {"string keeps inner nul", [](Buffer& b) { AppendString(b, std::string_view("a\0b", 3)); }, "04000000 610062 00"},
      {"binary", [](Buffer& b) { AppendBinary(b, 4, Hex("0102")); }, "02000000 04 0102"},
      {"binary old layout", [](Buffer& b) { AppendBinary(b, 2, Hex("aabbcc")); }, "07000000 02 03000000 aabbcc"},
      {"binary element", [](Buffer& b) { AppendBinaryElement(b, "b", 0, {}); }, "056200 00000000 00"},
      {"objectid element", [&](Buffer& b) { AppendObjectIDElement(b, "_id", oid); },
       "075f696400 0102030405060708090a0b0c"},
      {"boolean",
       [](Buffer& b) {
         // The element form writes type, key and value, the bare form the value alone, so the row
         // ends in two value bytes with no header between them.
         AppendBooleanElement(b, "t", true);
         AppendBoolean(b, false);
       },
       "087400 01 00"},
      {"datetime", [](Buffer& b) { AppendDateTime(b, -1); }, "ffffffffffffffff"},
      {"regex", [](Buffer& b) { AppendRegex(b, "^a", "i"); }, "5e6100 6900"},
      {"dbpointer", [&](Buffer& b) { AppendDBPointer(b, "d.c", oid); }, "04000000 642e6300 0102030405060708090a0b0c"},
      {"javascript", [](Buffer& b) { AppendJavaScript(b, "f"); }, "02000000 6600"},
      {"symbol", [](Buffer& b) { AppendSymbol(b, "y"); }, "02000000 7900"},
      {"int32 element", [](Buffer& b) { AppendInt32Element(b, "i", -2); }, "106900 feffffff"},
      {"timestamp: increment first", [](Buffer& b) { AppendTimestampElement(b, "ts", 7, 3); },
       "11747300 03000000 07000000"},
      {"int64 element", [](Buffer& b) { AppendInt64Element(b, "l", int64_t{1} << 40); }, "126c00 0000000000010000"},
      {"decimal128: low word first",
       [](Buffer& b) { AppendDecimal128(b, primitive::Decimal128(0x3040000000000000ULL, 5)); },
       "0500000000000000 0000000000004030"},
      {"value element",
       [](Buffer& b) {
         // The value bytes carry no type or key; AppendValueElement adds both in front.
         Buffer v = Hex("2a000000");
         AppendValueElement(b, "v", Value(Type::Int32, v));
       },
       "107600 2a000000"},
      {"empty document", [](Buffer& b) { BuildDocument(b, {}); }, "05000000 00"},
      {"document of elements",
       [](Buffer& b) {
         Buffer e1, e2;
         AppendInt32Element(e1, "a", 1);
         AppendBooleanElement(e2, "b", false);
         // The elements take 7 and 4 bytes; with the four length bytes and the closing zero that
         // makes 16, or 0x10.
         BuildDocumentFromElements(b, {e1, e2});
       },
       "10000000 106100 01000000 086200 00 00"},
      {"array of two int32",
       [](Buffer& b) {
         Buffer one = Hex("01000000"), two = Hex("02000000");
         const Value vals[] = {Value(Type::Int32, one), Value(Type::Int32, two)};
         // BuildArray supplies the keys, the decimal indexes 0 and 1. The total is 4 + 7 + 7 + 1 =
         // 19, or 0x13.
         BuildArray(b, vals);
       },
       "13000000 103000 01000000 103100 02000000 00"},
      {"array element", [](Buffer& b) { BuildArrayElement(b, "x", {}); }, "047800 05000000 00"},
  };
  for (const Case& c : cases) {
    Buffer b;
    c.append(b);
    // The expected text is decoded and printed again so that the blanks in the table do not count.
    EXPECT_EQ(HexOf(b), HexOf(Hex(c.hex))) << c.name;
  }
}

TEST(AppendTest, NestedFramingBackPatchesLengths) {
  Buffer b = Hex("ee");  // bytes already in the buffer stay untouched
  // The index returned is 1, not 0, because of the byte already there. It stays usable while the
  // buffer grows, where a pointer might not.
  int32_t outer = AppendDocumentStart(b);
  int32_t inner = AppendDocumentElementStart(b, "d");
  AppendInt32Element(b, "x", 5);
  // The inner document has to end before anything else is added to the outer one, or later
  // elements would count as its own. Its length is 4 + 7 + 1 = 12.
  ASSERT_TRUE(AppendDocumentEnd(b, inner).ok());
  int32_t arr = AppendArrayElementStart(b, "a");
  AppendStringElement(b, "0", "s");
  ASSERT_TRUE(AppendArrayEnd(b, arr).ok());
  // The outer length covers both finished frames with their headers: 4 + (3 + 12) + (3 + 14) + 1 =
  // 37, or 0x25.
  ASSERT_TRUE(AppendDocumentEnd(b, outer).ok());
  EXPECT_EQ(HexOf(b), HexOf(Hex("ee 25000000 036400 0c000000 107800 05000000 00 "
                                "046100 0e000000 023000 02000000 7300 00 00")));
  // The view skips the leading ee and points into b, so b must not change while d is in use.
  Document d(ByteView(b).subspan(1));
  EXPECT_TRUE(d.Validate().ok());
  EXPECT_EQ(d.Lookup("d", "x").Int32(), 5);
}

TEST(AppendTest, DocumentEndNeedsRoomForTheLength) {
  Buffer b = Hex("0102030405");
  // Five bytes leave room for a four-byte length at index 1 at the latest; index 2 leaves three
  // bytes, and -1 lies before the buffer.
  for (int32_t index : {2, 3, 4, 5, -1}) {
    Buffer copy = b;
    base::Status st = AppendDocumentEnd(copy, index);
    ASSERT_FALSE(st.ok()) << index;
    EXPECT_EQ(st.error().Message(), "not enough bytes available after index to write length");
    // The closing zero must not be left behind when the call fails.
    EXPECT_EQ(copy, b);
  }
  EXPECT_TRUE(AppendDocumentEnd(b, 1).ok());
  // The length counts from the index and includes the appended zero, so it is 5 although the
  // buffer has 6 bytes.
  EXPECT_EQ(HexOf(b), "010500000000");
}

TEST(AppendTest, CloseWritesWhatTheCheckedEndWritesAndRefusesAForeignIndex) {
  Buffer b = Hex("ee");
  int32_t outer = AppendDocumentStart(b);
  int32_t arr = AppendArrayElementStart(b, "a");
  AppendInt32Element(b, "0", 7);
  CloseArray(b, arr);
  CloseDocument(b, outer);
  EXPECT_EQ(HexOf(b), HexOf(Hex("ee 14000000 046100 0c000000 103000 07000000 00 00")));

  Buffer tiny = Hex("0102030405");
  for (int32_t index : {2, 5, -1}) {
    Buffer copy = tiny;
    // The same indexes that make AppendDocumentEnd return an error status make CloseDocument
    // throw, so it suits callers that hold an index from a start call.
    EXPECT_THROW(CloseDocument(copy, index), base::ProgrammingError) << index;
    EXPECT_EQ(copy, tiny) << index;
  }
  CloseDocument(tiny, 1);
  EXPECT_EQ(HexOf(tiny), "010500000000");
}

TEST(AppendTest, NulBytesInKeysAndRegexAreProgrammingErrors) {
  Buffer b;
  try {
    // The explicit length 3 is needed, since a plain literal would end at the inner zero. Keys are
    // zero-terminated in BSON, so such a byte would cut the key short and shift the reading of
    // what follows.
    AppendHeader(b, Type::Int32, std::string_view("a\0b", 3));
    FAIL() << "no throw";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "BSON element keys cannot contain null bytes");
  }
  EXPECT_THROW(AppendStringElement(b, std::string_view("\0", 1), "x"), base::ProgrammingError);
  try {
    AppendRegex(b, "a", std::string_view("i\0", 2));
    FAIL() << "no throw";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "BSON regex values cannot contain null bytes");
  }
  // The three refused calls wrote nothing, not even a type byte.
  EXPECT_TRUE(b.empty());
  // An empty buffer has no four bytes at index 0 to overwrite.
  EXPECT_THROW(UpdateLength(b, 0, 5), base::ProgrammingError);
}

TEST(AppendTest, LengthsBeyondInt32AreRefusedBeforeAnyByteIsRead) {
  // The size is checked before the bytes are touched, so a view of a small buffer with a huge size is safe.
  static const char small[1] = {0};
  // 2^31 is one more than the largest int32, the type of a BSON length.
  std::string_view huge(small, size_t{1} << 31);
  Buffer b;
  EXPECT_THROW(AppendString(b, huge), base::ProgrammingError);
  EXPECT_THROW(AppendBinary(b, 0, ByteView(reinterpret_cast<const uint8_t*>(small), size_t{1} << 31)),
               base::ProgrammingError);
  EXPECT_TRUE(b.empty());
}

TEST(DocumentBuilderTest, BuildsAndCloses) {
  DocumentBuilder builder = NewDocumentBuilder();
  Buffer v = Hex("0100000000000000");
  // The calls chain and elements are written in call order. The length is 4 + 7 + 9 + 11 + 1 = 32,
  // or 0x20.
  Document d = builder.AppendInt32("a", 1).AppendString("b", "x").AppendValue("c", Value(Type::Int64, v)).Build();
  EXPECT_EQ(HexOf(d.bytes()), HexOf(Hex("20000000 106100 01000000 026200 02000000 7800 126300 0100000000000000 00")));
  EXPECT_TRUE(d.Validate().ok());
  // Build closes the document, so a builder yields one document and a second Build throws.
  EXPECT_THROW(builder.Build(), base::ProgrammingError);
}

}  // namespace
}  // namespace quarn::bsoncore

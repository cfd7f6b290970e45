/*
 * Feeds hand-written byte sequences to the BSON value reader and checks the result or exact error
 * text, and in many tests also the offset and the type the reader stands on afterwards. The reader
 * works as a stack of frames: opening a container or moving to an element pushes one, and
 * finishing a value or meeting a terminator pops it. Top-level tests start with reset, which makes
 * the declared length match the whole data; tests of inconsistent lengths start with resetToValue,
 * which places the reader directly on a value and avoids that check. Two small fixtures build the
 * single-value cases, and the later tests drive the reader from tables or from a document made by
 * the BSON writer.
 */
#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/io.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;
using testing::Hex;
using testing::ToHex;

// A reader whose first element (key "a") has the given type and value bytes, inside a well-formed frame of
// a document that may lie about nothing but that element. The reader stands on the element's value.
struct OnElement {
  // Declared before the reader so that the bytes are destroyed after it; the reader is set up on
  // this buffer.
  std::vector<uint8_t> doc;
  valueReader vr;
  OnElement(Type t, const std::string& valueHex) {
    std::vector<uint8_t> value = Hex(valueHex);
    // Four length bytes, one type byte, two for the key and its null, the value, and one
    // terminator. A two-byte value gives 4 + 1 + 2 + 2 + 1 = 10. The total must be exact, because
    // ReadDocument on a top level refuses a length that differs from the data size.
    uint32_t len = static_cast<uint32_t>(4 + 1 + 2 + value.size() + 1);
    doc = {static_cast<uint8_t>(len),
           static_cast<uint8_t>(len >> 8),
           static_cast<uint8_t>(len >> 16),
           static_cast<uint8_t>(len >> 24),
           static_cast<uint8_t>(t),
           'a',
           0};
    doc.insert(doc.end(), value.begin(), value.end());
    doc.push_back(0);
    // Opening the document and reading one element leaves the Element frame current, so the test's
    // next call acts on the value itself.
    vr.reset(doc);
    EXPECT_TRUE(vr.ReadDocument().ok());
    auto e = vr.ReadElement();
    EXPECT_TRUE(e.ok());
  }
};

// A bare value at the very end of the data: nothing follows it.
struct OnValue {
  std::vector<uint8_t> data;
  valueReader vr;
  // The data member is filled before the constructor body runs, so the reader is set up on
  // finished bytes. No document surrounds the value, hence no length or terminator is added here.
  OnValue(Type t, const std::string& valueHex) : data(Hex(valueHex)) { vr.resetToValue(data, t); }
};

// Five bytes is the minimum: the four-byte length, which counts itself, and the terminator. On the
// top level there is no element type to report, so Type() gives the zero value.
TEST(BSONReader, SmallestDocument) {
  std::vector<uint8_t> doc = Hex("05 00 00 00 00");
  auto vr = NewBSONDocumentReader(doc);
  EXPECT_EQ(vr->Type(), Type{});
  auto dr = vr->ReadDocument();
  ASSERT_TRUE(dr.ok());
  EXPECT_EQ((*dr)->ReadElement().error(), ErrEOD());
  // Still on the top level after the end: the end comes again rather than reading past the data.
  EXPECT_FALSE((*dr)->ReadElement().ok());
}

// Two complete five-byte documents in a row are refused, since the first declares 5 while the data
// holds 10. Three bytes cannot even hold the length prefix, so that case gives the end-of-input
// error instead of a length error.
TEST(BSONReader, DocumentLengthComparedWithWholeData) {
  std::vector<uint8_t> two = Hex("05 00 00 00 00 05 00 00 00 00");
  auto dr = NewBSONDocumentReader(two)->ReadDocument();
  ASSERT_FALSE(dr.ok());
  EXPECT_EQ(dr.error().Message(), "invalid document length");
  std::vector<uint8_t> tooShort = Hex("05 00 00");
  EXPECT_EQ(NewBSONDocumentReader(tooShort)->ReadDocument().error(), base::ErrEOF());
}

// An unknown type byte does not fail in ReadElement, which the fixture expects to succeed. It
// fails when the value is used: without a known type there is no way to tell how many bytes to
// skip or copy, and the destination stays empty.
TEST(BSONReader, UnknownTypeByte) {
  OnElement on(Type{0x20}, "01 02");
  EXPECT_EQ(on.vr.Type(), Type{0x20});
  EXPECT_EQ(on.vr.ReadString().error().Message(), "positioned on invalid, but attempted to read string");
  EXPECT_EQ(on.vr.Skip().error().Message(), "attempted to read bytes of unknown BSON type invalid");
  std::vector<uint8_t> dst;
  EXPECT_EQ(on.vr.ReadValueBytes(dst).error().Message(), "attempted to read bytes of unknown BSON type invalid");
  EXPECT_TRUE(dst.empty());
}

// Typed reads on the wrong type name both types by their display names.
TEST(BSONReader, TypeErrors) {
  // The string "x" has length 2 because a BSON string length counts its terminating null.
  OnElement on(Type::String, "02 00 00 00 78 00");
  EXPECT_EQ(on.vr.ReadInt32().error().Message(), "positioned on string, but attempted to read 32-bit integer");
  EXPECT_EQ(on.vr.ReadDocument().error().Message(), "positioned on string, but attempted to read embedded document");
  EXPECT_EQ(on.vr.ReadArray().error().Message(), "positioned on string, but attempted to read array");
  EXPECT_EQ(on.vr.ReadCodeWithScope().error().Message(), "positioned on string, but attempted to read code with scope");
  // The type errors changed nothing: the value can still be read.
  EXPECT_EQ(*on.vr.ReadString(), "x");
}

// Malformed values: the error of each, and where the reader stands afterwards.
TEST(BSONReader, MalformedValues) {
  // One malformed value, the typed read applied to it and the expected outcome. The read returns
  // just the error, so reads with different result types fit in one table.
  struct Case {
    const char* name;
    Type type;
    const char* valueHex;
    std::function<base::Error(valueReader&)> read;
    const char* text;   // nullptr: the end-of-input error
    bool stillOnValue;  // the value's frame is still the current one
  };
  auto str = [](valueReader& r) { return r.ReadString().error(); };
  // Boolean errors print the byte in binary, so 2 appears as 10. In these rows a failed
  // string-like, int32 or int64 read leaves the value's frame, while the other scalar reads stay
  // on it. Code with scope stays when its code string cannot be read and leaves once the code has
  // been read. In the disagreeing row the components add up to 4 + 4 + 2 + 5 = 15: total length,
  // code length, "c" with its null, and an empty scope, against a declared 32.
  const Case cases[] = {
      {"boolean 2", Type::Boolean, "02", [](valueReader& r) { return r.ReadBoolean().error(); },
       "invalid byte for boolean, 10", true},
      {"boolean 255", Type::Boolean, "ff", [](valueReader& r) { return r.ReadBoolean().error(); },
       "invalid byte for boolean, 11111111", true},
      {"string length 0", Type::String, "00 00 00 00", str, "invalid string length: 0", false},
      {"string length negative", Type::String, "ff ff ff ff", str, "invalid string length: -1", false},
      {"string past the data", Type::String, "09 00 00 00 78 00", str, nullptr, false},
      {"string without terminator", Type::String, "02 00 00 00 78 78", str,
       "string does not end with null byte, but with 120", false},
      {"string length only", Type::String, "02 00", str, nullptr, false},
      {"javascript length 0", Type::JavaScript, "00 00 00 00",
       [](valueReader& r) { return r.ReadJavascript().error(); }, "invalid string length: 0", false},
      {"symbol past the data", Type::Symbol, "7f ff ff 7f 00", [](valueReader& r) { return r.ReadSymbol().error(); },
       nullptr, false},
      {"int32 with 3 bytes", Type::Int32, "01 02 03", [](valueReader& r) { return r.ReadInt32().error(); }, nullptr,
       false},
      {"int64 with 7 bytes", Type::Int64, "01 02 03 04 05 06 07", [](valueReader& r) { return r.ReadInt64().error(); },
       nullptr, false},
      {"double with 7 bytes", Type::Double, "01 02 03 04 05 06 07",
       [](valueReader& r) { return r.ReadDouble().error(); }, nullptr, true},
      {"datetime with 4 bytes", Type::DateTime, "01 02 03 04", [](valueReader& r) { return r.ReadDateTime().error(); },
       nullptr, true},
      {"decimal with 15 bytes", Type::Decimal128, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       [](valueReader& r) { return r.ReadDecimal128().error(); }, nullptr, true},
      {"objectID with 11 bytes", Type::ObjectID, "00 00 00 00 00 00 00 00 00 00 00",
       [](valueReader& r) { return r.ReadObjectID().error(); }, nullptr, true},
      {"timestamp with 7 bytes", Type::Timestamp, "00 00 00 00 00 00 00",
       [](valueReader& r) { return r.ReadTimestamp().error(); }, nullptr, true},
      {"regex without options terminator", Type::Regex, "61 00 69",
       [](valueReader& r) { return r.ReadRegex().error(); }, nullptr, true},
      {"regex without pattern terminator", Type::Regex, "61 62", [](valueReader& r) { return r.ReadRegex().error(); },
       nullptr, true},
      {"dbPointer without object id", Type::DBPointer, "02 00 00 00 78 00 01 02",
       [](valueReader& r) { return r.ReadDBPointer().error(); }, nullptr, true},
      {"binary negative length", Type::Binary, "ff ff ff ff 00", [](valueReader& r) { return r.ReadBinary().error(); },
       "invalid length: -1", true},
      {"binary past the data", Type::Binary, "05 00 00 00 00 01", [](valueReader& r) { return r.ReadBinary().error(); },
       nullptr, true},
      {"binary without subtype", Type::Binary, "00 00 00 00", [](valueReader& r) { return r.ReadBinary().error(); },
       nullptr, true},
      {"old binary inner length negative", Type::Binary, "08 00 00 00 02 fe ff ff ff",
       [](valueReader& r) { return r.ReadBinary().error(); }, "invalid length: -2", true},
      {"code with scope, code length 0", Type::CodeWithScope, "0e 00 00 00 00 00 00 00 05 00 00 00 00",
       [](valueReader& r) { return r.ReadCodeWithScope().error(); }, "invalid string length: 0", true},
      {"code with scope, lengths disagree", Type::CodeWithScope, "20 00 00 00 02 00 00 00 63 00 05 00 00 00 00",
       [](valueReader& r) { return r.ReadCodeWithScope().error(); },
       "length of CodeWithScope does not match lengths of components; total: 32; components: 15", false},
      {"code with scope, no scope", Type::CodeWithScope, "0e 00 00 00 02 00 00 00 63 00 05 00",
       [](valueReader& r) { return r.ReadCodeWithScope().error(); }, nullptr, false},
      {"code with scope, code past the data", Type::CodeWithScope, "0e 00 00 00 40 00 00 00 63 00",
       [](valueReader& r) { return r.ReadCodeWithScope().error(); }, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each row, because a failed read may already have popped the frame.
    OnValue on(c.type, c.valueHex);
    base::Error err = c.read(on.vr);
    ASSERT_TRUE(err);
    if (c.text == nullptr) {
      EXPECT_EQ(err, base::ErrEOF()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.text);
    }
    // Once the frame is popped, Type() no longer reports the row's type, so comparing the two
    // tells whether the reader is still on the value.
    EXPECT_EQ(on.vr.Type() == c.type, c.stillOnValue);
  }
}

// Binary subtype 2 carries a second, inner length in front of its data. The three cases put the
// outer length below, at and above the four bytes that inner length takes.
TEST(BSONReader, OldBinaryLayoutLengths) {
  // Outer length below 4: no inner length, the outer length counts.
  OnValue small(Type::Binary, "03 00 00 00 02 aa bb cc");
  auto b = small.vr.ReadBinary();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ToHex(b->data), "aa bb cc");
  // Exactly 4 is empty data as the writers write it: the inner length is read, not returned as the data.
  OnValue empty(Type::Binary, "04 00 00 00 02 00 00 00 00");
  b = empty.vr.ReadBinary();
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->data.empty()) << ToHex(b->data);
  // Four bytes of outer length, one of subtype and four of inner length make 9, so the inner
  // length was consumed.
  EXPECT_EQ(empty.vr.offset(), 9);
  // Above 4: the inner length alone decides (the outer 9 is not compared with it).
  OnValue big(Type::Binary, "09 00 00 00 02 02 00 00 00 aa bb cc");
  b = big.vr.ReadBinary();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ToHex(b->data), "aa bb");
  // 4 + 1 + 4 + 2 = 11, leaving the last byte unread. The outer length of 9 would reach offset 14
  // in a 12-byte buffer, yet it causes no error.
  EXPECT_EQ(big.vr.offset(), 11);
}

TEST(BSONReader, DeclaredLengthShorterThanElements) {
  // Declared 8 (end at 8) while the element runs to byte 11; the terminator at 11 names both offsets.
  std::vector<uint8_t> data = Hex("08 00 00 00 10 61 00 01 00 00 00 00");
  valueReader vr;
  // Started as a value because the top-level check would refuse a declared 8 against 12 bytes of
  // data before any element was reached.
  vr.resetToValue(data, Type::EmbeddedDocument);
  ASSERT_TRUE(vr.ReadDocument().ok());
  auto e = vr.ReadElement();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*vr.ReadInt32(), 1);
  // The terminator has index 11, and the message gives the offset just after it, 12. The mismatch
  // shows up at the terminator, so the element before it still reads normally.
  EXPECT_EQ(vr.ReadElement().error().Message(), "document is invalid, end byte is at 8, but null byte found at 12");
}

// The keys are "5" and "x" instead of "0" and "1". Values come back in the order they are stored
// and the keys have no influence on that.
TEST(BSONReader, ArrayKeysAreNotCompared) {
  std::vector<uint8_t> arr = Hex("13 00 00 00 10 35 00 01 00 00 00 10 78 00 02 00 00 00 00");
  valueReader vr;
  vr.resetToValue(arr, Type::Array);
  auto ar = vr.ReadArray();
  ASSERT_TRUE(ar.ok());
  for (int32_t want : {1, 2}) {
    auto v = (*ar)->ReadValue();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*(*v)->ReadInt32(), want);
  }
  EXPECT_EQ((*ar)->ReadValue().error(), ErrEOA());
  // The array and its Value frame are gone together.
  EXPECT_EQ(vr.Type(), Type{});
}

// The zero at index 4 stands where an element type would be, so it ends the array at offset 5
// although 10 bytes were declared. The zeros after it are not taken as padding.
TEST(BSONReader, ArrayTerminatorBeforeEnd) {
  std::vector<uint8_t> arr = Hex("0a 00 00 00 00 00 00 00 00 00");
  valueReader vr;
  vr.resetToValue(arr, Type::Array);
  auto ar = vr.ReadArray();
  ASSERT_TRUE(ar.ok());
  EXPECT_EQ((*ar)->ReadValue().error().Message(), "document is invalid, end byte is at 10, but null byte found at 5");
}

TEST(BSONReader, ValueBytesOfWholeDocument) {
  std::vector<uint8_t> doc = Hex("0c 00 00 00 10 61 00 01 00 00 00 00");
  valueReader vr;
  vr.reset(doc);
  // Starts with one byte already in the destination to show that ReadValueBytes appends and does
  // not overwrite.
  std::vector<uint8_t> dst = Hex("ff");
  auto t = vr.ReadValueBytes(dst);
  ASSERT_TRUE(t.ok());
  // A whole document read from the top level has no element type, so the returned type is the zero
  // value.
  EXPECT_EQ(*t, Type{});
  EXPECT_EQ(ToHex(dst), "ff " + ToHex(doc));
  EXPECT_EQ(vr.offset(), 12);
}

// The document declares 15 bytes but holds 11, and its int64 has four of its eight bytes.
TEST(BSONReader, SkipPastTheDataConsumesNothingAndPops) {
  std::vector<uint8_t> doc = Hex("0f 00 00 00 12 61 00 01 02 03 04");
  valueReader vr;
  vr.reset(doc);
  // The length test is against the whole data, which this document claims more than; walk it as a value.
  vr.resetToValue(doc, Type::EmbeddedDocument);
  ASSERT_TRUE(vr.ReadDocument().ok());
  ASSERT_TRUE(vr.ReadElement().ok());
  EXPECT_EQ(vr.Type(), Type::Int64);
  EXPECT_EQ(vr.Skip().error(), base::ErrEOF());
  // Offset 7 is where the value starts: four length bytes, the type byte and the two key bytes.
  // The failed skip moved nothing, although it did pop the Element frame.
  EXPECT_EQ(vr.offset(), 7);
  EXPECT_EQ(vr.Type(), Type{});  // back on the Document frame
  std::vector<uint8_t> dst;
  // The four leftover bytes are now a bare int64. Offsets count from the start of the new span, so
  // an unmoved reader is at 0, not 7.
  vr.resetToValue(std::span<const uint8_t>(doc).subspan(7), Type::Int64);
  EXPECT_EQ(vr.ReadValueBytes(dst).error(), base::ErrEOF());
  EXPECT_TRUE(dst.empty());
  EXPECT_EQ(vr.offset(), 0);
}

// Length prefixes that are negative, or that overflow 32 bits once the fixed part is added, are refused
// without moving backwards or reading outside the data.
TEST(BSONReader, LyingLengthPrefixes) {
  struct Case {
    Type type;
    const char* valueHex;
    const char* text;
  };
  // The reported number is the size after adding the fixed part. A string adds its four prefix
  // bytes, so -1 becomes 3 and 2147483647 becomes 2147483651. A binary adds 5 for prefix and
  // subtype, and a DBPointer adds 16 for prefix and object id: 2147483632 + 16 = 2147483648.
  // Documents, arrays and code with scope count their own prefix, so their number appears
  // unchanged.
  const Case cases[] = {
      {Type::String, "ff ff ff ff", "invalid length: 3"},
      {Type::String, "ff ff ff 7f", "invalid length: 2147483651"},
      {Type::Binary, "fe ff ff 7f", "invalid length: 2147483651"},
      {Type::DBPointer, "f0 ff ff 7f", "invalid length: 2147483648"},
      {Type::EmbeddedDocument, "00 00 00 80", "invalid length: -2147483648"},
      {Type::Array, "fb ff ff ff", "invalid length: -5"},
      {Type::CodeWithScope, "ff ff ff ff", "invalid length: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueHex);
    OnValue skip(c.type, c.valueHex);
    // A refused length differs from a value that merely runs past the data: the latter pops the
    // frame on Skip, the former leaves it current.
    EXPECT_EQ(skip.vr.Skip().error().Message(), c.text);
    EXPECT_EQ(skip.vr.offset(), 0);
    EXPECT_EQ(skip.vr.Type(), c.type);  // the frame stays current
    OnValue bytes(c.type, c.valueHex);
    std::vector<uint8_t> dst;
    EXPECT_EQ(bytes.vr.ReadValueBytes(dst).error().Message(), c.text);
    EXPECT_TRUE(dst.empty());
    EXPECT_EQ(bytes.vr.offset(), 0);
  }
  // The same check on the top level, where ReadValueBytes takes the size from the document's own
  // prefix, here -5.
  std::vector<uint8_t> negative = Hex("fb ff ff ff 00");
  valueReader vr;
  vr.reset(negative);
  std::vector<uint8_t> dst;
  EXPECT_EQ(vr.ReadValueBytes(dst).error().Message(), "invalid length: -5");
  EXPECT_EQ(vr.offset(), 0);
}

// Every operation in a frame where it is not allowed: a TransitionError with the exact text, and nothing
// changes (the value is still readable afterwards).
TEST(BSONReader, TransitionErrors) {
  // Frames: TopLevel of a fresh reader; Document and Array frames (parent Element) inside
  // {d: {x: 1}, a: [1]}; CodeWithScope (parent Element) inside {c: code-with-scope}.
  struct Op {
    // Must be the reader's method name exactly, since the expected message is built from it.
    const char* name;
    std::function<base::Error(valueReader&)> call;
  };
  // Shared destination for the ReadValueBytes entry, which captures it by reference; it has to
  // outlive the table.
  std::vector<uint8_t> valueBytes;
  // Operations that need a current Element or Value. ReadCodeWithScope belongs here because it
  // consumes a value before it opens the scope, and so do Skip and ReadValueBytes, apart from the
  // top-level exception handled in the loop.
  const Op scalarOps[] = {
      {"ReadBinary", [](valueReader& r) { return r.ReadBinary().error(); }},
      {"ReadBoolean", [](valueReader& r) { return r.ReadBoolean().error(); }},
      {"ReadDBPointer", [](valueReader& r) { return r.ReadDBPointer().error(); }},
      {"ReadDateTime", [](valueReader& r) { return r.ReadDateTime().error(); }},
      {"ReadDecimal128", [](valueReader& r) { return r.ReadDecimal128().error(); }},
      {"ReadDouble", [](valueReader& r) { return r.ReadDouble().error(); }},
      {"ReadInt32", [](valueReader& r) { return r.ReadInt32().error(); }},
      {"ReadInt64", [](valueReader& r) { return r.ReadInt64().error(); }},
      {"ReadJavascript", [](valueReader& r) { return r.ReadJavascript().error(); }},
      {"ReadMaxKey", [](valueReader& r) { return r.ReadMaxKey().error(); }},
      {"ReadMinKey", [](valueReader& r) { return r.ReadMinKey().error(); }},
      {"ReadNull", [](valueReader& r) { return r.ReadNull().error(); }},
      {"ReadObjectID", [](valueReader& r) { return r.ReadObjectID().error(); }},
      {"ReadRegex", [](valueReader& r) { return r.ReadRegex().error(); }},
      {"ReadString", [](valueReader& r) { return r.ReadString().error(); }},
      {"ReadSymbol", [](valueReader& r) { return r.ReadSymbol().error(); }},
      {"ReadTimestamp", [](valueReader& r) { return r.ReadTimestamp().error(); }},
      {"ReadUndefined", [](valueReader& r) { return r.ReadUndefined().error(); }},
      {"ReadCodeWithScope", [](valueReader& r) { return r.ReadCodeWithScope().error(); }},
      {"Skip", [](valueReader& r) { return r.Skip().error(); }},
      {"ReadValueBytes",
       [&valueBytes](valueReader& r) {
         valueBytes.clear();
         return r.ReadValueBytes(valueBytes).error();
       }},
  };
  // {d: {x: int32 1}, a: [int32 1], c: code-with-scope("f", {})}
  std::vector<uint8_t> doc =
      Hex("35 00 00 00"
          " 03 64 00 0c 00 00 00 10 78 00 01 00 00 00 00"
          " 04 61 00 0c 00 00 00 10 30 00 01 00 00 00 00"
          " 0f 63 00 0f 00 00 00 02 00 00 00 66 00 05 00 00 00 00"
          " 00");
  // Guards the hand-counted length: 4 + 15 + 15 + 18 + 1 = 53, that is prefix, three elements and
  // terminator. A wrong count would make ReadDocument fail in the setups below and hide what is
  // being tested.
  ASSERT_EQ(doc.size(), 0x35u);

  auto atTop = [&](valueReader& r) { r.reset(doc); };
  // The setups build on one another: the array setup continues from here, and the scope setup
  // continues from the array. An ASSERT inside a lambda leaves that lambda alone, not the test,
  // and requires it to return void.
  auto inDocument = [&](valueReader& r) {
    r.reset(doc);
    ASSERT_TRUE(r.ReadDocument().ok());
    ASSERT_TRUE(r.ReadElement().ok());
    ASSERT_TRUE(r.ReadDocument().ok());
  };
  auto inArray = [&](valueReader& r) {
    inDocument(r);
    ASSERT_TRUE(r.ReadElement().ok());
    ASSERT_TRUE(r.ReadInt32().ok());
    // Reading the end is a necessary step. It consumes the inner terminator and pops the inner
    // document, so that the next ReadElement advances in the outer one to key "a".
    ASSERT_EQ(r.ReadElement().error(), ErrEOD());
    ASSERT_TRUE(r.ReadElement().ok());
    ASSERT_TRUE(r.ReadArray().ok());
  };
  auto inScope = [&](valueReader& r) {
    inArray(r);
    ASSERT_TRUE(r.ReadValue().ok());
    ASSERT_TRUE(r.ReadInt32().ok());
    // As with the inner document, the end of the array has to be read before the outer document
    // can move on to key "c".
    ASSERT_EQ(r.ReadValue().error(), ErrEOA());
    ASSERT_TRUE(r.ReadElement().ok());
    // On success the code string has been consumed and the CodeWithScope frame is current, ready
    // for the scope's elements.
    ASSERT_TRUE(r.ReadCodeWithScope().ok());
  };
  struct Frame {
    const char* where;
    std::function<void(valueReader&)> setup;
  };
  const Frame frames[] = {{"a TopLevel", atTop},
                          {"a Document with parent Element", inDocument},
                          {"a Array with parent Element", inArray},
                          {"a CodeWithScope with parent Element", inScope}};
  for (const Frame& f : frames) {
    for (const Op& op : scalarOps) {
      // ReadValueBytes is allowed on the top level, where it copies the whole document, so this
      // one pairing has no error to check.
      if (std::string(op.name) == "ReadValueBytes" && std::string(f.where) == "a TopLevel") continue;
      SCOPED_TRACE(std::string(op.name) + " on " + f.where);
      valueReader vr;
      f.setup(vr);
      int64_t before = vr.offset();
      base::Error err = op.call(vr);
      // As gives null when the error is of another kind, so a wrong-type or end-of-input error
      // stops the test here rather than passing as a refusal.
      const TransitionError* te = base::As<TransitionError>(err);
      ASSERT_NE(te, nullptr) << err.Message();
      EXPECT_EQ(te->action, "read");
      EXPECT_EQ(err.Message(), std::string(op.name) +
                                   " can only read while positioned on a Element or Value but is "
                                   "positioned on " +
                                   f.where);
      // The frame test comes before any byte is consumed, so a refused call leaves the offset
      // alone.
      EXPECT_EQ(vr.offset(), before);
    }
  }
  // The container and element operations, where they are refused.
  struct Refusal {
    const char* name;
    std::function<void(valueReader&)> setup;
    std::function<base::Error(valueReader&)> call;
    const char* text;
  };
  // Containers must be entered step by step: an array needs ReadValue before its items can be
  // opened, and a document needs ReadElement. The last two rows show that a pending element or
  // value has to be consumed before the next one can be requested.
  const Refusal refusals[] = {
      {"ReadDocument", inArray, [](valueReader& r) { return r.ReadDocument().error(); },
       "ReadDocument can only read a Document while positioned on a TopLevel, Element, or Value but is "
       "positioned on a Array with parent Element"},
      {"ReadDocument", inScope, [](valueReader& r) { return r.ReadDocument().error(); },
       "ReadDocument can only read a Document while positioned on a TopLevel, Element, or Value but is "
       "positioned on a CodeWithScope with parent Element"},
      {"ReadArray", atTop, [](valueReader& r) { return r.ReadArray().error(); },
       "ReadArray can only read a Array while positioned on a Element or Value but is positioned on a TopLevel"},
      {"ReadElement", inArray, [](valueReader& r) { return r.ReadElement().error(); },
       "ReadElement can only read a Element while positioned on a TopLevel, Document, or CodeWithScope but is "
       "positioned on a Array with parent Element"},
      {"ReadValue", inDocument, [](valueReader& r) { return r.ReadValue().error(); },
       "ReadValue can only read a Value while positioned on a Array but is positioned on a Document with parent "
       "Element"},
      {"ReadValue", atTop, [](valueReader& r) { return r.ReadValue().error(); },
       "ReadValue can only read a Value while positioned on a Array but is positioned on a TopLevel"},
      {"ReadElement on an element",
       [&](valueReader& r) {
         inDocument(r);
         ASSERT_TRUE(r.ReadElement().ok());
       },
       [](valueReader& r) { return r.ReadElement().error(); },
       "ReadElement can only read a Element while positioned on a TopLevel, Document, or CodeWithScope but is "
       "positioned on a Element with parent Document"},
      {"ReadValue on a value",
       [&](valueReader& r) {
         inArray(r);
         ASSERT_TRUE(r.ReadValue().ok());
       },
       [](valueReader& r) { return r.ReadValue().error(); },
       "ReadValue can only read a Value while positioned on a Array but is positioned on a Value with parent Array"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    valueReader vr;
    c.setup(vr);
    int64_t before = vr.offset();
    base::Error err = c.call(vr);
    ASSERT_NE(base::As<TransitionError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(vr.offset(), before);
  }
}

// A bare value has no enclosing document to return to. Reading it removes the last frame, and from
// then on each operation tried here reports the same plain error.
TEST(BSONReader, ReaderWithNoValueLeft) {
  std::vector<uint8_t> data = Hex("01 00 00 00");
  auto vr = NewBSONValueReader(Type::Int32, data);
  ASSERT_EQ(*vr->ReadInt32(), 1);
  EXPECT_EQ(vr->Type(), Type{});
  std::vector<uint8_t> dst;
  // The casts reach the other reader interfaces of the same object; a reference cast throws if the
  // object does not implement the interface.
  auto& br = dynamic_cast<BytesReader&>(*vr);
  // The calls run from left to right on one reader, so this also shows that a failed call does not
  // bring back a frame for the next one.
  for (const base::Error& err : {vr->ReadInt32().error(), vr->Skip().error(), vr->ReadDocument().error(),
                                 dynamic_cast<DocumentReader&>(*vr).ReadElement().error(),
                                 dynamic_cast<ArrayReader&>(*vr).ReadValue().error(), br.ReadValueBytes(dst).error()}) {
    EXPECT_EQ(err.Message(), "the value reader has no value left to read");
  }
}

// Every prefix of a document that holds every type, read as a value (so that the top-level length test does
// not stop it first), ends in an error; never in a success and never outside the data.
TEST(BSONReader, EveryTruncationFails) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.Get(&sink);
  auto dw = *vw->WriteDocument();
  // Writes the element's type and key position and hands back the writer for its value, which the
  // caller must use before putting the next key.
  auto put = [&](const char* key) { return *dw->WriteDocumentElement(key); };
  ASSERT_TRUE(put("d")->WriteDouble(1).ok());
  ASSERT_TRUE(put("s")->WriteString("str").ok());
  auto sub = *put("e")->WriteDocument();
  ASSERT_TRUE((*sub->WriteDocumentElement("n"))->WriteNull().ok());
  ASSERT_TRUE(sub->WriteDocumentEnd().ok());
  auto arr = *put("a")->WriteArray();
  ASSERT_TRUE((*arr->WriteArrayElement())->WriteBoolean(true).ok());
  ASSERT_TRUE(arr->WriteArrayEnd().ok());
  // Subtype 2 is chosen so that truncation can also cut through the inner length.
  ASSERT_TRUE(put("b")->WriteBinaryWithSubtype(Hex("01 02"), 2).ok());
  ASSERT_TRUE(put("r")->WriteRegex("p", "i").ok());
  ASSERT_TRUE(put("p")->WriteDBPointer("n", primitive::ObjectID{}).ok());
  auto scope = *put("c")->WriteCodeWithScope("f");
  ASSERT_TRUE((*scope->WriteDocumentElement("x"))->WriteInt64(2).ok());
  ASSERT_TRUE(scope->WriteDocumentEnd().ok());
  ASSERT_TRUE(put("t")->WriteTimestamp(1, 2).ok());
  ASSERT_TRUE(put("m")->WriteDecimal128({}).ok());
  ASSERT_TRUE(dw->WriteDocumentEnd().ok());
  const std::vector<uint8_t> doc = sink.Take();

  // Walks the whole value with typed reads; returns the first error.
  std::function<base::Error(ValueReader&)> walk = [&](ValueReader& r) -> base::Error {
    // The walker is held in a std::function so that it can call itself for nested values.
    // Containers are opened and followed, and other types take the default branch.
    switch (r.Type()) {
      case Type::EmbeddedDocument: {
        KL_ASSIGN_OR_RETURN(DocumentReader * d, r.ReadDocument());
        for (;;) {
          auto e = d->ReadElement();
          // The end-of-document error is the normal way out and turns into success. Anything else,
          // such as a cut-off length or key, goes up to the caller.
          if (!e.ok()) return base::Is(e.error(), ErrEOD()) ? base::Error() : e.error();
          // The child must be fully consumed before the loop asks for another element, otherwise
          // the reader would refuse the call as positioned on an Element.
          KL_RETURN_IF_ERROR(walk(*e->value));
        }
      }
      case Type::Array: {
        KL_ASSIGN_OR_RETURN(ArrayReader * a, r.ReadArray());
        for (;;) {
          auto v = a->ReadValue();
          if (!v.ok()) return base::Is(v.error(), ErrEOA()) ? base::Error() : v.error();
          KL_RETURN_IF_ERROR(walk(**v));
        }
      }
      case Type::CodeWithScope: {
        KL_ASSIGN_OR_RETURN(CodeWithScopeData c, r.ReadCodeWithScope());
        for (;;) {
          // A scope reads like a document and ends with the same end-of-document error.
          auto e = c.scope->ReadElement();
          if (!e.ok()) return base::Is(e.error(), ErrEOD()) ? base::Error() : e.error();
          KL_RETURN_IF_ERROR(walk(*e->value));
        }
      }
      default:
        // Skip still has to find the whole value inside the data, so a truncated scalar is
        // reported even though it is not decoded.
        return r.Skip().error();
    }
  };
  valueReader full;
  full.resetToValue(doc, Type::EmbeddedDocument);
  // The control case. If the complete document failed as well, the failures of its prefixes would
  // prove nothing.
  ASSERT_FALSE(walk(full)) << "the whole document must read";
  // Starts with no bytes at all and stops one short of the full size, so a missing final
  // terminator is covered too.
  for (size_t n = 0; n < doc.size(); ++n) {
    // A copy of exactly n bytes, so that the sanitizer sees any read past them.
    std::vector<uint8_t> prefix(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n));
    valueReader vr;
    vr.resetToValue(prefix, Type::EmbeddedDocument);
    EXPECT_TRUE(walk(vr)) << "prefix of " << n << " bytes read as a whole value";
  }
}

// Keys and strings of every length around the sizes that are copied without an allocation, where the data
// ends right after them and where more follows: each comes back byte for byte, and nothing past the data is
// read (each buffer is exactly as long as its data, for the sanitizer).
TEST(BSONReader, ShortKeysAndStringsOfEveryLength) {
  // Appends the low byte first, as BSON stores its lengths: 19 becomes 13 00 00 00.
  auto le32 = [](std::vector<uint8_t>& b, size_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto cstring = [](std::vector<uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // Zero is included, so an empty key and an empty string are read too.
  for (size_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    const std::string s = letters.substr(0, n);

    // {s: null}: the data ends two bytes after the key.
    std::vector<uint8_t> last;
    // Prefix, type byte, key, the key's null and the document terminator; for n = 3 that is 10. A
    // null element has no value bytes, so the terminator directly follows the key.
    le32(last, 4 + 1 + n + 1 + 1);
    last.push_back(0x0a);
    cstring(last, s);
    last.push_back(0);
    valueReader vr;
    vr.reset(last);
    ASSERT_TRUE(vr.ReadDocument().ok());
    auto e = vr.ReadElement();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->key, s);

    // A bare string value: the data ends with its terminator.
    std::vector<uint8_t> bare;
    le32(bare, n + 1);
    cstring(bare, s);
    // The reader still stands on the null element from before. Resetting drops that position, so
    // one reader serves all three layouts.
    vr.resetToValue(bare, Type::String);
    EXPECT_EQ(*vr.ReadString(), s);

    // {s: s, z: 1}: more data follows both.
    std::vector<uint8_t> body = {0x02};
    cstring(body, s);
    le32(body, n + 1);
    cstring(body, s);
    // An int32 element "z" of seven bytes, then the document terminator as the eighth. Reading "z"
    // correctly afterwards shows that the short string left the offset in the right place.
    body.insert(body.end(), {0x10, 'z', 0, 1, 0, 0, 0, 0});
    std::vector<uint8_t> doc;
    // The body already includes the terminator, so the prefix's own four bytes are all that is
    // missing. For n = 1 the body has 17 bytes and the length is 21.
    le32(doc, 4 + body.size());
    doc.insert(doc.end(), body.begin(), body.end());
    vr.reset(doc);
    ASSERT_TRUE(vr.ReadDocument().ok());
    e = vr.ReadElement();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->key, s);
    EXPECT_EQ(*vr.ReadString(), s);
    e = vr.ReadElement();
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->key, "z");
    EXPECT_EQ(*vr.ReadInt32(), 1);
  }
}

TEST(BSONReader, NestingDepthIsLimited) {
  // Follows the first element of each document downwards in a loop, without recursion. It stops at
  // the first end of document or the first error and does not climb back up.
  auto descend = [](std::span<const uint8_t> doc) -> base::Error {
    valueReader vr;
    vr.reset(doc);
    KL_RETURN_IF_ERROR(vr.ReadDocument());
    for (;;) {
      auto e = vr.ReadElement();
      if (!e.ok()) return base::Is(e.error(), ErrEOD()) ? base::Error() : e.error();
      KL_RETURN_IF_ERROR(vr.ReadDocument());
    }
  };
  std::vector<uint8_t> ok = testing::Nested(kMaxNestingDepth);
  // The limit is inclusive: an argument equal to the limit still reads to the end, and one more is
  // refused. The error text also ties the constant to 1000, so changing the limit means changing
  // the expected message.
  EXPECT_FALSE(descend(ok));
  std::vector<uint8_t> deep = testing::Nested(kMaxNestingDepth + 1);
  EXPECT_EQ(descend(deep).Message(), "document nesting depth exceeds 1000");
}

}  // namespace
}  // namespace quarn::bson::bsonrw

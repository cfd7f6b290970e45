/*
 * Supplies a table that ties each kind of BSON value to a write callback, its exact bytes in hex
 * and a callback that reads it back and checks it. A test can run the halves separately or chain
 * them, since both sides agree on the same literal values. Small helpers write and check the
 * nested document {a: 1}, which the document and scope cases share. The table's order matters,
 * because the combined document names its keys by position.
 */
#pragma once
// One case per BSON type (and a few layouts that matter): how the binary writer writes it, its exact value
// bytes, and how a reader reads it back. Shared by the round-trip and Copier tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw::testing {

using bsontype::Type;

// The bytes count from 0 to 11, so a shifted or reversed copy shows up at once.
inline primitive::ObjectID Oid() {
  primitive::ObjectID oid;
  for (uint8_t i = 0; i < 12; ++i) oid.bytes[i] = i;
  return oid;
}

// Both callbacks expect to be handed a writer or reader positioned on exactly one value. They
// leave the surrounding element or document to the caller.
struct Case {
  const char* name;
  Type type;
  std::function<base::Status(ValueWriter&)> write;
  const char* valueHex;  // the value's bytes (no type byte, no key)
  // Returns void because the ASSERT macros inside the callbacks leave with a plain return.
  std::function<void(ValueReader&)> check;
};

// Reads {a: int32 1} through a document reader positioned on its top.
inline void CheckDocA1(DocumentReader& dr) {
  auto e = dr.ReadElement();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->key, "a");
  auto i = e->value->ReadInt32();
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, 1);
  // One read past the single element must give the end-of-document error. This proves that nothing
  // follows a and also takes the reader to the document's end.
  auto end = dr.ReadElement();
  EXPECT_EQ(end.error(), ErrEOD());
}

// The caller has already opened the document, and this function closes it. Callers must not end it
// a second time.
inline base::Status WriteDocA1(DocumentWriter& dw) {
  KL_ASSIGN_OR_RETURN(ValueWriter * vw, dw.WriteDocumentElement("a"));
  KL_RETURN_IF_ERROR(vw->WriteInt32(1));
  return dw.WriteDocumentEnd();
}

inline const std::vector<Case>& Cases() {
  // Numbers are little-endian: int64 1 << 40 sets the sixth byte, and a Decimal128 stores its low
  // half first. String lengths count the terminating zero, so "x" has length 2. The text with a
  // zero byte is passed with an explicit length of 3, since a plain literal would end at the zero.
  // Types without a payload, such as null and min key, have empty hex.
  static const std::vector<Case> cases = {
      {"double", Type::Double, [](ValueWriter& w) { return w.WriteDouble(1.5); }, "00 00 00 00 00 00 f8 3f",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadDouble(), 1.5); }},
      {"string", Type::String, [](ValueWriter& w) { return w.WriteString("x"); }, "02 00 00 00 78 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadString(), "x"); }},
      {"string with zero byte", Type::String, [](ValueWriter& w) { return w.WriteString(std::string_view("a\0b", 3)); },
       "04 00 00 00 61 00 62 00", [](ValueReader& r) { EXPECT_EQ(*r.ReadString(), std::string("a\0b", 3)); }},
      {"empty string", Type::String, [](ValueWriter& w) { return w.WriteString(""); }, "01 00 00 00 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadString(), ""); }},
      {"embedded document", Type::EmbeddedDocument,
       [](ValueWriter& w) -> base::Status {
         // The total of 0x0c is 12: 4 for the length, 1 for the type, 2 for the key a with its
         // zero, 4 for the int32 and 1 for the closing zero.
         KL_ASSIGN_OR_RETURN(DocumentWriter * dw, w.WriteDocument());
         return WriteDocA1(*dw);
       },
       "0c 00 00 00 10 61 00 01 00 00 00 00",
       [](ValueReader& r) {
         auto dr = r.ReadDocument();
         ASSERT_TRUE(dr.ok());
         CheckDocA1(**dr);
       }},
      {"array", Type::Array,
       [](ValueWriter& w) -> base::Status {
         KL_ASSIGN_OR_RETURN(ArrayWriter * aw, w.WriteArray());
         // Elements are finished one at a time, before the next writer is requested. The array
         // stores the keys "0" and "1" itself, seen as 30 and 31 in the hex, and its length 0x15
         // is 4 + 7 + 9 + 1 = 21.
         KL_ASSIGN_OR_RETURN(ValueWriter * v0, aw->WriteArrayElement());
         KL_RETURN_IF_ERROR(v0->WriteInt32(1));
         KL_ASSIGN_OR_RETURN(ValueWriter * v1, aw->WriteArrayElement());
         KL_RETURN_IF_ERROR(v1->WriteString("x"));
         return aw->WriteArrayEnd();
       },
       "15 00 00 00 10 30 00 01 00 00 00 02 31 00 02 00 00 00 78 00 00",
       [](ValueReader& r) {
         auto ar = r.ReadArray();
         ASSERT_TRUE(ar.ok());
         auto v0 = (*ar)->ReadValue();
         ASSERT_TRUE(v0.ok());
         EXPECT_EQ((*v0)->Type(), Type::Int32);
         EXPECT_EQ(*(*v0)->ReadInt32(), 1);
         auto v1 = (*ar)->ReadValue();
         ASSERT_TRUE(v1.ok());
         EXPECT_EQ(*(*v1)->ReadString(), "x");
         // The array has its own end marker, distinct from the one for documents.
         EXPECT_EQ((*ar)->ReadValue().error(), ErrEOA());
       }},
      {"binary", Type::Binary, [](ValueWriter& w) { return w.WriteBinaryWithSubtype(Hex("01 02"), 0x80); },
       "02 00 00 00 80 01 02",
       [](ValueReader& r) {
         auto b = r.ReadBinary();
         ASSERT_TRUE(b.ok());
         EXPECT_EQ(b->data, Hex("01 02"));
         EXPECT_EQ(b->subtype, 0x80);
       }},
      {"binary subtype 0", Type::Binary, [](ValueWriter& w) { return w.WriteBinary({}); }, "00 00 00 00 00",
       [](ValueReader& r) {
         auto b = r.ReadBinary();
         ASSERT_TRUE(b.ok());
         EXPECT_TRUE(b->data.empty());
         EXPECT_EQ(b->subtype, 0);
       }},
      {"binary old layout", Type::Binary, [](ValueWriter& w) { return w.WriteBinaryWithSubtype(Hex("01 02 03"), 2); },
       "07 00 00 00 02 03 00 00 00 01 02 03",
       [](ValueReader& r) {
         // In subtype 2 the outer length 7 covers an inner 4-byte length plus 3 data bytes. The
         // reader strips the inner length, so the data matches what was written.
         auto b = r.ReadBinary();
         ASSERT_TRUE(b.ok());
         EXPECT_EQ(b->data, Hex("01 02 03"));
         EXPECT_EQ(b->subtype, 2);
       }},
      {"undefined", Type::Undefined, [](ValueWriter& w) { return w.WriteUndefined(); }, "",
       [](ValueReader& r) { EXPECT_TRUE(r.ReadUndefined().ok()); }},
      {"objectID", Type::ObjectID, [](ValueWriter& w) { return w.WriteObjectID(Oid()); },
       "00 01 02 03 04 05 06 07 08 09 0a 0b", [](ValueReader& r) { EXPECT_EQ(*r.ReadObjectID(), Oid()); }},
      {"boolean true", Type::Boolean, [](ValueWriter& w) { return w.WriteBoolean(true); }, "01",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadBoolean(), true); }},
      {"boolean false", Type::Boolean, [](ValueWriter& w) { return w.WriteBoolean(false); }, "00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadBoolean(), false); }},
      {"datetime", Type::DateTime, [](ValueWriter& w) { return w.WriteDateTime(-1); }, "ff ff ff ff ff ff ff ff",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadDateTime(), -1); }},
      {"null", Type::Null, [](ValueWriter& w) { return w.WriteNull(); }, "",
       [](ValueReader& r) { EXPECT_TRUE(r.ReadNull().ok()); }},
      // Options are written sorted by code point; the reader returns them as stored.
      {"regex", Type::Regex, [](ValueWriter& w) { return w.WriteRegex("a.b", "xsi"); }, "61 2e 62 00 69 73 78 00",
       [](ValueReader& r) {
         auto re = r.ReadRegex();
         ASSERT_TRUE(re.ok());
         EXPECT_EQ(re->pattern, "a.b");
         EXPECT_EQ(re->options, "isx");
       }},
      {"regex repeated options", Type::Regex, [](ValueWriter& w) { return w.WriteRegex("", "xx"); }, "00 78 78 00",
       [](ValueReader& r) { EXPECT_EQ(r.ReadRegex()->options, "xx"); }},
      {"dbPointer", Type::DBPointer, [](ValueWriter& w) { return w.WriteDBPointer("db.c", Oid()); },
       "05 00 00 00 64 62 2e 63 00 00 01 02 03 04 05 06 07 08 09 0a 0b",
       [](ValueReader& r) {
         // The namespace is stored as a string of length 5 including its zero, followed directly
         // by the 12 bytes of the ObjectID.
         auto p = r.ReadDBPointer();
         ASSERT_TRUE(p.ok());
         EXPECT_EQ(p->ns, "db.c");
         EXPECT_EQ(p->oid, Oid());
       }},
      {"javascript", Type::JavaScript, [](ValueWriter& w) { return w.WriteJavascript("f()"); },
       "04 00 00 00 66 28 29 00", [](ValueReader& r) { EXPECT_EQ(*r.ReadJavascript(), "f()"); }},
      {"symbol", Type::Symbol, [](ValueWriter& w) { return w.WriteSymbol("s"); }, "02 00 00 00 73 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadSymbol(), "s"); }},
      {"code with scope", Type::CodeWithScope,
       [](ValueWriter& w) -> base::Status {
         // Writing the code returns a writer for the scope, and ending the scope completes the
         // whole value. The outer length 0x16 is 22: 4 for itself, 6 for the string "c" and 12 for
         // the scope.
         KL_ASSIGN_OR_RETURN(DocumentWriter * scope, w.WriteCodeWithScope("c"));
         return WriteDocA1(*scope);
       },
       "16 00 00 00 02 00 00 00 63 00 0c 00 00 00 10 61 00 01 00 00 00 00",
       [](ValueReader& r) {
         auto cws = r.ReadCodeWithScope();
         ASSERT_TRUE(cws.ok()) << cws.error().Message();
         EXPECT_EQ(cws->code, "c");
         CheckDocA1(*cws->scope);
       }},
      {"int32", Type::Int32, [](ValueWriter& w) { return w.WriteInt32(-2); }, "fe ff ff ff",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadInt32(), -2); }},
      {"timestamp", Type::Timestamp, [](ValueWriter& w) { return w.WriteTimestamp(7, 3); }, "03 00 00 00 07 00 00 00",
       [](ValueReader& r) {
         // On the wire the ordinal comes first, so 3 precedes 7 in the hex although the write call
         // takes the seconds first.
         auto ts = r.ReadTimestamp();
         ASSERT_TRUE(ts.ok());
         EXPECT_EQ(ts->t, 7u);
         EXPECT_EQ(ts->i, 3u);
       }},
      {"int64", Type::Int64, [](ValueWriter& w) { return w.WriteInt64(int64_t{1} << 40); }, "00 00 00 00 00 01 00 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadInt64(), int64_t{1} << 40); }},
      {"decimal128", Type::Decimal128,
       [](ValueWriter& w) { return w.WriteDecimal128(primitive::Decimal128(0x3040000000000000ULL, 1)); },
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 40 30",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadDecimal128(), primitive::Decimal128(0x3040000000000000ULL, 1)); }},
      {"max key", Type::MaxKey, [](ValueWriter& w) { return w.WriteMaxKey(); }, "",
       [](ValueReader& r) { EXPECT_TRUE(r.ReadMaxKey().ok()); }},
      {"min key", Type::MinKey, [](ValueWriter& w) { return w.WriteMinKey(); }, "",
       [](ValueReader& r) { EXPECT_TRUE(r.ReadMinKey().ok()); }},
  };
  // The table is a function-local static, built on first use, so the returned reference stays
  // valid and positions do not change between calls.
  return cases;
}

// A document whose element "k<i>" holds case i, written by the binary writer.
inline std::vector<uint8_t> AllTypesDocument() {
  // The pool and the sink come before the writer, so they are still alive when the writer is
  // destroyed.
  BSONValueWriterPool pool;
  SliceWriter sink;
  std::unique_ptr<ValueWriter> vw = pool.Get(&sink);
  DocumentWriter* dw = *vw->WriteDocument();
  for (size_t i = 0; i < Cases().size(); ++i) {
    // The position in the table becomes the key, so a reader can map k3 back to case 3.
    ValueWriter* ew = *dw->WriteDocumentElement("k" + std::to_string(i));
    EXPECT_TRUE(Cases()[i].write(*ew).ok()) << Cases()[i].name;
  }
  EXPECT_TRUE(dw->WriteDocumentEnd().ok());
  // The bytes are taken after the document has been ended, because its length and closing zero are
  // not complete before that.
  return sink.Take();
}

}  // namespace quarn::bson::bsonrw::testing

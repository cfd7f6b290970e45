// Every BSON type written by the binary writer, compared with its exact bytes, and read back by the binary
// reader: as a bare value and as an element of one document holding all of them.
#include <gtest/gtest.h>

#include <functional>

#include "quarn-driver/bson/bsonrw/bson_reader.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;
using testing::Hex;
using testing::ToHex;

primitive::ObjectID Oid() {
  primitive::ObjectID oid;
  for (uint8_t i = 0; i < 12; ++i) oid.bytes[i] = i;
  return oid;
}

struct Case {
  const char* name;
  Type type;
  std::function<base::Status(ValueWriter&)> write;
  const char* valueHex;  // the value's bytes (no type byte, no key)
  std::function<void(ValueReader&)> check;
};

// Reads {a: int32 1} through a document reader positioned on its top.
void CheckDocA1(DocumentReader& dr) {
  auto e = dr.ReadElement();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->key, "a");
  auto i = e->value->ReadInt32();
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, 1);
  auto end = dr.ReadElement();
  EXPECT_EQ(end.error(), ErrEOD());
}

base::Status WriteDocA1(DocumentWriter& dw) {
  KL_ASSIGN_OR_RETURN(ValueWriter * vw, dw.WriteDocumentElement("a"));
  KL_RETURN_IF_ERROR(vw->WriteInt32(1));
  return dw.WriteDocumentEnd();
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"double", Type::Double, [](ValueWriter& w) { return w.WriteDouble(1.5); }, "00 00 00 00 00 00 f8 3f",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadDouble(), 1.5); }},
      {"string", Type::String, [](ValueWriter& w) { return w.WriteString("x"); }, "02 00 00 00 78 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadString(), "x"); }},
      {"string with zero byte", Type::String,
       [](ValueWriter& w) { return w.WriteString(std::string_view("a\0b", 3)); }, "04 00 00 00 61 00 62 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadString(), std::string("a\0b", 3)); }},
      {"empty string", Type::String, [](ValueWriter& w) { return w.WriteString(""); }, "01 00 00 00 00",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadString(), ""); }},
      {"embedded document", Type::EmbeddedDocument,
       [](ValueWriter& w) -> base::Status {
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
         auto ts = r.ReadTimestamp();
         ASSERT_TRUE(ts.ok());
         EXPECT_EQ(ts->t, 7u);
         EXPECT_EQ(ts->i, 3u);
       }},
      {"int64", Type::Int64, [](ValueWriter& w) { return w.WriteInt64(int64_t{1} << 40); },
       "00 00 00 00 00 01 00 00", [](ValueReader& r) { EXPECT_EQ(*r.ReadInt64(), int64_t{1} << 40); }},
      {"decimal128", Type::Decimal128,
       [](ValueWriter& w) { return w.WriteDecimal128(primitive::Decimal128(0x3040000000000000ULL, 1)); },
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 40 30",
       [](ValueReader& r) { EXPECT_EQ(*r.ReadDecimal128(), primitive::Decimal128(0x3040000000000000ULL, 1)); }},
      {"max key", Type::MaxKey, [](ValueWriter& w) { return w.WriteMaxKey(); }, "",
       [](ValueReader& r) { EXPECT_TRUE(r.ReadMaxKey().ok()); }},
      {"min key", Type::MinKey, [](ValueWriter& w) { return w.WriteMinKey(); }, "",
       [](ValueReader& r) { EXPECT_TRUE(r.ReadMinKey().ok()); }},
  };
  return cases;
}

std::string ElementHex(const Case& c, const std::string& keyHex) {
  char type[3];
  snprintf(type, sizeof type, "%02x", static_cast<unsigned>(c.type));
  std::string s = std::string(type) + " " + keyHex + " 00";
  if (*c.valueHex) s += std::string(" ") + c.valueHex;
  return s;
}

TEST(RoundTrip, EveryTypeAsBareValue) {
  BSONValueWriterPool pool;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    SliceWriter sink;
    std::unique_ptr<ValueWriterFlusher> vw = pool.GetAtModeElement(&sink);
    ASSERT_TRUE(c.write(*vw).ok());
    ASSERT_TRUE(vw->Flush().ok());
    EXPECT_TRUE(pool.Put(std::move(vw)));
    // A bare value: type byte, the empty key's zero byte, the value.
    char type[3];
    snprintf(type, sizeof type, "%02x", static_cast<unsigned>(c.type));
    std::string expected = std::string(type) + " 00" + (*c.valueHex ? std::string(" ") + c.valueHex : "");
    ASSERT_EQ(ToHex(sink.bytes()), expected);

    std::vector<uint8_t> value(sink.bytes().begin() + 2, sink.bytes().end());
    std::unique_ptr<ValueReader> vr = NewBSONValueReader(c.type, value);
    EXPECT_EQ(vr->Type(), c.type);
    c.check(*vr);
    // The single value is consumed: nothing is left to read.
    EXPECT_EQ(vr->Type(), Type{});
    EXPECT_FALSE(vr->ReadNull().ok());
  }
}

TEST(RoundTrip, EveryTypeInOneDocument) {
  BSONValueWriterPool pool;
  SliceWriter sink;
  std::unique_ptr<ValueWriter> vw = pool.Get(&sink);
  auto dw = vw->WriteDocument();
  ASSERT_TRUE(dw.ok());
  std::string expected;
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    std::string key = "k" + std::to_string(i);
    auto ew = (*dw)->WriteDocumentElement(key);
    ASSERT_TRUE(ew.ok());
    ASSERT_TRUE(c.write(**ew).ok()) << c.name;
    expected += " " + ElementHex(c, ToHex(testing::Bytes(key)));
  }
  ASSERT_TRUE((*dw)->WriteDocumentEnd().ok());
  std::vector<uint8_t> doc = sink.Take();
  std::vector<uint8_t> body = Hex(expected);
  uint32_t len = static_cast<uint32_t>(body.size() + 5);
  std::vector<uint8_t> want = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
  want.insert(want.end(), body.begin(), body.end());
  want.push_back(0);
  ASSERT_EQ(ToHex(doc), ToHex(want));

  std::unique_ptr<ValueReader> vr = NewBSONDocumentReader(doc);
  auto dr = vr->ReadDocument();
  ASSERT_TRUE(dr.ok());
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    SCOPED_TRACE(c.name);
    auto e = (*dr)->ReadElement();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->key, "k" + std::to_string(i));
    EXPECT_EQ(e->value->Type(), c.type);
    c.check(*e->value);
  }
  EXPECT_EQ((*dr)->ReadElement().error(), ErrEOD());
  // The reader stays on its top level, at the end of the document.
  EXPECT_EQ(static_cast<valueReader*>(vr.get())->offset(), static_cast<int64_t>(doc.size()));
}

// Skip and ReadValueBytes agree with the writer on where each value ends.
TEST(RoundTrip, SkipAndValueBytesCoverEachValueExactly) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> value = Hex(c.valueHex);
    value.push_back(0xEE);  // a byte after the value that neither may take
    valueReader vr;
    vr.resetToValue(value, c.type);
    ASSERT_TRUE(vr.Skip().ok());
    EXPECT_EQ(vr.offset(), static_cast<int64_t>(value.size() - 1));

    vr.resetToValue(value, c.type);
    std::vector<uint8_t> dst = Hex("aa");
    auto t = vr.ReadValueBytes(dst);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, c.type);
    EXPECT_EQ(ToHex(dst), ToHex(Hex(std::string("aa ") + c.valueHex)));
  }
}

}  // namespace
}  // namespace quarn::bson::bsonrw

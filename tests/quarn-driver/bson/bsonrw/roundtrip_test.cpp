// Every BSON type written by the binary writer, compared with its exact bytes, and read back by the binary
// reader: as a bare value and as an element of one document holding all of them.
#include <gtest/gtest.h>

#include <functional>

#include "all_types.h"
#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;
using testing::Case;
using testing::Cases;
using testing::Hex;
using testing::ToHex;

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

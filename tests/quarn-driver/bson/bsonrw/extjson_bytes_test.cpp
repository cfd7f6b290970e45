// Extended JSON text to BSON bytes and back, for every type, through the binary reader and writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/bson_reader.h"
#include "quarn-driver/bson/bsonrw/bson_writer.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/extjson_test_util.h"
#include "quarn-driver/bson/bsonrw/extjson_writer.h"

namespace quarn::bson::bsonrw {
namespace {

// Hexadecimal of a document holding one element "a": the type byte, the key, the value's bytes (hex).
std::string docA(std::string typeHex, std::string valueHex) {
  // 61 00 is the key "a" with its zero byte. The type and value are already hex digits, so
  // everything is joined as text.
  std::string elements = typeHex + "6100" + valueHex;
  // Two digits make one byte; the 4 is the length field and the 1 the terminator. For type 10 and
  // value 05000000 there are 14 digits, so 4 + 7 + 1 = 12.
  size_t len = 4 + elements.size() / 2 + 1;
  // Eight hex digits and the terminating zero of snprintf. The lowest byte is printed first, as
  // BSON lengths are little-endian: 12 becomes 0c000000.
  char prefix[9];
  std::snprintf(prefix, sizeof prefix, "%02zx%02zx%02zx%02zx", len & 0xFF, len >> 8 & 0xFF, len >> 16 & 0xFF,
                len >> 24 & 0xFF);
  return prefix + elements + "00";
}

std::string toBytesHex(std::string_view text, bool canonical) {
  base::MemoryReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto vr = NewExtJSONValueReader(&src, canonical);
  // Errors are returned as text with a prefix that cannot occur in hex output, so a failing case
  // prints its cause instead of a bare mismatch.
  if (!vr.ok()) return "ERR:" + vr.error().Message();
  BSONValueWriterPool pool;
  SliceWriter sw;
  std::unique_ptr<ValueWriter> vw = pool.Get(&sw);
  base::Status st = testutil::copyDocument(vr->get(), vw.get());
  // The writer can go back before the result is read, because the closed top-level document is
  // already in sw.
  pool.Put(std::move(vw));
  if (!st.ok()) return "ERR:" + st.error().Message();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sw.bytes().data()), sw.bytes().size()));
}

std::string toText(const std::string& hex, bool canonical) {
  // A named local, since the span passed to the reader does not own the bytes; they have to live
  // until the copy is done. Digits that do not decode give an empty input.
  std::string raw = base::HexDecode(hex).value_or("");
  std::unique_ptr<ValueReader> vr =
      NewBSONDocumentReader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  ExtJSONValueWriterPool pool;
  SliceWriter sw;
  std::unique_ptr<ValueWriter> vw = pool.Get(&sw, canonical, false);
  base::Status st = testutil::copyDocument(vr.get(), vw.get());
  pool.Put(vw);
  if (!st.ok()) return "ERR:" + st.error().Message();
  return std::string(sw.bytes().begin(), sw.bytes().end());
}

// 24 digits for the 12 bytes of an ObjectID. They are stored in written order, so the same string
// serves in the JSON text and in the expected bytes.
constexpr char kOID[] = "5f0000000000000000000abc";

TEST(ExtJSONBytes, EveryTypeBothWays) {
  // The two texts differ where relaxed form drops a type wrapper, as with -5. Infinity keeps its
  // wrapper, having no JSON number form, and so does the date -1, whereas the date 1500 becomes a
  // time of day, 00:00:01.5.
  struct Case {
    // Bytes are little-endian: the date 1500 is 0x05dc and starts dc05. The timestamp stores i
    // before t, the reverse of its text. 9007199254740993 is 2^53 + 1, which a double cannot hold,
    // so it shows that the integer is never passed through one.
    std::string canonical, relaxed, bytes;
  } cases[] = {
      {R"({"a":{"$numberDouble":"1.5"}})", R"({"a":1.5})", docA("01", "000000000000f83f")},
      {R"({"a":{"$numberDouble":"-0.0"}})", R"({"a":-0.0})", docA("01", "0000000000000080")},
      {R"({"a":{"$numberDouble":"Infinity"}})", R"({"a":{"$numberDouble":"Infinity"}})",
       docA("01", "000000000000f07f")},
      {"{\"a\":\"h\xC3\xA9\"}", "{\"a\":\"h\xC3\xA9\"}", docA("02", "0400000068c3a900")},
      {R"({"a":{"b":true}})", R"({"a":{"b":true}})",
       docA("03",
            "0900000008620001"
            "00")},
      {R"({"a":[{"$numberInt":"1"},"x"]})", R"({"a":[1,"x"]})",
       docA("04",
            "1500000010300001000000"
            "023100020000007800"
            "00")},
      {R"({"a":{"$binary":{"base64":"AQID","subType":"80"}}})", R"({"a":{"$binary":{"base64":"AQID","subType":"80"}}})",
       docA("05", "0300000080010203")},
      {R"({"a":{"$binary":{"base64":"AQID","subType":"02"}}})", R"({"a":{"$binary":{"base64":"AQID","subType":"02"}}})",
       docA("05", "070000000203000000010203")},
      {R"({"a":{"$undefined":true}})", R"({"a":{"$undefined":true}})", docA("06", "")},
      {std::string(R"({"a":{"$oid":")") + kOID + R"("}})", std::string(R"({"a":{"$oid":")") + kOID + R"("}})",
       docA("07", kOID)},
      {R"({"a":false})", R"({"a":false})", docA("08", "00")},
      {R"({"a":{"$date":{"$numberLong":"1500"}}})", R"({"a":{"$date":"1970-01-01T00:00:01.5Z"}})",
       docA("09", "dc05000000000000")},
      {R"({"a":{"$date":{"$numberLong":"-1"}}})", R"({"a":{"$date":{"$numberLong":"-1"}}})",
       docA("09", "ffffffffffffffff")},
      {R"({"a":null})", R"({"a":null})", docA("0a", "")},
      {R"({"a":{"$regularExpression":{"pattern":"^a","options":"ix"}}})",
       R"({"a":{"$regularExpression":{"pattern":"^a","options":"ix"}}})", docA("0b", "5e6100697800")},
      {std::string(R"({"a":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":")") + kOID + R"("}}}})",
       std::string(R"({"a":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":")") + kOID + R"("}}}})",
       docA("0c", std::string("0500000064622e6300") + kOID)},
      {R"({"a":{"$code":"f"}})", R"({"a":{"$code":"f"}})", docA("0d", "020000006600")},
      {R"({"a":{"$symbol":"s"}})", R"({"a":{"$symbol":"s"}})", docA("0e", "020000007300")},
      {R"({"a":{"$code":"f","$scope":{"x":{"$numberInt":"1"}}}})", R"({"a":{"$code":"f","$scope":{"x":1}}})",
       docA("0f",
            "16000000"
            "020000006600"
            "0c0000001078000100000000")},
      {R"({"a":{"$numberInt":"-5"}})", R"({"a":-5})", docA("10", "fbffffff")},
      {R"({"a":{"$timestamp":{"t":7,"i":3}}})", R"({"a":{"$timestamp":{"t":7,"i":3}}})",
       docA("11", "0300000007000000")},
      {R"({"a":{"$numberLong":"9007199254740993"}})", R"({"a":9007199254740993})", docA("12", "0100000000002000")},
      {R"({"a":{"$numberDecimal":"1.5E+3"}})", R"({"a":{"$numberDecimal":"1.5E+3"}})",
       docA("13", "0f000000000000000000000000004430")},
      {R"({"a":{"$minKey":1}})", R"({"a":{"$minKey":1}})", docA("ff", "")},
      {R"({"a":{"$maxKey":1}})", R"({"a":{"$maxKey":1}})", docA("7f", "")},
  };
  for (const auto& c : cases) {
    // Both texts must lead to the same bytes, so the relaxed reader has to find the type from the
    // form of the number alone.
    EXPECT_EQ(toBytesHex(c.canonical, true), c.bytes) << c.canonical;
    EXPECT_EQ(toBytesHex(c.relaxed, false), c.bytes) << c.relaxed;
    // The way back is compared character by character, which also fixes the order of the keys and
    // the absence of spaces.
    EXPECT_EQ(toText(c.bytes, true), c.canonical) << c.bytes;
    EXPECT_EQ(toText(c.bytes, false), c.relaxed) << c.bytes;
  }
}

TEST(ExtJSONBytes, RelaxedNumbersTakeTheSmallestType) {
  // Plain JSON integers are 32-bit when they fit, 64-bit otherwise, and doubles when they have a fraction,
  // an exponent, or are beyond 64 bits.
  struct Case {
    // The cases sit on the borders: -2147483648 is the lowest int32, 2147483648 is one past the
    // highest, and 9223372036854775808 is 2^63, one past the highest int64, so it turns into a
    // double. 5.0 is a whole number but stays a double because of its fraction part.
    std::string in, bytes;
  } cases[] = {
      {R"({"a":5})", docA("10", "05000000")},
      {R"({"a":-2147483648})", docA("10", "00000080")},
      {R"({"a":2147483648})", docA("12", "0000008000000000")},
      {R"({"a":9223372036854775808})", docA("01", "000000000000e043")},
      {R"({"a":1e2})", docA("01", "0000000000005940")},
      {R"({"a":5.0})", docA("01", "0000000000001440")},
  };
  for (const auto& c : cases) EXPECT_EQ(toBytesHex(c.in, false), c.bytes) << c.in;
}

}  // namespace
}  // namespace quarn::bson::bsonrw

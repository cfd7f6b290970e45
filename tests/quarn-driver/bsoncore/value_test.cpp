/*
 * Checks how a Value, a type tag paired with raw bytes, is read, converted, printed, compared and
 * validated. Buffers are filled by the Append functions or from hex, then wrapped in a Value that
 * refers to them without copying. Typed accessors throw, with separate errors for a wrong type and
 * for too few bytes, while their OK forms return an empty optional. The text methods report
 * malformed bytes through their result instead of throwing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Bytes;
using testing::Hex;

// This and the two helpers below return an owning Buffer. A Value refers to its bytes, so the
// result has to be kept in a local or a table row for as long as the Value is used.
Buffer doubleBytes(double d) {
  Buffer b;
  AppendDouble(b, d);
  return b;
}
Buffer int32Bytes(int32_t i) {
  Buffer b;
  AppendInt32(b, i);
  return b;
}
Buffer int64Bytes(int64_t i) {
  Buffer b;
  AppendInt64(b, i);
  return b;
}

// The type is checked against the accessor's name: four valid Int32 bytes still cannot be read
// through Int64. The error carries the method and the actual type, and its message is built from
// both.
TEST(ValueTest, WrongTypeThrowsElementTypeError) {
  Buffer four = int32Bytes(7);
  Value v(Type::Int32, four);
  try {
    v.Int64();
    FAIL() << "no throw";
  } catch (const ElementTypeError& e) {
    EXPECT_STREQ(e.what(), "Call of bsoncore.Value.Int64 on 32-bit integer type");
    EXPECT_EQ(e.Method, "bsoncore.Value.Int64");
    EXPECT_EQ(e.Type, Type::Int32);
  }
  // The OK form turns the same type mismatch into an empty optional.
  EXPECT_FALSE(v.Int64OK().has_value());
  Buffer s;
  AppendString(s, "x");
  try {
    // Catching base::ProgrammingError shows that a handler for that broader class also sees a type
    // mismatch.
    Value(Type::String, s).Int32();
    FAIL() << "no throw";
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Call of bsoncore.Value.Int32 on string type");
  }
  // A failed access leaves the Value usable.
  EXPECT_EQ(v.Int32(), 7);
}

TEST(ValueTest, ShortBytesThrowInsufficientBytesError) {
  // Three bytes under a type that needs four: the type check passes and the length check fails.
  Buffer three = Hex("010203");
  Value v(Type::Int32, three);
  try {
    v.Int32();
    FAIL() << "no throw";
  } catch (const InsufficientBytesError& e) {
    EXPECT_STREQ(e.what(), "too few bytes to read next component");
    // The error points back at the caller's bytes, so the pointer matches the fixture's own.
    EXPECT_EQ(e.Source.data(), three.data());
    EXPECT_EQ(e.Remaining.size(), 3u);
  }
  EXPECT_FALSE(v.Int32OK().has_value());
  // Every plain accessor on empty bytes of its own type throws, never reads.
  const Type types[] = {Type::Double,     Type::String,  Type::EmbeddedDocument, Type::Array,     Type::Binary,
                        Type::ObjectID,   Type::Boolean, Type::DateTime,         Type::Regex,     Type::DBPointer,
                        Type::JavaScript, Type::Symbol,  Type::CodeWithScope,    Type::Timestamp, Type::Int64,
                        Type::Decimal128};
  // Each type needs its matching accessor, since any other would fail with ElementTypeError before
  // the length matters.
  for (Type t : types) {
    Value empty(t, {});
    EXPECT_THROW(
        {
          switch (t) {
            case Type::Double:
              empty.Double();
              break;
            case Type::String:
              empty.StringValue();
              break;
            case Type::EmbeddedDocument:
              empty.Document();
              break;
            case Type::Array:
              empty.Array();
              break;
            case Type::Binary:
              empty.Binary();
              break;
            case Type::ObjectID:
              empty.ObjectID();
              break;
            case Type::Boolean:
              empty.Boolean();
              break;
            case Type::DateTime:
              empty.Time();
              break;
            case Type::Regex:
              empty.Regex();
              break;
            case Type::DBPointer:
              empty.DBPointer();
              break;
            case Type::JavaScript:
              empty.JavaScript();
              break;
            case Type::Symbol:
              empty.Symbol();
              break;
            case Type::CodeWithScope:
              empty.CodeWithScope();
              break;
            case Type::Timestamp:
              empty.Timestamp();
              break;
            case Type::Int64:
              empty.Int64();
              break;
            // Decimal128 is the one listed type without its own case, so it is what arrives here.
            default:
              empty.Decimal128();
              break;
          }
        },
        InsufficientBytesError)
        << bsontype::TypeName(t);
    // Printing does not throw on malformed bytes: String gives empty text, and DebugString gives a
    // visible marker.
    EXPECT_EQ(empty.String(), "") << bsontype::TypeName(t);
    EXPECT_EQ(empty.DebugString(), "<malformed>") << bsontype::TypeName(t);
    EXPECT_FALSE(empty.Validate().ok()) << bsontype::TypeName(t);
  }
}

TEST(ValueTest, NumericConversions) {
  struct Case {
    Type type;
    Buffer bytes;
    int32_t as32;
    int64_t as64;
  };
  // An Int64 keeps its low 32 bits: 4294967297 is 2^32 + 1 and becomes 1. Doubles are cut toward
  // zero, so -2.9 gives -2. A NaN or a double outside the target range gives that type's minimum:
  // 3e10 overflows int32 but fits int64, while 1e19 overflows both.
  const Case cases[] = {
      {Type::Int64, int64Bytes(4294967297LL), 1, 4294967297LL},
      {Type::Double, doubleBytes(2.9), 2, 2},
      {Type::Double, doubleBytes(-2.9), -2, -2},
      {Type::Double, doubleBytes(3e10), std::numeric_limits<int32_t>::min(), 30000000000LL},
      {Type::Double, doubleBytes(std::nan("")), std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int64_t>::min()},
      {Type::Double, doubleBytes(1e19), std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min()},
      {Type::Int32, int32Bytes(-1), -1, -1},
  };
  for (const Case& c : cases) {
    Value v(c.type, c.bytes);
    EXPECT_EQ(v.AsInt32(), c.as32);
    EXPECT_EQ(v.AsInt64(), c.as64);
    // An optional equals a plain number only when it holds one, so this also checks that a value
    // is present.
    EXPECT_EQ(v.AsInt32OK(), c.as32);
    EXPECT_EQ(v.AsInt64OK(), c.as64);
    EXPECT_TRUE(v.IsNumber());
  }
  // Decimal128 counts as a number for IsNumber, yet the integer conversions refuse it as a wrong
  // type. Callers cannot take IsNumber as a promise that AsInt32 will succeed.
  Buffer dec = Hex("0500000000000000 0000000000004030");
  Value d(Type::Decimal128, dec);
  EXPECT_TRUE(d.IsNumber());
  try {
    d.AsInt32();
    FAIL() << "no throw";
  } catch (const ElementTypeError& e) {
    EXPECT_EQ(e.Method, "bsoncore.Value.AsInt32");
    EXPECT_EQ(e.Type, Type::Decimal128);
  }
  EXPECT_FALSE(d.AsInt64OK().has_value());
  // Four bytes under Int64 have a convertible type but too little data, so the failure is the
  // length error and not the type error.
  Buffer short64 = Hex("01000000");
  EXPECT_THROW(Value(Type::Int64, short64).AsInt64(), InsufficientBytesError);
  EXPECT_FALSE(Value(Type::Int64, short64).AsInt32OK().has_value());
  EXPECT_FALSE(Value(Type::String, short64).IsNumber());
}

TEST(ValueTest, CanonicalTexts) {
  Buffer bin, oid, re, dbp, js, sym, cws, ts, scopeDoc, arr, doc;
  AppendBinary(bin, 4, Hex("0102"));
  AppendObjectID(oid, *primitive::ObjectIDFromHex("0102030405060708090a0b0c"));
  // The options go in as "xi" and are expected back sorted, as "ix".
  AppendRegex(re, "a\"b", "xi");
  AppendDBPointer(dbp, "d.c", *primitive::ObjectIDFromHex("0102030405060708090a0b0c"));
  AppendJavaScript(js, "f(\"x\")");
  AppendSymbol(sym, "sy");
  AppendInt32Element(scopeDoc, "x", 1);
  // Doc builds a new Buffer from the element bytes before the assignment replaces them. The 7-byte
  // element plus a 4-byte length and a closing nul gives 12 bytes.
  scopeDoc = testing::Doc({scopeDoc});
  {
    // The total length comes first but is known last, so its place is reserved and filled in once
    // both parts are appended. The buffer starts empty, which makes its size the value's size: 4 +
    // 6 + 12 = 22.
    int32_t idx = ReserveLength(cws);
    AppendString(cws, "f");
    AppendDocument(cws, scopeDoc);
    UpdateLength(cws, idx, static_cast<int32_t>(cws.size()));
  }
  AppendTimestamp(ts, 7, 3);
  Buffer one = int32Bytes(1), str;
  AppendString(str, "s");
  // These Values refer to one and str, which must stay alive until BuildArray has copied their
  // bytes into arr.
  const Value arrVals[] = {Value(Type::Int32, one), Value(Type::String, str)};
  BuildArray(arr, arrVals);
  AppendDocument(doc, scopeDoc);
  Buffer dec = Hex("0f00000000000000 0000000000003e30");  // 15 × 10^-1

  struct Case {
    Type type;
    Buffer bytes;
    const char* text;
  };
  // Whole doubles gain ".0", so they stay recognizable as doubles. Null ignores stray bytes, a
  // Boolean of 02 prints as false, and a Boolean without bytes or an unknown type such as 0x14
  // prints as empty text.
  const Case cases[] = {
      {Type::Int32, int32Bytes(5), "{\"$numberInt\":\"5\"}"},
      {Type::Int64, int64Bytes(-9), "{\"$numberLong\":\"-9\"}"},
      {Type::Double, doubleBytes(1), "{\"$numberDouble\":\"1.0\"}"},
      {Type::Double, doubleBytes(1e6), "{\"$numberDouble\":\"1E+06\"}"},
      {Type::Double, doubleBytes(0.1), "{\"$numberDouble\":\"0.1\"}"},
      {Type::Double, doubleBytes(-0.0), "{\"$numberDouble\":\"-0.0\"}"},
      {Type::Double, doubleBytes(-std::numeric_limits<double>::infinity()), "{\"$numberDouble\":\"-Infinity\"}"},
      {Type::Double, doubleBytes(std::nan("")), "{\"$numberDouble\":\"NaN\"}"},
      {Type::DateTime, int64Bytes(-1), "{\"$date\":{\"$numberLong\":\"-1\"}}"},
      {Type::Timestamp, ts, "{\"$timestamp\":{\"t\":7,\"i\":3}}"},
      {Type::Binary, bin, "{\"$binary\":{\"base64\":\"AQI=\",\"subType\":\"04\"}}"},
      {Type::Regex, re, "{\"$regularExpression\":{\"pattern\":\"a\\\"b\",\"options\":\"ix\"}}"},
      {Type::ObjectID, oid, "{\"$oid\":\"0102030405060708090a0b0c\"}"},
      {Type::DBPointer, dbp, "{\"$dbPointer\":{\"$ref\":\"d.c\",\"$id\":{\"$oid\":\"0102030405060708090a0b0c\"}}}"},
      {Type::JavaScript, js, "{\"$code\":\"f(\\\"x\\\")\"}"},
      {Type::Symbol, sym, "{\"$symbol\":\"sy\"}"},
      {Type::CodeWithScope, cws, "{\"$code\":\"f\",\"$scope\":{\"x\": {\"$numberInt\":\"1\"}}}"},
      {Type::Decimal128, dec, "{\"$numberDecimal\":\"1.5\"}"},
      {Type::Boolean, Hex("01"), "true"},
      {Type::Boolean, Hex("02"), "false"},
      {Type::Boolean, {}, ""},
      {Type::Null, Hex("ffff"), "null"},
      {Type::Undefined, {}, "{\"$undefined\":true}"},
      {Type::MinKey, {}, "{\"$minKey\":1}"},
      {Type::MaxKey, {}, "{\"$maxKey\":1}"},
      {Type::Array, arr, "[{\"$numberInt\":\"1\"},\"s\"]"},
      {Type::EmbeddedDocument, doc, "{\"x\": {\"$numberInt\":\"1\"}}"},
      {Type(0x14), int32Bytes(1), ""},
      {Type(0x00), {}, ""},
  };
  for (const Case& c : cases) {
    Value v(c.type, c.bytes);
    EXPECT_EQ(v.String(), c.text) << bsontype::TypeName(c.type);
  }
  EXPECT_EQ(Value(Type::Boolean, {}).DebugString(), "<malformed>");
  // The debug form prints the scope as a Document with its 12-byte size and the element's type
  // name, where String prints plain JSON.
  EXPECT_EQ(Value(Type::CodeWithScope, cws).DebugString(),
            "{\"$code\":\"f\",\"$scope\":Document(12){bson.Element{[32-bit integer]\"x\": {\"$numberInt\":\"1\"}}}}");
}

TEST(ValueTest, EscapedStrings) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"a<b&c>d", "\"a\\u003cb\\u0026c\\u003ed\""},
      {"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "\"a\\u2028z\\u2029\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    Buffer s;
    AppendString(s, c.in);
    EXPECT_EQ(Value(Type::String, s).String(), c.out) << c.in;
  }
  Buffer re;
  AppendRegex(re, "", "xsmi\xff");
  EXPECT_EQ(Value(Type::Regex, re).String(),
            "{\"$regularExpression\":{\"pattern\":\"\",\"options\":\"imsx\xef\xbf\xbd\"}}");
  // Options are escaped like the pattern, so a quote in them cannot end the string.
  Buffer quoted;
  AppendRegex(quoted, "", "\",\\");
  EXPECT_EQ(Value(Type::Regex, quoted).String(),
            "{\"$regularExpression\":{\"pattern\":\"\",\"options\":\"\\\",\\\\\"}}");
}

TEST(ValueTest, EqualAndValidate) {
  Buffer a = int32Bytes(1);
  // These bytes also decode to 1, but Equal compares the raw bytes along with the type, so the
  // extra ff makes the two values differ.
  Buffer b = Hex("01000000 ff");
  EXPECT_TRUE(Value(Type::Int32, a).Equal(Value(Type::Int32, a)));
  EXPECT_FALSE(Value(Type::Int32, a).Equal(Value(Type::Int32, b)));
  EXPECT_FALSE(Value(Type::Int32, a).Equal(Value(Type::Int64, a)));
  EXPECT_TRUE(Value(Type::Int32, b).Validate().ok());  // trailing bytes are not the value's concern

  // The length declares 9 bytes and 2 follow.
  Buffer longString = Hex("09000000 61 00");
  auto st = Value(Type::String, longString).Validate();
  ASSERT_FALSE(st.ok());
  // The typed pointer comes from the error held by st, so st stays in scope for the Equal checks
  // below.
  const auto* ib = base::As<InsufficientBytesError>(st.error());
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(ib->Source.data(), longString.data());
  // Null needs no bytes and is valid when empty, whereas an unknown type is invalid whatever its
  // bytes.
  EXPECT_TRUE(Value(Type::Null, {}).Validate().ok());
  EXPECT_FALSE(Value(Type(0x20), {}).Validate().ok());
  EXPECT_TRUE(ib->Equal(st.error()));
  EXPECT_FALSE(ib->Equal(ErrElementNotFound()));
  EXPECT_FALSE(ib->Equal(nullptr));
}

}  // namespace
}  // namespace quarn::bsoncore

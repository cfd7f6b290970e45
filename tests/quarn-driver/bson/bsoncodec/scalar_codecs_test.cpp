// The integer, unsigned, float, boolean, string, byte and time rules, as exact bytes or exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson {
namespace {

using bsontype::Type;
namespace bsoncore = quarn::bsoncore;

// The type and bytes one value encodes as, with MinSize as asked.
template <typename T>
MarshaledValue encodeOne(const T& v, bool minSize = false) {
  // The destination passed to the marshal call is empty, so the returned data holds this value's
  // bytes and nothing before them.
  EncodeContext ec;
  ec.MinSize = minSize;
  auto r = MarshalValueAppendWithContext(ec, {}, v);
  // EXPECT is used because ASSERT returns without a value, which a function with a result does not
  // allow. The next line therefore has to handle failure itself.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : MarshaledValue{};
}

// Counterpart of encodeOne for values that must be refused. A success yields the text "no error",
// which matches no expected message.
template <typename T>
std::string encodeError(const T& v, bool minSize = false) {
  EncodeContext ec;
  ec.MinSize = minSize;
  auto r = MarshalValueAppendWithContext(ec, {}, v);
  return r.ok() ? "no error" : r.error().Message();
}

// This helper and the ones like it build the expected bytes with bsoncore's append functions, so
// the codecs are not compared with their own output.
std::vector<uint8_t> int32Bytes(int32_t i) {
  bsoncore::Buffer b;
  bsoncore::AppendInt32(b, i);
  return b;
}
std::vector<uint8_t> int64Bytes(int64_t i) {
  bsoncore::Buffer b;
  bsoncore::AppendInt64(b, i);
  return b;
}
std::vector<uint8_t> doubleBytes(double f) {
  bsoncore::Buffer b;
  bsoncore::AppendDouble(b, f);
  return b;
}

// Decodes the value (t, bytes) into a T, with truncation as asked.
template <typename T>
base::Result<T> decodeOne(Type t, const std::vector<uint8_t>& bytes, bool truncate = false) {
  // The reader starts directly on a bare value, so type and bytes can be paired freely, without a
  // document or key around them.
  auto vr = bsonrw::NewBSONValueReader(t, bytes);
  DecodeContext dc;
  dc.Truncate = truncate;
  // Value initialization gives scalars a defined zero before the codec sees them.
  T out{};
  base::Status st = bsoncodec::DecodeValue(dc, *vr, out);
  // On failure the error is passed on and out is dropped, so callers cannot see a half-decoded
  // value.
  if (!st.ok()) return st.error();
  return out;
}

// The rows called word int pass long long, the others int64_t. The table needs these to be
// distinct types, as on 64-bit Linux where int64_t is long, because the two follow different
// rules: long long shrinks to int32 whenever the value fits, int64_t only under MinSize.
TEST(IntEncode, ChoosesInt32OrInt64ByKindValueAndMinSize) {
  struct Case {
    const char* name;
    MarshaledValue got;
    Type type;
    std::vector<uint8_t> bytes;
  };
  // The boundary rows sit on both sides of the int32 range: -2147483648 still fits and -2147483649
  // does not. Types of 16 bits or fewer take int32 without being asked, since even 65535 fits. A
  // uint32 may exceed the range, so 5 is written as int64 unless MinSize is set. The enum row
  // shows that an enumerator is written as its number, 2 for Type::String.
  const Case cases[] = {
      {"word int max32", encodeOne(2147483647LL), Type::Int32, int32Bytes(2147483647)},
      {"word int min32", encodeOne(-2147483648LL), Type::Int32, int32Bytes(-2147483648)},
      {"word int above", encodeOne(2147483648LL), Type::Int64, int64Bytes(2147483648LL)},
      {"word int below", encodeOne(-2147483649LL), Type::Int64, int64Bytes(-2147483649LL)},
      {"word int ignores minsize", encodeOne(2147483648LL, true), Type::Int64, int64Bytes(2147483648LL)},
      {"int64 5", encodeOne(int64_t{5}), Type::Int64, int64Bytes(5)},
      {"int64 5 minsize", encodeOne(int64_t{5}, true), Type::Int32, int32Bytes(5)},
      {"int64 big minsize", encodeOne(int64_t{2147483648LL}, true), Type::Int64, int64Bytes(2147483648LL)},
      {"int64 min32 minsize", encodeOne(int64_t{-2147483648LL}, true), Type::Int32, int32Bytes(-2147483648)},
      {"int64 below minsize", encodeOne(int64_t{-2147483649LL}, true), Type::Int64, int64Bytes(-2147483649LL)},
      {"int8 -1", encodeOne(int8_t{-1}), Type::Int32, int32Bytes(-1)},
      {"int16", encodeOne(int16_t{-300}), Type::Int32, int32Bytes(-300)},
      {"int32", encodeOne(int32_t{7}), Type::Int32, int32Bytes(7)},
      {"uint8 200", encodeOne(uint8_t{200}), Type::Int32, int32Bytes(200)},
      {"uint16", encodeOne(uint16_t{65535}), Type::Int32, int32Bytes(65535)},
      {"uint32 5", encodeOne(uint32_t{5}), Type::Int64, int64Bytes(5)},
      {"uint32 5 minsize", encodeOne(uint32_t{5}, true), Type::Int32, int32Bytes(5)},
      {"uint32 max32 minsize", encodeOne(uint32_t{2147483647}, true), Type::Int32, int32Bytes(2147483647)},
      {"uint32 above minsize", encodeOne(uint32_t{2147483648U}, true), Type::Int64, int64Bytes(2147483648LL)},
      {"uint64 5 minsize", encodeOne(uint64_t{5}, true), Type::Int32, int32Bytes(5)},
      {"uint64 max int64", encodeOne(uint64_t{9223372036854775807ULL}), Type::Int64, int64Bytes(9223372036854775807LL)},
      {"float32", encodeOne(1.5f), Type::Double, doubleBytes(1.5)},
      {"float64", encodeOne(-0.25), Type::Double, doubleBytes(-0.25)},
      {"bool", encodeOne(true), Type::Boolean, {1}},
      {"enum", encodeOne(Type::String), Type::Int32, int32Bytes(2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.type, c.type) << c.name;
    EXPECT_EQ(c.got.data, c.bytes) << c.name;
  }
  // This is 2^63, one more than the largest int64 that the table encodes successfully. BSON has no
  // unsigned 64-bit integer to fall back on, so the value is refused.
  EXPECT_EQ(encodeError(uint64_t{9223372036854775808ULL}), "9223372036854775808 overflows int64");
}

// Each row reduces a decode to one text, either ok with the number or the error message, so
// results of different integer types fit in one table.
TEST(IntDecode, RangesTruncationAndOverflowTexts) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // std::to_string has no overload for the 8-bit and 16-bit types. They are promoted to int, so an
  // int8_t of 127 prints as digits and not as a character.
  auto text = [](const auto& r) { return r.ok() ? "ok " + std::to_string(*r) : r.error().Message(); };
  // Truncation drops a fraction, toward zero, so 3.5 gives 3 and -3.5 gives -3. It does not excuse
  // a value out of range: 1e19 overflows with or without it. The limits are uneven because a
  // double holds 2^63 exactly, one past the largest int64, while -2^63 is exactly the smallest and
  // passes. A double without a fraction, such as 3.0, needs no option. The bytes 1 0 0 0 0 are an
  // empty string, whose length counts the terminating zero.
  const Case cases[] = {
      {"int8 127", text(decodeOne<int8_t>(Type::Int32, int32Bytes(127))), "ok 127"},
      {"int8 -128", text(decodeOne<int8_t>(Type::Int32, int32Bytes(-128))), "ok -128"},
      {"int8 300", text(decodeOne<int8_t>(Type::Int32, int32Bytes(300))), "300 overflows int8"},
      {"int8 -129", text(decodeOne<int8_t>(Type::Int32, int32Bytes(-129))), "-129 overflows int8"},
      {"int16 32768", text(decodeOne<int16_t>(Type::Int32, int32Bytes(32768))), "32768 overflows int16"},
      {"int32 from int64", text(decodeOne<int32_t>(Type::Int64, int64Bytes(2147483648LL))),
       "2147483648 overflows int32"},
      {"int32 from int64 min", text(decodeOne<int32_t>(Type::Int64, int64Bytes(-2147483648LL))), "ok -2147483648"},
      {"double 3.5", text(decodeOne<int32_t>(Type::Double, doubleBytes(3.5))),
       "float64 can only be truncated to a lower precision type when truncation is enabled"},
      {"double 3.5 truncate", text(decodeOne<int32_t>(Type::Double, doubleBytes(3.5), true)), "ok 3"},
      {"double -3.5 truncate", text(decodeOne<int32_t>(Type::Double, doubleBytes(-3.5), true)), "ok -3"},
      {"double 1e19", text(decodeOne<int64_t>(Type::Double, doubleBytes(1e19))), "1e+19 overflows int64"},
      {"double 1e19 truncate", text(decodeOne<int64_t>(Type::Double, doubleBytes(1e19), true)),
       "1e+19 overflows int64"},
      {"double +Inf", text(decodeOne<int64_t>(Type::Double, doubleBytes(INFINITY))), "+Inf overflows int64"},
      {"double 2^63", text(decodeOne<int64_t>(Type::Double, doubleBytes(9223372036854775808.0))),
       "9.223372036854776e+18 overflows int64"},
      {"double -2^63", text(decodeOne<int64_t>(Type::Double, doubleBytes(-9223372036854775808.0))),
       "ok -9223372036854775808"},
      {"double -Inf", text(decodeOne<int64_t>(Type::Double, doubleBytes(-INFINITY))), "-Inf overflows int64"},
      {"NaN truncate", text(decodeOne<int64_t>(Type::Double, doubleBytes(NAN), true)), "NaN overflows int64"},
      {"bool true", text(decodeOne<int16_t>(Type::Boolean, {1})), "ok 1"},
      {"null", text(decodeOne<int64_t>(Type::Null, {})), "ok 0"},
      {"string", text(decodeOne<int64_t>(Type::String, {1, 0, 0, 0, 0})), "cannot decode string into an integer type"},
      {"uint8 256", text(decodeOne<uint8_t>(Type::Int32, int32Bytes(256))), "256 overflows uint8"},
      {"uint8 -1", text(decodeOne<uint8_t>(Type::Int32, int32Bytes(-1))), "-1 overflows uint8"},
      {"uint8 3.0", text(decodeOne<uint8_t>(Type::Double, doubleBytes(3.0))), "ok 3"},
      {"uint16 65536", text(decodeOne<uint16_t>(Type::Int32, int32Bytes(65536))), "65536 overflows uint16"},
      {"uint32 -1", text(decodeOne<uint32_t>(Type::Int64, int64Bytes(-1))), "-1 overflows uint32"},
      {"uint64 -1", text(decodeOne<uint64_t>(Type::Int64, int64Bytes(-1))), "-1 overflows uint64"},
      {"uint -1", text(decodeOne<unsigned long long>(Type::Int64, int64Bytes(-1))), "-1 overflows uint"},
      {"uint32 max", text(decodeOne<uint32_t>(Type::Int64, int64Bytes(4294967295LL))), "ok 4294967295"},
      {"uint32 above", text(decodeOne<uint32_t>(Type::Int64, int64Bytes(4294967296LL))), "4294967296 overflows uint32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FloatAndBoolDecode, PrecisionAndTruthRules) {
  // 0.1 changes when narrowed to float, so it needs the option. 0.5 is a power of two and survives
  // exactly, which is why it passes without the option further down.
  EXPECT_EQ(decodeOne<float>(Type::Double, doubleBytes(0.1)).error().Message(),
            "float64 can only be truncated to a lower precision type when truncation is enabled");
  EXPECT_FLOAT_EQ(*decodeOne<float>(Type::Double, doubleBytes(0.1), true), 0.1f);
  EXPECT_EQ(*decodeOne<float>(Type::Double, doubleBytes(0.5)), 0.5f);
  // NaN is refused without truncation even though a float has a NaN of its own. With the option it
  // arrives as NaN.
  EXPECT_FALSE(decodeOne<float>(Type::Double, doubleBytes(NAN)).ok());
  EXPECT_TRUE(std::isnan(*decodeOne<float>(Type::Double, doubleBytes(NAN), true)));
  EXPECT_EQ(*decodeOne<double>(Type::Double, doubleBytes(0.1)), 0.1);
  // Other numeric types and booleans convert to double, with true becoming 1.
  EXPECT_EQ(*decodeOne<double>(Type::Boolean, {1}), 1.0);
  EXPECT_EQ(*decodeOne<double>(Type::Int64, int64Bytes(-7)), -7.0);
  EXPECT_EQ(decodeOne<double>(Type::String, {1, 0, 0, 0, 0}).error().Message(),
            "cannot decode string into a float32 or float64 type");

  // Truth means differing from zero. NaN does not equal zero, so it is true, while negative zero
  // does equal it and is false.
  EXPECT_TRUE(*decodeOne<bool>(Type::Double, doubleBytes(NAN)));
  EXPECT_FALSE(*decodeOne<bool>(Type::Double, doubleBytes(-0.0)));
  EXPECT_TRUE(*decodeOne<bool>(Type::Int32, int32Bytes(2)));
  EXPECT_FALSE(*decodeOne<bool>(Type::Undefined, {}));
  EXPECT_EQ(decodeOne<bool>(Type::String, {1, 0, 0, 0, 0}).error().Message(), "cannot decode string into a boolean");
  // Zero is not a BSON element type, and the message calls it invalid. The refusal depends on the
  // type and not on the bytes that follow.
  EXPECT_EQ(decodeOne<bool>(Type(0), {5, 0, 0, 0, 0}).error().Message(), "cannot decode invalid into a boolean");
}

// Subtype 2 gets a second length inside the payload, so the layout must come from AppendBinary and
// not from joining the parts by hand.
std::vector<uint8_t> binaryBytes(uint8_t subtype, std::vector<uint8_t> data) {
  bsoncore::Buffer b;
  bsoncore::AppendBinary(b, subtype, data);
  return b;
}
std::vector<uint8_t> stringBytes(std::string_view s) {
  bsoncore::Buffer b;
  bsoncore::AppendString(b, s);
  return b;
}

TEST(StringAndBytes, DecodeRules) {
  // An ObjectID decodes into a string as 24 hex digits, not as its 12 raw bytes.
  primitive::ObjectID oid = *primitive::ObjectIDFromHex("0102030405060708090a0b0c");
  bsoncore::Buffer oidBytes;
  bsoncore::AppendObjectID(oidBytes, oid);
  EXPECT_EQ(*decodeOne<std::string>(Type::ObjectID, oidBytes), "0102030405060708090a0b0c");
  // Subtypes 0 and 2 both mean plain bytes here. Others, such as 4, are refused, and the message
  // names the target type, so string, byte sequence and symbol differ in wording.
  EXPECT_EQ(*decodeOne<std::string>(Type::Binary, binaryBytes(2, {'h', 'i'})), "hi");
  EXPECT_EQ(decodeOne<std::string>(Type::Binary, binaryBytes(4, {'h'})).error().Message(),
            "only binary values with subtype 0x00 or 0x02 can be decoded into string, but got subtype 4");
  EXPECT_EQ(*decodeOne<std::string>(Type::Null, {}), "");
  EXPECT_EQ(decodeOne<std::string>(Type::Int32, int32Bytes(1)).error().Message(),
            "cannot decode 32-bit integer into a string type");

  // The result is the text alone, without the length prefix or the terminating zero.
  EXPECT_EQ(*decodeOne<std::vector<uint8_t>>(Type::String, stringBytes("ab")), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(*decodeOne<std::vector<uint8_t>>(Type::Binary, binaryBytes(0, {9})), (std::vector<uint8_t>{9}));
  EXPECT_EQ(decodeOne<std::vector<uint8_t>>(Type::Binary, binaryBytes(4, {9})).error().Message(),
            "only binary values with subtype 0x00 or 0x02 can be decoded into []uint8, but got subtype 4");
  EXPECT_EQ(decodeOne<std::vector<uint8_t>>(Type::Int32, int32Bytes(1)).error().Message(),
            "cannot decode 32-bit integer into a []uint8");

  EXPECT_EQ(encodeOne(std::vector<uint8_t>{1, 2}).data, binaryBytes(0, {1, 2}));
  // An empty sequence is still a value and stays a binary of length zero. That sets it apart from
  // the absent optional below.
  EXPECT_EQ(encodeOne(std::vector<uint8_t>{}).data, binaryBytes(0, {}));
  // The absent byte sequence is null, or an empty binary under the option.
  EXPECT_EQ(encodeOne(std::optional<std::vector<uint8_t>>()).type, Type::Null);
  EncodeContext ec;
  // The option has to be set on the context before the call. It changes both the type and the
  // bytes: the absent sequence becomes the same binary as an empty one.
  ec.NilByteSliceAsEmpty();
  auto empty = MarshalValueAppendWithContext(ec, {}, std::optional<std::vector<uint8_t>>());
  EXPECT_EQ(empty->type, Type::Binary);
  EXPECT_EQ(empty->data, binaryBytes(0, {}));
}

TEST(ObjectIDAndSymbol, DecodeFromStringsAndBinaries) {
  // Upper-case hex digits are accepted and come back in lower case.
  auto hex = decodeOne<primitive::ObjectID>(Type::String, stringBytes("0102030405060708090A0B0C"));
  EXPECT_EQ(hex->Hex(), "0102030405060708090a0b0c");
  // Twelve characters are taken as the raw bytes themselves: a is 0x61 and l is 0x6c, which gives
  // the hex text below.
  auto raw = decodeOne<primitive::ObjectID>(Type::String, stringBytes("abcdefghijkl"));
  EXPECT_EQ(raw->Hex(), "6162636465666768696a6b6c");
  // The length suits hex but z is not a hex digit, so the text is judged as raw bytes, where 24 is
  // not the required 12.
  EXPECT_EQ(decodeOne<primitive::ObjectID>(Type::String, stringBytes("zzzzzzzzzzzzzzzzzzzzzzzz")).error().Message(),
            "an ObjectID string must be exactly 12 bytes long (got 24)");
  EXPECT_TRUE(decodeOne<primitive::ObjectID>(Type::Null, {})->IsZero());
  // Even though a DateTime is stored as 64 bits, an int64 is not silently taken for one.
  EXPECT_EQ(decodeOne<primitive::DateTime>(Type::Int64, int64Bytes(1)).error().Message(),
            "cannot decode 64-bit integer into a DateTime");
  // The message prints the subtype in decimal, so 0x80 appears as 128.
  EXPECT_EQ(decodeOne<primitive::Symbol>(Type::Binary, binaryBytes(0x80, {1})).error().Message(),
            "only binary values with subtype 0x00 or 0x02 can be decoded into primitive.Symbol, but got subtype 128");
  EXPECT_EQ(*decodeOne<primitive::Symbol>(Type::Binary, binaryBytes(2, {'s'})), primitive::Symbol("s"));
  EXPECT_EQ(*decodeOne<primitive::Timestamp>(Type::Null, {}), primitive::Timestamp{});
}

TEST(TimeCodec, MillisecondsRoundTowardThePast) {
  using namespace std::chrono;
  // The instant is half a millisecond before the epoch. A plain cast to milliseconds would cut
  // toward zero and give 0, so the expected -1 shows that the codec rounds down. The cast here
  // only converts to the clock's own tick.
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(-500000)));
  EXPECT_EQ(encodeOne(t).data, int64Bytes(-1));  // 1969-12-31 23:59:59.9995 is -1 ms
  bsoncore::Buffer dt;
  bsoncore::AppendDateTime(dt, -1);
  EXPECT_EQ(decodeOne<system_clock::time_point>(Type::DateTime, dt)->time_since_epoch(), milliseconds(-1));
  bsoncore::Buffer ts;
  // The first number is seconds and the second an ordinal within that second. The ordinal 5 has no
  // place in a time point, so the result is exactly 10 seconds.
  bsoncore::AppendTimestamp(ts, 10, 5);
  EXPECT_EQ(decodeOne<system_clock::time_point>(Type::Timestamp, ts)->time_since_epoch(), seconds(10));
  EXPECT_EQ(
      decodeOne<system_clock::time_point>(Type::String, stringBytes("1970-01-01T00:00:01.5Z"))->time_since_epoch(),
      milliseconds(1500));
  // Instants the clock cannot hold are refused instead of wrapping.
  bsoncore::Buffer far;
  // The largest int64 in milliseconds has to be scaled up to the clock's finer tick, which would
  // overflow.
  bsoncore::AppendDateTime(far, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(decodeOne<system_clock::time_point>(Type::DateTime, far).ok());
  // This case depends on a clock that counts nanoseconds in 64 bits, as in libstdc++: that reaches
  // only to the year 2262. The text parses well, so the refusal comes from the range check, and
  // the message gives the instant in milliseconds.
  EXPECT_EQ(decodeOne<system_clock::time_point>(Type::String, stringBytes("9999-01-01T00:00:00Z")).error().Message(),
            "253370764800000 milliseconds since the epoch is outside the range of a time");
  // Null decodes to the epoch, the clock's zero instant.
  EXPECT_EQ(decodeOne<system_clock::time_point>(Type::Null, {})->time_since_epoch(), nanoseconds(0));
}

}  // namespace
}  // namespace quarn::bson

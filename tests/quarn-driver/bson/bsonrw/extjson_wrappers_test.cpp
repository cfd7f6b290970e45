/*
 * Feeds hand-built extJSONValue trees to the parse functions behind the Extended JSON wrapper keys
 * and checks the typed results and the error texts. A value carries a tag t and the payload that
 * goes with it: s for strings, i for integers, or obj, whose keys and values are parallel vectors.
 * Small helpers build the leaves and local lambdas build the objects, so no JSON text is parsed
 * and a test can pair a field with a wrongly tagged value. Messages are compared in full, so
 * rewording an error means changing the expectation here too.
 */
#include "quarn-driver/bson/bsonrw/extjson_wrappers.h"

#include <gtest/gtest.h>

#include "base/parse_number.h"

#include <cmath>
#include <memory>
#include <string>

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;

extJSONValue str(std::string s) {
  extJSONValue v;
  v.t = Type::String;
  v.s = std::move(s);
  return v;
}

// The tag is chosen apart from the number, so the same 1 can be offered as Int32 or Int64 to a
// parser that decides by tag.
extJSONValue integer(Type t, int64_t i) {
  extJSONValue v;
  v.t = t;
  v.i = i;
  return v;
}

// Results are milliseconds since the epoch, with the zone offset subtracted: 01:00 at +01:00 is
// midnight UTC, 1577836800 seconds or 1577836800000 ms. Fraction digits past the third are cut,
// not rounded. For 23:59:59.9995 on the last day of 1969 that gives -1000 + 999 = -1, where
// rounding would give 0.
TEST(ExtJSONWrappers, DateStrings) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2020-01-01T01:00:00+01:00", true, 1577836800000},
      {"2020-01-01T01:00:00+0100", true, 1577836800000},
      {"2019-12-31T23:00:00-01:00", true, 1577836800000},
      {"1969-12-31T23:59:59.9995Z", true, -1},
      {"1970-01-01T00:00:00.0009Z", true, 0},
      {"1970-01-01T00:00:00.123456789123Z", true, 123},
      {"2000-02-29T00:00:00Z", true, 951782400000},
      {"0000-01-01T00:00:00Z", true, -62167219200000},
      {"9999-12-31T23:59:59.999Z", true, 253402300799999},
      {"2020-01-01T00:00:00", false, 0},   // no zone
      {"2019-02-29T00:00:00Z", false, 0},  // not a leap year
      {"2020-13-01T00:00:00Z", false, 0},
      {"2020-01-01T24:00:00Z", false, 0},
      {"2020-01-01T00:60:00Z", false, 0},
      {"2020-01-01T00:00:60Z", false, 0},
      {"2020-01-01T0:00:00Z", false, 0},    // one-digit hour
      {"2020-01-01T00:00:00.Z", false, 0},  // a point needs digits
      {"2020-01-01T00:00:00Zjunk", false, 0},
      {"2020-01-01T00:00:00+01", false, 0},
      {"2020-01-01T00:00:00+01:0", false, 0},
      {"2020-01-01 00:00:00Z", false, 0},
      {"/020-01-01T00:00:00Z", false, 0},  // the year has no range to catch a non-digit
      {"20a0-01-01T00:00:00Z", false, 0},
      {"202a-01-01T00:00:00Z", false, 0},
      {"2020-01-01T00:00", false, 0},  // cut short in the fixed part
      {"", false, 0},
      // Fractions of one and two digits, and days around the leap days of century years.
      {"2020-01-01T00:00:00.5Z", true, 1577836800500},
      {"2020-01-01T00:00:00.12Z", true, 1577836800120},
      {"0000-03-01T00:00:00Z", true, -62162035200000},
      {"1600-02-29T12:00:00Z", true, -11670955200000},
      {"1900-03-01T00:00:00Z", true, -2203891200000},
      {"2100-02-28T23:59:59Z", true, 4107542399000},
      {"1900-02-29T00:00:00Z", false, 0},
      {"2021-04-31T00:00:00Z", false, 0},
      {"2020-00-10T00:00:00Z", false, 0},
      {"2020-01-00T00:00:00Z", false, 0},
      // A wrong separator in each place, a digit where a separator goes, and bytes just past '9' or far
      // above it where a digit goes.
      {"2020/01-01T00:00:00Z", false, 0},
      {"2020-01/01T00:00:00Z", false, 0},
      {"2020-01-01t00:00:00Z", false, 0},
      {"2020-01-01T00-00:00Z", false, 0},
      {"2020-01-01T00:00-00Z", false, 0},
      {"2020001-01T00:00:00Z", false, 0},
      {"2020-0:-01T00:00:00Z", false, 0},
      {"2020-01-01T0?:00:00Z", false, 0},
      {"2020-01-01T00:00:0\xB0Z", false, 0},
  };
  // The ASSERT on ok comes first because the value is dereferenced, or the error read, only on the
  // side it proves to exist.
  for (const auto& c : cases) {
    base::Result<int64_t> r = parseDatetimeString(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // Whatever the fault, the message is the same and quotes the whole input, not the part that
      // failed.
      EXPECT_EQ(r.error().Message(), "invalid $date value string: " + c.in);
    }
  }
}

// The value v shares obj through a shared_ptr, so each step below only replaces the keys and
// values in obj and parses the same v again.
TEST(ExtJSONWrappers, DateObjectsAndNumbers) {
  auto obj = std::make_shared<extJSONObject>();
  extJSONValue v;
  v.t = Type::EmbeddedDocument;
  v.obj = obj;
  EXPECT_EQ(parseDateTime(v).error().Message(), "missing $numberLong field in $date object");
  // A repeated key is an error even though both values are well formed; neither the first nor the
  // last one wins.
  obj->keys = {"$numberLong", "$numberLong"};
  obj->values = {str("1"), str("2")};
  EXPECT_EQ(parseDateTime(v).error().Message(), "duplicate $numberLong key in $date");
  obj->keys = {"$numberInt"};
  obj->values = {str("1")};
  EXPECT_EQ(parseDateTime(v).error().Message(), "invalid key in $date object: $numberInt");
  obj->keys = {"$numberLong"};
  // Inside $date the number must still be a string. An integer tag is refused although its value
  // would fit.
  obj->values = {integer(Type::Int32, 1)};
  EXPECT_EQ(parseDateTime(v).error().Message(),
            "$date $numberLong field should be string, but instead is 32-bit integer");
  obj->values = {str("-5")};
  EXPECT_EQ(*parseDateTime(v), -5);
  // Without the object, a bare Int64 is taken directly as milliseconds. 8589934592 is 2^33, so a
  // cut to 32 bits would show up as 0.
  EXPECT_EQ(*parseDateTime(integer(Type::Int64, 8589934592)), 8589934592);
  extJSONValue b;
  b.t = Type::Boolean;
  EXPECT_EQ(parseDateTime(b).error().Message(), "$date value should be string or object, but instead is boolean");
}

// Covers the ends of each integer range and the rule that wrapped numbers arrive as strings.
TEST(ExtJSONWrappers, Numbers) {
  EXPECT_EQ(*parseInt32(str("2147483647")), 2147483647);
  EXPECT_EQ(*parseInt32(str("-2147483648")), -2147483648);
  // A text that fits 64 bits but not 32 gets its own message, which names the wider type instead
  // of reporting a bad number.
  EXPECT_EQ(parseInt32(str("-2147483649")).error().Message(),
            "$numberInt value should be int32 but instead is int64: -2147483649");
  EXPECT_EQ(parseInt32(integer(Type::Int64, 1)).error().Message(),
            "$numberInt value should be string, but instead is 64-bit integer");
  EXPECT_EQ(parseInt64(integer(Type::Int32, 1)).error().Message(),
            "$numberLong value should be string, but instead is 32-bit integer");
  // The smallest value has no positive counterpart in 64 bits, so a parser that builds the
  // magnitude as a signed number and then negates it would overflow here.
  EXPECT_EQ(*parseInt64(str("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(parseInt64(str("9223372036854775808")).ok());
  // The sign is tested with signbit because -0.0 == 0.0 holds, so an equality check would miss a
  // lost minus.
  EXPECT_TRUE(std::signbit(*parseDouble(str("-0"))));
  EXPECT_EQ(parseDouble(integer(Type::Int32, 1)).error().Message(),
            "$numberDouble value should be string, but instead is 32-bit integer");
  // These lower-case spellings are refused, although general parsers such as strtod accept them.
  EXPECT_FALSE(parseDouble(str("nan")).ok());
  EXPECT_FALSE(parseDouble(str("inf")).ok());
}

TEST(ExtJSONWrappers, DecimalTextsReadAsTheGeneralParserReadsThem) {
  // Lengths around the eight-digit blocks the short texts are read in, the largest and smallest values, and
  // a non-digit in each place of a block, including bytes just outside the digits.
  const std::string texts[] = {
      "0",
      "7",
      "-7",
      "1234567",
      "12345678",
      "-12345678",
      "123456789",
      "1099511627776",
      "9999999999999999",
      "99999999999999999",
      "999999999999999999",
      "-999999999999999999",
      "1000000000000000000",
      "9223372036854775807",
      "-9223372036854775808",
      "9223372036854775808",
      "",
      "-",
      "+5",
      "1234567:",
      "/2345678",
      "1234:678",
      "12345678a",
      "123456789012345\xB0",
      "1 2345678",
      "00000000000000012",
  };
  // base::ParseInt64 serves as the reference: both must agree on success, on the value and on the
  // error text. The list crosses the points where a block reader could differ: "1234567:" fills
  // one block with ':' just past '9', and 9223372036854775808 is one above the largest value.
  for (const std::string& t : texts) {
    base::Result<int64_t> got = parseInt64(str(t));
    base::Result<int64_t> want = base::ParseInt64(t);
    ASSERT_EQ(got.ok(), want.ok()) << t;
    if (want.ok()) {
      EXPECT_EQ(*got, *want) << t;
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message()) << t;
    }
  }
  // Fixed numbers back up the comparison, which would pass if both parsers were wrong in the same
  // way. The first is 2^40; the second has 18 digits, so blocks joined in the wrong order would
  // change it.
  EXPECT_EQ(*parseInt64(str("1099511627776")), int64_t{1} << 40);
  EXPECT_EQ(*parseInt64(str("-123456789012345678")), -123456789012345678);
}

// The subtype text is read as hexadecimal: "FF" is 255 and leading zeros are allowed, so "0004" is
// 4. A prefix, a sign or an empty text is refused.
TEST(ExtJSONWrappers, BinarySubtypesAndBase64) {
  auto binary = [](std::string b64, std::string sub) {
    auto obj = std::make_shared<extJSONObject>();
    obj->keys = {"base64", "subType"};
    obj->values = {str(std::move(b64)), str(std::move(sub))};
    extJSONValue v;
    v.t = Type::EmbeddedDocument;
    v.obj = obj;
    return parseBinary(v);
  };
  EXPECT_EQ(binary("AQID", "FF")->subtype, 255);
  EXPECT_EQ(binary("AQID", "0004")->subtype, 4);
  // Line breaks inside the base64 text are skipped, so this decodes like AQID, to the bytes 1, 2,
  // 3.
  EXPECT_EQ(binary("AQ\r\nID", "0")->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(binary("", "0")->data.empty());
  EXPECT_FALSE(binary("AQID", "0x1").ok());
  EXPECT_FALSE(binary("AQID", "").ok());
  EXPECT_FALSE(binary("AQID", "-1").ok());
  // Three characters without the closing '=' do not make a full group of four, so missing padding
  // is an error.
  EXPECT_EQ(binary("AQI", "0").error().Message(), "invalid $binary base64 string: AQI");
  // The subtype's cause stays reachable from the error.
  base::Error err = binary("AQID", "100").error();
  // "100" in hexadecimal is 256, one more than a one-byte subtype can hold.
  EXPECT_NE(base::As<base::NumberError>(err), nullptr);
}

// Several inputs here have more than one fault, and the expected message fixes which one is
// reported.
TEST(ExtJSONWrappers, ShapeFaultsInOrder) {
  // Keys and values are matched by index, so callers pass one value for each key.
  auto pair = [](std::vector<std::string> keys, std::vector<extJSONValue> values) {
    auto obj = std::make_shared<extJSONObject>();
    obj->keys = std::move(keys);
    obj->values = std::move(values);
    extJSONValue v;
    v.t = Type::EmbeddedDocument;
    v.obj = obj;
    return v;
  };
  EXPECT_EQ(parseRegex(str("x")).error().Message(), "$regularExpression value should be object, but instead is string");
  EXPECT_EQ(parseRegex(pair({}, {})).error().Message(), "missing pattern field in $regularExpression object");
  EXPECT_EQ(parseRegex(pair({"options"}, {str("")})).error().Message(),
            "missing pattern field in $regularExpression object");
  // An empty pattern counts as present: the complaint moves on to options. Presence therefore
  // cannot be judged by whether the text is empty.
  EXPECT_EQ(parseRegex(pair({"pattern"}, {str("")})).error().Message(),
            "missing options field in $regularExpression object");
  // A repeated field is reported before its value's tag is looked at.
  EXPECT_EQ(parseRegex(pair({"pattern", "pattern"}, {str(""), integer(Type::Int32, 1)})).error().Message(),
            "duplicate pattern key in $regularExpression");
  // The unknown key is reported although $id is missing too, so missing fields are looked for
  // after the keys have been checked.
  EXPECT_EQ(parseDBPointer(pair({"$ref", "x"}, {str("c"), str("")})).error().Message(),
            "invalid key in $dbPointer object: x");
  EXPECT_EQ(parseDBPointer(pair({"$id"}, {integer(Type::Int32, 1)})).error().Message(),
            "$dbPointer $id value should be string, but instead is 32-bit integer");
  // The fields may come in either order. 4294967295 is 2^32 - 1, too large for Int32, so it
  // arrives tagged Int64 and must come back unsigned and unchanged.
  EXPECT_EQ(parseTimestamp(pair({"i", "t"}, {integer(Type::Int64, 4294967295), integer(Type::Int32, 0)}))->i,
            4294967295u);
  EXPECT_EQ(parseTimestamp(pair({"t"}, {integer(Type::Int32, 1)})).error().Message(),
            "missing i field in $timestamp object");
  extJSONValue d;
  d.t = Type::Double;
  EXPECT_EQ(parseTimestamp(pair({"t", "i"}, {integer(Type::Int32, 1), d})).error().Message(),
            "$timestamp i value should be uint32, but instead is double");
  // Both fields are bad here, and the one that comes first in the object, t, is the one reported.
  EXPECT_EQ(parseTimestamp(pair({"t", "i"}, {integer(Type::Int64, -1), d})).error().Message(),
            "$timestamp t number should be uint32: -1");
}

// Values that only mark a type have one accepted content: true for $undefined and 1 for the min
// and max keys. The last three checks cover wrong tags on string-valued wrappers.
TEST(ExtJSONWrappers, MarkerValues) {
  // Only the tag is set, so this relies on the boolean payload of a new extJSONValue being false.
  extJSONValue f;
  f.t = Type::Boolean;
  EXPECT_EQ(parseUndefined(f).error().Message(), "$undefined balue boolean should be true, but instead is false");
  EXPECT_EQ(parseUndefined(str("true")).error().Message(), "undefined value should be boolean, but instead is string");
  // The second argument selects the key name used in the messages, as $minKey or $maxKey.
  EXPECT_TRUE(parseMinMaxKey(integer(Type::Int32, 1), "min").ok());
  EXPECT_EQ(parseMinMaxKey(integer(Type::Int32, 0), "min").error().Message(),
            "$minKey value must be 1, but instead is 0");
  EXPECT_EQ(parseMinMaxKey(str("1"), "max").error().Message(), "$maxKey value should be int32, but instead is string");
  EXPECT_EQ(parseObjectID(integer(Type::Int32, 1)).error().Message(),
            "$oid value should be string, but instead is 32-bit integer");
  EXPECT_EQ(parseDecimal128(integer(Type::Int32, 1)).error().Message(),
            "$numberDecimal value should be string, but instead is 32-bit integer");
  EXPECT_EQ(parseSymbol(integer(Type::Int32, 1)).error().Message(),
            "$symbol value should be string, but instead is 32-bit integer");
}

}  // namespace
}  // namespace quarn::bson::bsonrw

#pragma once
// Parsed Extended JSON values and the conversions of wrapper objects ({"$oid": ...}, {"$binary": {...}}, ...)
// into BSON values. The functions are pure and thread-safe; values are plain data.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/primitive/decimal128.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace quarn::bson::bsonrw {

struct extJSONObject;

// One parsed value. t tells which payload field holds it: Double d, String s, EmbeddedDocument obj,
// Boolean b, Int32 and Int64 i; Null none. A value with t = 0 stands for "no value".
struct extJSONValue {
  bsontype::Type t{};
  double d = 0;
  int64_t i = 0;
  bool b = false;
  std::string s;
  std::shared_ptr<const extJSONObject> obj;
};

// One parsed object: keys and values in input order, repeated keys kept.
struct extJSONObject {
  std::vector<std::string> keys;
  std::vector<extJSONValue> values;
};

base::Result<BinaryData> parseBinary(const extJSONValue& v);
base::Result<DBPointerData> parseDBPointer(const extJSONValue& v);
// Milliseconds since the Unix epoch.
base::Result<int64_t> parseDateTime(const extJSONValue& v);
base::Result<int64_t> parseDatetimeString(std::string_view text);
base::Result<int64_t> parseDatetimeObject(const extJSONObject& obj);
base::Result<primitive::Decimal128> parseDecimal128(const extJSONValue& v);
base::Result<double> parseDouble(const extJSONValue& v);
base::Result<int32_t> parseInt32(const extJSONValue& v);
base::Result<int64_t> parseInt64(const extJSONValue& v);
// The text of a $numberLong, as parseInt64 converts a string value.
base::Result<int64_t> parseInt64Text(std::string_view s);
base::Result<std::string> parseJavascript(const extJSONValue& v);
// word: "min" or "max".
base::Status parseMinMaxKey(const extJSONValue& v, std::string_view word);
base::Result<primitive::ObjectID> parseObjectID(const extJSONValue& v);
base::Result<RegexData> parseRegex(const extJSONValue& v);
base::Result<std::string> parseSymbol(const extJSONValue& v);
base::Result<TimestampData> parseTimestamp(const extJSONValue& v);
base::Status parseUndefined(const extJSONValue& v);

}  // namespace quarn::bson::bsonrw

/*
 * Maps BSON type codes to display names and tells known codes from unknown ones. The two functions
 * keep separate lists of the known codes, so a code added to the enum needs a place in both.
 */
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bson::bsontype {

const char* TypeName(Type t) {
  switch (t) {
    case Type::Double:
      return "double";
    case Type::String:
      return "string";
    case Type::EmbeddedDocument:
      return "embedded document";
    case Type::Array:
      return "array";
    case Type::Binary:
      return "binary";
    case Type::Undefined:
      return "undefined";
    case Type::ObjectID:
      return "objectID";
    case Type::Boolean:
      return "boolean";
    case Type::DateTime:
      return "UTC datetime";
    case Type::Null:
      return "null";
    case Type::Regex:
      return "regex";
    case Type::DBPointer:
      return "dbPointer";
    case Type::JavaScript:
      return "javascript";
    case Type::Symbol:
      return "symbol";
    case Type::CodeWithScope:
      return "code with scope";
    case Type::Int32:
      return "32-bit integer";
    case Type::Timestamp:
      return "timestamp";
    case Type::Int64:
      return "64-bit integer";
    case Type::Decimal128:
      return "128-bit decimal";
    case Type::MaxKey:
      return "max key";
    case Type::MinKey:
      return "min key";
  }
  return "invalid";
}

bool IsValid(Type t) {
  auto b = static_cast<uint8_t>(t);
  // The codes run without a gap from 0x01 to 0x13, with MaxKey and MinKey apart. The unsigned byte
  // keeps MinKey at 255 rather than -1; 0x00 and 0x14 are both refused.
  return (b >= 0x01 && b <= 0x13) || b == 0x7F || b == 0xFF;
}

}  // namespace quarn::bson::bsontype

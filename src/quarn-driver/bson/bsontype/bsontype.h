#pragma once
// BSON element type codes and binary subtypes. Plain values; thread-safe.
#include <cstdint>
#include <string>

namespace quarn::bson::bsontype {

// The one-byte element type code. Any byte is representable; IsValid tells the known ones apart.
enum class Type : uint8_t {
  Double = 0x01,
  String = 0x02,
  EmbeddedDocument = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectID = 0x07,
  Boolean = 0x08,
  DateTime = 0x09,
  Null = 0x0A,
  Regex = 0x0B,
  DBPointer = 0x0C,
  JavaScript = 0x0D,
  Symbol = 0x0E,
  CodeWithScope = 0x0F,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal128 = 0x13,
  MaxKey = 0x7F,
  MinKey = 0xFF,
};

// The display name ("32-bit integer", "UTC datetime", ...); "invalid" for unknown codes.
const char* TypeName(Type t);
inline std::string String(Type t) { return TypeName(t); }
bool IsValid(Type t);

inline constexpr uint8_t BinaryGeneric = 0x00;
inline constexpr uint8_t BinaryFunction = 0x01;
inline constexpr uint8_t BinaryBinaryOld = 0x02;
inline constexpr uint8_t BinaryUUIDOld = 0x03;
inline constexpr uint8_t BinaryUUID = 0x04;
inline constexpr uint8_t BinaryMD5 = 0x05;
inline constexpr uint8_t BinaryEncrypted = 0x06;
inline constexpr uint8_t BinaryColumn = 0x07;
inline constexpr uint8_t BinarySensitive = 0x08;
inline constexpr uint8_t BinaryUserDefined = 0x80;

}  // namespace quarn::bson::bsontype

/*
 * Pins the numeric type codes and binary subtype codes, and checks the name and validity that
 * String and IsValid give for raw bytes cast to Type.
 */
#include "quarn-driver/bson/bsontype/bsontype.h"

#include <gtest/gtest.h>

namespace quarn::bson::bsontype {
namespace {

TEST(TypeTest, NamesAndValidity) {
  struct Case {
    uint8_t code;
    const char* name;
    bool valid;
  };
  // Both edges of the run 0x01 to 0x13 are probed with 0x00 and 0x14, and the two codes that stand
  // apart, 0x7F and 0xFF, with their neighbours 0x7E, 0x80 and 0xFE.
  const Case cases[] = {
      {0x00, "invalid", false},       {0x01, "double", true},
      {0x02, "string", true},         {0x03, "embedded document", true},
      {0x04, "array", true},          {0x05, "binary", true},
      {0x06, "undefined", true},      {0x07, "objectID", true},
      {0x08, "boolean", true},        {0x09, "UTC datetime", true},
      {0x0A, "null", true},           {0x0B, "regex", true},
      {0x0C, "dbPointer", true},      {0x0D, "javascript", true},
      {0x0E, "symbol", true},         {0x0F, "code with scope", true},
      {0x10, "32-bit integer", true}, {0x11, "timestamp", true},
      {0x12, "64-bit integer", true}, {0x13, "128-bit decimal", true},
      {0x14, "invalid", false},       {0x7E, "invalid", false},
      {0x7F, "max key", true},        {0x80, "invalid", false},
      {0xFE, "invalid", false},       {0xFF, "min key", true},
  };
  for (const Case& c : cases) {
    Type t = Type(c.code);
    // A uint8_t would be streamed as a character, so the code is widened to int for the failure
    // message.
    EXPECT_EQ(String(t), c.name) << int(c.code);
    EXPECT_EQ(IsValid(t), c.valid) << int(c.code);
  }
}

TEST(TypeTest, BinarySubtypes) {
  EXPECT_EQ(BinaryBinaryOld, 0x02);
  EXPECT_EQ(BinaryUUID, 0x04);
  EXPECT_EQ(BinarySensitive, 0x08);
  EXPECT_EQ(BinaryUserDefined, 0x80);
}

}  // namespace
}  // namespace quarn::bson::bsontype

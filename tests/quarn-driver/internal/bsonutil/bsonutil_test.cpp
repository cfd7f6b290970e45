/*
 * Checks how StringSliceFromRawValue turns a BSON array into a vector of strings, and the exact
 * message it gives for bad input. arrayOf builds well-formed arrays, while the malformed ones are
 * written out byte by byte. Each buffer is wrapped in a Value and passed under the key "hosts",
 * which the type errors quote.
 */
#include "quarn-driver/internal/bsonutil/bsonutil.h"

#include <gtest/gtest.h>

namespace quarn::internal::bsonutil {
namespace {

using bsoncore::Buffer;
using bsoncore::Type;
using bsoncore::Value;

// fill must supply the keys "0", "1" and so on itself, as nothing here numbers the elements.
Buffer arrayOf(const std::function<void(Buffer&)>& fill) {
  Buffer b;
  int32_t idx = bsoncore::AppendArrayStart(b);
  fill(b);
  EXPECT_TRUE(bsoncore::AppendArrayEnd(b, idx).ok());
  return b;
}

TEST(StringSliceFromRawValueTest, Texts) {
  Buffer arr = arrayOf([](Buffer& b) {
    bsoncore::AppendStringElement(b, "0", "a:1");
    bsoncore::AppendStringElement(b, "1", "");
  });
  auto r = StringSliceFromRawValue("hosts", Value(Type::Array, arr));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"a:1", ""}));

  Buffer empty = arrayOf([](Buffer&) {});
  auto e = StringSliceFromRawValue("hosts", Value(Type::Array, empty));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->empty());
}

TEST(StringSliceFromRawValueTest, Errors) {
  Buffer i32;
  bsoncore::AppendInt32(i32, 3);
  Buffer mixed = arrayOf([](Buffer& b) {
    bsoncore::AppendStringElement(b, "0", "x");
    bsoncore::AppendInt32Element(b, "1", 2);
  });
  // Two bytes cannot hold the four-byte length, so the type is right but the array is unreadable.
  Buffer shortArray = {0x02, 0x00};
  // The array length of 12 matches the buffer, but the string inside claims 9 bytes and only one
  // is left.
  Buffer badInside = {0x0c, 0, 0, 0, 0x02, '0', 0, 0x09, 0, 0, 0, 0};
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(Type::Int32, i32), "expected 'hosts' to be an array but it's a BSON 32-bit integer"},
      {Value(Type::Array, shortArray), "expected 'hosts' to be an array but it's a BSON array"},
      {Value(Type::Array, mixed), "expected 'hosts' to be an array of strings, but found a BSON 32-bit integer"},
      {Value(Type::Array, badInside), "too few bytes to read next component"},
  };
  for (const Case& c : cases) {
    auto r = StringSliceFromRawValue("hosts", c.value);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace quarn::internal::bsonutil

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Hex;
using testing::HexOf;

struct Seen {
  int type;
  std::string key;
  std::string value;  // hex

  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.type << " " << s.key << " " << s.value << "}";
}

// Every element the cursor yields, the error it ends with ("" when none) and how many bytes that error's
// Remaining view holds.
struct Walked {
  std::vector<Seen> seen;
  std::string err;
  size_t remaining = 0;
};

Walked walk(ByteView doc) {
  Walked w;
  ElementCursor c(doc);
  while (c.next()) {
    w.seen.push_back({static_cast<int>(c.type()), std::string(c.key()), HexOf(c.valueBytes())});
    // The element view and the value agree with the parts.
    EXPECT_EQ(c.element().Key(), c.key());
    EXPECT_EQ(c.element().Value().Data.data(), c.valueBytes().data());
    EXPECT_EQ(c.value().Data.size(), c.valueBytes().size());
  }
  if (base::Error err = c.err()) {
    EXPECT_FALSE(c.ok());
    w.err = err.Message();
    const auto* ib = base::As<InsufficientBytesError>(err);
    EXPECT_NE(ib, nullptr);
    if (ib) w.remaining = ib->Remaining.size();
  } else {
    EXPECT_TRUE(c.ok());
  }
  return w;
}

TEST(ElementCursorTest, WalksElementsWithinTheDeclaredLength) {
  const std::string kShort = "too few bytes to read next component";
  struct Case {
    const char* name;
    const char* hex;
    std::vector<Seen> want;
    std::string err;
    size_t remaining;  // of the error's view
  };
  const Case cases[] = {
      {"empty", "05000000 00", {}, "", 0},
      {"int32 and string",
       "15000000 10 6100 01000000 02 6200 02000000 7800 00",
       {{0x10, "a", "01000000"}, {0x02, "b", "020000007800"}},
       "",
       0},
      {"regex, empty document, null",
       "17000000 0b 7200 6100 6900 03 6400 05000000 00 0a 6e00 00",
       {{0x0b, "r", "61006900"}, {0x03, "d", "0500000000"}, {0x0a, "n", ""}},
       "",
       0},
      {"bytes beyond the declared length are not read",
       "0c000000 10 6100 01000000 00 10 6200 02000000",
       {{0x10, "a", "01000000"}},
       "",
       0},
      {"element cut by the declared length", "0a000000 10 6100 01000000 00", {}, kShort, 6},
      {"three bytes", "050000", {}, kShort, 3},
      {"negative length", "ffffffff 00", {}, kShort, 1},
      {"second element runs past the end",
       "13000000 10 6100 01000000 02 6200 09000000 00 00",
       {{0x10, "a", "01000000"}},
       kShort,
       8},
      {"key without terminator", "08000000 10 616263", {}, kShort, 4},
      {"unknown type", "09000000 14 6100 01 00", {}, kShort, 5},
  };
  for (const Case& c : cases) {
    Buffer bytes = Hex(c.hex);
    Walked w = walk(bytes);
    EXPECT_EQ(w.seen, c.want) << c.name;
    EXPECT_EQ(w.err, c.err) << c.name;
    EXPECT_EQ(w.remaining, c.remaining) << c.name;
    // The list form is the same walk with the same end.
    std::vector<Value> values;
    base::Status st = Document(bytes).Values(&values);
    EXPECT_EQ(values.size(), c.want.size()) << c.name;
    EXPECT_EQ(st.ok() ? std::string() : st.error().Message(), c.err) << c.name;
  }
}

TEST(ElementCursorTest, EndsAtTheClosingByte) {
  Buffer doc = Hex("0c000000 10 6100 01000000 00");
  ElementCursor c(doc);
  ASSERT_TRUE(c.next());
  EXPECT_EQ(c.remaining(), 1);
  EXPECT_EQ(HexOf(c.rest()), "00");
  EXPECT_FALSE(c.next());
  EXPECT_FALSE(c.next());
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.declared(), 12);
}

// Each length rule at the edge of the int32 range: the last length that fits and the first that does not.
TEST(ValueLengthTest, RulesAndInt32Limit) {
  struct Case {
    const char* name;
    Type t;
    const char* hex;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"double needs no bytes to be measured", Type::Double, "", 8},
      {"int32", Type::Int32, "", 4},
      {"objectid", Type::ObjectID, "", 12},
      {"decimal", Type::Decimal128, "", 16},
      {"boolean", Type::Boolean, "", 1},
      {"null", Type::Null, "", 0},
      {"max key", Type::MaxKey, "", 0},
      {"min key", Type::MinKey, "", 0},
      {"unknown type", Type(0x14), "05000000", std::nullopt},
      {"type 0", Type(0), "05000000", std::nullopt},
      {"string", Type::String, "02000000", 6},
      {"string at the limit", Type::String, "fbffff7f", 0x7fffffff},
      {"string past the limit", Type::String, "fcffff7f", std::nullopt},
      {"string with a negative length", Type::String, "ffffffff", std::nullopt},
      {"string with a short length", Type::String, "020000", std::nullopt},
      {"document", Type::EmbeddedDocument, "05000000", 5},
      {"document at the limit", Type::EmbeddedDocument, "ffffff7f", 0x7fffffff},
      {"document with a small length", Type::EmbeddedDocument, "01000000", 1},
      {"binary at the limit", Type::Binary, "faffff7f", 0x7fffffff},
      {"binary past the limit", Type::Binary, "fbffff7f", std::nullopt},
      {"dbpointer at the limit", Type::DBPointer, "efffff7f", 0x7fffffff},
      {"dbpointer past the limit", Type::DBPointer, "f0ffff7f", std::nullopt},
      {"regex", Type::Regex, "6100 6900 ff", 4},
      {"regex with empty parts", Type::Regex, "00 00", 2},
      {"regex missing its options", Type::Regex, "6100 69", std::nullopt},
      {"regex of nothing", Type::Regex, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Buffer in = Hex(c.hex);
    EXPECT_EQ(ValueLength(in, c.t), c.want) << c.name;
  }
}

Buffer arrayWithKeys(int n, int badAt, std::string_view badKey) {
  Buffer arr;
  int32_t start = AppendArrayStart(arr);
  for (int i = 0; i < n; ++i) AppendInt32Element(arr, i == badAt ? std::string(badKey) : std::to_string(i), i);
  (void)AppendArrayEnd(arr, start);
  return arr;
}

// Array keys are checked against a running decimal count; its carries are where it could go wrong.
TEST(ElementCursorTest, ArrayKeysAcrossDecimalCarries) {
  const Buffer good = arrayWithKeys(1001, -1, "");
  EXPECT_TRUE(Array(good).Validate().ok());
  struct Case {
    int badAt;
    const char* key;
  };
  const Case cases[] = {{10, "01"},  {10, "9"},    {10, "100"},   {11, "10"},
                        {100, "10"}, {100, "010"}, {1000, "100"}, {1000, "0000"}};
  for (const Case& c : cases) {
    const Buffer bad = arrayWithKeys(1001, c.badAt, c.key);
    base::Status st = Array(bad).Validate();
    ASSERT_FALSE(st.ok()) << c.badAt << " " << c.key;
    EXPECT_EQ(st.error().Message(), "array key \"" + std::string(c.key) + "\" is out of order or invalid");
  }
}

}  // namespace
}  // namespace quarn::bsoncore

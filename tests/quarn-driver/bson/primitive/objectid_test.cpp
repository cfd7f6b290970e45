/*
 * Checks the twelve bytes of a generated identifier and its conversions to and from hex text and
 * JSON. The layout is four bytes of big-endian seconds, five bytes shared by the whole process and
 * a three-byte big-endian counter. Generation advances a process-wide counter, so tests compare
 * against a value read just before and expect no other generator to run in between. The decoding
 * tests also fix what the target holds after a failure, which differs between the text and JSON
 * paths.
 */
#include "quarn-driver/bson/primitive/objectid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quarn::bson::primitive {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Reads the counter from the last three bytes, most significant first: 01 02 03 gives 0x010203.
uint32_t counterOf(const ObjectID& id) {
  return static_cast<uint32_t>(id.bytes[9]) << 16 | static_cast<uint32_t>(id.bytes[10]) << 8 | id.bytes[11];
}

TEST(ObjectIDTest, GeneratorLayout) {
  auto t = system_clock::time_point(seconds(0x5F5E1000));
  // Must be read before the two identifiers are made, since each of them advances the counter by
  // one.
  uint32_t before = detail::CounterValue();
  ObjectID a = NewObjectIDFromTimestamp(t + std::chrono::milliseconds(999));
  ObjectID b = NewObjectIDFromTimestamp(t);
  // Seconds rounded down, big-endian.
  EXPECT_EQ(a.bytes[0], 0x5F);
  EXPECT_EQ(a.bytes[1], 0x5E);
  EXPECT_EQ(a.bytes[2], 0x10);
  EXPECT_EQ(a.bytes[3], 0x00);
  auto unique = detail::ProcessUnique();
  EXPECT_TRUE(std::equal(unique.begin(), unique.end(), a.bytes.begin() + 4));
  EXPECT_TRUE(std::equal(unique.begin(), unique.end(), b.bytes.begin() + 4));
  // The identifier carries the advanced counter; the next carries one more.
  EXPECT_EQ(counterOf(a), (before + 1) & 0xFFFFFF);
  // The counter has 24 bits, so the sum is masked: if it stood at 0xFFFFFF before, a carries 0 and
  // b carries 1.
  EXPECT_EQ(counterOf(b), (before + 2) & 0xFFFFFF);
  EXPECT_NE(a, b);
  // The 999 milliseconds given to a are gone, so both identifiers return the same whole second.
  EXPECT_EQ(a.Timestamp(), t);
  EXPECT_EQ(b.Timestamp(), t);
}

TEST(ObjectIDTest, OrderFollowsTimeThenCounter) {
  ObjectID early = NewObjectIDFromTimestamp(system_clock::time_point(seconds(1000)));
  ObjectID late = NewObjectIDFromTimestamp(system_clock::time_point(seconds(1001)));
  // 1000 is 0x3E8 and 1001 is 0x3E9, so the two already differ in byte 3, ahead of the process
  // bytes and the counter.
  EXPECT_LT(early, late);
  ObjectID x = NewObjectID();
  ObjectID y = NewObjectID();
  EXPECT_NE(x, y);
  EXPECT_FALSE(x.IsZero());
  EXPECT_TRUE(NilObjectID.IsZero());
}

TEST(ObjectIDTest, TimeBefore1970WrapsIntoTheFuture) {
  // The seconds are kept as 32 unsigned bits: -1 becomes 0xFFFFFFFF and is read back as
  // 4294967295.
  ObjectID id = NewObjectIDFromTimestamp(system_clock::time_point(seconds(-1)));
  EXPECT_EQ(id.bytes[0], 0xFF);
  EXPECT_EQ(id.bytes[3], 0xFF);
  EXPECT_EQ(id.Timestamp(), system_clock::time_point(seconds(4294967295LL)));
}

TEST(ObjectIDTest, HexAndString) {
  ObjectID id;
  for (int i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(id.Hex(), "a0a1a2a3a4a5a6a7a8a9aaab");
  EXPECT_EQ(id.String(), "ObjectID(\"a0a1a2a3a4a5a6a7a8a9aaab\")");
  EXPECT_EQ(id.MarshalText(), id.Hex());
  EXPECT_EQ(id.MarshalJSON(), "\"a0a1a2a3a4a5a6a7a8a9aaab\"");
}

TEST(ObjectIDTest, FromHex) {
  auto lower = ObjectIDFromHex("a0a1a2a3a4a5a6a7a8a9aaab");
  auto upper = ObjectIDFromHex("A0A1A2A3A4A5A6A7A8A9AAAB");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->bytes[11], 0xAB);

  // 23, 25 and 0 digits: a wrong length has its own error, the same for each of them.
  for (const char* bad : {"a0a1a2a3a4a5a6a7a8a9aaa", "a0a1a2a3a4a5a6a7a8a9aaabc", ""}) {
    auto r = ObjectIDFromHex(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), ErrInvalidHex());
    EXPECT_EQ(r.error().Message(), "the provided hex string is not a valid ObjectID");
  }
  // With the right length, a bad digit gives a different error that names the byte.
  auto g = ObjectIDFromHex("a0a1a2a3a4a5a6a7a8a9aaag");
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error(), ErrInvalidHex());
  EXPECT_NE(g.error().Message().find("'g'"), std::string::npos) << g.error().Message();
}

// Every byte value at the first, a middle and the last position: the hex digits of either case decode to their
// nibble, anything else is refused naming that byte, and the first bad byte is the one named.
TEST(ObjectIDTest, FromHexTakesExactlyTheHexDigitsAtEveryPosition) {
  // The counter is an int because an unsigned char would wrap to 0 after 255 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    const auto uc = static_cast<unsigned char>(c);
    int want = -1;
    if (uc >= '0' && uc <= '9') want = uc - '0';
    if (uc >= 'a' && uc <= 'f') want = uc - 'a' + 10;
    if (uc >= 'A' && uc <= 'F') want = uc - 'A' + 10;
    // An even position is the high half of a byte and an odd one the low half, so 0 tests a high
    // nibble and 11 and 23 test low ones.
    for (size_t pos : {size_t{0}, size_t{11}, size_t{23}}) {
      std::string text(24, '0');
      text[pos] = static_cast<char>(uc);
      auto r = ObjectIDFromHex(text);
      ASSERT_EQ(r.ok(), want >= 0) << c << " at " << pos;
      if (want >= 0) {
        // The other digits are 0, so the byte holds just the tested nibble: b at position 0 gives
        // 0xB0 in byte 0, and at position 11 gives 0x0B in byte 5.
        EXPECT_EQ(r->bytes[pos / 2], pos % 2 == 0 ? want << 4 : want) << c << " at " << pos;
      } else {
        EXPECT_EQ(r.error().Message(), detail::InvalidHexByteError(uc).Message()) << c << " at " << pos;
      }
    }
  }
  auto two = ObjectIDFromHex("00000000000000x0000000z0");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), detail::InvalidHexByteError('x').Message());
}

TEST(ObjectIDTest, UnmarshalTextLeavesTargetOnError) {
  ObjectID id = NewObjectID();
  ObjectID before = id;
  // Empty text is an error here, whereas UnmarshalJSON takes an empty string as the zero
  // identifier.
  EXPECT_FALSE(id.UnmarshalText("").ok());
  EXPECT_FALSE(id.UnmarshalText("zz").ok());
  EXPECT_EQ(id, before);
  ASSERT_TRUE(id.UnmarshalText("000000000000000000000001").ok());
  EXPECT_EQ(id.bytes[11], 1);
}

TEST(ObjectIDTest, UnmarshalJSON) {
  // Twelve distinct nonzero bytes, so that an untouched, a zeroed and a partly written target can
  // be told apart.
  const ObjectID start = *ObjectIDFromHex("0102030405060708090a0b0c");
  struct Case {
    const char* input;
    const char* error;  // nullptr: success
    const char* hex;    // expected result
  };
  // abcdefghijkl is not JSON, yet its length of twelve makes it the identifier itself, with a as
  // 0x61. The other inputs avoid that length, as they would otherwise be able to match the raw
  // form.
  const Case cases[] = {
      {"null", nullptr, "0102030405060708090a0b0c"},
      {"\"\"", nullptr, "000000000000000000000000"},
      {"{\"$oid\":\"\"}", nullptr, "000000000000000000000000"},
      {"\"a0a1a2a3a4a5a6a7a8a9aaab\"", nullptr, "a0a1a2a3a4a5a6a7a8a9aaab"},
      {"{\"$oid\":\"a0a1a2a3a4a5a6a7a8a9aaab\"}", nullptr, "a0a1a2a3a4a5a6a7a8a9aaab"},
      // Exactly twelve bytes are raw identifier bytes.
      {"abcdefghijkl", nullptr, "6162636465666768696a6b6c"},
      {"12", "not an extended JSON ObjectID", nullptr},
      {"{\"x\":1}", "not an extended JSON ObjectID", nullptr},
      {"{\"$oid\":5}", "not an extended JSON ObjectID", nullptr},
      {"\"a0a1a2a3a4a5a6a7a8a9aa\"", "cannot unmarshal into an ObjectID, the length must be 24 but it is 22", nullptr},
  };
  for (const Case& c : cases) {
    ObjectID id = start;
    base::Status st = id.UnmarshalJSON(c.input);
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.input;
      EXPECT_EQ(st.error().Message(), c.error) << c.input;
    } else {
      ASSERT_TRUE(st.ok()) << c.input << ": " << st.error().Message();
      EXPECT_EQ(id.Hex(), c.hex) << c.input;
    }
  }
  ObjectID id = start;
  EXPECT_FALSE(id.UnmarshalJSON("{not json").ok());
  EXPECT_EQ(id, start);
  // A bad digit stops decoding; the pairs before it stay written.
  ASSERT_FALSE(id.UnmarshalJSON("\"ffffzz000000000000000000\"").ok());
  // ffff fills bytes 0 and 1, then zz fails at byte 2, which still has the 0x03 from start.
  // Callers must not rely on the old value after this kind of error.
  EXPECT_EQ(id.bytes[0], 0xFF);
  EXPECT_EQ(id.bytes[1], 0xFF);
  EXPECT_EQ(id.bytes[2], 0x03);
}

}  // namespace
}  // namespace quarn::bson::primitive

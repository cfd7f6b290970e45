/*
 * Pins down how the free Read functions of bsoncore split a byte view into a decoded result and
 * the bytes left over. The first test runs malformed hex fixtures through the readers and expects
 * a failed read to leave the input whole. The second decodes well-formed bytes and checks the
 * values and, in many cases, the remainder. Results can be views into the Buffer they came from,
 * so each fixture sits in a named local that outlives its result.
 */
#include <gtest/gtest.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Hex;
using testing::HexOf;

// Every reader fails without reading past the view and hands back its input.
TEST(ReadTest, FailuresReturnTheInput) {
  struct Case {
    const char* name;
    const char* hex;
    std::function<std::pair<bool, ByteView>(ByteView)> read;
  };
  // The readers return different result structs. Reducing each to its ok flag and remainder gives
  // them one signature, so a single table can hold them.
  auto wrap = [](auto fn) {
    return [fn](ByteView b) {
      auto r = fn(b);
      return std::make_pair(r.ok, r.rem);
    };
  };
  // Lengths are little-endian, so "05000000 616200" declares 5 bytes where 3 follow. The rows near
  // int32 max guard the size sums: f0ffff7f is 2147483632, and adding the 4-byte length and
  // 12-byte object id gives 2147483648, one past the int32 range.
  const Case cases[] = {
      {"type of nothing", "", wrap([](ByteView b) { return ReadType(b); })},
      {"key without nul", "6162", wrap([](ByteView b) { return ReadKey(b); })},
      {"negative length", "ffffffff", wrap([](ByteView b) { return ReadLength(b); })},
      {"short length", "010000", wrap([](ByteView b) { return ReadLength(b); })},
      {"short double", "00000000000000", wrap([](ByteView b) { return ReadDouble(b); })},
      {"short int32", "000000", wrap([](ByteView b) { return ReadInt32(b); })},
      {"short objectid", "0102030405060708090a0b", wrap([](ByteView b) { return ReadObjectID(b); })},
      {"short decimal", "000000000000000000000000000000", wrap([](ByteView b) { return ReadDecimal128(b); })},
      {"empty boolean", "", wrap([](ByteView b) { return ReadBoolean(b); })},
      {"string length 0", "00000000 00", wrap([](ByteView b) { return ReadString(b); })},
      {"string past the end", "05000000 616200", wrap([](ByteView b) { return ReadString(b); })},
      {"string near int32 max", "ffffff7f 6100", wrap([](ByteView b) { return ReadString(b); })},
      {"document length 3", "03000000", wrap([](ByteView b) { return ReadDocument(b); })},
      {"document past the end", "06000000 00", wrap([](ByteView b) { return ReadDocument(b); })},
      {"binary without subtype", "00000000", wrap([](ByteView b) { return ReadBinary(b); })},
      {"binary past the end", "03000000 00 0102", wrap([](ByteView b) { return ReadBinary(b); })},
      {"old binary inner past the end", "08000000 02 05000000 01020304",
       wrap([](ByteView b) { return ReadBinary(b); })},
      {"old binary inner missing", "00000000 02", wrap([](ByteView b) { return ReadBinary(b); })},
      {"regex with one nul", "6100 69", wrap([](ByteView b) { return ReadRegex(b); })},
      {"dbpointer short oid", "02000000 6100 0102", wrap([](ByteView b) { return ReadDBPointer(b); })},
      {"code with scope total too big", "ff000000 02000000 6600 05000000 00",
       wrap([](ByteView b) { return ReadCodeWithScope(b); })},
      {"code with scope scope missing", "0c000000 02000000 6600 0400",
       wrap([](ByteView b) { return ReadCodeWithScope(b); })},
      {"element key without nul", "10 6162", wrap([](ByteView b) { return ReadElement(b); })},
      {"element of unknown type", "14 6100 01", wrap([](ByteView b) { return ReadElement(b); })},
      {"element of type 0", "00 6100", wrap([](ByteView b) { return ReadElement(b); })},
      {"element value too long", "10 6100 0100", wrap([](ByteView b) { return ReadElement(b); })},
      {"element string near int32 max", "02 6100 ffffff7f 00", wrap([](ByteView b) { return ReadElement(b); })},
      {"element binary near int32 max", "05 6100 fcffff7f 00", wrap([](ByteView b) { return ReadElement(b); })},
      {"element dbpointer near int32 max", "0c 6100 f0ffff7f 00", wrap([](ByteView b) { return ReadElement(b); })},
      {"element regex one nul", "0b 6100 6100", wrap([](ByteView b) { return ReadElement(b); })},
      {"value of type 0", "01", wrap([](ByteView b) { return ReadValue(b, Type(0)); })},
  };
  for (const Case& c : cases) {
    Buffer in = Hex(c.hex);
    auto [ok, rem] = c.read(in);
    EXPECT_FALSE(ok) << c.name;
    // Comparing the pointer as well as the size shows that the remainder is the original view,
    // neither advanced nor copied.
    EXPECT_EQ(rem.data(), ByteView(in).data()) << c.name;
    EXPECT_EQ(rem.size(), in.size()) << c.name;
  }
}

TEST(ReadTest, Successes) {
  // Subtype 2 nests a second length: the outer 7 covers a 4-byte inner length plus 3 payload
  // bytes. The payload therefore starts at offset 4 + 1 + 4 = 9.
  Buffer b = Hex("07000000 02 03000000 aabbcc ff");
  auto bin = ReadBinary(b);
  ASSERT_TRUE(bin.ok);
  EXPECT_EQ(bin.subtype, 2);
  EXPECT_EQ(HexOf(bin.bin), "aabbcc");
  EXPECT_EQ(HexOf(bin.rem), "ff");
  EXPECT_EQ(bin.bin.data(), b.data() + 9);  // a view, not a copy

  // The byte 02 is accepted instead of rejected, and reads as false.
  Buffer boolean = Hex("02");
  auto r = ReadBoolean(boolean);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.value);

  // A string's final byte is not tested.
  Buffer s = Hex("01000000 7a 99");
  // The length 1 counts just the terminator, so the text is empty. The 7a in the terminator's
  // place is consumed and 99 is left.
  auto str = ReadString(s);
  ASSERT_TRUE(str.ok);
  EXPECT_EQ(str.value, "");
  EXPECT_EQ(HexOf(str.rem), "99");

  // A length of 4 covers nothing but the length field itself and is still accepted, while 3 is
  // refused in the failure table.
  Buffer four = Hex("04000000 aa");
  auto doc = ReadDocument(four);
  ASSERT_TRUE(doc.ok);
  EXPECT_EQ(doc.value.size(), 4u);

  // The increment comes first on the wire, so 3 lands in i and 7 in t.
  Buffer ts = Hex("03000000 07000000");
  auto t = ReadTimestamp(ts);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.t, 7u);
  EXPECT_EQ(t.i, 3u);

  Buffer re = Hex("5e6100 6d6900 01");
  auto rx = ReadRegex(re);
  ASSERT_TRUE(rx.ok);
  EXPECT_EQ(rx.pattern, "^a");
  EXPECT_EQ(rx.options, "mi");
  EXPECT_EQ(rx.rem.size(), 1u);

  // The parts take 4 + 6 + 5 = 15 bytes while the total says 16. The remainder starts right after
  // the scope, so ee is handed back although the total covers it.
  Buffer cws = Hex("10000000 02000000 6600 05000000 00 ee");
  auto c = ReadCodeWithScope(cws);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.code, "f");
  EXPECT_EQ(c.scope.size(), 5u);
  EXPECT_EQ(HexOf(c.rem), "ee");

  // The low 8 bytes come first and hold the coefficient 5; the high 8 bytes hold the exponent,
  // here 10^0.
  Buffer dec = Hex("0500000000000000 0000000000004030");
  auto d = ReadDecimal128(dec);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.value.String(), "5");

  // One type byte, "key" with its nul and a 4-byte integer make 1 + 4 + 4 = 9 bytes.
  Buffer el = Hex("10 6b6579 00 2a000000 ff");
  auto e = ReadElement(el);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.value.size(), 9u);
  EXPECT_EQ(e.value.Key(), "key");
  EXPECT_EQ(e.value.Value().Int32(), 42);
  EXPECT_EQ(HexOf(e.rem), "ff");

  // A min key element has no value bytes: the type ff and the nul of an empty key make up its 2
  // bytes.
  Buffer ml = Hex("ff 00 ee");
  auto minKey = ReadElement(ml);
  ASSERT_TRUE(minKey.ok);
  EXPECT_EQ(minKey.value.size(), 2u);
}

}  // namespace
}  // namespace quarn::bsoncore

#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

// Each width and signedness, at values whose bytes are all different, so a swapped or dropped byte and a
// sign-extension fault all change the result.
TEST(BytesTest, LittleEndianRoundTripsAndByteOrder) {
  Buffer b;
  AppendLE<uint16_t>(b, 0x0102);
  AppendLE<int32_t>(b, -2);
  AppendLE<uint32_t>(b, 0x0A0B0C0D);
  AppendLE<int64_t>(b, std::numeric_limits<int64_t>::min() + 0x0102030405060708);
  EXPECT_EQ(b, (Buffer{0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                       0x02, 0x81}));
  EXPECT_EQ(LoadLE<uint16_t>(b.data()), 0x0102);
  EXPECT_EQ(LoadLE<int32_t>(b.data() + 2), -2);
  EXPECT_EQ(LoadLE<uint32_t>(b.data() + 2), 0xFFFFFFFEu);
  EXPECT_EQ(LoadLE<uint32_t>(b.data() + 6), 0x0A0B0C0Du);
  EXPECT_EQ(LoadLE<int64_t>(b.data() + 10), std::numeric_limits<int64_t>::min() + 0x0102030405060708);

  StoreLE<int32_t>(b.data() + 1, 0x11223344);
  EXPECT_EQ((Buffer(b.begin(), b.begin() + 6)), (Buffer{0x02, 0x44, 0x33, 0x22, 0x11, 0xFF}));
}

TEST(BytesTest, TextAndViewShareTheBytes) {
  std::string_view s("a\0b", 3);
  ByteView v = ViewOf(s);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(static_cast<const void*>(v.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(TextOf(v), s);
}

}  // namespace
}  // namespace base

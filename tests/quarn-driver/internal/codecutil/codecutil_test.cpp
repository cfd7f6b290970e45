/*
 * Checks that MarshalValue encodes a single value with the encoder its callback returns, and how a
 * nil value, a failing marshal hook and a failing callback are reported.
 */
#include "quarn-driver/internal/codecutil/codecutil.h"

#include <gtest/gtest.h>

namespace quarn::internal::codecutil {
namespace {

using bson::bsontype::Type;

base::Result<bson::Encoder> plain(bson::bsonrw::ValueWriter* vw) { return bson::Encoder(vw); }

struct NoHook {
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return base::NewError("refused"); }
};

TEST(MarshalValue, OneValueWithTheCallersEncoder) {
  auto v = MarshalValue(int64_t{9}, plain);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Type, Type::Int64);
  // The bytes are the bare little-endian int64, with no document length or key around them.
  EXPECT_EQ(std::vector<uint8_t>(v->Value.begin(), v->Value.end()), (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}));

  // The encoder's options apply: MinSize writes the same value as an int32.
  auto small = MarshalValue(int64_t{9}, [](bson::bsonrw::ValueWriter* vw) -> base::Result<bson::Encoder> {
    bson::Encoder enc(vw);
    enc.IntMinSize();
    return enc;
  });
  EXPECT_EQ(small->Type, Type::Int32);

  EXPECT_EQ(MarshalValue(bson::Any(), plain).error().Message(), "value is nil");
  auto failed = MarshalValue(NoHook{}, plain);
  ASSERT_FALSE(failed.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(failed.error().Message().rfind("cannot transform type ", 0), 0u);
  EXPECT_NE(base::As<MarshalError>(failed.error()), nullptr);
  auto refused = MarshalValue(int32_t{1}, [](bson::bsonrw::ValueWriter*) -> base::Result<bson::Encoder> {
    return base::NewError("no encoder today");
  });
  // A callback error comes back with its own text, without the "cannot transform type" prefix.
  EXPECT_EQ(refused.error().Message(), "no encoder today");
}

}  // namespace
}  // namespace quarn::internal::codecutil

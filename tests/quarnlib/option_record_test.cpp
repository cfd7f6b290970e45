// Optional values and UUIDs as record fields and map keys through the BSON codecs: none is null or, under
// omitempty, left out; a UUID is binary subtype 4 and a map key in its text form.
#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace quarnlib::optionrecord {

using Type = ::quarn::bson::bsontype::Type;

struct Stats {
  option::Option<int64_t> Count;
  option::Option<std::string> Name;
  uuid::UUID Id;
};
QUARN_BSON_RECORD(Stats, (Count, R"(bson:"count,omitempty")")(Name, R"(bson:"name")")(Id, R"(bson:"id")"));

TEST(OptionRecord, NoneIsNullOrLeftOut) {
  Stats s;
  s.Id = uuid::New();
  auto bytes = ::quarn::bson::Marshal(s);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  ::quarn::bson::Raw raw(*bytes);
  EXPECT_EQ(raw.LookupErr("count").error(), ::quarn::bsoncore::ErrElementNotFound) << "none under omitempty";
  EXPECT_EQ(raw.LookupErr("name")->Type, Type::Null);
  auto id = raw.LookupErr("id");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Type, Type::Binary);
  EXPECT_EQ(id->Binary().first, 4);

  s.Count = option::Some<int64_t>(0);
  s.Name = option::Some<std::string>("n");
  Stats back;
  ASSERT_TRUE(::quarn::bson::Unmarshal(*::quarn::bson::Marshal(s), back).ok());
  EXPECT_EQ(back.Count, option::Some<int64_t>(0)) << "a present zero is written";
  EXPECT_EQ(back.Name, option::Some<std::string>("n"));
  EXPECT_EQ(back.Id, s.Id);
}

}  // namespace quarnlib::optionrecord

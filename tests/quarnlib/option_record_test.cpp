// Optional values and UUIDs as record fields and map keys through the BSON codecs: none is null or, under
// omitempty, left out; a UUID is binary subtype 4 and a map key in its text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_EQ(raw.LookupErr("count").error(), ::quarn::bsoncore::ErrElementNotFound()) << "none under omitempty";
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

struct Window {
  std::string Label;
  std::vector<int32_t> Sizes;
  friend bool operator==(const Window&, const Window&) = default;
};
QUARN_BSON_RECORD(Window, (Label, R"(bson:"label")")(Sizes, R"(bson:"sizes")"));

// A present value is written exactly as the value alone would be, whatever its kind, and reads back equal.
template <typename T>
void expectSameAsValue(const std::string& name, const T& v, Type want) {
  auto plain = ::quarn::bson::MarshalValue(v);
  ASSERT_TRUE(plain.ok()) << name;
  auto got = option::Some(v).MarshalBSONValue();
  ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
  EXPECT_EQ(got->type, want) << name;
  EXPECT_EQ(got->type, plain->type) << name;
  EXPECT_EQ(got->data, plain->data) << name;
  option::Option<T> back;
  base::Status s = back.UnmarshalBSONValue(got->type, got->data);
  ASSERT_TRUE(s.ok()) << name << ": " << s.error().Message();
  EXPECT_TRUE(back.MustGet() == v) << name;
}

TEST(OptionRecord, AnyEncodableValue) {
  expectSameAsValue("double", 2.5, Type::Double);
  expectSameAsValue("timestamp", ::quarn::bson::primitive::Timestamp{7, 3}, Type::Timestamp);
  expectSameAsValue("list of texts", std::vector<std::string>{"a", "b"}, Type::Array);
  expectSameAsValue("record", Window{"w", {1, 2}}, Type::EmbeddedDocument);
  expectSameAsValue("optional in a list", std::vector<option::Option<int64_t>>{option::Some<int64_t>(1), {}},
                    Type::Array);
}

}  // namespace quarnlib::optionrecord

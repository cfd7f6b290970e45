/*
 * Checks how an optional value is built, read, refused, copied and carried through BSON and JSON.
 * The tests go from the plain accessors and the nil checks at construction to the byte form of
 * single values, then to whole records, and end with the JSON form. Decoding is done in place, on
 * options that often hold something already, so one object can show both that null clears it and
 * that a failed decode leaves the old value alone. Two small local types with an IsNil method
 * serve as values that can be empty inside.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarn-driver/bson/marshal.h"
#include "quarnlib/option/option.h"
#include "quarnlib/option/option_json.h"
#include "quarnlib/uuid/uuid.h"

namespace quarnlib::option {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Type = ::quarn::bson::bsontype::Type;

// Runs fn and returns the text of the ProgrammingError it throws. An exception of another type
// passes through and fails the calling test. If nothing is thrown, the fixed text at the end
// matches none of the expected prefixes, so a missing abort shows up as a readable mismatch.
template <typename Fn>
std::string abortText(Fn&& fn) {
  try {
    fn();
  } catch (const base::ProgrammingError& e) {
    return e.what();
  }
  return "<no abort>";
}

// A type-erased holder that can carry nothing, like the program's any-value slots.
struct Holder {
  std::shared_ptr<int> p;
  // Some refuses a Holder for which this is true and accepts one with a pointer inside; AbortTexts
  // checks both.
  bool IsNil() const { return p == nullptr; }
};

TEST(Option, NoneDefaults) {
  Option<int32_t> none;
  EXPECT_TRUE(none.IsNone());
  EXPECT_TRUE(none.IsZero());
  EXPECT_FALSE(none.IsSome());
  // The flag is what tells none from a stored 0, since the value half is 0 in both cases.
  EXPECT_EQ(none.Get(), (std::pair<int32_t, bool>(0, false)));
  EXPECT_EQ(none.OrZero(), 0);
  EXPECT_EQ(none.OrElse(7), 7);
  EXPECT_EQ(none.ToPointer(), nullptr);
  EXPECT_EQ(*MarshalJSON(none), "null");
  auto bson = none.MarshalBSONValue();
  ASSERT_TRUE(bson.ok());
  EXPECT_EQ(bson->type, Type::Null);
  // BSON null has no payload; the type alone carries it.
  EXPECT_TRUE(bson->data.empty());
  EXPECT_EQ(None<int32_t>(), none);
}

TEST(Option, PresentZeroIsNotZero) {
  // IsZero asks whether a value is held, not whether the held value is zero or empty. RecordFields
  // relies on the same distinction when an empty text must survive omitempty.
  EXPECT_FALSE(Some(int32_t{0}).IsZero());
  EXPECT_FALSE(Some(std::string()).IsZero());
  EXPECT_FALSE(Some(std::vector<int>{}).IsZero());
  // An empty list is written in its own form, not as null.
  EXPECT_EQ(*MarshalJSON(Some(std::vector<int>{})), "[]");
  EXPECT_EQ(*MarshalJSON(Some(std::string())), "\"\"");
}

TEST(Option, AbortTexts) {
  // The type name sits in the middle of the message and std::string can be spelled in longer ways,
  // so only stable parts of it are matched.
  EXPECT_THAT(abortText([] { Option<std::string>().MustGet(); }),
              AllOf(StartsWith("MustGet() called on empty "), HasSubstr("Option<"), HasSubstr("string")));
  EXPECT_THAT(abortText([] { Some<int*>(nullptr); }),
              AllOf(StartsWith("Option forbids nil value ("), HasSubstr("int*"), ::testing::EndsWith(").")));
  EXPECT_THAT(abortText([] { Some(std::shared_ptr<int>()); }), StartsWith("Option forbids nil value ("));
  EXPECT_THAT(abortText([] { Some(std::function<void()>()); }), StartsWith("Option forbids nil value ("));
  EXPECT_THAT(abortText([] { Some(Holder{}); }), StartsWith("Option forbids nil value ("));
  const std::shared_ptr<int> nothing;
  // The pointer given here is not null; the shared_ptr it points to is. A null pointer is a
  // different case and simply gives none, as the next test shows.
  EXPECT_THAT(abortText([&] { FromPointer(&nothing); }),
              AllOf(StartsWith("Given pointer ("), HasSubstr("shared_ptr"), HasSubstr("*"),
                    ::testing::EndsWith(") refers to nil, which is forbidden.")));
  // Values that are present are accepted.
  EXPECT_TRUE(Some(std::make_shared<int>(1)).IsSome());
  EXPECT_TRUE(Some(Holder{std::make_shared<int>(1)}).IsSome());
}

TEST(Option, CopiesAreIndependentOfTheSource) {
  std::string text = "a";
  // FromPointer copies what the pointer refers to, so the later write to text does not reach the
  // option.
  Option<std::string> o = FromPointer(&text);
  text = "b";
  EXPECT_EQ(o.MustGet(), "a");
  EXPECT_TRUE(FromPointer<std::string>(nullptr).IsNone());

  // The returned object is a separate copy owned by the caller, so writing through it must change
  // neither the option nor a copy made from it afterwards.
  std::unique_ptr<std::string> p = o.ToPointer();
  *p = "changed";
  Option<std::string> copy = o;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  EXPECT_EQ(o.MustGet(), "a");
  EXPECT_EQ(copy.MustGet(), "a");
}

TEST(Option, BSONRoundTrips) {
  struct Case {
    std::string name;
    // A function per row lets options of different value types share one table.
    std::function<base::Result<::quarn::bson::MarshaledValue>()> marshal;
    Type type;
    std::vector<uint8_t> bytes;
  };
  // Numbers are little-endian: 5 as int32 is 5, 0, 0, 0, and -1 as int64 is eight 0xff bytes. The
  // length before a string counts its closing zero, so "ab" starts with 3. A UUID is the length
  // 16, the subtype 4 and then its sixteen bytes.
  const std::vector<Case> cases = {
      {"int32", [] { return Some(int32_t{5}).MarshalBSONValue(); }, Type::Int32, {5, 0, 0, 0}},
      {"int64", [] { return Some(int64_t{-1}).MarshalBSONValue(); }, Type::Int64, std::vector<uint8_t>(8, 0xff)},
      {"bool", [] { return Some(true).MarshalBSONValue(); }, Type::Boolean, {1}},
      {"string", [] { return Some(std::string("ab")).MarshalBSONValue(); }, Type::String, {3, 0, 0, 0, 'a', 'b', 0}},
      {"uuid hook",
       [] {
         uuid::UUID u;
         // Only the last byte is set, so a reversed or shifted copy would not end in 9.
         u.bytes[15] = 9;
         return Some(u).MarshalBSONValue();
       },
       Type::Binary,
       {16, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {"none", [] { return None<int64_t>().MarshalBSONValue(); }, Type::Null, {}},
  };
  for (const Case& c : cases) {
    auto got = c.marshal();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->type, c.type) << c.name;
    EXPECT_EQ(got->data, c.bytes) << c.name;
  }

  Option<int64_t> n;
  ASSERT_TRUE(n.UnmarshalBSONValue(Type::Int64, std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}).ok());
  EXPECT_EQ(n.MustGet(), 7);
  // The server may send a whole number in the narrower width.
  ASSERT_TRUE(n.UnmarshalBSONValue(Type::Int32, std::vector<uint8_t>{9, 0, 0, 0}).ok());
  EXPECT_EQ(n.MustGet(), 9);

  Option<uuid::UUID> u;
  // Index 4 is the UUID row; a row inserted before it would change what is decoded here.
  auto enc = cases[4].marshal();
  ASSERT_TRUE(u.UnmarshalBSONValue(enc->type, enc->data).ok());
  EXPECT_EQ(u.MustGet().bytes[15], 9);
}

struct WithOptions {
  Option<std::string> Plain;
  Option<std::string> Omitted;
  Option<uuid::UUID> ID;
};
QUARN_BSON_RECORD(WithOptions,
                  (Plain, R"(bson:"plain")")(Omitted, R"(bson:"omitted,omitempty")")(ID, R"(bson:"id,omitempty")"));

TEST(Option, RecordFields) {
  // None without omitempty is an explicit null; with omitempty the field is left out.
  auto doc = ::quarn::bson::Marshal(WithOptions{});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // The none under id is left out as well, which leaves plain as the only key.
  EXPECT_EQ(::quarn::bsoncore::Document(*doc).String(), R"({"plain": null})");

  uuid::UUID id;
  id.bytes[0] = 1;
  // Omitted holds an empty text that is present, so it is written in spite of omitempty.
  WithOptions full{Some(std::string("a")), Some(std::string()), Some(id)};
  doc = ::quarn::bson::Marshal(full);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(::quarn::bsoncore::Document(*doc).String(),
            R"({"plain": "a","omitted": "","id": {"$binary":{"base64":"AQAAAAAAAAAAAAAAAAAAAA==","subType":"04"}}})");

  // The old texts make it visible that decoding overwrites a held value, even with an empty one.
  WithOptions back{Some(std::string("old")), Some(std::string("old")), None<uuid::UUID>()};
  ASSERT_TRUE(::quarn::bson::Unmarshal(*doc, back).ok());
  EXPECT_EQ(back.Plain.MustGet(), "a");
  EXPECT_EQ(back.Omitted.MustGet(), "");
  EXPECT_EQ(back.ID.MustGet(), id);

  // This document has only the key plain, as null, so Plain is the one field whose clearing can be
  // checked.
  auto nulls = ::quarn::bson::Marshal(WithOptions{});
  ASSERT_TRUE(::quarn::bson::Unmarshal(*nulls, back).ok());
  EXPECT_TRUE(back.Plain.IsNone());
}

TEST(Option, BSONNullClearsAndFailureKeepsTheValue) {
  Option<std::string> o = Some(std::string("kept"));
  base::Status bad = o.UnmarshalBSONValue(Type::Int32, std::vector<uint8_t>{1, 0, 0, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to unmarshal "));
  EXPECT_THAT(bad.error().Message(), HasSubstr("Option<"));
  EXPECT_EQ(o.MustGet(), "kept");

  // Truncated bytes are refused, never read past.
  bad = o.UnmarshalBSONValue(Type::String, std::vector<uint8_t>{9, 0, 0, 0, 'a'});
  // The length prefix claims 9 bytes while a single one follows it.
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(o.MustGet(), "kept");

  // A hook's own error is wrapped and stays reachable.
  Option<uuid::UUID> u = Some(uuid::UUID{});
  // These bytes are a well-formed empty string, so the failure comes from the UUID's own type
  // check and not from broken input.
  bad = u.UnmarshalBSONValue(Type::String, std::vector<uint8_t>{1, 0, 0, 0, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot decoded BSON value of type string as a UUID"));
  EXPECT_EQ(bad.error().Unwrap().size(), 1u);

  ASSERT_TRUE(o.UnmarshalBSONValue(Type::Null, {}).ok());
  EXPECT_TRUE(o.IsNone());
}

// A value whose decoder can produce nothing: the option refuses to hold it.
struct NilDecoding {
  std::shared_ptr<int> p;
  bool IsNil() const { return p == nullptr; }
  // Reports success without touching p, so IsNil is still true after the decode.
  base::Status UnmarshalBSONValue(Type, std::span<const uint8_t>) { return nullptr; }
};

TEST(Option, BSONDecodedNilIsRefused) {
  Option<NilDecoding> o;
  // The value's decoder succeeds; the refusal comes from the option, which looks at the result
  // before keeping it.
  base::Status s = o.UnmarshalBSONValue(Type::Int32, std::vector<uint8_t>{0, 0, 0, 0});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), AllOf(StartsWith("refuse to unmarshal nil "), ::testing::EndsWith(" value")));
  EXPECT_TRUE(o.IsNone());
}

TEST(Option, JSONForms) {
  EXPECT_EQ(*MarshalJSON(Some(int64_t{42})), "42");
  EXPECT_EQ(*MarshalJSON(Some(std::string("a\"b"))), "\"a\\\"b\"");
  uuid::UUID id;
  id.bytes[0] = 0xab;
  EXPECT_EQ(*MarshalJSON(Some(id)), "\"ab000000-0000-0000-0000-000000000000\"");
  // The writer refuses a text that is not UTF-8; the error comes back instead of a broken document.
  EXPECT_FALSE(MarshalJSON(Some(std::string("\xff"))).ok());

  Option<int64_t> n = Some(int64_t{1});
  ASSERT_TRUE(UnmarshalJSON(n, "12").ok());
  EXPECT_EQ(n.MustGet(), 12);
  // Well-formed JSON of the wrong type fails here, and malformed JSON on the next line.
  EXPECT_FALSE(UnmarshalJSON(n, "\"x\"").ok());
  EXPECT_FALSE(UnmarshalJSON(n, "{").ok());
  EXPECT_EQ(n.MustGet(), 12);  // kept after each failure
  // Only the exact four bytes mean none.
  EXPECT_FALSE(UnmarshalJSON(n, " null").ok());
  EXPECT_EQ(n.MustGet(), 12);
  ASSERT_TRUE(UnmarshalJSON(n, "null").ok());
  EXPECT_TRUE(n.IsNone());

  Option<uuid::UUID> u;
  // Upper-case hex digits are read too, although the writer produces lower case.
  ASSERT_TRUE(UnmarshalJSON(u, "\"AB000000-0000-0000-0000-000000000000\"").ok());
  EXPECT_EQ(u.MustGet(), id);
}

TEST(Option, JSONInsideRecords) {
  // Here options go in and out through nlohmann's own conversions instead of direct calls to
  // MarshalJSON and UnmarshalJSON.
  nlohmann::json j = {{"a", Some(std::string("x"))}, {"b", None<std::string>()}};
  EXPECT_EQ(j.dump(), R"({"a":"x","b":null})");
  auto back = nlohmann::json::parse(R"({"a":"y","b":null})");
  auto a = back["a"].get<Option<std::string>>();
  auto b = back["b"].get<Option<std::string>>();
  EXPECT_EQ(a.MustGet(), "y");
  EXPECT_TRUE(b.IsNone());
}

}  // namespace
}  // namespace quarnlib::option

/*
 * Checks the helpers that look into, compare, edit and rewrite BSON documents, some working on
 * decoded documents and others on raw bytes or JSON text. Lookups are judged by the value reached
 * and by how a failure is reported, with exact messages where callers would see them. Each pair of
 * documents goes through both equality functions, because the two can disagree in either
 * direction. The later tests cover the ranking of BSON types, the rewriting of binary UUIDs in
 * extended JSON, and the shortening of long JSON text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarnlib/qbson/qbson.h"
#include "quarnlib/truncate/truncate.h"

namespace quarnlib::qbson {
namespace {

using ::quarn::bson::primitive::E;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A path step is a text for a key in a document or an int64 for a position in an array. The
// target's type decides what may be returned, since the value found is not converted to fit it.
TEST(QBSON, DLookup) {
  const D doc{{"a", D{{"b", "x"}}}, {"arr", A{D{{"x", 1}}, D{{"y", 2}}}}, {"n", Any()}};
  std::string text;
  ASSERT_TRUE(DLookup(doc, &text, {std::string("a"), std::string("b")}).ok());
  EXPECT_EQ(text, "x");
  D sub;
  // Positions count from zero, so 1 reaches the second element.
  ASSERT_TRUE(DLookup(doc, &sub, {std::string("arr"), int64_t{1}}).ok());
  EXPECT_EQ(sub, (D{{"y", 2}}));
  // An empty path yields the whole document.
  ASSERT_TRUE(DLookup(doc, &sub, {}).ok());
  EXPECT_EQ(sub, doc);

  struct Case {
    std::string name;
    Path path;
    std::string message;
  };
  // A step that leads nowhere gives the "does not exist" message with the full path, and that
  // includes a number used on a document. A text step on an array and a step into something that
  // is no container get their own messages, which name the offending key or type.
  const std::vector<Case> errors = {
      {"missing key",
       {std::string("a"), std::string("c")},
       "the requested key path does not exist in the given document - path = [a, c]"},
      {"index past the end",
       {std::string("arr"), int64_t{2}},
       "the requested key path does not exist in the given document - path = [arr, 2]"},
      {"negative index",
       {std::string("arr"), int64_t{-1}},
       "the requested key path does not exist in the given document - path = [arr, -1]"},
      {"text as index", {std::string("arr"), std::string("1")}, "Can\u2019t cast key (\"1\") to int"},
      {"number as key", {int64_t{0}}, "the requested key path does not exist in the given document - path = [0]"},
      {"into a text", {std::string("a"), std::string("b"), std::string("c")}, "Can\u2019t look up in string"},
      {"into null", {std::string("n"), std::string("c")}, "Can\u2019t look up in nil"},
      {"wrong type",
       {std::string("a")},
       "the value for the requested path cannot be cast from a \"primitive.D\" to \"string\" - path = [a], "
       "value = [{b x}]"},
  };
  for (const Case& c : errors) {
    base::Status s = DLookup(doc, &text, c.path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
  }
  base::Status s = DLookup(doc, &text, {std::string("a")});
  // The error can be recovered by type, so a caller can tell a wrong type from a missing path
  // without comparing texts.
  const auto* cast = base::As<CannotTypeCastError>(s.error());
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->actualType(), "primitive.D");
  EXPECT_EQ(cast->wantedType(), "string");
  EXPECT_NE(base::As<KeyPathNotFoundError>(DLookup(doc, &text, {std::string("z")}).error()), nullptr);
  // No conversion: a 32-bit number is not looked up as text, an empty path is not text.
  EXPECT_FALSE(DLookup(D{{"k", int32_t{1}}}, &text, {std::string("k")}).ok());
  // The empty path finds the document itself, and that is no string.
  EXPECT_FALSE(DLookup(doc, &text, {}).ok());
}

TEST(QBSON, RawLookup) {
  auto bytes = ::quarn::bson::Marshal(D{{"a", D{{"b", "x"}}}, {"n", int32_t{5}}});
  ASSERT_TRUE(bytes.ok());
  ::quarn::bson::Raw raw(*bytes);
  ::quarn::bson::RawValue v;
  // The flag and the error are separate answers. An absent key is not found and no error; a value
  // that does not fit the target is found with an error; a document that cannot be walked is not
  // found with an error.
  RawLookupResult r = RawLookup(raw, &v, {"a", "b"});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.err, nullptr);
  // String gives extended JSON, so the quotes belong to the text.
  EXPECT_EQ(v.String(), "\"x\"");

  r = RawLookup(raw, &v, {"a", "missing"});
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.err, nullptr);

  D d;
  r = RawLookup(raw, &d, {"n"});  // found, but a number is no document
  EXPECT_TRUE(r.found);
  EXPECT_NE(r.err, nullptr);
  r = RawLookup(raw, &d, {"a"});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(d, (D{{"b", "x"}}));

  r = RawLookup(raw, &v, {"n", "x"});  // descending into a number
  EXPECT_FALSE(r.found);
  ASSERT_NE(r.err, nullptr);
  // The path is printed without commas here, unlike in the messages of DLookup.
  EXPECT_THAT(r.err.Message(), StartsWith("Failed to look up [n x] in BSON doc: "));
  // Three bytes are too few even for the four-byte length that opens a BSON document.
  r = RawLookup(::quarn::bson::Raw(std::vector<uint8_t>{9, 0, 0}), &v, {"a"});  // malformed
  EXPECT_FALSE(r.found);
  EXPECT_NE(r.err, nullptr);
}

TEST(QBSON, RemoveKeysFromD) {
  const std::set<std::string, std::less<>> keys{"temp", "autoIndexId"};
  struct Case {
    D in, want;
  };
  // The keys that stay keep their order and values. The third row has temp twice, and both entries
  // must go, which leaves an empty document.
  const std::vector<Case> cases = {
      {D{{"create", "c"}, {"temp", true}, {"size", 5}}, D{{"create", "c"}, {"size", 5}}},
      {D{{"create", "c"}}, D{{"create", "c"}}},
      {D{{"autoIndexId", false}, {"temp", true}, {"temp", 1}}, D{}},
      {D{}, D{}},
  };
  for (const Case& c : cases) {
    // The keys are removed in place, so each row works on its own copy.
    D doc = c.in;
    RemoveKeysFromD(keys, &doc);
    EXPECT_EQ(doc, c.want);
  }
  // A null document is accepted; returning normally is the whole check.
  RemoveKeysFromD(keys, nullptr);
}

TEST(QBSON, EqualityTests) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    D a, b;
    bool ignoringOrder, includingOrder;
  };
  // Neither comparison implies the other. An int32 1 and an int64 1 are equal only when order
  // counts, and so is NaN with itself. Reordered keys are equal only when order is ignored, and so
  // is {a:1, a:2} with {a:2}, because the last value wins. Both refuse reordered arrays and an
  // int32 against a double.
  const std::vector<Case> cases = {
      {"same order", D{{"a", 1}, {"b", 2}}, D{{"a", 1}, {"b", 2}}, true, true},
      {"top order", D{{"a", 1}, {"b", 2}}, D{{"b", 2}, {"a", 1}}, true, false},
      {"nested order", D{{"a", D{{"x", 1}, {"y", 2}}}}, D{{"a", D{{"y", 2}, {"x", 1}}}}, true, false},
      {"array order", D{{"a", A{1, 2}}}, D{{"a", A{2, 1}}}, false, false},
      {"int32 and int64", D{{"a", int32_t{1}}}, D{{"a", int64_t{1}}}, false, true},
      {"int32 and double", D{{"a", int32_t{1}}}, D{{"a", 1.0}}, false, false},
      {"NaN", D{{"a", nan}}, D{{"a", nan}}, false, true},
      {"missing key", D{{"a", 1}}, D{{"a", 1}, {"b", 1}}, false, false},
      {"repeated key, last wins", D{{"a", 1}, {"a", 2}}, D{{"a", 2}}, true, false},
  };
  for (const Case& c : cases) {
    base::Result<bool> ignoring = BSONIsEqualIgnoringOrder(c.a, c.b);
    ASSERT_TRUE(ignoring.ok()) << c.name << ": " << ignoring.error().Message();
    EXPECT_EQ(*ignoring, c.ignoringOrder) << c.name;
    base::Result<bool> including = BSONIsEqualIncludingOrder(c.a, c.b);
    ASSERT_TRUE(including.ok()) << c.name << ": " << including.error().Message();
    EXPECT_EQ(*including, c.includingOrder) << c.name;
  }
  auto m = BSONToMap(D{{"a", D{{"x", 1}}}});
  ASSERT_TRUE(m.ok());
  EXPECT_NE(m->at("a").Get<M>(), nullptr);  // embedded documents become maps too
}

TEST(QBSON, ConvertToRawValue) {
  auto v = ConvertToRawValue(int64_t{7});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Type, Type::Int64);
  // Canonical extended JSON names the width, so this text also proves that the number stayed an
  // int64.
  EXPECT_EQ(v->String(), R"({"$numberLong":"7"})");
  v = ConvertToRawValue(D{{"a", "b"}});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Type, Type::EmbeddedDocument);
}

TEST(QBSON, TypeRanks) {
  struct Case {
    Type lower, upper;
    bool want;
  };
  // The answer is true when the range of ranks, both ends included, touches 15 (strings and
  // symbols) or 20 (embedded documents). Int32 to String covers 10 to 15 and does; Null to Int64
  // covers 5 to 10 and stops short; Array to Binary starts at 25, past both.
  const std::vector<Case> cases = {
      {Type::Int32, Type::String, true},
      {Type::Double, Type::Double, false},
      {Type::EmbeddedDocument, Type::Array, true},
      {Type::Array, Type::Binary, false},
      {Type::MinKey, Type::MaxKey, true},
      {Type::String, Type::String, true},
      {Type::Symbol, Type::EmbeddedDocument, true},
      {Type::Null, Type::Int64, false},
      {Type::Undefined, Type::Symbol, true},
      {Type::EmbeddedDocument, Type::MaxKey, true},
      {Type::Timestamp, Type::Regex, false},
  };
  for (const Case& c : cases) {
    base::Result<bool> got = CanContainBSONStringOrSymbolOrEmbeddedDocument(c.lower, c.upper);
    ASSERT_TRUE(got.ok()) << static_cast<int>(c.lower) << " " << static_cast<int>(c.upper);
    EXPECT_EQ(*got, c.want) << static_cast<int>(c.lower) << " " << static_cast<int>(c.upper);
  }
  // The whole rank table.
  const std::vector<std::pair<Type, int>> ranks = {
      {Type::MinKey, 0},      {Type::Undefined, 0},
      {Type::Null, 5},        {Type::Double, 10},
      {Type::Int32, 10},      {Type::Int64, 10},
      {Type::Decimal128, 10}, {Type::String, 15},
      {Type::Symbol, 15},     {Type::EmbeddedDocument, 20},
      {Type::Array, 25},      {Type::Binary, 30},
      {Type::ObjectID, 35},   {Type::Boolean, 40},
      {Type::DateTime, 45},   {Type::Timestamp, 47},
      {Type::Regex, 50},      {Type::DBPointer, 55},
      {Type::JavaScript, 60}, {Type::CodeWithScope, 65},
      {Type::MaxKey, 255},
  };
  // Types of equal rank are interchangeable as bounds, such as the four number types at 10.
  for (auto [t, rank] : ranks) EXPECT_EQ(*CanonicalizeType(t), rank) << static_cast<int>(t);

  // The bounds must come in rank order; String has 15 and Null has 5, so this pair is refused
  // instead of being swapped.
  auto bad = CanContainBSONStringOrSymbolOrEmbeddedDocument(Type::String, Type::Null);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "cannot check for BSON string between BSON types if the first BSON type (string) is larger than the "
            "second BSON type (null)");
  // Both types are unknown here, and the error names the first.
  bad = CanContainBSONStringOrSymbolOrEmbeddedDocument(Type(0), Type(0x42));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot canonicalize unknown BSON type invalid (byte value = 0)");
  bad = CanContainBSONStringOrSymbolOrEmbeddedDocument(Type::String, Type(0x42));
  // The byte is printed in decimal, so 0x42 appears as 66.
  EXPECT_EQ(bad.error().Message(), "cannot canonicalize unknown BSON type invalid (byte value = 66)");
}

TEST(QBSON, FixUUIDsInExtJSON) {
  // 16 bytes 00..0f.
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string want = R"({"$uuid":"00010203-0405-0607-0809-0a0b0c0d0e0f"})";
  struct Case {
    std::string name, in, out;
    std::string err;  // a part of the error text; empty for none
  };
  // A match needs subtype 04 with base64 written before subType; anything else passes through
  // unchanged. White space inside the matched object disappears with it, while white space around
  // it stays. An object that matches but holds no valid UUID is cut out, so x{...}y becomes xy and
  // an error is returned beside the text.
  const std::vector<Case> cases = {
      {"canonical", R"({"a":{"$binary":{"base64":")" + b64 + R"(","subType":"04"}}})", "{\"a\":" + want + "}", ""},
      {"spaced", "{\"a\": { \"$binary\" :\n{ \"base64\":\t\"" + b64 + "\" , \"subType\" : \"04\" } } }",
       "{\"a\": " + want + " }", ""},
      {"two",
       R"([{"$binary":{"base64":")" + b64 + R"(","subType":"04"}},{"$binary":{"base64":")" + b64 +
           R"(","subType":"04"}}])",
       "[" + want + "," + want + "]", ""},
      {"subtype 03 stays", R"({"$binary":{"base64":")" + b64 + R"(","subType":"03"}})",
       R"({"$binary":{"base64":")" + b64 + R"(","subType":"03"}})", ""},
      {"keys in other order stay", R"({"$binary":{"subType":"04","base64":")" + b64 + R"("}})",
       R"({"$binary":{"subType":"04","base64":")" + b64 + R"("}})", ""},
      {"eight bytes", R"(x{"$binary":{"base64":"AAECAwQFBgc=","subType":"04"}}y)", "xy",
       "failed to replace base64 UUID ({\"$binary\":{\"base64\":\"AAECAwQFBgc=\",\"subType\":\"04\"}}): failed to "
       "parse base64 (AAECAwQFBgc=) as UUID: invalid UUID (got 8 bytes)"},
      {"bad base64", R"({"$binary":{"base64":"!!","subType":"04"}})", "", "failed to decode base64 (!!): "},
      {"no binary", "plain text", "plain text", ""},
  };
  for (const Case& c : cases) {
    // Both results count: the text is checked even for the rows that fail.
    auto [out, err] = FixUUIDsInExtJSON(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    // An empty text has to be handled apart, because HasSubstr matches it in every message.
    if (c.err.empty()) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << err.Message();
    } else {
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_THAT(err.Message(), HasSubstr(c.err)) << c.name;
    }
  }
  // With two failing matches the second one's error is returned.
  auto [out, err] =
      FixUUIDsInExtJSON(R"({"$binary":{"base64":"AA==","subType":"04"}} {"$binary":{"base64":"AAE=","subType":"04"}})");
  // Both matches are cut out and only the space between them is left. They decode to one byte and
  // two bytes, so "got 2 bytes" identifies the second.
  EXPECT_EQ(out, " ");
  EXPECT_THAT(err.Message(), HasSubstr("(got 2 bytes)"));
}

TEST(QBSON, ShortRawJSON) {
  std::string fits(truncate::TruncateThreshold, 'a');
  // A text of exactly the threshold is still returned as it is, without the wrapper object.
  EXPECT_EQ(*ShortRawJSON(fits), fits);
  std::string longer = "<&>\"" + std::string(truncate::TruncateThreshold - 4, 'b') + "c";
  EXPECT_EQ(*ShortRawJSON(longer),
            R"({"truncated":"\u003c\u0026\u003e\")" + std::string(truncate::TruncateThreshold - 4, 'b') + R"(..."})");
  // A character split by the cut is replaced, never written broken.
  std::string split = std::string(truncate::TruncateThreshold - 1, 'a') + "\xc3\xa9";
  // The cut keeps only the first byte of the two-byte character, and U+FFFD (ef bf bd) takes its
  // place.
  EXPECT_EQ(*ShortRawJSON(split),
            "{\"truncated\":\"" + std::string(truncate::TruncateThreshold - 1, 'a') + "\xef\xbf\xbd...\"}");

  auto bytes = ::quarn::bson::Marshal(D{{"a", 1}});
  ::quarn::bson::Raw raw(*bytes);
  // The document is far below the threshold, so the short form and the full form are the same
  // text.
  EXPECT_EQ(*BSONToShortRawJSON(raw), R"({"a": {"$numberInt":"1"}})");
  EXPECT_EQ(BSONToJSONBytes(raw), R"({"a": {"$numberInt":"1"}})");
}

}  // namespace
}  // namespace quarnlib::qbson

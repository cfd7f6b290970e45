// Raw views (lookups, iteration, accessors and their errors), the primitive codecs, and the Marshal,
// Unmarshal and Extended JSON forms.
#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::rawtest {

using bsontype::Type;
namespace bsoncore = quarn::bsoncore;

// Holds raw views as record fields next to a plain number, so that decoding must copy bytes for
// the first two and convert the third.
struct WithRaw {
  Raw Doc;
  RawValue Val;
  int32_t N = 0;
};
// With empty names the keys are the field names in lower case: "doc", "val" and "n" in the
// documents below.
QUARN_BSON_RECORD(WithRaw, (Doc, "")(Val, "")(N, ""));

std::vector<uint8_t> sample() {
  // {"s": "x", "a": [10, {"k": true}], "d": {"n": 5}, "i64": 7}
  bsoncore::Buffer b;
  auto s = bsoncore::AppendDocumentStart(b);
  bsoncore::AppendStringElement(b, "s", "x");
  // Array elements need their positions as keys, here "0" and "1". Nested containers are closed
  // from the inside out, each with the mark from its own start.
  auto a = bsoncore::AppendArrayElementStart(b, "a");
  bsoncore::AppendInt32Element(b, "0", 10);
  auto inner = bsoncore::AppendDocumentElementStart(b, "1");
  bsoncore::AppendBooleanElement(b, "k", true);
  EXPECT_TRUE(bsoncore::AppendDocumentEnd(b, inner).ok());
  EXPECT_TRUE(bsoncore::AppendArrayEnd(b, a).ok());
  auto d = bsoncore::AppendDocumentElementStart(b, "d");
  bsoncore::AppendInt32Element(b, "n", 5);
  EXPECT_TRUE(bsoncore::AppendDocumentEnd(b, d).ok());
  bsoncore::AppendInt64Element(b, "i64", 7);
  EXPECT_TRUE(bsoncore::AppendDocumentEnd(b, s).ok());
  return b;
}

TEST(Raw, LookupsAndTheirErrors) {
  Raw r(sample());
  EXPECT_EQ(r.LookupErr("d", "n")->Int32(), 5);
  EXPECT_TRUE(r.LookupErr("a", "1", "k")->Boolean()) << "array positions are keys";
  EXPECT_EQ(r.LookupErr("a", "0")->Value.size(), 4u) << "the value view is cut to the value";
  EXPECT_TRUE(r.Lookup("missing").IsZero());
  EXPECT_EQ(r.LookupErr("missing").error(), bsoncore::ErrElementNotFound());
  // A lookup without keys is an error and does not return the document itself.
  EXPECT_EQ(r.LookupErr().error().Message(), "empty key provided");
  // All keys but the last must lead to a document or an array; the message names the key at which
  // the path stopped.
  EXPECT_EQ(r.LookupErr("s", "x").error().Message(),
            "attempt to traverse into s, but it's type is string, not embedded document nor array");
  std::vector<uint8_t> cut = sample();
  // Ten bytes end inside the first element, which spans bytes 4 to 12, so the walk towards "d"
  // fails before it gets there.
  cut.resize(10);
  EXPECT_EQ(Raw(cut).LookupErr("d").error().Message(), "too few bytes to read next component");
}

TEST(Raw, IterationAndIndex) {
  Raw r(sample());
  auto elems = r.Elements();
  ASSERT_TRUE(elems.ok());
  ASSERT_EQ(elems->size(), 4u);
  EXPECT_EQ((*elems)[3].Key(), "i64");
  EXPECT_EQ((*elems)[3].Value().Int64(), 7);
  // With four elements, index 4 is one past the end. IndexErr reports this as an error, while
  // Index treats it as a programming mistake and throws.
  EXPECT_EQ(r.IndexErr(4).error().Message(), "out of bounds");
  EXPECT_THROW(r.Index(4), base::ProgrammingError);
  EXPECT_TRUE(Raw().Elements()->empty()) << "an empty Raw has no elements";
  EXPECT_EQ(Raw().Values().error().Message(), "too few bytes to read next component");

  // A damaged third element: Elements gives nothing, Values the first two with the error.
  std::vector<uint8_t> damaged = sample();
  // The offset of the type byte of "d": 4 bytes of document length, 9 for "s", 3 for the header of
  // "a" and 24 for its array value give 40.
  const size_t third = 4 + 9 /* "s": "x" */ + 3 /* "a" header */ + Raw(sample()).LookupErr("a")->Value.size();
  damaged[third] = 0x7E;  // no such type
  Raw bad(damaged);
  EXPECT_FALSE(bad.Elements().ok());
  std::vector<RawValue> partial;
  EXPECT_FALSE(bad.Values(&partial).ok());
  EXPECT_EQ(partial.size(), 2u);
}

// The plain accessors insist on the exact type, while the As forms convert between numeric types.
// Int32OK is therefore empty for an int64, whatever its size.
TEST(RawValue, AccessorsAndTheirErrors) {
  bsoncore::Buffer i64;
  bsoncore::AppendInt64(i64, 0x100000005LL);
  RawValue v(Type::Int64, i64);
  EXPECT_FALSE(v.Int32OK().has_value());
  EXPECT_EQ(v.AsInt32OK(), 5) << "the low 32 bits";
  bsoncore::Buffer d;
  bsoncore::AppendDouble(d, 2.9);
  EXPECT_EQ(RawValue(Type::Double, d).AsInt64(), 2);
  bsoncore::Buffer nd;
  // The fraction is cut off towards zero, so -2.9 gives -2 and not -3.
  bsoncore::AppendDouble(nd, -2.9);
  EXPECT_EQ(RawValue(Type::Double, nd).AsInt64(), -2);
  // All 16 bytes of a decimal are present, so the exception comes from the type and not from
  // missing data.
  bsoncore::Buffer dec(16, 0);
  try {
    (void)RawValue(Type::Decimal128, dec).AsInt32();
    ADD_FAILURE() << "no exception";
  } catch (const bsoncore::ElementTypeError& e) {
    EXPECT_STREQ(e.what(), "Call of bsoncore.Value.AsInt32 on 128-bit decimal type");
  }
  EXPECT_FALSE(RawValue(Type::Boolean, std::vector<uint8_t>{2}).Boolean()) << "only the byte 1 is true";
  EXPECT_THROW((void)RawValue(Type::Int32, std::vector<uint8_t>{1}).Int32(), bsoncore::InsufficientBytesError);
  EXPECT_TRUE(RawValue(Type::Int32, std::vector<uint8_t>{1, 0, 0, 0}).IsNumber());
  // The type alone decides whether a value is a number; its bytes are not considered.
  EXPECT_FALSE(RawValue(Type::String, std::vector<uint8_t>{1, 0, 0, 0, 0}).IsNumber());
  std::vector<uint8_t> empty;
  EXPECT_TRUE(RawValue(Type(0), empty).Equal(RawValue()));
  EXPECT_TRUE(RawValue().IsZero());
}

TEST(RawCodecs, FieldsCopyAndEncode) {
  auto bytes = sample();
  WithRaw w;
  {
    // Raw::View borrows the sample bytes, which must stay alive while Marshal copies them into the
    // input.
    std::vector<uint8_t> input = Marshal(D{{"doc", Raw::View(bytes)}, {"val", int32_t{3}}, {"n", 1}}).value();
    ASSERT_TRUE(Unmarshal(input, w).ok());
    std::fill(input.begin(), input.end(), 0);  // the decoded views must not refer to the input
  }
  EXPECT_EQ(w.Doc.LookupErr("d", "n")->Int32(), 5);
  EXPECT_EQ(w.Val.Type, Type::Int32);
  EXPECT_EQ(w.Val.Int32(), 3);
  auto again = Marshal(w);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Raw(*again).LookupErr("val")->Int32(), 3);

  EXPECT_EQ(MarshalValue(RawValue()).error().Message(), "the RawValue Type specifies an invalid BSON type: 0x0");
  std::vector<uint8_t> none;
  // MinKey and MaxKey consist of their type alone, so an empty value is complete for them.
  EXPECT_EQ(MarshalValue(RawValue(Type::MaxKey, none))->type, Type::MaxKey);
  EXPECT_EQ(MarshalValue(RawValue(Type::MinKey, none))->type, Type::MinKey);

  // A whole document decoded into a RawValue has type 0 and the document's bytes.
  RawValue top;
  ASSERT_TRUE(Unmarshal(bytes, top).ok());
  EXPECT_EQ(top.Type, Type(0));
  EXPECT_EQ(std::vector<uint8_t>(top.Value.begin(), top.Value.end()), bytes);
}

TEST(RawCodecs, AnEmbeddedDocumentThatCannotBeWrittenAgainIsRefusedWhenDecoded) {
  // {doc: <5 bytes whose last is not the end byte>, n: 1}: the outer lengths all agree, so only a walk of the
  // embedded bytes sees the fault.
  std::vector<uint8_t> input = {0, 0, 0, 0, 0x03, 'd', 'o', 'c', 0, 5, 0, 0, 0, 0xb8, 0x10, 'n', 0, 1, 0, 0, 0, 0};
  // The length is filled in from the vector's size, 22 bytes, so that the outer document is
  // consistent and the fault lies in the embedded one alone.
  input[0] = static_cast<uint8_t>(input.size());
  WithRaw w;
  EXPECT_FALSE(Unmarshal(input, w).ok());

  // Offsets 5 to 7 hold the key. Changing it steers the same faulty bytes into the other raw
  // field, which must refuse them as well.
  input[5] = 'v', input[6] = 'a', input[7] = 'l';  // the same bytes as a RawValue field
  EXPECT_FALSE(Unmarshal(input, w).ok());
  input[5] = 'd', input[6] = 'o', input[7] = 'c';

  // Offset 13 is the last of the 5 embedded bytes. Set to zero it turns them into a valid empty
  // document.
  input[13] = 0;  // the same document with its end byte decodes, and encodes again
  ASSERT_TRUE(Unmarshal(input, w).ok());
  EXPECT_EQ(w.N, 1);
  ASSERT_EQ(w.Doc.bytes().size(), 5u);
  EXPECT_TRUE(Marshal(D{{"doc", w.Doc}}).ok());
}

// A RawValue decodes by itself from its type and bytes. An int32 widens into an int64_t target,
// while a null registry or context is reported as an error before any decoding.
TEST(RawValueUnmarshal, RegistryAndContextForms) {
  bsoncore::Buffer i;
  bsoncore::AppendInt32(i, 42);
  RawValue v(Type::Int32, i);
  int64_t out = 0;
  ASSERT_TRUE(v.Unmarshal(out).ok());
  EXPECT_EQ(out, 42);
  EXPECT_EQ(v.UnmarshalWithRegistry(nullptr, out).error().Message(), "Registry cannot be nil");
  EXPECT_EQ(v.UnmarshalWithContext(nullptr, out).error().Message(), "DecodeContext cannot be nil");
  std::string s;
  EXPECT_EQ(v.Unmarshal(s).error().Message(), "cannot decode 32-bit integer into a string type");
  // The zero RawValue reports type 0: a scalar target refuses it.
  EXPECT_EQ(RawValue().Unmarshal(out).error().Message(), "cannot decode invalid into an integer type");
}

TEST(RawElement, TextForms) {
  Raw r(sample());
  EXPECT_EQ(r.Index(0).String(), R"({"s":"x"})");
  // The text form keeps the number type visible: an int64 is wrapped in $numberLong and not
  // printed as a bare 7.
  EXPECT_EQ(r.Index(3).String(), R"({"i64":{"$numberLong":"7"}})");
  EXPECT_EQ(RawElement().DebugString(), "<malformed>");
  // The key "a" lacks its terminating zero, so the element cannot be parsed. The text forms then
  // give a placeholder, while KeyErr returns an error.
  EXPECT_EQ(RawElement(nullptr, std::vector<uint8_t>{0x10, 'a'}).String(), "<malformed>");
  EXPECT_EQ(RawElement().KeyErr().error().Message(), "element is missing type");
}

TEST(MarshalForms, DocumentsValuesAndExtendedJSON) {
  EXPECT_EQ(Marshal(Any()).error().Message(), "no encoder found for <nil>");
  EXPECT_FALSE(Marshal(int32_t{1}).ok()) << "a top-level value must be a document";
  EXPECT_EQ(MarshalValue(int32_t{1})->type, Type::Int32);
  EXPECT_EQ(MarshalValue(int64_t{7})->data, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
  // The new document is added behind the existing bytes: 0xAA stays in front of the 5-byte empty
  // document.
  auto appended = MarshalAppendWithRegistry(DefaultRegistry(), {0xAA}, D{});
  EXPECT_EQ(*appended, (std::vector<uint8_t>{0xAA, 5, 0, 0, 0, 0}));

  // The first flag selects the canonical form, which wraps an int64 in $numberLong; without it the
  // number is printed plainly.
  EXPECT_EQ(*MarshalExtJSON(D{{"a", int64_t{1}}}, true, false), R"({"a":{"$numberLong":"1"}})");
  EXPECT_EQ(*MarshalExtJSON(D{{"a", int64_t{1}}}, false, false), R"({"a":1})");
  std::string longText(300, 'x');
  // The 8 extra characters are the braces, the quoted key, the colon and the quotes around the
  // text, so the long string is neither cut nor escaped.
  EXPECT_EQ(MarshalExtJSON(D{{"t", longText}}, false, false)->size(), longText.size() + 8);

  D fromJSON;
  ASSERT_TRUE(UnmarshalExtJSON(R"({"a": {"$numberLong": "5"}, "b": [1, "x"]})", true, fromJSON).ok());
  EXPECT_EQ(fromJSON[0].Value, Any(int64_t{5}));
  EXPECT_TRUE(fromJSON[1].Value.Is<A>());
  D date;
  // A date written as text is refused in canonical mode and accepted in the relaxed one.
  EXPECT_FALSE(UnmarshalExtJSON(R"({"d": {"$date": "1970-01-01T00:00:00Z"}})", true, date).ok());
  EXPECT_TRUE(UnmarshalExtJSON(R"({"d": {"$date": "1970-01-01T00:00:00Z"}})", false, date).ok());
  EXPECT_FALSE(UnmarshalExtJSON("nope", false, date).ok());

  // A null target pointer gives an error and is not dereferenced.
  D* none = nullptr;
  EXPECT_EQ(Unmarshal(Marshal(D{}).value(), none).error().Message(), "cannot Decode to nil value");
  D target;
  // The length says 6 bytes, but the end byte already stands at offset 4, which leaves one byte
  // over. Such a document must be refused.
  EXPECT_EQ(Unmarshal(std::vector<uint8_t>{6, 0, 0, 0, 0, 0}, target).error().Message().empty(), false);
}

}  // namespace quarn::bson::rawtest

// Records: the tag grammar, inline fields and maps with their dominance and conflict rules, omitempty, and
// key paths of decoding errors.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "quarn-driver/bson/bsoncodec/element_builders.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::recordtest {

using bsontype::Type;
namespace bsoncore = quarn::bsoncore;

// Each field carries a different form of tag, so one round of encoding and decoding covers the tag
// grammar. The members start at zero, which lets the decoding half tell an untouched field from a
// filled one.
struct Tagged {
  int32_t Ts = 0;
  std::string State;
  int32_t Skipped = 0;
  int32_t Dash = 0;
  int32_t Omit = 0;
  int32_t Bare = 0;
  int32_t EmptyBson = 0;
  int64_t Small = 0;
  int32_t Trunc = 0;
};
// Trunc's tag has nothing before the comma, so the key falls back to the lower-cased field name,
// trunc, while the option still applies.
QUARN_BSON_RECORD(Tagged, (Ts, "")(State, R"(json:"state" bson:"stateStr")")(Skipped, R"(bson:"-")")(
                              Dash, R"(bson:"-,")")(Omit, R"(bson:"omitempty")")(Bare, "bareKey")(
                              EmptyBson, R"(bson:"")")(Small, R"(bson:"small,minsize")")(Trunc, R"(bson:",truncate")"));

// Neither tag has a bson part. By default the keys are therefore a and b, and the json names count
// when the encoder is told to use them.
struct JSONOnly {
  int32_t A = 0;
  int32_t B = 0;
};
QUARN_BSON_RECORD(JSONOnly, (A, R"(json:"alpha")")(B, R"(json:"-")"));

// Its default keys are x and shared. The second is there to clash with the same key in records
// that inline this one.
struct Inner {
  int32_t X = 0;
  int32_t Shared = 0;
};
QUARN_BSON_RECORD(Inner, (X, "")(Shared, ""));

// Shared sits at depth zero and In.Shared at depth one, both under the key shared. Extra takes
// incoming keys that match no field, so a document with an unknown key loses nothing.
struct Outer {
  int32_t Shared = 0;
  Inner In;
  primitive::M Extra;
};
QUARN_BSON_RECORD(Outer, (Shared, "")(In, R"(bson:",inline")")(Extra, R"(bson:",inline")"));

// The pointer gives the inlined record a third state besides zero and filled: absent. Encoding
// must cope with null, and decoding must allocate before it can store x or shared.
struct PtrInline {
  int32_t A = 0;
  std::unique_ptr<Inner> In;
};
QUARN_BSON_RECORD(PtrInline, (A, "")(In, R"(bson:",inline")"));

// Supplies a second key shared, so that two inlined records can clash at equal depth.
struct Inner2 {
  int32_t Shared = 0;
};
QUARN_BSON_RECORD(Inner2, (Shared, ""));

// Both keys named shared lie at depth one, so neither is shallower and dominance cannot settle the
// clash.
struct TwoAtSameDepth {
  Inner A;
  Inner2 B;
};
// The unchecked macro lets a faulty description compile, which is what allows Marshal to report
// the fault at run time.
QUARN_BSON_RECORD_UNCHECKED(TwoAtSameDepth, (A, R"(bson:",inline")")(B, R"(bson:",inline")"));

struct DuplicateKeys {
  int32_t A = 0;
  int32_t B = 0;
};
QUARN_BSON_RECORD_UNCHECKED(DuplicateKeys, (A, R"(bson:"k")")(B, R"(bson:"k")"));

struct InlineInt {
  int32_t A = 0;
};
QUARN_BSON_RECORD_UNCHECKED(InlineInt, (A, R"(bson:",inline")"));

struct TwoMaps {
  std::map<std::string, int> A;
  std::map<std::string, int> B;
};
QUARN_BSON_RECORD_UNCHECKED(TwoMaps, (A, R"(bson:",inline")")(B, R"(bson:",inline")"));

// A distinct type that merely derives from std::string. It behaves like a string as a map key, yet
// the inline map rule refuses it.
struct NamedKey : std::string {
  using std::string::string;
};
struct MapKeyNotString {
  std::map<NamedKey, int> A;
};
QUARN_BSON_RECORD_UNCHECKED(MapKeyNotString, (A, R"(bson:",inline")"));

// Holds one field for each kind of emptiness rule, all with omitempty. A default-constructed value
// is the baseline, and the tests then change single fields to see which ones appear.
struct Omits {
  int32_t I = 0;
  bool B = false;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> Mp;
  std::unique_ptr<int> P;
  primitive::Any Any;
  double F = 0;
  std::array<int, 3> Arr{};
  Inner Rec;
  primitive::ObjectID Oid;
  std::unique_ptr<Inner> RecPtr;
  std::chrono::system_clock::time_point When;
};
QUARN_BSON_RECORD(Omits, (I, ",omitempty")(B, ",omitempty")(S, ",omitempty")(V, ",omitempty")(Mp, ",omitempty")(
                             P, ",omitempty")(Any, ",omitempty")(F, ",omitempty")(Arr, ",omitempty")(Rec, ",omitempty")(
                             Oid, ",omitempty")(RecPtr, ",omitempty")(When, ",omitempty"));

// Covers the dynamic document, array and map types, whose emptiness depends on having no elements.
struct OmitsDocuments {
  primitive::D Doc;
  primitive::A Arr;
  primitive::M Map;
};
QUARN_BSON_RECORD(OmitsDocuments, (Doc, ",omitempty")(Arr, ",omitempty")(Map, ",omitempty"));

struct Item {
  int32_t N = 0;
};
QUARN_BSON_RECORD(Item, (N, ""));
// The member shares its name with the struct, which C++ permits as long as the struct declares no
// constructor. Adding one would stop this from compiling.
struct Items {
  std::vector<Item> Items;
};
QUARN_BSON_RECORD(Items, (Items, ""));

// ---------------------------------------------------------------------------------------------------------

using namespace testbuild;

// Reads the error only after a failure, so an unexpected success shows up as a text mismatch.
std::string errorText(const base::Status& st) { return st.ok() ? "no error" : st.error().Message(); }

// Omit is left at zero, so the key omitempty is missing from the expected bytes. Skipped is set to
// 2 to show that a nonzero value does not get past the "-" tag.
TEST(RecordTags, KeysAndOptions) {
  Tagged t;
  t.Ts = 1;
  t.State = "s";
  t.Skipped = 2;
  t.Dash = 3;
  t.Bare = 4;
  t.EmptyBson = 5;
  t.Small = 6;
  t.Trunc = 7;
  // Ts has the key ts; "-" skips; "-," names the key "-"; "omitempty" alone is both key and option; a tag
  // without a key is the bson value; an empty bson value keeps the lower-cased name; minsize writes int32.
  EXPECT_EQ(*Marshal(t), doc({i32("ts", 1), str("stateStr", "s"), i32("-", 3), i32("bareKey", 4), i32("emptybson", 5),
                              i32("small", 6), i32("trunc", 7)}));

  // StateStr matches neither as it stands nor as statestr, because the field's key is stateStr.
  // TS, in contrast, becomes ts and is found.
  Tagged back;
  ASSERT_TRUE(
      Unmarshal(doc({i32("TS", 9), str("StateStr", "no"), i32("Skipped", 1), dbl("trunc", 2.5), i32("omitempty", 8)}),
                back)
          .ok());
  EXPECT_EQ(back.Ts, 9) << "incoming keys are matched in lower case";
  EXPECT_EQ(back.State, "") << "a key with capitals is matched exactly only";
  EXPECT_EQ(back.Skipped, 0);
  EXPECT_EQ(back.Trunc, 2) << "the truncate option lets the field take a double's whole part";
  EXPECT_EQ(back.Omit, 8);
  // Ts lacks the truncate option, so 2.5 is refused here although Trunc accepted the same value
  // above. The message is prefixed with the key being decoded.
  Tagged strict;
  EXPECT_EQ(errorText(Unmarshal(doc({dbl("ts", 2.5)}), strict)),
            "error decoding key ts: float64 can only be truncated to a lower precision type when truncation is "
            "enabled");
}

// Calls the parsers directly, so a wrong reading of a tag shows up without an encoder in between.
// The json column picks which of the two parsers a row uses.
TEST(RecordTags, TagLookupAndParsing) {
  struct Case {
    std::string_view field;
    std::string_view tag;
    bool json;
    std::string name;
    bool skip;
    bool omit;
    bool inl;
  };
  // The two rows tagged json:"state" reach the same name by different routes: one from the tag,
  // the other from the lower-cased field name. Option names are case-sensitive, so OmitEmpty sets
  // nothing. A tag without the key:"value" form, such as plain,omitempty, is read whole as the
  // bson value, whereas xml:"a" has that form but no bson part and leaves the default name.
  const Case cases[] = {
      {"Ts", "", false, "ts", false, false, false},
      {"State", R"(json:"state" bson:"stateStr")", true, "stateStr", false, false, false},
      {"State", R"(json:"state")", true, "state", false, false, false},
      {"State", R"(json:"state")", false, "state", false, false, false},
      {"State", R"(json:"-")", true, "", true, false, false},
      {"A", R"(bson:",inline")", false, "a", false, false, true},
      {"A", R"(bson:"omitempty")", false, "omitempty", false, true, false},
      {"A", R"(bson:"x,omitempty,inline")", false, "x", false, true, true},
      {"A", R"(bson:"x,OmitEmpty")", false, "x", false, false, false},
      {"A", "plain,omitempty", false, "plain", false, true, false},
      {"A", R"(xml:"a")", false, "a", false, false, false},
  };
  for (const Case& c : cases) {
    bsoncodec::StructTags st = c.json ? bsoncodec::JSONFallbackStructTagParser(c.field, c.tag)
                                      : bsoncodec::DefaultStructTagParser(c.field, c.tag);
    EXPECT_EQ(st.Skip, c.skip) << c.tag;
    // A skipped field has no key to write, so its name is left unchecked.
    if (!c.skip) {
      EXPECT_EQ(st.Name, c.name) << c.tag;
    }
    EXPECT_EQ(st.OmitEmpty, c.omit) << c.tag;
    EXPECT_EQ(st.Inline, c.inl) << c.tag;
  }
  EXPECT_EQ(bsoncodec::LookupTag(R"(json:"state" bson:"stateStr")", "bson"), "stateStr");
  // A present but empty value differs from an absent one: the first gives an empty string, the
  // next lookup gives nullopt.
  EXPECT_EQ(bsoncodec::LookupTag(R"(bson:"")", "bson"), "");
  EXPECT_EQ(bsoncodec::LookupTag(R"(json:"x")", "bson"), std::nullopt);
}

// The same value is encoded twice, first with default settings and then with JSON tags on. In the
// second pass A becomes alpha and B vanishes, because its json name is "-".
TEST(RecordTags, JSONTagsOnlyWhenAsked) {
  JSONOnly j{1, 2};
  EXPECT_EQ(*Marshal(j), doc({i32("a", 1), i32("b", 2)}));
  // The sink and the pool are declared before the writer and encoder that use them. Locals are
  // destroyed in reverse order, so both outlive their users.
  bsonrw::SliceWriter sink;
  bsonrw::BSONValueWriterPool pool;
  auto vw = pool.Get(&sink);
  Encoder enc(vw.get());
  enc.UseJSONStructTags();
  ASSERT_TRUE(enc.Encode(j).ok());
  EXPECT_EQ(sink.bytes(), doc({i32("alpha", 1)}));
}

// Follows one record through encoding, decoding, a key clash with the inline map and the option
// that forbids duplicates.
TEST(RecordInline, FlatteningDominanceAndInlineMaps) {
  Outer o;
  o.Shared = 1;
  o.In.X = 2;
  o.In.Shared = 3;
  o.Extra["zz"] = int32_t{4};
  // The outer field dominates the inlined one of the same key; inline map entries follow the fields.
  EXPECT_EQ(*Marshal(o), doc({i32("shared", 1), i32("x", 2), i32("zz", 4)}));

  // The key shared goes to the outer field alone, so In.Shared stays 0. The keys other and nested
  // match no field and land in Extra.
  Outer back;
  ASSERT_TRUE(
      Unmarshal(doc({i32("shared", 5), i32("x", 6), str("other", "v"), sub("nested", doc({i32("q", 1)}))}), back).ok());
  EXPECT_EQ(back.Shared, 5);
  EXPECT_EQ(back.In.X, 6);
  EXPECT_EQ(back.In.Shared, 0);
  EXPECT_EQ(back.Extra["other"], primitive::Any("v"));
  EXPECT_TRUE(back.Extra["nested"].Is<primitive::M>()) << "documents in the inline map take the map's type";

  // The keys of a map are known only from its value, so this clash surfaces while encoding and not
  // when the record is described.
  Outer conflict;
  conflict.Extra["shared"] = int32_t{1};
  EXPECT_EQ(Marshal(conflict).error().Message(), "Key shared of inlined map conflicts with a struct field name");

  bsonrw::SliceWriter sink;
  bsonrw::BSONValueWriterPool pool;
  auto vw = pool.Get(&sink);
  Encoder enc(vw.get());
  // With this option the overlap that dominance normally settles becomes an error. It comes from
  // the description, so even an Outer with default values fails.
  enc.ErrorOnInlineDuplicates();
  EXPECT_EQ(enc.Encode(Outer{}).error().Message(), "struct Outer has duplicated key shared");
}

TEST(RecordInline, AbsentInlinePointerAndDescriptionErrors) {
  PtrInline p;
  p.A = 1;
  EXPECT_EQ(*Marshal(p), doc({i32("a", 1)})) << "an absent inlined record writes none of its fields";
  // The document names x but not a, so allocation is triggered by the inlined key alone.
  PtrInline back;
  ASSERT_TRUE(Unmarshal(doc({i32("x", 2)}), back).ok());
  ASSERT_NE(back.In, nullptr) << "a key of the inlined record allocates it";
  EXPECT_EQ(back.In->X, 2);

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Each row takes the error of its Marshal call directly, so the table can only be built if all
  // five calls fail.
  const Case cases[] = {
      {"same depth", Marshal(TwoAtSameDepth{}).error().Message(), "struct TwoAtSameDepth has duplicated key shared"},
      {"same record", Marshal(DuplicateKeys{}).error().Message(), "struct DuplicateKeys has duplicated key k"},
      {"inline int", Marshal(InlineInt{}).error().Message(),
       "(struct InlineInt) inline fields must be a struct, a struct pointer, or a map"},
      {"two maps", Marshal(TwoMaps{}).error().Message(), "(struct TwoMaps) multiple inline maps"},
      {"map key", Marshal(MapKeyNotString{}).error().Message(),
       "(struct MapKeyNotString) inline map must have a string keys"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The document is empty, so no incoming key can be to blame: decoding reports the fault of the
  // description itself.
  DuplicateKeys d;
  EXPECT_EQ(errorText(Unmarshal(doc({}), d)), "struct DuplicateKeys has duplicated key k");
}

TEST(RecordOmitEmpty, WhatCountsAsEmpty) {
  Omits o;
  // Negative zero compares equal to zero, so the field still counts as empty despite its sign bit.
  o.F = -0.0;
  // Everything here is empty except the fixed-length array and the record (not empty without OmitZeroStruct).
  EXPECT_EQ(*Marshal(o), doc({arr("arr", doc({i32("0", 0), i32("1", 0), i32("2", 0)})),
                              sub("rec", doc({i32("x", 0), i32("shared", 0)}))}));
  // Starts again from the empty baseline and gives four fields a value that looks close to empty
  // but must be kept.
  Omits nan;
  nan.F = std::nan("");
  nan.Any = int32_t{0};
  nan.RecPtr = std::make_unique<Inner>();
  nan.When = std::chrono::system_clock::time_point(std::chrono::milliseconds(1));
  auto bytes = Marshal(nan);
  bsoncore::Document d(*bytes);
  EXPECT_TRUE(d.LookupErr("f").ok()) << "NaN is not empty";
  EXPECT_TRUE(d.LookupErr("any").ok()) << "an Any holding a zero is not empty";
  EXPECT_TRUE(d.LookupErr("recptr").ok()) << "a present pointer to a zero record is not empty";
  EXPECT_TRUE(d.LookupErr("when").ok()) << "a time other than the zero instant is not empty";

  bsonrw::SliceWriter sink;
  bsonrw::BSONValueWriterPool pool;
  auto vw = pool.Get(&sink);
  Encoder enc(vw.get());
  // The option makes emptiness recursive for records: Rec goes because x and shared are both zero.
  // The array stays, since its length is three whatever its elements hold.
  enc.OmitZeroStruct();
  ASSERT_TRUE(enc.Encode(Omits{}).ok());
  EXPECT_EQ(sink.bytes(), doc({arr("arr", doc({i32("0", 0), i32("1", 0), i32("2", 0)}))}))
      << "with OmitZeroStruct a record of empty fields is empty";
}

// With all three fields empty the result is an empty document, not one holding empty containers.
TEST(RecordOmitEmpty, EmptyDocumentsAndArraysAreLeftOut) {
  EXPECT_EQ(*Marshal(OmitsDocuments{}), doc({}));
  OmitsDocuments full;
  full.Doc = primitive::D{{"a", int32_t(1)}};
  full.Arr = primitive::A{int32_t(2)};
  full.Map = primitive::M{{"b", int32_t(3)}};
  EXPECT_EQ(*Marshal(full), doc({sub("doc", doc({i32("a", 1)})), arr("arr", doc({i32("0", 2)})),
                                 sub("map", doc({i32("b", 3)}))}));
}

TEST(RecordDecode, KeyPathsNullAndZeroStructs) {
  Items it;
  // The string sits three levels down, under items, then index 0, then n. Each level adds its key
  // to the path, and the error exposes the path both as text and as a list.
  auto bad = doc({arr("items", doc({sub("0", doc({str("n", "x")}))}))});
  const base::Status st = Unmarshal(bad, it);
  EXPECT_EQ(errorText(st), "error decoding key items.0.n: cannot decode string into an integer type");
  const auto* de = base::As<bsoncodec::DecodeError>(st.error());
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"items", "0", "n"}));

  // Starts with nonzero fields, so that the zeroing by null is visible.
  Inner in{1, 2};
  auto vr = bsonrw::NewBSONValueReader(Type::Null, {});
  ASSERT_TRUE(bsoncodec::DecodeValue(DecodeContext{}, *vr, in).ok());
  EXPECT_EQ(in.X, 0) << "null zeroes the record";
  bsoncore::Buffer s;
  bsoncore::AppendString(s, "x");
  auto vr2 = bsonrw::NewBSONValueReader(Type::String, s);
  // The value is decoded on its own, outside a document, so the message has no key path in front.
  EXPECT_EQ(errorText(bsoncodec::DecodeValue(DecodeContext{}, *vr2, in)), "cannot decode string into a Inner");

  Inner keep{1, 2};
  auto onlyX = doc({i32("x", 7)});
  ASSERT_TRUE(Unmarshal(onlyX, keep).ok());
  EXPECT_EQ(keep.Shared, 2) << "fields the document does not mention keep their values";
  // Reads the same bytes into the same record, whose Shared is still 2. Only the option differs
  // from the decode before, so it accounts for the reset.
  auto vr3 = bsonrw::NewBSONDocumentReader(onlyX);
  Decoder dec(vr3.get());
  dec.ZeroStructs();
  ASSERT_TRUE(dec.Decode(keep).ok());
  EXPECT_EQ(keep.Shared, 0) << "ZeroStructs resets them";
}

// Every record description linked into this binary describes without error, except the ones above that
// are broken on purpose.
TEST(RecordDescriptions, EveryListedRecordDescribes) {
  // The last two names belong to records declared further down. That works because the list is
  // walked at run time and matched by name.
  const std::set<std::string_view> brokenOnPurpose = {"TwoAtSameDepth",  "DuplicateKeys",  "InlineInt",    "TwoMaps",
                                                      "MapKeyNotString", "LowerCollision", "JSONCollision"};
  size_t checked = 0;
  for (const auto& r : bsoncodec::ListedRecords()) {
    const base::Status st = r.describe();
    if (brokenOnPurpose.count(r.name)) {
      EXPECT_FALSE(st.ok()) << r.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a good status.
      EXPECT_TRUE(st.ok()) << r.name << ": " << st.error().Message();
      ++checked;
    }
  }
  // Without a lower bound, an empty list would pass the loop unnoticed.
  EXPECT_GE(checked, 9u);
}

}  // namespace quarn::bson::recordtest

namespace quarn::bson::recordtest {

// The build's own check finds the faults the codec reports at run time, so that such a description never
// compiles with QUARN_BSON_RECORD.
using bsoncodec::detail::CheckDescription;
using bsoncodec::detail::DescriptionFault;
// Each assertion names the kind of fault, so a description refused for the wrong reason fails the
// build too.
static_assert(CheckDescription<TwoAtSameDepth>() == DescriptionFault::DuplicatedKey);
static_assert(CheckDescription<DuplicateKeys>() == DescriptionFault::DuplicatedKey);
static_assert(CheckDescription<InlineInt>() == DescriptionFault::InlineKind);
static_assert(CheckDescription<TwoMaps>() == DescriptionFault::MultipleInlineMaps);
static_assert(CheckDescription<MapKeyNotString>() == DescriptionFault::InlineMapKey);
static_assert(CheckDescription<Outer>() == DescriptionFault::None, "a shallower field dominates");
static_assert(CheckDescription<Tagged>() == DescriptionFault::None);

// Default keys compare in lower case: a field Ts and a field tagged "ts" collide.
struct LowerCollision {
  int32_t Ts = 0;
  int32_t Other = 0;
};
// Ts defaults to the key ts, which the tag of Other spells out.
QUARN_BSON_RECORD_UNCHECKED(LowerCollision, (Ts, "")(Other, R"(bson:"ts")"));
static_assert(CheckDescription<LowerCollision>() == DescriptionFault::DuplicatedKey);
// Only with JSON tags on do these two collide.
struct JSONCollision {
  int32_t A = 0;
  int32_t B = 0;
};
QUARN_BSON_RECORD_UNCHECKED(JSONCollision, (A, R"(json:"b")")(B, ""));
// With JSON tags A is named b and B defaults to b. Without them the keys are a and b, so the check
// has to look at both ways of reading tags.
static_assert(CheckDescription<JSONCollision>() == DescriptionFault::DuplicatedKey);

}  // namespace quarn::bson::recordtest

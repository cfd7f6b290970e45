// Documents, maps, slices, arrays, pointers, hooks and the any type's type choice.
#include <gtest/gtest.h>

#include <deque>

#include "quarn-driver/bson/bsoncodec/element_builders.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::containers_test {
namespace {

using bsontype::Type;
namespace bsoncore = quarn::bsoncore;

using namespace testbuild;
// Readers borrow their bytes: the bytes of a test's readers stay alive until the test binary ends.
std::span<const uint8_t> kept(std::vector<uint8_t> b) {
  // A deque never moves its existing elements on push_back, so spans handed out by earlier calls
  // stay valid while later calls add more buffers.
  static std::deque<std::vector<uint8_t>> store;
  store.push_back(std::move(b));
  return store.back();
}

// A null element has no value bytes, so the type byte and the key alone make up the whole element.
std::vector<uint8_t> null(std::string_view k) {
  bsoncore::Buffer b;
  bsoncore::AppendHeader(b, Type::Null, k);
  return b;
}

// The expected bytes are written element by element, which pins the choice of BSON types: the
// literal 1 must come out as an int32, and an empty Any as a null element rather than a missing
// one.
TEST(D, ReadsLikeTheCommandItBuilds) {
  std::string coll = "users";
  auto got = Marshal(D{{"find", coll}, {"limit", 1}, {"filter", D{{"a", true}}}, {"skip", Any()}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  bsoncore::Buffer want;
  // The returned mark has to reach AppendDocumentEnd, which closes the document that was started
  // here.
  auto s = bsoncore::AppendDocumentStart(want);
  bsoncore::AppendStringElement(want, "find", "users");
  bsoncore::AppendInt32Element(want, "limit", 1);
  // The shared builders have none for booleans, so a lambda makes that element in place. Its
  // buffer is a temporary that lives until the end of this statement, long enough for the view
  // that doc takes of it.
  bsoncore::AppendDocumentElement(want, "filter", doc({[] {
                                    bsoncore::Buffer b;
                                    bsoncore::AppendBooleanElement(b, "a", true);
                                    return b;
                                  }()}));
  bsoncore::AppendHeader(want, Type::Null, "skip");
  ASSERT_TRUE(bsoncore::AppendDocumentEnd(want, s).ok());
  EXPECT_EQ(*got, want);
}

// A D is an ordered list, not a map, so both "a" elements must survive in the order given. The
// uint32_t 7 is written as an int64, and the string vector becomes an array whose first key is
// "0".
TEST(D, KeepsOrderAndRepeatedKeysAndHoldsOtherTypes) {
  auto got = Marshal(D{{"a", 1}, {"a", 2}, {"n", uint32_t{7}}, {"l", std::vector<std::string>{"x"}}});
  ASSERT_TRUE(got.ok());
  bsoncore::Buffer list;
  bsoncore::BuildDocument(list, {str("0", "x")});
  bsoncore::Buffer n;
  bsoncore::AppendInt64Element(n, "n", 7);
  EXPECT_EQ(*got, doc({i32("a", 1), i32("a", 2), n, arr("l", list)}));
}

TEST(D, HeldValuesPrintInTheGeneralTextForm) {
  EXPECT_EQ(primitive::ToString(D{{"find", "c"}, {"ids", std::vector<std::string>{"a", "b"}}, {"n", uint32_t{3}}}),
            "[{find c} {ids [a b]} {n 3}]");
}

// The same bytes are decoded into different targets. What an embedded document becomes depends
// first on the container around it, then on the decoder's options, then on the registry's type
// map.
TEST(AnyDecode, TypeChoiceFollowsTheTypeMapAncestorsAndOptions) {
  auto inner = doc({i32("x", 1)});
  auto bytes = doc({i32("i", 5), sub("d", inner), arr("a", doc({i32("0", 3)})), null("n")});
  {
    D d;
    ASSERT_TRUE(Unmarshal(bytes, d).ok());
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].Value, Any(int32_t{5}));
    EXPECT_TRUE(d[1].Value.Is<D>()) << "an embedded document inside a D is a D";
    EXPECT_TRUE(d[2].Value.Is<A>());
    EXPECT_TRUE(d[3].Value.IsEmpty()) << "null decodes as nothing";
  }
  {
    // With an M as the outer target only the embedded document changes its type. The array is
    // still an A, and its element 3 is still an int32_t.
    M m;
    ASSERT_TRUE(Unmarshal(bytes, m).ok());
    EXPECT_TRUE(m["d"].Is<M>()) << "an embedded document inside an M is an M";
    const A* a = m["a"].Get<A>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)[0], Any(int32_t{3}));
  }
  {
    // A document decoded into an Any without an ancestor follows the type map: D.
    Any any;
    auto vr = bsonrw::NewBSONDocumentReader(bytes);
    Decoder dec(vr.get());
    ASSERT_TRUE(dec.Decode(any).ok());
    EXPECT_TRUE(any.Is<D>());
  }
  {
    Any any;
    auto vr = bsonrw::NewBSONDocumentReader(bytes);
    Decoder dec(vr.get());
    // Both options are set, although they contradict each other, to fix which one takes precedence
    // when there is no enclosing container to follow.
    dec.DefaultDocumentD();
    dec.DefaultDocumentM();
    ASSERT_TRUE(dec.Decode(any).ok());
    EXPECT_TRUE(any.Is<D>()) << "D wins over M";
  }
  {
    M m;
    // The reader borrows its input, and this document is a temporary, so it goes through kept.
    // Without that the reader would refer to freed bytes by the time Decode runs.
    auto vr = bsonrw::NewBSONDocumentReader(kept(doc({[] {
      bsoncore::Buffer b;
      bsoncore::AppendBinaryElement(b, "b0", 0, std::vector<uint8_t>{1});
      bsoncore::AppendBinaryElement(b, "b4", 4, std::vector<uint8_t>{2});
      return b;
    }()})));
    Decoder dec(vr.get());
    dec.BinaryAsSlice();
    ASSERT_TRUE(dec.Decode(m).ok());
    EXPECT_FALSE(m["b0"].Is<primitive::Binary>()) << "subtype 0 becomes bytes";
    EXPECT_TRUE(m["b4"].Is<primitive::Binary>()) << "subtype 4 stays Binary";
  }
}

// Null has no entry because it decodes to an empty Any without a lookup. Type 0 stands for a
// top-level document, which is why it maps to the same D as an embedded document.
TEST(AnyDecode, TypeMapHasNoNullEntry) {
  const Registry& r = DefaultRegistry();
  EXPECT_EQ(r.LookupTypeMapEntry(Type::Null).error().Message(), "no type map entry found for null");
  EXPECT_EQ((*r.LookupTypeMapEntry(Type::EmbeddedDocument))->name(), "primitive.D");
  EXPECT_EQ((*r.LookupTypeMapEntry(Type(0)))->name(), "primitive.D");
  EXPECT_EQ((*r.LookupTypeMapEntry(Type::Int32))->name(), "int32");
  // A BSON type without an entry is refused.
  RegistryBuilder rb;
  // The context holds only a pointer to this registry, so the registry must outlive each decode
  // made with dc.
  Registry empty = rb.Build();
  DecodeContext dc;
  dc.Registry = &empty;
  auto i = i32("", 1);
  // An element with an empty key starts with its type byte and the key's terminating zero.
  // Dropping those 2 bytes leaves the bare 4-byte value that a value reader expects.
  auto vr = bsonrw::NewBSONValueReader(Type::Int32, std::span<const uint8_t>(i).subspan(2));
  Any out;
  EXPECT_EQ(bsoncodec::DecodeValue(dc, *vr, out).error().Message(), "no type map entry found for 32-bit integer");
}

// BSON keys are strings, so integer map keys are written as decimal text and parsed back: 7
// becomes "7" and then 7 again.
TEST(Maps, KeysInBothDirections) {
  std::map<int, std::string> byInt{{7, "x"}};
  auto bytes = Marshal(byInt);
  EXPECT_EQ(*bytes, doc({str("7", "x")}));
  std::map<int, std::string> back;
  ASSERT_TRUE(Unmarshal(*bytes, back).ok());
  EXPECT_EQ(back, byInt);

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The target is taken by value, so each case decodes into its own empty map and a failure cannot
  // leave entries behind for the next one.
  auto err = [](auto target, const std::vector<uint8_t>& b) {
    auto st = Unmarshal(b, target);
    return st.ok() ? std::string("no error") : st.error().Message();
  };
  // The parsed key must also fit the key type: 300 is a number but exceeds the int8_t maximum of
  // 127, and -1 does not fit an unsigned key. Both give the same message as a key that is no
  // number. A failing value instead reports the key under which it was found.
  const Case cases[] = {
      {"int key x", err(std::map<int, int>{}, doc({i32("x", 1)})), "failed to unmarshal number key x"},
      {"int8 key 300", err(std::map<int8_t, int>{}, doc({i32("300", 1)})), "failed to unmarshal number key 300"},
      {"uint key -1", err(std::map<unsigned, int>{}, doc({i32("-1", 1)})), "failed to unmarshal number key -1"},
      {"float key", err(std::map<double, int>{}, doc({i32("1.5", 1)})), "unsupported key type: float64"},
      {"value error path", err(std::map<std::string, int>{}, doc({str("k", "v")})),
       "error decoding key k: cannot decode string into an integer type"},
      {"not a document", err(std::map<std::string, int>{}, doc({})), "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(Marshal(std::map<double, int>{{1.5, 1}}).error().Message(), "unsupported key type: float64");
  // Floating-point keys are refused by default, in both directions. This option makes the encoder
  // format them as text, so 1.5 becomes the key "1.5".
  EncodeContext ec;
  ec.StringifyMapKeysWithFmt();
  EXPECT_EQ(*MarshalAppendWithContext(ec, {}, std::map<double, int>{{1.5, 1}}), doc({i32("1.5", 1)}));
}

// Decoding into a map that already has entries overwrites matching keys and keeps the others: "k"
// goes from 2 to 3 while "old" stays.
TEST(Maps, DecodingMergesUnlessZeroMaps) {
  std::map<std::string, int> m{{"old", 1}, {"k", 2}};
  ASSERT_TRUE(Unmarshal(doc({i32("k", 3)}), m).ok());
  EXPECT_EQ(m, (std::map<std::string, int>{{"old", 1}, {"k", 3}}));
  // With ZeroMaps the map is emptied before the entries are read, so "old" disappears and just the
  // decoded "k" remains.
  auto vr = bsonrw::NewBSONDocumentReader(kept(doc({i32("k", 4)})));
  Decoder dec(vr.get());
  dec.ZeroMaps();
  ASSERT_TRUE(dec.Decode(m).ok());
  EXPECT_EQ(m, (std::map<std::string, int>{{"k", 4}}));
}

TEST(Slices, ElementsErrorsAndAbsentForms) {
  struct Holder {
    std::vector<int64_t> v;
  };
  // A document holding {"v": [1, "x"]}: the failing element reports its index.
  auto bad = doc({arr("v", doc({i32("0", 1), str("1", "x")}))});
  D target;
  // The target starts with more elements than the input has. The result must have exactly the 2
  // decoded ones, so a slice is replaced and not merged or padded.
  std::vector<int64_t> ints{9, 9, 9};
  auto vr = bsonrw::NewBSONValueReader(Type::Array, kept(doc({i32("0", 1), i32("1", 2)})));
  DecodeContext dc;
  ASSERT_TRUE(bsoncodec::DecodeValue(dc, *vr, ints).ok());
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 2}));
  // Element 0 decodes and element 1 fails. The target must still hold its former 1 and 2, which
  // means the elements cannot be written into it before all of them have succeeded.
  auto vr2 = bsonrw::NewBSONValueReader(Type::Array, kept(doc({i32("0", 1), str("1", "x")})));
  EXPECT_EQ(bsoncodec::DecodeValue(dc, *vr2, ints).error().Message(),
            "error decoding key 1: cannot decode string into an integer type");
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 2})) << "a failed slice keeps its content";
  auto vr3 = bsonrw::NewBSONValueReader(Type::EmbeddedDocument, kept(doc({})));
  EXPECT_EQ(bsoncodec::DecodeValue(dc, *vr3, ints).error().Message(), "cannot decode document into []int64");
  // A vector of E counts as a document, not as a list, so even an empty array is refused as its
  // source.
  std::vector<primitive::E> elems;
  auto vr4 = bsonrw::NewBSONValueReader(Type::Array, kept(doc({})));
  EXPECT_EQ(bsoncodec::DecodeValue(dc, *vr4, elems).error().Message(), "cannot decode array into a D");
  // Null is accepted for a slice and clears it, here dropping the two elements left by the first
  // decode.
  auto vr5 = bsonrw::NewBSONValueReader(Type::Null, {});
  ASSERT_TRUE(bsoncodec::DecodeValue(dc, *vr5, ints).ok());
  EXPECT_TRUE(ints.empty());
  (void)bad;
  (void)target;

  // Absent slices and maps: null, or empty containers under the options.
  struct AbsentCase {
    bool sliceOption;
    bool mapOption;
    Type sliceType;
    Type mapType;
  };
  // An empty optional stands for an absent container. Without options it encodes as null; with
  // them it encodes as an empty array or document, chosen by the type it would have held.
  for (const AbsentCase c : {AbsentCase{false, false, Type::Null, Type::Null},
                             AbsentCase{true, true, Type::Array, Type::EmbeddedDocument}}) {
    EncodeContext ec;
    if (c.sliceOption) ec.NilSliceAsEmpty();
    if (c.mapOption) ec.NilMapAsEmpty();
    EXPECT_EQ(MarshalValueAppendWithContext(ec, {}, std::optional<std::vector<int>>())->type, c.sliceType);
    EXPECT_EQ(MarshalValueAppendWithContext(ec, {}, std::optional<std::map<std::string, int>>())->type, c.mapType);
  }
  EXPECT_EQ(MarshalValue(std::optional<std::vector<primitive::E>>())->type, Type::Null);
  // A present vector of E encodes as a document, in line with the array refusal above, while the
  // absent one is null like other absent containers.
  EXPECT_EQ(MarshalValue(std::vector<primitive::E>{{"a", 1}})->type, Type::EmbeddedDocument);
}

// Unlike a slice, a fixed array cannot change its length. A shorter input overwrites the front and
// leaves the tail alone: three elements put into {0, 0, 0, 8, 9} give {1, 2, 3, 8, 9}.
TEST(Arrays, FixedLengthRules) {
  DecodeContext dc;
  std::array<int64_t, 5> five{0, 0, 0, 8, 9};
  auto three = doc({i32("0", 1), i32("1", 2), i32("2", 3)});
  auto vr = bsonrw::NewBSONValueReader(Type::Array, three);
  ASSERT_TRUE(bsoncodec::DecodeValue(dc, *vr, five).ok());
  EXPECT_EQ(five, (std::array<int64_t, 5>{1, 2, 3, 8, 9}));
  // Three elements do not fit into two places. The error reports the full input count, and the
  // target keeps both its 7s, so nothing is stored before the length has been checked.
  std::array<int64_t, 2> two{7, 7};
  auto vr2 = bsonrw::NewBSONValueReader(Type::Array, three);
  EXPECT_EQ(bsoncodec::DecodeValue(dc, *vr2, two).error().Message(),
            "more elements returned in array than can fit inside [2]int64, got 3 elements");
  EXPECT_EQ(two, (std::array<int64_t, 2>{7, 7}));
  // An array of bytes encodes as binary data and not as an array of numbers, so decoding into it
  // also accepts a binary value, but just with subtypes 0x00 and 0x02.
  std::array<uint8_t, 3> bytes{1, 2, 3};
  auto enc = MarshalValue(bytes);
  EXPECT_EQ(enc->type, Type::Binary);
  bsoncore::Buffer bin4;
  bsoncore::AppendBinary(bin4, 4, std::vector<uint8_t>{1});
  auto vr3 = bsonrw::NewBSONValueReader(Type::Binary, bin4);
  EXPECT_EQ(bsoncodec::DecodeValue(dc, *vr3, bytes).error().Message(),
            "ArrayDecodeValue can only be used to decode subtype 0x00 or 0x02 for binary, got 4");
  // Null sets the whole array to zero, including the tail 8 and 9 that a short input had left in
  // place.
  auto vr4 = bsonrw::NewBSONValueReader(Type::Null, {});
  ASSERT_TRUE(bsoncodec::DecodeValue(dc, *vr4, five).ok());
  EXPECT_EQ(five, (std::array<int64_t, 5>{}));
}

TEST(Pointers, NullAndDecodeInPlace) {
  EXPECT_EQ(MarshalValue(std::unique_ptr<int>())->type, Type::Null);
  // Encoding follows pointers down to the value: two levels lead to the int32 4, written as four
  // little-endian bytes.
  auto pp = std::make_unique<std::unique_ptr<int32_t>>(std::make_unique<int32_t>(4));
  EXPECT_EQ(MarshalValue(pp)->data, (std::vector<uint8_t>{4, 0, 0, 0}));
  // A present pointer is written through: every holder sees the decoded value.
  auto shared = std::make_shared<int64_t>(1);
  auto other = shared;
  DecodeContext dc;
  auto five = i32("", 5);
  auto vr = bsonrw::NewBSONValueReader(Type::Int32, std::span<const uint8_t>(five).subspan(2));
  ASSERT_TRUE(bsoncodec::DecodeValue(dc, *vr, shared).ok());
  EXPECT_EQ(*other, 5);
  // Null resets the pointer that was passed in and does not write through it, so another owner of
  // the same object keeps the earlier 5.
  auto vr2 = bsonrw::NewBSONValueReader(Type::Null, {});
  ASSERT_TRUE(bsoncodec::DecodeValue(dc, *vr2, shared).ok());
  EXPECT_EQ(shared, nullptr);
  EXPECT_EQ(*other, 5) << "null leaves the old target untouched";
}

// Hooks: the value hook wins over the document hook.
struct BothHooks {
  // The value 9 exists nowhere else in this type, so finding it in the output proves that this
  // hook was the one asked.
  base::Result<MarshaledValue> MarshalBSONValue() const { return MarshaledValue{Type::Int32, {9, 0, 0, 0}}; }
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return base::NewError("document hook called"); }
  base::Status UnmarshalBSONValue(Type t, std::span<const uint8_t> b) {
    // The type and bytes are recorded so that the test can check exactly what the decoder passed
    // in.
    seenType = t;
    seen.assign(b.begin(), b.end());
    return nullptr;
  }
  // Both document hooks fail with a known text, which makes a call to either of them visible in
  // the returned error.
  base::Status UnmarshalBSON(std::span<const uint8_t>) { return base::NewError("document hook called"); }
  Type seenType{};
  std::vector<uint8_t> seen;
};

// Hands out whatever bytes it was given as its encoding, so a test can also supply bytes that are
// no document.
struct DocHook {
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return bytes; }
  std::vector<uint8_t> bytes;
};

TEST(Hooks, OrderAndBytes) {
  EXPECT_EQ(*Marshal(D{{"v", Any(BothHooks{})}}), doc({i32("v", 9)}));
  // The top-level Encode asks the document hook first.
  EXPECT_EQ(Marshal(BothHooks{}).error().Message(), "document hook called");
  // Inside a value the value hook wins; the top-level Decode asks the document hook first.
  BothHooks target;
  // Null is not handled ahead of the hook: the hook itself is called, with type Null and no bytes,
  // and decides what null means for its type.
  auto vr = bsonrw::NewBSONValueReader(Type::Null, {});
  ASSERT_TRUE(bsoncodec::DecodeValue(DecodeContext{}, *vr, target).ok());
  EXPECT_EQ(target.seenType, Type::Null);
  EXPECT_TRUE(target.seen.empty());
  EXPECT_EQ(Unmarshal(doc({}), target).error().Message(), "document hook called");

  auto inner = doc({i32("a", 1)});
  EXPECT_EQ(*Marshal(DocHook{inner}), inner);
  // As a field value, the bytes from the document hook are embedded as a document element under
  // that key.
  EXPECT_EQ(*Marshal(D{{"h", Any(DocHook{inner})}}), doc({sub("h", inner)}));
  EXPECT_FALSE(Marshal(DocHook{{1, 2, 3}}).ok()) << "malformed hook bytes fail the copy";
}

// An Any can be made to hold a type that has no codec. This goes unnoticed until Marshal looks for
// an encoder, so the failure comes back as an error from there. The check covers just the fixed
// start of the message, because the rest names the held type.
TEST(AnyEncode, HolderWithoutCodecIsRefused) {
  struct Point {
    int x;
  };
  auto got = Marshal(D{{"p", Any::Holding(Point{1})}});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("no encoder found for "), std::string::npos);
}

}  // namespace
}  // namespace quarn::bson::containers_test

namespace quarn::bson::containers_test {
namespace {

// The value returned by ProxyBSON is encoded in place of the object itself.
struct Proxied {
  base::Result<D> ProxyBSON() const { return D{{"via", "proxy"}}; }
};
// An empty Any as a proxy leaves nothing to encode. It is refused with an error, whereas an empty
// Any held directly in a D is written as null.
struct ProxiedToNothing {
  base::Result<Any> ProxyBSON() const { return Any(); }
};

TEST(ProxyAndCodeWithScope, EncodeAndDecode) {
  EXPECT_EQ(*Marshal(Proxied{}), doc({str("via", "proxy")}));
  EXPECT_EQ(Marshal(D{{"p", Any(ProxiedToNothing{})}}).error().Message(), "no encoder found for <nil>");

  // The scope is held through a shared pointer to an Any, so its type is unchecked until encoding.
  // After the round trip the scope must compare equal by content, since decoding creates a new
  // object.
  primitive::CodeWithScope cws{primitive::JavaScript("f()"), std::make_shared<const Any>(D{{"x", 1}})};
  auto bytes = Marshal(D{{"c", cws}});
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  D back;
  ASSERT_TRUE(Unmarshal(*bytes, back).ok());
  const auto* got = back[0].Value.Get<primitive::CodeWithScope>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, cws);
  // A code value needs a scope document. A missing scope and a scope holding a string both make
  // the encoding fail.
  EXPECT_EQ(Marshal(D{{"c", primitive::CodeWithScope{primitive::JavaScript("f()"), nullptr}}}).error().Message(),
            "no encoder found for <nil>");
  EXPECT_FALSE(Marshal(D{{"c", primitive::CodeWithScope{primitive::JavaScript("f()"),
                                                        std::make_shared<const Any>("not a document")}}})
                   .ok());
}

// Decoding into a filled D replaces its elements: five entries become the two that were read, with
// none of the old ones left behind. This differs from maps, which merge.
TEST(D, DecodingReusesTheTargetAndNullMakesItAbsent) {
  D d{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  ASSERT_TRUE(Unmarshal(doc({i32("x", 1), i32("y", 2)}), d).ok());
  EXPECT_EQ(d, (D{{"x", int32_t{1}}, {"y", int32_t{2}}}));
  auto vr = bsonrw::NewBSONValueReader(Type::Null, {});
  ASSERT_TRUE(bsoncodec::DecodeValue(DecodeContext{}, *vr, d).ok());
  EXPECT_TRUE(d.empty());
  // Cutting off the type byte and the empty key's terminator leaves the string value itself, its
  // length prefix included.
  auto s = str("", "x");
  auto vr2 = bsonrw::NewBSONValueReader(Type::String, std::span<const uint8_t>(s).subspan(2));
  EXPECT_EQ(bsoncodec::DecodeValue(DecodeContext{}, *vr2, d).error().Message(),
            "cannot decode string into a primitive.D");
}

}  // namespace
}  // namespace quarn::bson::containers_test

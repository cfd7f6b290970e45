/*
 * Checks the Document, Array and Element views: lookup by path, access by position, text output,
 * validation and the errors for malformed bytes. LookupTest shares one well-formed document among
 * its tests, while the others spell out their bytes in hex so that a single length or terminator
 * can be wrong. Calls such as LookupErr, IndexErr and ValueErr return their error, whereas Lookup
 * and Index have none to return and answer with an empty value or an exception. The final test
 * repeats the main operations on very deep nesting.
 */
#include <gtest/gtest.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Doc;
using testing::Hex;
using testing::int32Element;

// {a: [10, 20], d: {x: "y"}, i: 5, a: "second"}
class LookupTest : public ::testing::Test {
 protected:
  // Elements are built in separate buffers, and Doc joins them and adds the length and closing
  // byte. Key a appears twice, first as an array and last as a string, so a test can tell which
  // one a lookup picks.
  void SetUp() override {
    Buffer arr;
    int32_t ai = AppendArrayStart(arr);
    AppendInt32Element(arr, "0", 10);
    AppendInt32Element(arr, "1", 20);
    ASSERT_TRUE(AppendArrayEnd(arr, ai).ok());
    Buffer a, d, inner, second;
    AppendArrayElement(a, "a", arr);
    AppendStringElement(inner, "x", "y");
    AppendDocumentElement(d, "d", Doc({inner}));
    AppendStringElement(second, "a", "second");
    doc_ = Doc({a, d, int32Element("i", 5), second});
  }
  // The Document objects in the tests are views, so the fixture keeps the bytes alive for them.
  Buffer doc_;
};

TEST_F(LookupTest, Paths) {
  Document d(doc_);
  ASSERT_TRUE(d.Validate().ok());
  EXPECT_EQ(d.LookupErr("a", "1")->Int32(), 20);
  EXPECT_EQ(d.LookupErr("d", "x")->StringValue(), "y");
  EXPECT_EQ(d.LookupErr("i")->Int32(), 5);
  EXPECT_EQ(d.LookupErr("a")->Type, Type::Array);  // the first of two "a" wins
  EXPECT_EQ(d.LookupErr().error(), ErrEmptyKey());
  EXPECT_EQ(d.LookupErr().error().Message(), "empty key provided");
  // Keys are compared as exact text: 01 does not find array element 1, and X and A do not match x
  // and a. An array index past the end counts as a missing key here, not as out of bounds.
  for (auto path : {std::vector<std::string_view>{"zz"}, {"a", "2"}, {"a", "01"}, {"d", "X"}, {"A"}}) {
    auto r = d.LookupErr(std::span<const std::string_view>(path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrElementNotFound());
    EXPECT_EQ(r.error().Message(), "element not found");
  }
  // The element i exists but is an int32, so the path cannot go deeper. That is kept apart from a
  // missing key, and Key names the element where the path stopped.
  auto deep = d.LookupErr("i", "b");
  ASSERT_FALSE(deep.ok());
  const auto* idt = base::As<InvalidDepthTraversalError>(deep.error());
  ASSERT_NE(idt, nullptr);
  EXPECT_EQ(idt->Key, "i");
  EXPECT_EQ(deep.error().Message(),
            "attempt to traverse into i, but it's type is 32-bit integer, not embedded document nor array");
  // Lookup cannot return an error, so a missing key shows as a Value with type 0 and no data.
  EXPECT_EQ(d.Lookup("nope").Type, Type(0));
  EXPECT_TRUE(d.Lookup("nope").Data.empty());
}

TEST_F(LookupTest, IndexAndLists) {
  Document d(doc_);
  // Positions count from 0 in stored order and include the repeated key: a, d, i and a are 0 to 3,
  // so 4 is the first one out of range.
  EXPECT_EQ(d.Index(2).Key(), "i");
  EXPECT_EQ(d.IndexErr(4).error(), ErrOutOfBounds());
  // Index treats a bad position as a mistake by the caller and throws, where IndexErr returns an
  // error.
  EXPECT_THROW(d.Index(4), base::ProgrammingError);
  auto elems = d.Elements();
  ASSERT_TRUE(elems.ok());
  ASSERT_EQ(elems->size(), 4u);
  EXPECT_EQ((*elems)[3].Value().StringValue(), "second");
  auto vals = d.Values();
  ASSERT_TRUE(vals.ok());
  EXPECT_EQ((*vals)[2].Int32(), 5);
  Array arr = d.Lookup("a").Array();
  EXPECT_EQ(arr.Index(1).Int32(), 20);
  EXPECT_EQ(arr.IndexErr(2).error(), ErrOutOfBounds());
  EXPECT_THROW(arr.Index(2), base::ProgrammingError);
  Buffer empty = Hex("05000000 00");
  EXPECT_EQ(Document(empty).IndexErr(0).error(), ErrOutOfBounds());
}

TEST_F(LookupTest, Texts) {
  Document d(doc_);
  EXPECT_EQ(d.String(),
            "{\"a\": [{\"$numberInt\":\"10\"},{\"$numberInt\":\"20\"}],\"d\": {\"x\": \"y\"},"
            "\"i\": {\"$numberInt\":\"5\"},\"a\": \"second\"}");
  // The 19 is the array's length: 4 bytes for the length field, two elements of 7 bytes and the
  // closing byte. Array text leaves out the keys.
  EXPECT_EQ(d.Lookup("a").Array().DebugString(), "Array(19)[{\"$numberInt\":\"10\"},{\"$numberInt\":\"20\"}]");
  EXPECT_EQ(d.Index(2).String(), "\"i\": {\"$numberInt\":\"5\"}");
  EXPECT_EQ(d.Index(2).DebugString(), "bson.Element{[32-bit integer]\"i\": {\"$numberInt\":\"5\"}}");
}

TEST(DocumentTest, StringEdgeCases) {
  Buffer one = Doc({int32Element("a", 1)});
  EXPECT_EQ(Document(one).String(), "{\"a\": {\"$numberInt\":\"1\"}}");
  Buffer empty = Hex("05000000 00");
  EXPECT_EQ(Document(empty).String(), "{}");
  EXPECT_EQ(Array(empty).String(), "[]");
  Buffer four = Hex("05000000");
  // Four bytes hold the length field and nothing else, not even a closing byte.
  EXPECT_EQ(Document(four).String(), "");
  EXPECT_EQ(Document(four).DebugString(), "<malformed>");
  EXPECT_EQ(Array(four).DebugString(), "<malformed>");
  // An element that cannot be read empties the whole text and marks the debug text.
  Buffer broken = Hex("0e000000 10 6100 01000000 10 62");
  EXPECT_EQ(Document(broken).String(), "");
  // The 3 counts declared bytes, not bytes present: 14 declared, less 4 for the length field and 7
  // for the first element. Just the two bytes 10 and 62 are there.
  EXPECT_EQ(Document(broken).DebugString(),
            "Document(14){bson.Element{[32-bit integer]\"a\": {\"$numberInt\":\"1\"}}<malformed (3)>}");
  // Element debug texts.
  Buffer noKey = Hex("10 6162");
  EXPECT_EQ(Element(noKey).DebugString(), "bson.Element{[32-bit integer]<malformed>}");
  Buffer shortValue = Hex("10 6100 0100");
  // Here the key can be read, so it is shown and only the value is marked. Without a key
  // terminator, as above, the type is all that can be named.
  EXPECT_EQ(Element(shortValue).DebugString(), "bson.Element{[32-bit integer]\"a\": <malformed>}");
  EXPECT_EQ(Element(shortValue).String(), "");
  EXPECT_EQ(Element().DebugString(), "<malformed>");
  // A count that does not end on the closing byte: empty for an array, tolerated for a document.
  Buffer arr = Hex("0b000000 10 3000 01000000 00");
  // The 11 declared bytes less 4 of length and 7 of element leave 0, where a correct count would
  // leave 1 for the closing byte.
  EXPECT_EQ(Array(arr).String(), "");
  EXPECT_EQ(Document(arr).String(), "{\"0\": {\"$numberInt\":\"1\"}}");
}

TEST(DocumentTest, ValidateErrors) {
  struct Case {
    const char* name;
    Buffer bytes;
    bool array;
    const char* message;  // nullptr: valid
  };
  // Validation goes one level deep. An embedded document is measured by its own length field and
  // not opened, so 08000000 ffffffff passes as an 8-byte value. Declared lengths of 0 and 4 leave
  // no room for a closing byte, and in the case where an element eats it, 11 - 4 - 7 leaves none
  // either.
  const Case cases[] = {
      {"empty document", Hex("05000000 00"), false, nullptr},
      {"one int32", Hex("0c000000 10 6100 01000000 00"), false, nullptr},
      {"corrupt embedded contents pass", Hex("10000000 03 6400 08000000 ffffffff 00"), false, nullptr},
      {"three bytes", Hex("050000"), false, "too few bytes to read next component"},
      {"negative length", Hex("ffffffff 00"), false, "too few bytes to read next component"},
      {"length beyond view", Hex("06000000 00"), false,
       "document length exceeds available bytes. length=6 remainingBytes=5"},
      {"array length beyond view", Hex("10000000 00"), true,
       "array length exceeds available bytes. length=16 remainingBytes=5"},
      {"no closing byte", Hex("05000000 01"), false, "document or array end is missing null byte"},
      {"length zero", Hex("00000000 00"), false, "document or array end is missing null byte"},
      {"length four", Hex("04000000 00"), false, "document or array end is missing null byte"},
      {"element cut by length", Hex("0a000000 10 6100 01000000 00"), false, "too few bytes to read next component"},
      {"element eats closing byte", Hex("0b000000 10 6100 01000000 00 00"), false,
       "document or array end is missing null byte"},
      {"value cut short", Hex("08000000 10 616200"), false, "too few bytes to read next component"},
      {"unknown type", Hex("09000000 14 6100 01 00"), false, "too few bytes to read next component"},
      {"array keys in order", Hex("13000000 10 3000 01000000 10 3100 02000000 00"), true, nullptr},
      {"array keys 0 then 2", Hex("13000000 10 3000 01000000 10 3200 02000000 00"), true,
       "array key \"2\" is out of order or invalid"},
      {"array key with leading zero", Hex("0d000000 10 303000 01000000 00"), true,
       "array key \"00\" is out of order or invalid"},
  };
  for (const Case& c : cases) {
    // The form matters because an array also has its keys checked against 0, 1, 2 and so on, while
    // a document accepts other keys.
    base::Status st = c.array ? Array(c.bytes).Validate() : Document(c.bytes).Validate();
    if (!c.message) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
  Buffer big = Hex("06000000 00");
  // The table compares messages only, so the error type that callers can test for is checked here.
  EXPECT_NE(base::As<ValidationError>(Document(big).Validate().error()), nullptr);
}

TEST(DocumentTest, LookupIntoShortEmbeddedDocument) {
  // d is an embedded document whose own length field says 2.
  Buffer doc = Hex("0e000000 03 6400 02000000 00 00 00");
  // A length of 2 is less than the 4 bytes of the length field itself. The lookup has to report
  // too few bytes rather than a missing element.
  auto r = Document(doc).LookupErr("d", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::As<InsufficientBytesError>(r.error()), nullptr);
}

TEST(ElementTest, KeysAndCompare) {
  Buffer el = int32Element("ab", 1);
  Element e(el);
  EXPECT_EQ(e.Key(), "ab");
  EXPECT_TRUE(e.CompareKey("ab"));
  // The argument counts only up to its first null, so cd is ignored. The explicit length is needed
  // because a string_view made from the literal alone would stop at that null.
  EXPECT_TRUE(e.CompareKey(std::string_view("ab\0cd", 5)));
  EXPECT_FALSE(e.CompareKey("a"));
  EXPECT_FALSE(e.CompareKey("abc"));
  // An element with no bytes has no key, which is not the same as having an empty one.
  EXPECT_FALSE(Element().CompareKey(""));
  EXPECT_EQ(Element().KeyErr().error().Message(), "element is missing type");
  Buffer noKey = Hex("10 61");
  EXPECT_EQ(Element(noKey).KeyErr().error().Message(), "element is missing key");
  EXPECT_NE(base::As<MalformedElementError>(Element(noKey).ValueErr().error()), nullptr);
  Buffer shortValue = Hex("10 6100 01");
  auto v = Element(shortValue).ValueErr();
  ASSERT_FALSE(v.ok());
  const auto* ib = base::As<InsufficientBytesError>(v.error());
  ASSERT_NE(ib, nullptr);
  // Remaining starts after the key here, so it holds the single value byte 01.
  EXPECT_EQ(ib->Remaining.size(), 1u);
  EXPECT_FALSE(Element(shortValue).Validate().ok());
}

TEST(DocumentTest, ElementsKeepWhatWasReadBeforeAFailure) {
  Buffer doc = Hex("13000000 10 6100 01000000 02 6200 09000000 00 00");
  std::vector<Element> elems;
  // The second element claims 9 string bytes, but only one of them lies within the declared 19.
  // The form with an out parameter still hands over the first element.
  base::Status st = Document(doc).Elements(&elems);
  ASSERT_FALSE(st.ok());
  ASSERT_EQ(elems.size(), 1u);
  EXPECT_EQ(elems[0].Key(), "a");
  EXPECT_FALSE(Document(doc).Elements().ok());
  std::vector<Value> vals;
  EXPECT_FALSE(Document(doc).Values(&vals).ok());
  EXPECT_EQ(vals.size(), 1u);
}

TEST(DocumentTest, DeepNestingDoesNotExhaustTheStack) {
  // 10,000 levels of {"a": {...}}.
  Buffer b;
  std::vector<int32_t> idx;
  // The start positions form a stack, and the innermost document is closed first because its
  // closing byte has to come before those of the documents around it.
  idx.push_back(AppendDocumentStart(b));
  for (int i = 0; i < 10000; ++i) idx.push_back(AppendDocumentElementStart(b, "a"));
  while (!idx.empty()) {
    ASSERT_TRUE(AppendDocumentEnd(b, idx.back()).ok());
    idx.pop_back();
  }
  Document d(b);
  EXPECT_TRUE(d.Validate().ok());
  // Searching backwards from position 0 can match only at the start, so this tests a prefix
  // without scanning the long text.
  EXPECT_EQ(d.String().rfind("{\"a\": {\"a\": {", 0), 0u);
  EXPECT_EQ(d.DebugString().rfind("Document(", 0), 0u);
  // One step for each embedded level, so the path ends at the innermost document, which is empty.
  std::vector<std::string_view> path(10000, "a");
  EXPECT_EQ(d.LookupErr(std::span<const std::string_view>(path))->Type, Type::EmbeddedDocument);
}

}  // namespace
}  // namespace quarn::bsoncore

/*
 * Drives the Extended JSON writer and compares its output text exactly, in canonical and relaxed
 * mode. A writer comes from a pool bound to a sink, a document is opened, each element is named
 * and then given a value, and ending the top-level document passes the text to the sink. One
 * helper calls a single write method inside a one-field document; another reads text with the
 * Extended JSON reader and copies it into a writer. Both turn errors into text starting with
 * "ERR:", so a failed call shows its message in the comparison. The later tests cover misuse, sink
 * failure and the pool.
 */
#include "quarn-driver/bson/bsonrw/extjson_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/io.h"
#include "quarn-driver/bson/bsonrw/extjson_reader.h"
#include "quarn-driver/bson/bsonrw/extjson_test_util.h"
#include "quarn-driver/bson/primitive/decimal128.h"

namespace quarn::bson::bsonrw {
namespace {

using testutil::FailingSink;
using testutil::kCanonical;
using testutil::kRelaxed;

// Built from the byte range, not a C string, so a zero byte in the output would be kept and
// compared.
std::string text(const SliceWriter& sw) { return std::string(sw.bytes().begin(), sw.bytes().end()); }

// This is a view that owns nothing: the characters must outlive whatever reads the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The document {"v": <what fn writes>} as text, or "ERR:" and the error.
std::string writeOne(bool canonical, const std::function<base::Status(ValueWriter*)>& fn, bool escapeHTML = false) {
  // The sink is declared before the writer, so it is destroyed after it and the writer's pointer
  // to it stays valid.
  ExtJSONValueWriterPool pool;
  SliceWriter sw;
  std::unique_ptr<ValueWriter> vw = pool.Get(&sw, canonical, escapeHTML);
  auto dw = vw->WriteDocument();
  if (!dw.ok()) return "ERR:" + dw.error().Message();
  // Naming the element moves the writer to a place where fn may write exactly one value; without
  // it the value calls are refused.
  auto ew = (*dw)->WriteDocumentElement("v");
  if (!ew.ok()) return "ERR:" + ew.error().Message();
  if (base::Status st = fn(*ew); !st.ok()) return "ERR:" + st.error().Message();
  if (base::Status st = (*dw)->WriteDocumentEnd(); !st.ok()) return "ERR:" + st.error().Message();
  // A writer goes back to the pool after a finished document; on the early returns above the
  // unique_ptr simply destroys it.
  EXPECT_TRUE(pool.Put(vw));
  return text(sw);
}

// Reads text with the Extended JSON reader and writes it back in the given mode.
std::string rewrite(std::string_view in, bool readCanonical, bool writeCanonical) {
  // The reader keeps working from src during the copy, so src has to live until the copy is done.
  base::MemoryReader src(bytes(in));
  auto vr = NewExtJSONValueReader(&src, readCanonical);
  if (!vr.ok()) return "ERR:" + vr.error().Message();
  ExtJSONValueWriterPool pool;
  SliceWriter sw;
  // The two modes are independent, so canonical input can be written relaxed and the other way
  // round.
  std::unique_ptr<ValueWriter> vw = pool.Get(&sw, writeCanonical, false);
  // The result is checked before the text is used, because a failed copy may not have reached the
  // end that passes the text to the sink.
  base::Status st = testutil::copyDocument(vr->get(), vw.get());
  if (!st.ok()) return "ERR:" + st.error().Message();
  return text(sw);
}

// In relaxed mode wrappers go where plain JSON can carry the value, and the mode reaches into
// nested parts: the $scope document writes x as 1. 9007199254740993 is 2^53 + 1, which a double
// cannot hold, so its digits show that integers are not routed through one.
TEST(ExtJSONWriter, EveryTypeCanonicalAndRelaxed) {
  struct Case {
    std::string canonical;  // read back in canonical mode, it must be written exactly so again
    std::string relaxed;    // the same document written in relaxed mode
  } cases[] = {
      {R"({"a":{"$numberDouble":"1.5"},"b":{"$numberDouble":"1.0"},"c":{"$numberDouble":"-0.0"}})",
       R"({"a":1.5,"b":1.0,"c":-0.0})"},
      {R"({"a":{"$numberDouble":"1E+06"},"b":{"$numberDouble":"NaN"},"c":{"$numberDouble":"-Infinity"}})",
       R"({"a":1E+06,"b":{"$numberDouble":"NaN"},"c":{"$numberDouble":"-Infinity"}})"},
      {R"({"a":"x\"y\\z<","b":"\n\t\u0001"})", R"({"a":"x\"y\\z<","b":"\n\t\u0001"})"},
      {R"({"a":{"b":{}},"c":[],"d":[{"e":[[]]}]})", R"({"a":{"b":{}},"c":[],"d":[{"e":[[]]}]})"},
      {R"({"a":{"$binary":{"base64":"AQID","subType":"80"}},"b":{"$binary":{"base64":"","subType":"04"}}})",
       R"({"a":{"$binary":{"base64":"AQID","subType":"80"}},"b":{"$binary":{"base64":"","subType":"04"}}})"},
      {R"({"a":{"$undefined":true}})", R"({"a":{"$undefined":true}})"},
      {R"({"a":{"$oid":"5f0000000000000000000abc"}})", R"({"a":{"$oid":"5f0000000000000000000abc"}})"},
      {R"({"a":true,"b":false,"c":null})", R"({"a":true,"b":false,"c":null})"},
      {R"({"a":{"$date":{"$numberLong":"1500"}},"b":{"$date":{"$numberLong":"-1"}}})",
       R"({"a":{"$date":"1970-01-01T00:00:01.5Z"},"b":{"$date":{"$numberLong":"-1"}}})"},
      {R"({"a":{"$regularExpression":{"pattern":"^x\"","options":"imx"}}})",
       R"({"a":{"$regularExpression":{"pattern":"^x\"","options":"imx"}}})"},
      {R"({"a":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"5f0000000000000000000001"}}}})",
       R"({"a":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"5f0000000000000000000001"}}}})"},
      {R"({"a":{"$code":"f[\"x\"]"}})", R"({"a":{"$code":"f[\"x\"]"}})"},
      {R"({"a":{"$code":"f","$scope":{"x":{"$numberInt":"1"}}},"b":{"$code":"g","$scope":{}}})",
       R"({"a":{"$code":"f","$scope":{"x":1}},"b":{"$code":"g","$scope":{}}})"},
      {R"({"a":{"$symbol":"s"}})", R"({"a":{"$symbol":"s"}})"},
      {R"({"a":{"$numberInt":"-5"},"b":{"$numberInt":"2147483647"}})", R"({"a":-5,"b":2147483647})"},
      {R"({"a":{"$numberLong":"9007199254740993"},"b":{"$numberLong":"-9223372036854775808"}})",
       R"({"a":9007199254740993,"b":-9223372036854775808})"},
      {R"({"a":{"$timestamp":{"t":4294967295,"i":7}}})", R"({"a":{"$timestamp":{"t":4294967295,"i":7}}})"},
      {R"({"a":{"$numberDecimal":"1.5E+3"},"b":{"$numberDecimal":"-0"},"c":{"$numberDecimal":"NaN"}})",
       R"({"a":{"$numberDecimal":"1.5E+3"},"b":{"$numberDecimal":"-0"},"c":{"$numberDecimal":"NaN"}})"},
      {R"({"a":{"$minKey":1},"b":{"$maxKey":1}})", R"({"a":{"$minKey":1},"b":{"$maxKey":1}})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    // Reading and rewriting must give the input back, which checks reader and writer together: a
    // value lost on either side changes the text.
    EXPECT_EQ(rewrite(c.canonical, kCanonical, kCanonical), c.canonical);
    EXPECT_EQ(rewrite(c.canonical, kCanonical, kRelaxed), c.relaxed);
  }
}

// Bare numbers get their type from form and size: 1 fits 32 bits, 2147483648 is 2^31 and becomes a
// 64-bit integer, and 1.0 and 1e6 are doubles. Midnight at +01:00 is an hour before midnight UTC,
// so 1577836800000 - 3600000 = 1577833200000. The older $type "5" is padded to "05", $uuid becomes
// binary subtype 04, and the regex options come out sorted, after the pattern.
TEST(ExtJSONWriter, RelaxedAndLegacyInputWritesCanonically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a": 1, "b": 2147483648, "c": 1.0, "d": 1e6})",
       R"({"a":{"$numberInt":"1"},"b":{"$numberLong":"2147483648"},"c":{"$numberDouble":"1.0"},"d":{"$numberDouble":"1E+06"}})"},
      {R"({"a": {"$date": "2020-01-01T00:00:00+01:00"}, "b": {"$date": "2020-01-01T00:00:00+0100"}})",
       R"({"a":{"$date":{"$numberLong":"1577833200000"}},"b":{"$date":{"$numberLong":"1577833200000"}}})"},
      {R"({"a": {"$binary": "AQID", "$type": "5"}})", R"({"a":{"$binary":{"base64":"AQID","subType":"05"}}})"},
      {R"({"a": {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"}})",
       R"({"a":{"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}}})"},
      {R"({"a": {"$regularExpression": {"options": "xsmi", "pattern": "p"}}})",
       R"({"a":{"$regularExpression":{"pattern":"p","options":"imsx"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in, kRelaxed, kCanonical), c.want) << c.in;
}

// Plain notation holds from 0.0001 up to 100000 in these cases, and 0.00001 and 1000000 switch to
// an exponent of at least two digits. Whole values gain ".0" so that they read back as doubles and
// not as integers. An empty relaxed text marks values for which the wrapped form is expected in
// both modes.
TEST(ExtJSONWriter, Doubles) {
  struct Case {
    double v;
    std::string canonical, relaxed;
  } cases[] = {
      {1, "1.0", "1.0"},
      {100000, "100000.0", "100000.0"},
      {1000000, "1E+06", "1E+06"},
      {1234567, "1.234567E+06", "1.234567E+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1E-05", "1E-05"},
      {1e100, "1E+100", "1E+100"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {std::numeric_limits<double>::denorm_min(), "5E-324", "5E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E+308", "1.7976931348623157E+308"},
      {std::nan(""), "NaN", ""},
      {std::numeric_limits<double>::infinity(), "Infinity", ""},
      {-std::numeric_limits<double>::infinity(), "-Infinity", ""},
  };
  for (const auto& c : cases) {
    auto write = [&](ValueWriter* vw) { return vw->WriteDouble(c.v); };
    // The canonical column holds just the number; the wrapper around it is added here, and the
    // same text serves as the relaxed expectation for NaN and the infinities.
    const std::string wrapped = R"({"v":{"$numberDouble":")" + c.canonical + R"("}})";
    EXPECT_EQ(writeOne(kCanonical, write), wrapped) << c.canonical;
    // Relaxed output keeps the wrapper only for the values plain JSON cannot write.
    EXPECT_EQ(writeOne(kRelaxed, write), c.relaxed.empty() ? wrapped : R"({"v":)" + c.relaxed + "}") << c.canonical;
  }
}

// Relaxed mode writes a date string only from the epoch to the last millisecond of year 9999.
// 253402300799999 is still text and one more falls back to $numberLong, as does -1. The fraction
// loses trailing zeros but keeps leading ones: 1050 ms is 1 second and 050, written as "01.05".
TEST(ExtJSONWriter, RelaxedDates) {
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {
      {0, R"({"$date":"1970-01-01T00:00:00Z"})"},
      {1050, R"({"$date":"1970-01-01T00:00:01.05Z"})"},
      {1500, R"({"$date":"1970-01-01T00:00:01.5Z"})"},
      {1577836800123, R"({"$date":"2020-01-01T00:00:00.123Z"})"},
      {951782400000, R"({"$date":"2000-02-29T00:00:00Z"})"},
      {253402300799999, R"({"$date":"9999-12-31T23:59:59.999Z"})"},
      {253402300800000, R"({"$date":{"$numberLong":"253402300800000"}})"},
      {-1, R"({"$date":{"$numberLong":"-1"}})"},
      {std::numeric_limits<int64_t>::min(), R"({"$date":{"$numberLong":"-9223372036854775808"}})"},
      {std::numeric_limits<int64_t>::max(), R"({"$date":{"$numberLong":"9223372036854775807"}})"},
  };
  // The two extremes of int64_t must take the numeric form as well, before any calendar arithmetic
  // could overflow on them.
  for (const auto& c : cases) {
    EXPECT_EQ(writeOne(kRelaxed, [&](ValueWriter* vw) { return vw->WriteDateTime(c.ms); }), R"({"v":)" + c.want + "}")
        << c.ms;
  }
}

TEST(ExtJSONWriter, StringEscapes) {
  struct Case {
    std::string in, want, wantHTML;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a<b&c>d", R"("a<b&c>d")", R"("a\u003cb\u0026c\u003ed")"},
      {"\x1f\x7f",
       R"("\u001f)"
       "\x7f\"",
       R"("\u001f)"
       "\x7f\""},
      {"\b\f\n\r\t\"\\/", R"("\b\f\n\r\t\"\\/")", R"("\b\f\n\r\t\"\\/")"},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
      {"\xFF", R"("\ufffd")", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80", "\"\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    // Each call gets its own empty string, so neither result can contain text from the other.
    std::string plain, html;
    writeStringWithEscapes(c.in, &plain, false);
    writeStringWithEscapes(c.in, &html, true);
    EXPECT_EQ(plain, c.want) << c.in;
    EXPECT_EQ(html, c.wantHTML) << c.in;
  }
  // Keys, code, symbols, patterns and namespaces use the same escapes.
  EXPECT_EQ(writeOne(
                kCanonical, [](ValueWriter* vw) { return vw->WriteSymbol("<"); }, true),
            R"({"v":{"$symbol":"\u003c"}})");
  // This case drives the writer directly because writeOne fixes the key to "v", and here the key
  // itself needs escaping.
  ExtJSONValueWriterPool pool;
  SliceWriter sw;
  auto vw = pool.Get(&sw, kRelaxed, false);
  auto dw = vw->WriteDocument();
  auto ew = (*dw)->WriteDocumentElement("k\"\n");
  ASSERT_TRUE((*ew)->WriteRegex("a\tb", "\xFFx").ok());
  ASSERT_TRUE((*dw)->WriteDocumentEnd().ok());
  // Options are sorted by code point, with bytes that are not UTF-8 taken as U+FFFD.
  EXPECT_EQ(text(sw), "{\"k\\\"\\n\":{\"$regularExpression\":{\"pattern\":\"a\\tb\",\"options\":\"x\xEF\xBF\xBD\"}}}");
  // Options that are not letters are escaped like the pattern: a quote cannot end the string and add members.
  EXPECT_EQ(writeOne(
                kCanonical, [](ValueWriter* vw) { return vw->WriteRegex("p", "m\\\",\"x\":\"\x01"); }, false),
            R"({"v":{"$regularExpression":{"pattern":"p","options":"\u0001\"\"\"\",:\\mx"}}})");
}

// Sorting keeps repeated options, so "ii" stays two letters. Subtypes are written with two
// hexadecimal digits.
TEST(ExtJSONWriter, RegexOptionsAndBinarySubtypes) {
  EXPECT_EQ(sortStringAlphebeticAscending("mix"), "imx");
  EXPECT_EQ(sortStringAlphebeticAscending("ii"), "ii");
  EXPECT_EQ(sortStringAlphebeticAscending(""), "");
  const std::vector<uint8_t> data = {1, 2};
  EXPECT_EQ(writeOne(kRelaxed, [&](ValueWriter* vw) { return vw->WriteBinaryWithSubtype(data, 0x80); }),
            R"({"v":{"$binary":{"base64":"AQI=","subType":"80"}}})");
  // Without an explicit subtype the output is the same as for subtype 0, zero-padded to "00".
  EXPECT_EQ(writeOne(kRelaxed, [&](ValueWriter* vw) { return vw->WriteBinary(data); }),
            R"({"v":{"$binary":{"base64":"AQI=","subType":"00"}}})");
}

// The value, document, element and array pointers lead to one shared position, so a call through
// any of them is judged by where the last successful call left the writer. Each refused call must
// leave that position and the text unchanged, which is why the test can go on after every error
// and still finish a correct document.
TEST(ExtJSONWriter, PositionErrors) {
  ExtJSONValueWriterPool pool;
  SliceWriter sw;
  auto vw = pool.Get(&sw, kCanonical, false);
  // At the top level only a document may be started, so a bare value and an array are both
  // refused.
  EXPECT_EQ(vw->WriteString("x").error().Message(),
            "WriteString can only write while positioned on a Element or Value but is positioned on a TopLevel");
  EXPECT_EQ(vw->WriteArray().error().Message(),
            "WriteArray can only write a Array while positioned on a Element or Value but is positioned on a "
            "TopLevel");
  // The writer also implements ArrayWriter, so a cast reaches WriteArrayEnd without an array
  // having been opened, which no ordinary sequence of calls would allow.
  auto* aw = dynamic_cast<ArrayWriter*>(vw.get());
  EXPECT_EQ(aw->WriteArrayEnd().error().Message(), "incorrect mode to end array: TopLevel");
  auto dw = vw->WriteDocument();
  ASSERT_TRUE(dw.ok());
  auto ew = (*dw)->WriteDocumentElement("a");
  ASSERT_TRUE(ew.ok());
  // The element "a" still waits for its value, so a second element cannot start.
  EXPECT_EQ((*dw)->WriteDocumentElement("b").error().Message(),
            "WriteDocumentElement can only write a Element while positioned on a Document, TopLevel, or "
            "CodeWithScope but is positioned on a Element with parent TopLevel");
  auto arr = (*ew)->WriteArray();
  ASSERT_TRUE(arr.ok());
  // The open array has to be ended first; the outer document pointer exists but is not at the
  // current position.
  EXPECT_EQ((*dw)->WriteDocumentEnd().error().Message(), "incorrect mode to end document: ArrayMode");
  // The message names WriteBinaryWithSubtype although WriteBinary was called, so a search for the
  // reported name leads to the shared method.
  EXPECT_EQ(vw->WriteBinary({}).error().Message(),
            "WriteBinaryWithSubtype can only write while positioned on a Element or Value but is positioned on a "
            "Array with parent Element");
  EXPECT_EQ(vw->WriteDocument().error().Message(),
            "WriteDocument can only write a Document while positioned on a Element, Value, or TopLevel but is "
            "positioned on a Array with parent Element");
  // Inside an array each value needs its own WriteArrayElement first, just as a document field
  // needs a name.
  auto v0 = (*arr)->WriteArrayElement();
  ASSERT_TRUE(v0.ok());
  EXPECT_EQ((*arr)->WriteArrayElement().error().Message(),
            "WriteArrayElement can only write a Value while positioned on a Array but is positioned on a Value "
            "with parent Array");
  // Writing the value moves the position back to the array, which makes the following end valid;
  // the ends must then run from the inside out.
  ASSERT_TRUE((*v0)->WriteInt32(1).ok());
  ASSERT_TRUE((*arr)->WriteArrayEnd().ok());
  ASSERT_TRUE((*dw)->WriteDocumentEnd().ok());
  // Only the accepted calls appear: neither "b" nor any of the refused values left a trace.
  EXPECT_EQ(text(sw), R"({"a":[{"$numberInt":"1"}]})");
  // A second end with nothing open since the hand-over is refused, and nothing more reaches the sink.
  EXPECT_FALSE((*dw)->WriteDocumentEnd().ok());
  EXPECT_EQ(text(sw), R"({"a":[{"$numberInt":"1"}]})");
}

// Output is held back until the document ends, so a failing sink shows up there and not at the
// value that was written before it.
TEST(ExtJSONWriter, SinkErrorIsReturnedAndTheDocumentKept) {
  ExtJSONValueWriterPool pool;
  FailingSink sink;
  auto vw = pool.Get(&sink, kCanonical, false);
  auto dw = vw->WriteDocument();
  // WriteNull succeeds even though the sink refuses everything, because nothing has been passed to
  // it yet.
  ASSERT_TRUE((*(*dw)->WriteDocumentElement("a"))->WriteNull().ok());
  // The comparison is with the sink's own error, so it must come back as it is, without being
  // wrapped.
  EXPECT_EQ((*dw)->WriteDocumentEnd().error(), sink.err);
  // Put back and taken again, the writer starts clean.
  ASSERT_TRUE(pool.Put(vw));
  SliceWriter sw;
  // The sink and the mode are given anew on each Get. The output must be only "{}", with nothing
  // of the earlier element "a" left in front of it.
  auto again = pool.Get(&sw, kRelaxed, false);
  auto dw2 = again->WriteDocument();
  ASSERT_TRUE((*dw2)->WriteDocumentEnd().ok());
  EXPECT_EQ(text(sw), "{}");
}

// Put reports by its result whether it accepted the writer, and a refused one has to stay with the
// caller.
TEST(ExtJSONWriter, PoolTakesBackOnlyItsOwnWriters) {
  // Every pure virtual method needs an override before the class can be instantiated. The bodies
  // are placeholders, since the test does nothing with the object except offer it to the pool.
  class OtherWriter final : public ValueWriter {
   public:
    // Methods that return a nested writer have none to give, so they answer with an error; the
    // plain ones return a null status, which means success.
    base::Result<ArrayWriter*> WriteArray() override { return base::NewError("no"); }
    base::Status WriteBinary(std::span<const uint8_t>) override { return nullptr; }
    base::Status WriteBinaryWithSubtype(std::span<const uint8_t>, uint8_t) override { return nullptr; }
    base::Status WriteBoolean(bool) override { return nullptr; }
    base::Result<DocumentWriter*> WriteCodeWithScope(std::string_view) override { return base::NewError("no"); }
    base::Status WriteDBPointer(std::string_view, const primitive::ObjectID&) override { return nullptr; }
    base::Status WriteDateTime(int64_t) override { return nullptr; }
    base::Status WriteDecimal128(const primitive::Decimal128&) override { return nullptr; }
    base::Result<DocumentWriter*> WriteDocument() override { return base::NewError("no"); }
    base::Status WriteDouble(double) override { return nullptr; }
    base::Status WriteInt32(int32_t) override { return nullptr; }
    base::Status WriteInt64(int64_t) override { return nullptr; }
    base::Status WriteJavascript(std::string_view) override { return nullptr; }
    base::Status WriteMaxKey() override { return nullptr; }
    base::Status WriteMinKey() override { return nullptr; }
    base::Status WriteNull() override { return nullptr; }
    base::Status WriteObjectID(const primitive::ObjectID&) override { return nullptr; }
    base::Status WriteRegex(std::string_view, std::string_view) override { return nullptr; }
    base::Status WriteString(std::string_view) override { return nullptr; }
    base::Status WriteSymbol(std::string_view) override { return nullptr; }
    base::Status WriteTimestamp(uint32_t, uint32_t) override { return nullptr; }
    base::Status WriteUndefined() override { return nullptr; }
  };
  ExtJSONValueWriterPool pool;
  std::unique_ptr<ValueWriter> other = std::make_unique<OtherWriter>();
  // The pointer is passed without std::move, so the check after this call can tell whether Put
  // left it in place when refusing.
  EXPECT_FALSE(pool.Put(other));
  EXPECT_NE(other, nullptr);  // still the caller's
}

}  // namespace
}  // namespace quarn::bson::bsonrw

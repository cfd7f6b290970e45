/*
 * Walks the Extended JSON reader over small inputs and compares what it hands out with an expected
 * text. renderValue and renderDocumentContents call each other to turn a tree of values into a
 * short tagged string such as {a:i32(1)}, and a failure becomes "ERR:" plus its message, so good
 * and bad inputs fit the same kind of table. renderFast makes the same walk through the calls that
 * return views, and both walks must agree. The byte sources defined here cut the input into uneven
 * reads, and Fixture serves tests that drive the reader call by call, where the order of calls
 * matters.
 */
#include "quarn-driver/bson/bsonrw/extjson_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/io.h"
#include "forwarding.h"
#include "quarn-driver/bson/bsonrw/extjson_test_util.h"

namespace quarn::bson::bsonrw {
namespace {

using bsontype::Type;

// Declared ahead because it and renderValue recurse into each other: a document holds values, and
// a value may be a document or a code scope.
base::Result<std::string> renderDocumentContents(DocumentReader* dr);

// A rendering of what the reader hands out, independent of the Extended JSON writer.
base::Result<std::string> renderValue(ValueReader* vr) {
  // Type() only looks at the value; the matching read in the branch is what consumes it. A branch
  // that returned text without reading would leave the reader on the same value, and the next
  // ReadElement or ReadValue would fail with a position error.
  switch (vr->Type()) {
    case Type::Double: {
      KL_ASSIGN_OR_RETURN(double v, vr->ReadDouble());
      return "d(" + base::FormatDoubleG(v) + ")";
    }
    case Type::String: {
      KL_ASSIGN_OR_RETURN(std::string v, vr->ReadString());
      return "s(" + v + ")";
    }
    case Type::EmbeddedDocument: {
      KL_ASSIGN_OR_RETURN(DocumentReader * dr, vr->ReadDocument());
      return renderDocumentContents(dr);
    }
    case Type::Array: {
      KL_ASSIGN_OR_RETURN(ArrayReader * ar, vr->ReadArray());
      std::string out = "[";
      // The loop has no bound of its own and relies on the reader to report ErrEOA. n only decides
      // whether a comma goes in front, so an empty array gives "[]".
      for (int n = 0;; ++n) {
        base::Result<ValueReader*> v = ar->ReadValue();
        if (!v.ok()) {
          // ErrEOA is the normal end of the array. Any other error is a real failure and goes up
          // unchanged, so that render shows the text of the first fault.
          if (base::Is(v.error(), ErrEOA())) break;
          return v.error();
        }
        // The element is rendered to its last nested part before the loop asks for the next one,
        // since all these handles move one shared position.
        KL_ASSIGN_OR_RETURN(std::string text, renderValue(*v));
        out += (n ? "," : "") + text;
      }
      return out + "]";
    }
    case Type::Binary: {
      KL_ASSIGN_OR_RETURN(BinaryData v, vr->ReadBinary());
      // The subtype comes out in decimal while the input gives it in hexadecimal: "subType": "80"
      // renders as bin(128,...). The bytes are printed in hex, so the base64 text AQID shows as
      // 010203.
      return "bin(" + std::to_string(v.subtype) + "," +
             base::HexEncode(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size())) + ")";
    }
    case Type::Undefined:
      // The value has no content to print, but it still has to be read so that the reader moves
      // past it.
      KL_RETURN_IF_ERROR(vr->ReadUndefined());
      return std::string("undefined");
    case Type::ObjectID: {
      KL_ASSIGN_OR_RETURN(primitive::ObjectID v, vr->ReadObjectID());
      return "oid(" + v.Hex() + ")";
    }
    case Type::Boolean: {
      KL_ASSIGN_OR_RETURN(bool v, vr->ReadBoolean());
      return std::string(v ? "true" : "false");
    }
    case Type::DateTime: {
      KL_ASSIGN_OR_RETURN(int64_t v, vr->ReadDateTime());
      return "date(" + std::to_string(v) + ")";
    }
    case Type::Null:
      KL_RETURN_IF_ERROR(vr->ReadNull());
      return std::string("null");
    case Type::Regex: {
      KL_ASSIGN_OR_RETURN(RegexData v, vr->ReadRegex());
      return "re(" + v.pattern + "," + v.options + ")";
    }
    case Type::DBPointer: {
      KL_ASSIGN_OR_RETURN(DBPointerData v, vr->ReadDBPointer());
      return "dbp(" + v.ns + "," + v.oid.Hex() + ")";
    }
    case Type::JavaScript: {
      KL_ASSIGN_OR_RETURN(std::string v, vr->ReadJavascript());
      return "code(" + v + ")";
    }
    case Type::Symbol: {
      KL_ASSIGN_OR_RETURN(std::string v, vr->ReadSymbol());
      return "sym(" + v + ")";
    }
    case Type::CodeWithScope: {
      KL_ASSIGN_OR_RETURN(CodeWithScopeData v, vr->ReadCodeWithScope());
      // The scope is read from the same input as the code, so it has to be walked to its end here.
      // Only then can the enclosing document go on, as the case with "b": 2 after a $scope shows.
      KL_ASSIGN_OR_RETURN(std::string scope, renderDocumentContents(v.scope));
      return "cws(" + v.code + "," + scope + ")";
    }
    case Type::Int32: {
      KL_ASSIGN_OR_RETURN(int32_t v, vr->ReadInt32());
      return "i32(" + std::to_string(v) + ")";
    }
    case Type::Timestamp: {
      KL_ASSIGN_OR_RETURN(TimestampData v, vr->ReadTimestamp());
      return "ts(" + std::to_string(v.t) + "," + std::to_string(v.i) + ")";
    }
    case Type::Int64: {
      KL_ASSIGN_OR_RETURN(int64_t v, vr->ReadInt64());
      return "i64(" + std::to_string(v) + ")";
    }
    case Type::Decimal128: {
      KL_ASSIGN_OR_RETURN(primitive::Decimal128 v, vr->ReadDecimal128());
      return "dec(" + v.String() + ")";
    }
    case Type::MinKey:
      KL_RETURN_IF_ERROR(vr->ReadMinKey());
      return std::string("minkey");
    case Type::MaxKey:
      KL_RETURN_IF_ERROR(vr->ReadMaxKey());
      return std::string("maxkey");
    default:
      // Reached for a type without a branch above, for instance the Type{} that the reader reports
      // when it has no value to offer.
      return base::NewError("type " + bsontype::String(vr->Type()));
  }
}

// Reads elements until ErrEOD and joins them as key:value pairs. It starts wherever the reader
// stands, so called on a document that is partly read it renders just the remaining elements,
// still inside braces; the skip tests depend on that.
base::Result<std::string> renderDocumentContents(DocumentReader* dr) {
  std::string out = "{";
  for (int n = 0;; ++n) {
    base::Result<DocumentReader::Element> el = dr->ReadElement();
    if (!el.ok()) {
      // Reading up to ErrEOD is also what lets the reader leave this document, so the loop may not
      // stop at the last expected key.
      if (base::Is(el.error(), ErrEOD())) break;
      return el.error();
    }
    // The value is consumed before the next ReadElement, which is refused while an element is
    // still unread.
    KL_ASSIGN_OR_RETURN(std::string text, renderValue(el->value));
    out += (n ? "," : "") + el->key + ":" + text;
  }
  return out + "}";
}

// The whole input rendered, or "ERR:" and the first error's text.
std::string render(std::string_view text, bool canonical) {
  // The source is given a span over the caller's text, which has to live until the rendering is
  // done.
  base::MemoryReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  base::Result<std::unique_ptr<ValueReader>> vr = NewExtJSONValueReader(&src, canonical);
  // Failures while the reader is set up and failures during the walk come out in the same form. A
  // table row therefore need not say at which of the two stages its input is rejected.
  if (!vr.ok()) return "ERR:" + vr.error().Message();
  base::Result<std::string> out = renderValue(vr->get());
  return out.ok() ? *out : "ERR:" + out.error().Message();
}

// The same, from a source that hands out at most chunk bytes per read.
std::string renderInChunks(std::string_view text, size_t chunk) {
  testutil::ChunkReader src(text, chunk);
  // The fixed false asks for the relaxed mode, so the result may be compared with render(text,
  // kRelaxed).
  base::Result<std::unique_ptr<ValueReader>> vr = NewExtJSONValueReader(&src, false);
  if (!vr.ok()) return "ERR:" + vr.error().Message();
  base::Result<std::string> out = renderValue(vr->get());
  return out.ok() ? *out : "ERR:" + out.error().Message();
}

using testutil::kCanonical;
using testutil::kRelaxed;

// Pins the type the reader picks for each form of value. A bare 2147483647 stays a 32-bit integer
// while 2147483648 becomes a 64-bit one, and {"$numberLong": "1"} stays 64-bit although it would
// fit in 32. The value 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour
// through floating point would show up as a changed digit.
TEST(ExtJSONReader, EveryTypeInBothModes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a": {"$numberDouble": "1.5"}, "b": 2.5, "c": {"$numberDouble": "-0.0"}})", "{a:d(1.5),b:d(2.5),c:d(-0)}"},
      {R"({"a": {"$numberDouble": "Infinity"}, "b": {"$numberDouble": "-Infinity"}, "c": {"$numberDouble": "1E+06"}})",
       "{a:d(+Inf),b:d(-Inf),c:d(1e+06)}"},
      {R"({"a": "x\u00e9", "": ""})", "{a:s(x\xC3\xA9),:s()}"},
      {R"({"a": {"b": {"c": [1, {"d": null}]}}})", "{a:{b:{c:[i32(1),{d:null}]}}}"},
      {R"({"a": {"$binary": {"base64": "AQID", "subType": "80"}}})", "{a:bin(128,010203)}"},
      {R"({"a": {"$binary": "AQID", "$type": "00"}})", "{a:bin(0,010203)}"},
      {R"({"a": {"$binary": {"subType": "5", "base64": ""}}})", "{a:bin(5,)}"},
      {R"({"a": {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"}})", "{a:bin(4,00112233445566778899aabbccddeeff)}"},
      {R"({"a": {"$undefined": true}})", "{a:undefined}"},
      {R"({"a": {"$oid": "5F0000000000000000000abc"}})", "{a:oid(5f0000000000000000000abc)}"},
      {R"({"a": true, "b": false, "c": null})", "{a:true,b:false,c:null}"},
      {R"({"a": {"$date": {"$numberLong": "-1"}}})", "{a:date(-1)}"},
      {R"({"a": {"$regularExpression": {"pattern": "^x\"", "options": "xi"}}})", "{a:re(^x\",xi)}"},
      {R"({"a": {"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "5f0000000000000000000001"}}}})",
       "{a:dbp(db.c,5f0000000000000000000001)}"},
      {R"({"a": {"$code": "f[]"}, "b": 1})", "{a:code(f[]),b:i32(1)}"},
      {R"({"a": {"$code": "f[]", "$scope": {"x": 1}}, "b": 2})", "{a:cws(f[],{x:i32(1)}),b:i32(2)}"},
      {R"({"a": {"$code": "f[]", "$scope": {}}})", "{a:cws(f[],{})}"},
      {R"({"a": {"$symbol": "sym"}})", "{a:sym(sym)}"},
      {R"({"a": {"$numberInt": "-5"}, "b": {"$numberInt": "+7"}, "c": 2147483647})",
       "{a:i32(-5),b:i32(7),c:i32(2147483647)}"},
      {R"({"a": {"$numberLong": "9007199254740993"}, "b": 2147483648, "c": {"$numberLong": "1"}})",
       "{a:i64(9007199254740993),b:i64(2147483648),c:i64(1)}"},
      {R"({"a": {"$timestamp": {"t": 4294967295, "i": 0}}})", "{a:ts(4294967295,0)}"},
      {R"({"a": {"$numberDecimal": "1.5E+3"}})", "{a:dec(1.5E+3)}"},
      {R"({"a": {"$minKey": 1}, "b": {"$maxKey": 1}})", "{a:minkey,b:maxkey}"},
      // Keys that are no wrappers make plain documents, and the outermost object is always a document.
      {R"({"a": {"$regex": "^x", "$options": "i"}, "b": {"$type": "string"}})",
       "{a:{$regex:s(^x),$options:s(i)},b:{$type:s(string)}}"},
      {R"({"$oid": "5f0000000000000000000000"})", "{$oid:s(5f0000000000000000000000)}"},
      {R"({"a": {}, "b": [], "c": [{}, {}], "d": [[]]})", "{a:{},b:[],c:[{},{}],d:[[]]}"},
      // Only the first top-level value is read; what follows is never looked at.
      {R"({"a": 1} this is never scanned)", "{a:i32(1)}"},
      {R"([1, "a", [2]])", "[i32(1),s(a),[i32(2)]]"},
      {"7", "i32(7)"},
  };
  // A row belongs in this table only if both modes read it alike. Inputs whose result depends on
  // the mode need a table with two expected texts, as in the date test below.
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.in, kCanonical), c.want) << c.in;
    EXPECT_EQ(render(c.in, kRelaxed), c.want) << c.in;
  }
}

// The canonical mode takes a $date only as an object holding $numberLong, while the relaxed one
// also takes an ISO-8601 string or a whole number of milliseconds. So "1970-01-01T00:00:01.5Z" is
// date(1500) in one mode and an error in the other. A second key after the date value is refused
// in both.
TEST(ExtJSONReader, DatesDependOnTheMode) {
  struct Case {
    std::string in, canonical, relaxed;
  } cases[] = {
      {R"({"a": {"$date": "1970-01-01T00:00:01.5Z"}})", "ERR:invalid JSON input; expected {", "{a:date(1500)}"},
      {R"({"a": {"$date": 42}})", "ERR:invalid JSON input; expected {", "{a:date(42)}"},
      {R"({"a": {"$date": 8589934592}})", "ERR:invalid JSON input; expected {", "{a:date(8589934592)}"},
      {R"({"a": {"$date": 1.5}})", "ERR:invalid JSON input; expected {",
       "ERR:$date value should be string or object, but instead is double"},
      {R"({"a": {"$date": {"$numberLong": "0"}}})", "{a:date(0)}", "{a:date(0)}"},
      {R"({"a": {"$date": [1]}})", "ERR:invalid JSON input; expected object for UTC datetime",
       "ERR:invalid JSON input; expected ISO-8601 Internet Date/Time Format as described in RFC-3339 for UTC datetime"},
      {R"({"a": {"$date": {"$numberLong": "0"}, "b": 1}})",
       "ERR:invalid JSON input; expected value and then } for UTC datetime",
       "ERR:invalid JSON input; expected value and then } for UTC datetime"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.in, kCanonical), c.canonical) << c.in;
    EXPECT_EQ(render(c.in, kRelaxed), c.relaxed) << c.in;
  }
}

// Compares whole error texts, so changing the wording of a message in the reader means changing
// its row here. Positions count from zero: in "[1 2]" the 2 stands at index 3. An input that stops
// short in the middle of an object, such as {"a":1, is reported at position 0.
TEST(ExtJSONReader, MalformedInput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // The first look at the input.
      {"}", "ERR:invalid JSON input"},
      {"{", "ERR:invalid JSON input"},
      {"[}", "ERR:invalid JSON input; unexpected } at position 1"},
      // Grammar.
      {"[1 2]", "ERR:invalid JSON input; unexpected number (2) at position 3"},
      {R"({"a" 1})", "ERR:invalid JSON input: missing colon after key \"a\""},
      {R"({"a":1,})", "ERR:invalid JSON input; unexpected } at position 7"},
      {"[1,]", "ERR:invalid JSON input; unexpected ] at position 3"},
      {R"({"a":1)", "ERR:invalid JSON input; unexpected end of input at position 0"},
      {R"({"a":[1})", "ERR:invalid JSON input; unexpected } at position 7"},
      {R"({"a":1.5 "b")", "ERR:invalid JSON input; unexpected string (\"b\") at position 9"},
      {R"([true true])", "ERR:invalid JSON input; unexpected boolean literal (true) at position 6"},
      {R"([null null])", "ERR:invalid JSON input; unexpected null literal at position 6"},
      {R"([1.5 2.5])", "ERR:invalid JSON input; unexpected number (2.5) at position 5"},
      {R"({"a": "unterminated)", "ERR:end of input in JSON string"},
      {R"({"a": tru)", "ERR:EOF"},
      // Single-value wrappers.
      {R"({"a": {"$numberInt": 5}})", "ERR:invalid JSON input; expected value for 32-bit integer"},
      {R"({"a": {"$oid": "x", "b": 1}})", "ERR:invalid JSON input; expected } after value for objectID"},
      {R"({"a": {"$numberInt": "2147483648"}})",
       "ERR:$numberInt value should be int32 but instead is int64: 2147483648"},
      {R"({"a": {"$numberLong": "1.0"}})", "ERR:cannot read \"1.0\" as a number: invalid syntax"},
      {R"({"a": {"$numberDouble": "1e999"}})", "ERR:cannot read \"1e999\" as a number: value out of range"},
      {R"({"a": {"$numberDouble": 1.5}})", "ERR:invalid JSON input; expected value for double"},
      {R"({"a": {"$numberDecimal": "abc"}})", "ERR:$invalid $numberDecimal string: abc"},
      {R"({"a": {"$oid": "5f00"}})", "ERR:the provided hex string is not a valid ObjectID"},
      {R"({"a": {"$minKey": 0}})", "ERR:$minKey value must be 1, but instead is 0"},
      {R"({"a": {"$maxKey": "1"}})", "ERR:invalid JSON input; expected value for max key"},
      {R"({"a": {"$undefined": false}})", "ERR:$undefined balue boolean should be true, but instead is false"},
      {R"({"a": {"$symbol": 1}})", "ERR:invalid JSON input; expected value for symbol"},
      // Binary forms.
      {R"({"a": {"$binary": "AQID"}})", "ERR:invalid JSON input; expected , for binary"},
      {R"({"a": {"$binary": "AQID", "$subType": "00"}})", "ERR:invalid JSON input; expected $type for binary"},
      {R"({"a": {"$binary": "AQID", "$type": "00", "x": 1}})",
       "ERR:invalid JSON input; expected 2 key-value pairs and then } for binary"},
      {R"({"a": {"$binary": 5, "$type": "00"}})",
       "ERR:$binary base64 value should be string, but instead is 32-bit integer"},
      // A wrapper object cut short reports invalid input, never the end-of-document sentinel.
      {R"({"a": {"$binary": {"base64": "AQID"}}})", "ERR:invalid JSON input"},
      {R"({"a": {"$date": {}}})", "ERR:invalid JSON input"},
      {R"({"a": {"$binary": {"base64": "AQID", "subType": "100"}}})",
       "ERR:invalid $binary subType string: \"100\": cannot read \"100\" as a number: value out of range"},
      {R"({"a": {"$binary": {"base64": "AQ!D", "subType": "00"}}})", "ERR:invalid $binary base64 string: AQ!D"},
      {R"({"a": {"$binary": {"base64": "AQID", "type": "00"}}})", "ERR:invalid key in $binary object: type"},
      {R"({"a": {"$uuid": "00112233445566778899aabbccddeeff"}})",
       "ERR:$uuid value does not follow RFC 4122 format regarding length and hyphens"},
      {R"({"a": {"$uuid": "0011223g-4455-6677-8899-aabbccddeeff"}})",
       "ERR:$uuid value does not follow RFC 4122 format regarding hex bytes: invalid hexadecimal character 'g' "
       "(U+0067)"},
      {R"({"a": {"$uuid": 5}})", "ERR:$symbol value should be string, but instead is 32-bit integer"},
      // Other object wrappers.
      {R"({"a": {"$regularExpression": {"pattern": "a", "pattern": 1}}})",
       "ERR:duplicate pattern key in $regularExpression"},
      {R"({"a": {"$regularExpression": "a"}})", "ERR:invalid JSON input; expected { for regex"},
      {R"({"a": {"$timestamp": {"t": 4294967296, "i": 1}}})", "ERR:$timestamp t number should be uint32: 4294967296"},
      {R"({"a": {"$timestamp": {"t": 1, "i": -1}}})", "ERR:$timestamp i number should be uint32: -1"},
      {R"({"a": {"$timestamp": {"t": "1", "i": 1}}})",
       "ERR:$timestamp t value should be uint32, but instead is string"},
      {R"({"a": {"$timestamp": {"t": 1, "t": 1}}})", "ERR:duplicate t key in $timestamp"},
      {R"({"a": {"$timestamp": {"t": {"x": 1}, "i": 1}}})", "ERR:invalid request to read embedded document"},
      {R"({"a": {"$timestamp": {"t": [], "i": 1}}})", "ERR:invalid JSON input; expected value"},
      {R"({"a": {"$dbPointer": {"$ref": "c", "$id": "zz"}}})", "ERR:the provided hex string is not a valid ObjectID"},
      {R"({"a": {"$dbPointer": {"$id": {"$oid": "5f0000000000000000000001"}, "$ref": 1}}})",
       "ERR:$dbPointer $ref value should be string, but instead is 32-bit integer"},
      // Code.
      {R"({"a": {"$code": "x", "b": 1}})", "ERR:invalid extended JSON: unexpected key b in CodeWithScope object"},
      {R"({"a": {"$scope": {}, "$code": "x"}})",
       "ERR:invalid extended JSON: code with $scope must contain $code before $scope"},
      {R"({"a": {"$code": "x", "$scope": 1}})", "ERR:invalid JSON input; expected $scope to be embedded document"},
      {R"({"a": {"$code": 1}})", "ERR:$code value should be string, but instead is 32-bit integer"},
      {R"({"a": {"$code": [1]}})", "ERR:invalid JSON input; expected value for javascript"},
  };
  // Just the relaxed mode is run, because some rows, such as the empty $date object, reach code
  // that depends on the mode.
  for (const auto& c : cases) EXPECT_EQ(render(c.in, kRelaxed), c.want) << c.in;
}

TEST(ExtJSONReader, KeysAfterValuesReadTheSameWhereverAChunkEnds) {
  // Spaces around the comma, key and colon, an escaped key and a wrapper between plain keys: every chunk size
  // puts a boundary somewhere else in them.
  const std::string in =
      "{\"a\":1, \"bb\" : 2.5 ,\"c\\\"d\":\"x\"\t,\n\"e\":{\"$numberLong\":\"7\"}, \"f\":{\"g\":[1,-2]}, \"\":null}";
  const std::string want = "{a:i32(1),bb:d(2.5),c\"d:s(x),e:i64(7),f:{g:[i32(1),i32(-2)]},:null}";
  // The input is first read in one go. If this line holds and the loop below fails, the fault lies
  // in how a token is carried over a chunk boundary and not in the grammar.
  EXPECT_EQ(render(in, kRelaxed), want);
  // Sizes run from one byte per read, where a boundary follows each byte, up to the full length,
  // where the source may give the text in a single read.
  for (size_t chunk = 1; chunk <= in.size(); ++chunk) EXPECT_EQ(renderInChunks(in, chunk), want) << chunk;

  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"a":1, "b" 2})", "ERR:invalid JSON input: missing colon after key \"b\""},
      {R"({"a":1, 2})", "ERR:invalid JSON input; unexpected number (2) at position 8"},
      {R"({"a":1,, "b":2})", "ERR:invalid JSON input; unexpected , at position 7"},
      {R"({"a":1, "b":})", "ERR:invalid JSON input; unexpected } at position 12"},
      {R"({"a":1, "b\x":2})", "ERR:invalid escape sequence in JSON string '\\x'"},
  };
  // These rows fail at or right after the comma between two elements. In {"a":1, 2} the comma is
  // at index 6 and the 2 where a key belongs is at index 8, which is the position expected in the
  // message.
  for (const auto& c : cases) EXPECT_EQ(render(c.in, kRelaxed), c.want) << c.in;
}

// Hands out reads of long and short lengths in turn, so that a short read leaves bytes of the longer one
// before it in the reader's buffer, past the bytes it delivered.
class LongShortReader final : public base::Reader {
 public:
  // Keeps a view, so the text has to outlive the reader. longRead should be at least 1; with 0 the
  // long turns would deliver nothing and report no end.
  LongShortReader(std::string_view data, size_t longRead) : data_(data), long_(longRead) {}
  base::IOResult Read(std::span<uint8_t> p) override {
    // The smallest of the three keeps the copy inside both the caller's buffer and the data that
    // is left. With longRead 4 the reads deliver 4, 1, 4, 1 bytes and so on, until the data runs
    // out.
    const size_t n = std::min({p.size(), short_ ? size_t{1} : long_, data_.size()});
    short_ = !short_;
    std::memcpy(p.data(), data_.data(), n);
    // The view shrinks before the return statement tests it, so the end of input is reported
    // together with the last bytes and not by an extra empty read. A consumer has to use the n
    // bytes before it acts on the error.
    data_.remove_prefix(n);
    return {n, data_.empty() ? base::ErrEOF() : nullptr};
  }

 private:
  std::string_view data_;
  size_t long_;
  // False at the start makes the first read a long one, so there are older bytes in the buffer by
  // the time the first short read arrives.
  bool short_ = false;
};

TEST(ExtJSONReader, ShortReadsAfterLongOnesReadOnlyTheirOwnBytes) {
  // White space at the end of a short read, with punctuation and keys of the longer read still behind it.
  const std::string in = R"({"x": 1,  "y": [2, 3 ] , "z": {"w": "v" } ,  "u" : true })";
  const std::string want = "{x:i32(1),y:[i32(2),i32(3)],z:{w:s(v)},u:true}";
  // Checks the expected text against an ordinary read first; a failure in the loop can then be put
  // down to the pattern of reads.
  ASSERT_EQ(render(in, kRelaxed), want);
  // Starts at 2 because with 1 the long and the short reads would have the same length, and no
  // older bytes would lie past the delivered one.
  for (size_t longRead = 2; longRead <= 24; ++longRead) {
    LongShortReader src(in, longRead);
    base::Result<std::unique_ptr<ValueReader>> vr = NewExtJSONValueReader(&src, false);
    ASSERT_TRUE(vr.ok()) << longRead;
    base::Result<std::string> out = renderValue(vr->get());
    EXPECT_EQ(out.ok() ? *out : "ERR:" + out.error().Message(), want) << longRead;
  }
}

// A NaN compares unequal even to itself, so the rendering or a comparison of doubles could not pin
// the result. The test reads the double by hand and compares its 64 bits as an integer.
TEST(ExtJSONReader, NaNTextGivesItsOwnBitPattern) {
  // 29 is the length of the literal without its closing zero byte; it has to change together with
  // the text. The literal has static storage, so the span stays valid for the whole test.
  base::MemoryReader src(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(R"({"a":{"$numberDouble":"NaN"}})"), 29));
  auto vr = NewExtJSONValueReader(&src, kCanonical);
  ASSERT_TRUE(vr.ok());
  auto dr = (*vr)->ReadDocument();
  ASSERT_TRUE(dr.ok());
  auto el = (*dr)->ReadElement();
  ASSERT_TRUE(el.ok());
  base::Result<double> d = el->value->ReadDouble();
  ASSERT_TRUE(d.ok());
  // All exponent bits and the top fraction bit are set, which makes a quiet NaN. The lowest bit is
  // set as well, so the plain pattern 0x7FF8000000000000 would not pass.
  EXPECT_EQ(std::bit_cast<uint64_t>(*d), 0x7FF8000000000001u);
}

// Wraps inner in depth pairs of open and close: nested(2, "[", "1", "]") gives [[1]]. Levels
// inside inner are not counted, so nested(199, ..., "{}", ...) is 200 objects deep. A depth of 0
// returns inner alone.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ExtJSONReader, NestingLimit) {
  // 200 objects deep (the outermost counts) are read; the "{" that opens depth 201 fails with its position,
  // counted within the 512-byte chunk that holds it (offset 1000 of the input).
  std::string ok = nested(199, R"({"a":)", "{}", "}");
  // The first eight characters are enough to tell a reading from a failure, because a failed one
  // starts with "ERR:".
  EXPECT_EQ(render(ok, kRelaxed).substr(0, 8), "{a:{a:{a");
  std::string deep = nested(200, R"({"a":)", "{}", "}");
  // Each {"a": is 5 bytes, so 200 of them put the refused brace at offset 1000, and 1000 - 512 =
  // 488 within its chunk.
  EXPECT_EQ(render(deep, kRelaxed), "ERR:invalid JSON input; nesting too deep (201 levels) at position 488");
  // Far beyond the limit, and cut short: the same error, nothing read past it.
  std::string huge(1 << 20, '{');
  // Here the third brace, at index 6, stands where a key or a closing brace belongs. The input
  // therefore fails as bad grammar at that brace, long before the number of levels matters.
  EXPECT_EQ(render("{\"a\":" + huge, kRelaxed), "ERR:invalid JSON input; unexpected { at position 6");
  std::string keys;
  for (int i = 0; i < 100000; ++i) keys += R"({"a":)";
  // With a key in front of each brace the nesting bound is what stops the reader. The comparison
  // ends after "(2", leaving the exact level and the position within the chunk out of it.
  EXPECT_EQ(render(keys, kRelaxed).substr(0, 43), "ERR:invalid JSON input; nesting too deep (2");
  // Arrays are counted apart: a thousand nested arrays are read, inside 200 objects too.
  std::string arrays = "{\"a\":" + nested(1000, "[", "1", "]") + "}";
  std::string want = "{a:" + nested(1000, "[", "i32(1)", "]") + "}";
  // The thousand arrays lie inside one object and are read down to the innermost number, so the
  // bound on objects is shown not to apply to arrays.
  EXPECT_EQ(render(arrays, kRelaxed), want);
  // 200 objects with 1000 arrays inside: skipped (which walks without recursion), then the next element.
  std::string both = "{\"a\":" + nested(199, R"({"a":)", nested(1000, "[", "1", "]"), "}") + ",\"z\":1}";
  {
    base::MemoryReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(both.data()), both.size()));
    auto vr = NewExtJSONValueReader(&src, kRelaxed);
    ASSERT_TRUE(vr.ok());
    auto dr = (*vr)->ReadDocument();
    auto a = (*dr)->ReadElement();
    ASSERT_TRUE(a.ok());
    // The skipped value holds 199 objects and 1000 arrays, and the outermost document makes the
    // 200th object. Both bounds are thus met exactly at the same time, and the skip must still
    // succeed.
    ASSERT_TRUE(a->value->Skip().ok());
    auto z = (*dr)->ReadElement();
    ASSERT_TRUE(z.ok()) << z.error().Message();
    // Finding z proves that the skip matched each closing bracket and brace and stopped right
    // after the value of "a".
    EXPECT_EQ(z->key, "z");
  }
  // One more array, or a million of them, fails at the array that is too deep.
  EXPECT_EQ(render(nested(1001, "[", "", "]"), kRelaxed),
            "ERR:invalid JSON input; nesting too deep (1001 levels) at position 488");
  // The bracket that opens level 1001 is at offset 1000, again 488 within the second chunk of 512
  // bytes. The million brackets after it do not change the message, since reading stops at the
  // first one too deep.
  EXPECT_EQ(render(std::string(1 << 20, '['), kRelaxed),
            "ERR:invalid JSON input; nesting too deep (1001 levels) at position 488");
}

// Drives a reader by hand over one input.
struct Fixture {
  // Takes the text by value and moves it into data, so a test may pass a temporary. src is built
  // over data and not over the parameter, which has been moved from by then.
  explicit Fixture(std::string text, bool canonical = kRelaxed)
      : data(std::move(text)),
        src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    auto r = NewExtJSONValueReader(&src, canonical);
    // A constructor can return no status, and the fatal GoogleTest assertions cannot be used in
    // one, so a failed set-up is thrown and ends the test.
    if (!r.ok()) throw std::runtime_error(r.error().Message());
    vr = std::move(*r);
  }
  // The order of these members matters. They are initialised from top to bottom, and src spans the
  // bytes of data while vr reads through a pointer to src. For the same reason a Fixture has to
  // stay where it was built: moving a short string would leave the span on the old object.
  std::string data;
  base::MemoryReader src;
  // Declared last so that it is destroyed first, while the source it reads from still exists.
  std::unique_ptr<ValueReader> vr;
};

// Skip has to consume a whole value, including nested containers and wrapper objects, and leave
// the reader where a normal read would have. What follows is then rendered, so a skip that stops
// too early or too late changes the text or gives an error.
TEST(ExtJSONReader, SkipLeavesTheReaderOnTheNextElement) {
  struct Case {
    std::string in;
    std::string want;  // the keys and values read after skipping element "a"
  } cases[] = {
      {R"({"a": {"b": [1, {"c": 2}]}, "d": 3})", "d:i32(3)"},
      {R"({"a": {}, "b": 1})", "b:i32(1)"},
      {R"({"a": [], "b": 1})", "b:i32(1)"},
      {R"({"a": {"$code": "f", "$scope": {"x": {}}}, "b": 1})", "b:i32(1)"},
      {R"({"a": {"$binary": {"base64": "", "subType": "00"}}, "b": 1})", "b:i32(1)"},
      {R"({"a": {}})", ""},
      {R"({"x": {"a": {}}, "b": 1})", ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.in);
    auto dr = f.vr->ReadDocument();
    ASSERT_TRUE(dr.ok());
    auto el = (*dr)->ReadElement();
    ASSERT_TRUE(el.ok()) << c.in;
    // This row is checked step by step and leaves the loop body early, so its want column is not
    // consulted.
    if (el->key == "x") {
      // Skip inside a nested document, then the outer document goes on.
      auto inner = el->value->ReadDocument();
      ASSERT_TRUE(inner.ok());
      auto a = (*inner)->ReadElement();
      ASSERT_TRUE(a.ok());
      ASSERT_TRUE(a->value->Skip().ok());
      // Skipping the only element leaves the inner document open. This read finds its end, and
      // after that the outer document can be asked for its next element.
      EXPECT_EQ((*inner)->ReadElement().error(), ErrEOD());
      auto b = (*dr)->ReadElement();
      ASSERT_TRUE(b.ok()) << b.error().Message();
      EXPECT_EQ(b->key, "b");
      continue;
    }
    ASSERT_EQ(el->key, "a");
    ASSERT_TRUE(el->value->Skip().ok()) << c.in;
    // Renders what remains after "a". Nothing remains for {"a": {}}, so the expected text is then
    // a bare pair of braces.
    base::Result<std::string> rest = renderDocumentContents(*dr);
    ASSERT_TRUE(rest.ok()) << c.in << ": " << rest.error().Message();
    EXPECT_EQ(*rest, "{" + c.want + "}") << c.in;
  }
}

TEST(ExtJSONReader, SkippingEmptyDocumentsInArraysKeepsTheArray) {
  // Every value is skipped; the count of values and the end of the array must stay right.
  struct Case {
    std::string in;
    int values;
  } cases[] = {
      {R"([{}])", 1},
      {R"([{}, 1])", 2},
      {R"([{}, {}, [], {"a": {}}])", 4},
      {R"([1, {}])", 2},
  };
  for (const auto& c : cases) {
    Fixture f(c.in);
    auto ar = f.vr->ReadArray();
    ASSERT_TRUE(ar.ok());
    int n = 0;
    // n goes up only after a value has been read and skipped, so at the break it holds the number
    // of values: [{}, 1] ends with 2. An end reported too early gives a smaller count.
    for (;; ++n) {
      base::Result<ValueReader*> v = (*ar)->ReadValue();
      if (!v.ok()) {
        // Every error ends the loop, but just ErrEOA counts as the proper end; another one is
        // recorded as a failure here, before the counts are compared.
        EXPECT_EQ(v.error(), ErrEOA()) << c.in << ": " << v.error().Message();
        break;
      }
      ASSERT_TRUE((*v)->Skip().ok()) << c.in;
      // Bounds the loop, so a reader that lost track of the array and kept handing out values
      // would fail the test instead of hanging it. A new row has to stay at ten values or fewer.
      ASSERT_LT(n, 10) << c.in;
    }
    EXPECT_EQ(n, c.values) << c.in;
  }
  // Inside an enclosing document the next element follows.
  Fixture f(R"({"a": [{}], "b": 1})");
  auto dr = f.vr->ReadDocument();
  auto a = (*dr)->ReadElement();
  auto ar = a->value->ReadArray();
  ASSERT_TRUE((*(*ar)->ReadValue())->Skip().ok());
  // The end of the array has to be read before the document continues, just as ErrEOD closes an
  // inner document.
  EXPECT_EQ((*ar)->ReadValue().error(), ErrEOA());
  auto b = (*dr)->ReadElement();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->key, "b");
}

// Two inputs break off inside open containers and the third lacks a comma between two elements.
// The fault lies behind the start of the value of "a" in each, so ReadElement succeeds and Skip is
// the call that has to find it. That the test returns at all shows that Skip does not loop at the
// end of input.
TEST(ExtJSONReader, SkipOverMalformedInputEnds) {
  for (std::string in : {R"({"a": {"b": [1, 2)", R"({"a": [[[[)", R"({"a": {"b": 1 "c"}})"}) {
    Fixture f(in);
    auto dr = f.vr->ReadDocument();
    auto el = (*dr)->ReadElement();
    ASSERT_TRUE(el.ok());
    EXPECT_FALSE(el->value->Skip().ok()) << in;
  }
}

// All the handles used here act on one reader with one position, so a call that does not fit that
// position has to fail with a text naming both. The calls build on each other: the refused ones
// leave the position alone, and the good ones in between move it on.
TEST(ExtJSONReader, PositionErrors) {
  Fixture f(R"({"a": 1, "b": [2]})");
  auto dr = f.vr->ReadDocument();
  ASSERT_TRUE(dr.ok());
  auto a = (*dr)->ReadElement();
  ASSERT_TRUE(a.ok());
  // A read of the wrong type does not consume the value, which is why ReadInt32 further down still
  // returns 1.
  EXPECT_EQ(a->value->ReadString().error().Message(), "positioned on 32-bit integer, but attempted to read string");
  // Refused because the value of "a" has not been read yet; an element has to be read or skipped
  // before the next can be asked for.
  EXPECT_EQ((*dr)->ReadElement().error().Message(),
            "ReadElement can only read a Element while positioned on a TopLevel, Document, or CodeWithScope but is "
            "positioned on a Element with parent TopLevel");
  ASSERT_EQ(*a->value->ReadInt32(), 1);
  // Reading the 1 took the reader back to the outermost document, whose position is reported as
  // TopLevel. A value can be read there only after ReadElement has moved on to one.
  EXPECT_EQ(f.vr->ReadInt32().error().Message(),
            "ReadInt32 can only read while positioned on a Element or Value but is positioned on a TopLevel");
  auto b = (*dr)->ReadElement();
  ASSERT_TRUE(b.ok());
  auto ar = b->value->ReadArray();
  ASSERT_TRUE(ar.ok());
  // f.vr is the same reader that is now inside the array, so even the outermost handle reports the
  // array as its position.
  EXPECT_EQ(f.vr->ReadDocument().error().Message(),
            "ReadDocument can only read a Document while positioned on a TopLevel, Element, or Value but is "
            "positioned on a Array with parent Element");
  EXPECT_EQ(f.vr->Skip().error().Message(),
            "Skip can only read while positioned on a Element or Value but is positioned on a Array with parent "
            "Element");
  auto v = (*ar)->ReadValue();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*ar)->ReadValue().error().Message(),
            "ReadValue can only read a Value while positioned on a Array but is positioned on a Value with parent "
            "Array");
  ASSERT_EQ(*(*v)->ReadInt32(), 2);
  // The containers close from the inside out: first the end of the array, then the end of the
  // document around it.
  EXPECT_EQ((*ar)->ReadValue().error(), ErrEOA());
  EXPECT_EQ((*dr)->ReadElement().error(), ErrEOD());
}

// Once the outermost value is finished, further reads give the end-of-file error and Type() falls
// back to Type{}. For a container the end marker comes once: the first ReadValue on [] gives
// ErrEOA, and the next one already gives ErrEOF.
TEST(ExtJSONReader, NothingIsLeftAfterTheOutermostValue) {
  Fixture scalar("5");
  ASSERT_EQ(*scalar.vr->ReadInt32(), 5);
  EXPECT_EQ(scalar.vr->ReadInt32().error(), base::ErrEOF());
  EXPECT_EQ(scalar.vr->Type(), Type{});

  Fixture array("[]");
  auto ar = array.vr->ReadArray();
  ASSERT_TRUE(ar.ok());
  EXPECT_EQ((*ar)->ReadValue().error(), ErrEOA());
  EXPECT_EQ((*ar)->ReadValue().error(), base::ErrEOF());
  EXPECT_EQ(array.vr->Skip().error(), base::ErrEOF());
}

// An empty input does not fail at set-up, otherwise the Fixture would throw. It shows up on the
// first use instead: there is no type, and reading a document reports the position as invalid.
TEST(ExtJSONReader, EmptyInputHasNoType) {
  Fixture f("");
  EXPECT_EQ(f.vr->Type(), Type{});
  EXPECT_EQ(f.vr->ReadDocument().error().Message(), "positioned on invalid, but attempted to read embedded document");
}

// The source fails before it has delivered a byte. The caller gets ErrInvalidJSON in place of the
// source's own error, so the "disk on fire" text is not what this comparison sees.
TEST(ExtJSONReader, SourceErrorsAtSetUpBecomeInvalidJSON) {
  testutil::FailingReader r("", base::NewError("disk on fire"));
  auto vr = NewExtJSONValueReader(&r, kRelaxed);
  ASSERT_FALSE(vr.ok());
  EXPECT_EQ(vr.error(), ErrInvalidJSON());
}

// What the allocation-free forms hand out, rendered as renderValue renders the interfaces' answers: keys and
// strings through their views, containers through nextElement and nextValue, other values as renderValue
// reads them.
base::Result<std::string> renderFast(ExtJSONReader& r) {
  switch (r.Type()) {
    case Type::String: {
      KL_ASSIGN_OR_RETURN(std::string_view v, r.readStringView());
      // The view is copied into a string at once, since it is only lent by the reader and the next
      // read may replace what it points to.
      return "s(" + std::string(v) + ")";
    }
    case Type::EmbeddedDocument: {
      KL_RETURN_IF_ERROR(r.ReadDocument());
      std::string out = "{";
      std::string_view key;
      for (int n = 0; r.nextElement(key); ++n) {
        // The key is appended before the value is rendered. It is a view as well, and reading the
        // value moves the reader on and may load another chunk; joining both afterwards would use
        // a key that may no longer be there.
        out += (n ? "," : "") + std::string(key) + ":";
        KL_ASSIGN_OR_RETURN(std::string text, renderFast(r));
        out += text;
      }
      // nextElement returns false both at the end of the document and on a failure, so the error
      // has to be looked at after the loop. Without this line a malformed document would be
      // rendered as if it had ended normally.
      if (r.error()) return r.error();
      return out + "}";
    }
    case Type::Array: {
      KL_RETURN_IF_ERROR(r.ReadArray());
      std::string out = "[";
      for (int n = 0; r.nextValue(); ++n) {
        KL_ASSIGN_OR_RETURN(std::string text, renderFast(r));
        out += (n ? "," : "") + text;
      }
      // The same check for nextValue, whose false is just as ambiguous.
      if (r.error()) return r.error();
      return out + "]";
    }
    default:
      // Scalars and wrappers have no view form here and go through renderValue. That includes code
      // with a scope, so a scope document is walked through the interfaces even in the fast
      // rendering.
      return renderValue(&r);
  }
}

// Inputs that take every path of the reader: every type and wrapper, keys and strings with escapes or longer
// than a short string holds, empty and nested containers, and malformed text in each position.
const char* const kFastPathCorpus[] = {
    R"j({"_id": {"$oid": "5f0000000000000000000abc"}, "name": "a \"quoted\" name", "age": 42, "f": -1.25,)j"
    R"j( "big": 12345678901234567890, "e": 1e3, "visits": {"$numberLong": "1099511627776"},)j"
    R"j( "created": {"$date": "2024-03-01T12:34:56.789Z"}, "active": true, "no": false, "tags": ["x", "yy", "z"],)j"
    R"j( "a key longer than sixteen bytes": {"street": "Main Street 1", "geo": [52.52, 13.405], "n": null},)j"
    R"j( "k\u00e9y": "v\u00e9", "": "", "empty": {}, "none": [], "nested": [[1, [2]], {"a": [{}]}, {}]})j",
    R"j({"a": {"$numberDouble": "1.5"}, "b": {"$numberInt": "-5"}, "c": {"$numberDecimal": "1.5E+3"},)j"
    R"j( "d": {"$binary": {"base64": "AQID", "subType": "80"}}, "e": {"$binary": "AQID", "$type": "00"},)j"
    R"j( "f": {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"}, "g": {"$undefined": true},)j"
    R"j( "h": {"$regularExpression": {"pattern": "^x", "options": "i"}}, "i": {"$symbol": "s"},)j"
    R"j( "j": {"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "5f0000000000000000000001"}}},)j"
    R"j( "k": {"$code": "f()"}, "l": {"$code": "g()", "$scope": {"x": [1, {"y": "z"}]}}, "m": {"$minKey": 1},)j"
    R"j( "n": {"$maxKey": 1}, "o": {"$timestamp": {"t": 1, "i": 2}}, "p": {"$date": {"$numberLong": "-1"}},)j"
    R"j( "q": {"$regex": "^x", "$options": "i"}, "r": [{"$oid": "5f0000000000000000000002"}, {"$numberLong": "3"}]})j",
    R"j([1, "a", [2, [3, {}]], {"b": [true, null]}, -0.5])j",
    "7",
    R"j({"a":1, "b" 2})j",
    R"j({"a":1, 2})j",
    R"j({"a":1,, "b":2})j",
    R"j({"a":1, "b":})j",
    R"j({"a": [1, 2,]})j",
    R"j({"a": [1 2]})j",
    R"j({"a": ["x" "y"]})j",
    R"j({"a": {"b": 1]})j",
    R"j({"a": "unterminated)j",
    R"j({"long key that never ends": )j",
    R"j({"a": {"$oid": "x", "b": 1}})j",
    R"j({"a": {"$numberLong": 5}})j",
    R"j({"a": {"$date": [1]}})j",
    R"j({"a": {"$code": "x", "b": 1}})j",
    R"j({"a": {"$binary": {"base64": "AQID"}}})j",
    R"j({"a": [{"$numberInt": "1"}, {"$numberInt": 1}]})j",
    R"j({"a": 1} trailing)j",
};

// The rendering of the first value of src by the interfaces (fast false) or the allocation-free forms.
std::string renderFrom(base::Reader* src, bool canonical, bool fast) {
  // Asks for the concrete reader type, because nextElement, nextValue and readStringView are
  // called on it directly by renderFast.
  base::Result<std::unique_ptr<ExtJSONReader>> r = NewExtJSONReader(src, canonical);
  if (!r.ok()) return "ERR:" + r.error().Message();
  base::Result<std::string> out = fast ? renderFast(**r) : renderValue(r->get());
  return out.ok() ? *out : "ERR:" + out.error().Message();
}

// Holds the two ways of reading against each other for all corpus inputs, modes and chunk sizes.
// Failing inputs count too: both sides get the same chunks, so even the positions in their
// messages have to agree.
TEST(ExtJSONReader, AllocationFreeFormsReadAsTheInterfacesWhereverAChunkEnds) {
  // Makes a std::string of each literal, which stays in place for the whole iteration while the
  // chunked sources read from it.
  for (const std::string in : kFastPathCorpus) {
    for (bool canonical : {kCanonical, kRelaxed}) {
      const std::string whole = render(in, canonical);
      // Chunk sizes put the boundary in every token, including between a key viewed in the chunk and its value.
      for (size_t chunk = 1; chunk <= in.size(); ++chunk) {
        // Two sources over the same text, because a source is used up by the reader that reads it.
        testutil::ChunkReader a(in, chunk), b(in, chunk);
        const std::string fast = renderFrom(&a, canonical, true);
        EXPECT_EQ(fast, renderFrom(&b, canonical, false)) << in << " chunk " << chunk;
        // Error texts give positions within a chunk; what is read does not depend on the chunks.
        if (whole.rfind("ERR:", 0) != 0) {
          EXPECT_EQ(fast, whole) << in << " chunk " << chunk;
        }
      }
    }
  }
  // The whole corpus is meaningful: the first inputs read, the malformed ones fail.
  EXPECT_EQ(render(kFastPathCorpus[0], kRelaxed).substr(0, 62),
            "{_id:oid(5f0000000000000000000abc),name:s(a \"quoted\" name),age");
  EXPECT_EQ(render(R"({"a":1, "b" 2})", kRelaxed), "ERR:invalid JSON input: missing colon after key \"b\"");
}

// Follows {"a": [1], "b": {}} to its end and checks after each false that no error is set. A false
// without an error means the container has ended, and the reader then stands in the one around it.
TEST(ExtJSONReader, AllocationFreeFormsEndContainersWithoutAnError) {
  const std::string_view in = R"({"a": [1], "b": {}})";
  base::MemoryReader src(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  auto r = NewExtJSONReader(&src, kRelaxed);
  ASSERT_TRUE(r.ok());
  ExtJSONReader& er = **r;
  ASSERT_TRUE(er.ReadDocument().ok());
  std::string_view key;
  ASSERT_TRUE(er.nextElement(key));
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(er.ReadArray().ok());
  ASSERT_TRUE(er.nextValue());
  EXPECT_EQ(*er.ReadInt32(), 1);
  EXPECT_FALSE(er.nextValue());
  EXPECT_FALSE(er.error());
  ASSERT_TRUE(er.nextElement(key));
  EXPECT_EQ(key, "b");
  ASSERT_TRUE(er.ReadDocument().ok());
  // This false closes the empty document of "b". The same call two lines on is therefore made on
  // the outer document, and its false closes that one.
  EXPECT_FALSE(er.nextElement(key));
  EXPECT_FALSE(er.error());
  EXPECT_FALSE(er.nextElement(key));
  EXPECT_FALSE(er.error());
  // Nothing is left after the outermost document: a further request fails as ReadElement fails there.
  EXPECT_FALSE(er.nextElement(key));
  // The third request is the first with no container left to close, so it sets the end-of-file
  // error in place of a plain end.
  EXPECT_EQ(er.error(), base::ErrEOF());
}

TEST(ExtJSONReader, WrappersWholeInTheInputReadAsTokenByToken) {
  // A single-value wrapper that lies whole in the input is read in one scan; one byte per read takes it token
  // by token. Values the wrapper does not take, extra keys and the nesting bound must end alike.
  const std::string oid = R"("5f0000000000000000000abc")";
  // Both sides are compared as whole texts, error messages included. A new row should therefore
  // not fail with a position in its message, because positions count within a chunk and the two
  // sides use different chunks. The first row is also looked up by index after the loop, so new
  // ones go further down.
  const std::string cases[] = {
      R"({"a": {"$oid": )" + oid + R"(}, "b": [{"$oid": )" + oid + "}, 1]}",
      R"({"a": {"$oid": 5}})",
      R"({"a": {"$oid": "5f0000000000000000000abz"}})",
      R"({"a": {"$numberLong": "1x"}})",
      R"({"a": {"$date": "2024-02-30T00:00:00Z"}})",
      R"({"a": {"$oid": )" + oid + R"(, "x": 1}})",
      R"({"a": {"$oid" : )" + oid + " } }",
      R"({"a": {"$numberLong": "-12"}, "b": {"$numberLong": 12}})",
      R"({"a": {"$numberInt": "7"}, "b": {"$numberInt": 7}})",
      R"({"a": {"$numberDouble": "-Infinity"}, "b": {"$numberDouble": 1.5}})",
      R"({"a": {"$numberDecimal": "1.5"}, "b": {"$numberDecimal": null}})",
      R"({"a": {"$symbol": "s"}, "b": {"$symbol": false}})",
      R"({"a": {"$undefined": true}, "b": {"$undefined": 1}})",
      R"({"a": {"$minKey": 1}, "b": {"$maxKey": 1}})",
      R"({"a": {"$minKey": 2}})",
      R"({"a": {"$maxKey": "1"}})",
      R"({"a": {"$maxKey": 1.0}})",
      R"({"a": {"$date": "2024-03-01T12:34:56.789Z"}})",
      R"({"a": {"$date": 1234}, "b": {"$date": -5000000000}})",
      R"({"a": {"$date": true}})",
      R"({"a": {"$date": "2024-03-01T12:34:56.789Z", "b": 1}})",
      R"({"a": {"$unknown": 1}, "b": {"$binary": "AQID"}})",
      R"({"a": {"$dbPointer": {"$ref": "c", "$id": {"$oid": )" + oid + "}}}}",
      R"j({"k": {"$code": "f()", "$scope": {"x": {"$numberLong": "1"}}}, "z": {"$code": "g()"}})j",
      R"([{"$numberLong": "1"}, {"$oid": )" + oid + "}]",
      // A plain document's first key is taken with its "{" in the same scan.
      R"({"a": {"b" 1}})",
      R"([{"b" 1}])",
      R"({"a": {"b": [{"c": {"d": "e"}}], "f": 1}})",
  };
  for (const std::string& in : cases) {
    for (bool canonical : {kCanonical, kRelaxed}) {
      testutil::ChunkReader bytewise(in, 1);
      // render sees the text in large pieces and bytewise one byte at a time, so the two sides
      // reach the value by different ways through the reader.
      EXPECT_EQ(render(in, canonical), renderFrom(&bytewise, canonical, false)) << in << " canonical " << canonical;
    }
  }
  // Equal results on both sides could also be two equal failures; this pins the actual text for a
  // wrapper in an object and one in an array.
  EXPECT_EQ(render(cases[0], kRelaxed), "{a:oid(5f0000000000000000000abc),b:[oid(5f0000000000000000000abc),i32(1)]}");
  // At the nesting bound the wrapper is an object too deep, however it lies.
  const std::string inner = R"({"$oid": )" + oid + "}";
  // A wrapper counts as one object: 199 levels around it make 200, which is still read. The next
  // line has 200 around it, so the wrapper's own brace opens level 201 and is refused. The text is
  // cut after "(201 " to leave the position out.
  EXPECT_EQ(render(nested(199, R"({"a":)", inner, "}"), kRelaxed).substr(0, 8), "{a:{a:{a");
  EXPECT_EQ(render(nested(200, R"({"a":)", inner, "}"), kRelaxed).substr(0, 46),
            "ERR:invalid JSON input; nesting too deep (201 ");
}

TEST(ExtJSONReader, EscapedStringsReadAsTokenByToken) {
  // A string with one-character escapes that lies whole in the input is unescaped in one scan; one byte per
  // read takes the general scan. Counts of escapes around the number whose places the scan keeps, every
  // escape, escapes at either end, long runs between them, and faults after many good escapes must end alike.
  auto escapes = [](int n) {
    std::string out;
    // Each piece holds exactly one escape, so escapes(n) contains n of them. The three pieces take
    // turns between an escape at the end, one at the start and one that stands alone; escapes(3)
    // reads back as a, a quote, a backslash, bc and a line feed.
    for (int i = 0; i < n; ++i) out += i % 3 == 0 ? "a\\\"" : i % 3 == 1 ? "\\\\bc" : "\\n";
    return out;
  };
  // The rows with index 3 and 7 are looked up again after the loop, so new rows belong at the end.
  // The last row stops right after a backslash, which leaves an escape without its second
  // character.
  const std::string cases[] = {
      R"({"a": "\""})",
      R"({"a": "\"\\\/\b\f\n\r\t", "b\tc": 1})",
      "{\"a\": \"" + escapes(8) + "\", \"" + escapes(8) + "\": 1}",
      "{\"a\": \"" + escapes(9) + "\", \"" + escapes(9) + "\": 1}",
      "{\"a\": [\"" + escapes(40) + "\", \"" + escapes(17) + "\"]}",
      R"({"a": "\tstarts and ends with an escape\t"})",
      R"({"a": "a run of more than sixteen bytes\"and another run of more than sixteen\\"})",
      "{\"a\": \"" + escapes(9) + R"(\x"})",
      "{\"a\": \"" + escapes(9) + R"(\u00e9"})",
      "{\"a\": \"" + escapes(9) + "\\",
  };
  for (const std::string& in : cases) {
    for (bool canonical : {kCanonical, kRelaxed}) {
      testutil::ChunkReader bytewise(in, 1), whole(in, in.size());
      // The two sides differ in two respects, the size of the reads and the form of the calls, so
      // a mismatch here may come from either one.
      EXPECT_EQ(renderFrom(&whole, canonical, true), renderFrom(&bytewise, canonical, false))
          << in << " canonical " << canonical;
    }
  }
  // Nine escapes are three full rounds of the pieces, once as a value and once as a key.
  EXPECT_EQ(render(cases[3], kRelaxed), "{a:s(a\"\\bc\na\"\\bc\na\"\\bc\n),a\"\\bc\na\"\\bc\na\"\\bc\n:i32(1)}");
  EXPECT_EQ(render(cases[7], kRelaxed), "ERR:invalid escape sequence in JSON string '\\x'");
}

// Hands out one read of first bytes, then reads of rest bytes: the later chunks leave bytes of the first one
// in the reader's buffer past their end.
class ShrinkingReader final : public base::Reader {
 public:
  // Keeps a view of the text, as LongShortReader does. next_ starts as the size of the first read;
  // a rest of 0 would make the later reads deliver nothing without reporting the end.
  ShrinkingReader(std::string_view data, size_t first, size_t rest) : data_(data), next_(first), rest_(rest) {}
  base::IOResult Read(std::span<uint8_t> p) override {
    const size_t n = std::min({p.size(), next_, data_.size()});
    // Set after n has been worked out, so the first size applies to one read and rest_ to all the
    // later ones.
    next_ = rest_;
    std::memcpy(p.data(), data_.data(), n);
    data_.remove_prefix(n);
    return {n, data_.empty() ? base::ErrEOF() : nullptr};
  }

 private:
  std::string_view data_;
  size_t next_, rest_;
};

TEST(ExtJSONReader, StringsCutByAChunkEndIgnoreOlderBytesPastIt) {
  // The first read is full of quotes and backslashes; the strings of the short reads after it run past the
  // end of their chunks, where those bytes still lie.
  const std::string head = R"({"q": ")" + std::string(24, '\\') + R"(\"\"\"\"\"\"\"\"\"\"\"\"", )";
  const std::string in = head + R"("key running past": "a value running past several chunk ends", "b": ["x\ty", "z"]})";
  const std::string want = "{q:s(" + std::string(12, '\\') + std::string(12, '"') +
                           "),key running past:s(a value running past several chunk ends),b:[s(x\ty),s(z)]}";
  ASSERT_EQ(render(in, kRelaxed), want);
  for (size_t rest = 1; rest <= 20; ++rest) {
    // The first read ends exactly with the head, so the key and the long value arrive in reads of
    // at most 20 bytes. If a scan ran past the end of such a chunk, it would meet an old quote or
    // backslash and end the string early or unescape it wrongly.
    ShrinkingReader src(in, head.size(), rest);
    EXPECT_EQ(renderFrom(&src, kRelaxed, true), want) << rest;
  }
}

// Compares the bytes the copier writes for the same input read both ways. The corpus holds
// documents, an array, a scalar and malformed texts, so success and failure are both covered.
TEST(ExtJSONReader, CopierReadsExtendedJSONAsThroughTheInterfaces) {
  // The copier takes the allocation-free forms when its source is the Extended JSON reader; behind a plain
  // forwarding reader it goes through the interfaces. Both must write the same bytes or fail alike.
  auto copy = [](const std::string& in, size_t chunk, bool plain) -> std::string {
    testutil::ChunkReader src(in, chunk);
    base::Result<std::unique_ptr<ExtJSONReader>> r = NewExtJSONReader(&src, kRelaxed);
    if (!r.ok()) return "ERR:" + r.error().Message();
    // The wrapper passes calls on but is a type of its own, so the copier cannot tell that an
    // Extended JSON reader stands behind it.
    testing::PlainReader forwarded(**r);
    ValueReader& vr = plain ? static_cast<ValueReader&>(forwarded) : static_cast<ValueReader&>(**r);
    std::vector<uint8_t> out;
    base::Status st = nullptr;
    // The outermost value decides the call: a document is appended as a document, while an array
    // or a scalar such as 7 goes through the call for values. Just the error of that second call
    // is kept, because the bytes are already in out.
    if (vr.Type() == Type::EmbeddedDocument) {
      st = Copier().AppendDocumentBytes(out, vr);
    } else {
      st = Copier().AppendValueBytes(out, vr).error();
    }
    if (!st.ok()) return "ERR:" + st.error().Message();
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  };
  for (const std::string in : kFastPathCorpus) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, in.size()}) {
      // Both copies use the same chunk size, so error messages with positions can be compared as
      // they are.
      EXPECT_EQ(copy(in, chunk, false), copy(in, chunk, true)) << in << " chunk " << chunk;
    }
  }
  // Pins the real bytes, so that two equal mistakes cannot pass. The length 0e is 14: 4 bytes for
  // the length itself, 1 for the string type 02, 2 for the name "a" with its zero byte, 4 for the
  // string length 2, 2 for "x" with its zero byte, and 1 for the closing zero.
  EXPECT_EQ(copy(R"({"a": "x"})", 4, false), "0e00000002610002000000780000");
}

}  // namespace
}  // namespace quarn::bson::bsonrw

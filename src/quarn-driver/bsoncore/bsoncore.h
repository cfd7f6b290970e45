#pragma once
// Byte-level BSON: appenders that write values, elements and documents into a caller's buffer, readers that
// take one value, element, key or length off the front of a byte view, and the zero-copy views Value,
// Element, Document and Array.
//
// Lifetime rule: Value, Element, Document and Array never copy or own bytes. They point into the buffer
// they were made from and are valid only while that buffer lives and is not modified or grown (appending
// may move it). Keep the buffer alive for as long as any view, or copy the bytes out.
//
// Thread safety: appenders mutate their buffer (one writer at a time). Views and readers only read; any
// number of threads may read the same bytes through views as long as nobody writes them.
//
// Outside input: readers, Validate, lookups, the OK accessors and the texts never read outside the view and
// never throw on malformed bytes; they report ok=false, an error or an empty/"<malformed>" text. Only the
// plain accessors throw (ElementTypeError on a wrong type, InsufficientBytesError on short bytes).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/primitive/decimal128.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bsoncore/errors.h"

namespace quarn::bsoncore {

namespace primitive = quarn::bson::primitive;
using bsontype::Type;

using base::Buffer;

class Value;
class Element;
class Document;
class Array;

using base::TextOf;
using base::ViewOf;

// ---------------------------------------------------------------------------------------------------------
// Views

// One BSON value: its type code and the bytes of the value (which may run on beyond the value).
class Value {
 public:
  bsontype::Type Type = bsontype::Type(0);
  ByteView Data;

  Value() = default;
  Value(bsontype::Type t, ByteView data) : Type(t), Data(data) {}

  // Typed accessors: the plain form throws ElementTypeError (wrong type) or InsufficientBytesError (short
  // or malformed bytes); the OK form returns nullopt instead.
  double Double() const;
  std::optional<double> DoubleOK() const;
  std::string StringValue() const;
  std::optional<std::string> StringValueOK() const;
  bsoncore::Document Document() const;
  std::optional<bsoncore::Document> DocumentOK() const;
  bsoncore::Array Array() const;
  std::optional<bsoncore::Array> ArrayOK() const;
  // (subtype, data)
  std::pair<uint8_t, ByteView> Binary() const;
  std::optional<std::pair<uint8_t, ByteView>> BinaryOK() const;
  primitive::ObjectID ObjectID() const;
  std::optional<primitive::ObjectID> ObjectIDOK() const;
  bool Boolean() const;
  std::optional<bool> BooleanOK() const;
  int64_t DateTime() const;
  std::optional<int64_t> DateTimeOK() const;
  std::chrono::system_clock::time_point Time() const;
  std::optional<std::chrono::system_clock::time_point> TimeOK() const;
  // (pattern, options)
  std::pair<std::string, std::string> Regex() const;
  std::optional<std::pair<std::string, std::string>> RegexOK() const;
  // (namespace, pointer)
  std::pair<std::string, primitive::ObjectID> DBPointer() const;
  std::optional<std::pair<std::string, primitive::ObjectID>> DBPointerOK() const;
  std::string JavaScript() const;
  std::optional<std::string> JavaScriptOK() const;
  std::string Symbol() const;
  std::optional<std::string> SymbolOK() const;
  // (code, scope)
  std::pair<std::string, bsoncore::Document> CodeWithScope() const;
  std::optional<std::pair<std::string, bsoncore::Document>> CodeWithScopeOK() const;
  int32_t Int32() const;
  std::optional<int32_t> Int32OK() const;
  // (seconds, increment)
  std::pair<uint32_t, uint32_t> Timestamp() const;
  std::optional<std::pair<uint32_t, uint32_t>> TimestampOK() const;
  int64_t Int64() const;
  std::optional<int64_t> Int64OK() const;
  primitive::Decimal128 Decimal128() const;
  std::optional<primitive::Decimal128> Decimal128OK() const;

  // Numeric conversions of double, int32 and int64 (doubles truncated; NaN and out-of-range doubles give
  // the type's minimum; int64 cut to its low 32 bits for AsInt32).
  int32_t AsInt32() const;
  std::optional<int32_t> AsInt32OK() const;
  int64_t AsInt64() const;
  std::optional<int64_t> AsInt64OK() const;
  bool IsNumber() const;

  // Same type and byte-for-byte equal Data of equal length.
  bool Equal(const Value& o) const;
  // A whole value of the type at the start of Data (shallow); otherwise InsufficientBytesError.
  base::Status Validate() const;
  // Canonical Extended JSON; empty when malformed.
  std::string String() const;
  // For people; "<malformed>" when malformed, never empty.
  std::string DebugString() const;
};

// One element: type byte, key, 0x00, value bytes.
class Element {
 public:
  Element() = default;
  explicit Element(ByteView b) : b_(b) {}
  Element(Buffer&&) = delete;  // a view of a temporary would dangle

  ByteView bytes() const { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  base::Result<ByteView> KeyBytesErr() const;
  base::Result<std::string> KeyErr() const;
  ByteView KeyBytes() const;
  std::string Key() const;
  base::Result<bsoncore::Value> ValueErr() const;
  bsoncore::Value Value() const;
  base::Status Validate() const;
  // Compares the key with key (cut at its own first 0x00 byte, if any).
  bool CompareKey(ByteView key) const;
  bool CompareKey(std::string_view key) const { return CompareKey(ViewOf(key)); }
  std::string String() const;
  std::string DebugString() const;

 private:
  ByteView b_;
};

// A whole BSON document: int32 length, elements, 0x00.
class Document {
 public:
  Document() = default;
  explicit Document(ByteView b) : b_(b) {}
  Document(Buffer&&) = delete;  // a view of a temporary would dangle

  ByteView bytes() const { return b_; }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

  // Top-level structure only; embedded values are checked by their lengths.
  base::Status Validate() const;
  // One key per level of nesting; array positions are given as their decimal key text.
  base::Result<bsoncore::Value> LookupErr(std::span<const std::string_view> keys) const;
  template <typename... Keys>
  base::Result<bsoncore::Value> LookupErr(const Keys&... keys) const {
    if constexpr (sizeof...(Keys) == 0) {
      return LookupErr(std::span<const std::string_view>());
    } else {
      const std::string_view path[] = {std::string_view(keys)...};
      return LookupErr(std::span<const std::string_view>(path));
    }
  }
  // LookupErr with the error dropped (an empty Value on failure).
  template <typename... Keys>
  bsoncore::Value Lookup(const Keys&... keys) const {
    auto r = LookupErr(keys...);
    return r.ok() ? *r : bsoncore::Value();
  }
  base::Result<Element> IndexErr(size_t index) const;
  // Throws base::ProgrammingError when there is no such element.
  Element Index(size_t index) const;
  // Every element, each validated. The pointer form keeps the elements read before a failure.
  base::Result<std::vector<Element>> Elements() const;
  base::Status Elements(std::vector<Element>* out) const;
  base::Result<std::vector<bsoncore::Value>> Values() const;
  base::Status Values(std::vector<bsoncore::Value>* out) const;
  std::string String() const;
  std::string DebugString() const;

 private:
  ByteView b_;
};

// A BSON array: a document whose keys are 0, 1, 2, ...
class Array {
 public:
  Array() = default;
  explicit Array(ByteView b) : b_(b) {}
  Array(Buffer&&) = delete;  // a view of a temporary would dangle

  ByteView bytes() const { return b_; }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  bsoncore::Document AsDocument() const { return bsoncore::Document(b_); }

  base::Status Validate() const;
  base::Result<bsoncore::Value> IndexErr(size_t index) const;
  bsoncore::Value Index(size_t index) const;
  base::Result<std::vector<bsoncore::Value>> Values() const;
  base::Status Values(std::vector<bsoncore::Value>* out) const;
  std::string String() const;
  std::string DebugString() const;

 private:
  ByteView b_;
};

// ---------------------------------------------------------------------------------------------------------
// Appenders. Each appends to dst and returns it; keys must not hold 0x00 (a programming error).

Buffer& AppendType(Buffer& dst, Type t);
Buffer& AppendHeader(Buffer& dst, Type t, std::string_view key);
// Appends a 4-byte placeholder; returns its position.
int32_t ReserveLength(Buffer& dst);
// Writes length at index (which must lie within dst).
Buffer& UpdateLength(Buffer& dst, int32_t index, int32_t length);
inline int32_t AppendDocumentStart(Buffer& dst) { return ReserveLength(dst); }
inline int32_t AppendArrayStart(Buffer& dst) { return ReserveLength(dst); }
int32_t AppendDocumentElementStart(Buffer& dst, std::string_view key);
int32_t AppendArrayElementStart(Buffer& dst, std::string_view key);
// Appends the closing 0x00 and writes the length at index; an index within the last 4 bytes is an error
// ("not enough bytes available after index to write length") and leaves dst unchanged.
base::Status AppendDocumentEnd(Buffer& dst, int32_t index);
base::Status AppendArrayEnd(Buffer& dst, int32_t index);
Buffer& AppendValueElement(Buffer& dst, std::string_view key, const Value& value);
// A whole document of the given element bytes (not validated).
Buffer& BuildDocument(Buffer& dst, std::span<const ByteView> elems);
Buffer& BuildDocument(Buffer& dst, std::initializer_list<ByteView> elems);
inline Buffer& BuildDocumentFromElements(Buffer& dst, std::initializer_list<ByteView> elems) {
  return BuildDocument(dst, elems);
}
// A whole array holding values under the keys 0, 1, 2, ...
Buffer& BuildArray(Buffer& dst, std::span<const Value> values);
Buffer& BuildArrayElement(Buffer& dst, std::string_view key, std::span<const Value> values);

Buffer& AppendDouble(Buffer& dst, double f);
Buffer& AppendDoubleElement(Buffer& dst, std::string_view key, double f);
Buffer& AppendString(Buffer& dst, std::string_view s);
Buffer& AppendStringElement(Buffer& dst, std::string_view key, std::string_view s);
Buffer& AppendDocument(Buffer& dst, ByteView doc);
Buffer& AppendDocumentElement(Buffer& dst, std::string_view key, ByteView doc);
Buffer& AppendArray(Buffer& dst, ByteView arr);
Buffer& AppendArrayElement(Buffer& dst, std::string_view key, ByteView arr);
Buffer& AppendBinary(Buffer& dst, uint8_t subtype, ByteView data);
Buffer& AppendBinaryElement(Buffer& dst, std::string_view key, uint8_t subtype, ByteView data);
Buffer& AppendObjectID(Buffer& dst, const primitive::ObjectID& oid);
Buffer& AppendObjectIDElement(Buffer& dst, std::string_view key, const primitive::ObjectID& oid);
Buffer& AppendBoolean(Buffer& dst, bool b);
Buffer& AppendBooleanElement(Buffer& dst, std::string_view key, bool b);
Buffer& AppendDateTime(Buffer& dst, int64_t millis);
// Throws base::ProgrammingError ("BSON regex values cannot contain null bytes") on a 0x00 in either text.
Buffer& AppendRegex(Buffer& dst, std::string_view pattern, std::string_view options);
Buffer& AppendDBPointer(Buffer& dst, std::string_view ns, const primitive::ObjectID& oid);
Buffer& AppendJavaScript(Buffer& dst, std::string_view code);
Buffer& AppendSymbol(Buffer& dst, std::string_view symbol);
Buffer& AppendInt32(Buffer& dst, int32_t i);
Buffer& AppendInt32Element(Buffer& dst, std::string_view key, int32_t i);
Buffer& AppendTimestamp(Buffer& dst, uint32_t t, uint32_t i);
Buffer& AppendTimestampElement(Buffer& dst, std::string_view key, uint32_t t, uint32_t i);
Buffer& AppendInt64(Buffer& dst, int64_t i);
Buffer& AppendInt64Element(Buffer& dst, std::string_view key, int64_t i);
Buffer& AppendDecimal128(Buffer& dst, const primitive::Decimal128& d);

// ---------------------------------------------------------------------------------------------------------
// Readers. On failure: zero results, rem equal to the input, ok false. Byte results are views into src.

using base::Read;

Read<Type> ReadType(ByteView src);
Read<std::string> ReadKey(ByteView src);
Read<ByteView> ReadKeyBytes(ByteView src);
// The int32 at the front; ok requires 4 bytes and a value of 0 or more.
Read<int32_t> ReadLength(ByteView src);
Read<Element> ReadElement(ByteView src);
Read<Value> ReadValue(ByteView src, Type t);
Read<double> ReadDouble(ByteView src);
Read<int64_t> ReadDateTime(ByteView src);
Read<int64_t> ReadInt64(ByteView src);
Read<int32_t> ReadInt32(ByteView src);
Read<bool> ReadBoolean(ByteView src);
Read<primitive::ObjectID> ReadObjectID(ByteView src);
Read<primitive::Decimal128> ReadDecimal128(ByteView src);
Read<std::string> ReadString(ByteView src);
Read<std::string> ReadJavaScript(ByteView src);
Read<std::string> ReadSymbol(ByteView src);
Read<Document> ReadDocument(ByteView src);
Read<Array> ReadArray(ByteView src);

struct ReadTimestampResult {
  uint32_t t = 0;
  uint32_t i = 0;
  ByteView rem;
  bool ok = false;
};
ReadTimestampResult ReadTimestamp(ByteView src);

struct ReadBinaryResult {
  uint8_t subtype = 0;
  ByteView bin;
  ByteView rem;
  bool ok = false;
};
ReadBinaryResult ReadBinary(ByteView src);

struct ReadRegexResult {
  std::string pattern;
  std::string options;
  ByteView rem;
  bool ok = false;
};
ReadRegexResult ReadRegex(ByteView src);

struct ReadDBPointerResult {
  std::string ns;
  primitive::ObjectID oid;
  ByteView rem;
  bool ok = false;
};
ReadDBPointerResult ReadDBPointer(ByteView src);

struct ReadCodeWithScopeResult {
  std::string code;
  Document scope;
  ByteView rem;
  bool ok = false;
};
ReadCodeWithScopeResult ReadCodeWithScope(ByteView src);

// The length-prefixed block at the front (length at least 4, within src); contents not examined. Used by
// the document readers and the wire-message parser.
Read<ByteView> ReadLengthBytes(ByteView src);
// The byte length of the value of type t at the front of src, by the type's length rule; nullopt when it
// cannot be found (unknown type, short or negative length, a total beyond the int32 range).
std::optional<int32_t> ValueLength(ByteView src, Type t);

// ---------------------------------------------------------------------------------------------------------

// Builds one document at a time: NewDocumentBuilder().AppendInt32("a", 1).AppendString("b", "x").Build().
// Build returns a view of the builder's own buffer, valid while the builder lives and is not appended to.
// Not thread-safe.
class DocumentBuilder {
 public:
  DocumentBuilder& AppendInt32(std::string_view key, int32_t i);
  DocumentBuilder& AppendString(std::string_view key, std::string_view s);
  DocumentBuilder& AppendValue(std::string_view key, const Value& v);
  Document Build();

  Buffer doc;
  std::vector<int32_t> indexes;
};
DocumentBuilder NewDocumentBuilder();

}  // namespace quarn::bsoncore

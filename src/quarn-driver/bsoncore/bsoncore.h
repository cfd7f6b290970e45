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
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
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
  double Double() const {
    if (Type == bsontype::Type::Double && Data.size() >= 8) {
      double f;
      std::memcpy(&f, Data.data(), 8);  // BSON doubles are little-endian IEEE 754, as is every supported host
      return f;
    }
    return slowDouble();
  }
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
  bool Boolean() const {
    if (Type == bsontype::Type::Boolean && !Data.empty()) return Data[0] == 0x01;
    return slowBoolean();
  }
  std::optional<bool> BooleanOK() const;
  int64_t DateTime() const {
    if (Type == bsontype::Type::DateTime && Data.size() >= 8) return base::LoadLE<int64_t>(Data.data());
    return slowDateTime();
  }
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
  int32_t Int32() const {
    if (Type == bsontype::Type::Int32 && Data.size() >= 4) return base::LoadLE<int32_t>(Data.data());
    return slowInt32();
  }
  std::optional<int32_t> Int32OK() const;
  // (seconds, increment)
  std::pair<uint32_t, uint32_t> Timestamp() const;
  std::optional<std::pair<uint32_t, uint32_t>> TimestampOK() const;
  int64_t Int64() const {
    if (Type == bsontype::Type::Int64 && Data.size() >= 8) return base::LoadLE<int64_t>(Data.data());
    return slowInt64();
  }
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

 private:
  // The accessors' paths for a wrong type or short bytes: they throw.
  [[noreturn]] double slowDouble() const;
  [[noreturn]] bool slowBoolean() const;
  [[noreturn]] int64_t slowDateTime() const;
  [[noreturn]] int32_t slowInt32() const;
  [[noreturn]] int64_t slowInt64() const;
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
// The element parse that every walk shares (validation, Values, Elements, lookups, the readers), and the
// allocation-free cursor built on it.

namespace detail {

// How the length of a value follows from its type byte: a fixed size (>= 0), unknown (-1), the regular
// expression's two C strings (-2), or a leading int32 plus -(rule + 3) bytes (-3 and below).
inline constexpr std::array<int8_t, 256> kLengthRules = [] {
  std::array<int8_t, 256> r{};
  for (auto& x : r) x = -1;
  auto set = [&](bsontype::Type t, int8_t v) { r[static_cast<uint8_t>(t)] = v; };
  set(bsontype::Type::Double, 8);
  set(bsontype::Type::DateTime, 8);
  set(bsontype::Type::Timestamp, 8);
  set(bsontype::Type::Int64, 8);
  set(bsontype::Type::Int32, 4);
  set(bsontype::Type::ObjectID, 12);
  set(bsontype::Type::Boolean, 1);
  set(bsontype::Type::Decimal128, 16);
  set(bsontype::Type::Undefined, 0);
  set(bsontype::Type::Null, 0);
  set(bsontype::Type::MaxKey, 0);
  set(bsontype::Type::MinKey, 0);
  set(bsontype::Type::Regex, -2);
  set(bsontype::Type::EmbeddedDocument, -3);
  set(bsontype::Type::Array, -3);
  set(bsontype::Type::CodeWithScope, -3);
  set(bsontype::Type::String, -7);
  set(bsontype::Type::JavaScript, -7);
  set(bsontype::Type::Symbol, -7);
  set(bsontype::Type::Binary, -8);
  set(bsontype::Type::DBPointer, -19);
  return r;
}();

// The high bit of each 0x00 byte of w (exact for the lowest one, which is all the searches use).
constexpr uint64_t zeroBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  return (w - kOnes) & ~w & kHigh;
}

// The first 0x00 in [p, end), or end. Eight bytes at a time: keys are short, and a call per key costs more
// than the search.
inline const uint8_t* findZero(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t z = zeroBytes(w);
    if (z != 0) return p + (static_cast<unsigned>(std::countr_zero(z)) >> 3);
    p += 8;
  }
  while (p < end && *p != 0) ++p;
  return p;
}

// The byte length of the regular expression at p (two C strings), or -1.
int64_t regexLength(const uint8_t* p, const uint8_t* end);

// The length of a value whose rule is a leading int32 (rule <= -3) at p, from four readable bytes. Read
// unsigned: a negative length lands beyond kMaxLength, with the totals that are too large.
constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
inline uint64_t prefixedLength(const uint8_t* p, int rule) {
  return uint64_t{base::LoadLE<uint32_t>(p)} + static_cast<uint64_t>(-rule - 3);
}
// False for a total beyond the int32 range or shorter than the four bytes that state it: such a value would
// end inside its own length, and its element could not be read again on its own. One unsigned comparison.
constexpr bool prefixedLengthOK(uint64_t total) { return total - 4 <= kMaxLength - 4; }

// The byte length of the value of type t at p, end bounding what may be read, by the type's length rule; -1
// when it cannot be found (unknown type, short or negative length, a total beyond the int32 range). The
// length itself is not checked against end.
inline int64_t valueLength(const uint8_t* p, const uint8_t* end, uint8_t t) {
  const int rule = kLengthRules[t];
  if (rule >= 0) return rule;
  if (rule <= -3) {
    if (end - p < 4) return -1;
    const uint64_t total = prefixedLength(p, rule);
    return prefixedLengthOK(total) ? static_cast<int64_t>(total) : -1;
  }
  return rule == -2 ? regexLength(p, end) : -1;
}

// Where the element at p ends: its key's 0x00 and one past its value. Returned by value, in registers, so
// that a walk's position never has to live in memory.
struct ElementEnds {
  const uint8_t* keyEnd = nullptr;
  const uint8_t* next = nullptr;  // nullptr when no whole element is there
};

// The element at p, which must lie before end; next is nullptr when no whole element is there (no key
// terminator, no value length, or a value running past end).
ElementEnds elementEndSlow(const uint8_t* p, const uint8_t* end);

// The same, inline for every walk. Away from the end of the bytes a key of up to 15 bytes and the length after
// it can be read without a bound check each, leaving the checks of the value's extent.
[[gnu::always_inline]] inline ElementEnds elementEnd(const uint8_t* p, const uint8_t* end) {
  if (end - p >= 24) {
    const uint8_t* z = p + 1;
    uint64_t w;
    std::memcpy(&w, z, 8);
    uint64_t zeros = zeroBytes(w);
    if (zeros == 0) {
      z += 8;
      std::memcpy(&w, z, 8);
      zeros = zeroBytes(w);
    }
    const int rule = kLengthRules[p[0]];
    if (zeros != 0 && (rule >= 0 || rule <= -3)) {
      z += static_cast<unsigned>(std::countr_zero(zeros)) >> 3;
      const uint8_t* value = z + 1;
      uint64_t vl = static_cast<uint64_t>(rule);
      if (rule < 0) {
        vl = prefixedLength(value, rule);
        if (!prefixedLengthOK(vl)) return {};
      }
      if (vl > static_cast<uint64_t>(end - value)) return {};
      return {z, value + vl};
    }
  }
  return elementEndSlow(p, end);
}

}  // namespace detail

// A walk over the elements of a document or array that allocates nothing: each next() reads one element by
// the rules of ReadElement (type, key and value bounds, found once), within the declared length. A walk that
// cannot go on stops; err() says why, once, at the end. The list-returning forms (Elements, Values) and the
// lookups are built on it. Like the views it is valid only while the bytes are; single-owner.
//
//   ElementCursor c(doc.bytes());
//   while (c.next()) use(c.type(), c.key(), c.value());
//   if (!c.ok()) return c.err();
class ElementCursor {
 public:
  [[gnu::always_inline]] explicit ElementCursor(ByteView doc) : view_(doc) {
    if (doc.size() < 4) {
      state_ = State::kShort;
      return;
    }
    declared_ = base::LoadLE<int32_t>(doc.data());
    if (declared_ < 0) {
      state_ = State::kNegativeLength;
      return;
    }
    const size_t limit = std::min<size_t>(static_cast<size_t>(declared_), doc.size());
    p_ = doc.data() + 4;
    end_ = doc.data() + std::max<size_t>(4, limit);
    // The walk ends where only the closing byte of the declared length is left. When the declared length
    // runs past the bytes it ends at their end instead, and next() reports the short read there.
    const int64_t last = int64_t{declared_} - 1;
    if (last <= 4) {
      stop_ = p_;
    } else if (static_cast<uint64_t>(last) <= doc.size()) {
      stop_ = doc.data() + last;
    } else {
      stop_ = end_;
    }
  }

  // Moves to the next element; false at the end of the elements or when the next one cannot be read.
  [[gnu::always_inline]] bool next() {
    const uint8_t* p = p_;
    if (p >= stop_) return atStop();
    const detail::ElementEnds e = detail::elementEnd(p, end_);
    if (e.next == nullptr) return stopBad();
    elem_ = p;
    z_ = e.keyEnd;
    p_ = e.next;
    return true;
  }

  // The current element (after next() returned true).
  bsontype::Type type() const { return bsontype::Type(elem_[0]); }
  std::string_view key() const {
    return {reinterpret_cast<const char*>(elem_ + 1), static_cast<size_t>(z_ - elem_ - 1)};
  }
  // Exactly the value's bytes.
  ByteView valueBytes() const { return {z_ + 1, static_cast<size_t>(p_ - z_ - 1)}; }
  bsoncore::Value value() const { return bsoncore::Value(type(), valueBytes()); }
  bsoncore::Element element() const { return bsoncore::Element(ByteView(elem_, static_cast<size_t>(p_ - elem_))); }

  // False once the walk stopped on bytes it could not read.
  bool ok() const { return state_ == State::kWalking; }
  // Why the walk stopped (an InsufficientBytesError); nil while ok(). Inline, handing plain values to the
  // out-of-line part, so that the cursor never has its address taken and its position stays in registers.
  [[gnu::always_inline]] base::Error err() const {
    if (state_ == State::kWalking) return base::Error();
    return stoppedError(static_cast<int>(state_), view_, rest());
  }

  // The declared length (0 when there was none) and what is left of it and of the bytes.
  int32_t declared() const { return declared_; }
  int64_t remaining() const { return p_ == nullptr ? 0 : int64_t{declared_} - (p_ - view_.data()); }
  ByteView rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

 private:
  enum class State : uint8_t { kWalking, kShort, kNegativeLength, kBadElement };
  // Reached the stop: the end of the elements, unless more than the closing byte is still declared.
  bool atStop() {
    if (state_ == State::kWalking && remaining() > 1) state_ = State::kBadElement;
    return false;
  }
  bool stopBad() {
    state_ = State::kBadElement;
    stop_ = p_;
    return false;
  }
  static base::Error stoppedError(int state, ByteView view, ByteView rest);
  ByteView view_;
  const uint8_t* p_ = nullptr;     // the next element
  const uint8_t* stop_ = nullptr;  // where the walk ends
  const uint8_t* end_ = nullptr;   // what may be read
  const uint8_t* elem_ = nullptr;  // the current element
  const uint8_t* z_ = nullptr;     // its key's 0x00
  int32_t declared_ = 0;
  State state_ = State::kWalking;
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
// The close for a document or array this code opened with one of the Start calls above: the index a start
// returns always leaves room for the length, so these cannot fail. Any other index is a programming error
// (thrown, dst unchanged).
Buffer& CloseDocument(Buffer& dst, int32_t index);
inline Buffer& CloseArray(Buffer& dst, int32_t index) { return CloseDocument(dst, index); }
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

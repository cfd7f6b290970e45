/*
 * Validates, searches and renders BSON held in borrowed byte views. Documents and arrays are
 * walked with an ElementCursor, whose next() returns false both at the end and at a fault, so
 * callers ask ok() or err() afterwards to tell the two apart. Typed access goes through the OK
 * accessors, which give nullopt on a wrong type or short bytes, and the plain accessors turn that
 * into exceptions. The text functions call each other for nested values and pass a depth that
 * bounds the recursion.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/bsoncore/text.h"

namespace quarn::bsoncore {

namespace {

// Texts of nested values recurse once per level; documents from outside can nest arbitrarily deep, so the
// texts stop here (rendering the rest as malformed) rather than exhausting the stack.
constexpr int kMaxTextDepth = 200;

// Used for two faults: the last declared byte is not 0x00, or the walk over the elements does not
// stop at a 0x00.
const char* const kMissingNull = "document or array end is missing null byte";

// The decimal text of 0, 1, 2, ... without a conversion per step: array keys are checked against it.
class DecimalCounter {
 public:
  // A view into digits_, which increment() rewrites, so it must be used before the next step.
  std::string_view text() const { return {digits_ + start_, sizeof digits_ - start_}; }
  void increment() {
    // Works from the right: trailing nines become zeros, then the digit before them goes up, so
    // "199" becomes "200". When all digits were nines, the text grows by one place to the left, so
    // "99" becomes "100". The 24 places are more than the 20 digits of the largest 64-bit count.
    size_t i = sizeof digits_;
    while (i > start_ && digits_[i - 1] == '9') digits_[--i] = '0';
    if (i == start_) {
      digits_[--start_] = '1';
    } else {
      ++digits_[i - 1];
    }
  }

 private:
  char digits_[24] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
                      '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  size_t start_ = sizeof digits_ - 1;
};

// Keys are short: a byte loop beats a call to memcmp, and a different length is refused before any byte.
bool keyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One walk per form, so that the cursor inlines into each loop and its position stays in registers.
template <bool kArray>
base::Status validate(ByteView view) {
  // The cursor checks the length field when it is built, so a view it cannot start on is refused
  // before declared() is used.
  ElementCursor c(view);
  if (!c.ok()) return c.err();
  const int32_t declared = c.declared();
  // Must come before the closing byte is looked up, since that index is derived from the declared
  // length and would otherwise run past the view.
  if (static_cast<size_t>(declared) > view.size()) {
    // The error takes an int, so the size of a very large view is capped rather than wrapped.
    int avail = static_cast<int>(std::min<size_t>(view.size(), std::numeric_limits<int>::max()));
    return kArray ? NewArrayLengthError(declared, avail) : NewDocumentLengthError(declared, avail);
  }
  // A document is at least its length and the closing byte.
  if (declared < 5 || view[static_cast<size_t>(declared) - 1] != 0x00) {
    return base::MakeError<ValidationError>(kMissingNull);
  }
  // Reading an element checks what Element::Validate would (type, key terminator, value length).
  if constexpr (kArray) {
    // Array keys must be exactly "0", "1", "2" and so on. A gap, a repeat or a leading zero such
    // as "01" is refused.
    DecimalCounter index;
    while (c.next()) {
      if (!keyEquals(c.key(), index.text())) {
        return base::NewError("array key " + base::Quote(c.key()) + " is out of order or invalid");
      }
      index.increment();
    }
  } else {
    // The body is empty because next() itself does the checking.
    while (c.next()) {
    }
  }
  if (!c.ok()) return c.err();
  // The elements must end right at a 0x00. The earlier test looked only at the byte the declared
  // length points to, not at where the walk stopped.
  ByteView rest = c.rest();
  if (rest.empty() || rest[0] != 0x00) return base::MakeError<ValidationError>(kMissingNull);
  return nullptr;
}

// Walks from the start, so the cost grows with index. Bytes after the wanted element are not
// examined, and a fault there goes unreported. With two elements, index 2 runs off the end and
// gives ErrOutOfBounds.
base::Result<Element> indexErr(ByteView view, size_t index) {
  ElementCursor c(view);
  for (size_t i = 0; c.next(); ++i) {
    if (i == index) return c.element();
  }
  if (!c.ok()) return c.err();
  return ErrOutOfBounds();
}

// Appends without clearing out, so values read before a fault remain there alongside the returned
// error.
base::Status values(ByteView view, std::vector<Value>* out) {
  ElementCursor c(view);
  while (c.next()) out->push_back(c.value());
  return c.err();
}

// Declared ahead because the functions below call each other: a value's text needs its document's
// text, which needs the texts of its values.
std::string valueText(const Value& v, int depth, bool debug);
std::string valueString(const Value& v, int depth) { return valueText(v, depth, false); }
std::string valueDebugString(const Value& v, int depth);

std::string elementString(const Element& e, int depth) {
  auto key = e.KeyBytesErr();
  if (!key.ok()) return "";
  auto v = e.ValueErr();
  if (!v.ok()) return "";
  std::string out = "\"";
  out += TextOf(*key);
  out += "\": ";
  out += valueString(*v, depth);
  return out;
}

std::string documentString(ByteView view, int depth) {
  // Five bytes is the least a document can have. The depth starts at 0 and grows by one per nested
  // container, so a container at depth 200 is still rendered and one at depth 201 is not.
  if (view.size() < 5 || depth > kMaxTextDepth) return "";
  ElementCursor c(view);
  if (!c.ok()) return "";
  std::string out = "{";
  bool first = true;
  while (c.next()) {
    if (!first) out += ',';
    first = false;
    out += elementString(c.element(), depth);
  }
  // A fault found midway throws away the text built so far, so the caller gets no partial
  // document. documentDebugString keeps it instead.
  if (!c.ok()) return "";
  return out + "}";
}

std::string arrayString(ByteView view, int depth) {
  if (view.size() < 5 || depth > kMaxTextDepth) return "";
  ElementCursor c(view);
  if (!c.ok()) return "";
  std::string out = "[";
  bool first = true;
  while (c.next()) {
    if (!first) out += ',';
    first = false;
    out += valueString(c.value(), depth);
  }
  // Also requires that exactly one byte is left after the last element, the place of the closing
  // 0x00.
  if (!c.ok() || c.remaining() != 1) return "";
  return out + "]";
}

std::string malformedAt(int64_t remaining) { return "<malformed (" + std::to_string(remaining) + ")>"; }

// Shows as much as can be read: nothing but a marker without a type byte, the type alone when the
// key is broken, and type and key when only the value is. The value uses its canonical text, so a
// document nested in an element appears as Extended JSON and not as a nested debug text.
std::string elementDebugString(const Element& e, int depth) {
  if (e.empty()) return "<malformed>";
  std::string type = bsontype::TypeName(Type(e.bytes()[0]));
  auto key = e.KeyBytesErr();
  if (!key.ok()) return "bson.Element{[" + type + "]<malformed>}";
  auto v = e.ValueErr();
  std::string head = "bson.Element{[" + type + "]\"" + std::string(TextOf(*key)) + "\": ";
  if (!v.ok()) return head + "<malformed>}";
  return head + valueString(*v, depth) + "}";
}

std::string documentDebugString(ByteView view, int depth) {
  if (view.size() < 5 || depth > kMaxTextDepth) return "<malformed>";
  // The size test above guarantees the four bytes this load reads. The number printed is the
  // declared length, which may differ from the size of the view.
  int32_t declared = base::LoadLE<int32_t>(view.data());
  std::string out = "Document(" + std::to_string(declared) + "){";
  ElementCursor c(view);
  if (c.ok()) {
    while (c.next()) out += elementDebugString(c.element(), depth);
    // Keeps the elements already rendered and adds how many bytes were left at the fault. An empty
    // document gives "Document(5){}".
    if (!c.ok()) out += malformedAt(c.remaining());
  }
  return out + "}";
}

std::string arrayDebugString(ByteView view, int depth) {
  if (view.size() < 5 || depth > kMaxTextDepth) return "<malformed>";
  int32_t declared = base::LoadLE<int32_t>(view.data());
  std::string out = "Array(" + std::to_string(declared) + ")[";
  ElementCursor c(view);
  if (c.ok()) {
    while (c.next()) {
      out += valueDebugString(c.value(), depth);
      // After the last element only the closing byte remains, so the comma is written just when
      // more than that byte is left.
      if (c.remaining() != 1) out += ',';
    }
    if (!c.ok()) out += malformedAt(c.remaining());
  }
  return out + "]";
}

std::string twoDigitHex(uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  // The high four bits come first and both digits are written, so 5 gives "05" and 0x80 gives
  // "80".
  return {kHex[b >> 4], kHex[b & 0xF]};
}

// The canonical text of v; with debug set, embedded documents, arrays and scopes use their debug texts.
std::string valueText(const Value& v, int depth, bool debug) {
  // The one place where documents and scopes go a level deeper; arrays add their own level in
  // their case below.
  auto doc = [&](ByteView b) { return debug ? documentDebugString(b, depth + 1) : documentString(b, depth + 1); };
  // Each case reads through the matching OK accessor, so a value whose bytes are too short gives
  // an empty text instead of an exception. An int32 of 5 gives {"$numberInt":"5"}; numbers are
  // quoted so that their type and precision survive JSON parsers.
  switch (v.Type) {
    case Type::Double: {
      auto d = v.DoubleOK();
      return d ? "{\"$numberDouble\":\"" + base::FormatDoubleCanonical(*d) + "\"}" : "";
    }
    case Type::String: {
      auto s = v.StringValueOK();
      return s ? EscapeString(*s) : "";
    }
    case Type::EmbeddedDocument: {
      auto d = v.DocumentOK();
      return d ? doc(d->bytes()) : "";
    }
    case Type::Array: {
      auto a = v.ArrayOK();
      return a ? (debug ? arrayDebugString(a->bytes(), depth + 1) : arrayString(a->bytes(), depth + 1)) : "";
    }
    case Type::Binary: {
      auto b = v.BinaryOK();
      if (!b) return "";
      return "{\"$binary\":{\"base64\":\"" + base::Base64Encode(TextOf(b->second)) + "\",\"subType\":\"" +
             twoDigitHex(b->first) + "\"}}";
    }
    case Type::Undefined:
      return "{\"$undefined\":true}";
    case Type::ObjectID: {
      auto o = v.ObjectIDOK();
      return o ? "{\"$oid\":\"" + o->Hex() + "\"}" : "";
    }
    case Type::Boolean: {
      auto b = v.BooleanOK();
      if (!b) return "";
      return *b ? "true" : "false";
    }
    case Type::DateTime: {
      auto d = v.DateTimeOK();
      return d ? "{\"$date\":{\"$numberLong\":\"" + std::to_string(*d) + "\"}}" : "";
    }
    case Type::Null:
      return "null";
    case Type::Regex: {
      auto r = v.RegexOK();
      if (!r) return "";
      // Options are escaped like the pattern: a quote or backslash in them must not end the string early.
      return "{\"$regularExpression\":{\"pattern\":" + EscapeString(r->first) +
             ",\"options\":" + EscapeString(SortOptions(r->second)) + "}}";
    }
    case Type::DBPointer: {
      auto p = v.DBPointerOK();
      if (!p) return "";
      return "{\"$dbPointer\":{\"$ref\":" + EscapeString(p->first) + ",\"$id\":{\"$oid\":\"" + p->second.Hex() +
             "\"}}}";
    }
    case Type::JavaScript: {
      auto s = v.JavaScriptOK();
      return s ? "{\"$code\":" + EscapeString(*s) + "}" : "";
    }
    case Type::Symbol: {
      auto s = v.SymbolOK();
      return s ? "{\"$symbol\":" + EscapeString(*s) + "}" : "";
    }
    case Type::CodeWithScope: {
      auto c = v.CodeWithScopeOK();
      if (!c) return "";
      return "{\"$code\":" + EscapeString(c->first) + ",\"$scope\":" + doc(c->second.bytes()) + "}";
    }
    case Type::Int32: {
      auto i = v.Int32OK();
      return i ? "{\"$numberInt\":\"" + std::to_string(*i) + "\"}" : "";
    }
    case Type::Timestamp: {
      // Both halves are written as bare JSON numbers, unlike the quoted integers of the other
      // cases.
      auto t = v.TimestampOK();
      return t ? "{\"$timestamp\":{\"t\":" + std::to_string(t->first) + ",\"i\":" + std::to_string(t->second) + "}}"
               : "";
    }
    case Type::Int64: {
      auto i = v.Int64OK();
      return i ? "{\"$numberLong\":\"" + std::to_string(*i) + "\"}" : "";
    }
    case Type::Decimal128: {
      auto d = v.Decimal128OK();
      return d ? "{\"$numberDecimal\":\"" + d->String() + "\"}" : "";
    }
    case Type::MaxKey:
      return "{\"$maxKey\":1}";
    case Type::MinKey:
      return "{\"$minKey\":1}";
  }
  // Reached for a type byte that is none of the cases above.
  return "";
}

std::string valueDebugString(const Value& v, int depth) {
  std::string s = valueText(v, depth, true);
  // Empty can stand for a failure because readable values do not render as empty here: even a
  // string of no characters gives its two quotes.
  return s.empty() ? "<malformed>" : s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Value

namespace {

[[noreturn]] void throwType(const char* method, Type t) {
  throw ElementTypeError(std::string("bsoncore.Value.") + method, t);
}

// Turns the result of an OK accessor into a value or an exception. The type is tested first
// because a wrong type also leaves got empty, and it must be reported as ElementTypeError and not
// as missing bytes.
template <typename T>
T orThrow(const Value& v, Type want, const char* method, const std::optional<T>& got) {
  if (v.Type != want) throwType(method, v.Type);
  if (!got) throw InsufficientBytesError(v.Data, v.Data);
  return *got;
}

}  // namespace

// Defines the throwing accessor Name() on top of NameOK(). TypeCode is separate because the two
// can differ: Time reads a DateTime. A return type containing a comma, such as a std::pair, would
// be split into two macro arguments, so those types get an alias first.
#define KL_VALUE_ACCESSOR(Ret, Name, TypeCode) \
  Ret Value::Name() const { return orThrow<Ret>(*this, Type::TypeCode, #Name, Name##OK()); }

std::optional<double> Value::DoubleOK() const {
  // Before "::" the lookup ignores names that are not types, so Type::Double finds the enumeration
  // while Type alone is this value's field.
  if (Type != Type::Double) return std::nullopt;
  auto r = ReadDouble(Data);
  return r.ok ? std::optional<double>(r.value) : std::nullopt;
}
// Ends in an exception on every path: orThrow picks the error for a wrong type or short bytes, and
// the last throw covers the case where it returns. It therefore suits only a value that has
// already failed to read.
double Value::slowDouble() const {
  orThrow<double>(*this, Type::Double, "Double", DoubleOK());
  throw InsufficientBytesError(Data, Data);
}

std::optional<std::string> Value::StringValueOK() const {
  if (Type != Type::String) return std::nullopt;
  auto r = ReadString(Data);
  return r.ok ? std::optional<std::string>(std::move(r.value)) : std::nullopt;
}
KL_VALUE_ACCESSOR(std::string, StringValue, String)

std::optional<Document> Value::DocumentOK() const {
  if (Type != Type::EmbeddedDocument) return std::nullopt;
  auto r = ReadLengthBytes(Data);
  // The bsoncore:: prefix is needed because inside Value the plain name Document means the
  // accessor. Only the length was checked, so the contents may still be malformed.
  return r.ok ? std::optional<bsoncore::Document>(bsoncore::Document(r.value)) : std::nullopt;
}
KL_VALUE_ACCESSOR(bsoncore::Document, Document, EmbeddedDocument)

std::optional<Array> Value::ArrayOK() const {
  if (Type != Type::Array) return std::nullopt;
  auto r = ReadLengthBytes(Data);
  return r.ok ? std::optional<bsoncore::Array>(bsoncore::Array(r.value)) : std::nullopt;
}
KL_VALUE_ACCESSOR(bsoncore::Array, Array, Array)

std::optional<std::pair<uint8_t, ByteView>> Value::BinaryOK() const {
  if (Type != Type::Binary) return std::nullopt;
  auto r = ReadBinary(Data);
  if (!r.ok) return std::nullopt;
  return std::make_pair(r.subtype, r.bin);
}
using BinaryPair = std::pair<uint8_t, ByteView>;
KL_VALUE_ACCESSOR(BinaryPair, Binary, Binary)

std::optional<primitive::ObjectID> Value::ObjectIDOK() const {
  if (Type != Type::ObjectID) return std::nullopt;
  auto r = ReadObjectID(Data);
  return r.ok ? std::optional<primitive::ObjectID>(r.value) : std::nullopt;
}
KL_VALUE_ACCESSOR(primitive::ObjectID, ObjectID, ObjectID)

std::optional<bool> Value::BooleanOK() const {
  if (Type != Type::Boolean) return std::nullopt;
  auto r = ReadBoolean(Data);
  return r.ok ? std::optional<bool>(r.value) : std::nullopt;
}
bool Value::slowBoolean() const {
  orThrow<bool>(*this, Type::Boolean, "Boolean", BooleanOK());
  throw InsufficientBytesError(Data, Data);
}

std::optional<int64_t> Value::DateTimeOK() const {
  if (Type != Type::DateTime) return std::nullopt;
  auto r = ReadDateTime(Data);
  return r.ok ? std::optional<int64_t>(r.value) : std::nullopt;
}
int64_t Value::slowDateTime() const {
  orThrow<int64_t>(*this, Type::DateTime, "DateTime", DateTimeOK());
  throw InsufficientBytesError(Data, Data);
}

std::optional<std::chrono::system_clock::time_point> Value::TimeOK() const {
  // Shares the type and length checks of DateTimeOK, and only converts the count of milliseconds
  // since the Unix epoch: 1500 is one and a half seconds after it.
  auto ms = DateTimeOK();
  if (!ms) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
}
using TimePoint = std::chrono::system_clock::time_point;
KL_VALUE_ACCESSOR(TimePoint, Time, DateTime)

std::optional<std::pair<std::string, std::string>> Value::RegexOK() const {
  if (Type != Type::Regex) return std::nullopt;
  auto r = ReadRegex(Data);
  if (!r.ok) return std::nullopt;
  return std::make_pair(std::move(r.pattern), std::move(r.options));
}
using StringPair = std::pair<std::string, std::string>;
KL_VALUE_ACCESSOR(StringPair, Regex, Regex)

std::optional<std::pair<std::string, primitive::ObjectID>> Value::DBPointerOK() const {
  if (Type != Type::DBPointer) return std::nullopt;
  auto r = ReadDBPointer(Data);
  if (!r.ok) return std::nullopt;
  return std::make_pair(std::move(r.ns), r.oid);
}
using PointerPair = std::pair<std::string, primitive::ObjectID>;
KL_VALUE_ACCESSOR(PointerPair, DBPointer, DBPointer)

std::optional<std::string> Value::JavaScriptOK() const {
  if (Type != Type::JavaScript) return std::nullopt;
  auto r = ReadJavaScript(Data);
  return r.ok ? std::optional<std::string>(std::move(r.value)) : std::nullopt;
}
KL_VALUE_ACCESSOR(std::string, JavaScript, JavaScript)

std::optional<std::string> Value::SymbolOK() const {
  if (Type != Type::Symbol) return std::nullopt;
  auto r = ReadSymbol(Data);
  return r.ok ? std::optional<std::string>(std::move(r.value)) : std::nullopt;
}
KL_VALUE_ACCESSOR(std::string, Symbol, Symbol)

std::optional<std::pair<std::string, Document>> Value::CodeWithScopeOK() const {
  if (Type != Type::CodeWithScope) return std::nullopt;
  auto r = ReadCodeWithScope(Data);
  if (!r.ok) return std::nullopt;
  return std::make_pair(std::move(r.code), r.scope);
}
using CodePair = std::pair<std::string, Document>;
KL_VALUE_ACCESSOR(CodePair, CodeWithScope, CodeWithScope)

std::optional<int32_t> Value::Int32OK() const {
  if (Type != Type::Int32) return std::nullopt;
  auto r = ReadInt32(Data);
  return r.ok ? std::optional<int32_t>(r.value) : std::nullopt;
}
int32_t Value::slowInt32() const {
  orThrow<int32_t>(*this, Type::Int32, "Int32", Int32OK());
  throw InsufficientBytesError(Data, Data);
}

std::optional<std::pair<uint32_t, uint32_t>> Value::TimestampOK() const {
  if (Type != Type::Timestamp) return std::nullopt;
  auto r = ReadTimestamp(Data);
  if (!r.ok) return std::nullopt;
  return std::make_pair(r.t, r.i);
}
using U32Pair = std::pair<uint32_t, uint32_t>;
KL_VALUE_ACCESSOR(U32Pair, Timestamp, Timestamp)

std::optional<int64_t> Value::Int64OK() const {
  if (Type != Type::Int64) return std::nullopt;
  auto r = ReadInt64(Data);
  return r.ok ? std::optional<int64_t>(r.value) : std::nullopt;
}
int64_t Value::slowInt64() const {
  orThrow<int64_t>(*this, Type::Int64, "Int64", Int64OK());
  throw InsufficientBytesError(Data, Data);
}

std::optional<primitive::Decimal128> Value::Decimal128OK() const {
  if (Type != Type::Decimal128) return std::nullopt;
  auto r = ReadDecimal128(Data);
  return r.ok ? std::optional<primitive::Decimal128>(r.value) : std::nullopt;
}
KL_VALUE_ACCESSOR(primitive::Decimal128, Decimal128, Decimal128)

#undef KL_VALUE_ACCESSOR

namespace {

int32_t doubleToInt32(double d) {
  // Converting a double that does not fit is undefined behaviour, so those and NaN give the
  // minimum instead. The cast drops the fraction, which is why the lower bound lies one below the
  // minimum: -2147483648.5 still converts to -2147483648, and 2147483647.9 to 2147483647.
  if (std::isnan(d) || d <= -2147483649.0 || d >= 2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

int64_t doubleToInt64(double d) {
  // The lower bound is itself allowed, since -2^63 is exactly representable and doubles of that
  // size have no fraction. The upper bound is 2^63 because the largest int64 has no exact double.
  if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

// The value as int64 for double, int32 and int64; nullopt for other types (wrongType set) or short bytes.
std::optional<int64_t> numeric(const Value& v, bool to32, bool* wrongType) {
  *wrongType = false;
  // Reads the bytes directly and not through the throwing accessors, so the caller decides between
  // nullopt and an exception.
  switch (v.Type) {
    case Type::Double: {
      auto r = ReadDouble(v.Data);
      if (!r.ok) return std::nullopt;
      return to32 ? doubleToInt32(r.value) : doubleToInt64(r.value);
    }
    case Type::Int32: {
      auto r = ReadInt32(v.Data);
      if (!r.ok) return std::nullopt;
      return r.value;
    }
    case Type::Int64: {
      auto r = ReadInt64(v.Data);
      if (!r.ok) return std::nullopt;
      // Keeps the low 32 bits, so 4294967301 (2^32 + 5) becomes 5 and 2147483648 becomes
      // -2147483648. Doubles out of range do not wrap like this; they give the minimum.
      return to32 ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r.value))) : r.value;
    }
    // Decimal128 also lands here, although IsNumber() returns true for it.
    default:
      *wrongType = true;
      return std::nullopt;
  }
}

}  // namespace

std::optional<int32_t> Value::AsInt32OK() const {
  bool wrong;
  auto n = numeric(*this, true, &wrong);
  if (!n) return std::nullopt;
  // Loses nothing, because numeric was asked for a 32-bit result and only widened it.
  return static_cast<int32_t>(*n);
}

int32_t Value::AsInt32() const {
  bool wrong;
  auto n = numeric(*this, true, &wrong);
  // Tested before n, which is empty for a wrong type as well as for short bytes.
  if (wrong) throwType("AsInt32", Type);
  if (!n) throw InsufficientBytesError(Data, Data);
  return static_cast<int32_t>(*n);
}

std::optional<int64_t> Value::AsInt64OK() const {
  bool wrong;
  return numeric(*this, false, &wrong);
}

int64_t Value::AsInt64() const {
  bool wrong;
  auto n = numeric(*this, false, &wrong);
  if (wrong) throwType("AsInt64", Type);
  if (!n) throw InsufficientBytesError(Data, Data);
  return *n;
}

bool Value::IsNumber() const {
  // True does not mean that AsInt32 or AsInt64 will work: both throw ElementTypeError for
  // Decimal128.
  return Type == Type::Double || Type == Type::Int32 || Type == Type::Int64 || Type == Type::Decimal128;
}

bool Value::Equal(const Value& o) const {
  // Compares type and raw bytes, not numeric meaning: int32 1 differs from int64 1, and 0.0 from
  // -0.0, while two NaNs with the same bits are equal. Empty data skips memcmp, whose pointers
  // must not be null.
  return Type == o.Type && Data.size() == o.Data.size() &&
         (Data.empty() || std::memcmp(Data.data(), o.Data.data(), Data.size()) == 0);
}

base::Status Value::Validate() const {
  // The error holds views of Data, so it must not outlive those bytes.
  if (!ReadValue(Data, Type).ok) return NewInsufficientBytesError(Data, Data);
  return nullptr;
}

std::string Value::String() const { return valueString(*this, 0); }
std::string Value::DebugString() const { return valueDebugString(*this, 0); }

// ---------------------------------------------------------------------------------------------------------
// Element

base::Result<ByteView> Element::KeyBytesErr() const {
  // An element is a type byte, the key, its 0x00 and then the value. The emptiness test must come
  // first, since subspan(1) needs at least one byte.
  if (b_.empty()) return base::MakeError<MalformedElementError>("element is missing type");
  auto r = ReadKeyBytes(b_.subspan(1));
  if (!r.ok) return base::MakeError<MalformedElementError>("element is missing key");
  return r.value;
}

base::Result<std::string> Element::KeyErr() const {
  KL_ASSIGN_OR_RETURN(ByteView k, KeyBytesErr());
  return std::string(TextOf(k));
}

// A malformed element gives an empty key here, the same as an element whose key really is empty;
// KeyBytesErr tells them apart.
ByteView Element::KeyBytes() const { return KeyBytesErr().value_or(ByteView()); }
std::string Element::Key() const { return KeyErr().value_or(std::string()); }

base::Result<Value> Element::ValueErr() const {
  KL_ASSIGN_OR_RETURN(ByteView key, KeyBytesErr());
  // The 2 stands for the type byte and the key's 0x00. With key "a" the value starts at offset 3.
  // The subspan is in range because KeyBytesErr found the terminator.
  ByteView after = b_.subspan(key.size() + 2);
  auto r = ReadValue(after, Type(b_[0]));
  if (!r.ok) return NewInsufficientBytesError(b_, after);
  return r.value;
}

// A failure becomes a default Value, so use ValueErr where the difference matters.
Value Element::Value() const { return ValueErr().value_or(bsoncore::Value()); }

base::Status Element::Validate() const {
  KL_ASSIGN_OR_RETURN(ByteView key, KeyBytesErr());
  return bsoncore::Value(Type(b_[0]), b_.subspan(key.size() + 2)).Validate();
}

bool Element::CompareKey(ByteView key) const {
  // The shortest element prefix is two bytes, a type and the 0x00 of an empty key.
  if (b_.size() < 2) return false;
  auto own = ReadKeyBytes(b_.subspan(1));
  if (!own.ok) return false;
  // A BSON key ends at its first 0x00, so the given key is cut there too: the bytes 'a', 0, 'b'
  // compare as "a". The test for an empty key keeps a possibly null pointer away from memchr.
  const void* z = key.empty() ? nullptr : std::memchr(key.data(), 0, key.size());
  if (z != nullptr) key = key.first(static_cast<size_t>(static_cast<const uint8_t*>(z) - key.data()));
  return own.value.size() == key.size() && (key.empty() || std::memcmp(own.value.data(), key.data(), key.size()) == 0);
}

std::string Element::String() const { return elementString(*this, 0); }
std::string Element::DebugString() const { return elementDebugString(*this, 0); }

// ---------------------------------------------------------------------------------------------------------
// ElementCursor

base::Error ElementCursor::stoppedError(int state, ByteView view, ByteView rest) {
  // Chooses which bytes to report as remaining: the whole view when it was too short to start on,
  // what follows the four length bytes when the length was negative, and otherwise the part the
  // walk had not yet read.
  switch (static_cast<State>(state)) {
    case State::kShort:
      return NewInsufficientBytesError(view, view);
    case State::kNegativeLength:
      return NewInsufficientBytesError(view, view.subspan(4));
    default:
      return NewInsufficientBytesError(view, rest);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Document

base::Status Document::Validate() const { return validate<false>(b_); }

base::Result<Value> Document::LookupErr(std::span<const std::string_view> keys) const {
  if (keys.empty()) return ErrEmptyKey();
  // Descends one key per turn in a loop, so a long path uses no extra stack. Looking up "a", "1"
  // in {a: [10, 20]} first finds the array, then searches it for the key "1" and returns 20.
  // Arrays are thus addressed by the text of their keys, not by position.
  ByteView doc = b_;
  while (true) {
    ElementCursor c(doc);
    if (!c.ok()) return c.err();
    const std::string_view want = keys.front();
    bool found = false;
    while (c.next()) {
      if (keyEquals(c.key(), want)) {
        found = true;
        // The first match wins when a key is repeated, and a fault in the bytes after it is not
        // noticed.
        break;
      }
    }
    if (!found) {
      // The walk may have stopped at a fault before reaching the key, and then that fault is
      // returned instead of "not found".
      if (!c.ok()) return c.err();
      return ErrElementNotFound();
    }
    const bsoncore::Value v = c.value();
    // The last key may name a value of any type; only the keys before it must lead to a document
    // or array.
    if (keys.size() == 1) return v;
    if (v.Type != Type::EmbeddedDocument && v.Type != Type::Array) {
      return base::MakeError<InvalidDepthTraversalError>(std::string(c.key()), v.Type);
    }
    if (!ReadLengthBytes(v.Data).ok) return NewInsufficientBytesError(v.Data, v.Data);
    // The data is a view of the same underlying bytes, so it stays usable when this turn's cursor
    // is gone.
    doc = v.Data;
    keys = keys.subspan(1);
  }
}

base::Result<Element> Document::IndexErr(size_t index) const { return indexErr(b_, index); }

Element Document::Index(size_t index) const {
  auto r = IndexErr(index);
  // Malformed bytes and an index out of range both end in ProgrammingError here; IndexErr keeps
  // them distinct.
  if (!r.ok()) throw base::ProgrammingError(r.error().Message());
  return *r;
}

base::Status Document::Elements(std::vector<Element>* out) const {
  // Reading an element checks what Element::Validate would (type, key terminator, value length).
  ElementCursor c(b_);
  while (c.next()) out->push_back(c.element());
  // Elements appended before a fault stay in out, so the status must be checked before the list is
  // taken as complete.
  return c.err();
}

base::Result<std::vector<Element>> Document::Elements() const {
  std::vector<Element> out;
  // On a fault the partial list is dropped and only the error is returned, unlike the overload
  // that fills a caller's vector.
  KL_RETURN_IF_ERROR(Elements(&out));
  return out;
}

base::Status Document::Values(std::vector<bsoncore::Value>* out) const { return values(b_, out); }

base::Result<std::vector<Value>> Document::Values() const {
  std::vector<bsoncore::Value> out;
  KL_RETURN_IF_ERROR(values(b_, &out));
  return out;
}

std::string Document::String() const { return documentString(b_, 0); }
std::string Document::DebugString() const { return documentDebugString(b_, 0); }

// ---------------------------------------------------------------------------------------------------------
// Array

base::Status Array::Validate() const { return validate<true>(b_); }

base::Result<Value> Array::IndexErr(size_t index) const {
  // Counts elements by position and does not look at their keys, so an array with wrong keys can
  // still be indexed; only Validate checks them.
  KL_ASSIGN_OR_RETURN(Element e, indexErr(b_, index));
  return e.ValueErr();
}

Value Array::Index(size_t index) const {
  auto r = IndexErr(index);
  // Throws for a bad index and for malformed bytes alike, as Document::Index does.
  if (!r.ok()) throw base::ProgrammingError(r.error().Message());
  return *r;
}

base::Status Array::Values(std::vector<bsoncore::Value>* out) const { return values(b_, out); }

base::Result<std::vector<Value>> Array::Values() const {
  std::vector<bsoncore::Value> out;
  KL_RETURN_IF_ERROR(values(b_, &out));
  return out;
}

std::string Array::String() const { return arrayString(b_, 0); }
std::string Array::DebugString() const { return arrayDebugString(b_, 0); }

}  // namespace quarn::bsoncore

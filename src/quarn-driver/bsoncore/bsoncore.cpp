/*
 * Converts between C++ values and BSON bytes, in both directions. Writing is append-only apart
 * from lengths: a start call reserves four bytes and returns their offset, content follows, and a
 * close call adds the final 0x00 and goes back to fill in the length, so nested documents must be
 * closed innermost first. The element appenders write the header and then hand over to the
 * matching value appender. Readers chain through the rem they return, and those for whole values
 * and elements take their bounds from the length rules in detail. The builder at the end drives
 * the same start and close steps.
 */
#include <cstring>
#include <limits>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bsoncore {

namespace {

// The source range must not lie inside dst: inserting a vector's own elements into itself is
// undefined, since growth may move them.
void appendRaw(Buffer& dst, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  dst.insert(dst.end(), b, b + n);
}

// A length beyond the int32 range would be written wrapped and corrupt the document.
void appendLength(Buffer& dst, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw base::ProgrammingError("BSON value of " + std::to_string(n) + " bytes exceeds the int32 length range");
  }
  base::AppendLE<int32_t>(dst, static_cast<int32_t>(n));
}

// The length counts the closing 0x00 but not itself, so "hi" becomes 03 00 00 00 68 69 00. Because
// the length bounds the text, a 0x00 inside s is accepted here, unlike in keys and regex texts.
void appendstring(Buffer& dst, std::string_view s) {
  appendLength(dst, s.size() + 1);
  appendRaw(dst, s.data(), s.size());
  dst.push_back(0);
}

// This subtype carries a second length inside its payload, and the outer one counts those four
// extra bytes. Three data bytes give outer length 7, the subtype byte, inner length 3 and the
// data, 12 bytes in all.
void appendBinarySubtype2(Buffer& dst, ByteView data) {
  appendLength(dst, data.size() + 4);
  dst.push_back(0x02);
  appendLength(dst, data.size());
  appendRaw(dst, data.data(), data.size());
}

bool isValidCString(std::string_view s) { return s.find('\0') == std::string_view::npos; }

// Hands back the untouched input as rem, so a caller can try another reader on the same bytes.
// Readers with several result fields build the same shape themselves.
template <typename T>
Read<T> fail(ByteView src) {
  return Read<T>{T{}, src, false};
}

// The int32 at the front as a non-negative length.
std::optional<int32_t> leadingLength(ByteView src) {
  if (src.size() < 4) return std::nullopt;
  int32_t l = base::LoadLE<int32_t>(src.data());
  if (l < 0) return std::nullopt;
  return l;
}

// The string layout: int32 length l (1 <= l <= bytes after the field), l-1 text bytes, one skipped byte.
bool readstring(ByteView src, std::string* out, ByteView* rem) {
  if (src.size() < 4) return false;
  int32_t l = base::LoadLE<int32_t>(src.data());
  // The size check above keeps size() - 4 from wrapping, and l >= 1 keeps l - 1 from going
  // negative. With l = 3 the text is two bytes and rem starts at offset 7.
  if (l < 1 || static_cast<size_t>(l) > src.size() - 4) return false;
  out->assign(reinterpret_cast<const char*>(src.data() + 4), static_cast<size_t>(l - 1));
  *rem = src.subspan(4 + static_cast<size_t>(l));
  return true;
}

// The terminator belongs to neither output: for "ab", 0x00, "c" the text is "ab" and rem is "c".
// Neither output is written on failure.
bool readcstring(ByteView src, ByteView* text, ByteView* rem) {
  if (src.empty()) return false;
  const void* z = std::memchr(src.data(), 0, src.size());
  if (z == nullptr) return false;
  size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - src.data());
  *text = src.first(n);
  *rem = src.subspan(n + 1);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Appenders

Buffer& AppendType(Buffer& dst, Type t) {
  dst.push_back(static_cast<uint8_t>(t));
  return dst;
}

Buffer& AppendHeader(Buffer& dst, Type t, std::string_view key) {
  // Checked before the first write, so a rejected key leaves dst as it was. A 0x00 inside the key
  // would end it early, and its remaining bytes would be read as the value.
  if (!isValidCString(key)) throw base::ProgrammingError("BSON element keys cannot contain null bytes");
  dst.push_back(static_cast<uint8_t>(t));
  appendRaw(dst, key.data(), key.size());
  dst.push_back(0);
  return dst;
}

// Returns an offset rather than a pointer because later appends may reallocate dst.
int32_t ReserveLength(Buffer& dst) {
  auto index = static_cast<int32_t>(dst.size());
  base::AppendLE<uint32_t>(dst, 0);
  return index;
}

Buffer& UpdateLength(Buffer& dst, int32_t index, int32_t length) {
  // The sign is tested first, since a negative index cast to size_t would become huge. Only the
  // fit of the four bytes is checked, not that index really marks a reserved length.
  if (index < 0 || static_cast<size_t>(index) + 4 > dst.size()) {
    throw base::ProgrammingError("UpdateLength: index " + std::to_string(index) + " outside the buffer");
  }
  base::StoreLE<int32_t>(dst.data() + index, length);
  return dst;
}

// The index returned is that of the length field, after the type byte and key, and is what the
// close call needs. With key "a" in an empty buffer the header takes three bytes and the result is
// 3.
int32_t AppendDocumentElementStart(Buffer& dst, std::string_view key) {
  AppendHeader(dst, Type::EmbeddedDocument, key);
  return ReserveLength(dst);
}

int32_t AppendArrayElementStart(Buffer& dst, std::string_view key) {
  AppendHeader(dst, Type::Array, key);
  return ReserveLength(dst);
}

namespace {

bool roomForLength(const Buffer& dst, int32_t index) {
  // Compared as signed 64-bit values so that a short buffer gives a negative limit instead of
  // wrapping: with 2 bytes the limit is -2 and even index 0 is refused.
  return index >= 0 && static_cast<int64_t>(index) <= static_cast<int64_t>(dst.size()) - 4;
}

}  // namespace

base::Status AppendDocumentEnd(Buffer& dst, int32_t index) {
  if (!roomForLength(dst, index)) return base::NewError("not enough bytes available after index to write length");
  // The same test has already passed, so CloseDocument cannot throw for the index here.
  CloseDocument(dst, index);
  return nullptr;
}

Buffer& CloseDocument(Buffer& dst, int32_t index) {
  if (!roomForLength(dst, index)) {
    throw base::ProgrammingError("CloseDocument: index " + std::to_string(index) + " was not returned by a start");
  }
  dst.push_back(0);
  // The length runs from its own first byte through the closing 0x00, so it must be taken after
  // the push. An empty document started at 0 gets 5; one started at 10 in a buffer now 27 bytes
  // long gets 17.
  return UpdateLength(dst, index, static_cast<int32_t>(dst.size() - static_cast<size_t>(index)));
}

// Arrays share the document layout; only the type byte in the enclosing element's header tells
// them apart.
base::Status AppendArrayEnd(Buffer& dst, int32_t index) { return AppendDocumentEnd(dst, index); }

// Copies all of Data without measuring it, so value must hold exactly one value's bytes, as
// ReadValue and ElementCursor::value supply. Extra bytes would be taken for the start of the next
// element.
Buffer& AppendValueElement(Buffer& dst, std::string_view key, const Value& value) {
  AppendHeader(dst, value.Type, key);
  appendRaw(dst, value.Data.data(), value.Data.size());
  return dst;
}

// Each view must already be a complete element with type, key and value; they are joined in the
// given order.
Buffer& BuildDocument(Buffer& dst, std::span<const ByteView> elems) {
  int32_t index = ReserveLength(dst);
  for (ByteView e : elems) appendRaw(dst, e.data(), e.size());
  dst.push_back(0);
  return UpdateLength(dst, index, static_cast<int32_t>(dst.size() - static_cast<size_t>(index)));
}

Buffer& BuildDocument(Buffer& dst, std::initializer_list<ByteView> elems) {
  return BuildDocument(dst, std::span<const ByteView>(elems.begin(), elems.size()));
}

Buffer& BuildArray(Buffer& dst, std::span<const Value> values) {
  int32_t index = ReserveLength(dst);
  // Keys are decimal text in index order, so the eleventh value is stored under "10".
  for (size_t i = 0; i < values.size(); ++i) AppendValueElement(dst, std::to_string(i), values[i]);
  dst.push_back(0);
  return UpdateLength(dst, index, static_cast<int32_t>(dst.size() - static_cast<size_t>(index)));
}

Buffer& BuildArrayElement(Buffer& dst, std::string_view key, std::span<const Value> values) {
  AppendHeader(dst, Type::Array, key);
  return BuildArray(dst, values);
}

Buffer& AppendDouble(Buffer& dst, double f) {
  uint64_t bits;
  // Copies the bit pattern without breaking aliasing rules; going through an integer lets AppendLE
  // fix the byte order. 1.0 ends in the bytes F0 3F.
  std::memcpy(&bits, &f, 8);
  base::AppendLE<uint64_t>(dst, bits);
  return dst;
}
Buffer& AppendDoubleElement(Buffer& dst, std::string_view key, double f) {
  // The header call is an argument, so it finishes before the value is appended. The other element
  // appenders rely on the same order.
  return AppendDouble(AppendHeader(dst, Type::Double, key), f);
}

Buffer& AppendString(Buffer& dst, std::string_view s) {
  appendstring(dst, s);
  return dst;
}
Buffer& AppendStringElement(Buffer& dst, std::string_view key, std::string_view s) {
  return AppendString(AppendHeader(dst, Type::String, key), s);
}

// doc must already carry its own length and closing 0x00; nothing is added around it.
Buffer& AppendDocument(Buffer& dst, ByteView doc) {
  appendRaw(dst, doc.data(), doc.size());
  return dst;
}
Buffer& AppendDocumentElement(Buffer& dst, std::string_view key, ByteView doc) {
  return AppendDocument(AppendHeader(dst, Type::EmbeddedDocument, key), doc);
}

Buffer& AppendArray(Buffer& dst, ByteView arr) {
  appendRaw(dst, arr.data(), arr.size());
  return dst;
}
Buffer& AppendArrayElement(Buffer& dst, std::string_view key, ByteView arr) {
  return AppendArray(AppendHeader(dst, Type::Array, key), arr);
}

Buffer& AppendBinary(Buffer& dst, uint8_t subtype, ByteView data) {
  if (subtype == 0x02) {
    appendBinarySubtype2(dst, data);
    return dst;
  }
  // Here the length counts the data only, not the subtype byte: three data bytes take 4 + 1 + 3 =
  // 8 bytes.
  appendLength(dst, data.size());
  dst.push_back(subtype);
  appendRaw(dst, data.data(), data.size());
  return dst;
}
Buffer& AppendBinaryElement(Buffer& dst, std::string_view key, uint8_t subtype, ByteView data) {
  return AppendBinary(AppendHeader(dst, Type::Binary, key), subtype, data);
}

Buffer& AppendObjectID(Buffer& dst, const primitive::ObjectID& oid) {
  appendRaw(dst, oid.bytes.data(), oid.bytes.size());
  return dst;
}
Buffer& AppendObjectIDElement(Buffer& dst, std::string_view key, const primitive::ObjectID& oid) {
  return AppendObjectID(AppendHeader(dst, Type::ObjectID, key), oid);
}

Buffer& AppendBoolean(Buffer& dst, bool b) {
  dst.push_back(b ? 0x01 : 0x00);
  return dst;
}
Buffer& AppendBooleanElement(Buffer& dst, std::string_view key, bool b) {
  return AppendBoolean(AppendHeader(dst, Type::Boolean, key), b);
}

Buffer& AppendDateTime(Buffer& dst, int64_t millis) {
  base::AppendLE<int64_t>(dst, millis);
  return dst;
}

Buffer& AppendRegex(Buffer& dst, std::string_view pattern, std::string_view options) {
  // Both texts are checked before either is written, so a throw leaves dst unchanged. The format
  // has no length for them, only the two terminators.
  if (!isValidCString(pattern) || !isValidCString(options)) {
    throw base::ProgrammingError("BSON regex values cannot contain null bytes");
  }
  appendRaw(dst, pattern.data(), pattern.size());
  dst.push_back(0);
  appendRaw(dst, options.data(), options.size());
  dst.push_back(0);
  return dst;
}

// No length covers the pair: the string's own prefix is followed directly by the id, which is why
// the length rule for this type adds 16 bytes (4 for the prefix, 12 for the id) to the leading
// int32.
Buffer& AppendDBPointer(Buffer& dst, std::string_view ns, const primitive::ObjectID& oid) {
  appendstring(dst, ns);
  return AppendObjectID(dst, oid);
}

Buffer& AppendJavaScript(Buffer& dst, std::string_view code) {
  appendstring(dst, code);
  return dst;
}

Buffer& AppendSymbol(Buffer& dst, std::string_view symbol) {
  appendstring(dst, symbol);
  return dst;
}

Buffer& AppendInt32(Buffer& dst, int32_t i) {
  base::AppendLE<int32_t>(dst, i);
  return dst;
}
Buffer& AppendInt32Element(Buffer& dst, std::string_view key, int32_t i) {
  return AppendInt32(AppendHeader(dst, Type::Int32, key), i);
}

Buffer& AppendTimestamp(Buffer& dst, uint32_t t, uint32_t i) {
  // The increment goes first, the reverse of the parameter order, so that the eight bytes read as
  // one little-endian integer hold the seconds in the high half. t = 1, i = 2 gives 02 00 00 00 01
  // 00 00 00.
  base::AppendLE<uint32_t>(dst, i);
  base::AppendLE<uint32_t>(dst, t);
  return dst;
}
Buffer& AppendTimestampElement(Buffer& dst, std::string_view key, uint32_t t, uint32_t i) {
  return AppendTimestamp(AppendHeader(dst, Type::Timestamp, key), t, i);
}

Buffer& AppendInt64(Buffer& dst, int64_t i) {
  base::AppendLE<int64_t>(dst, i);
  return dst;
}
Buffer& AppendInt64Element(Buffer& dst, std::string_view key, int64_t i) {
  return AppendInt64(AppendHeader(dst, Type::Int64, key), i);
}

Buffer& AppendDecimal128(Buffer& dst, const primitive::Decimal128& d) {
  // Low half first, giving one 16-byte little-endian value; ReadDecimal128 depends on this order.
  base::AppendLE<uint64_t>(dst, d.Low());
  base::AppendLE<uint64_t>(dst, d.High());
  return dst;
}

// ---------------------------------------------------------------------------------------------------------
// Readers

Read<Type> ReadType(ByteView src) {
  if (src.empty()) return fail<Type>(src);
  // Accepts any byte as a type; an unknown one is refused only when its value's length is looked
  // up.
  return {Type(src[0]), src.subspan(1), true};
}

Read<ByteView> ReadKeyBytes(ByteView src) {
  ByteView key, rem;
  if (!readcstring(src, &key, &rem)) return fail<ByteView>(src);
  return {key, rem, true};
}

Read<std::string> ReadKey(ByteView src) {
  auto r = ReadKeyBytes(src);
  if (!r.ok) return fail<std::string>(src);
  // Copies the key, so the result outlives src, unlike the view from ReadKeyBytes.
  return {std::string(TextOf(r.value)), r.rem, true};
}

// The length is not compared with the bytes that remain, so callers must do that before using it.
Read<int32_t> ReadLength(ByteView src) {
  auto l = leadingLength(src);
  if (!l) return fail<int32_t>(src);
  return {*l, src.subspan(4), true};
}

namespace detail {

int64_t regexLength(const uint8_t* p, const uint8_t* end) {
  const uint8_t* z1 = findZero(p, end);
  if (z1 == end) return -1;
  const uint8_t* z2 = findZero(z1 + 1, end);
  if (z2 == end) return -1;
  // Counts both terminators: for "a", 0x00, "i", 0x00 the zeros are at offsets 1 and 3 and the
  // result is 4.
  const int64_t n = z2 - p + 1;
  return n > std::numeric_limits<int32_t>::max() ? -1 : n;
}

// Takes the cases elementEnd leaves over: fewer than 24 bytes left, a key longer than 15 bytes, a
// regex or an unknown type. For an int32 under key "a", keyEnd is p + 2 and next is p + 7.
ElementEnds elementEndSlow(const uint8_t* p, const uint8_t* end) {
  const uint8_t* z = findZero(p + 1, end);
  if (z == end) return {};
  const uint8_t* value = z + 1;
  const int64_t vl = valueLength(value, end, p[0]);
  // valueLength does not compare its result with end, so the extent is checked here. A zero-length
  // value such as null may start exactly at end.
  if (vl < 0 || vl > end - value) return {};
  return {z, value + vl};
}

}  // namespace detail

// The result may exceed src.size(): an int32 type gives 4 even for an empty view. ReadValue adds
// the missing bounds check.
std::optional<int32_t> ValueLength(ByteView src, Type t) {
  const int64_t l = detail::valueLength(src.data(), src.data() + src.size(), static_cast<uint8_t>(t));
  if (l < 0) return std::nullopt;
  return static_cast<int32_t>(l);
}

Read<Value> ReadValue(ByteView src, Type t) {
  const int64_t l = detail::valueLength(src.data(), src.data() + src.size(), static_cast<uint8_t>(t));
  if (l < 0 || static_cast<size_t>(l) > src.size()) return fail<Value>(src);
  auto n = static_cast<size_t>(l);
  return {Value(t, src.first(n)), src.subspan(n), true};
}

Read<Element> ReadElement(ByteView src) {
  // elementEnd reads the type byte and needs p to lie before end, so an empty view must stop here.
  if (src.empty()) return fail<Element>(src);
  const uint8_t* next = detail::elementEnd(src.data(), src.data() + src.size()).next;
  if (next == nullptr) return fail<Element>(src);
  const auto total = static_cast<size_t>(next - src.data());
  return {Element(src.first(total)), src.subspan(total), true};
}

Read<double> ReadDouble(ByteView src) {
  if (src.size() < 8) return fail<double>(src);
  uint64_t bits = base::LoadLE<uint64_t>(src.data());
  double f;
  std::memcpy(&f, &bits, 8);
  return {f, src.subspan(8), true};
}

Read<int64_t> ReadInt64(ByteView src) {
  if (src.size() < 8) return fail<int64_t>(src);
  return {static_cast<int64_t>(base::LoadLE<uint64_t>(src.data())), src.subspan(8), true};
}

Read<int64_t> ReadDateTime(ByteView src) { return ReadInt64(src); }

Read<int32_t> ReadInt32(ByteView src) {
  if (src.size() < 4) return fail<int32_t>(src);
  return {base::LoadLE<int32_t>(src.data()), src.subspan(4), true};
}

Read<bool> ReadBoolean(ByteView src) {
  if (src.empty()) return fail<bool>(src);
  // Any byte other than 0x01 reads as false, and the read still succeeds.
  return {src[0] == 0x01, src.subspan(1), true};
}

Read<primitive::ObjectID> ReadObjectID(ByteView src) {
  if (src.size() < 12) return fail<primitive::ObjectID>(src);
  primitive::ObjectID oid;
  std::memcpy(oid.bytes.data(), src.data(), 12);
  return {oid, src.subspan(12), true};
}

Read<primitive::Decimal128> ReadDecimal128(ByteView src) {
  if (src.size() < 16) return fail<primitive::Decimal128>(src);
  // The constructor takes the high half first, while the bytes store it second, at offset 8.
  return {primitive::Decimal128(base::LoadLE<uint64_t>(src.data() + 8), base::LoadLE<uint64_t>(src.data())),
          src.subspan(16), true};
}

Read<std::string> ReadString(ByteView src) {
  Read<std::string> r;
  if (!readstring(src, &r.value, &r.rem)) return fail<std::string>(src);
  r.ok = true;
  return r;
}
Read<std::string> ReadJavaScript(ByteView src) { return ReadString(src); }
Read<std::string> ReadSymbol(ByteView src) { return ReadString(src); }

Read<ByteView> ReadLengthBytes(ByteView src) {
  if (src.size() < 4) return fail<ByteView>(src);
  int32_t l = base::LoadLE<int32_t>(src.data());
  // The length counts its own four bytes, so anything below 4 is impossible. With l = 5 and 8
  // bytes available, the block is the first 5 and rem the last 3.
  if (l < 4 || static_cast<size_t>(l) > src.size()) return fail<ByteView>(src);
  auto n = static_cast<size_t>(l);
  return {src.first(n), src.subspan(n), true};
}

Read<Document> ReadDocument(ByteView src) {
  auto r = ReadLengthBytes(src);
  if (!r.ok) return fail<Document>(src);
  return {Document(r.value), r.rem, true};
}

Read<Array> ReadArray(ByteView src) {
  auto r = ReadLengthBytes(src);
  if (!r.ok) return fail<Array>(src);
  return {Array(r.value), r.rem, true};
}

ReadTimestampResult ReadTimestamp(ByteView src) {
  if (src.size() < 8) return {0, 0, src, false};
  // Fields come back as (t, i) although i is stored first, mirroring AppendTimestamp.
  return {base::LoadLE<uint32_t>(src.data() + 4), base::LoadLE<uint32_t>(src.data()), src.subspan(8), true};
}

ReadBinaryResult ReadBinary(ByteView src) {
  ReadBinaryResult bad{0, {}, src, false};
  auto l = leadingLength(src);
  // Five bytes are the least possible: the length and the subtype, with empty data.
  if (!l || src.size() < 5) return bad;
  uint8_t subtype = src[4];
  ByteView after = src.subspan(5);
  if (static_cast<size_t>(*l) > after.size()) return bad;
  if (subtype == 0x02) {
    auto inner = leadingLength(after);
    // The inner length gives the data's extent. For outer 7 and inner 3, bin is the three bytes
    // after the inner length, so callers never see the nested prefix. leadingLength has ensured
    // four bytes, so the subtraction cannot wrap.
    if (!inner || static_cast<size_t>(*inner) > after.size() - 4) return bad;
    auto n = static_cast<size_t>(*inner);
    return {subtype, after.subspan(4, n), after.subspan(4 + n), true};
  }
  auto n = static_cast<size_t>(*l);
  return {subtype, after.first(n), after.subspan(n), true};
}

ReadRegexResult ReadRegex(ByteView src) {
  ByteView pattern, options, rem1, rem2;
  // The second read starts from rem1, which is set only if the first succeeded, so the
  // short-circuit order matters.
  if (!readcstring(src, &pattern, &rem1) || !readcstring(rem1, &options, &rem2)) return {{}, {}, src, false};
  return {std::string(TextOf(pattern)), std::string(TextOf(options)), rem2, true};
}

ReadDBPointerResult ReadDBPointer(ByteView src) {
  ReadDBPointerResult r;
  ByteView rem;
  // rem is meaningful only after readstring succeeds. On failure a fresh result is returned, so a
  // namespace already read into r does not leak out.
  if (!readstring(src, &r.ns, &rem) || rem.size() < 12) return {{}, {}, src, false};
  std::memcpy(r.oid.bytes.data(), rem.data(), 12);
  r.rem = rem.subspan(12);
  r.ok = true;
  return r;
}

ReadCodeWithScopeResult ReadCodeWithScope(ByteView src) {
  ReadCodeWithScopeResult bad{{}, {}, src, false};
  auto total = leadingLength(src);
  if (!total || static_cast<size_t>(*total) > src.size()) return bad;
  // Filled step by step, each part starting where the one before ended, while failures return bad,
  // so no half-read result reaches the caller.
  ReadCodeWithScopeResult r;
  ByteView rem;
  if (!readstring(src.subspan(4), &r.code, &rem)) return bad;
  auto scope = ReadLengthBytes(rem);
  if (!scope.ok) return bad;
  r.scope = Document(scope.value);
  r.rem = scope.rem;
  r.ok = true;
  return r;
}

// ---------------------------------------------------------------------------------------------------------

DocumentBuilder NewDocumentBuilder() {
  DocumentBuilder b;
  // Opens the document at offset 0. Being an offset, it stays right when the builder is moved or
  // its buffer grows.
  b.indexes.push_back(ReserveLength(b.doc));
  return b;
}

DocumentBuilder& DocumentBuilder::AppendInt32(std::string_view key, int32_t i) {
  AppendInt32Element(doc, key, i);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendString(std::string_view key, std::string_view s) {
  AppendStringElement(doc, key, s);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendValue(std::string_view key, const Value& v) {
  AppendValueElement(doc, key, v);
  return *this;
}

Document DocumentBuilder::Build() {
  // Each Build closes one open document and removes its index, so a second call on a builder from
  // NewDocumentBuilder throws.
  if (indexes.empty()) throw base::ProgrammingError("DocumentBuilder.Build called with no open document");
  CloseDocument(doc, indexes.back());
  indexes.pop_back();
  // The view is made after the close, because appending the final byte may move the buffer. One
  // int32 under key "a" gives 4 + 7 + 1 = 12 bytes.
  return Document(ByteView(doc));
}

}  // namespace quarn::bsoncore

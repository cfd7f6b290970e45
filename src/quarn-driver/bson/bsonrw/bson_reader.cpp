#include "quarn-driver/bson/bsonrw/bson_reader.h"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/bytes.h"
#include "base/io.h"
#include "quarn-driver/bson/bsonrw/bson_reader_internal.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::bsonrw {

namespace {

// Two frames per container level (the Element or Value frame and the container's own), plus the bottom one.
constexpr int64_t kMaxFrames = 2 * static_cast<int64_t>(kMaxNestingDepth) + 1;

base::Error errNoPosition() { return base::NewError("the value reader has no value left to read"); }

base::Error errTooDeep() {
  return base::NewError("document nesting depth exceeds " + std::to_string(kMaxNestingDepth));
}

base::Error errInvalidLength(int64_t length) { return base::NewError("invalid length: " + std::to_string(length)); }

base::Error errInvalidStringLength(int64_t length) {
  return base::NewError("invalid string length: " + std::to_string(length));
}

std::string binaryDigits(uint8_t b) {
  if (b == 0) return "0";
  std::string s;
  for (; b != 0; b >>= 1) s.insert(s.begin(), static_cast<char>('0' + (b & 1)));
  return s;
}

// Strings this short live in the string object itself (no allocation).
constexpr size_t kInlineString = 15;

// Copies the m bytes at p to d with two overlapping moves of sizeof(U) bytes; sizeof(U) <= m <= 2 * sizeof(U).
template <typename U>
[[gnu::always_inline]] inline void copyEnds(char* d, const char* p, size_t m) {
  U head, tail;
  std::memcpy(&head, p, sizeof(U));
  std::memcpy(&tail, p + m - sizeof(U), sizeof(U));
  std::memcpy(d, &head, sizeof(U));
  std::memcpy(d + m - sizeof(U), &tail, sizeof(U));
}

// The string of s, which is at most kInlineString bytes, from data where readable bytes (at least s.size())
// may be read from s.data() on. Copied with fixed-size moves, since at these sizes the library's copy costs
// more in its call than in the copy.
[[gnu::always_inline]] inline std::string inlineString(std::string_view s, size_t readable) {
  const size_t n = s.size();
  const char* p = s.data();
  std::string out(kInlineString, '\0');
  char* d = out.data();
  if (readable >= kInlineString) {
    // The data goes on far enough: the same two moves serve every length.
    copyEnds<uint64_t>(d, p, kInlineString);
  } else if (n >= 8) {
    copyEnds<uint64_t>(d, p, n);
  } else if (n >= 4) {
    copyEnds<uint32_t>(d, p, n);
  } else if (n > 0) {
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
  out.erase(n);
  return out;
}

// Converts to a string where a result needs one, so that the string is built in the result's own storage
// instead of being built and then moved there (a move of a short string is another copy).
struct stringInPlace {
  std::string_view s;
  // Bytes that may be read from s.data() on: s.size() or more.
  size_t readable;
  [[gnu::always_inline]] operator std::string() const {  // NOLINT(implicit)
    return s.size() <= kInlineString ? inlineString(s, readable) : std::string(s);
  }
};

// The same for an element and its key.
struct elementInPlace {
  std::string_view key;
  size_t readable;
  ValueReader* value;
  [[gnu::always_inline]] operator DocumentReader::Element() const {  // NOLINT(implicit)
    return DocumentReader::Element{stringInPlace{key, readable}, value};
  }
};

}  // namespace

std::unique_ptr<ValueReader> NewBSONDocumentReader(std::span<const uint8_t> b) {
  auto vr = std::make_unique<valueReader>();
  vr->reset(b);
  return vr;
}

std::unique_ptr<ValueReader> NewBSONValueReader(bsontype::Type t, std::span<const uint8_t> b) {
  auto vr = std::make_unique<valueReader>();
  vr->resetToValue(b, t);
  return vr;
}

base::ObjectPool<valueReader>& vrPool() {
  static base::ObjectPool<valueReader>* const pool = new base::ObjectPool<valueReader>();
  return *pool;
}

// ---- construction and frames ----

valueReader::valueReader() : stack_(8) {
  top_ = stack_.data();
  last_ = stack_.data() + stack_.size() - 1;
}

void valueReader::reset(std::span<const uint8_t> b) {
  top_ = stack_.data() + 1;
  *top_ = vrState{mTopLevel, bsontype::Type{}, 0};
  d_ = b;
  offset_ = 0;
}

void valueReader::resetToValue(std::span<const uint8_t> b, bsontype::Type t) {
  reset(b);
  *top_ = vrState{mValue, t, 0};
}

void valueReader::growFrames() {
  const int64_t d = depth();
  stack_.resize(stack_.size() * 2 + 1);
  top_ = stack_.data() + d;
  last_ = stack_.data() + stack_.size() - 1;
}

// Pushes a Document, Array or CodeWithScope frame and reads the container's length at the current offset.
inline base::Status valueReader::pushContainer(mode m, int64_t* length) {
  if (depth() >= kMaxFrames) return errTooDeep();
  enterFrame(m, bsontype::Type{}, 0);
  int32_t l;
  if (!takeLE(&l)) return base::ErrEOF();
  cur().end = offset_ + static_cast<int64_t>(l) - 4;
  if (length != nullptr) *length = l;
  return nullptr;
}

// ---- errors ----

base::Error valueReader::invalidTransitionErr(mode destination, const char* name, std::vector<mode> modes) const {
  // Below the first frame is the sentinel, whose mode is "none".
  const mode parent = top_[-1].m;
  return base::MakeError<TransitionError>(name, parent, cur().m, destination, std::move(modes), "read");
}

base::Error valueReader::typeError(bsontype::Type t) const {
  return base::NewError("positioned on " + bsontype::String(cur().vType) + ", but attempted to read " +
                        bsontype::String(t));
}

base::Error valueReader::invalidDocumentLengthError() const {
  return base::NewError("document is invalid, end byte is at " + std::to_string(cur().end) +
                        ", but null byte found at " + std::to_string(offset_));
}

base::Status valueReader::ensureElementValue(bsontype::Type t, mode destination, const char* name) const {
  // The common case first, decided without leaving the caller. t is never 0, and only Element and Value
  // frames carry a type other than 0, so the type alone says the reader is on a value of type t.
  if (cur().vType == t) [[likely]] {
    return nullptr;
  }
  return elementValueError(t, destination, name);
}

base::Status valueReader::elementValueError(bsontype::Type t, mode destination, const char* name) const {
  if (!hasFrame()) return errNoPosition();
  switch (cur().m) {
    case mElement:
    case mValue:
      if (cur().vType != t) return typeError(t);
      return nullptr;
    default:
      return invalidTransitionErr(destination, name, {mElement, mValue});
  }
}

// ---- primitive reads; each consumes nothing when the bytes are not all there ----

namespace {
// The end-of-data error as the result of a hot read, made out of line.
template <typename R>
[[gnu::noinline]] R eofResult() {
  return base::ErrEOF();
}
}  // namespace

template <typename R>
R valueReader::notOnValue(bsontype::Type t, const char* name) const {
  // Only called when the type test failed, so this is always an error.
  return elementValueError(t, mode{}, name).error();
}

template <typename T>
inline base::Result<T> valueReader::readFixed() {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  U v;
  if (!takeLE(&v)) return eofResult<base::Result<T>>();
  return std::bit_cast<T>(v);
}

inline base::Result<uint8_t> valueReader::readByte() {
  uint8_t v;
  if (!takeLE(&v)) return base::ErrEOF();
  return v;
}

inline base::Result<int32_t> valueReader::peekLength() const {
  if (remaining() < 4) return base::ErrEOF();
  return base::LoadLE<int32_t>(d_.data() + offset_);
}

inline base::Result<int32_t> valueReader::readLength() {
  int32_t v;
  if (!takeLE(&v)) return base::ErrEOF();
  return v;
}

base::Result<std::span<const uint8_t>> valueReader::readBytes(int64_t length) {
  if (length < 0) return errInvalidLength(length);
  if (remaining() < length) return base::ErrEOF();
  auto out = d_.subspan(static_cast<size_t>(offset_), static_cast<size_t>(length));
  offset_ += length;
  return out;
}

inline base::Result<primitive::ObjectID> valueReader::readObjectID() {
  primitive::ObjectID oid;
  if (remaining() < static_cast<int64_t>(oid.bytes.size())) return eofResult<base::Result<primitive::ObjectID>>();
  std::memcpy(oid.bytes.data(), d_.data() + offset_, oid.bytes.size());
  offset_ += static_cast<int64_t>(oid.bytes.size());
  return oid;
}

// The C string at the current offset, without its terminator; false (nothing consumed) when no terminator is
// left. Found with the byte layer's search, which keys are too short to hand to memchr.
inline bool valueReader::takeCString(std::string_view* out) {
  if (remaining() <= 0) return false;
  const uint8_t* start = d_.data() + offset_;
  const uint8_t* end = d_.data() + d_.size();
  const uint8_t* zero = bsoncore::detail::findZero(start, end);
  if (zero == end) return false;
  *out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(zero - start));
  offset_ += zero - start + 1;
  return true;
}

base::Result<std::string> valueReader::readCString() {
  std::string_view s;
  if (!takeCString(&s)) return base::ErrEOF();
  return std::string(s);
}

inline base::Result<std::string> valueReader::readString() {
  int32_t l;
  // A length that is there but runs past the data stays consumed.
  if (!takeLE(&l) || static_cast<int64_t>(l) > remaining()) return eofResult<base::Result<std::string>>();
  if (l <= 0) [[unlikely]]
    return errInvalidStringLength(l);
  uint8_t last = d_[static_cast<size_t>(offset_ + l - 1)];
  if (last != 0) [[unlikely]] {
    return base::NewError("string does not end with null byte, but with " + std::to_string(last));
  }
  const std::string_view s(reinterpret_cast<const char*>(d_.data() + offset_), static_cast<size_t>(l - 1));
  const auto readable = static_cast<size_t>(remaining());
  offset_ += l;
  return stringInPlace{s, readable};
}

// Number of bytes of the current value, from its type; consumes nothing. Lengths read from the data that are
// negative, or sums that leave the 32-bit range, are refused.
base::Result<int64_t> valueReader::nextElementLength() const {
  auto withLength = [this](int64_t extra) -> base::Result<int64_t> {
    KL_ASSIGN_OR_RETURN(int32_t l, peekLength());
    int64_t n = static_cast<int64_t>(l) + extra;
    if (l < 0 || n > INT32_MAX) return errInvalidLength(n);
    return n;
  };
  switch (cur().vType) {
    case bsontype::Type::Double:
    case bsontype::Type::DateTime:
    case bsontype::Type::Timestamp:
    case bsontype::Type::Int64:
      return int64_t{8};
    case bsontype::Type::Int32:
      return int64_t{4};
    case bsontype::Type::Decimal128:
      return int64_t{16};
    case bsontype::Type::ObjectID:
      return int64_t{12};
    case bsontype::Type::Boolean:
      return int64_t{1};
    case bsontype::Type::Undefined:
    case bsontype::Type::Null:
    case bsontype::Type::MaxKey:
    case bsontype::Type::MinKey:
      return int64_t{0};
    case bsontype::Type::String:
    case bsontype::Type::JavaScript:
    case bsontype::Type::Symbol:
      return withLength(4);
    case bsontype::Type::Binary:
      return withLength(5);
    case bsontype::Type::DBPointer:
      return withLength(16);
    case bsontype::Type::EmbeddedDocument:
    case bsontype::Type::Array:
    case bsontype::Type::CodeWithScope:
      return withLength(0);
    case bsontype::Type::Regex: {
      if (remaining() <= 0) return base::ErrEOF();
      const uint8_t* start = d_.data() + offset_;
      size_t rem = static_cast<size_t>(remaining());
      const void* z1 = std::memchr(start, 0, rem);
      if (z1 == nullptr) return base::ErrEOF();
      size_t first = static_cast<size_t>(static_cast<const uint8_t*>(z1) - start) + 1;
      const void* z2 = std::memchr(start + first, 0, rem - first);
      if (z2 == nullptr) return base::ErrEOF();
      return static_cast<int64_t>(static_cast<const uint8_t*>(z2) - start) + 1;
    }
    default:
      return base::NewError("attempted to read bytes of unknown BSON type " + bsontype::String(cur().vType));
  }
}

// ---- containers and positioning ----

base::Result<DocumentReader*> valueReader::ReadDocument() {
  // The common case first: only Element and Value frames carry a type.
  if (cur().vType == bsontype::Type::EmbeddedDocument) [[likely]] {
    KL_RETURN_IF_ERROR(pushContainer(mDocument, nullptr));
    return static_cast<DocumentReader*>(this);
  }
  if (!hasFrame()) return errNoPosition();
  switch (cur().m) {
    case mTopLevel: {
      int32_t l;
      if (!takeLE(&l)) return base::ErrEOF();
      if (static_cast<int64_t>(l) != static_cast<int64_t>(d_.size())) {
        return base::NewError("invalid document length");
      }
      cur().end = offset_ + l - 4;
      return static_cast<DocumentReader*>(this);
    }
    case mElement:
    case mValue:
      return typeError(bsontype::Type::EmbeddedDocument);
    default:
      return invalidTransitionErr(mDocument, "ReadDocument", {mTopLevel, mElement, mValue});
  }
}

base::Result<ArrayReader*> valueReader::ReadArray() {
  KL_RETURN_IF_ERROR(ensureElementValue(bsontype::Type::Array, mArray, "ReadArray"));
  KL_RETURN_IF_ERROR(pushContainer(mArray, nullptr));
  return static_cast<ArrayReader*>(this);
}

base::Result<CodeWithScopeData> valueReader::ReadCodeWithScope() {
  KL_RETURN_IF_ERROR(ensureElementValue(bsontype::Type::CodeWithScope, mode{}, "ReadCodeWithScope"));
  KL_ASSIGN_OR_RETURN(int32_t total, readLength());
  KL_ASSIGN_OR_RETURN(int32_t strLength, readLength());
  if (strLength <= 0) return errInvalidStringLength(strLength);
  KL_ASSIGN_OR_RETURN(std::span<const uint8_t> strBytes, readBytes(strLength));
  // The code is the string's bytes without its terminator, which is dropped without a test.
  std::string code(reinterpret_cast<const char*>(strBytes.data()), strBytes.size() - 1);
  int64_t scopeLength = 0;
  KL_RETURN_IF_ERROR(pushContainer(mCodeWithScope, &scopeLength));
  int64_t components = static_cast<int64_t>(strLength) + 8 + scopeLength;
  if (components != total) {
    return base::NewError("length of CodeWithScope does not match lengths of components; total: " +
                          std::to_string(total) + "; components: " + std::to_string(components));
  }
  return CodeWithScopeData{std::move(code), this};
}

// Reads the type byte and the key of the next element or array value. The type byte is consumed even when
// the key is cut short; on the terminator, offset_ stands just past it.
inline valueReader::Header valueReader::readHeader(uint8_t* t, std::string_view* key) {
  if (remaining() < 1) return Header::Short;
  *t = d_[static_cast<size_t>(offset_++)];
  if (*t == 0) return offset_ == cur().end ? Header::End : Header::BadEnd;
  return takeCString(key) ? Header::Element : Header::Short;
}

template <typename R>
R valueReader::headerError(Header h, bool array) {
  switch (h) {
    case Header::NotHere:
      if (!hasFrame()) return errNoPosition();
      if (array) return invalidTransitionErr(mValue, "ReadValue", {mArray});
      return invalidTransitionErr(mElement, "ReadElement", {mTopLevel, mDocument, mCodeWithScope});
    case Header::End:
      // The container's regular end gives its frames back.
      pop();
      return array ? ErrEOA() : ErrEOD();
    case Header::BadEnd:
      return invalidDocumentLengthError();
    default:
      return base::ErrEOF();
  }
}

base::Result<DocumentReader::Element> valueReader::ReadElement() {
  uint8_t t = 0;
  std::string_view key;
  Header h = Header::NotHere;
  const mode m = cur().m;
  if (m == mDocument || m == mTopLevel || m == mCodeWithScope) h = readHeader(&t, &key);
  if (h != Header::Element) [[unlikely]]
    return headerError<base::Result<Element>>(h, false);
  pushElement(static_cast<bsontype::Type>(t));
  // The key is copied once, straight into the result handed out.
  const auto readable = static_cast<size_t>(d_.data() + d_.size() - reinterpret_cast<const uint8_t*>(key.data()));
  return elementInPlace{key, readable, this};
}

base::Result<ValueReader*> valueReader::ReadValue() {
  uint8_t t = 0;
  std::string_view key;
  Header h = Header::NotHere;
  if (cur().m == mArray) h = readHeader(&t, &key);
  if (h != Header::Element) [[unlikely]]
    return headerError<base::Result<ValueReader*>>(h, true);
  pushValue(static_cast<bsontype::Type>(t));
  return static_cast<ValueReader*>(this);
}

base::Status valueReader::Skip() {
  if (!hasFrame()) return errNoPosition();
  if (cur().m != mElement && cur().m != mValue) return invalidTransitionErr(mode{}, "Skip", {mElement, mValue});
  KL_ASSIGN_OR_RETURN(int64_t n, nextElementLength());
  base::Status st;
  if (n > remaining()) {
    st = base::ErrEOF();
  } else {
    offset_ += n;
  }
  pop();
  return st;
}

base::Result<bsontype::Type> valueReader::ReadValueBytes(std::vector<uint8_t>& dst) {
  if (!hasFrame()) return errNoPosition();
  switch (cur().m) {
    case mTopLevel: {
      KL_ASSIGN_OR_RETURN(int32_t l, peekLength());
      if (l < 0) return errInvalidLength(l);
      if (l > remaining()) return base::ErrEOF();
      dst.insert(dst.end(), d_.begin() + offset_, d_.begin() + offset_ + l);
      offset_ += l;
      return bsontype::Type{};
    }
    case mElement:
    case mValue: {
      KL_ASSIGN_OR_RETURN(int64_t n, nextElementLength());
      bsontype::Type t = cur().vType;
      pop();
      if (n > remaining()) return base::ErrEOF();
      dst.insert(dst.end(), d_.begin() + offset_, d_.begin() + offset_ + n);
      offset_ += n;
      return t;
    }
    default:
      return invalidTransitionErr(mode{}, "ReadValueBytes", {mElement, mValue});
  }
}

bsontype::Type valueReader::Type() const { return cur().vType; }

// ---- scalar reads ----

// The type test, then the read. With PopWhen::Before a truncated payload fails with the reader already back
// on the enclosing container; with PopWhen::After a failure leaves the value's frame current.

template <typename Read>
auto valueReader::readScalar(bsontype::Type t, const char* name, PopWhen when, const Read& read) -> decltype(read()) {
  // t is never 0, and only Element and Value frames carry a type other than 0.
  if (cur().vType != t) [[unlikely]]
    return notOnValue<decltype(read())>(t, name);
  // The frame is an Element or Value frame here: giving it back is one step down.
  if (when == PopWhen::Before) {
    --top_;
    return read();
  }
  auto r = read();
  if (r.ok()) --top_;
  return r;
}

namespace {
base::Status nothing() { return nullptr; }
}  // namespace

base::Result<BinaryData> valueReader::ReadBinary() {
  return readScalar(bsontype::Type::Binary, "ReadBinary", PopWhen::After, [this]() -> base::Result<BinaryData> {
    KL_ASSIGN_OR_RETURN(int32_t length, readLength());
    KL_ASSIGN_OR_RETURN(uint8_t subtype, readByte());
    // The old layout carries its own inner length from an outer length of 4 on: 4 is empty data as every writer
    // writes it, and taking those 4 bytes as the data would turn it into 00 00 00 00 on the way through.
    if (subtype == 0x02 && length >= 4) {
      KL_ASSIGN_OR_RETURN(length, readLength());
    }
    KL_ASSIGN_OR_RETURN(std::span<const uint8_t> b, readBytes(length));
    return BinaryData{std::vector<uint8_t>(b.begin(), b.end()), subtype};
  });
}

base::Result<bool> valueReader::ReadBoolean() {
  return readScalar(bsontype::Type::Boolean, "ReadBoolean", PopWhen::After, [this]() -> base::Result<bool> {
    uint8_t b;
    if (!takeLE(&b)) return eofResult<base::Result<bool>>();
    if (b > 1) [[unlikely]]
      return base::NewError("invalid byte for boolean, " + binaryDigits(b));
    return b == 1;
  });
}

base::Result<DBPointerData> valueReader::ReadDBPointer() {
  return readScalar(bsontype::Type::DBPointer, "ReadDBPointer", PopWhen::After,
                    [this]() -> base::Result<DBPointerData> {
                      KL_ASSIGN_OR_RETURN(std::string ns, readString());
                      KL_ASSIGN_OR_RETURN(primitive::ObjectID oid, readObjectID());
                      return DBPointerData{std::move(ns), oid};
                    });
}

base::Result<int64_t> valueReader::ReadDateTime() {
  return readScalar(bsontype::Type::DateTime, "ReadDateTime", PopWhen::After, [this] { return readFixed<int64_t>(); });
}

base::Result<primitive::Decimal128> valueReader::ReadDecimal128() {
  return readScalar(bsontype::Type::Decimal128, "ReadDecimal128", PopWhen::After,
                    [this]() -> base::Result<primitive::Decimal128> {
                      if (remaining() < 16) return eofResult<base::Result<primitive::Decimal128>>();
                      uint64_t l = base::LoadLE<uint64_t>(d_.data() + offset_);
                      uint64_t h = base::LoadLE<uint64_t>(d_.data() + offset_ + 8);
                      offset_ += 16;
                      return primitive::NewDecimal128(h, l);
                    });
}

base::Result<double> valueReader::ReadDouble() {
  return readScalar(bsontype::Type::Double, "ReadDouble", PopWhen::After, [this] { return readFixed<double>(); });
}

base::Result<int32_t> valueReader::ReadInt32() {
  return readScalar(bsontype::Type::Int32, "ReadInt32", PopWhen::Before, [this] { return readFixed<int32_t>(); });
}

base::Result<int64_t> valueReader::ReadInt64() {
  return readScalar(bsontype::Type::Int64, "ReadInt64", PopWhen::Before, [this] { return readFixed<int64_t>(); });
}

base::Result<std::string> valueReader::ReadJavascript() {
  return readScalar(bsontype::Type::JavaScript, "ReadJavascript", PopWhen::Before, [this] { return readString(); });
}

base::Result<std::string> valueReader::ReadString() {
  return readScalar(bsontype::Type::String, "ReadString", PopWhen::Before, [this] { return readString(); });
}

base::Result<std::string> valueReader::ReadSymbol() {
  return readScalar(bsontype::Type::Symbol, "ReadSymbol", PopWhen::Before, [this] { return readString(); });
}

base::Status valueReader::ReadMaxKey() {
  return readScalar(bsontype::Type::MaxKey, "ReadMaxKey", PopWhen::Before, nothing);
}

base::Status valueReader::ReadMinKey() {
  return readScalar(bsontype::Type::MinKey, "ReadMinKey", PopWhen::Before, nothing);
}

base::Status valueReader::ReadNull() { return readScalar(bsontype::Type::Null, "ReadNull", PopWhen::Before, nothing); }

base::Status valueReader::ReadUndefined() {
  return readScalar(bsontype::Type::Undefined, "ReadUndefined", PopWhen::Before, nothing);
}

base::Result<primitive::ObjectID> valueReader::ReadObjectID() {
  return readScalar(bsontype::Type::ObjectID, "ReadObjectID", PopWhen::After, [this] { return readObjectID(); });
}

base::Result<RegexData> valueReader::ReadRegex() {
  return readScalar(bsontype::Type::Regex, "ReadRegex", PopWhen::After, [this]() -> base::Result<RegexData> {
    KL_ASSIGN_OR_RETURN(std::string pattern, readCString());
    KL_ASSIGN_OR_RETURN(std::string options, readCString());
    return RegexData{std::move(pattern), std::move(options)};
  });
}

base::Result<TimestampData> valueReader::ReadTimestamp() {
  return readScalar(bsontype::Type::Timestamp, "ReadTimestamp", PopWhen::After,
                    [this]() -> base::Result<TimestampData> {
                      if (remaining() < 8) return eofResult<base::Result<TimestampData>>();
                      uint32_t i = base::LoadLE<uint32_t>(d_.data() + offset_);
                      uint32_t t = base::LoadLE<uint32_t>(d_.data() + offset_ + 4);
                      offset_ += 8;
                      return TimestampData{t, i};
                    });
}

}  // namespace quarn::bson::bsonrw

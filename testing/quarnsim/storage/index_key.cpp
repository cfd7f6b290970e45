/*
 * Packs an index key's values into one byte string of BSON elements with empty names and orders
 * such strings without decoding them in the common case. Of and OfElement build the bytes and hand
 * them to assign, which keeps short keys inline and long ones on the heap. CompareKeys walks two
 * keys side by side, with compareValues giving the order of each pair and valueLength the step to
 * the next. Decimals and old-style binaries take a slower path: they are wrapped as documents
 * again, decoded and compared as value trees, and Values decodes a whole key in the same way.
 */
#include "testing/quarnsim/storage/index_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"

namespace quarnsim::storage {

// The bytes are copied, so the caller keeps ownership of p. What the key held before is given up
// first.
void IndexKey::assign(const uint8_t* p, uint32_t n) {
  drop();
  if (n <= kInline) {
    // An empty key may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(buf_, p, n);
  } else {
    auto* heap = new uint8_t[n];
    std::memcpy(heap, p, n);
    // For a long key buf_ holds the heap pointer itself; going through memcpy asks no alignment of
    // the byte buffer.
    std::memcpy(buf_, &heap, sizeof heap);
  }
  size_ = n;
}

IndexKey IndexKey::Of(const std::vector<Value>& values) {
  Value doc = Value::OfType(Type::kDocument);
  doc.fields.reserve(values.size());
  for (const Value& v : values) doc.fields.push_back(Field{"", v});
  std::vector<uint8_t> bytes = EncodeDocument(doc);
  // Without the document's length and its closing zero: the elements alone.
  IndexKey k;
  // The five bytes left out are the int32 length and the final zero. A single int32 value encodes
  // to 11 bytes and gives a 6-byte key: type, empty name, four value bytes. No values at all give
  // an empty key.
  k.assign(bytes.data() + 4, static_cast<uint32_t>(bytes.size() - 5));
  return k;
}

// Gives the layout Of gives for a single value, but straight from encoded bytes, with no tree
// built. `value` must be exactly the encoded value, without type or name. A key that fits inline
// is put together on the stack, so no allocation is needed here.
IndexKey IndexKey::OfElement(uint8_t type, std::span<const uint8_t> value) {
  IndexKey k;
  const auto n = static_cast<uint32_t>(value.size() + 2);
  uint8_t small[kInline];
  std::vector<uint8_t> big;
  uint8_t* out = small;
  if (n > kInline) {
    big.resize(n);
    out = big.data();
  }
  out[0] = type;
  out[1] = 0;  // the empty name
  if (!value.empty()) std::memcpy(out + 2, value.data(), value.size());
  k.assign(out, n);
  return k;
}

namespace {

// The whole key as a document {"": v1, "": v2, ...}.
std::vector<uint8_t> asDocument(std::span<const uint8_t> elements) {
  std::vector<uint8_t> doc(elements.size() + 5);
  base::StoreLE<int32_t>(doc.data(), static_cast<int32_t>(doc.size()));
  if (!elements.empty()) std::memcpy(doc.data() + 4, elements.data(), elements.size());
  doc.back() = 0;
  return doc;
}

// Reduces a three-way comparison result to -1, 0 or 1, so that callers can test it as an int and
// return it as it is.
int keyOrderSign(auto o) {
  if (o < 0) return -1;
  if (o > 0) return 1;
  return 0;
}

// Keys hold bytes this process encoded or checked on receipt (every length exact, every string terminated), so
// their lengths are trusted here.
size_t int32At(const uint8_t* p) { return static_cast<size_t>(base::LoadLE<int32_t>(p)); }

// The length of the value of type `t` starting at `p`.
size_t valueLength(uint8_t t, const uint8_t* p) {
  switch (static_cast<Type>(t)) {
    case Type::kDouble:
    case Type::kInt64:
    case Type::kDateTime:
    case Type::kTimestamp:
      return 8;
    case Type::kInt32:
      return 4;
    case Type::kObjectId:
      return 12;
    case Type::kBool:
      return 1;
    case Type::kDecimal128:
      return 16;
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
      // The int32 counts the closing zero: "abc" stores 4 and takes 8 bytes in all.
      return 4 + int32At(p);
    case Type::kDocument:
    case Type::kArray:
    case Type::kCodeWithScope:
      // Here the int32 counts itself as well, so nothing is added.
      return int32At(p);
    case Type::kBinary:
      // Four length bytes and one subtype byte come before the data, and the length covers
      // neither.
      return 5 + int32At(p);
    case Type::kRegex: {
      const size_t pattern = std::strlen(reinterpret_cast<const char*>(p)) + 1;
      return pattern + std::strlen(reinterpret_cast<const char*>(p + pattern)) + 1;
    }
    case Type::kDBPointer:
      return 4 + int32At(p) + 12;
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kUndefined:
      return 0;
  }
  return 0;
}

// Bytes compare as unsigned; when one side is a prefix of the other, the shorter comes first, so
// "ab" sorts before "abc".
int compareBytes(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  const size_t n = std::min(la, lb);
  const int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return keyOrderSign(la <=> lb);
}

// A string's characters (without its terminator) as stored after its int32 length.
int compareStrings(const uint8_t* a, const uint8_t* b) {
  return compareBytes(a + 4, int32At(a) - 1, b + 4, int32At(b) - 1);
}

// Two values the in-place rules do not cover (decimals, old-style binaries), compared as their decoded trees.
int compareAsTrees(uint8_t ta, const uint8_t* a, uint8_t tb, const uint8_t* b) {
  auto decode = [](uint8_t t, const uint8_t* p) {
    std::vector<uint8_t> element{t, 0};
    element.insert(element.end(), p, p + valueLength(t, p));
    return DecodeDocument(asDocument(element));
  };
  auto va = decode(ta, a), vb = decode(tb, b);
  // A value that does not decode sorts before one that does, and two such values count as equal.
  if (!va.ok() || !vb.ok()) return keyOrderSign(va.ok() <=> vb.ok());
  return Compare(va->fields.front().value, vb->fields.front().value);
}

// Declared ahead because compareElements and compareValues call each other, once per level of
// nesting.
int compareValues(uint8_t ta, const uint8_t* a, uint8_t tb, const uint8_t* b);

// The elements of two documents (or arrays, `named` false) one by one: type rank, name, value; then length.
int compareElements(const uint8_t* a, const uint8_t* b, bool named) {
  // The end is the position of the closing zero, so the loop stops before reading it as a type.
  const uint8_t* endA = a + int32At(a) - 1;
  const uint8_t* endB = b + int32At(b) - 1;
  a += 4;
  b += 4;
  while (a < endA && b < endB) {
    const uint8_t ta = *a++, tb = *b++;
    const size_t na = std::strlen(reinterpret_cast<const char*>(a)), nb = std::strlen(reinterpret_cast<const char*>(b));
    const int ra = TypeRank(static_cast<Type>(ta)), rb = TypeRank(static_cast<Type>(tb));
    // Type rank is settled before the name: {b: 1} against {a: "x"} is decided by number against
    // string, and the names are not looked at.
    if (ra != rb) return ra < rb ? -1 : 1;
    if (named) {
      if (int c = compareBytes(a, na, b, nb)) return c;
    }
    a += na + 1;
    b += nb + 1;
    if (int c = compareValues(ta, a, tb, b)) return c;
    a += valueLength(ta, a);
    b += valueLength(tb, b);
  }
  const bool doneA = a >= endA, doneB = b >= endB;
  return doneA == doneB ? 0 : (doneA ? -1 : 1);
}

// Two numbers of the types int32, int64 and double, exactly.
int compareNumbers(uint8_t ta, const uint8_t* a, uint8_t tb, const uint8_t* b) {
  auto integer = [](uint8_t t, const uint8_t* p) -> int64_t {
    return static_cast<Type>(t) == Type::kInt32 ? base::LoadLE<int32_t>(p) : base::LoadLE<int64_t>(p);
  };
  auto real = [](const uint8_t* p) { return std::bit_cast<double>(base::LoadLE<uint64_t>(p)); };
  const bool da = static_cast<Type>(ta) == Type::kDouble, db = static_cast<Type>(tb) == Type::kDouble;
  if (da && db) return CompareDoubles(real(a), real(b));
  if (!da && !db) return keyOrderSign(integer(ta, a) <=> integer(tb, b));
  // The helper takes the integer first, so with the double on the left the arguments are swapped
  // and the sign is turned round. Converting the integer to double instead would lose digits
  // beyond 2^53.
  if (da) return -CompareInt64Double(integer(tb, b), real(a));
  return CompareInt64Double(integer(ta, a), real(b));
}

// Two values in the canonical order, read in place.
int compareValues(uint8_t ta, const uint8_t* a, uint8_t tb, const uint8_t* b) {
  const int ra = TypeRank(static_cast<Type>(ta)), rb = TypeRank(static_cast<Type>(tb));
  if (ra != rb) return ra < rb ? -1 : 1;
  // Equal rank does not mean equal type: an int32 can meet a double here, which is why the number
  // cases look at both types.
  switch (static_cast<Type>(ta)) {
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kUndefined:
    case Type::kNull:
      return 0;
    case Type::kDouble:
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDecimal128:
      if (static_cast<Type>(ta) == Type::kDecimal128 || static_cast<Type>(tb) == Type::kDecimal128) {
        return compareAsTrees(ta, a, tb, b);
      }
      return compareNumbers(ta, a, tb, b);
    case Type::kString:
    case Type::kSymbol:
    case Type::kJavaScript:
      return compareStrings(a, b);
    case Type::kDocument:
      return compareElements(a, b, true);
    case Type::kArray:
      return compareElements(a, b, false);
    case Type::kBinary: {
      // The old binary subtype keeps a second length inside its bytes, which its value leaves out.
      if (a[4] == 2 || b[4] == 2) return compareAsTrees(ta, a, tb, b);
      // Length comes before content, so two bytes FF FF sort before three bytes 00 00 00.
      if (int c = keyOrderSign(int32At(a) <=> int32At(b))) return c;
      if (int c = keyOrderSign(a[4] <=> b[4])) return c;
      return compareBytes(a + 5, int32At(a), b + 5, int32At(b));
    }
    case Type::kObjectId:
      return keyOrderSign(std::memcmp(a, b, 12) <=> 0);
    case Type::kBool:
      return keyOrderSign((a[0] != 0) <=> (b[0] != 0));
    case Type::kDateTime:
      return keyOrderSign(base::LoadLE<int64_t>(a) <=> base::LoadLE<int64_t>(b));
    case Type::kTimestamp:
      // Read as one little-endian number, the seconds are the high half and the increment the low
      // half, so seconds decide first.
      return keyOrderSign(base::LoadLE<uint64_t>(a) <=> base::LoadLE<uint64_t>(b));
    case Type::kRegex: {
      const size_t pa = std::strlen(reinterpret_cast<const char*>(a)), pb = std::strlen(reinterpret_cast<const char*>(b));
      if (int c = compareBytes(a, pa, b, pb)) return c;
      const uint8_t* oa = a + pa + 1;
      const uint8_t* ob = b + pb + 1;
      return compareBytes(oa, std::strlen(reinterpret_cast<const char*>(oa)), ob,
                          std::strlen(reinterpret_cast<const char*>(ob)));
    }
    case Type::kDBPointer: {
      // The namespace's length first, then its characters, then the ObjectId.
      if (int c = keyOrderSign(int32At(a) <=> int32At(b))) return c;
      if (int c = compareStrings(a, b)) return c;
      return keyOrderSign(std::memcmp(a + 4 + int32At(a), b + 4 + int32At(b), 12) <=> 0);
    }
    case Type::kCodeWithScope: {
      // int32 total, the code as a string, the scope document.
      if (int c = compareStrings(a + 4, b + 4)) return c;
      // The scope starts after the total, the string's length and its characters: for code "x" the
      // string length is 2 and the scope is at offset 10.
      return compareElements(a + 8 + int32At(a + 4), b + 8 + int32At(b + 4), true);
    }
  }
  return 0;
}

}  // namespace

std::vector<Value> IndexKey::Values() const {
  std::vector<Value> out;
  auto doc = DecodeDocument(asDocument(bytes()));
  if (!doc.ok()) return out;
  for (Field& f : doc->fields) out.push_back(std::move(f.value));
  return out;
}

// Returns -1, 0 or 1; a key that runs out first sorts before a longer one that starts with equal
// values. Equal keys may differ in bytes.
int CompareKeys(const IndexKey& x, const IndexKey& y) {
  std::span<const uint8_t> a = x.bytes(), b = y.bytes();
  size_t i = 0, j = 0;
  while (true) {
    const bool endA = i >= a.size(), endB = j >= b.size();
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    // Each value follows its type byte and an empty name.
    const uint8_t ta = a[i], tb = b[j];
    const uint8_t* pa = a.data() + i + 2;
    const uint8_t* pb = b.data() + j + 2;
    if (int c = compareValues(ta, pa, tb, pb)) return c;
    // Each side advances by its own length, since equal values can differ in size: int32 5 takes 6
    // bytes and double 5.0 takes 10.
    i += 2 + valueLength(ta, pa);
    j += 2 + valueLength(tb, pb);
  }
}

}  // namespace quarnsim::storage

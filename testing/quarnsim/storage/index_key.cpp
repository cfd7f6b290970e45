#include "testing/quarnsim/storage/index_key.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/bytes.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"

namespace quarnsim::storage {

void IndexKey::assign(const uint8_t* p, uint32_t n) {
  drop();
  if (n <= kInline) {
    if (n != 0) std::memcpy(buf_, p, n);
  } else {
    auto* heap = new uint8_t[n];
    std::memcpy(heap, p, n);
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
  k.assign(bytes.data() + 4, static_cast<uint32_t>(bytes.size() - 5));
  return k;
}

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

// The length of the value of type `t` at `p` when it is one of the types compared in place; 0 otherwise.
// Keys are written by this process, so their lengths are trusted.
size_t fastLength(uint8_t t, const uint8_t* p) {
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
    case Type::kString:
      return 4 + static_cast<size_t>(base::LoadLE<int32_t>(p));
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
    case Type::kUndefined:
      return SIZE_MAX;  // no bytes at all; told apart from "not compared in place"
    default:
      return 0;
  }
}

int keyOrderSign(auto o) {
  if (o < 0) return -1;
  if (o > 0) return 1;
  return 0;
}

// Two values of the same type `t`, one of the types fastLength knows.
int compareSame(uint8_t t, const uint8_t* a, const uint8_t* b) {
  switch (static_cast<Type>(t)) {
    case Type::kDouble: {
      double x = std::bit_cast<double>(base::LoadLE<uint64_t>(a)), y = std::bit_cast<double>(base::LoadLE<uint64_t>(b));
      bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx || ny) return nx && ny ? 0 : (nx ? -1 : 1);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Type::kInt64:
    case Type::kDateTime:
      return keyOrderSign(base::LoadLE<int64_t>(a) <=> base::LoadLE<int64_t>(b));
    case Type::kTimestamp:
      return keyOrderSign(base::LoadLE<uint64_t>(a) <=> base::LoadLE<uint64_t>(b));
    case Type::kInt32:
      return keyOrderSign(base::LoadLE<int32_t>(a) <=> base::LoadLE<int32_t>(b));
    case Type::kObjectId:
      return keyOrderSign(std::memcmp(a, b, 12) <=> 0);
    case Type::kBool:
      return keyOrderSign((a[0] != 0) <=> (b[0] != 0));
    case Type::kString: {
      // Without the terminating zero.
      size_t la = static_cast<size_t>(base::LoadLE<int32_t>(a)) - 1, lb = static_cast<size_t>(base::LoadLE<int32_t>(b)) - 1;
      size_t n = std::min(la, lb);
      int c = n ? std::memcmp(a + 4, b + 4, n) : 0;
      if (c != 0) return c < 0 ? -1 : 1;
      return keyOrderSign(la <=> lb);
    }
    default:
      return 0;
  }
}

int compareDecoded(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto va = DecodeDocument(asDocument(a));
  auto vb = DecodeDocument(asDocument(b));
  // Keys are encoded by this process and always decode.
  if (!va.ok() || !vb.ok()) return keyOrderSign(va.ok() <=> vb.ok());
  const auto& fa = va->fields;
  const auto& fb = vb->fields;
  for (size_t k = 0; k < fa.size() && k < fb.size(); ++k) {
    int c = Compare(fa[k].value, fb[k].value);
    if (c) return c;
  }
  return keyOrderSign(fa.size() <=> fb.size());
}

}  // namespace

std::vector<Value> IndexKey::Values() const {
  std::vector<Value> out;
  auto doc = DecodeDocument(asDocument(bytes()));
  if (!doc.ok()) return out;
  for (Field& f : doc->fields) out.push_back(std::move(f.value));
  return out;
}

int CompareKeys(const IndexKey& x, const IndexKey& y) {
  std::span<const uint8_t> a = x.bytes(), b = y.bytes();
  size_t i = 0, j = 0;
  while (true) {
    const bool endA = i >= a.size(), endB = j >= b.size();
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    const uint8_t ta = a[i], tb = b[j];
    const int ra = TypeRank(static_cast<Type>(ta)), rb = TypeRank(static_cast<Type>(tb));
    if (ra != rb) return ra < rb ? -1 : 1;
    const uint8_t* pa = a.data() + i + 2;
    const uint8_t* pb = b.data() + j + 2;
    const size_t la = ta == tb ? fastLength(ta, pa) : 0;
    if (la == 0) return compareDecoded(a.subspan(i), b.subspan(j));
    if (la == SIZE_MAX) {
      i += 2;
      j += 2;
      continue;
    }
    if (int c = compareSame(ta, pa, pb)) return c;
    i += 2 + la;
    j += 2 + fastLength(tb, pb);
  }
}

}  // namespace quarnsim::storage

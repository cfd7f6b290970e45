#pragma once
// Element builders for reply fixtures in the driver tests: each returns one element's bytes, and Doc joins
// elements into a document, so a reply reads as a list of its fields.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-driver/bson/primitive/decimal128.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::testing {

using bsoncore::Buffer;
using bsoncore::Type;

inline Buffer Bool(std::string_view k, bool v) {
  Buffer b;
  bsoncore::AppendBooleanElement(b, k, v);
  return b;
}
inline Buffer I32(std::string_view k, int32_t v) {
  Buffer b;
  bsoncore::AppendInt32Element(b, k, v);
  return b;
}
inline Buffer I64(std::string_view k, int64_t v) {
  Buffer b;
  bsoncore::AppendInt64Element(b, k, v);
  return b;
}
inline Buffer Dbl(std::string_view k, double v) {
  Buffer b;
  bsoncore::AppendDoubleElement(b, k, v);
  return b;
}
inline Buffer Str(std::string_view k, std::string_view v) {
  Buffer b;
  bsoncore::AppendStringElement(b, k, v);
  return b;
}
inline Buffer Null(std::string_view k) {
  Buffer b;
  bsoncore::AppendHeader(b, Type::Null, k);
  return b;
}
inline Buffer Date(std::string_view k, int64_t ms) {
  Buffer b;
  bsoncore::AppendHeader(b, Type::DateTime, k);
  bsoncore::AppendDateTime(b, ms);
  return b;
}
inline Buffer Dec(std::string_view k, const bson::primitive::Decimal128& d) {
  Buffer b;
  bsoncore::AppendHeader(b, Type::Decimal128, k);
  bsoncore::AppendDecimal128(b, d);
  return b;
}
inline Buffer Oid(std::string_view k, uint8_t fill) {
  bson::primitive::ObjectID id;
  id.bytes.fill(fill);
  Buffer b;
  bsoncore::AppendObjectIDElement(b, k, id);
  return b;
}

inline Buffer Doc(std::initializer_list<Buffer> elems) {
  std::vector<bsoncore::ByteView> views(elems.begin(), elems.end());
  Buffer out;
  bsoncore::BuildDocument(out, std::span<const bsoncore::ByteView>(views));
  return out;
}
inline Buffer Doc(const std::vector<Buffer>& elems) {
  std::vector<bsoncore::ByteView> views(elems.begin(), elems.end());
  Buffer out;
  bsoncore::BuildDocument(out, std::span<const bsoncore::ByteView>(views));
  return out;
}
inline Buffer SubDoc(std::string_view k, std::initializer_list<Buffer> elems) {
  Buffer b;
  bsoncore::AppendDocumentElement(b, k, Doc(elems));
  return b;
}
// An array of the given elements, keyed "0", "1", … in order whatever keys they were built with.
inline Buffer Arr(std::string_view k, std::initializer_list<Buffer> values) {
  std::vector<Buffer> renamed;
  size_t i = 0;
  for (const Buffer& v : values) {
    // Re-key: type byte, new key, the old element's value bytes.
    size_t keyEnd = 1;
    while (v[keyEnd] != 0) ++keyEnd;
    Buffer e{v[0]};
    std::string idx = std::to_string(i++);
    e.insert(e.end(), idx.begin(), idx.end());
    e.insert(e.end(), v.begin() + static_cast<ptrdiff_t>(keyEnd), v.end());
    renamed.push_back(std::move(e));
  }
  Buffer b;
  bsoncore::AppendArrayElement(b, k, Doc(renamed));
  return b;
}
inline Buffer StrArr(std::string_view k, std::initializer_list<std::string_view> values) {
  std::vector<Buffer> elems;
  size_t i = 0;
  for (std::string_view v : values) elems.push_back(Str(std::to_string(i++), v));
  Buffer b;
  bsoncore::AppendArrayElement(b, k, Doc(elems));
  return b;
}

// An array whose own length is sound but whose one element is cut short: it passes the shallow checks of the
// enclosing document and fails when its values are listed.
inline Buffer CutArr(std::string_view k) {
  Buffer b;
  bsoncore::AppendArrayElement(b, k, Buffer{7, 0, 0, 0, static_cast<uint8_t>(Type::Int32), '0', 0});
  return b;
}

inline bsoncore::Document View(const Buffer& b) { return bsoncore::Document(bsoncore::ByteView(b.data(), b.size())); }

// The string at `key`, or a marker that says why there is none.
inline std::string TextField(bsoncore::Document d, std::string_view key) {
  auto v = d.LookupErr(key);
  return v.ok() ? v->StringValueOK().value_or("<not text>") : "<missing>";
}

}  // namespace quarn::testing

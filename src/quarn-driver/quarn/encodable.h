#pragma once
// The caller's values that the handles encode (documents, filters, updates, pipelines, hints, comments) seen
// through one non-template view, so that the handles themselves are not templates; and the encoding and
// decoding set-up from a handle's BSON options and registry. An Encodable only points at the caller's value:
// it lives as long as the call it was passed to. Not thread-safe, like the value it points at.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/driver/batch_cursor.h"

namespace quarn {

namespace options {
struct BSONOptions;
}  // namespace options

namespace detail {
template <typename T>
struct isMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct isMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct isMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <>
struct isMap<bson::M> : std::true_type {};
}  // namespace detail

// The encoding context of a handle: its registry with the encoder switches its BSON options turn on.
bson::EncodeContext encodeContext(const options::BSONOptions* opts, const bson::Registry& registry);
// A decoder over a document with the decoding switches of the BSON options and the registry.
void configureDecoder(bson::Decoder& dec, const options::BSONOptions* opts, const bson::Registry& registry);

// Decodes a whole document into val with the options and registry.
template <typename T>
base::Status decodeDocument(bsoncore::ByteView doc, const options::BSONOptions* opts, const bson::Registry& registry,
                            T& val) {
  std::unique_ptr<bson::bsonrw::ValueReader> vr = bson::bsonrw::NewBSONDocumentReader(doc);
  bson::Decoder dec(vr.get());
  configureDecoder(dec, opts, registry);
  return dec.Decode(val);
}

class Encodable {
 public:
  // No value: the caller passed none.
  Encodable() = default;
  Encodable(std::nullptr_t) {}  // NOLINT: nullptr reads as "no value" at call sites
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Encodable> && !std::is_pointer_v<std::decay_t<T>>)
      Encodable(const T& v)  // NOLINT: any encodable value converts implicitly
      : ptr_(&v), doc_(&encodeDocument<T>), value_(&encodeValue<T>), unorderedMap_(mapSize(v) > 1) {
    if constexpr (std::is_same_v<T, bson::Raw> || std::is_same_v<T, bsoncore::Document>) raw_ = v.bytes();
  }

  bool absent() const { return ptr_ == nullptr; }
  // A map type with more than one entry: its key order is not the caller's.
  bool isUnorderedMap() const { return unorderedMap_; }

  base::Result<bsoncore::Buffer> Document(const bson::EncodeContext& ec) const { return doc_(ptr_, ec); }
  // The value's bytes when it already is one whole BSON document (it is sent as it is).
  std::optional<bsoncore::ByteView> rawDocument() const { return raw_; }
  base::Result<driver::OwnedValue> Value(const bson::EncodeContext& ec) const { return value_(ptr_, ec); }

 private:
  template <typename T>
  static size_t mapSize(const T& v) {
    if constexpr (detail::isMap<T>::value) {
      return v.size();
    } else if constexpr (std::is_same_v<T, bson::primitive::Any>) {
      const bson::M* m = v.template Get<bson::M>();
      return m == nullptr ? 0 : m->size();
    } else {
      return 0;
    }
  }
  template <typename T>
  static base::Result<bsoncore::Buffer> encodeDocument(const void* p, const bson::EncodeContext& ec) {
    return bson::MarshalAppendWithContext(ec, {}, *static_cast<const T*>(p));
  }
  template <typename T>
  static base::Result<driver::OwnedValue> encodeValue(const void* p, const bson::EncodeContext& ec) {
    KL_ASSIGN_OR_RETURN(bson::MarshaledValue mv,
                        bson::MarshalValueAppendWithContext(ec, {}, *static_cast<const T*>(p)));
    return driver::OwnedValue{static_cast<bsoncore::Type>(mv.type), std::move(mv.data)};
  }

  const void* ptr_ = nullptr;
  base::Result<bsoncore::Buffer> (*doc_)(const void*, const bson::EncodeContext&) = nullptr;
  base::Result<driver::OwnedValue> (*value_)(const void*, const bson::EncodeContext&) = nullptr;
  bool unorderedMap_ = false;
  std::optional<bsoncore::ByteView> raw_;
};

}  // namespace quarn

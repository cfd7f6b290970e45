#pragma once
// Raw, RawElement and RawValue: zero-copy views of one document, one element and one value, with lookups,
// iteration, validation, typed accessors and text forms, and the codecs that let them be record fields.
//
// Lifetime: a view made from an owning form (Raw(Buffer), or anything obtained from one) shares the bytes
// and keeps them alive; copies are reference-count increments. Raw::View borrows instead: the caller keeps
// those bytes alive and unchanged while the view or anything obtained from it is used. Decoding into a Raw
// or RawValue always copies, so a decoded value never refers to the input.
//
// Thread safety: immutable views over immutable bytes; any number of tasks may read them at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/bsonrw/bson_reader.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson {

namespace bsoncore = quarn::bsoncore;
using ByteView = std::span<const uint8_t>;
using Storage = std::shared_ptr<const std::vector<uint8_t>>;

class RawValue;
class RawElement;

// One whole document.
class Raw {
 public:
  Raw() = default;
  // Owns the bytes.
  explicit Raw(std::vector<uint8_t> bytes);
  // Shares storage; view lies inside it.
  Raw(Storage storage, ByteView view) : storage_(std::move(storage)), view_(view) {}
  // Borrows bytes the caller keeps alive.
  static Raw View(ByteView bytes) { return Raw(nullptr, bytes); }

  ByteView bytes() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // No bytes: what "omitempty" leaves out, as for any byte sequence.
  bool IsZero() const { return view_.empty(); }
  const Storage& storage() const { return storage_; }

  base::Status Validate() const;
  base::Result<RawValue> LookupErr(std::span<const std::string_view> keys) const;
  template <typename... Keys>
  base::Result<RawValue> LookupErr(const Keys&... keys) const;
  // LookupErr with the error dropped: the zero RawValue on any failure.
  template <typename... Keys>
  RawValue Lookup(const Keys&... keys) const;
  // Every element, each validated. An empty Raw has none; on any failure there are none.
  base::Result<std::vector<RawElement>> Elements() const;
  // Every element's value, each validated; the pointer form keeps the values read before a failure.
  base::Status Values(std::vector<RawValue>* out) const;
  base::Result<std::vector<RawValue>> Values() const;
  base::Result<RawElement> IndexErr(size_t i) const;
  // Throws base::ProgrammingError when there is no such element.
  RawElement Index(size_t i) const;
  // The document in canonical Extended JSON element by element; empty when unreadable.
  std::string String() const;

  friend bool operator==(const Raw& a, const Raw& b) {
    return std::equal(a.view_.begin(), a.view_.end(), b.view_.begin(), b.view_.end());
  }

 private:
  Storage storage_;
  ByteView view_;
};

// One element: type byte, key, value.
class RawElement {
 public:
  RawElement() = default;
  RawElement(Storage storage, ByteView view) : storage_(std::move(storage)), view_(view) {}

  ByteView bytes() const { return view_; }
  base::Result<std::string> KeyErr() const;
  std::string Key() const;
  base::Result<RawValue> ValueErr() const;
  RawValue Value() const;
  base::Status Validate() const;
  std::string DebugString() const;
  // The canonical Extended JSON of a document holding just this element; "<malformed>" when unreadable.
  std::string String() const;

 private:
  Storage storage_;
  ByteView view_;
};

// One value with its type. The zero value has type 0 and no bytes.
class RawValue {
 public:
  RawValue() = default;
  RawValue(bsontype::Type t, ByteView value, Storage storage = nullptr)
      : Type(t), Value(value), storage_(std::move(storage)) {}
  // Owns a copy of the bytes.
  static RawValue Owning(bsontype::Type t, std::vector<uint8_t> bytes);

  bsontype::Type Type{};
  ByteView Value;

  bool IsZero() const { return Type == bsontype::Type(0) && Value.empty(); }
  // Same type and bytes; the registries are not compared.
  bool Equal(const RawValue& o) const;
  bool IsNumber() const { return core().IsNumber(); }
  base::Status Validate() const { return core().Validate(); }
  std::string String() const { return core().String(); }
  std::string DebugString() const { return core().DebugString(); }

  // Decodes the value into val through the value's registry (the default registry when it has none).
  template <typename T>
  base::Status Unmarshal(T& val) const;
  template <typename T>
  base::Status UnmarshalWithRegistry(const bsoncodec::Registry* r, T& val) const;
  template <typename T>
  base::Status UnmarshalWithContext(const bsoncodec::DecodeContext* dc, T& val) const;
  void SetRegistry(const bsoncodec::Registry* r) { r_ = r; }

  // Typed accessors: the plain form throws (bsoncore::ElementTypeError on another type,
  // InsufficientBytesError on short bytes); the OK form returns nullopt.
  double Double() const { return core().Double(); }
  std::optional<double> DoubleOK() const { return core().DoubleOK(); }
  std::string StringValue() const { return core().StringValue(); }
  std::optional<std::string> StringValueOK() const { return core().StringValueOK(); }
  Raw Document() const { return Raw(storage_, core().Document().bytes()); }
  std::optional<Raw> DocumentOK() const;
  Raw Array() const { return Raw(storage_, core().Array().bytes()); }
  std::optional<Raw> ArrayOK() const;
  std::pair<uint8_t, ByteView> Binary() const { return core().Binary(); }
  std::optional<std::pair<uint8_t, ByteView>> BinaryOK() const { return core().BinaryOK(); }
  primitive::ObjectID ObjectID() const { return core().ObjectID(); }
  std::optional<primitive::ObjectID> ObjectIDOK() const { return core().ObjectIDOK(); }
  bool Boolean() const { return core().Boolean(); }
  std::optional<bool> BooleanOK() const { return core().BooleanOK(); }
  int64_t DateTime() const { return core().DateTime(); }
  std::optional<int64_t> DateTimeOK() const { return core().DateTimeOK(); }
  std::chrono::system_clock::time_point Time() const { return core().Time(); }
  std::optional<std::chrono::system_clock::time_point> TimeOK() const { return core().TimeOK(); }
  std::pair<std::string, std::string> Regex() const { return core().Regex(); }
  std::optional<std::pair<std::string, std::string>> RegexOK() const { return core().RegexOK(); }
  std::pair<std::string, primitive::ObjectID> DBPointer() const { return core().DBPointer(); }
  std::optional<std::pair<std::string, primitive::ObjectID>> DBPointerOK() const { return core().DBPointerOK(); }
  std::string JavaScript() const { return core().JavaScript(); }
  std::optional<std::string> JavaScriptOK() const { return core().JavaScriptOK(); }
  std::string Symbol() const { return core().Symbol(); }
  std::optional<std::string> SymbolOK() const { return core().SymbolOK(); }
  std::pair<std::string, Raw> CodeWithScope() const;
  std::optional<std::pair<std::string, Raw>> CodeWithScopeOK() const;
  int32_t Int32() const { return core().Int32(); }
  std::optional<int32_t> Int32OK() const { return core().Int32OK(); }
  std::pair<uint32_t, uint32_t> Timestamp() const { return core().Timestamp(); }
  std::optional<std::pair<uint32_t, uint32_t>> TimestampOK() const { return core().TimestampOK(); }
  int64_t Int64() const { return core().Int64(); }
  std::optional<int64_t> Int64OK() const { return core().Int64OK(); }
  primitive::Decimal128 Decimal128() const { return core().Decimal128(); }
  std::optional<primitive::Decimal128> Decimal128OK() const { return core().Decimal128OK(); }
  int32_t AsInt32() const { return core().AsInt32(); }
  std::optional<int32_t> AsInt32OK() const { return core().AsInt32OK(); }
  int64_t AsInt64() const { return core().AsInt64(); }
  std::optional<int64_t> AsInt64OK() const { return core().AsInt64OK(); }

  bsoncore::Value core() const { return bsoncore::Value(Type, Value); }
  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
  const bsoncodec::Registry* r_ = nullptr;
};

template <typename... Keys>
base::Result<RawValue> Raw::LookupErr(const Keys&... keys) const {
  if constexpr (sizeof...(Keys) == 0) {
    return LookupErr(std::span<const std::string_view>());
  } else {
    const std::string_view path[] = {std::string_view(keys)...};
    return LookupErr(std::span<const std::string_view>(path));
  }
}

template <typename... Keys>
RawValue Raw::Lookup(const Keys&... keys) const {
  auto r = LookupErr(keys...);
  return r.ok() ? *r : RawValue();
}

// "argument to Unmarshal* must be a pointer to a type, but got %v" has no C++ counterpart: the target is a
// reference. A missing registry or context is refused.
const base::Error& errNilRegistry();
const base::Error& errNilContext();
const bsoncodec::Registry& defaultRegistryForRaw();

template <typename T>
base::Status RawValue::UnmarshalWithContext(const bsoncodec::DecodeContext* dc, T& val) const {
  if (dc == nullptr) return errNilContext();
  std::unique_ptr<bsonrw::ValueReader> vr = bsonrw::NewBSONValueReader(Type, Value);
  return bsoncodec::DecodeValue(*dc, *vr, val);
}

template <typename T>
base::Status RawValue::UnmarshalWithRegistry(const bsoncodec::Registry* r, T& val) const {
  if (r == nullptr) return errNilRegistry();
  bsoncodec::DecodeContext dc;
  dc.Registry = r;
  return UnmarshalWithContext(&dc, val);
}

template <typename T>
base::Status RawValue::Unmarshal(T& val) const {
  return UnmarshalWithRegistry(r_ != nullptr ? r_ : &defaultRegistryForRaw(), val);
}

}  // namespace quarn::bson

namespace quarn::bson::bsoncodec {

template <>
struct TypeCodec<bson::Raw> {
  static base::Status Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const bson::Raw& v);
  static base::Status Decode(const DecodeContext& dc, bsonrw::ValueReader& vr, bson::Raw& v);
};
template <>
struct TypeCodec<bson::RawValue> {
  static base::Status Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const bson::RawValue& v);
  static base::Status Decode(const DecodeContext& dc, bsonrw::ValueReader& vr, bson::RawValue& v);
};

namespace detail {
template <>
struct TypeNameOf<bson::Raw> {
  static std::string get() { return "bson.Raw"; }
};
template <>
struct TypeNameOf<bson::RawValue> {
  static std::string get() { return "bson.RawValue"; }
};
}  // namespace detail

}  // namespace quarn::bson::bsoncodec

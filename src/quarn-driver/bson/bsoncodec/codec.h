#pragma once
// The codec frame: the per-call contexts, the hook concepts through which a type encodes or decodes itself,
// and the static dispatch that picks the codec of a C++ type.
//
// Dispatch order, decided at compile time for every type:
//   1. exact types: a specialisation of TypeCodec<T> (the BSON value types, D, Any, byte vectors, time
//      points, raw views);
//   2. hooks, in this order: MarshalBSONValue, MarshalBSON, ProxyBSON when encoding; UnmarshalBSONValue,
//      UnmarshalBSON when decoding;
//   3. kinds: bool, signed and unsigned integers, floats, enums (as their underlying integer), std::array,
//      maps, vectors, strings, described records (record.h), and the pointer-like holders unique_ptr,
//      shared_ptr, optional and (encoding only) raw pointers.
// A type with none of these does not compile; values whose type is only known at run time (inside Any)
// report ErrNoEncoder instead.
//
// Integer kinds: int8_t, int16_t, int32_t, int64_t are the sized kinds; `long long` is the word-size
// integer (int32 when it fits, else int64). Likewise unsigned: `unsigned long long` is the word-size
// unsigned integer, uint64_t (unsigned long) the 64-bit one.
//
// C++ containers are never absent: a vector, map or byte vector always encodes as a container. The absent
// form is std::optional (or a null pointer), which encodes as null, or as an empty container under the
// NilSliceAsEmpty / NilMapAsEmpty / NilByteSliceAsEmpty options.
//
// Codecs keep no state beyond caches that are safe for concurrent use; contexts are per call.
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/parse_number.h"
#include "base/result.h"
#include "quarn-driver/bson/bsoncodec/errors.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bson::bsoncodec {

namespace primitive = quarn::bson::primitive;
namespace bsonrw = quarn::bson::bsonrw;
using bsontype::Type;
using TimePoint = std::chrono::system_clock::time_point;

struct EncodeContext;
struct DecodeContext;
class Registry;

template <typename T>
base::Status EncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v);
template <typename T>
base::Status DecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, T& v);

// ---------------------------------------------------------------------------------------------------------
// Type names, as messages print them.

template <typename T>
std::string TypeName();

namespace detail {
template <typename T>
struct TypeNameOf {
  static std::string get() { return base::DemangledName(typeid(T)); }
};
}  // namespace detail

template <typename T>
std::string TypeName() {
  return detail::TypeNameOf<std::remove_cv_t<T>>::get();
}

// ---------------------------------------------------------------------------------------------------------
// Run-time type handles for decoding into Any: what a BSON value becomes when the target does not say.

struct TypeShape {
  std::string (*name)();
  // Decodes the reader's current value as this type and returns it held in an Any.
  base::Result<primitive::Any> (*decode)(const DecodeContext& dc, bsonrw::ValueReader& vr);
  // Whether the shape is Binary (the any-value decoder may turn such a value into bytes).
  bool isBinary = false;
};

template <typename T>
const TypeShape* TypeShapeOf();

// The type map from BSON types to the shapes decoded into Any. Filled during start-up (NewRegistry in the
// marshal API) and read-only afterwards; lookups are lock-free.
class Registry {
 public:
  Registry();
  // Stores t for bt, replacing an earlier entry.
  void RegisterTypeMapEntry(Type bt, const TypeShape* t) { typeMap_[static_cast<uint8_t>(bt)] = t; }
  // The shape for bt, or ErrNoTypeMapEntry.
  base::Result<const TypeShape*> LookupTypeMapEntry(Type bt) const;

 private:
  std::array<const TypeShape*, 256> typeMap_{};
};

// A registry holding the default type map (what the marshal API's DefaultRegistry also holds); used by
// contexts that carry no registry.
const Registry& DefaultTypeMapRegistry();

// The builder keeps registrations apart from the registries it built: Build returns an independent copy.
class RegistryBuilder {
 public:
  RegistryBuilder& RegisterTypeMapEntry(Type bt, const TypeShape* t) {
    registry_.RegisterTypeMapEntry(bt, t);
    return *this;
  }
  Registry Build() const { return registry_; }
  Registry& registry() { return registry_; }

 private:
  Registry registry_;
};

// The default registrations of the type map.
void RegisterDefaultDecoders(RegistryBuilder* rb);

// ---------------------------------------------------------------------------------------------------------
// Contexts: per call, passed by value; a codec that changes a flag for a nested call changes its own copy.

struct EncodeContext {
  const bsoncodec::Registry* Registry = nullptr;
  bool MinSize = false;
  bool errorOnInlineDuplicates = false;
  bool stringifyMapKeysWithFmt = false;
  bool nilMapAsEmpty = false;
  bool nilSliceAsEmpty = false;
  bool nilByteSliceAsEmpty = false;
  bool omitZeroStruct = false;
  bool useJSONStructTags = false;

  void ErrorOnInlineDuplicates() { errorOnInlineDuplicates = true; }
  void StringifyMapKeysWithFmt() { stringifyMapKeysWithFmt = true; }
  void NilMapAsEmpty() { nilMapAsEmpty = true; }
  void NilSliceAsEmpty() { nilSliceAsEmpty = true; }
  void NilByteSliceAsEmpty() { nilByteSliceAsEmpty = true; }
  void OmitZeroStruct() { omitZeroStruct = true; }
  void UseJSONStructTags() { useJSONStructTags = true; }
};

struct DecodeContext {
  const bsoncodec::Registry* Registry = nullptr;
  bool Truncate = false;
  // The container type whose documents nested values of Any take (null: none).
  const TypeShape* Ancestor = nullptr;
  const TypeShape* defaultDocumentType = nullptr;
  bool binaryAsSlice = false;
  bool useJSONStructTags = false;
  bool useLocalTimeZone = false;
  bool zeroMaps = false;
  bool zeroStructs = false;

  void BinaryAsSlice() { binaryAsSlice = true; }
  void UseJSONStructTags() { useJSONStructTags = true; }
  void UseLocalTimeZone() { useLocalTimeZone = true; }
  void ZeroMaps() { zeroMaps = true; }
  void ZeroStructs() { zeroStructs = true; }
  void DefaultDocumentM();
  void DefaultDocumentD();

  base::Result<const TypeShape*> LookupTypeMapEntry(Type bt) const {
    return (Registry ? *Registry : DefaultTypeMapRegistry()).LookupTypeMapEntry(bt);
  }
};

// ---------------------------------------------------------------------------------------------------------
// Hooks. A type takes over its own encoding or decoding by offering one of these members.

// The type and raw bytes (no type byte, no key) of one BSON value.
struct MarshaledValue {
  Type type{};
  std::vector<uint8_t> data;
};

namespace detail {
// The answers a MarshalBSONValue hook may give: the value, or a pair of type and bytes, each with or without
// an error.
using TypeAndBytes = std::pair<Type, std::vector<uint8_t>>;
inline base::Result<MarshaledValue> asMarshaledValue(MarshaledValue v) { return v; }
inline base::Result<MarshaledValue> asMarshaledValue(base::Result<MarshaledValue> v) { return v; }
inline base::Result<MarshaledValue> asMarshaledValue(TypeAndBytes v) {
  return MarshaledValue{v.first, std::move(v.second)};
}
inline base::Result<MarshaledValue> asMarshaledValue(base::Result<TypeAndBytes> v) {
  if (!v.ok()) return v.error();
  return MarshaledValue{v->first, std::move(v->second)};
}
}  // namespace detail

template <typename T>
concept ValueMarshaler = requires(const T& v) {
  detail::asMarshaledValue(v.MarshalBSONValue());
};
template <typename T>
concept Marshaler = requires(const T& v) {
  { v.MarshalBSON() } -> std::convertible_to<base::Result<std::vector<uint8_t>>>;
};
// Encodes as the value ProxyBSON returns.
template <typename T>
concept Proxy = requires(const T& v) {
  v.ProxyBSON();
};
template <typename T>
concept ValueUnmarshaler = requires(T& v, Type t, std::span<const uint8_t> b) {
  { v.UnmarshalBSONValue(t, b) } -> std::convertible_to<base::Status>;
};
template <typename T>
concept Unmarshaler = requires(T& v, std::span<const uint8_t> b) {
  { v.UnmarshalBSON(b) } -> std::convertible_to<base::Status>;
};
template <typename T>
concept Zeroer = requires(const T& v) {
  { v.IsZero() } -> std::convertible_to<bool>;
};
template <typename T>
concept KeyMarshaler = requires(const T& v) {
  { v.MarshalKey() } -> std::convertible_to<base::Result<std::string>>;
};
template <typename T>
concept KeyUnmarshaler = requires(T& v, std::string_view s) {
  { v.UnmarshalKey(s) } -> std::convertible_to<base::Status>;
};
template <typename T>
concept TextMarshaler = requires(const T& v) {
  v.MarshalText();
};
template <typename T>
concept TextUnmarshaler = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::convertible_to<base::Status>;
};
// The JSON form used by the operator API and the logs.
template <typename T>
concept JSONMarshaler = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<base::Result<std::string>>;
};
template <typename T>
concept JSONUnmarshaler = requires(T& v, std::string_view data) {
  { v.UnmarshalJSON(data) } -> std::convertible_to<base::Status>;
};

// ---------------------------------------------------------------------------------------------------------
// Exact-type codecs: specialise TypeCodec<T> with static Encode and (where decoding is possible) Decode.

template <typename T>
struct TypeCodec {
  static constexpr bool kUnregistered = true;
};
template <typename T>
concept ExactType = !requires {
  TypeCodec<T>::kUnregistered;
};
template <typename T>
concept ExactEncodable = ExactType<T> && requires(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v) {
  TypeCodec<T>::Encode(ec, vw, v);
};
template <typename T>
concept ExactDecodable = ExactType<T> && requires(const DecodeContext& dc, bsonrw::ValueReader& vr, T& v) {
  TypeCodec<T>::Decode(dc, vr, v);
};

// ---------------------------------------------------------------------------------------------------------
// Kind traits.

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsStdVector : std::false_type {};
template <typename T, typename A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept SliceKind = requires {
  typename T::value_type;
}
&&std::is_base_of_v<std::vector<typename T::value_type>, T> && !ExactType<T>;

template <typename T>
concept MapKind = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&(std::is_base_of_v<std::map<typename T::key_type, typename T::mapped_type>, T> ||
   std::is_base_of_v<std::unordered_map<typename T::key_type, typename T::mapped_type>, T>);

template <typename T>
concept StringKind = std::is_base_of_v<std::string, T>;

template <typename T>
concept SignedKind = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>;
template <typename T>
concept UnsignedKind = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <typename T>
struct PointerTraits {
  static constexpr bool kPointer = false;
};
template <typename T>
struct PointerTraits<std::unique_ptr<T>> {
  static constexpr bool kPointer = true;
  using Element = T;
  static std::unique_ptr<T> Make() { return std::make_unique<T>(); }
};
template <typename T>
struct PointerTraits<std::shared_ptr<T>> {
  static constexpr bool kPointer = true;
  using Element = T;
  static std::shared_ptr<T> Make() { return std::make_shared<T>(); }
};
template <typename T>
struct PointerTraits<std::optional<T>> {
  static constexpr bool kPointer = true;
  using Element = T;
  static std::optional<T> Make() { return std::optional<T>(std::in_place); }
};
template <typename T>
concept PointerKind = PointerTraits<T>::kPointer;
template <typename T>
concept RawPointerKind = std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

// Records described with QUARN_BSON_RECORD (record.h).
template <typename T>
concept DescribedRecord = requires(const T* p) {
  quarnBSONRecord(p);
};

// ---------------------------------------------------------------------------------------------------------
// Shared pieces of the scalar codecs (default_codecs.cpp).

namespace detail {

// The int64 a signed or unsigned integer target is decoded from, after the truncation and overflow checks;
// errTypeText: the text for other BSON types ("cannot decode %v into an integer type").
base::Result<int64_t> readIntegerIntermediate(const DecodeContext& dc, bsonrw::ValueReader& vr);
base::Result<double> readFloat(bsonrw::ValueReader& vr);
base::Error overflowError(int64_t v, std::string_view kind);
base::Error uintOverflowEncodeError(uint64_t v);
base::Status writeSigned(const EncodeContext& ec, bsonrw::ValueWriter& vw, int64_t v, int kindBits, bool wordSize);
base::Status writeUnsigned(const EncodeContext& ec, bsonrw::ValueWriter& vw, uint64_t v, int kindBits, bool wordSize);
base::Result<bool> readBoolean(bsonrw::ValueReader& vr);
base::Result<std::string> readString(bsonrw::ValueReader& vr);
base::Result<std::vector<uint8_t>> readByteSlice(bsonrw::ValueReader& vr, const std::string& typeName);
// Whether the reader stands on null or undefined; consumes it when it does.
base::Result<bool> consumeNullish(bsonrw::ValueReader& vr);
base::Error cannotDecode(Type t, std::string_view into);
// Element writer/reader errors of the containers.
base::Status writeNullOrEmptyDocument(bsonrw::ValueWriter& vw);

template <typename Int>
constexpr std::string_view SignedKindName() {
  if constexpr (std::is_same_v<Int, long long>) {
    return "int";
  } else if constexpr (sizeof(Int) == 1) {
    return "int8";
  } else if constexpr (sizeof(Int) == 2) {
    return "int16";
  } else if constexpr (sizeof(Int) == 4) {
    return "int32";
  } else {
    return "int64";
  }
}
template <typename Int>
constexpr std::string_view UnsignedKindName() {
  if constexpr (std::is_same_v<Int, unsigned long long>) {
    return "uint";
  } else if constexpr (sizeof(Int) == 1) {
    return "uint8";
  } else if constexpr (sizeof(Int) == 2) {
    return "uint16";
  } else if constexpr (sizeof(Int) == 4) {
    return "uint32";
  } else {
    return "uint64";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Scalar kind codecs.

template <SignedKind Int>
base::Status IntEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, Int v) {
  return detail::writeSigned(ec, vw, static_cast<int64_t>(v), static_cast<int>(sizeof(Int) * 8),
                             std::is_same_v<Int, long long>);
}

template <SignedKind Int>
base::Status IntDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, Int& v) {
  KL_ASSIGN_OR_RETURN(int64_t i, detail::readIntegerIntermediate(dc, vr));
  if constexpr (sizeof(Int) < sizeof(int64_t)) {
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return detail::overflowError(i, detail::SignedKindName<Int>());
    }
  }
  v = static_cast<Int>(i);
  return nullptr;
}

template <UnsignedKind UInt>
base::Status UintEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, UInt v) {
  return detail::writeUnsigned(ec, vw, static_cast<uint64_t>(v), static_cast<int>(sizeof(UInt) * 8),
                               std::is_same_v<UInt, unsigned long long>);
}

template <UnsignedKind UInt>
base::Status UintDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, UInt& v) {
  KL_ASSIGN_OR_RETURN(int64_t i, detail::readIntegerIntermediate(dc, vr));
  if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<UInt>::max()) {
    return detail::overflowError(i, detail::UnsignedKindName<UInt>());
  }
  v = static_cast<UInt>(i);
  return nullptr;
}

template <std::floating_point F>
base::Status FloatDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, F& v) {
  KL_ASSIGN_OR_RETURN(double d, detail::readFloat(vr));
  if constexpr (std::is_same_v<F, float>) {
    // Anything single precision cannot hold exactly (NaN included) is a truncation.
    if (!dc.Truncate && static_cast<double>(static_cast<float>(d)) != d) return errCannotTruncate();
  }
  v = static_cast<F>(d);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Emptiness for "omitempty".

namespace detail {
template <typename T>
bool isEmptyRecord(const T& v, bool omitZeroStruct);
bool isZeroTime(TimePoint t);
}  // namespace detail

template <typename T>
bool IsEmpty(const T& v, bool omitZeroStruct) {
  if constexpr (Zeroer<T>) {
    return v.IsZero();
  } else if constexpr (PointerKind<T>) {
    return !static_cast<bool>(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, primitive::Any>) {
    return v.IsEmpty();
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return detail::isZeroTime(v);  // the zero instant, like any value with its own zero test
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};  // a negative zero compares equal to zero; NaN does not
  } else if constexpr (SliceKind<T> || MapKind<T> || StringKind<T> || IsStdArray<T>::value ||
                       std::is_same_v<T, primitive::D> || std::is_same_v<T, primitive::A> ||
                       std::is_same_v<T, primitive::M>) {
    // D, A and M have exact-type codecs but are a slice and a map like any other.
    return v.size() == 0;
  } else if constexpr (DescribedRecord<T>) {
    return detail::isEmptyRecord(v, omitZeroStruct);
  } else {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Container codecs.

namespace detail {

template <typename Elem>
base::Status encodeArrayElements(const EncodeContext& ec, bsonrw::ValueWriter& vw, const Elem* items, size_t n) {
  KL_ASSIGN_OR_RETURN(bsonrw::ArrayWriter * aw, vw.WriteArray());
  for (size_t i = 0; i < n; ++i) {
    KL_ASSIGN_OR_RETURN(bsonrw::ValueWriter * ev, aw->WriteArrayElement());
    KL_RETURN_IF_ERROR(EncodeValue(ec, *ev, items[i]));
  }
  return aw->WriteArrayEnd();
}

base::Status encodeElements(const EncodeContext& ec, bsonrw::ValueWriter& vw, const primitive::E* items, size_t n);

// The elements of one BSON array decoded as Elem, each failure under its index.
template <typename Elem>
base::Status decodeDefault(const DecodeContext& dc, bsonrw::ValueReader& vr, std::vector<Elem>& out) {
  KL_ASSIGN_OR_RETURN(bsonrw::ArrayReader * ar, vr.ReadArray());
  for (size_t i = 0;; ++i) {
    auto next = ar->ReadValue();
    if (!next.ok()) {
      if (next.error() == bsonrw::ErrEOA()) return nullptr;
      return next.error();
    }
    Elem elem{};
    if (auto st = DecodeValue(dc, **next, elem); !st.ok()) return newDecodeError(std::to_string(i), st.error());
    out.push_back(std::move(elem));
  }
}

// The elements of one BSON document as E, each failure under its key.
base::Status decodeD(const DecodeContext& dc, bsonrw::ValueReader& vr, std::vector<primitive::E>& out);
base::Status decodeElemsFromDocumentReader(const DecodeContext& dc, bsonrw::DocumentReader& dr,
                                           std::vector<primitive::E>& out);

}  // namespace detail

template <typename Slice>
base::Status SliceEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const Slice& v) {
  using Elem = typename Slice::value_type;
  if constexpr (std::is_same_v<Elem, primitive::E>) {
    return detail::encodeElements(ec, vw, v.data(), v.size());
  } else if constexpr (std::is_same_v<Elem, uint8_t>) {
    return vw.WriteBinary(std::span<const uint8_t>(v.data(), v.size()));
  } else if constexpr (std::is_same_v<Elem, bool>) {
    // vector<bool> stores bits: copy the values out to encode them one by one.
    std::vector<char> bits(v.begin(), v.end());
    KL_ASSIGN_OR_RETURN(bsonrw::ArrayWriter * aw, vw.WriteArray());
    for (char b : bits) {
      KL_ASSIGN_OR_RETURN(bsonrw::ValueWriter * ev, aw->WriteArrayElement());
      KL_RETURN_IF_ERROR(ev->WriteBoolean(b != 0));
    }
    return aw->WriteArrayEnd();
  } else {
    return detail::encodeArrayElements(ec, vw, v.data(), v.size());
  }
}

template <typename Slice>
base::Status SliceDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, Slice& v) {
  using Elem = typename Slice::value_type;
  const Type t = vr.Type();
  // A top-level document (type 0) is read like an embedded one.
  switch (t == Type(0) ? Type::EmbeddedDocument : t) {
    case Type::Array:
      if constexpr (std::is_same_v<Elem, primitive::E>) {
        return detail::cannotDecode(t, "D");
      } else {
        std::vector<Elem> elems;
        KL_RETURN_IF_ERROR(detail::decodeDefault(dc, vr, elems));
        v.clear();
        v.insert(v.end(), std::make_move_iterator(elems.begin()), std::make_move_iterator(elems.end()));
        return nullptr;
      }
    case Type::EmbeddedDocument:
      if constexpr (std::is_same_v<Elem, primitive::E>) {
        DecodeContext inner = dc;
        inner.Ancestor = TypeShapeOf<Slice>();
        std::vector<primitive::E> elems;
        KL_RETURN_IF_ERROR(detail::decodeD(inner, vr, elems));
        v.clear();
        v.insert(v.end(), std::make_move_iterator(elems.begin()), std::make_move_iterator(elems.end()));
        return nullptr;
      } else {
        return base::NewError("cannot decode document into " + TypeName<Slice>());
      }
    case Type::Binary:
      return base::NewError("SliceDecodeValue can only decode a binary into a byte array, got binary");
    case Type::String:
      return base::NewError("SliceDecodeValue can only decode a string into a byte array, got " + TypeName<Elem>());
    case Type::Null:
      v.clear();
      return vr.ReadNull();
    case Type::Undefined:
      v.clear();
      return vr.ReadUndefined();
    default:
      return base::NewError(std::string("cannot decode ") + bsontype::TypeName(t) + " into a slice");
  }
}

template <typename Arr>
base::Status ArrayEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const Arr& v) {
  using Elem = typename Arr::value_type;
  if constexpr (std::is_same_v<Elem, primitive::E>) {
    return detail::encodeElements(ec, vw, v.data(), v.size());
  } else if constexpr (std::is_same_v<Elem, uint8_t>) {
    return vw.WriteBinary(std::span<const uint8_t>(v.data(), v.size()));
  } else {
    return detail::encodeArrayElements(ec, vw, v.data(), v.size());
  }
}

template <typename Arr>
base::Status ArrayDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, Arr& v) {
  using Elem = typename Arr::value_type;
  const Type t = vr.Type();
  std::vector<Elem> elems;
  switch (t == Type(0) ? Type::EmbeddedDocument : t) {
    case Type::Array:
      if constexpr (std::is_same_v<Elem, primitive::E>) {
        return detail::cannotDecode(t, "D");
      } else {
        KL_RETURN_IF_ERROR(detail::decodeDefault(dc, vr, elems));
        break;
      }
    case Type::EmbeddedDocument:
      if constexpr (std::is_same_v<Elem, primitive::E>) {
        KL_RETURN_IF_ERROR(detail::decodeD(dc, vr, elems));
        break;
      } else {
        return base::NewError("cannot decode document into " + TypeName<Arr>());
      }
    case Type::Binary: {
      if constexpr (!std::is_same_v<Elem, uint8_t>) {
        return base::NewError("ArrayDecodeValue can only be used to decode binary into a byte array, got binary");
      } else {
        KL_ASSIGN_OR_RETURN(bsonrw::BinaryData bin, vr.ReadBinary());
        if (bin.subtype != bsontype::BinaryGeneric && bin.subtype != bsontype::BinaryBinaryOld) {
          return base::NewError("ArrayDecodeValue can only be used to decode subtype 0x00 or 0x02 for binary, got " +
                                std::to_string(bin.subtype));
        }
        if (bin.data.size() > v.size()) {
          return base::NewError("more elements returned in array than can fit inside " + TypeName<Arr>());
        }
        std::copy(bin.data.begin(), bin.data.end(), v.begin());
        return nullptr;
      }
    }
    case Type::Null:
      v = Arr{};
      return vr.ReadNull();
    case Type::Undefined:
      v = Arr{};
      return vr.ReadUndefined();
    default:
      return base::NewError(std::string("cannot decode ") + bsontype::TypeName(t) + " into an array");
  }
  if (elems.size() > v.size()) {
    return base::NewError("more elements returned in array than can fit inside " + TypeName<Arr>() + ", got " +
                          std::to_string(elems.size()) + " elements");
  }
  std::move(elems.begin(), elems.end(), v.begin());
  return nullptr;
}

// Map keys.
namespace detail {

base::Error unsupportedKeyType(const std::string& typeName);
base::Error numberKeyError(std::string_view text);

template <typename K>
base::Result<std::string> encodeKey(const K& key, bool stringify) {
  if constexpr (StringKind<K>) {
    return std::string(key);
  } else if constexpr (KeyMarshaler<K>) {
    return key.MarshalKey();
  } else if constexpr (TextMarshaler<K>) {
    return base::Result<std::string>(key.MarshalText());
  } else if constexpr (SignedKind<K> || UnsignedKind<K>) {
    return std::to_string(key);
  } else if constexpr (std::is_floating_point_v<K>) {
    if (stringify) return base::FormatDoubleG(static_cast<double>(key));
    return unsupportedKeyType(TypeName<K>());
  } else {
    return unsupportedKeyType(TypeName<K>());
  }
}

template <typename K>
base::Result<K> decodeKey(std::string_view text) {
  if constexpr (KeyUnmarshaler<K>) {
    K key{};
    KL_RETURN_IF_ERROR(key.UnmarshalKey(text));
    return key;
  } else if constexpr (TextUnmarshaler<K>) {
    K key{};
    KL_RETURN_IF_ERROR(key.UnmarshalText(text));
    return key;
  } else if constexpr (StringKind<K>) {
    K key{};
    static_cast<std::string&>(key).assign(text);
    return key;
  } else if constexpr (SignedKind<K>) {
    auto n = base::ParseInt64(text);
    if (!n.ok() || *n < std::numeric_limits<K>::min() || *n > std::numeric_limits<K>::max()) {
      return numberKeyError(text);
    }
    return static_cast<K>(*n);
  } else if constexpr (UnsignedKind<K>) {
    auto n = base::ParseUint(text, 10, 64);
    if (!n.ok() || *n > std::numeric_limits<K>::max()) return numberKeyError(text);
    return static_cast<K>(*n);
  } else {
    return unsupportedKeyType(TypeName<K>());
  }
}

}  // namespace detail

// Writes the entries of a map into an open document and ends it. collides: a test of key texts that may
// not appear (the fields of a record whose inline map this is), or null.
template <typename Map, typename Collides>
base::Status mapEncodeValue(const EncodeContext& ec, bsonrw::DocumentWriter& dw, const Map& m,
                            const Collides& collides) {
  for (const auto& [key, value] : m) {
    KL_ASSIGN_OR_RETURN(std::string text, detail::encodeKey(key, ec.stringifyMapKeysWithFmt));
    if (collides(text)) return base::NewError("Key " + text + " of inlined map conflicts with a struct field name");
    KL_ASSIGN_OR_RETURN(bsonrw::ValueWriter * ev, dw.WriteDocumentElement(text));
    KL_RETURN_IF_ERROR(EncodeValue(ec, *ev, value));
  }
  return dw.WriteDocumentEnd();
}

template <typename Map>
base::Status MapEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const Map& m) {
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentWriter * dw, vw.WriteDocument());
  return mapEncodeValue(ec, *dw, m, [](const std::string&) { return false; });
}

// Decodes one element's value into a map entry under key.
template <typename Map>
base::Status decodeMapEntry(const DecodeContext& dc, bsonrw::ValueReader& vr, std::string_view key, Map& m) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  KL_ASSIGN_OR_RETURN(K k, detail::decodeKey<K>(key));
  V value{};
  if (auto st = DecodeValue(dc, vr, value); !st.ok()) return newDecodeError(std::string(key), st.error());
  m.insert_or_assign(std::move(k), std::move(value));
  return nullptr;
}

template <typename Map>
base::Status MapDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, Map& m) {
  const Type t = vr.Type();
  switch (t == Type(0) ? Type::EmbeddedDocument : t) {
    case Type::EmbeddedDocument:
      break;
    case Type::Null:
      m.clear();
      return vr.ReadNull();
    case Type::Undefined:
      m.clear();
      return vr.ReadUndefined();
    default:
      return base::NewError(std::string("cannot decode ") + bsontype::TypeName(t) + " into a " + TypeName<Map>());
  }
  KL_ASSIGN_OR_RETURN(bsonrw::DocumentReader * dr, vr.ReadDocument());
  if (dc.zeroMaps) m.clear();
  DecodeContext inner = dc;
  if constexpr (std::is_same_v<typename Map::mapped_type, primitive::Any>) inner.Ancestor = TypeShapeOf<Map>();
  for (;;) {
    auto next = dr->ReadElement();
    if (!next.ok()) {
      if (next.error() == bsonrw::ErrEOD()) return nullptr;
      return next.error();
    }
    KL_RETURN_IF_ERROR(decodeMapEntry(inner, *next->value, next->key, m));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Pointer-like holders: absent is null; decoding writes into a present pointee and allocates an absent one.

template <typename P>
base::Status PointerEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const P& p) {
  using Elem = typename PointerTraits<P>::Element;
  if (!p) {
    // An absent container stands for the nil slice or map of the options below.
    if constexpr (std::is_same_v<Elem, std::vector<uint8_t>>) {
      if (ec.nilByteSliceAsEmpty) return vw.WriteBinary({});
    } else if constexpr (SliceKind<Elem>) {
      if (ec.nilSliceAsEmpty) return EncodeValue(ec, vw, Elem{});
    } else if constexpr (MapKind<Elem>) {
      if (ec.nilMapAsEmpty) return EncodeValue(ec, vw, Elem{});
    }
    return vw.WriteNull();
  }
  return EncodeValue(ec, vw, *p);
}

template <typename P>
base::Status PointerDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, P& p) {
  using Elem = typename PointerTraits<P>::Element;
  if (vr.Type() == Type::Null) {
    p = P();
    return vr.ReadNull();
  }
  if (vr.Type() == Type::Undefined) {
    p = P();
    return vr.ReadUndefined();
  }
  if constexpr (std::is_const_v<Elem>) {
    // A shared const pointee cannot be written in place: decode into a new value.
    auto fresh = std::make_shared<std::remove_const_t<Elem>>();
    KL_RETURN_IF_ERROR(DecodeValue(dc, vr, *fresh));
    p = std::move(fresh);
    return nullptr;
  } else {
    if (!p) p = PointerTraits<P>::Make();
    return DecodeValue(dc, vr, *p);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Hook codecs.

namespace detail {
base::Status writeMarshaledValue(bsonrw::ValueWriter& vw, const MarshaledValue& mv);
base::Status writeMarshaledDocument(bsonrw::ValueWriter& vw, const std::vector<uint8_t>& doc);
// The next value's type and raw bytes (a copy).
base::Result<MarshaledValue> readValueBytes(bsonrw::ValueReader& vr);
}  // namespace detail

template <typename T>
base::Status ValueMarshalerEncodeValue(const EncodeContext&, bsonrw::ValueWriter& vw, const T& v) {
  KL_ASSIGN_OR_RETURN(MarshaledValue mv, detail::asMarshaledValue(v.MarshalBSONValue()));
  return detail::writeMarshaledValue(vw, mv);
}

template <typename T>
base::Status MarshalerEncodeValue(const EncodeContext&, bsonrw::ValueWriter& vw, const T& v) {
  KL_ASSIGN_OR_RETURN(std::vector<uint8_t> doc, v.MarshalBSON());
  return detail::writeMarshaledDocument(vw, doc);
}

template <typename T>
base::Status ProxyEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v) {
  auto replacement = v.ProxyBSON();
  if (!replacement.ok()) return replacement.error();
  using R = std::decay_t<decltype(*replacement)>;
  if constexpr (std::is_same_v<R, primitive::Any>) {
    if (replacement->IsEmpty()) return base::MakeError<ErrNoEncoder>("");
  }
  return EncodeValue(ec, vw, *replacement);
}

template <typename T>
base::Status ValueUnmarshalerDecodeValue(const DecodeContext&, bsonrw::ValueReader& vr, T& v) {
  KL_ASSIGN_OR_RETURN(MarshaledValue mv, detail::readValueBytes(vr));
  return v.UnmarshalBSONValue(mv.type, std::span<const uint8_t>(mv.data));
}

template <typename T>
base::Status UnmarshalerDecodeValue(const DecodeContext&, bsonrw::ValueReader& vr, T& v) {
  KL_ASSIGN_OR_RETURN(MarshaledValue mv, detail::readValueBytes(vr));
  return v.UnmarshalBSON(std::span<const uint8_t>(mv.data));
}

// ---------------------------------------------------------------------------------------------------------
// Record codec entry points (defined in record.h).

template <DescribedRecord T>
base::Status StructEncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v);
template <DescribedRecord T>
base::Status StructDecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, T& v);

// ---------------------------------------------------------------------------------------------------------
// The dispatch.

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
base::Status EncodeValue(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v) {
  if constexpr (ExactEncodable<T>) {
    return TypeCodec<T>::Encode(ec, vw, v);
  } else if constexpr (ValueMarshaler<T>) {
    return ValueMarshalerEncodeValue(ec, vw, v);
  } else if constexpr (Marshaler<T>) {
    return MarshalerEncodeValue(ec, vw, v);
  } else if constexpr (Proxy<T>) {
    return ProxyEncodeValue(ec, vw, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return vw.WriteBoolean(v);
  } else if constexpr (SignedKind<T>) {
    return IntEncodeValue(ec, vw, v);
  } else if constexpr (UnsignedKind<T>) {
    return UintEncodeValue(ec, vw, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return vw.WriteDouble(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return EncodeValue(ec, vw, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (IsStdArray<T>::value) {
    return ArrayEncodeValue(ec, vw, v);
  } else if constexpr (MapKind<T>) {
    return MapEncodeValue(ec, vw, v);
  } else if constexpr (SliceKind<T>) {
    return SliceEncodeValue(ec, vw, v);
  } else if constexpr (StringKind<T>) {
    return vw.WriteString(v);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return vw.WriteString(v);
  } else if constexpr (DescribedRecord<T>) {
    return StructEncodeValue(ec, vw, v);
  } else if constexpr (PointerKind<T>) {
    return PointerEncodeValue(ec, vw, v);
  } else if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
      if (v == nullptr) return vw.WriteNull();
      return vw.WriteString(v);
    } else {
      if (v == nullptr) return vw.WriteNull();
      return EncodeValue(ec, vw, *v);
    }
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no BSON encoder for this type: register an exact-type codec, add a hook "
                  "or describe the record with QUARN_BSON_RECORD");
    return nullptr;
  }
}

template <typename T>
base::Status DecodeValue(const DecodeContext& dc, bsonrw::ValueReader& vr, T& v) {
  static_assert(!std::is_const_v<T>, "cannot decode into a const value");
  if constexpr (ExactType<T>) {
    static_assert(ExactDecodable<T>,
                  "this type can be encoded but not decoded into (it would view the "
                  "reader's bytes); decode into an owning type instead");
    return TypeCodec<T>::Decode(dc, vr, v);
  } else if constexpr (ValueUnmarshaler<T>) {
    return ValueUnmarshalerDecodeValue(dc, vr, v);
  } else if constexpr (Unmarshaler<T>) {
    return UnmarshalerDecodeValue(dc, vr, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    KL_ASSIGN_OR_RETURN(v, detail::readBoolean(vr));
    return nullptr;
  } else if constexpr (SignedKind<T>) {
    return IntDecodeValue(dc, vr, v);
  } else if constexpr (UnsignedKind<T>) {
    return UintDecodeValue(dc, vr, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FloatDecodeValue(dc, vr, v);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    KL_RETURN_IF_ERROR(DecodeValue(dc, vr, u));
    v = static_cast<T>(u);
    return nullptr;
  } else if constexpr (IsStdArray<T>::value) {
    return ArrayDecodeValue(dc, vr, v);
  } else if constexpr (MapKind<T>) {
    return MapDecodeValue(dc, vr, v);
  } else if constexpr (SliceKind<T>) {
    return SliceDecodeValue(dc, vr, v);
  } else if constexpr (StringKind<T>) {
    KL_ASSIGN_OR_RETURN(std::string s, detail::readString(vr));
    static_cast<std::string&>(v) = std::move(s);
    return nullptr;
  } else if constexpr (DescribedRecord<T>) {
    return StructDecodeValue(dc, vr, v);
  } else if constexpr (PointerKind<T>) {
    return PointerDecodeValue(dc, vr, v);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no BSON decoder for this type (raw pointers and views cannot be decoded "
                  "into: use an owning type, std::unique_ptr or std::optional)");
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Exact-type codecs of the BSON value types (default_codecs.cpp).

#define QUARN_BSONCODEC_EXACT(T)                                                              \
  template <>                                                                                 \
  struct TypeCodec<T> {                                                                       \
    static base::Status Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const T& v); \
    static base::Status Decode(const DecodeContext& dc, bsonrw::ValueReader& vr, T& v);       \
  }

QUARN_BSONCODEC_EXACT(primitive::ObjectID);
QUARN_BSONCODEC_EXACT(primitive::Decimal128);
QUARN_BSONCODEC_EXACT(primitive::JavaScript);
QUARN_BSONCODEC_EXACT(primitive::Symbol);
QUARN_BSONCODEC_EXACT(primitive::Binary);
QUARN_BSONCODEC_EXACT(primitive::Undefined);
QUARN_BSONCODEC_EXACT(primitive::DateTime);
QUARN_BSONCODEC_EXACT(primitive::Null);
QUARN_BSONCODEC_EXACT(primitive::Regex);
QUARN_BSONCODEC_EXACT(primitive::DBPointer);
QUARN_BSONCODEC_EXACT(primitive::Timestamp);
QUARN_BSONCODEC_EXACT(primitive::MinKey);
QUARN_BSONCODEC_EXACT(primitive::MaxKey);
QUARN_BSONCODEC_EXACT(primitive::CodeWithScope);
QUARN_BSONCODEC_EXACT(primitive::D);
QUARN_BSONCODEC_EXACT(primitive::Any);
// The byte sequence: binary subtype 0.
QUARN_BSONCODEC_EXACT(std::vector<uint8_t>);
// The time instant: UTC datetime milliseconds.
QUARN_BSONCODEC_EXACT(TimePoint);

#undef QUARN_BSONCODEC_EXACT

// The raw byte-level views are written as they are; decoding needs an owning type (bson::Raw).
template <>
struct TypeCodec<bsoncore::Document> {
  static base::Status Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const bsoncore::Document& v);
};
template <>
struct TypeCodec<bsoncore::Array> {
  static base::Status Encode(const EncodeContext& ec, bsonrw::ValueWriter& vw, const bsoncore::Array& v);
};

// ---------------------------------------------------------------------------------------------------------
// Type names.

namespace detail {
#define QUARN_BSONCODEC_NAME(T, text)         \
  template <>                                 \
  struct TypeNameOf<T> {                      \
    static std::string get() { return text; } \
  }
QUARN_BSONCODEC_NAME(bool, "bool");
QUARN_BSONCODEC_NAME(signed char, "int8");
QUARN_BSONCODEC_NAME(short, "int16");
QUARN_BSONCODEC_NAME(int, "int32");
QUARN_BSONCODEC_NAME(long, "int64");
QUARN_BSONCODEC_NAME(long long, "int");
QUARN_BSONCODEC_NAME(unsigned char, "uint8");
QUARN_BSONCODEC_NAME(unsigned short, "uint16");
QUARN_BSONCODEC_NAME(unsigned int, "uint32");
QUARN_BSONCODEC_NAME(unsigned long, "uint64");
QUARN_BSONCODEC_NAME(unsigned long long, "uint");
QUARN_BSONCODEC_NAME(float, "float32");
QUARN_BSONCODEC_NAME(double, "float64");
QUARN_BSONCODEC_NAME(std::string, "string");
QUARN_BSONCODEC_NAME(std::vector<uint8_t>, "[]uint8");
QUARN_BSONCODEC_NAME(TimePoint, "time.Time");
QUARN_BSONCODEC_NAME(primitive::Any, "interface {}");
QUARN_BSONCODEC_NAME(primitive::D, "primitive.D");
QUARN_BSONCODEC_NAME(primitive::E, "primitive.E");
QUARN_BSONCODEC_NAME(primitive::M, "primitive.M");
QUARN_BSONCODEC_NAME(primitive::A, "primitive.A");
QUARN_BSONCODEC_NAME(primitive::Binary, "primitive.Binary");
QUARN_BSONCODEC_NAME(primitive::ObjectID, "primitive.ObjectID");
QUARN_BSONCODEC_NAME(primitive::Decimal128, "primitive.Decimal128");
QUARN_BSONCODEC_NAME(primitive::DateTime, "primitive.DateTime");
QUARN_BSONCODEC_NAME(primitive::Timestamp, "primitive.Timestamp");
QUARN_BSONCODEC_NAME(primitive::Regex, "primitive.Regex");
QUARN_BSONCODEC_NAME(primitive::DBPointer, "primitive.DBPointer");
QUARN_BSONCODEC_NAME(primitive::JavaScript, "primitive.JavaScript");
QUARN_BSONCODEC_NAME(primitive::Symbol, "primitive.Symbol");
QUARN_BSONCODEC_NAME(primitive::CodeWithScope, "primitive.CodeWithScope");
QUARN_BSONCODEC_NAME(primitive::Undefined, "primitive.Undefined");
QUARN_BSONCODEC_NAME(primitive::Null, "primitive.Null");
QUARN_BSONCODEC_NAME(primitive::MinKey, "primitive.MinKey");
QUARN_BSONCODEC_NAME(primitive::MaxKey, "primitive.MaxKey");
#undef QUARN_BSONCODEC_NAME

template <typename T, typename A>
struct TypeNameOf<std::vector<T, A>> {
  static std::string get() { return "[]" + TypeName<T>(); }
};
template <typename T, size_t N>
struct TypeNameOf<std::array<T, N>> {
  static std::string get() { return "[" + std::to_string(N) + "]" + TypeName<T>(); }
};
template <typename K, typename V, typename C, typename A>
struct TypeNameOf<std::map<K, V, C, A>> {
  static std::string get() { return "map[" + TypeName<K>() + "]" + TypeName<V>(); }
};
template <typename K, typename V, typename H, typename E, typename A>
struct TypeNameOf<std::unordered_map<K, V, H, E, A>> {
  static std::string get() { return "map[" + TypeName<K>() + "]" + TypeName<V>(); }
};
template <typename T>
struct TypeNameOf<std::unique_ptr<T>> {
  static std::string get() { return "*" + TypeName<T>(); }
};
template <typename T>
struct TypeNameOf<std::shared_ptr<T>> {
  static std::string get() { return "*" + TypeName<T>(); }
};
template <typename T>
struct TypeNameOf<std::optional<T>> {
  static std::string get() { return "*" + TypeName<T>(); }
};
template <typename T>
struct TypeNameOf<T*> {
  static std::string get() { return "*" + TypeName<T>(); }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Type shapes.

namespace detail {
// Puts a decoded value into an Any: the value kinds Any holds directly, anything else in a holder that can
// encode it again.
template <typename T>
primitive::Any toAny(T v);

template <typename T>
struct ShapeOf {
  static std::string name() { return TypeName<T>(); }
  static base::Result<primitive::Any> decode(const DecodeContext& dc, bsonrw::ValueReader& vr) {
    T v{};
    KL_RETURN_IF_ERROR(DecodeValue(dc, vr, v));
    return toAny(std::move(v));
  }
  static inline const TypeShape kShape{&name, &decode, std::is_same_v<T, primitive::Binary>};
};
}  // namespace detail

template <typename T>
const TypeShape* TypeShapeOf() {
  return &detail::ShapeOf<T>::kShape;
}

// A value encoded through its own codec while held in an Any (see primitive::CodecHolder).
class HeldValue {
 public:
  virtual ~HeldValue() = default;
  virtual base::Status EncodeHeld(const EncodeContext& ec, bsonrw::ValueWriter& vw) const = 0;
};

namespace detail {
// The general text form of a held value: the form of what it encodes to ("[a b]" for a list of texts);
// empty when it does not encode.
std::string heldText(const HeldValue& v);
}  // namespace detail

}  // namespace quarn::bson::bsoncodec

namespace quarn::bson::primitive {

// A value of a type BSON has no slot for, held in an Any together with its codec.
template <typename T>
class CodecHolder final : public AnyHolderOf<T>, public bsoncodec::HeldValue {
 public:
  explicit CodecHolder(T v) : AnyHolderOf<T>(std::move(v)) {}
  base::Status EncodeHeld(const bsoncodec::EncodeContext& ec, bsonrw::ValueWriter& vw) const override {
    return bsoncodec::EncodeValue(ec, vw, this->value());
  }
  std::string String() const override {
    std::string text = bsoncodec::detail::heldText(*this);
    return text.empty() ? AnyHolderOf<T>::String() : text;
  }
  bool Equal(const AnyHolder& o) const override {
    if constexpr (std::equality_comparable<T>) {
      const auto* other = dynamic_cast<const AnyHolderOf<T>*>(&o);
      return other != nullptr && other->value() == this->value();
    } else {
      return this == &o;
    }
  }
};

}  // namespace quarn::bson::primitive

namespace quarn::bson::bsoncodec::detail {

template <typename T>
primitive::Any toAny(T v) {
  if constexpr (std::is_constructible_v<primitive::Any::Variant, T> && !std::is_integral_v<T>) {
    return primitive::Any(std::move(v));
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    return primitive::Any(v);
  } else {
    return primitive::Any(
        std::shared_ptr<const primitive::AnyHolder>(std::make_shared<const primitive::CodecHolder<T>>(std::move(v))));
  }
}

}  // namespace quarn::bson::bsoncodec::detail

#include "quarn-driver/bson/bsoncodec/record.h"  // IWYU pragma: export

#pragma once
// The single-value BSON form of the values an Option holds: a type's own MarshalBSONValue /
// UnmarshalBSONValue members when it has them, otherwise the plain scalars. Pure; thread-safe.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/stack_error.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarnlib::option::bsonvalue {

using Type = quarn::bson::bsontype::Type;
using ByteView = base::ByteView;
using Encoded = std::pair<Type, std::vector<uint8_t>>;

template <typename T>
concept ValueMarshaler = requires(const T& v) {
  { v.MarshalBSONValue() };
};
template <typename T>
concept ValueUnmarshaler = requires(T& v, Type t, ByteView data) {
  { v.UnmarshalBSONValue(t, data) } -> std::same_as<base::Status>;
};

// Hooks may answer with or without an error.
inline base::Result<Encoded> asResult(Encoded e) { return e; }
inline base::Result<Encoded> asResult(base::Result<Encoded> e) { return e; }

template <typename T>
base::Result<Encoded> Marshal(const T& v) {
  std::vector<uint8_t> out;
  if constexpr (ValueMarshaler<T>) {
    return asResult(v.MarshalBSONValue());
  } else if constexpr (std::is_same_v<T, bool>) {
    quarn::bsoncore::AppendBoolean(out, v);
    return Encoded{Type::Boolean, std::move(out)};
  } else if constexpr (std::is_same_v<T, int32_t>) {
    quarn::bsoncore::AppendInt32(out, v);
    return Encoded{Type::Int32, std::move(out)};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    quarn::bsoncore::AppendInt64(out, v);
    return Encoded{Type::Int64, std::move(out)};
  } else if constexpr (std::is_same_v<T, double>) {
    quarn::bsoncore::AppendDouble(out, v);
    return Encoded{Type::Double, std::move(out)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    quarn::bsoncore::AppendString(out, v);
    return Encoded{Type::String, std::move(out)};
  } else {
    static_assert(sizeof(T) == 0, "no BSON value form for this type");
  }
}

// Decodes one value of type t into out; out is changed only on success.
template <typename T>
base::Status Unmarshal(T& out, Type t, ByteView data) {
  auto mismatch = [&] {
    return base::NewWithStack(fmt::format("cannot decode BSON {} into {}", quarn::bson::bsontype::TypeName(t),
                                          base::DemangledName(typeid(T))));
  };
  if constexpr (ValueUnmarshaler<T>) {
    return out.UnmarshalBSONValue(t, data);
  } else {
    quarn::bsoncore::Value v(t, data);
    std::optional<T> got;
    if constexpr (std::is_same_v<T, bool>) {
      got = v.BooleanOK();
    } else if constexpr (std::is_same_v<T, int32_t>) {
      got = v.Int32OK();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // A whole number of either width: the server answers with the narrower one where the value fits.
      if (t == Type::Int32) {
        if (auto n = v.Int32OK()) got = *n;
      } else {
        got = v.Int64OK();
      }
    } else if constexpr (std::is_same_v<T, double>) {
      got = v.DoubleOK();
    } else if constexpr (std::is_same_v<T, std::string>) {
      got = v.StringValueOK();
    } else {
      static_assert(sizeof(T) == 0, "no BSON value form for this type");
    }
    if (!got) return mismatch();
    out = std::move(*got);
    return nullptr;
  }
}

}  // namespace quarnlib::option::bsonvalue

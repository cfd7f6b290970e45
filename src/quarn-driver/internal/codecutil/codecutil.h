#pragma once
// The driver's single-value function: any value as one BSON value, encoded with the caller's encoder
// settings (used for command fields such as a getMore's comment). Thread-safe.
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "quarn-driver/bson/marshal.h"

namespace quarn::internal::codecutil {

// "value is nil"
const base::Error& ErrNilValue();

// "cannot transform type <type> to a BSON Document: <cause>"
class MarshalError final : public base::ErrorBase {
 public:
  MarshalError(std::string valueType, base::Error err) : ValueType(std::move(valueType)), Err(std::move(err)) {}
  std::string Message() const override {
    return "cannot transform type " + ValueType + " to a BSON Document: " + Err.Message();
  }
  std::vector<base::Error> Unwrap() const override { return {Err}; }

  std::string ValueType;
  base::Error Err;
};

// Sets an encoder up over the writer it is given (registry, options), or refuses.
using EncoderFn = std::function<base::Result<bson::Encoder>(bson::bsonrw::ValueWriter* vw)>;

namespace detail {
base::Result<bson::RawValue> firstValue(std::vector<uint8_t> doc);
}  // namespace detail

// val as one BSON value (owning its bytes). A RawValue is returned as it is.
template <typename T>
base::Result<bson::RawValue> MarshalValue(const T& val, const EncoderFn& encFn) {
  if constexpr (std::is_same_v<T, bson::RawValue>) {
    return val;
  } else {
    if constexpr (std::is_same_v<T, bson::Any>) {
      if (val.IsEmpty()) return ErrNilValue();
    }
    bson::bsonrw::SliceWriter sink;
    std::unique_ptr<bson::bsonrw::ValueWriter> vw = bson::detail::bvwPool().Get(&sink);
    auto enc = encFn(vw.get());
    if (!enc.ok()) {
      bson::detail::bvwPool().Put(std::move(vw));
      return enc.error();
    }
    // The value goes in as the only element of a document with an empty key.
    base::Status st = enc->Encode(bson::D{{"", bson::Any(val)}});
    bson::detail::bvwPool().Put(std::move(vw));
    if (!st.ok()) return base::MakeError<MarshalError>(bson::bsoncodec::TypeName<T>(), st.error());
    return detail::firstValue(sink.Take());
  }
}

}  // namespace quarn::internal::codecutil

#pragma once
// A copy made by encoding a value to BSON and decoding it into a new value of the same type: it carries
// exactly what the value's BSON form carries. Thread-safe as long as the source does not change meanwhile.
#include "base/result.h"
#include "base/stack_error.h"
#include "quarn-driver/bson/marshal.h"

namespace quarnlib::clone {

template <typename T>
base::Result<T> ByBsonMarshaller(const T& v) {
  base::Result<std::vector<uint8_t>> bytes = ::quarn::bson::Marshal(v);
  if (!bytes.ok()) return base::WrapWithStack(bytes.error(), "failed to Marshal object in ByBsonMarshaller");
  T out{};
  if (base::Status s = ::quarn::bson::Unmarshal(*bytes, out); !s.ok()) {
    return base::WrapWithStack(s.error(), "failed to Unmarshal object in ByBsonMarshaller");
  }
  return out;
}

}  // namespace quarnlib::clone

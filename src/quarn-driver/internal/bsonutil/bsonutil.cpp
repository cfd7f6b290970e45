/*
 * Turns a BSON array into a vector of strings, all or nothing: the first element of another type
 * ends the walk, and the strings gathered so far are dropped.
 */
#include "quarn-driver/internal/bsonutil/bsonutil.h"

namespace quarn::internal::bsonutil {

base::Result<std::vector<std::string>> StringSliceFromRawValue(std::string_view fieldName,
                                                               const bsoncore::Value& value) {
  auto arr = value.ArrayOK();
  if (!arr) {
    return base::NewError("expected '" + std::string(fieldName) + "' to be an array but it's a BSON " +
                          bsoncore::bsontype::TypeName(value.Type));
  }
  KL_ASSIGN_OR_RETURN(std::vector<bsoncore::Value> values, arr->Values());
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const bsoncore::Value& v : values) {
    // Strict by type: a number or null among the elements is refused, not converted to text.
    auto s = v.StringValueOK();
    if (!s) {
      return base::NewError("expected '" + std::string(fieldName) + "' to be an array of strings, but found a BSON " +
                            bsoncore::bsontype::TypeName(v.Type));
    }
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace quarn::internal::bsonutil

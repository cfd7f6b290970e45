#pragma once
// Helpers for reading server replies. Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::internal::bsonutil {

// The texts of an array of strings (a reply's field fieldName), in array order. Errors name the field:
// "expected '<field>' to be an array but it's a BSON <type>" and
// "expected '<field>' to be an array of strings, but found a BSON <type>".
base::Result<std::vector<std::string>> StringSliceFromRawValue(std::string_view fieldName,
                                                               const bsoncore::Value& value);

}  // namespace quarn::internal::bsonutil

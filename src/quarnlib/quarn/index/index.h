#pragma once
// Index specifications (as the server lists them: "key", "name", "v" and the options): bringing legacy key
// values into their modern form, and deciding whether two specifications describe the same index. Pure
// apart from ModernizeSpec, which changes the index document it is given; thread-safe on distinct values.
#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace quarnlib::quarn::index {

// Replaces every legacy value of the key document (null, empty text, a zero number, a near-zero double, a
// zero decimal, and any value that is neither text nor a number) by the 32-bit integer 1. The last "key"
// element counts; a specification without one, or whose key is not an ordered document, is left alone.
// True when a value was replaced.
bool ModernizeSpec(::quarn::bson::primitive::D& spec);

// Whether a and b describe the same index: after modernization the same options with equal values and
// types in any order, and "key" and "partialFilterExpression" with their fields in the same order. The
// comparison works on copies: the caller's specifications are never changed.
base::Result<bool> AreSpecsEqual(const ::quarn::bson::primitive::D& a, const ::quarn::bson::primitive::D& b);

}  // namespace quarnlib::quarn::index

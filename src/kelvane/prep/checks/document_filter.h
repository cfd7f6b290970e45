#pragma once
// The document filter of a start request: its validation, the aggregation expression that selects the
// documents it matches, and the collections that cannot be synchronised while one is in force (a non-simple
// collation when the filter matches strings, a validator that needs client-side field-level encryption).
// Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelvane/log/labelederror/labelederror.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::prep::checks {

using Type = quarn::bson::bsontype::Type;

// The types a match value may have.
bool IsAllowedType(Type t);

// {"$in": ["$<field>", [{"$literal": v} for each match value]]} and the match values' types in order
// (repeats kept); a filter that fails validation gives a DocumentFilterValidationError labelled
// nonTransientError and invalidUserInputError, with no expression.
std::tuple<quarn::bson::primitive::D, std::vector<Type>, labelederror::LabeledError> GetAggExprAndTypes(
    std::string_view field, const std::vector<quarn::bson::RawValue>& matchValues);

// Why a collection with these options cannot be synchronised under a filter of these types, or nil.
labelederror::LabeledError FindUnsupportedCollectionError(std::string_view dbname, std::string_view collname,
                                                          const std::vector<Type>& filterTypes,
                                                          const quarn::bson::Raw& opts);

// The reason a filter is invalid; empty when it is valid.
std::string getValidationErrorStr(std::string_view field, const std::vector<quarn::bson::RawValue>& matchValues);

}  // namespace kelvane::prep::checks

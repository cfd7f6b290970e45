#pragma once
// The canonical order of BSON values: type ranks first (MinKey < undefined < null < numbers < strings and
// symbols < documents < arrays < binary < ObjectId < bool < date < timestamp < regex < DBPointer < code <
// code with scope < MaxKey), then within a rank: numbers by value across int32, int64, double and
// decimal128 (NaN first), strings byte by byte, documents and arrays element by element (type rank, name,
// value), binary by length, subtype, bytes. Pure; thread-safe.
#include <compare>
#include <cstdint>
#include <vector>

#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

int TypeRank(Type t);
int Compare(const Value& a, const Value& b);
// Two numbers of those types in that order, exactly (NaN below every other number); -1, 0 or 1.
int CompareInt64Double(int64_t i, double d);
int CompareDoubles(double a, double b);
inline bool Equal(const Value& a, const Value& b) { return Compare(a, b) == 0; }

struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return Compare(a, b) < 0; }
};

// Compound index keys: element by element.
struct KeyLess {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const;
};

}  // namespace quarnsim::storage

#pragma once
// A shell-like text form of values, for seeding data by hand and for tests: {a: 1, "b c": [true, null]},
// 'single' or "double" quoted strings, numbers (int32 when they fit, else int64; a dot or exponent makes a
// double), and the constructors NumberLong(n), NumberInt(n), NumberDecimal("x"), ObjectId("24 hex"),
// Timestamp(t, i), Date(ms), BinData(subtype, "hex"), UUID("32 hex"), /pattern/flags, MinKey, MaxKey,
// undefined. Pure; thread-safe.
#include <string_view>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

base::Result<Value> ParseText(std::string_view text);

}  // namespace quarnsim::storage

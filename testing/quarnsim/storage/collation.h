#pragma once
// Collations: besides the simple one (binary comparison), this server knows one that ignores the case of
// letters, which any collation of a locale other than "simple" at strength 1 or 2 stands for. It compares
// values through their collation keys: strings (also inside documents and arrays) with ASCII letters in lower
// case. Every other collation compares as the simple one. Pure functions; thread-safe.
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

// Whether values compare through CollationKey under `collation` (a collation document, or null for none).
bool FoldsCase(const Value* collation);

// The value as the case-insensitive collation compares it.
Value CollationKey(const Value& v);

}  // namespace quarnsim::storage

#pragma once
// Dotted paths ("a.b.0.c") into documents: plain lookup, and the key values an index takes from a document.
// Pure; thread-safe.
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

// A path part that names an array position: decimal digits without a leading zero ("0" itself is one),
// at most nine of them. "01" or "+1" name a field, never a position, in filters, updates and index keys alike.
bool ArrayIndex(std::string_view part, size_t* out);

// Splits "a.b.c" at the dots (empty parts kept, so callers can refuse them).
std::vector<std::string_view> SplitPath(std::string_view path);

// The value at a path, stepping into documents by name and into arrays only by a numeric part; nullptr
// when absent.
const Value* Lookup(const Value& doc, std::string_view path);

// The key values an index on `path` takes from `doc`: arrays met on the way are walked element by element
// and a final array contributes each of its elements (undefined for an empty one). A path that reaches
// nothing contributes null.
void IndexValues(const Value& doc, std::string_view path, std::vector<Value>& out);

}  // namespace quarnsim::storage

#pragma once
// The name under which the sync creates a collection on the destination before it gets its final name. Pure;
// thread-safe.
#include <string>
#include <string_view>

#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::collections {

// "<migration name>." (only with a migration name), then "kelvane.tmp." and the collection UUID's text form.
std::string GetCollTempName(std::string_view migrationName, const quarnlib::uuid::UUID& collUUID);
// "collation.<source database>.<collection UUID>": the collation translation collection of a collated source
// collection, named by its UUID so that renames do not move it.
std::string GetCollationTranslationCollName(std::string_view dbName, const quarnlib::uuid::UUID& collUUID);

}  // namespace kelvane::access::collections

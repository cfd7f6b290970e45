#pragma once
// Database names and namespaces. Pure; thread-safe.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace quarnlib::quarn {

// Nil for a usable database name; otherwise why not: empty, 64 bytes or longer, or holding characters a
// database name cannot hold (/ \ . " $ * < > : | ? and the blank, and also a NUL byte or bytes that are not
// UTF-8, which no server accepts either).
base::Error CheckDBNameValidity(std::string_view name);

// The database and collection names of "db.coll" (split at the first full stop; the collection part may
// hold more). A namespace without a full stop is an error.
base::Result<std::pair<std::string, std::string>> SplitNamespace(std::string_view ns);

}  // namespace quarnlib::quarn

#pragma once
// A namespace set from {database, collection} pairs, for the tests of the namespace sets and the remap.
#include <initializer_list>
#include <string>
#include <utility>

#include "kelvane/state/namespaces/set.h"

namespace kelvane::state::namespaces::testing {

inline NamespaceSet setOf(std::initializer_list<std::pair<std::string, std::string>> members) {
  NamespaceSet s;
  for (const auto& [db, coll] : members) s.Add(db, coll);
  return s;
}

}  // namespace kelvane::state::namespaces::testing

/*
 * Checks a database name byte by byte.
 */
#include "testing/quarnsim/server/names.h"

#include "base/format.h"

namespace quarnsim::server {

bool ValidDbName(std::string_view db) {
  if (db.empty() || db.size() >= 64 || !base::ValidUTF8(db)) return false;
  for (char c : db) {
    // Safe on multi-byte characters: UTF-8 never uses ASCII bytes inside them.
    if (c == '/' || c == '\\' || c == '.' || c == ' ' || c == '"' || c == '$' || c == '\0') return false;
  }
  return true;
}

}  // namespace quarnsim::server

/*
 * Builds collection names around the UUID's text form, so the same inputs give the same name on
 * every call and no lookup is needed.
 */
#include "kelvane/access/collections/names.h"

namespace kelvane::access::collections {

std::string GetCollTempName(std::string_view migrationName, const quarnlib::uuid::UUID& collUUID) {
  std::string out;
  if (!migrationName.empty()) {
    out += migrationName;
    out += '.';
  }
  out += "kelvane.tmp.";
  out += collUUID.String();
  return out;
}

std::string GetCollationTranslationCollName(std::string_view dbName, const quarnlib::uuid::UUID& collUUID) {
  return "collation." + std::string(dbName) + "." + collUUID.String();
}

}  // namespace kelvane::access::collections

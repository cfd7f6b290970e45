/*
 * Writes the UUID form only after subtype and length are checked, so the copy moves exactly
 * sixteen bytes; a missing id or one of another shape falls through to the document's own text.
 */
#include "kelvane/log/util/session_id.h"

#include <algorithm>

#include "base/format.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::util {

std::string JSONifyQuarnSessionID(quarn::bsoncore::Document id) {
  base::Result<quarn::bsoncore::Value> v = id.LookupErr("id");
  if (v.ok()) {
    if (auto bin = v->BinaryOK(); bin && bin->first == 4 && bin->second.size() == 16) {
      quarnlib::uuid::UUID u;
      std::copy(bin->second.begin(), bin->second.end(), u.bytes.begin());
      return R"({"id": {"$uuid": ")" + u.String() + R"("}})";
    }
  }
  return id.String();
}

}  // namespace kelvane::util

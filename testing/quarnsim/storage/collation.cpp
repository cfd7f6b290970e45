/*
 * Decides whether a collation document asks for case-insensitive comparison, and builds the
 * lowercased copies of values that such a comparison works on.
 */
#include "testing/quarnsim/storage/collation.h"

#include <cctype>

namespace quarnsim::storage {

bool FoldsCase(const Value* collation) {
  if (collation == nullptr || !collation->isDoc()) return false;
  const Value* locale = collation->get("locale");
  if (locale == nullptr || locale->type != Type::kString || locale->s == "simple") return false;
  const Value* strength = collation->get("strength");
  // A missing strength counts as 3, so naming a locale alone does not fold case.
  int64_t level = 3;
  if (strength != nullptr && !AsInt64(*strength, &level)) return false;
  return level == 1 || level == 2;
}

Value CollationKey(const Value& v) {
  if (v.type == Type::kString) {
    Value out = v;
    for (char& ch : out.s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }
  if (v.isDoc() || v.isArray()) {
    Value out = v;
    // Field names keep their case; only the values are folded.
    for (Field& f : out.fields) f.value = CollationKey(f.value);
    for (Value& e : out.elems) e = CollationKey(e);
    return out;
  }
  return v;
}

}  // namespace quarnsim::storage

#pragma once
// Namespace filter entries written as the relaxed Extended JSON of a start request's list.
#include <optional>
#include <string>
#include <vector>

#include "kelvane/config/publicapi/publicapi.h"
#include "quarn-driver/bson/marshal.h"

namespace kelvane::state::namespaces::testing {

struct entryList {
  std::vector<publicapi::NamespaceFilterEntry> List;
};
QUARN_BSON_RECORD(entryList, (List, ""));

// The entries of a JSON array; an empty text is an absent list.
inline std::optional<std::vector<publicapi::NamespaceFilterEntry>> entries(const std::string& jsonArray) {
  if (jsonArray.empty()) return std::nullopt;
  entryList l;
  base::Status st = quarn::bson::UnmarshalExtJSON("{\"list\": " + jsonArray + "}", false, l);
  if (!st.ok()) throw std::runtime_error("bad entries " + jsonArray + ": " + st.error().Message());
  return l.List;
}

}  // namespace kelvane::state::namespaces::testing

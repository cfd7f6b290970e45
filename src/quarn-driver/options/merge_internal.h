#pragma once
// The one merge every option record uses: start from the constructor's record and, entry by entry, copy each
// listed field that the entry sets, so the last entry that sets a field wins. Fields are copied as they are
// (references stay shared).
#include <memory>
#include <optional>
#include <vector>

#include "quarn-driver/bson/primitive/primitive.h"

namespace quarn::options::detail {

template <typename T>
bool isSet(const std::optional<T>& v) {
  return v.has_value();
}
template <typename T>
bool isSet(const std::shared_ptr<T>& v) {
  return v != nullptr;
}
inline bool isSet(const bson::primitive::Any& v) { return !v.IsEmpty(); }

// Fields may be members of R or of a base of R.
template <typename R, typename... Member>
R mergeFields(R out, const std::vector<R>& entries, Member... fields) {
  for (const R& entry : entries) {
    ((isSet(entry.*fields) ? void(out.*fields = entry.*fields) : void()), ...);
  }
  return out;
}

}  // namespace quarn::options::detail

/*
 * Reads a BSON array into a vector of strings and writes such a vector back as an array element.
 */
#include "testing/quarnsim/server/docutil.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

std::optional<std::vector<std::string>> StringArray(const bsoncore::Value& v) {
  auto arr = v.ArrayOK();
  if (!arr) return std::nullopt;
  auto values = arr->Values();
  if (!values.ok()) return std::nullopt;
  std::vector<std::string> out;
  for (const bsoncore::Value& e : *values) {
    auto s = e.StringValueOK();
    // One element of another type rejects the whole array, while an empty array gives an empty
    // vector.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

void AppendStringArrayElement(bsoncore::Buffer& dst, std::string_view key, const std::vector<std::string>& v) {
  int32_t start = bsoncore::AppendArrayElementStart(dst, key);
  // BSON array keys are decimal positions: "0", "1".
  for (size_t i = 0; i < v.size(); ++i) bsoncore::AppendStringElement(dst, std::to_string(i), v[i]);
  bsoncore::CloseArray(dst, start);
}

}  // namespace quarnsim::server

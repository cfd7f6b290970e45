#pragma once
// Values written in the server's shell-like text form, for the tables of the tests, and read back the same way.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/quarnsim/storage/text.h"

namespace quarnsim::testing {

// The value of a text; a text that does not parse fails the test (and gives null).
inline storage::Value V(std::string_view text) {
  auto r = storage::ParseText(text);
  if (!r.ok()) ADD_FAILURE() << text << ": " << r.error().Message();
  return r.ok() ? *r : storage::Value();
}

// The rendering of the value at a dotted path (a number steps into an array), or "<missing>".
inline std::string RenderAt(const storage::Value& v, std::string_view path) {
  const storage::Value* cur = &v;
  size_t start = 0;
  while (cur != nullptr) {
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->isArray()) {
      size_t idx = std::stoul(std::string(part));
      cur = idx < cur->elems.size() ? &cur->elems[idx] : nullptr;
    } else {
      cur = cur->get(part);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur ? storage::Render(*cur) : "<missing>";
}

}  // namespace quarnsim::testing

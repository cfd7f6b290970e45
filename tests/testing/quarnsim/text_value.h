#pragma once
// Values written in the server's shell-like text form, for the tables of the tests.
#include <gtest/gtest.h>

#include <string_view>

#include "testing/quarnsim/storage/text.h"

namespace quarnsim::testing {

// The value of a text; a text that does not parse fails the test (and gives null).
inline storage::Value V(std::string_view text) {
  auto r = storage::ParseText(text);
  if (!r.ok()) ADD_FAILURE() << text << ": " << r.error().Message();
  return r.ok() ? *r : storage::Value();
}

}  // namespace quarnsim::testing

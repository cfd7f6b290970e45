#pragma once
// Test documents written as bson::primitive::D and marshaled to their bytes.
#include <gtest/gtest.h>

#include "quarn-driver/bson/marshal.h"

namespace quarn::testing {

// The bytes of d; a value that does not marshal fails the test and gives no bytes.
inline bsoncore::Buffer MarshaledDoc(const bson::primitive::D& d) {
  auto b = bson::Marshal(d);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : bsoncore::Buffer{};
}

}  // namespace quarn::testing

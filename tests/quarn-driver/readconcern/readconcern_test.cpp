/*
 * Marshals read concerns and compares the type and raw bytes with a document built by hand. A
 * concern without a level still yields an embedded document, only an empty one, while a null
 * pointer yields an error.
 */
#include <gtest/gtest.h>

#include "quarn-driver/elements.h"
#include "quarn-driver/readconcern/readconcern.h"

namespace quarn::readconcern::readconcern_test {
namespace {

using namespace quarn::testing;

TEST(ReadConcern, Documents) {
  struct Case {
    std::shared_ptr<const ReadConcern> rc;
    Buffer doc;
  } cases[] = {
      {New(), Doc({})},
      {Local(), Doc({Str("level", "local")})},
      {Majority(), Doc({Str("level", "majority")})},
      {Linearizable(), Doc({Str("level", "linearizable")})},
      {Snapshot(), Doc({Str("level", "snapshot")})},
  };
  for (const Case& c : cases) {
    auto r = MarshalBSONValue(c.rc.get());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, bsoncore::Type::EmbeddedDocument);
    EXPECT_EQ(r->second, c.doc) << c.rc->GetLevel();
  }
  // An empty BSON document is a 4-byte length plus a terminating zero byte, hence 5.
  EXPECT_EQ(Doc({}).size(), 5u);
  auto missing = MarshalBSONValue(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "cannot marshal nil ReadConcern");
}

}  // namespace
}  // namespace quarn::readconcern::readconcern_test

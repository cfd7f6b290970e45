/*
 * Checks who keeps the bytes of an OwnedDocument alive and which bytes it accepts. Validated()
 * refuses malformed input, Adopt() takes over a buffer, Copy() makes its own, and Share() hands
 * out a nested document that holds on to the same bytes.
 */
#include "quarn-driver/bsoncore/owned_document.h"

#include <gtest/gtest.h>

#include "base/programming_error.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Hex;

// Builds {d: {x: 7}}. It uses EXPECT because ASSERT works only in functions that return void.
Buffer nested() {
  Buffer inner;
  int32_t i = AppendDocumentStart(inner);
  AppendInt32Element(inner, "x", 7);
  EXPECT_TRUE(AppendDocumentEnd(inner, i).ok());
  Buffer outer;
  int32_t o = AppendDocumentStart(outer);
  AppendDocumentElement(outer, "d", inner);
  EXPECT_TRUE(AppendDocumentEnd(outer, o).ok());
  return outer;
}

TEST(OwnedDocumentTest, ValidatedTakesExactlyOneSoundDocument) {
  struct Case {
    const char* name;
    Buffer bytes;
    bool ok;
  };
  // The declared length has to match the buffer exactly, so one byte too many is refused just like
  // one too few.
  const Case cases[] = {
      {"empty document", Hex("05000000 00"), true},
      {"one element", Hex("0c000000 10 6100 01000000 00"), true},
      {"no bytes", Buffer{}, false},
      {"trailing byte", Hex("05000000 00 00"), false},
      {"declared longer than the bytes", Hex("06000000 00"), false},
      {"missing closing null", Hex("0c000000 10 6100 01000000 01"), false},
      {"element runs past the end", Hex("0a000000 10 6100 0100 00"), false},
  };
  for (const auto& c : cases) {
    auto r = OwnedDocument::Validated(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(Buffer(r->bytes().begin(), r->bytes().end()), c.bytes) << c.name;
    }
  }
}

// A shared nested document outlives every other holder of the bytes it lies in.
TEST(OwnedDocumentTest, SharedNestedDocumentKeepsTheBytesAlive) {
  OwnedDocument inner;
  {
    OwnedDocument outer = OwnedDocument::Adopt(nested());
    inner = outer.Share(outer.View().Lookup("d").Document());
  }
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.View().Lookup("x").Int32(), 7);
  // The nested document is 4 bytes of length, 7 of element and 1 closing byte, out of the 20 that
  // stay alive.
  EXPECT_EQ(inner.size(), 12u);
}

TEST(OwnedDocumentTest, ShareRefusesViewsOfOtherBytes) {
  OwnedDocument a = OwnedDocument::Adopt(nested());
  Buffer other = nested();
  Document foreign(other);
  // The contents equal those of a, so only the address can give the view away.
  EXPECT_THROW(a.Share(foreign), base::ProgrammingError);
  // One byte past the end is outside too.
  Document overhang(ByteView(a.bytes().data() + 1, a.size()));
  EXPECT_THROW(a.Share(overhang), base::ProgrammingError);
  EXPECT_THROW(OwnedDocument().Share(foreign), base::ProgrammingError);
  EXPECT_NO_THROW(a.Share(a.View()));
}

TEST(OwnedDocumentTest, CopyOwnsItsBytes) {
  Buffer b = nested();
  OwnedDocument c = OwnedDocument::Copy(Document(b));
  // Overwrites the buffer at its old size, so a document still pointing into b would read 0xEE.
  b.assign(b.size(), 0xEE);
  EXPECT_EQ(c.View().Lookup("d", "x").Int32(), 7);
  EXPECT_TRUE(OwnedDocument().empty());
  EXPECT_FALSE(OwnedDocument::Adopt({}));
}

}  // namespace
}  // namespace quarn::bsoncore

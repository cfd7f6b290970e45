/*
 * Pins down the small pieces that the readers and writers of this namespace build on: the names of
 * the modes and their pop counts, the wording of the error for a call made in the wrong mode, the
 * identity of the sentinel errors, and the in-memory byte writer. The tests are independent of
 * each other, and the first two run over tables of expected values.
 */
#include <gtest/gtest.h>

#include "quarn-driver/bson/bsonrw/mode.h"
#include "quarn-driver/bson/bsonrw/value_writer.h"
#include "test_bytes.h"

namespace quarn::bson::bsonrw {
namespace {

// Values outside the named modes, here 0, 8 and -1, must yield the Unknown names and pop nothing.
TEST(Mode, NamesAndPops) {
  struct Case {
    mode m;
    const char* str;
    const char* typeStr;
    int pops;
  };
  const Case cases[] = {
      {mTopLevel, "TopLevel", "TopLevel", 0},
      {mDocument, "DocumentMode", "Document", 2},
      {mArray, "ArrayMode", "Array", 2},
      {mValue, "ValueMode", "Value", 1},
      {mElement, "ElementMode", "Element", 1},
      {mCodeWithScope, "CodeWithScopeMode", "CodeWithScope", 2},
      {mSpacer, "CodeWithScopeSpacerFrame", "CodeWithScopeSpacer", 0},
      {mode{0}, "UnknownMode", "Unknown", 0},
      {mode{8}, "UnknownMode", "Unknown", 0},
      {mode{-1}, "UnknownMode", "Unknown", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.m), c.str) << c.m;
    EXPECT_EQ(TypeString(c.m), c.typeStr) << c.m;
    EXPECT_EQ(framesToPop(c.m), c.pops) << c.m;
  }
}

TEST(TransitionError, Texts) {
  // The modes in each record are, in order, the parent, the current one and the destination. A
  // zero mode{} leaves out its part of the sentence, as in the ReadInt32 case, which names neither
  // a destination nor a parent. Any other value is printed, so mode{42} appears as Unknown.
  struct Case {
    TransitionError e;
    const char* text;
  };
  const Case cases[] = {
      {{"ReadDocument", mElement, mArray, mDocument, {mTopLevel, mElement, mValue}, "read"},
       "ReadDocument can only read a Document while positioned on a TopLevel, Element, or Value but is "
       "positioned on a Array with parent Element"},
      {{"ReadInt32", mode{}, mTopLevel, mode{}, {mElement, mValue}, "read"},
       "ReadInt32 can only read while positioned on a Element or Value but is positioned on a TopLevel"},
      {{"WriteArrayElement", mElement, mDocument, mValue, {mArray}, "write"},
       "WriteArrayElement can only write a Value while positioned on a Array but is positioned on a Document "
       "with parent Element"},
      {{"WriteArray", mode{}, mTopLevel, mArray, {mElement, mValue}, "write"},
       "WriteArray can only write a Array while positioned on a Element or Value but is positioned on a "
       "TopLevel"},
      // No allowed modes: the dangling article of "positioned on a" meets the next words directly.
      {{"Skip", mode{}, mDocument, mode{}, {}, "read"},
       "Skip can only read while positioned on a but is positioned on a Document"},
      // Four modes: a comma after every name but the last, "or" before the last.
      {{"X", mode{}, mSpacer, mode{}, {mTopLevel, mDocument, mArray, mValue}, "write"},
       "X can only write while positioned on a TopLevel, Document, Array, or Value but is positioned on a "
       "CodeWithScopeSpacer"},
      {{"Y", mode{42}, mode{42}, mode{42}, {mode{42}}, "read"},
       "Y can only read a Unknown while positioned on a Unknown but is positioned on a Unknown with parent "
       "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Message(), c.text);
    // Through an Error handle the text is the same, and the record is found by kind.
    base::Error err = base::MakeError<TransitionError>(c.e);
    EXPECT_EQ(err.Message(), c.text);
    // The lookup has to see through the wrapping, since callers may add context to the error on
    // its way up.
    ASSERT_NE(base::As<TransitionError>(base::Wrap(err, "outer")), nullptr);
  }
}

// Sentinels are matched by identity, not by text: a new error reading "end of document" is not
// ErrEOD, while a wrapped ErrEOA still is ErrEOA.
TEST(Sentinels, TextsAndIdentity) {
  EXPECT_EQ(ErrEOD().Message(), "end of document");
  EXPECT_EQ(ErrEOA().Message(), "end of array");
  EXPECT_EQ(ErrInvalidJSON().Message(), "invalid JSON input");
  EXPECT_EQ(ErrEOD(), ErrEOD());
  EXPECT_TRUE(base::Is(base::Wrap(ErrEOA(), "ctx"), ErrEOA()));
  EXPECT_FALSE(base::Is(base::NewError("end of document"), ErrEOD()));
  EXPECT_FALSE(base::Is(ErrEOD(), ErrEOA()));
}

TEST(SliceWriter, AppendsAndKeepsExistingBytes) {
  SliceWriter sw(testing::Bytes("ab"));
  // An empty write succeeds with a count of 0 and leaves the initial bytes alone.
  base::IOResult r = sw.Write({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(sw.bytes(), testing::Bytes("ab"));
  std::vector<uint8_t> more = testing::Bytes("cde");
  r = sw.Write(more);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  // Take hands over the starting bytes followed by the appended ones and leaves the writer empty.
  EXPECT_EQ(sw.Take(), testing::Bytes("abcde"));
  EXPECT_TRUE(sw.bytes().empty());
}

}  // namespace
}  // namespace quarn::bson::bsonrw

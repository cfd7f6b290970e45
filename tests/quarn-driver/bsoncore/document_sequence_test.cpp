/*
 * Checks how DocumentSequence reads documents from one BSON array or from documents laid end to
 * end. Next() yields one at a time and moves Pos, while DocumentCount() and Documents() look at
 * the data as a whole. Both routes run on the same input because they can answer differently for
 * bad bytes. ResetIterator() takes Next() back to the start.
 */
#include "quarn-driver/bsoncore/document_sequence.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "quarn-driver/bsoncore/test_bytes.h"

namespace quarn::bsoncore {
namespace {

using testing::Doc;
using testing::Hex;
using testing::HexOf;
using testing::int32Element;

TEST(DocumentSequenceTest, EmptyArray) {
  Buffer empty = Hex("05000000 00");
  DocumentSequence seq{ArraySequenceStyle, empty};
  EXPECT_TRUE(seq.Empty());
  EXPECT_EQ(seq.DocumentCount(), 0u);
  EXPECT_EQ(seq.Next().error(), base::ErrEOF());
  auto docs = seq.Documents();
  ASSERT_TRUE(docs.ok());
  EXPECT_TRUE(docs->empty());
}

TEST(DocumentSequenceTest, ArrayWithANonDocument) {
  Buffer d1 = Doc({int32Element("x", 1)});
  Buffer arr;
  int32_t idx = AppendArrayStart(arr);
  AppendInt32Element(arr, "0", 7);
  AppendDocumentElement(arr, "1", d1);
  ASSERT_TRUE(AppendArrayEnd(arr, idx).ok());

  DocumentSequence seq{ArraySequenceStyle, arr};
  EXPECT_FALSE(seq.Empty());
  // The count covers array elements of other types too, so 2 does not promise two documents.
  EXPECT_EQ(seq.DocumentCount(), 2u);
  EXPECT_EQ(seq.Documents().error(), ErrNonDocument());
  // Next() reports the int32 but moves past it, so the following call reaches the document at key
  // 1. Documents() gives up on the whole array instead.
  EXPECT_EQ(seq.Next().error(), ErrNonDocument());
  auto second = seq.Next();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(HexOf(second->bytes()), HexOf(d1));
  EXPECT_EQ(seq.Next().error(), base::ErrEOF());
  seq.ResetIterator();
  EXPECT_EQ(seq.Next().error(), ErrNonDocument());
}

TEST(DocumentSequenceTest, ConcatenatedWithStrayBytes) {
  Buffer a = Doc({int32Element("a", 1)}), b = Doc({int32Element("b", 2)});
  Buffer data = a;
  data.insert(data.end(), b.begin(), b.end());
  Buffer clean = data;
  // Three bytes cannot hold the 4-byte length of another document, so the whole-data calls fail
  // although Next() can still read both documents in front.
  data.insert(data.end(), {0x01, 0x02, 0x03});

  DocumentSequence seq{ConcatenatedSequenceStyle, data};
  EXPECT_EQ(seq.DocumentCount(), 0u);
  EXPECT_EQ(seq.Documents().error(), ErrCorruptedDocument());
  // The count and the failed Documents() call leave the iterator alone, so Next() starts at the
  // first document.
  EXPECT_EQ(seq.Next()->Lookup("a").Int32(), 1);
  EXPECT_EQ(seq.Next()->Lookup("b").Int32(), 2);
  size_t pos = seq.Pos;
  EXPECT_EQ(seq.Next().error(), ErrCorruptedDocument());
  EXPECT_EQ(seq.Pos, pos);  // a failure does not move the position

  DocumentSequence good{ConcatenatedSequenceStyle, clean};
  EXPECT_EQ(good.DocumentCount(), 2u);
  auto docs = good.Documents();
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].data(), clean.data() + a.size());  // views, not copies
  EXPECT_EQ(good.Next()->Lookup("a").Int32(), 1);
  good.ResetIterator();
  EXPECT_EQ(good.Next()->Lookup("a").Int32(), 1);
}

TEST(DocumentSequenceTest, InvalidAndClosedStyles) {
  Buffer d = Doc({});
  DocumentSequence seq{DocumentSequenceStyle{7}, d};
  EXPECT_EQ(seq.Next().error(), ErrInvalidDocumentSequenceStyle());
  EXPECT_EQ(seq.Documents().error(), ErrInvalidDocumentSequenceStyle());
  EXPECT_TRUE(seq.Empty());
  EXPECT_EQ(seq.DocumentCount(), 0u);

  // A default-constructed sequence looks finished to Next(), yet Documents() rejects its style.
  // The unknown style above is rejected by both.
  DocumentSequence closed;
  EXPECT_TRUE(closed.Empty());
  EXPECT_EQ(closed.Next().error(), base::ErrEOF());
  EXPECT_EQ(closed.Documents().error(), ErrInvalidDocumentSequenceStyle());
  EXPECT_EQ(ErrInvalidDocumentSequenceStyle().Message(), "invalid DocumentSequenceStyle");
}

TEST(DocumentSequenceTest, CorruptArrays) {
  // A default Error equals the error() of a successful result, so the table can list success in
  // the same column.
  const base::Error none;
  struct Case {
    const char* name;
    const char* hex;
    base::Error documents;  // error of Documents
    base::Error next;       // error of the first Next
  };
  // With the length field only, Documents() sees an array without elements, while Next() looks for
  // an element at byte 4 and finds no byte there.
  const Case cases[] = {
      {"three bytes", "050000", ErrCorruptedDocument(), ErrCorruptedDocument()},
      // Next skips the length field unexamined and finds the closing byte.
      {"negative length", "ffffffff 00", ErrCorruptedDocument(), base::ErrEOF()},
      {"element runs past the end", "0d000000 03 3000 09000000 00", ErrCorruptedDocument(), ErrCorruptedDocument()},
      {"length field only", "04000000", none, ErrCorruptedDocument()},
  };
  for (const Case& c : cases) {
    Buffer b = Hex(c.hex);
    DocumentSequence seq{ArraySequenceStyle, b};
    EXPECT_EQ(seq.DocumentCount(), 0u) << c.name;
    auto docs = seq.Documents();
    EXPECT_EQ(docs.error(), c.documents) << c.name;
    if (docs.ok()) {
      EXPECT_TRUE(docs->empty()) << c.name;
    }
    EXPECT_EQ(seq.Next().error(), c.next) << c.name;
    // Pos has to stay within the data even after a failure.
    EXPECT_LE(seq.Pos, b.size()) << c.name;
  }
}

}  // namespace
}  // namespace quarn::bsoncore

/*
 * Reads a batch of BSON documents out of one byte view, in either of two layouts, as a count, a
 * full list or one document per call. Each method branches on Style; any other style counts as 0
 * documents and as empty, and Documents reports it as an error. Of the methods here only Next uses
 * Pos, so the others can run in the middle of an iteration without disturbing it.
 */
#include "quarn-driver/bsoncore/document_sequence.h"

#include "base/io.h"

namespace quarn::bsoncore {

KL_FIXED_ERROR(ErrCorruptedDocument, "invalid DocumentSequence: corrupted document")
KL_FIXED_ERROR(ErrNonDocument, "invalid DocumentSequence: a non-document value was found in sequence")
KL_FIXED_ERROR(ErrInvalidDocumentSequenceStyle, "invalid DocumentSequenceStyle")

size_t DocumentSequence::DocumentCount() const {
  if (Style == ConcatenatedSequenceStyle) {
    size_t count = 0;
    for (ByteView rest = Data; !rest.empty(); ++count) {
      auto block = ReadLengthBytes(rest);
      if (!block.ok) return 0;
      rest = block.rem;
    }
    return count;
  }
  if (Style == ArraySequenceStyle) {
    auto length = ReadLength(Data);
    if (!length.ok) return 0;
    size_t count = 0;
    // Stops with one byte left, the array's closing 0x00, which is not an element.
    for (ByteView rest = length.rem; rest.size() > 1; ++count) {
      auto e = ReadElement(rest);
      if (!e.ok) return 0;
      rest = e.rem;
    }
    return count;
  }
  return 0;
}

bool DocumentSequence::Empty() const {
  if (Style == ConcatenatedSequenceStyle) return Data.empty();
  // Four length bytes and the closing 0x00 make five, the size of an array without elements.
  if (Style == ArraySequenceStyle) return Data.size() <= 5;
  return true;
}

base::Result<std::vector<Document>> DocumentSequence::Documents() const {
  std::vector<Document> docs;
  if (Style == ConcatenatedSequenceStyle) {
    ByteView rest = Data;
    while (!rest.empty()) {
      auto block = ReadLengthBytes(rest);
      if (!block.ok) return ErrCorruptedDocument();
      docs.emplace_back(block.value);
      rest = block.rem;
    }
    return docs;
  }
  if (Style == ArraySequenceStyle) {
    if (Data.empty()) return docs;
    auto values = Array(Data).Values();
    if (!values.ok()) return ErrCorruptedDocument();
    for (const Value& v : *values) {
      if (v.Type != Type::EmbeddedDocument) return ErrNonDocument();
      docs.emplace_back(v.Data);
    }
    return docs;
  }
  return ErrInvalidDocumentSequenceStyle();
}

base::Result<Document> DocumentSequence::Next() {
  // Tested before the style, so the zero value gives EOF here while Documents returns the style
  // error.
  if (Pos >= Data.size()) return base::ErrEOF();
  if (Style == ConcatenatedSequenceStyle) {
    auto block = ReadLengthBytes(Data.subspan(Pos));
    if (!block.ok) return ErrCorruptedDocument();
    // block.value includes its own length field, so its size is the whole step to the next
    // document.
    Pos += block.value.size();
    return Document(block.value);
  }
  if (Style == ArraySequenceStyle) {
    if (Pos < 4) {
      if (Data.size() < 4) return ErrCorruptedDocument();
      Pos = 4;  // past the array's length field
    }
    ByteView rest = Data.subspan(Pos);
    // Pos stays on the closing byte, so further calls give EOF again.
    if (rest.size() == 1 && rest[0] == 0x00) return base::ErrEOF();
    auto e = ReadElement(rest);
    if (!e.ok) return ErrCorruptedDocument();
    // Moved before the type check: after ErrNonDocument the next call goes on with the following
    // element.
    Pos += e.value.size();
    Value v = e.value.Value();
    if (v.Type != Type::EmbeddedDocument) return ErrNonDocument();
    return Document(v.Data);
  }
  return ErrInvalidDocumentSequenceStyle();
}

}  // namespace quarn::bsoncore

#pragma once
// DocumentSequence: a batch of BSON documents held as raw bytes (documents one after another, or one BSON
// array of documents) with a read position. Every document handed out is a view into Data (see bsoncore.h
// for the lifetime rule). Not thread-safe: one user at a time iterates it, since Pos is shared state.
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bsoncore {

enum class DocumentSequenceStyle : uint32_t {};
// Whole documents one after another, nothing between or after them.
inline constexpr DocumentSequenceStyle ConcatenatedSequenceStyle{1};
// One whole BSON array whose values are the documents.
inline constexpr DocumentSequenceStyle ArraySequenceStyle{2};

// "invalid DocumentSequence: corrupted document"
const base::Error& ErrCorruptedDocument();
// "invalid DocumentSequence: a non-document value was found in sequence"
const base::Error& ErrNonDocument();
// "invalid DocumentSequenceStyle"
const base::Error& ErrInvalidDocumentSequenceStyle();

// The zero value (style 0, no data) is the empty, or closed, sequence.
struct DocumentSequence {
  DocumentSequenceStyle Style{0};
  ByteView Data;
  size_t Pos = 0;

  // The number of documents; 0 when the bytes are malformed.
  size_t DocumentCount() const;
  // Whether the sequence holds no documents, judged by size alone.
  bool Empty() const;
  void ResetIterator() { Pos = 0; }
  // Every document at once, independent of Pos.
  base::Result<std::vector<Document>> Documents() const;
  // The document at Pos, advancing Pos; base::ErrEOF() at the end.
  base::Result<Document> Next();
};

}  // namespace quarn::bsoncore

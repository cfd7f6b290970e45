#pragma once
// OwnedDocument: one whole BSON document together with the bytes it lives in. The plain views (Document,
// Element, Value) borrow; this type owns, so a reply, a cursor batch, an error's raw reply or a stored
// document can be handed on and kept without tying its holder to the lifetime of some buffer.
//
// The bytes are immutable once owned and shared between copies (copying is a reference-count increment).
// Share() gives a document nested in the bytes - a batch entry, an embedded reply - that keeps the whole of
// the original alive, so many documents of one reply cost one buffer.
//
// Thread safety: immutable; copies may be read and destroyed from any thread.
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "quarn-driver/bsoncore/bsoncore.h"

namespace quarn::bsoncore {

class OwnedDocument {
 public:
  // No document: empty() is true and View() is an empty Document.
  OwnedDocument() = default;

  // Bytes from outside: accepted when they hold exactly one document whose top-level structure is sound
  // (declared length equal to the bytes, every element readable, the closing 0x00).
  static base::Result<OwnedDocument> Validated(Buffer bytes);
  // Bytes this process built with the appenders, which are whole documents by construction.
  static OwnedDocument Adopt(Buffer bytes);
  // A copy of the bytes of a borrowed view.
  static OwnedDocument Copy(Document d);
  // A document lying inside shared bytes that hold more than it (a whole wire message); keeps them alive.
  // Throws ProgrammingError when `doc` does not lie inside `storage`.
  static OwnedDocument Sharing(std::shared_ptr<const Buffer> storage, Document doc);

  // A document whose bytes lie inside this one's; it shares (and keeps alive) this one's bytes. Throws
  // ProgrammingError when `inner` does not lie inside: views of other buffers cannot be shared.
  OwnedDocument Share(Document inner) const { return Sharing(storage_, inner); }

  // The view; valid while this object or any copy of it lives.
  Document View() const { return doc_; }
  ByteView bytes() const { return doc_.bytes(); }
  size_t size() const { return doc_.size(); }
  bool empty() const { return doc_.empty(); }
  explicit operator bool() const { return !doc_.empty(); }

 private:
  OwnedDocument(std::shared_ptr<const Buffer> storage, Document doc) : storage_(std::move(storage)), doc_(doc) {}

  std::shared_ptr<const Buffer> storage_;
  Document doc_;
};

}  // namespace quarn::bsoncore

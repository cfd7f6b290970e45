/*
 * Creates documents that share ownership of their bytes. Validated checks a buffer and passes it
 * to Adopt, Copy duplicates a view and does the same, and Sharing attaches a view to storage that
 * already exists.
 */
#include "quarn-driver/bsoncore/owned_document.h"

#include <string>

#include "base/programming_error.h"

namespace quarn::bsoncore {

base::Result<OwnedDocument> OwnedDocument::Validated(Buffer bytes) {
  // The errors must not keep views of `bytes`, which end with this call.
  auto length = ReadLength(bytes);
  // Equality is needed here because Validate's length check refuses only a declared length greater
  // than the view. A negative length becomes a huge size_t and cannot match.
  if (!length.ok || static_cast<size_t>(length.value) != bytes.size()) return NewInsufficientBytesError({}, {});
  if (auto st = Document(bytes).Validate(); !st.ok()) {
    if (base::As<InsufficientBytesError>(st.error()) != nullptr) return NewInsufficientBytesError({}, {});
    return st.error();
  }
  return Adopt(std::move(bytes));
}

OwnedDocument OwnedDocument::Adopt(Buffer bytes) {
  if (bytes.empty()) return {};
  // The view is taken from the buffer in its final place, so moving the shared_ptr afterwards
  // leaves it valid.
  auto storage = std::make_shared<const Buffer>(std::move(bytes));
  Document doc(*storage);
  return {std::move(storage), doc};
}

OwnedDocument OwnedDocument::Copy(Document d) { return Adopt(Buffer(d.bytes().begin(), d.bytes().end())); }

OwnedDocument OwnedDocument::Sharing(std::shared_ptr<const Buffer> storage, Document doc) {
  if (doc.empty()) return {};
  // Compared as addresses: the view must lie wholly in the shared bytes.
  auto at = reinterpret_cast<uintptr_t>(doc.data());
  auto begin = storage ? reinterpret_cast<uintptr_t>(storage->data()) : 0;
  // Subtracting instead of adding avoids overflow. In 100 shared bytes, a view at offset 60 may
  // have 40 bytes but not 41.
  if (!storage || at < begin || at - begin > storage->size() || doc.size() > storage->size() - (at - begin)) {
    throw base::ProgrammingError("OwnedDocument: a view of " + std::to_string(doc.size()) +
                                 " bytes lies outside the bytes it would share");
  }
  return {std::move(storage), doc};
}

}  // namespace quarn::bsoncore

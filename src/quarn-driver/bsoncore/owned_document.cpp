#include "quarn-driver/bsoncore/owned_document.h"

#include <string>

#include "base/programming_error.h"

namespace quarn::bsoncore {

base::Result<OwnedDocument> OwnedDocument::Validated(Buffer bytes) {
  // The errors must not keep views of `bytes`, which end with this call.
  auto length = ReadLength(bytes);
  if (!length.ok || static_cast<size_t>(length.value) != bytes.size()) return NewInsufficientBytesError({}, {});
  if (auto st = Document(bytes).Validate(); !st.ok()) {
    if (base::As<InsufficientBytesError>(st.error()) != nullptr) return NewInsufficientBytesError({}, {});
    return st.error();
  }
  return Adopt(std::move(bytes));
}

OwnedDocument OwnedDocument::Adopt(Buffer bytes) {
  if (bytes.empty()) return {};
  auto storage = std::make_shared<const Buffer>(std::move(bytes));
  Document doc(*storage);
  return {std::move(storage), doc};
}

OwnedDocument OwnedDocument::Copy(Document d) { return Adopt(Buffer(d.bytes().begin(), d.bytes().end())); }

OwnedDocument OwnedDocument::Share(Document inner) const {
  if (inner.empty()) return {};
  const uint8_t* begin = storage_ ? storage_->data() : nullptr;
  const uint8_t* end = storage_ ? begin + storage_->size() : nullptr;
  // Compared as addresses: the view must lie wholly in this object's bytes.
  auto at = reinterpret_cast<uintptr_t>(inner.data());
  if (begin == nullptr || at < reinterpret_cast<uintptr_t>(begin) ||
      at + inner.size() > reinterpret_cast<uintptr_t>(end)) {
    throw base::ProgrammingError("OwnedDocument::Share: the view of " + std::to_string(inner.size()) +
                                 " bytes lies outside the owned bytes");
  }
  return {storage_, inner};
}

}  // namespace quarn::bsoncore

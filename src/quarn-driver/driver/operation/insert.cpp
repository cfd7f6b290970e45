#include "quarn-driver/driver/operation/insert.h"

namespace quarn::driver::operation {

base::Status Insert::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "insert", collection_);
  // Older servers do not know the option; it is left out rather than refused.
  if (holdsWireVersion(server, 4)) appendBool(dst, "bypassDocumentValidation", bypassDocumentValidation_);
  appendValue(dst, "comment", comment_);
  appendBool(dst, "ordered", ordered_);
  return nullptr;
}

}  // namespace quarn::driver::operation

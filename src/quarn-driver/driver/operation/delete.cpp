#include "quarn-driver/driver/operation/delete.h"

namespace quarn::driver::operation {

base::Status Delete::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "delete", collection_);
  appendValue(dst, "comment", comment_);
  appendBool(dst, "ordered", ordered_);
  // The hints travel inside the statements; the flag only checks that the server and the write concern allow
  // them.
  if (hint_.value_or(false)) KL_RETURN_IF_ERROR(checkHint(server, 5, writeConcern_));
  appendDocument(dst, "let", let_);
  return nullptr;
}

}  // namespace quarn::driver::operation

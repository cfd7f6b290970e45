/*
 * Writes the listIndexes body and runs it as a read operation with the stored options.
 */
#include "quarn-driver/driver/operation/list_indexes.h"

namespace quarn::driver::operation {

base::Status ListIndexes::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendStringElement(dst, "listIndexes", collection_);
  // The cursor part comes last, and its status becomes the status of the whole command.
  return appendCursor(dst, batchSize_);
}

base::Status ListIndexes::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("ListIndexes"));
  op.Name = "listIndexes";
  op.Type = driver::Type::Read;
  op.Legacy = LegacyOperationKind::LegacyListIndexes;
  op.RetryMode = retry_;
  op.MaxTime = maxTime_;
  op.Timeout = timeout_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation

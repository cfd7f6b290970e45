/*
 * Writes the listCollections body and runs it as a read operation with the options gathered by the
 * setters.
 */
#include "quarn-driver/driver/operation/list_collections.h"

namespace quarn::driver::operation {

base::Status ListCollections::command(bsoncore::Buffer& dst, const description::SelectedServer&) const {
  bsoncore::AppendInt32Element(dst, "listCollections", 1);
  appendDocument(dst, "filter", filter_);
  appendBool(dst, "nameOnly", nameOnly_);
  appendBool(dst, "authorizedCollections", authorizedCollections_);
  return appendCursor(dst, batchSize_);
}

base::Status ListCollections::Execute(const base::Context& ctx) {
  // A failed prepare returns here, before anything is run. The options are copied, not moved, so
  // the object keeps them for another Execute.
  KL_ASSIGN_OR_RETURN(Operation op, prepare("ListCollections"));
  op.Name = "listCollections";
  op.Type = driver::Type::Read;
  op.Legacy = LegacyOperationKind::LegacyListCollections;
  op.ReadPreference = readPreference_;
  op.RetryMode = retry_;
  op.Timeout = timeout_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation

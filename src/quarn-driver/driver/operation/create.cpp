/*
 * Writes the create command from the stored options and runs it with a write concern. The
 * collection name goes in first because the first key names the command. The optional parts
 * follow, and collation alone depends on the selected server's wire version.
 */
#include "quarn-driver/driver/operation/create.h"

namespace quarn::driver::operation {

base::Status Create::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  appendString(dst, "create", collectionName_);
  appendBool(dst, "capped", capped_);
  appendDocument(dst, "changeStreamPreAndPostImages", changeStreamPreAndPostImages_);
  // The gate applies only when a collation was given, so other creates are not held to wire
  // version 5. If it fails, dst already holds the fields written above.
  if (!collation_.empty()) {
    KL_RETURN_IF_ERROR(wireVersionGate(server, 5, "collation"));
    appendDocument(dst, "collation", collation_);
  }
  appendDocument(dst, "indexOptionDefaults", indexOptionDefaults_);
  appendInt64(dst, "max", max_);
  // The pipeline is stored as raw document bytes but written as an array; BSON lays both out alike
  // and tells them apart by the element type.
  appendArray(dst, "pipeline", pipeline_);
  appendInt64(dst, "size", size_);
  appendDocument(dst, "storageEngine", storageEngine_);
  appendString(dst, "validationAction", validationAction_);
  appendString(dst, "validationLevel", validationLevel_);
  appendDocument(dst, "validator", validator_);
  appendString(dst, "viewOn", viewOn_);
  appendInt64(dst, "expireAfterSeconds", expireAfterSeconds_);
  appendDocument(dst, "timeseries", timeSeries_);
  appendDocument(dst, "encryptedFields", encryptedFields_);
  appendDocument(dst, "clusteredIndex", clusteredIndex_);
  return nullptr;
}

base::Status Create::Execute(const base::Context& ctx) {
  // No name: the executor names the command after the document's first key.
  KL_ASSIGN_OR_RETURN(Operation op, prepare("Create"));
  op.WriteConcern = writeConcern_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation

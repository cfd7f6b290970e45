/*
 * Turns the stored aggregate settings into a command body and runs it. Execute fills the Operation
 * that prepare returns and starts it; the record's CommandFn then calls back into command with the
 * selected server, and the reply goes to the reader inherited from cursorCommandBase.
 */
#include "quarn-driver/driver/operation/aggregate.h"

namespace quarn::driver::operation {

base::Status Aggregate::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  // Without a collection the pipeline runs over the whole database.
  if (collection_.empty()) {
    bsoncore::AppendInt32Element(dst, "aggregate", 1);
  } else {
    bsoncore::AppendStringElement(dst, "aggregate", collection_);
  }
  appendBool(dst, "allowDiskUse", allowDiskUse_);
  appendBool(dst, "bypassDocumentValidation", bypassDocumentValidation_);
  if (!collation_.empty()) {
    // Checked here and not in Execute because the wire versions belong to the selected server; on
    // failure dst already holds the elements appended above.
    KL_RETURN_IF_ERROR(wireVersionGate(server, 5, "collation"));
    appendDocument(dst, "collation", collation_);
  }
  appendString(dst, "comment", comment_);
  appendValue(dst, "hint", hint_);
  appendArray(dst, "pipeline", pipeline_);
  appendDocument(dst, "let", let_);
  for (const auto& [key, value] : customOptions_) bsoncore::AppendValueElement(dst, key, value.View());
  return appendCursor(dst, batchSize_);
}

base::Status Aggregate::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("Aggregate"));
  op.Name = "aggregate";
  // Stays Read even when the pipeline writes its output; IsOutputAggregate below carries that
  // difference.
  op.Type = driver::Type::Read;
  op.MinimumWriteConcernWireVersion = 5;
  op.ReadConcern = readConcern_;
  op.ReadPreference = readPreference_;
  op.WriteConcern = writeConcern_;
  op.RetryMode = retry_;
  op.MaxTime = maxTime_;
  op.Timeout = timeout_;
  op.IsOutputAggregate = hasOutputStage_;
  op.OmitCSOTMaxTimeMS = omitCSOTMaxTimeMS_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation

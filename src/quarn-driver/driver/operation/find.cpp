/*
 * Encodes the find command and runs it as a read. Execute moves the settings that steer execution,
 * such as read preference, retry and time limits, into the Operation. The query itself is written
 * by command() once a server has been selected, because two options depend on that server's wire
 * version.
 */
#include "quarn-driver/driver/operation/find.h"

namespace quarn::driver::operation {

base::Status Find::command(bsoncore::Buffer& dst, const description::SelectedServer& server) const {
  bsoncore::AppendStringElement(dst, "find", collection_);
  // This tests whether the option was set, not its value: AllowDiskUse(false) also needs wire
  // version 4.
  if (allowDiskUse_) {
    KL_RETURN_IF_ERROR(wireVersionGate(server, 4, "allowDiskUse"));
    appendBool(dst, "allowDiskUse", allowDiskUse_);
  }
  appendBool(dst, "allowPartialResults", allowPartialResults_);
  appendBool(dst, "awaitData", awaitData_);
  appendInt32(dst, "batchSize", batchSize_);
  // An empty collation skips the check, so a plain find does not require wire version 5.
  if (!collation_.empty()) {
    KL_RETURN_IF_ERROR(wireVersionGate(server, 5, "collation"));
    appendDocument(dst, "collation", collation_);
  }
  appendString(dst, "comment", comment_);
  appendDocument(dst, "filter", filter_);
  appendValue(dst, "hint", hint_);
  appendDocument(dst, "let", let_);
  appendInt64(dst, "limit", limit_);
  appendDocument(dst, "max", max_);
  appendDocument(dst, "min", min_);
  appendBool(dst, "noCursorTimeout", noCursorTimeout_);
  appendBool(dst, "oplogReplay", oplogReplay_);
  appendDocument(dst, "projection", projection_);
  appendBool(dst, "returnKey", returnKey_);
  appendBool(dst, "showRecordId", showRecordID_);
  appendBool(dst, "singleBatch", singleBatch_);
  appendInt64(dst, "skip", skip_);
  appendBool(dst, "snapshot", snapshot_);
  appendDocument(dst, "sort", sort_);
  appendBool(dst, "tailable", tailable_);
  return nullptr;
}

base::Status Find::Execute(const base::Context& ctx) {
  KL_ASSIGN_OR_RETURN(Operation op, prepare("Find"));
  op.Name = "find";
  op.Type = driver::Type::Read;
  // Tells the executor which legacy operation this command corresponds to.
  op.Legacy = LegacyOperationKind::LegacyFind;
  op.ReadConcern = readConcern_;
  op.ReadPreference = readPreference_;
  op.RetryMode = retry_;
  op.MaxTime = maxTime_;
  op.Timeout = timeout_;
  op.Logger = logger_;
  op.OmitCSOTMaxTimeMS = omitCSOTMaxTimeMS_;
  return op.Execute(ctx);
}

}  // namespace quarn::driver::operation

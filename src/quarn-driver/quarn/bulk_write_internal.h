#pragma once
// The bulk-write executor and its batches: for the collection handle and this library's tests; callers use
// bulk_write.h. An executor serves one call on one task; no locks.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/quarn/bulk_write.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn {

struct bulkWriteBatch {
  WriteModels models;
  bool canRetry = true;
  std::vector<int64_t> indexes;  // each model's index in the caller's list
};

// Ordered: maximal runs of one kind; unordered: the five kinds' batches in kind order, empty ones kept.
std::vector<bulkWriteBatch> createBatches(const WriteModels& models, bool ordered);

// The write errors a server reported for one batch, each naming the caller's index and model; an index
// outside the batch is kept as the server sent it, with no model.
std::vector<BulkWriteError> batchWriteErrors(const std::vector<driver::WriteError>& errs, const bulkWriteBatch& batch);

struct bulkWrite {
  bson::primitive::Any comment;
  std::optional<bool> ordered;  // absent: ordered
  std::optional<bool> bypassDocumentValidation;
  WriteModels models;
  std::shared_ptr<driver::session::Client> session;
  const Collection* collection = nullptr;
  description::SelectorPtr selector;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern;
  BulkWriteResult result;
  bson::primitive::Any let;

  // Runs every batch; the result is left in `result`.
  base::Status execute(const base::Context& ctx);
};

}  // namespace quarn

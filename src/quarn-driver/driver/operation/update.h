#pragma once
// The update command over a list of update statements, cut into batches by the executor; the result sums the
// batches' counts and lists the upserts with their positions in the whole list. The statements are views:
// their bytes must live until Execute returns. Used by one task at a time.
#include <vector>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct Upsert {
  int64_t Index = 0;  // position of the statement in the whole list
  bson::primitive::Any ID;
};

struct UpdateResult {
  int64_t N = 0;
  int64_t NModified = 0;
  std::vector<Upsert> Upserted;
};

class Update : public batchedWriteBase<Update> {
 public:
  static Update NewUpdate(std::vector<bsoncore::Document> updates) {
    Update u;
    u.statements_ = std::move(updates);
    return u;
  }

  Update& BypassDocumentValidation(bool v) {
    bypassDocumentValidation_ = v;
    return *this;
  }
  // Some statement carries a hint.
  Update& Hint(bool v) {
    hint_ = v;
    return *this;
  }
  // Some statement carries array filters.
  Update& ArrayFilters(bool v) {
    arrayFilters_ = v;
    return *this;
  }
  Update& Let(RawDocument v) {
    let_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx) { return run(ctx, "Update", "update", "updates"); }
  UpdateResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  std::optional<bool> bypassDocumentValidation_;
  std::optional<bool> hint_;
  std::optional<bool> arrayFilters_;
  UpdateResult result_;
  RawDocument let_;
};

}  // namespace quarn::driver::operation

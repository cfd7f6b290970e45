#pragma once
// The delete command over a list of delete statements, cut into batches by the executor; the result sums the
// batches' counts. The statements are views: their bytes must live until Execute returns. Used by one task at
// a time.
#include <vector>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct DeleteResult {
  int64_t N = 0;
};

class Delete : public batchedWriteBase<Delete> {
 public:
  static Delete NewDelete(std::vector<bsoncore::Document> deletes) {
    Delete d;
    d.statements_ = std::move(deletes);
    return d;
  }

  // Some statement carries a hint.
  Delete& Hint(bool v) {
    hint_ = v;
    return *this;
  }
  Delete& Let(RawDocument v) {
    let_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx) { return run(ctx, "Delete", "delete", "deletes"); }
  DeleteResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info) { return addCount(info, result_.N); }

 private:
  std::optional<bool> hint_;
  DeleteResult result_;
  RawDocument let_;
};

}  // namespace quarn::driver::operation

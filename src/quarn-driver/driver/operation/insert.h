#pragma once
// The insert command. The executor cuts the documents into batches at the server's limits; the result sums
// the batches' counts. The documents are views: their bytes must live until Execute returns. Used by one
// task at a time.
#include <vector>

#include "quarn-driver/driver/operation/common.h"

namespace quarn::driver::operation {

struct InsertResult {
  int64_t N = 0;
};

class Insert : public batchedWriteBase<Insert> {
 public:
  static Insert NewInsert(std::vector<bsoncore::Document> documents) {
    Insert i;
    i.statements_ = std::move(documents);
    return i;
  }

  Insert& BypassDocumentValidation(bool v) {
    bypassDocumentValidation_ = v;
    return *this;
  }

  base::Status Execute(const base::Context& ctx) { return run(ctx, "Insert", "insert", "documents"); }
  InsertResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info) { return addCount(info, result_.N); }

 private:
  std::optional<bool> bypassDocumentValidation_;
  InsertResult result_;
};

}  // namespace quarn::driver::operation

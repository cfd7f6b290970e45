#pragma once
// The distinct command. Used by one task at a time.
#include "quarn-driver/driver/operation/count.h"

namespace quarn::driver::operation {

struct DistinctResult {
  // The reply's "values" as it came (an array), a view into Reply; empty without one.
  bsoncore::Value Values;
  bsoncore::OwnedDocument Reply;
};

class Distinct : public singleReadBase<Distinct> {
 public:
  static Distinct NewDistinct(std::string key, RawDocument query) {
    Distinct d;
    d.key_ = std::move(key);
    d.query_ = std::move(query);
    return d;
  }
  Distinct& Collation(RawDocument v) {
    collation_ = std::move(v);
    return *this;
  }

  base::Status Execute(const base::Context& ctx) { return run(ctx, "Distinct", "distinct"); }
  DistinctResult Result() const { return result_; }

  base::Status command(bsoncore::Buffer& dst, const description::SelectedServer& server) const;
  base::Status processResponse(const ResponseInfo& info);

 private:
  RawDocument collation_;
  std::optional<std::string> key_;
  RawDocument query_;
  DistinctResult result_;
};

}  // namespace quarn::driver::operation

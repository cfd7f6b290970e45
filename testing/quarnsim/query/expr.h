#pragma once
// Aggregation-style expressions as $expr uses them: field paths ("$a.b"), literals, {$literal: v}, and the
// operators $eq $ne $gt $gte $lt $lte (two arguments, full canonical order) and $and $or $not (truthiness).
// A missing field evaluates to "missing", which compares below null. Parsed expressions are immutable and
// safe to share between threads.
#include <memory>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

class ExprNode;

class Expression {
 public:
  static base::Result<Expression> Parse(const storage::Value& v);
  // The value for a document; a missing path gives a value of type undefined (the "missing" marker).
  storage::Value Evaluate(const storage::Value& doc) const;

 private:
  std::shared_ptr<const ExprNode> root_;
};

// false, null, missing and numeric zero are false; everything else is true.
bool Truthy(const storage::Value& v);

}  // namespace quarnsim::query

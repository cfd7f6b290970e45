#pragma once
// Aggregation expressions ($expr, $addFields, $project values, ...): field paths ("$a.b"), variables ($$ROOT,
// $$CURRENT, $$REMOVE, names bound by $let and $reduce's $$this / $$value), literals, {$literal: v}, and the
// operators $eq $ne $gt $gte $lt $lte $and $or $not $cond $in $type $ifNull $let $size $arrayElemAt $first
// $objectToArray $arrayToObject $setUnion $setIntersection $setDifference $reduce $allElementsTrue $toBool
// $toInt $regexMatch $toHashedIndexKey $_internalKeyStringValue, and {$meta: "indexKey"}. A missing field evaluates to
// "missing" (type undefined), which compares below null; an operand of the wrong type gives null. Parsed expressions
// are immutable and safe to share between threads.
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

class ExprNode;

class Expression {
 public:
  // `indexKey`: the listIndexes entry of the index the query reads through; {$meta: "indexKey"} gives that
  // index's key built over the document (collation keys where the index has the case-insensitive collation),
  // and nothing without an index.
  static base::Result<Expression> Parse(const storage::Value& v, const storage::Value* indexKey = nullptr);
  // The value for a document; a missing path gives a value of type undefined (the "missing" marker).
  storage::Value Evaluate(const storage::Value& doc) const;

 private:
  std::shared_ptr<const ExprNode> root_;
};

// false, null, missing and numeric zero are false; everything else is true.
bool Truthy(const storage::Value& v);

// The hashed index key of a value ($toHashedIndexKey, hashed shard keys): stable within a run, equal for numbers
// that compare equal.
int64_t HashedIndexKey(const storage::Value& v);

}  // namespace quarnsim::query

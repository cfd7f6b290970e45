#pragma once
// Aggregation pipelines: the stages that work one document at a time ($match, $project, $addFields, $set,
// $unset, $replaceRoot, $replaceWith) and those that need the whole input ($sort, $skip, $limit, $count,
// $group, $unwind, $sample, $facet, $bucketAuto; accumulators $sum $first $push $addToSet $min $max).
// A change stream takes only the first kind. Parsed once; immutable and safe to share between threads.
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

class Stage;

class Pipeline {
 public:
  // `stages` is the array of stage documents (at most 1000, else FailedToParse 9). `perDocumentOnly`: refuse
  // stages that need the whole input (a change stream's pipeline). `indexKey`: the listIndexes entry of the
  // index the query reads through (its hint), whose key {$meta: "indexKey"} reports; none when no index is used.
  // A $facet branch may not hold another $facet (40600).
  static base::Result<Pipeline> Parse(const std::vector<storage::Value>& stages, bool perDocumentOnly,
                                      const storage::Value* indexKey = nullptr);
  // Parse without the length check; `inFacet`: the stages are a $facet branch's.
  static base::Result<Pipeline> ParseStages(const std::vector<storage::Value>& stages, bool perDocumentOnly,
                                            const storage::Value* indexKey, bool inFacet);

  // Runs one document through per-document stages: the result, or nothing when a $match dropped it.
  // Only for pipelines parsed with perDocumentOnly. A result nested past storage::kMaxDepth is an error.
  base::Result<std::optional<storage::Value>> ApplyOne(storage::Value doc) const;
  // Runs the whole input through every stage.
  base::Result<std::vector<storage::Value>> Apply(std::vector<storage::Value> docs) const;
  bool empty() const { return stages_.empty(); }

 private:
  std::vector<std::shared_ptr<const Stage>> stages_;
  // Per stage: whether it builds values that may nest deeper than its input.
  std::vector<bool> nests_;
};

}  // namespace quarnsim::query

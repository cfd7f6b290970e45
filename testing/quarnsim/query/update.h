#pragma once
// Update documents: a replacement, the operators $set $unset $inc $max $min, or a pipeline of the stages
// $addFields $set $project $unset $replaceRoot $replaceWith and $_internalApplyOplogUpdate {oplogUpdate: {$v: 2,
// diff}} (the raw update description of a change event, see oplog_diff.h). Parsed once, applied to each
// matched document; an upsert builds its new document from the filter's equalities first. Errors carry the
// server's codes (9 FailedToParse for malformed updates, 14 TypeMismatch, 28 PathNotViable, 40 conflicting
// paths, 66 ImmutableField). Parsed updates are immutable and safe to share between threads.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::query {

class Pipeline;

class Update {
 public:
  static base::Result<Update> Parse(const storage::Value& update);

  bool isReplacement() const { return replacement_; }
  bool isPipeline() const { return !steps_.empty(); }
  // The updated document. `doc` is the stored document (with its _id); the result keeps that _id.
  base::Result<storage::Value> Apply(const storage::Value& doc) const;
  // The document an upsert inserts: the filter's equality fields, then the update applied to it (for a
  // replacement: the replacement with the filter's _id when it has none).
  base::Result<storage::Value> Upsert(const std::vector<storage::Field>& equalities) const;

  struct Op {
    enum Kind { kSet, kUnset, kInc, kMax, kMin } kind;
    std::string path;
    storage::Value arg;
  };

 private:
  bool replacement_ = false;
  storage::Value replacementDoc_;
  std::vector<Op> ops_;
  // A pipeline update: each step one stage, or a diff to apply (when `pipeline` is null).
  struct Step {
    std::shared_ptr<const Pipeline> pipeline;
    storage::Value diff;
  };
  std::vector<Step> steps_;

  base::Result<storage::Value> applyPipeline(storage::Value doc) const;
};

}  // namespace quarnsim::query

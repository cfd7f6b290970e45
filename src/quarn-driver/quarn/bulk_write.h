#pragma once
// Bulk writes: the caller's list of write models run as a few insert, update and delete commands, ordered
// or unordered, with the per-command results and errors merged into one result and one exception whose
// write errors name the caller's indexes. An executor serves one call on one task; no locks. The batches and the
// executor are in bulk_write_internal.h.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/errors.h"

namespace quarn {

class Collection;

// Which command a model becomes; the number is its batch's place in an unordered run.
enum class writeModelKind : int { insert = 0, updateOne = 1, updateMany = 2, deleteOne = 3, deleteMany = 4 };

// One write of a bulk write; only the six model records below are write models.
class WriteModel {
 public:
  virtual ~WriteModel() = default;
  virtual writeModelKind kind() const = 0;
};

struct InsertOneModel final : WriteModel {
  bson::primitive::Any Document;
  writeModelKind kind() const override { return writeModelKind::insert; }
};

struct UpdateOneModel final : WriteModel {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  bson::primitive::Any Filter;
  bson::primitive::Any Update;  // an update document or a pipeline
  std::shared_ptr<const options::ArrayFilters> ArrayFilters;
  bson::primitive::Any Hint;
  writeModelKind kind() const override { return writeModelKind::updateOne; }
};

struct UpdateManyModel final : WriteModel {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  bson::primitive::Any Filter;
  bson::primitive::Any Update;
  std::shared_ptr<const options::ArrayFilters> ArrayFilters;
  bson::primitive::Any Hint;
  writeModelKind kind() const override { return writeModelKind::updateMany; }
};

struct ReplaceOneModel final : WriteModel {
  std::shared_ptr<const options::Collation> Collation;
  std::optional<bool> Upsert;
  bson::primitive::Any Filter;
  bson::primitive::Any Replacement;
  bson::primitive::Any Hint;
  writeModelKind kind() const override { return writeModelKind::updateOne; }
};

struct DeleteOneModel final : WriteModel {
  bson::primitive::Any Filter;
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any Hint;
  writeModelKind kind() const override { return writeModelKind::deleteOne; }
};

struct DeleteManyModel final : WriteModel {
  bson::primitive::Any Filter;
  std::shared_ptr<const options::Collation> Collation;
  bson::primitive::Any Hint;
  writeModelKind kind() const override { return writeModelKind::deleteMany; }
};

using WriteModels = std::vector<std::shared_ptr<const WriteModel>>;

struct BulkWriteResult {
  int64_t InsertedCount = 0;
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t DeletedCount = 0;
  int64_t UpsertedCount = 0;
  std::map<int64_t, bson::primitive::Any> UpsertedIDs;  // the caller's model index -> the upserted _id
};

}  // namespace quarn

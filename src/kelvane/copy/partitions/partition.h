#pragma once
// Partition: one _id range of one source collection, the unit of work of the initial copy, with its owner
// instance, its phase, its start and finish times and its copied counts. Stored as one document of the
// "partitions" collection of the metadata database; the bounds are kept as the raw BSON values themselves, so
// an _id of any type is stored and compared without conversion.
//
// Thread-safety: the three counters are guarded by the partition's own lock and may be read from any task;
// the phase and the timestamps are written only by the one copier that holds the partition, under the same
// lock (MarkStarted, MarkDone), so that the progress report may read the phase (CurrentPhase) while copiers
// run. Partitions are shared by reference (std::shared_ptr), never copied.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/copy/partitions/partition_phase.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::copy::partitions {

namespace primitive = quarn::bson::primitive;
using RawValue = quarn::bson::RawValue;

inline constexpr const char* PartitionsCollName = "partitions";

// The source namespace of a partition.
struct Namespace {
  std::string DB;
  std::string Coll;
  friend bool operator==(const Namespace&, const Namespace&) = default;
};
QUARN_BSON_RECORD(Namespace, (DB, R"(bson:"db")")(Coll, R"(bson:"coll")"));

// The identity of a partition, stored as the document's _id.
struct partitionKey {
  quarnlib::uuid::UUID SourceUUID;
  std::string KelvaneID;
  RawValue Lower;
};
QUARN_BSON_RECORD(partitionKey,
                  (SourceUUID, R"(bson:"srcUUID")")(KelvaneID, R"(bson:"id")")(Lower, R"(bson:"lowerBound")"));

// The stored form, field for field in the stored order.
struct partitionDoc {
  partitionKey Key;
  Namespace Ns;
  std::string Phase;
  RawValue Upper;
  bool IsCapped = false;
  primitive::Timestamp StartedAtTs;
  primitive::Timestamp FinishedAtTs;
  int64_t CopiedByteCount = 0;
  int64_t TotalByteCount = 0;
  int64_t CopiedDocCount = 0;
};
QUARN_BSON_RECORD(partitionDoc,
                  (Key, R"(bson:"_id")")(Ns, R"(bson:"namespace")")(Phase, R"(bson:"partitionPhase")")(
                      Upper, R"(bson:"upperBound")")(IsCapped, R"(bson:"isCapped")")(StartedAtTs,
                                                                                    R"(bson:"startedAtTs")")(
                      FinishedAtTs, R"(bson:"finishedAtTs")")(CopiedByteCount, R"(bson:"copiedByteCount")")(
                      TotalByteCount, R"(bson:"totalByteCount")")(CopiedDocCount, R"(bson:"docCount")"));

// Two bounds are equal when their types and value bytes are.
bool BoundsEqual(const RawValue& a, const RawValue& b);

class Partition final : public logger::LogObject, public std::enable_shared_from_this<Partition> {
 public:
  Partition() = default;
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  partitionKey Key;
  Namespace Ns;
  copy::partitions::PartitionPhase Phase;
  RawValue Upper;
  bool IsCapped = false;
  primitive::Timestamp StartedAtTs;
  primitive::Timestamp FinishedAtTs;

  // The copier's two steps, each under the partition's lock: the copy starts (phase "in progress", start time),
  // the copy is done (phase "done", the estimate reconciled, finish time).
  void MarkStarted(const primitive::Timestamp& startedAt);
  void MarkDone(const primitive::Timestamp& finishedAt);
  // The phase, read under the lock: for tasks other than the copier that holds the partition.
  copy::partitions::PartitionPhase CurrentPhase() const;

  // (totalByteCount, copiedByteCount).
  std::pair<int64_t, int64_t> GetPartitionStats() const;
  int64_t CopiedDocCount() const;
  // Adds both; the estimate is raised to the copied bytes when they pass it.
  void UpdatePartitionStats(int64_t copiedByteCount, int64_t copiedDocCount);
  // The estimate becomes the copied bytes (the partition is done).
  void ReconcilePartitionStats();
  // Copied counts back to 0 (a copy attempt starts); the estimate stays.
  void ResetPartitionStats();

  // Whether the bounds are equal: a single-document partition.
  bool IsSingleDocument() const { return BoundsEqual(Key.Lower, Upper); }

  // The stored document (counters read under the lock).
  base::Result<std::vector<uint8_t>> Marshal() const;
  // A partition from a stored document.
  static base::Result<std::shared_ptr<Partition>> Unmarshal(const quarn::bson::Raw& doc);

  // Replaces the stored document by _id, inserting it when absent.
  labelederror::LabeledError Persist(const opcontext::C& ctx, const retry::Retryer& retryer,
                                     const access::handles::DestinationClient& dstClient) const;

  // The find command for the range on the source; with excludeUpper, up to but not including the upper bound
  // (which the neighbouring partition reads).
  primitive::D FindCmd(const opcontext::C& ctx, const std::string& collectionName, const primitive::Timestamp& startAt,
                       const std::optional<primitive::D>& docFilter, std::optional<int32_t> batchSize,
                       bool excludeUpper = false) const;
  // The delete command for the range on the destination: from the lower bound up to but not including the upper.
  // For a destination whose _id is unique only per shard, everything the partition may have written must go:
  // includeUpper takes the upper bound too (a single-document partition is then allowed), and
  // mixedTypesByExpr compares mixed-type bounds by expression even where that is slow.
  struct DeleteOptions {
    bool includeUpper = false;
    bool mixedTypesByExpr = false;
  };
  primitive::D DeleteCmd(const opcontext::C& ctx, const std::string& collectionName,
                         const quarnlib::uuid::UUID& dstUUID, DeleteOptions opts) const;
  primitive::D DeleteCmd(const opcontext::C& ctx, const std::string& collectionName,
                         const quarnlib::uuid::UUID& dstUUID) const {
    return DeleteCmd(ctx, collectionName, dstUUID, DeleteOptions{});
  }

  std::string String() const;
  void MarshalLogObject(logger::Event& e) const override;

 private:
  friend std::shared_ptr<Partition> NewPartition(const opcontext::C&, const quarnlib::uuid::UUID&, std::string,
                                                 const RawValue&, Namespace, copy::partitions::PartitionPhase, const RawValue&,
                                                 bool, const std::optional<primitive::Timestamp>&, int64_t);
  partitionDoc docLocked() const REQUIRES_SHARED(partitionStatsMutex_);

  mutable base::SharedMutex partitionStatsMutex_;
  int64_t copiedByteCount_ GUARDED_BY(partitionStatsMutex_) = 0;
  int64_t totalByteCount_ GUARDED_BY(partitionStatsMutex_) = 0;
  int64_t copiedDocCount_ GUARDED_BY(partitionStatsMutex_) = 0;
};

using PartitionPtr = std::shared_ptr<Partition>;

// A new partition: both timestamps at the start time, counts 0, the estimate as given. A missing start time or
// bound is an invariant failure.
std::shared_ptr<Partition> NewPartition(const opcontext::C& ctx, const quarnlib::uuid::UUID& sourceUUID,
                                        std::string kelvaneID, const RawValue& lower, Namespace ns,
                                        copy::partitions::PartitionPhase phase, const RawValue& upper, bool isCapped,
                                        const std::optional<primitive::Timestamp>& changeStreamStartAtTs,
                                        int64_t partitionSizeInBytes);

// The range condition of a partition that is neither capped nor single-document, bounds inclusive.
primitive::D makeFilter(const RawValue& lower, const RawValue& upper);
primitive::D filterSingleDoc(const RawValue& lower);

}  // namespace kelvane::copy::partitions

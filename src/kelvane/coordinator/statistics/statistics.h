#pragma once
// Stats: the counters the progress report and the usage events show. Per source collection its estimated
// size, copied bytes and number of kept source indexes (CollectionStats), the cluster times of this
// instance's last CRUD and DDL checkpoints, and the change events applied since the process started or the
// migration was last resumed. The collection figures and the two times are persisted in the metadata
// collection "statistics" on the destination, one document per collection and instance and one per time and
// instance; the applied-events count is memory only.
//
// Thread-safe: the map is guarded by a read-write lock, the counters and times are atomic.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "kelvane/access/handles/client.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::statistics {

using quarn::bson::primitive::Timestamp;
using quarnlib::uuid::UUID;

inline constexpr std::string_view StatsCollName = "statistics";
inline constexpr std::string_view CollectionStatsFieldName = "collectionStats";
inline constexpr std::string_view LastAppliedCrudTsFieldName = "lastAppliedCrudTs";
inline constexpr std::string_view LastAppliedDDLTsFieldName = "lastAppliedDDLTs";

// The _id of every statistics document.
struct StatsKey {
  std::string ID;
  quarnlib::uuid::UUID UUID;
  std::string FieldName;
};
QUARN_BSON_RECORD(StatsKey, (ID, R"(bson:"id")")(UUID, R"(bson:"uuid")")(FieldName, R"(bson:"fieldName")"));

// The stored form of one collection's entry.
struct marshalableCs {
  StatsKey ID;
  int64_t EstimatedTotalBytes = 0;
  int64_t EstimatedCopiedBytes = 0;
  int32_t NumSrcIndexes = 0;
  int64_t NumPartitions = 0;           // always written as 0; ignored when read
  int64_t NumCompletedPartitions = 0;  // always written as 0; ignored when read
};
QUARN_BSON_RECORD(marshalableCs, (ID, R"(bson:"_id")")(EstimatedTotalBytes, R"(bson:"estimatedTotalBytes")")
                                 (EstimatedCopiedBytes, R"(bson:"estimatedCopiedBytes")")
                                 (NumSrcIndexes, R"(bson:"numSrcIndexes")")(NumPartitions, R"(bson:"numPartitions")")
                                 (NumCompletedPartitions, R"(bson:"numCompletedPartitions")"));

// The stored form of one of the two times; an absent time is null.
struct lastAppliedTsSerialization {
  StatsKey ID;
  std::optional<Timestamp> Ts;
};
QUARN_BSON_RECORD(lastAppliedTsSerialization, (ID, R"(bson:"_id")")(Ts, R"(bson:"ts")"));

class CollectionStats {
 public:
  CollectionStats(retry::Retryer retryer, std::string kelvaneID, UUID uuid, int64_t estimatedTotalBytes,
                  int64_t estimatedCopiedBytes, int32_t numSrcIndexes);

  const std::string& GetKelvaneID() const { return kelvaneID_; }
  const UUID& GetUUID() const { return uuid_; }
  int64_t GetEstimatedTotalBytes() const { return estimatedTotalBytes_.load(); }
  int32_t GetNumSrcIndexes() const { return numSrcIndexes_.load(); }
  // Estimated total bytes and estimated copied bytes.
  std::pair<int64_t, int64_t> GetStats() const { return {estimatedTotalBytes_.load(), estimatedCopiedBytes_.load()}; }
  void UpdateStats(int64_t copiedBytes) { estimatedCopiedBytes_.fetch_add(copiedBytes); }
  // Replaces the entry's document, inserting it when there is none.
  labelederror::LabeledError Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) const;

  // The stored form, counters read atomically.
  marshalableCs ToMarshalable() const;
  static std::shared_ptr<CollectionStats> ToMemoryFormat(const marshalableCs& doc, retry::Retryer retryer);

 private:
  const retry::Retryer retryer_;
  const std::string kelvaneID_;
  const UUID uuid_;
  std::atomic<int64_t> estimatedTotalBytes_;
  std::atomic<int64_t> estimatedCopiedBytes_;
  std::atomic<int32_t> numSrcIndexes_;
};

class Stats {
 public:
  explicit Stats(retry::Retryer retryer) : retryer_(std::move(retryer)) {}

  labelederror::LabeledError CreateStatsColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient);
  labelederror::LabeledError PersistLastAppliedTs(const opcontext::C& ctx, const std::string& kelvaneID,
                                                  const access::handles::DestinationClient& dstClient);
  // Replaces the memory by the instance's persisted documents (the applied-events count starts at 0).
  labelederror::LabeledError Restore(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                     const std::string& kelvaneID);
  // A follower takes the coordinator's collection entries as its own (copied bytes 0) and persists them.
  labelederror::LabeledError PopulateCollectionStatsFromCoordinator(const opcontext::C& ctx,
                                                                    const access::handles::DestinationClient& dstClient,
                                                                    const std::string& coordinatorID,
                                                                    const std::string& ownID);
  // Drops the collection, then clears the memory.
  labelederror::LabeledError ClearPersistence(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient);

  void AddCollectionStats(std::shared_ptr<CollectionStats> cs);
  std::shared_ptr<CollectionStats> GetCollectionStats(const UUID& uuid) const;
  int GetNumCollections() const;
  int32_t GetNumSrcIndexes() const;

  void SetLastAppliedCrudTs(std::optional<Timestamp> ts);
  // Ignored when ts is absent or the DDL event applier does not run.
  void SetLastAppliedDDLTs(const opcontext::C& ctx, std::optional<Timestamp> ts);
  std::optional<Timestamp> GetLastAppliedCrudTs() const;
  std::optional<Timestamp> GetLastAppliedDDLTs() const;
  // The earlier of the two by seconds; the DDL time when the seconds are equal.
  std::optional<Timestamp> GetLastAppliedTs() const;

  // A 64-bit count: a 32-bit one would wrap to 0 after 4294967295 events and misreport progress.
  void IncrementTotalEventsApplied() { totalEventsApplied_.fetch_add(1); }
  void AddTotalEventsApplied(uint32_t n) { totalEventsApplied_.fetch_add(n); }
  uint64_t GetTotalEventsApplied() const { return totalEventsApplied_.load(); }

  // The statistics documents need no change between metadata formats.
  static labelederror::LabeledError UpgradeMetadata() { return nullptr; }

 private:
  void clearMemoryLocked() REQUIRES(collectionStatsLock_);

  const retry::Retryer retryer_;
  mutable base::Mutex collectionStatsLock_;
  std::map<UUID, std::shared_ptr<CollectionStats>> collectionStats_ GUARDED_BY(collectionStatsLock_);
  mutable base::Mutex tsMu_;  // the two times are replaced whole, never changed in place
  std::optional<Timestamp> lastAppliedCrudTs_ GUARDED_BY(tsMu_);
  std::optional<Timestamp> lastAppliedDDLTs_ GUARDED_BY(tsMu_);
  std::atomic<uint64_t> totalEventsApplied_{0};
};

}  // namespace kelvane::statistics

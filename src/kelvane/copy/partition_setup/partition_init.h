#pragma once
// Partition initialization: every collection of the UUID map partitioned by sampling, the partitions gathered
// into one list (persisted by the phase runner together with its next phase), and the collection statistics
// logged with the largest collections first. Also the unpersisted placeholder partitions, one per catalog entry,
// with which the change-stream filter size is checked before any real partition exists.
//
// Runs on the coordinator's replication task; what it reads of the coordinator comes through
// PartitionInitRecord.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/copy/partitions/partition.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/logger/log_object.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"

namespace kelvane::copy::partition_setup {

// What partition initialization reads of the coordinator. The coordinator implements it; tests hand in their own.
class PartitionInitRecord {
 public:
  virtual ~PartitionInitRecord() = default;
  // A copy of the coordinator's retry policy.
  virtual retry::Retryer Retryer() const = 0;
  virtual const access::handles::SourceClient& LongTimeoutSrcClient() const = 0;
  virtual std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const = 0;
  // The migration's global state (replicators, start time), read under its guard.
  virtual state::metadata_gate::SyncedMetadata& SyncedMetaData() const = 0;
};

// One collection's partitioning, as logged.
struct collStats : logger::LogObject {
  std::string dbName;
  std::string collName;
  int64_t totalBytes = 0;
  int64_t totalDocs = 0;
  int64_t indexesCount = 0;
  int64_t partitions = 0;

  void MarshalLogObject(logger::Event& e) const override;
  // The record with its type and field names, for the trace line.
  std::string TypedString() const;
};

struct collStatsCollection : logger::LogArray {
  std::vector<collStats> list;
  void MarshalLogArray(logger::Array& a) const override;
};

// The partitions of every collection, grouped by collection; whether a collated collection may hold string-like
// _ids. A collection gone from the source (code 26) gets none.
struct InitializedPartitions {
  std::vector<copy::partitions::PartitionPtr> partitions;
  bool collatedCollectionWithPotentialStringIDExists = false;
};
std::pair<InitializedPartitions, labelederror::LabeledError> initializeAllPartitions(const PartitionInitRecord& k,
                                                                                     const opcontext::C& ctx);

// One placeholder partition per catalog entry (collections and views), never persisted.
std::vector<copy::partitions::PartitionPtr> initializeDummyPartitions(const PartitionInitRecord& k, const opcontext::C& ctx,
                                                                const prep::source_catalog::SpecsByDB& srcDBSpecs);

// The size of every placeholder partition.
inline constexpr int64_t kDummyPartitionTotalBytes = 419430400;

// How many of the largest collections the statistics line lists.
inline constexpr size_t kNumLargestCollections = 10;

}  // namespace kelvane::copy::partition_setup

#pragma once
// Partitioning of one source collection into _id ranges of about PartitionSizeInBytes each, read from the source
// as of the migration's start: the smallest and largest _id, a halfway _id from a small sample, and further _ids
// sampled in parallel from both ends of the _id index; consecutive bounds form the partitions, handed out to the
// instances in contiguous blocks. A capped collection is one partition from MinKey to MaxKey.
//
// Runs on the caller's task, with two sampling routines and a progress task while it samples.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/copy/partitions/partition.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/globalstate/uuid_entry.h"

namespace kelvane::copy::partitions {

inline constexpr double maxSampleRateFor42 = 0.04;
inline constexpr int64_t kFewestDocsForSampling = 101;

struct PartitionCollectionResult {
  std::vector<PartitionPtr> partitions;
  int64_t collSizeInBytes = 0;
  int64_t collDocCount = 0;
  int64_t collIndexCount = 0;
  bool collatedCollectionWithPotentialStringIDExists = false;
};

std::pair<PartitionCollectionResult, labelederror::LabeledError> PartitionCollection(
    const opcontext::C& ctx, const state::globalstate::UUIDEntry& uuidEntry, const primitive::Timestamp& startAt,
    const retry::Retryer& retryer, const access::handles::SourceClient& srcClient,
    const std::vector<state::globalstate::Replicator>& replicatorList);

// The sampling aggregation over one end of the _id index, both bounds excluded.
primitive::D GetSampleCmd(const opcontext::C& ctx, const access::handles::SourceClient& srcClient, const std::string& collName,
                          const state::globalstate::UUIDEntry& uuidEntry, const std::optional<primitive::D>& readConcernDoc,
                          int indexScanOrder, double sampleRate, int64_t collDocCount, const RawValue& minIDBound,
                          const RawValue& maxIDBound);

// The middle bounds in ascending order (empty when the collection was dropped meanwhile).
std::pair<std::vector<RawValue>, labelederror::LabeledError> getMidIDBounds(
    const opcontext::C& ctx, const primitive::Timestamp& startAt, const retry::Retryer& retryer,
    const access::handles::SourceDatabase& srcDB, const state::globalstate::UUIDEntry& uuidEntry, double sampleRate,
    int64_t collDocCount, int64_t numPartitions, const RawValue& minIDBound, const RawValue& maxIDBound);

// How the two ends' samples are joined: at most one head value dropped, the halfway value added when short.
std::vector<RawValue> trimMidIDBounds(std::vector<RawValue> head, std::vector<RawValue> tail, const RawValue& halfway,
                                      int64_t numPartitions);

}  // namespace kelvane::copy::partitions

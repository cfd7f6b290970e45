#pragma once
// Small operations of the coordinator that several callers share: the start request's sharding section checked
// and turned into the global state's sharding data, the user databases a sharded destination names in its
// config database, and estimates of the source's size and of a cluster's write activity.
//
// The parsing is pure; the rest runs on the caller's task.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/prep/record/record.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::prep::estimates {

// The start request's shard key: single-entry objects mapping a field to 1 or "hashed", in key order. Failures
// are sharding-option parsing errors.
std::pair<quarn::bson::primitive::D, labelederror::LabeledError> ValidateAndParseShardKey(
    const std::optional<std::vector<quarn::bson::primitive::D>>& key);

// One sharding entry of the start request as the validation reads it.
struct ShardingEntryFields {
  std::string Database;
  std::string Collection;
  std::vector<quarn::bson::primitive::D> Key;
};
struct ShardingRequestFields {
  std::vector<ShardingEntryFields> ShardingEntries;
  bool IgnoreUnusedShardingEntries = false;
  bool CreateSupportingIndexes = false;
};

std::pair<state::globalstate::ShardingData, labelederror::LabeledError> ValidateAndParseSharding(
    const ShardingRequestFields& request);

// The start request's section in the form above: its entries are records with Database, Collection and
// ShardCollection.Key.
template <typename Request>
std::pair<state::globalstate::ShardingData, labelederror::LabeledError> ValidateAndParseSharding(const Request& request) {
  ShardingRequestFields fields;
  if (request.ShardingEntries) {
    for (const auto& e : *request.ShardingEntries) {
      fields.ShardingEntries.push_back({e.Database, e.Collection, e.ShardCollection.Key});
    }
  }
  fields.IgnoreUnusedShardingEntries = request.IgnoreUnusedShardingEntries;
  fields.CreateSupportingIndexes = request.CreateSupportingIndexes;
  return ValidateAndParseSharding(fields);
}

// The _id of every config.databases document but the system and metadata databases, in cursor order.
std::pair<std::vector<std::string>, labelederror::LabeledError> GetDatabaseNamesFromConfigDatabaseCollection(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer);

// The summed size of the collections the namespace filter covers at the cluster time, and their number.
struct SrcEstimate {
  int64_t TotalBytes = 0;
  int64_t NumCollections = 0;
};
std::pair<SrcEstimate, labelederror::LabeledError> GetSrcEstimatedTotalBytesAndNumCollections(
    const record::KelvaneRecord& k, const opcontext::C& ctx,
    const std::optional<quarn::bson::primitive::Timestamp>& clusterTime);

// insert + update + delete of serverStatus's operation counters.
std::pair<int64_t, labelederror::LabeledError> GetNumWrites(const opcontext::C& ctx,
                                                            const access::handles::UnsafeClient& client,
                                                            const retry::Retryer& retryer);

}  // namespace kelvane::prep::estimates

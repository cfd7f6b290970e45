#pragma once
// Zones on a sharded destination: one per destination shard ("kelvane-internal-<migration name>-<shard id>"),
// holding exactly that shard, through which the presplit places key ranges on shards. Set up once before the
// initialization phase creates collections (ranges an interrupted attempt left tied are untied first), ranges
// tied and untied per presplit collection, and each shard removed from its zone at the end of the phase.
//
// Stateless functions over the caller's retry policy; run on the initialization task.
#include <string>
#include <utility>
#include <vector>

#include "kelvane/prep/record/record.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::prep::shard_setup {

// One range tied to a zone, as config.tags stores it.
struct ChunkWithNamespace {
  std::string Namespace;
  quarn::bson::primitive::D Min;
  quarn::bson::primitive::D Max;

  // "{<ns> <min> <max>}".
  std::string String() const;
};
QUARN_BSON_RECORD(ChunkWithNamespace, (Namespace, R"(bson:"ns")")(Min, R"(bson:"min")")(Max, R"(bson:"max")"));

// "kelvane-internal-" + the context's migration name + "-" + the shard id.
std::string ZoneName(const opcontext::C& ctx, const std::string& shardID);

struct ShardingSetUp {
  bool IsSharded = false;
  std::vector<std::string> ShardIDs;  // ascending; none for a replica set
};
std::pair<ShardingSetUp, labelederror::LabeledError> maybeSetUpSharding(const record::KelvaneRecord& k,
                                                                        const opcontext::C& ctx);

// The "_id"s of config.shards in ascending order.
std::pair<std::vector<std::string>, labelederror::LabeledError> GetShardIDs(const opcontext::C& ctx,
                                                                            const access::handles::UnsafeClient& client,
                                                                            const retry::Retryer& retryer);
labelederror::LabeledError DeleteExistingKelvaneRangeZoneAssociations(const opcontext::C& ctx,
                                                                      const access::handles::DestinationClient& dstClient,
                                                                      const retry::Retryer& retryer,
                                                                      const std::string& zoneName);
std::pair<std::vector<ChunkWithNamespace>, labelederror::LabeledError> FindRangeZoneAssociations(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer,
    const std::string& zoneName);
labelederror::LabeledError AddShardToZone(const opcontext::C& ctx, const std::string& shardName,
                                          const std::string& zoneName, const access::handles::DestinationDatabase& adminDB,
                                          const retry::Retryer& retryer);
labelederror::LabeledError RemoveShardFromZone(const opcontext::C& ctx, const std::string& shardName,
                                               const std::string& zoneName,
                                               const access::handles::DestinationClient& dstClient,
                                               const retry::Retryer& retryer);
// An empty zone name unties the range.
labelederror::LabeledError UpdateZoneKeyRange(const opcontext::C& ctx, const access::handles::DestinationDatabase& adminDB,
                                              const retry::Retryer& retryer, const std::string& ns,
                                              const std::string& zoneName, const quarn::bson::primitive::D& min,
                                              const quarn::bson::primitive::D& max);

}  // namespace kelvane::prep::shard_setup

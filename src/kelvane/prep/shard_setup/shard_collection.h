#pragma once
// Sharding of new destination collections: a collection whose source collection is sharded, or that the start
// request names with a shard key, is sharded on the destination; any other stays unsharded. Before
// shardCollection the key space is presplit: a sample of the source collection is cut by $bucketAuto into two
// ranges per destination shard, each tied through the sync's zones to one shard in turn, so that the chunks
// start spread over all shards; the ranges are untied afterwards.
//
// Runs on the initialization task, one collection after the other; reads the global state's sharding section
// under the synced metadata's read side.
#include <string>
#include <utility>
#include <vector>

#include "kelvane/prep/indexes/index_info.h"
#include "kelvane/prep/record/record.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::prep::shard_setup {

// One presplit range and the shard whose zone gets it.
struct Chunk {
  quarn::bson::primitive::D Min;
  quarn::bson::primitive::D Max;
  std::string Shard;
};

inline constexpr double kPresplitSampleRate = 0.04;
inline constexpr int kMaxSampledDocsPerShard = 200;
inline constexpr int kChunksPerShard = 2;

// True exactly when a dummy shard-key index was created and the key has a hashed field.
std::pair<bool, labelederror::LabeledError> MaybeShardCollectionOnDestination(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName, const quarnlib::uuid::UUID& srcUUID,
    const quarnlib::uuid::UUID& dstUUID, const access::handles::SourceDatabase& srcDB, const access::handles::DestinationDatabase& dstDB,
    const quarn::bson::primitive::Timestamp& changeStreamStartAtTs, const std::vector<std::string>& shardIDs,
    bool shouldReplicateUserIndexes, const std::vector<prep::indexes::IndexInfo>& indexes);

std::pair<std::vector<Chunk>, labelederror::LabeledError> Presplit(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::SourceDatabase& srcDB,
    const access::handles::DestinationDatabase& dstDB, const access::handles::DestinationDatabase& adminDB,
    const quarn::bson::primitive::Timestamp& changeStreamStartAtTs, const std::vector<std::string>& shardIDs,
    const std::string& collName, const quarnlib::uuid::UUID& srcCollUUID, const quarn::bson::primitive::D& shardKey,
    double sampleRate);

struct ChunksAndSample {
  int NumChunks = -1;
  int NumDocsToSample = -1;
};
// 2 chunks per destination shard; the smaller of 200 per shard and the sample rate of the source's count.
std::pair<ChunksAndSample, labelederror::LabeledError> GetNumChunksAndDocsToSample(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName, const quarnlib::uuid::UUID& srcUUID,
    const access::handles::SourceDatabase& srcDB, const quarn::bson::primitive::Timestamp& changeStreamStartAtTs,
    double sampleRate);

// The buckets $bucketAuto returned, in order; none when the collection is gone.
std::pair<std::vector<quarn::bson::primitive::D>, labelederror::LabeledError> SampleCollection(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& collName, const quarnlib::uuid::UUID& srcUUID,
    const access::handles::SourceDatabase& srcDB, const quarn::bson::primitive::Timestamp& changeStreamStartAtTs,
    const quarn::bson::primitive::D& shardKey, int numDocsToSample, int numBuckets);

// Chunks from $bucketAuto's buckets: the first lower bound MinKey, the last upper bound MaxKey (a single bucket
// keeps its sampled upper bound), shards assigned round robin.
std::pair<std::vector<Chunk>, labelederror::LabeledError> ChunksFromBuckets(
    const std::vector<quarn::bson::primitive::D>& buckets, const std::vector<std::string>& shardIDs);

}  // namespace kelvane::prep::shard_setup

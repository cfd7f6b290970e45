#pragma once
// A collection's storage statistics ($collStats with storageStats, majority reads), optionally not before a
// given cluster time and pinned to a collection UUID; summed over the shards of a sharded collection. A
// collection that has gone (or that the server cannot give storage statistics for) counts as dropped, not as a
// failure. Stateless; thread-safe.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "quarn-driver/bson/bsoncodec/record.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::collections {

struct StorageStatistics {
  int64_t Size = 0;
  int64_t Count = 0;
  int64_t Nindexes = 0;
};
// One result of the aggregation: one per shard of a sharded collection, one for a replica set.
struct CollStats {
  StorageStatistics StorageStats;
};
QUARN_BSON_RECORD(StorageStatistics,
                  (Size, R"(bson:"size")")(Count, R"(bson:"count")")(Nindexes, R"(bson:"nindexes")"));
QUARN_BSON_RECORD(CollStats, (StorageStats, R"(bson:"storageStats")"));

struct SizeDocumentAndIdxCount {
  int64_t size = 0;
  int64_t count = 0;
  int64_t indexCount = 0;
  bool dropped = false;
};

// Sizes and counts summed over the results; the index count is the last result's.
std::pair<SizeDocumentAndIdxCount, labelederror::LabeledError> GetSizeDocumentAndIdxCount(
    const opcontext::C& ctx, const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime,
    const retry::Retryer& retryer, const access::handles::UnsafeDatabase& db, const std::string& collName,
    const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID);

// Reads the decoded results of one successful attempt into the caller's list (replacing what it held).
using StatsReader = std::function<base::Status(const opcontext::C& ctx, quarn::Cursor& cursor)>;

// The statistics read by `read`; returns the collection's current name (empty when it was found dropped).
std::pair<std::string, labelederror::LabeledError> getCollectionStats(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeDatabase& db,
    const std::string& collName, const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID,
    const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime, const StatsReader& read);

template <typename T>
std::pair<std::string, labelederror::LabeledError> GetCollectionStats(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeDatabase& db,
    const std::string& collName, const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID,
    const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime, std::vector<T>* results) {
  return getCollectionStats(
      ctx, retryer, db, collName, collUUID, startTime,
      [results](const opcontext::C& c, quarn::Cursor& cur) { return cur.All(c.Context(), results); });
}

}  // namespace kelvane::access::collections

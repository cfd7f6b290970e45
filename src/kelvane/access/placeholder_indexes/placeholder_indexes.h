#pragma once
// The two kinds of index the sync leaves in destination collections until commit: the dummy shard-key index,
// which supports a shard key that none of the copied indexes supports, and, for sources older than 6.0, a
// simple-collation index on _id for collections with a collation. Created at initialization (or by a
// shardCollection event), removed at commit.
//
// Stateless functions; thread-safe.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/client.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::placeholder_indexes {

inline constexpr std::string_view DummyShardKeyIndexName = "_kelvane_dummy_shard_key_index";
inline constexpr std::string_view OlderVersionsDummyCollationIndexName = "_kelvane_older_versions_dummy_collation_index";
// The sync's reserved field; used only in these index keys.
inline constexpr std::string_view ReservedKeyField = "kelvane_key_reserved";

// One source index as the initialization decision sees it. Implemented by the index catalog's index
// information, which lives above this layer.
class ShardKeySupportCandidate {
 public:
  virtual ~ShardKeySupportCandidate() = default;
  virtual std::string Name() const = 0;
  // The index information as Extended JSON, for log lines and messages.
  virtual std::string ExtJSON() const = 0;
  // Whether this index supports the shard key on the destination.
  virtual std::pair<bool, labelederror::LabeledError> SupportsShardKey(const opcontext::C& ctx,
                                                                       const quarn::bson::primitive::D& shardKey,
                                                                       const access::handles::DestinationClient& client,
                                                                       const retry::Retryer& retryer) const = 0;
};

// The key of the newer dummy shard-key index: the shard key's fields, then _id: 1 unless the key has an _id
// field, then kelvane_key_reserved: 1.
quarn::bson::primitive::D NewerDummyShardKey(const quarn::bson::primitive::D& shardKey);

// The older form (the shard key itself) when the context's global flags ask for it, the newer form otherwise.
labelederror::LabeledError CreateDummyShardIndex(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                 const access::handles::DestinationClient& client, const std::string& dbName,
                                                 const std::string& collName, const quarnlib::uuid::UUID& collUUID,
                                                 const quarn::bson::primitive::D& shardKey);
labelederror::LabeledError CreateDummyShardIndexForNewerVersions(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    const std::string& dbName, const std::string& collName,
    const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID, const quarn::bson::primitive::D& shardKey);
labelederror::LabeledError CreateDummyCollationIndexForOlderSourceVersions(const opcontext::C& ctx,
                                                                           const retry::Retryer& retryer,
                                                                           const access::handles::DestinationClient& client,
                                                                           const std::string& dbName,
                                                                           const std::string& collName,
                                                                           const quarnlib::uuid::UUID& collUUID);

// Drops the asked dummy indexes (shard-key first). A missing index is fine; any other failure is only a warning,
// so this reports nothing.
void RemoveDummyIndexes(const opcontext::C& ctx, const retry::Retryer& retryer,
                        const access::handles::DestinationClient& client, const std::string& dbName,
                        const std::string& collName, const quarnlib::uuid::UUID& collUUID, bool dropShardKeyIndex,
                        bool dropCollationIndex);

// Whether a sharded collection needs the dummy shard-key index at initialization: always when user indexes are
// not replicated, otherwise when none of the indexes supports the shard key (checked in order, stopping at the
// first that does). A missing shard key is an invariant failure.
std::pair<bool, labelederror::LabeledError> ShouldCreateDummyIndexForCollectionDuringInitialization(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& client,
    bool replicateUserIndexes, const std::vector<std::shared_ptr<const ShardKeySupportCandidate>>& indexes,
    const quarnlib::option::Option<quarn::bson::primitive::D>& shardKey, const std::string& dbName,
    const std::string& collName);

}  // namespace kelvane::access::placeholder_indexes

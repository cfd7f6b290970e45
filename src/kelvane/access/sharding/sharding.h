#pragma once
// The administration a sharded cluster needs and a replica set does not: both balancers must stay off for the
// whole migration, destination databases are enabled for sharding and collections sharded, routers are made to
// reload their routing tables after such changes, and, for sources older than 5.0, every source router refreshes
// its shard registry when a sync starts or resumes. Also the checker of the start request's sharding entries
// that matched no collection.
//
// The functions hold no state and are thread-safe; a SpecChecker is used by one task.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/client.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::sharding {

// One document of config.collections as read here.
struct ConfigCollectionsEntry {
  std::string ID;  // the namespace
  quarn::bson::primitive::D Key;
  bool Unique = false;
};
QUARN_BSON_RECORD(ConfigCollectionsEntry, (ID, R"(bson:"_id")")(Key, R"(bson:"key")")(Unique, R"(bson:"unique")"));

// Source first, then destination: a side that is sharded must have its balancer off ("off" exactly); a source
// failure is returned without checking the destination.
labelederror::LabeledError EnsureAllBalancersAreOffIfClustersAreSharded(const opcontext::C& ctx,
                                                                        const retry::Retryer& retryer,
                                                                        const access::handles::SourceClient& src,
                                                                        const access::handles::DestinationClient& dst);
// balancerStatus on the client: a mode other than "off" is a non-transient error naming the side.
labelederror::LabeledError EnsureBalancerIsOff(const opcontext::C& ctx, const retry::Retryer& retryer,
                                               const access::handles::UnsafeClient& client);

// {enableSharding: dbName[, primaryShard: id]} on admin.
labelederror::LabeledError EnableShardingWithPrimaryShard(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                          const std::string& dbName,
                                                          const access::handles::UnsafeClient& client,
                                                          const quarnlib::option::Option<std::string>& primaryShard);

// The config.collections entry of the collection with the UUID, read at majority (after startTime when given);
// none when there is none.
std::pair<quarnlib::option::Option<ConfigCollectionsEntry>, labelederror::LabeledError> GetConfigCollectionsEntry(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    const quarnlib::uuid::UUID& collUUID,
    const quarnlib::option::Option<quarn::bson::primitive::Timestamp>& startTime);

// Whether the collection with the UUID is sharded on a key other than _id alone (hashed or ranged), so that _id
// is unique only within each shard: a document written again with another shard-key value lands on another
// shard beside its first copy instead of meeting a duplicate key. False on a cluster that is not sharded.
std::pair<bool, labelederror::LabeledError> IDUniqueOnlyPerShard(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                                 const access::handles::UnsafeClient& client,
                                                                 const quarnlib::uuid::UUID& collUUID);

// Shards the collection (the null UUID for none), cleaning up the chunks of a shardCollection that failed with
// ManualInterventionRequired before the next attempt, then flushes every router's configuration.
labelederror::LabeledError ShardCollectionGeneric(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                  const access::handles::UnsafeClient& client, const std::string& dbName,
                                                  const std::string& collName, const quarnlib::uuid::UUID& collUUID,
                                                  const quarn::bson::primitive::D& shardKey, bool unique,
                                                  const quarn::bson::primitive::D& collation,
                                                  bool implicitlyCreateIndex);

// flushRouterConfig for the database on every host of the client's host list, one single-host client each.
// Failures are only logged: never returns an error.
labelederror::LabeledError RunFlushRouterConfig(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                const access::handles::UnsafeClient& client, const std::string& dbName);

// For a sharded source older than 5.0, makes every router refresh its shard registry; whether it did.
std::pair<bool, labelederror::LabeledError> MaybeRefreshAllSourceQuarnsInstances(const opcontext::C& ctx,
                                                                                 const retry::Retryer& retryer,
                                                                                 const access::handles::SourceClient& src);

// The sharding entries of a start request that matched no source collection.
class SpecChecker {
 public:
  // Remove deletes a collection; a database stays even when none of its collections is left.
  void Remove(const std::string& dbName, const std::string& collName);
  // "<db>.<coll>" for every entry still present; no particular order.
  std::vector<std::string> GetNamespaces() const;

 private:
  template <typename V>
  friend SpecChecker NewSpecChecker(const std::map<std::string, std::map<std::string, V>>& entries);
  std::map<std::string, std::set<std::string>> specs_;
};

// database → collection → entry, as the global state keeps the start request's sharding entries.
template <typename V>
SpecChecker NewSpecChecker(const std::map<std::string, std::map<std::string, V>>& entries) {
  SpecChecker c;
  for (const auto& [db, colls] : entries) {
    auto& set = c.specs_[db];
    for (const auto& [coll, entry] : colls) set.insert(coll);
  }
  return c;
}

}  // namespace kelvane::access::sharding

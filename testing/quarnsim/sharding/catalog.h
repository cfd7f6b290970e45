#pragma once
// The sharding metadata of a cluster behind routers: its shards, the databases and their primary shards, the
// sharded collections with their keys and chunks, zones and the balancer's state. Every router of a cluster
// shares one Catalog; it keeps the config database's documents (config.shards, config.databases,
// config.collections, config.chunks, config.tags, config.version, config.settings) in step with itself, in the
// config backend that answers reads of the config database. Thread-safe: one mutex guards the metadata.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/result.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/server/logical_clock.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::sharding {

using Sequences = std::vector<std::pair<std::string, std::vector<base::ByteView>>>;

// One shard: a replica set of this process, reached in-process through its primary.
struct Shard {
  std::string name;
  // The set's name and members: "setName/h1:p1,h2:p2".
  std::function<std::string()> connectionString;
  // Runs a command on the set's current primary (the full reply document).
  std::function<base::Buffer(std::string_view db, base::ByteView command, const Sequences& sequences)> run;
  // The set's data and log (for its change stream).
  std::shared_ptr<commands::Backend> backend;
};

struct Chunk {
  storage::Value min;  // one field per key field, MinKey/MaxKey at the ends
  storage::Value max;
  std::string shard;
  std::array<uint8_t, 12> id{};
  uint32_t major = 1;
  uint32_t minor = 0;
  server::Timestamp since{};
};

struct ShardedCollection {
  std::string db;
  std::string coll;
  storage::Value key;  // {field: 1 | "hashed", ...}
  bool unique = false;
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 12> epoch{};
  server::Timestamp timestamp{};
  std::vector<Chunk> chunks;  // ordered by min, covering MinKey to MaxKey

  std::string ns() const { return db + "." + coll; }
  // The key values the document routes by (a hashed field's hash; a missing field is null), in key order.
  storage::Value RoutingKey(const storage::Value& doc) const;
  // The routing key when the filter pins every key field by equality, else none (the query goes to every shard).
  std::optional<storage::Value> KeyOfFilter(const storage::Value& filter) const;
  const Chunk& ChunkFor(const storage::Value& routingKey) const;
  // The shards holding chunks, in the cluster's shard order given.
  std::vector<std::string> Shards(const std::vector<std::string>& order) const;
};

struct Zone {
  std::string ns;
  storage::Value min;
  storage::Value max;
  std::string tag;
};

struct BalancerState {
  std::string mode = "full";
  bool inBalancerRound = false;
  int64_t numBalancerRounds = 0;
};

class Catalog {
 public:
  // `config` holds the config database; `clock` times the metadata (shared with the shards).
  Catalog(std::shared_ptr<commands::Backend> config, std::shared_ptr<server::LogicalClock> clock);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  commands::Backend& config() { return *config_; }
  server::LogicalClock& clock() { return *clock_; }
  const std::array<uint8_t, 12>& clusterId() const { return clusterId_; }

  void AddShard(Shard shard) EXCLUDES(mu_);
  // A replica set that addShard may add later (the cluster knows only sets of this process).
  void AddCandidate(Shard shard) EXCLUDES(mu_);
  // addShard: the candidate whose set name and a host match "setName/host:port[,...]" becomes a shard, named
  // `name` or after its set. Returns the shard's name. A set already added under that name answers the same.
  base::Result<std::string> AddShardByHost(std::string_view connection, std::optional<std::string> name)
      EXCLUDES(mu_);
  std::vector<Shard> Shards() const EXCLUDES(mu_);
  std::optional<Shard> FindShard(std::string_view name) const EXCLUDES(mu_);
  std::vector<std::string> ShardNames() const EXCLUDES(mu_);

  // The primary shard of a database; a database the catalog does not know yet gets one (the shard holding
  // fewest databases, the first on a tie) when `create`.
  base::Result<std::string> PrimaryShard(std::string_view db, bool create) EXCLUDES(mu_);
  // enableSharding: records the database (with that primary shard when given and the database is new).
  base::Status EnableSharding(std::string_view db, std::optional<std::string> primary) EXCLUDES(mu_);
  void DropDatabase(std::string_view db) EXCLUDES(mu_);

  std::optional<ShardedCollection> Find(std::string_view db, std::string_view coll) const EXCLUDES(mu_);
  // Records a newly sharded collection (and its chunks) unless one of that name is already there.
  void AddCollection(ShardedCollection c) EXCLUDES(mu_);
  void DropCollection(std::string_view db, std::string_view coll) EXCLUDES(mu_);
  // Splits the chunk holding `middle` (a routing key) there; fails when it is a chunk's boundary already.
  base::Status Split(std::string_view db, std::string_view coll, const storage::Value& middle) EXCLUDES(mu_);
  // Moves the chunk holding `routingKey` to `to`; returns the chunk as it was.
  base::Result<Chunk> MoveChunk(std::string_view db, std::string_view coll, const storage::Value& routingKey,
                                const std::string& to) EXCLUDES(mu_);

  BalancerState Balancer() const EXCLUDES(mu_);
  void SetBalancerMode(std::string mode) EXCLUDES(mu_);

  base::Status AddShardToZone(std::string_view shard, std::string_view zone) EXCLUDES(mu_);
  base::Status RemoveShardFromZone(std::string_view shard, std::string_view zone) EXCLUDES(mu_);
  // The ranges tied to zones for a namespace, in key order, each with the first shard (in shard order) holding
  // its zone; empty when no shard holds it.
  std::vector<std::pair<Zone, std::string>> ZoneRanges(std::string_view ns) const EXCLUDES(mu_);
  // Ties the range to a zone, or unties it (`zone` none).
  base::Status UpdateZoneKeyRange(std::string_view ns, const storage::Value& min, const storage::Value& max,
                                  std::optional<std::string> zone) EXCLUDES(mu_);

 private:
  void writeShard(const Shard& s) REQUIRES(mu_);
  void writeDatabase(const std::string& db) REQUIRES(mu_);
  void writeCollection(const ShardedCollection& c) REQUIRES(mu_);
  void writeSettings() REQUIRES(mu_);

  std::shared_ptr<commands::Backend> config_;
  std::shared_ptr<server::LogicalClock> clock_;
  const std::array<uint8_t, 12> clusterId_;
  mutable base::Mutex mu_;
  std::vector<Shard> shards_ GUARDED_BY(mu_);
  std::vector<Shard> candidates_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>, std::less<>> shardZones_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> databases_ GUARDED_BY(mu_);  // name → primary shard
  std::map<std::string, std::array<uint8_t, 16>, std::less<>> databaseUuids_ GUARDED_BY(mu_);
  std::map<std::string, ShardedCollection, std::less<>> collections_ GUARDED_BY(mu_);  // by namespace
  std::vector<Zone> zones_ GUARDED_BY(mu_);
  BalancerState balancer_ GUARDED_BY(mu_);
};

// Parses a shard key document: each value 1 or "hashed" (at most one hashed field). BadValue (2) otherwise.
base::Status CheckShardKey(const storage::Value& key);
// The name of the hashed field, or empty.
std::string HashedField(const storage::Value& key);

}  // namespace quarnsim::sharding

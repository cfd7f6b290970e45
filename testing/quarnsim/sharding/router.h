#pragma once
// The commands of a router: the sharding administration (listShards, getShardMap, enableSharding,
// shardCollection, split, moveChunk, the balancer and zone commands, flushRouterConfig) and the data commands,
// routed to the shards by shard key: to the one shard a key names (targeted) or to every shard holding the
// collection (broadcast), whose answers the router merges. Unsharded collections live on their database's
// primary shard. Commands on the config database, and the server's own commands, run against the config
// backend. Thread-safe: the handlers share the catalog, which guards itself, and the router's own small state.
#include <memory>

#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/sharding/catalog.h"

namespace quarnsim::sharding {

// Registers the router's commands in place of the data commands of the same names.
void RegisterRouterCommands(server::CommandTable& table, std::shared_ptr<Catalog> catalog);

}  // namespace quarnsim::sharding

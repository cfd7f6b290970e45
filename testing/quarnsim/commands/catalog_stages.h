#pragma once
// The stages that read the catalog instead of a collection's documents, each valid only first in a pipeline:
// $listCatalog (the catalog entries of one collection, or of every collection with {aggregate: 1} on admin) and
// $collStats (one collection's storage statistics and count) and $indexStats (one entry per index of a
// collection). Thread-safe through the Backend.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/commands/commands.h"

namespace quarnsim::commands {

// The type listings give a collection: "timeseries" for one created with the timeseries option (kept as a
// plain collection here, without buckets), else "collection".
std::string CollectionType(const storage::Collection& c);

// {db, name, type, md: {ns, options: {uuid, <creation options>}, indexes: [{spec, ready}]}} for
// db.coll, or for every collection in catalog order when `coll` is none. A missing collection lists nothing.
base::Result<std::vector<storage::Value>> ListCatalog(Backend& b, const std::string& db,
                                                      const std::optional<std::string>& coll,
                                                      const storage::Value& stageArg,
                                                      const std::optional<storage::Uuid>& uuid);

// One document {ns, host, localTime, storageStats?, count?} for db.coll; NamespaceNotFound (26) when it is
// missing.
base::Result<std::vector<storage::Value>> CollStats(Backend& b, server::CommandContext& ctx, const std::string& db,
                                                    const std::string& coll, const storage::Value& stageArg,
                                                    const std::optional<storage::Uuid>& uuid);

// {name, key, host, accesses {ops, since}, spec} per index of db.coll, in index order; none for a missing
// collection. Indexes are built at once here, so no entry carries "building" (nor "shard": a replica set).
base::Result<std::vector<storage::Value>> IndexStats(Backend& b, server::CommandContext& ctx, const std::string& db,
                                                     const std::string& coll, const storage::Value& stageArg,
                                                     const std::optional<storage::Uuid>& uuid);

}  // namespace quarnsim::commands

#pragma once
// Views: catalog entries whose options hold `viewOn` (the collection or view they read) and `pipeline`. A view
// has no UUID, no documents and no indexes of its own; a read of it runs its pipeline over what it is on
// (views on views resolve down to a collection), and every write to it is refused. Call inside an engine
// Read()/Write() callback. Thread-safe as the engine is.
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

bool IsView(const storage::Collection& c);

// CommandNotSupportedOnView (166) when db.coll is a view.
base::Status CheckNotView(const storage::Catalog& cat, std::string_view db, std::string_view coll);

// The documents a read of db.coll sees when it is a view: its source's, in natural order, through every
// pipeline of the chain; nothing when db.coll is no view. A chain deeper than 20 views or a cycle → 149.
base::Result<std::optional<std::vector<storage::Value>>> ViewDocuments(const storage::Catalog& cat, std::string_view db,
                                                                       std::string_view coll);

// A find over a view's documents: those the filter matches, sorted (stably), `skip` dropped, cut to `limit`
// (0: no limit).
std::vector<storage::Value> SelectFromView(std::vector<storage::Value> docs, const query::Filter& filter,
                                           const query::Sort& sort, int64_t skip, int64_t limit);

}  // namespace quarnsim::commands

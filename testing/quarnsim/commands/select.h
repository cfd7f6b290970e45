#pragma once
// Finding the documents a filter selects in one collection: natural order, or the `_id` index when the
// filter pins `_id` by equality. Call inside an engine Read()/Write() callback. Thread-safe as the engine is.
#include <cstdint>
#include <utility>
#include <vector>

#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

struct Match {
  int64_t rid = 0;
  storage::OwnedDocument stored;
  storage::Value doc;  // decoded from `stored` (left empty when the caller needs no tree)
};

// Every match in natural order; stops after `limit` matches when limit > 0. Without `needTree`, documents
// that the filter does not need to look at are not decoded.
std::vector<Match> MatchRecords(const storage::Collection& c, const query::Filter& filter, size_t limit = 0,
                                bool needTree = true);

// Matches sorted by `sort` (stable, so ties keep natural order), then `skip` dropped and cut to `limit`
// (0: no limit). The matches carry their trees only when `needTree`.
std::vector<Match> Select(const storage::Collection& c, const query::Filter& filter, const query::Sort& sort,
                          int64_t skip, int64_t limit, bool needTree = true);

}  // namespace quarnsim::commands

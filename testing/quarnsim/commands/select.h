#pragma once
// Finding the documents a filter selects in one collection: natural order, or the `_id` index when the
// filter pins `_id` by equality, by a list of values or by a range (every candidate is still matched against the
// whole filter). Call inside an engine Read()/Write() callback. Thread-safe as the engine is.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/shape.h"
#include "testing/quarnsim/storage/engine.h"

namespace quarnsim::commands {

struct Match {
  int64_t rid = 0;
  storage::OwnedDocument stored;
  storage::Value doc;  // decoded from `stored` (left empty when the caller needs no tree)
};

// Whether the collection keeps its documents in _id order (a clustered collection) rather than insertion order.
bool Clustered(const storage::Collection& c);

// Calls f(rid, document) for each record in natural order (backwards for direction -1) until f returns false.
template <typename F>
void ForEachRecord(const storage::Collection& c, int direction, F f) {
  auto walk = [&](auto begin, auto end, auto doc) {
    for (auto it = begin; it != end; ++it) {
      if (!f(it->second, doc(it))) return;
    }
  };
  if (Clustered(c)) {
    const auto& byId = c.indexes.front().entries;
    auto doc = [&](auto it) -> const storage::OwnedDocument& { return c.records.at(it->second); };
    if (direction < 0) {
      walk(byId.rbegin(), byId.rend(), doc);
    } else {
      walk(byId.begin(), byId.end(), doc);
    }
    return;
  }
  auto doc = [](auto it) -> const storage::OwnedDocument& { return it->second; };
  auto walkRecords = [&](auto begin, auto end) {
    for (auto it = begin; it != end; ++it) {
      if (!f(it->first, doc(it))) return;
    }
  };
  if (direction < 0) {
    walkRecords(c.records.rbegin(), c.records.rend());
  } else {
    walkRecords(c.records.begin(), c.records.end());
  }
}

// The listIndexes entry ({key, name, collation?, ...}) of the index a hint names (by name or by key pattern);
// none for {$natural: ...} or when the collection does not exist, where no index is read. A hidden index, or none of
// that name or key, is BadValue.
base::Result<std::optional<storage::Value>> HintedIndexKey(const storage::Collection* c, const storage::Value& hint);

// The record ids of the documents whose _id lies within `range` (every document when none), in ascending _id
// order, read from the _id index.
std::vector<int64_t> RecordsById(const storage::Collection& c, const std::optional<query::IdRange>& range);

// The record ids of the documents whose _id equals one of `ids`, each once, in ascending _id order, looked up in
// the _id index.
std::vector<int64_t> RecordsByIds(const storage::Collection& c, const std::vector<storage::Value>& ids);

// Every match in natural order (backwards for direction -1); stops after `limit` matches when limit > 0.
// Without `needTree`, documents that the filter does not need to look at are not decoded.
std::vector<Match> MatchRecords(const storage::Collection& c, const query::Filter& filter, size_t limit = 0,
                                bool needTree = true, int direction = 1);

// Matches sorted by `sort` (stable, so ties keep natural order), then `skip` dropped and cut to `limit`
// (0: no limit). The matches carry their trees only when `needTree`. A sort on _id alone reads the _id index
// in order, and only as far as skip + limit matches.
std::vector<Match> Select(const storage::Collection& c, const query::Filter& filter, const query::Sort& sort,
                          int64_t skip, int64_t limit, bool needTree = true);

// Select under the case-insensitive collation (storage/collation.h): `foldedFilter`, parsed from the filter's
// collation keys, is matched against each document's collation key, and the sort compares those keys.
std::vector<Match> SelectFolded(const storage::Collection& c, const query::Filter& foldedFilter,
                                const query::Sort& sort, int64_t skip, int64_t limit);

}  // namespace quarnsim::commands

/*
 * Turns a parsed filter into the matching records of one collection, reading as little of it as
 * the filter allows. Candidate record ids come from an _id lookup, a walk of the _id index or a
 * full scan, and each candidate is then tested against the whole filter. MatchRecords yields
 * natural order; Select adds sort, skip and limit on top, while SelectFolded does the same over
 * collation keys and scans every record. The id lookups rely on the collection's first index being
 * the one on _id.
 */
#include "testing/quarnsim/commands/select.h"

#include <algorithm>

#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/storage/collation.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

base::Result<std::optional<storage::Value>> HintedIndexKey(const storage::Collection* c, const storage::Value& hint) {
  // Tested before the collection, and on the first field alone, so {$natural: -1} is accepted
  // whether or not the collection exists.
  if (hint.isDoc() && !hint.fields.empty() && hint.fields.front().name == "$natural") {
    return std::optional<storage::Value>();
  }
  if (c == nullptr) return std::optional<storage::Value>();
  for (const storage::Index& ix : c->indexes) {
    // A string hint is compared with index names, anything else with key patterns.
    bool same = hint.type == storage::Type::kString ? ix.spec.name == hint.s : storage::Equal(ix.spec.key, hint);
    const storage::Value* hidden = ix.spec.entry.get("hidden");
    // Only a boolean true hides an index; hidden: 1 does not. The loop goes on past a hidden
    // match, so a later visible index with the same key can still answer.
    if (same && !(hidden != nullptr && hidden->type == storage::Type::kBool && hidden->b)) {
      return std::optional<storage::Value>(ix.spec.entry);
    }
  }
  return storage::Fail(server::code::kBadValue, "hint provided does not correspond to an existing index");
}

bool Clustered(const storage::Collection& c) { return c.options.get("clusteredIndex") != nullptr; }

namespace {

// The _id equality through which the filter is answered from the index alone, if any.
const storage::Field* idEquality(const query::Filter& filter) {
  // Array and regex values are passed over, leaving such filters to the range, list or scan paths
  // of the callers.
  for (const storage::Field& eq : filter.equalities()) {
    if (eq.name == "_id" && !eq.value.isArray() && eq.value.type != storage::Type::kRegex) return &eq;
  }
  return nullptr;
}

// A tree decoded only to match the filter is freed at once, not held with its match: a read of many documents
// would otherwise keep every one of them decoded until it ends.
storage::Value keptTree(storage::Value doc, bool needTree) { return needTree ? std::move(doc) : storage::Value(); }

// Appends the matches among `rids`, in that order, until `limit` matches (0: all).
void matchAmong(const storage::Collection& c, const query::Filter& filter, const std::vector<int64_t>& rids,
                size_t limit, bool needTree, std::vector<Match>& out) {
  // When the filter matches everything and no tree is wanted, the empty value stands in for the
  // document and decoding is skipped.
  bool decode = needTree || !filter.matchesAll();
  for (int64_t rid : rids) {
    if (limit > 0 && out.size() >= limit) return;
    const storage::OwnedDocument& d = c.records.at(rid);
    storage::Value doc = decode ? storage::Tree(d) : storage::Value();
    if (filter.Matches(doc)) out.push_back(Match{rid, d, keptTree(std::move(doc), needTree)});
  }
}

}  // namespace

std::vector<int64_t> RecordsById(const storage::Collection& c, const std::optional<query::IdRange>& range) {
  const storage::IndexEntries& ids = c.indexes.front().entries;
  // Both ends are taken as inclusive: with _ids 1, 3, 5, 7 and the range 3 to 5, records 3 and 5
  // are returned. A strict bound is therefore left to the filter match that follows.
  auto it = range && range->lower ? ids.lower_bound(storage::IdKey(*range->lower)) : ids.begin();
  std::optional<storage::IndexKey> upper;
  if (range && range->upper) upper = storage::IdKey(*range->upper);
  std::vector<int64_t> rids;
  for (; it != ids.end(); ++it) {
    if (upper && storage::CompareKeys(it->first, *upper) > 0) break;
    rids.push_back(it->second);
  }
  return rids;
}

std::vector<int64_t> RecordsByIds(const storage::Collection& c, const std::vector<storage::Value>& ids) {
  const storage::IndexEntries& index = c.indexes.front().entries;
  // Pointers to index entries are collected first, so that sorting and removing duplicates need no
  // copies of the keys. For ids 3, 1, 1.0 the list is 3, 1, 1, then 1, 1, 3 once sorted, then 1,
  // 3.
  std::vector<const storage::IndexEntryTraits::Item*> found;
  for (const storage::Value& id : ids) {
    auto [lo, hi] = index.equal_range(storage::IdKey(id));
    for (auto it = lo; it != hi; ++it) found.push_back(&*it);
  }
  // Values equal in the canonical order (1 and 1.0) find the same entry.
  std::sort(found.begin(), found.end(), [](const auto* a, const auto* b) { return storage::IndexEntryTraits::Less(*a, *b); });
  // Compares addresses, which is enough because equal ids lead to the same entry and the sort has
  // put repeats side by side.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<int64_t> rids;
  rids.reserve(found.size());
  for (const auto* e : found) rids.push_back(e->second);
  return rids;
}

std::vector<Match> MatchRecords(const storage::Collection& c, const query::Filter& filter, size_t limit, bool needTree,
                                int direction) {
  std::vector<Match> out;
  if (const storage::Field* eq = idEquality(filter)) {
    // Equality on _id: at most one document, found through the index.
    int64_t rid = c.findById(eq->value);
    // Record id 0 means that no document has this _id.
    if (rid != 0) {
      const storage::OwnedDocument& d = c.records.at(rid);
      storage::Value doc = storage::Tree(d);
      if (filter.Matches(doc)) out.push_back(Match{rid, d, std::move(doc)});
    }
    return out;
  }
  if (filter.idIn() || filter.idRange()) {
    // Only the documents with a listed _id, or in the _id range, are looked at, in natural order as a full scan
    // would give them.
    std::vector<int64_t> rids = filter.idIn() ? RecordsByIds(c, *filter.idIn()) : RecordsById(c, filter.idRange());
    // Ids arrive in _id order, which is natural order only for a clustered collection; otherwise
    // natural order is that of the record ids.
    if (!Clustered(c)) std::sort(rids.begin(), rids.end());
    // Must precede the matching, since the limit keeps the first matches it meets.
    if (direction < 0) std::reverse(rids.begin(), rids.end());
    matchAmong(c, filter, rids, limit, needTree, out);
    return out;
  }
  bool decode = needTree || !filter.matchesAll();
  ForEachRecord(c, direction, [&](int64_t rid, const storage::OwnedDocument& d) {
    storage::Value doc = decode ? storage::Tree(d) : storage::Value();
    if (!filter.Matches(doc)) return true;
    out.push_back(Match{rid, d, keptTree(std::move(doc), needTree)});
    // Returning false ends the walk, here as soon as the match that fills the limit is stored.
    return !(limit > 0 && out.size() >= limit);
  });
  return out;
}

std::vector<Match> Select(const storage::Collection& c, const query::Filter& filter, const query::Sort& sort,
                          int64_t skip, int64_t limit, bool needTree) {
  // The number of matches after which reading may stop, 0 meaning read all. Skip 20 with limit 10
  // needs 30. It is set only when matches arrive in their final order, as any other sort must see
  // every match first; a sum that overflows also leaves it 0.
  size_t need = 0;
  int64_t sum = 0;
  // With an _id equality there is at most one match, so the direct lookup in MatchRecords is used
  // instead of an index walk.
  const bool byId = sort.idOnly() != 0 && idEquality(filter) == nullptr;
  if ((sort.empty() || byId) && limit > 0 && !__builtin_add_overflow(skip, limit, &sum)) {
    need = static_cast<size_t>(sum);
  }
  std::vector<Match> all;
  if (byId) {
    // _id is unique, so the index order is the sorted order.
    std::vector<int64_t> rids = filter.idIn() ? RecordsByIds(c, *filter.idIn()) : RecordsById(c, filter.idRange());
    if (sort.idOnly() < 0) std::reverse(rids.begin(), rids.end());
    matchAmong(c, filter, rids, need, needTree, all);
  } else {
    // Sorting reads the decoded documents, so a sort forces trees even if the caller asked for
    // none.
    all = MatchRecords(c, filter, need, needTree || !sort.empty(), sort.natural());
  }
  if (!sort.empty() && !byId) {
    std::stable_sort(all.begin(), all.end(), [&](const Match& a, const Match& b) { return sort.Less(a.doc, b.doc); });
  }
  // Clamped to the size, so a skip past the end leaves an empty result.
  if (skip > 0) all.erase(all.begin(), all.begin() + std::min<size_t>(all.size(), static_cast<size_t>(skip)));
  if (limit > 0 && all.size() > static_cast<size_t>(limit)) all.resize(static_cast<size_t>(limit));
  return all;
}

std::vector<Match> SelectFolded(const storage::Collection& c, const query::Filter& foldedFilter,
                                const query::Sort& sort, int64_t skip, int64_t limit) {
  std::vector<std::pair<storage::Value, Match>> hits;
  // The callback never stops the walk: skip and limit apply after the sort, so all hits are
  // gathered first.
  ForEachRecord(c, sort.natural(), [&](int64_t rid, const storage::OwnedDocument& d) {
    storage::Value tree = storage::Tree(d);
    storage::Value key = storage::CollationKey(tree);
    // The key is kept beside the match for the sort below, while the match itself carries the
    // unfolded document.
    if (foldedFilter.Matches(key)) hits.push_back({std::move(key), Match{rid, d, std::move(tree)}});
    return true;
  });
  if (!sort.empty()) {
    std::stable_sort(hits.begin(), hits.end(),
                     [&](const auto& a, const auto& b) { return sort.Less(a.first, b.first); });
  }
  std::vector<Match> out;
  // A negative skip counts as 0. With ten hits, skip 2 and limit 3, hits 2, 3 and 4 are moved out.
  for (size_t k = static_cast<size_t>(std::max<int64_t>(skip, 0)); k < hits.size(); ++k) {
    if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
    out.push_back(std::move(hits[k].second));
  }
  return out;
}

}  // namespace quarnsim::commands

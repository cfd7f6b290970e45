#include "testing/quarnsim/commands/select.h"

#include <algorithm>

namespace quarnsim::commands {

std::vector<Match> MatchRecords(const storage::Collection& c, const query::Filter& filter, size_t limit,
                                bool needTree) {
  std::vector<Match> out;
  for (const storage::Field& eq : filter.equalities()) {
    if (eq.name != "_id" || eq.value.isArray() || eq.value.type == storage::Type::kRegex) continue;
    // Equality on _id: at most one document, found through the index.
    int64_t rid = c.findById(eq.value);
    if (rid != 0) {
      const storage::OwnedDocument& d = c.records.at(rid);
      storage::Value doc = storage::Tree(d);
      if (filter.Matches(doc)) out.push_back(Match{rid, d, std::move(doc)});
    }
    return out;
  }
  bool decode = needTree || !filter.matchesAll();
  for (const auto& [rid, d] : c.records) {
    storage::Value doc = decode ? storage::Tree(d) : storage::Value();
    if (!filter.Matches(doc)) continue;
    out.push_back(Match{rid, d, std::move(doc)});
    if (limit > 0 && out.size() >= limit) break;
  }
  return out;
}

std::vector<Match> Select(const storage::Collection& c, const query::Filter& filter, const query::Sort& sort,
                          int64_t skip, int64_t limit, bool needTree) {
  size_t need = 0;
  int64_t sum = 0;
  if (sort.empty() && limit > 0 && !__builtin_add_overflow(skip, limit, &sum)) need = static_cast<size_t>(sum);
  std::vector<Match> all = MatchRecords(c, filter, need, needTree || !sort.empty());
  if (!sort.empty()) {
    std::stable_sort(all.begin(), all.end(), [&](const Match& a, const Match& b) { return sort.Less(a.doc, b.doc); });
  }
  if (skip > 0) all.erase(all.begin(), all.begin() + std::min<size_t>(all.size(), static_cast<size_t>(skip)));
  if (limit > 0 && all.size() > static_cast<size_t>(limit)) all.resize(static_cast<size_t>(limit));
  return all;
}

}  // namespace quarnsim::commands

/*
 * Computes the documents of a view anew for each read. ViewDocuments follows the chain of views
 * down to a collection, loads its documents and runs the views' pipelines over them;
 * SelectFromView applies filter, sort, skip and limit to such a list in memory. CheckNotView gives
 * commands that cannot work on a view their error.
 */
#include "testing/quarnsim/commands/views.h"

#include <algorithm>
#include <string>

#include "testing/quarnsim/commands/select.h"
#include "testing/quarnsim/query/pipeline.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using storage::Value;

namespace {

constexpr int32_t kCommandNotSupportedOnView = 166;
constexpr int32_t kViewDepthLimitExceeded = 149;
constexpr size_t kMaxViewDepth = 20;

}  // namespace

bool IsView(const storage::Collection& c) { return c.options.get("viewOn") != nullptr; }

base::Status CheckNotView(const storage::Catalog& cat, std::string_view db, std::string_view coll) {
  const storage::Collection* c = cat.find(db, coll);
  if (c == nullptr || !IsView(*c)) return nullptr;
  return storage::Fail(kCommandNotSupportedOnView, "Namespace " + c->ns() + " is a view, not a collection");
}

base::Result<std::optional<std::vector<Value>>> ViewDocuments(const storage::Catalog& cat, std::string_view db,
                                                              std::string_view coll) {
  const storage::Collection* c = cat.find(db, coll);
  if (c == nullptr || !IsView(*c)) return std::optional<std::vector<Value>>();
  // The pipelines from the view down to its collection; they run from the collection up.
  std::vector<const Value*> pipelines;
  while (c != nullptr && IsView(*c)) {
    // Tested before the push, so 20 chained views pass and a 21st fails. This also ends the loop
    // when views refer to each other in a circle.
    if (pipelines.size() == kMaxViewDepth) {
      return storage::Fail(kViewDepthLimitExceeded, "View depth too deep or view cycle detected. Maximum depth is " +
                                                        std::to_string(kMaxViewDepth));
    }
    pipelines.push_back(c->options.get("pipeline"));
    const Value* on = c->options.get("viewOn");
    // A missing collection, or a viewOn that is no string, ends the chain with null; the pipelines
    // then start from no documents.
    c = on->type == storage::Type::kString ? cat.find(db, on->s) : nullptr;
  }
  std::vector<Value> docs;
  if (c != nullptr) {
    ForEachRecord(*c, 1, [&](int64_t, const storage::OwnedDocument& d) {
      docs.push_back(storage::Tree(d));
      return true;
    });
  }
  // For view a on view b on a collection the list is [a, b], and b's pipeline must run first
  // because a's works on its output.
  for (auto it = pipelines.rbegin(); it != pipelines.rend(); ++it) {
    if (*it == nullptr) continue;
    KL_ASSIGN_OR_RETURN(query::Pipeline p, query::Pipeline::Parse((*it)->elems, false));
    KL_ASSIGN_OR_RETURN(docs, p.Apply(std::move(docs)));
  }
  return std::optional<std::vector<Value>>(std::move(docs));
}

std::vector<Value> SelectFromView(std::vector<Value> docs, const query::Filter& filter, const query::Sort& sort,
                                  int64_t skip, int64_t limit) {
  std::erase_if(docs, [&](const Value& d) { return !filter.Matches(d); });
  if (!sort.empty()) {
    std::stable_sort(docs.begin(), docs.end(), [&](const Value& a, const Value& b) { return sort.Less(a, b); });
  }
  if (sort.natural() < 0) std::reverse(docs.begin(), docs.end());
  // Clamped to the list: of 5 documents, skip 3 leaves 2, skip 9 leaves none, and a negative skip
  // counts as 0.
  const size_t from = std::min(docs.size(), static_cast<size_t>(std::max<int64_t>(skip, 0)));
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(from));
  if (limit > 0 && docs.size() > static_cast<size_t>(limit)) docs.resize(static_cast<size_t>(limit));
  return docs;
}

}  // namespace quarnsim::commands

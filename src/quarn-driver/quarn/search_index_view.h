#pragma once
// SearchIndexView: lists, creates, updates and drops the full-text search indexes of one collection. It holds
// only the collection, so a view may be copied and used from any number of tasks at once.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/cursor.h"

namespace quarn {

// One search index to create.
struct SearchIndexModel {
  bson::primitive::Any Definition;                               // encoded as one document
  std::shared_ptr<const options::SearchIndexesOptions> Options;  // its "name" and "type"
};

class SearchIndexView {
 public:
  explicit SearchIndexView(Collection coll) : coll_(std::move(coll)) {}

  // The search indexes, or only the one that `which` names; through the collection's aggregation.
  base::Result<std::unique_ptr<Cursor>> List(const base::Context& ctx, const options::SearchIndexesOptions* which,
                                             const std::vector<options::ListSearchIndexesOptions>& opts = {}) const;
  base::Result<std::string> CreateOne(const base::Context& ctx, const SearchIndexModel& model,
                                      const std::vector<options::CreateSearchIndexesOptions>& opts = {}) const;
  // The names the server reports, in its order.
  base::Result<std::vector<std::string>> CreateMany(
      const base::Context& ctx, const std::vector<SearchIndexModel>& models,
      const std::vector<options::CreateSearchIndexesOptions>& opts = {}) const;
  // A collection that does not exist drops fine; "*" is refused.
  base::Status DropOne(const base::Context& ctx, const std::string& name,
                       const std::vector<options::DropSearchIndexOptions>& opts = {}) const;
  base::Status UpdateOne(const base::Context& ctx, const std::string& name, const bson::primitive::Any& definition,
                         const std::vector<options::UpdateSearchIndexOptions>& opts = {}) const;

 private:
  Collection coll_;
};

}  // namespace quarn

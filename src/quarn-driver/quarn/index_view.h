#pragma once
// IndexView: lists, creates and drops the indexes of one collection. It holds only the collection and takes
// the client, names, write concern, selectors, BSON options and registry from it at every call, so a view
// may be copied and used from any number of tasks at once.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/results.h"

namespace quarn {

// One index to create.
struct IndexModel {
  // The key pattern, encoded as one ordered document ({a: 1, b: -1}, {loc: "2dsphere"}); a map of more than
  // one key is refused, since its order is not the caller's.
  bson::primitive::Any Keys;
  // Read only: the name used is not written back.
  std::shared_ptr<const options::IndexOptions> Options;
};

class IndexView {
 public:
  explicit IndexView(Collection coll) : coll_(std::move(coll)) {}

  // The index documents; a collection that does not exist gives a cursor over nothing.
  base::Result<std::unique_ptr<Cursor>> List(const base::Context& ctx,
                                             const std::vector<options::ListIndexesOptions>& opts = {}) const;
  // Every index, with Namespace set to "db.coll".
  base::Result<std::vector<IndexSpecification>> ListSpecifications(
      const base::Context& ctx, const std::vector<options::ListIndexesOptions>& opts = {}) const;
  base::Result<std::string> CreateOne(const base::Context& ctx, const IndexModel& model,
                                      const std::vector<options::CreateIndexesOptions>& opts = {}) const;
  // The names in model order. Any model that cannot be encoded aborts the whole call before anything is sent.
  base::Result<std::vector<std::string>> CreateMany(const base::Context& ctx, const std::vector<IndexModel>& models,
                                                    const std::vector<options::CreateIndexesOptions>& opts = {}) const;
  // {"nIndexesWas": n}. "*" is refused: it would drop every index.
  base::Result<bson::Raw> DropOne(const base::Context& ctx, const std::string& name,
                                  const std::vector<options::DropIndexesOptions>& opts = {}) const;
  base::Result<bson::Raw> DropOneWithKey(const base::Context& ctx, const bson::primitive::Any& keys,
                                         const std::vector<options::DropIndexesOptions>& opts = {}) const;
  base::Result<bson::Raw> DropAll(const base::Context& ctx,
                                  const std::vector<options::DropIndexesOptions>& opts = {}) const;

 private:
  base::Result<bson::Raw> drop(const base::Context& ctx, driver::OwnedValue index,
                               const std::vector<options::DropIndexesOptions>& opts) const;

  Collection coll_;
};

// The option elements of an index document, in their fixed order, ready to follow "key".
base::Result<bsoncore::Buffer> createOptionsDoc(const options::IndexOptions& o, const bson::EncodeContext& ec);
// The options' name, else "<key>_<value>" per key joined with "_" (a_1_b_-1); a value that is neither a text
// nor an integer gives ErrInvalidIndexValue.
base::Result<std::string> getOrGenerateIndexName(bsoncore::Document keys, const options::IndexOptions* o);

}  // namespace quarn

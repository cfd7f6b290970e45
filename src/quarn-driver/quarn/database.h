#pragma once
// Database: a light handle on one database of a Client: the name plus the concerns, read preference, BSON
// options and registry its operations use, each the client's unless the handle's options set it. Runs the
// database-level operations and makes the collection handles.
//
// Immutable after construction: any number of tasks may use one handle at once.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/encodable.h"
#include "quarn-driver/quarn/results.h"
#include "quarn-driver/quarn/single_result.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace quarn {

class ChangeStream;
class Client;
class Collection;

namespace driver::operation {
class Create;
}  // namespace driver::operation

class Database {
 public:
  Database(std::shared_ptr<const quarn::Client> client, std::string name,
           const std::vector<options::DatabaseOptions>& opts);

  const std::shared_ptr<const quarn::Client>& Client() const { return client_; }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<const readconcern::ReadConcern>& ReadConcern() const { return readConcern_; }
  const std::shared_ptr<const readpref::ReadPref>& ReadPreference() const { return readPreference_; }
  const std::shared_ptr<const writeconcern::WriteConcern>& WriteConcern() const { return writeConcern_; }

  quarn::Collection Collection(std::string name, const std::vector<options::CollectionOptions>& opts = {}) const;

  base::Result<std::unique_ptr<Cursor>> Aggregate(const base::Context& ctx, Encodable pipeline,
                                                  const std::vector<options::AggregateOptions>& opts = {}) const;
  // Never fails by itself: every error travels in the result.
  SingleResult RunCommand(const base::Context& ctx, Encodable cmd,
                          const std::vector<options::RunCmdOptions>& opts = {}) const;
  base::Result<std::unique_ptr<Cursor>> RunCommandCursor(const base::Context& ctx, Encodable cmd,
                                                         const std::vector<options::RunCmdOptions>& opts = {}) const;
  // A database that does not exist drops fine.
  base::Status Drop(const base::Context& ctx) const;
  base::Result<std::unique_ptr<Cursor>> ListCollections(
      const base::Context& ctx, Encodable filter, const std::vector<options::ListCollectionsOptions>& opts = {}) const;
  base::Result<std::vector<std::string>> ListCollectionNames(
      const base::Context& ctx, Encodable filter, const std::vector<options::ListCollectionsOptions>& opts = {}) const;
  base::Result<std::vector<CollectionSpecification>> ListCollectionSpecifications(
      const base::Context& ctx, Encodable filter, const std::vector<options::ListCollectionsOptions>& opts = {}) const;
  base::Status CreateCollection(const base::Context& ctx, const std::string& name,
                                const std::vector<options::CreateCollectionOptions>& opts = {}) const;
  base::Status CreateView(const base::Context& ctx, const std::string& viewName, const std::string& viewOn,
                          Encodable pipeline, const std::vector<options::CreateViewOptions>& opts = {}) const;

  // A change stream over every collection of this database.
  base::Result<std::unique_ptr<ChangeStream>> Watch(const base::Context& ctx, Encodable pipeline,
                                                    const std::vector<options::ChangeStreamOptions>& opts = {}) const;

  const description::SelectorPtr& readSelector() const { return readSelector_; }
  const description::SelectorPtr& writeSelector() const { return writeSelector_; }
  const std::shared_ptr<const options::BSONOptions>& bsonOpts() const { return bsonOpts_; }
  const std::shared_ptr<const bson::Registry>& registry() const { return registry_; }

 private:
  struct runCommandPrep;
  base::Result<runCommandPrep> processRunCommand(const base::Context& ctx, Encodable cmd, bool cursor,
                                                 const std::vector<options::RunCmdOptions>& opts) const;
  base::Status executeCreate(const base::Context& ctx, driver::operation::Create& op) const;
  base::Result<driver::operation::Create> createCollectionOperation(const std::string& name,
                                                                    const options::CreateCollectionOptions& o) const;
  base::Status createEncryptedCollection(const base::Context& ctx, const std::string& name,
                                         const options::CreateCollectionOptions& o) const;

  std::shared_ptr<const quarn::Client> client_;
  std::string name_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  description::SelectorPtr readSelector_;
  description::SelectorPtr writeSelector_;
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
};

// The name of a state collection of an encrypted collection: the encrypted-fields document's
// "<suffix>Collection" text, else "enxcol_.<collection>.<suffix>".
base::Result<std::string> GetEncryptedStateCollectionName(bsoncore::Document efDoc, const std::string& dataCollection,
                                                          const std::string& suffix);

}  // namespace quarn

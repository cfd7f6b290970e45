/*
 * Declares the handle through which callers run operations on one named collection, and the record
 * that pairs a write's result with its error. In the reads, a call merges its options, encodes its
 * BSON input with the handle's options and registry, takes a session for the context and fills a
 * server operation from the private fields before running it. Find and FindOne meet in the private
 * find, which builds the command for both. The methods are const, so a call leaves no state in the
 * handle for a later call to depend on.
 */
#pragma once
// Collection: the handle on one collection of one database. It fixes the concerns, read preference, server
// selectors, BSON options and registry its operations use, and runs the collection's writes, reads,
// find-and-modify operations, drop and bulk writes.
//
// Immutable after construction: any number of tasks may use one handle at once; each call makes its own
// command, options and implicit session. The selectors and the aggregation body the handles share are in
// collection_internal.h.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/options/adminoptions.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/bulk_write.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/quarn/encodable.h"
#include "quarn-driver/quarn/results.h"
#include "quarn-driver/quarn/single_result.h"

namespace quarn {

// Watch returns this type through a unique_ptr, so a declaration is enough here. Code that
// destroys the returned pointer needs the full definition.
class ChangeStream;

namespace driver::operation {
// Appears below only as a reference parameter, which keeps the operation's header out of this one.
class FindAndModify;
}  // namespace driver::operation

// A write's result record and its error: some failures still come with a record (an unacknowledged write,
// the ids a failed InsertMany did insert), so both travel together.
template <typename R>
struct WriteOutcome {
  // Both members may be set at once. Check Err even when Result holds a value, and check that
  // Result holds one before reading it.
  std::optional<R> Result;
  base::Error Err;
};

// Indexes and SearchIndexes return these views by value. Declaring such methods works with
// incomplete types, but calling them needs the view's own header.
class IndexView;
class SearchIndexView;

class Collection {
 public:
  Collection(const quarn::Database& db, std::string name, const std::vector<options::CollectionOptions>& opts);

  // Can fail, unlike the plain accessors, so check the Result before using the new handle. This
  // handle is left unchanged.
  base::Result<Collection> Clone(const std::vector<options::CollectionOptions>& opts = {}) const;
  const std::string& Name() const { return name_; }
  // Inside the class this method's name hides the type of the same name, which is why the type is
  // written with its namespace here and at the field.
  const quarn::Database& Database() const { return db_; }

  // ---- Writes -----------------------------------------------------------------------------------------------
  WriteOutcome<BulkWriteResult> BulkWrite(const base::Context& ctx, const WriteModels& models,
                                          const std::vector<options::BulkWriteOptions>& opts = {}) const;
  WriteOutcome<InsertOneResult> InsertOne(const base::Context& ctx, Encodable document,
                                          const std::vector<options::InsertOneOptions>& opts = {}) const;
  WriteOutcome<InsertManyResult> InsertMany(const base::Context& ctx, const std::vector<Encodable>& documents,
                                            const std::vector<options::InsertManyOptions>& opts = {}) const;
  WriteOutcome<DeleteResult> DeleteOne(const base::Context& ctx, Encodable filter,
                                       const std::vector<options::DeleteOptions>& opts = {}) const;
  WriteOutcome<DeleteResult> DeleteMany(const base::Context& ctx, Encodable filter,
                                        const std::vector<options::DeleteOptions>& opts = {}) const;
  WriteOutcome<UpdateResult> UpdateByID(const base::Context& ctx, Encodable id, Encodable update,
                                        const std::vector<options::UpdateOptions>& opts = {}) const;
  WriteOutcome<UpdateResult> UpdateOne(const base::Context& ctx, Encodable filter, Encodable update,
                                       const std::vector<options::UpdateOptions>& opts = {}) const;
  WriteOutcome<UpdateResult> UpdateMany(const base::Context& ctx, Encodable filter, Encodable update,
                                        const std::vector<options::UpdateOptions>& opts = {}) const;
  WriteOutcome<UpdateResult> ReplaceOne(const base::Context& ctx, Encodable filter, Encodable replacement,
                                        const std::vector<options::ReplaceOptions>& opts = {}) const;

  // ---- Reads ------------------------------------------------------------------------------------------------
  base::Result<std::unique_ptr<Cursor>> Find(const base::Context& ctx, Encodable filter,
                                             const std::vector<options::FindOptions>& opts = {}) const;
  // Never fails by itself: the error is inside the result.
  SingleResult FindOne(const base::Context& ctx, Encodable filter,
                       const std::vector<options::FindOneOptions>& opts = {}) const;
  // An output stage in the pipeline changes how the call runs: the server is chosen by the output
  // selector, the handle's write concern applies outside a transaction, and the command is not
  // retried.
  base::Result<std::unique_ptr<Cursor>> Aggregate(const base::Context& ctx, Encodable pipeline,
                                                  const std::vector<options::AggregateOptions>& opts = {}) const;
  // Runs an aggregation and reads the number from field n of its first result document. An empty
  // result gives 0.
  base::Result<int64_t> CountDocuments(const base::Context& ctx, Encodable filter,
                                       const std::vector<options::CountOptions>& opts = {}) const;
  // Sends a count command and takes no filter. Use CountDocuments to count the documents that
  // match a condition.
  base::Result<int64_t> EstimatedDocumentCount(
      const base::Context& ctx, const std::vector<options::EstimatedDocumentCountOptions>& opts = {}) const;
  // Returns the values decoded and owned by the vector, so nothing in it refers to the server's
  // reply. One value that fails to decode fails the whole call.
  base::Result<std::vector<bson::primitive::Any>> Distinct(
      const base::Context& ctx, const std::string& fieldName, Encodable filter,
      const std::vector<options::DistinctOptions>& opts = {}) const;

  // ---- Find-and-modify and drop -------------------------------------------------------------------------------
  SingleResult FindOneAndDelete(const base::Context& ctx, Encodable filter,
                                const std::vector<options::FindOneAndDeleteOptions>& opts = {}) const;
  SingleResult FindOneAndReplace(const base::Context& ctx, Encodable filter, Encodable replacement,
                                 const std::vector<options::FindOneAndReplaceOptions>& opts = {}) const;
  SingleResult FindOneAndUpdate(const base::Context& ctx, Encodable filter, Encodable update,
                                const std::vector<options::FindOneAndUpdateOptions>& opts = {}) const;
  // A collection that does not exist drops fine.
  base::Status Drop(const base::Context& ctx) const;
  // The views on the collection's indexes and search indexes (index_view.h, search_index_view.h).
  IndexView Indexes() const;
  SearchIndexView SearchIndexes() const;
  // A change stream over this collection.
  base::Result<std::unique_ptr<ChangeStream>> Watch(const base::Context& ctx, Encodable pipeline,
                                                    const std::vector<options::ChangeStreamOptions>& opts = {}) const;

  // ---- What the bulk executor and the other handles share ---------------------------------------------------
  const std::shared_ptr<const Client>& client() const { return client_; }
  // This accessor and its neighbours return references to the handle's own pointers. Copy the
  // shared_ptr to keep the object beyond the handle's life.
  const std::shared_ptr<const readconcern::ReadConcern>& readConcern() const { return readConcern_; }
  const std::shared_ptr<const writeconcern::WriteConcern>& writeConcern() const { return writeConcern_; }
  const std::shared_ptr<const readpref::ReadPref>& readPreference() const { return readPreference_; }
  // The reads pass this through makeReadPrefSelector together with the call's session, so that a
  // running transaction's read preference can replace it. Handing it to an operation directly
  // would skip that step.
  const description::SelectorPtr& readSelector() const { return readSelector_; }
  const description::SelectorPtr& writeSelector() const { return writeSelector_; }
  const std::shared_ptr<const options::BSONOptions>& bsonOpts() const { return bsonOpts_; }
  const std::shared_ptr<const bson::Registry>& registry() const { return registry_; }
  bson::EncodeContext encodeContext() const;

 private:
  // Declared only by name, so its definition must come before the body of beginWrite and before
  // code that calls it.
  struct writeSession;
  base::Result<writeSession> beginWrite(const base::Context& ctx) const;
  // Carries ids and error side by side, so a failed insert can still report the ids it has.
  struct insertOutcome {
    std::vector<bson::primitive::Any> ids;
    base::Error err;
  };
  insertOutcome insert(const base::Context& ctx, const std::vector<Encodable>& documents,
                       const std::vector<options::InsertManyOptions>& opts) const;
  WriteOutcome<DeleteResult> deleteDocs(const base::Context& ctx, Encodable filter, bool deleteOne, bool multiCall,
                                        const std::vector<options::DeleteOptions>& opts) const;
  WriteOutcome<UpdateResult> updateOrReplace(const base::Context& ctx, const bsoncore::Buffer& filter, Encodable update,
                                             bool multi, bool multiCall, bool dollarKeys,
                                             const std::vector<options::UpdateOptions>& opts) const;
  // Shared body of Find and FindOne. Find sets omitCSOTMaxTimeMS when its context has a deadline,
  // while FindOne passes false even then.
  base::Result<std::unique_ptr<Cursor>> find(const base::Context& ctx, Encodable filter, bool omitCSOTMaxTimeMS,
                                             const std::vector<options::FindOptions>& opts) const;
  SingleResult findAndModify(const base::Context& ctx, driver::operation::FindAndModify& op) const;
  base::Status drop(const base::Context& ctx) const;

  // Shared ownership keeps the client alive as long as a handle refers to it. The reads
  // dereference this pointer without a check, so it must not be null.
  std::shared_ptr<const Client> client_;
  // Held by value, so the handle does not depend on the lifetime of the Database object it was
  // built from.
  quarn::Database db_;
  std::string name_;
  // The reads leave this off the command while the session's transaction is running.
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  // An aggregation uses this only when its pipeline has an output stage and no transaction is
  // running.
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  // Goes into the read operation itself, separately from readSelector_, which picks the server. A
  // change to one has to be matched in the other.
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  description::SelectorPtr readSelector_;
  description::SelectorPtr writeSelector_;
  // Points to const data, so several handles can share one set of options without copying or
  // locking.
  std::shared_ptr<const options::BSONOptions> bsonOpts_;
  std::shared_ptr<const bson::Registry> registry_;
};

}  // namespace quarn

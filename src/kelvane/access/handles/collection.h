/*
 * Declares a side-neutral collection handle and its two typed children, which pair a driver
 * collection with the client handle of its cluster. The base class holds both parts and all the
 * operations; the children add only what must return a typed handle, namely cloning and the way
 * back to the database. Handles are made by the database handles, or by Clone, and the
 * constructors are closed to other code. The client inside decides the side, which in turn decides
 * the error labels and which kind of operation is measured.
 */
#pragma once
// Collection handles: one collection of one cluster bound to the client handle of its side. They offer the
// driver's collection operations with the operation context in place of a bare context, and label every driver
// error with the side, the database, the collection and the operation. When the context carries a timed
// operation, the source's reads and the destination's writes feed the operation-time statistics and the
// slow-operation warning; nothing else is measured.
//
// Immutable values; thread-safe to share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/database.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/index_view.h"

namespace kelvane::access::handles {

// The side-neutral collection handle; SourceCollection and DestinationCollection derive from it.
class UnsafeCollection {
 public:
  // Where a pair is returned, test its second part first: on failure the first is null, zero or
  // empty. The write operations differ in that their optional record may be present beside an
  // error.
  std::pair<std::unique_ptr<quarn::Cursor>, labelederror::LabeledError> Aggregate(
      const opcontext::C& ctx, quarn::Encodable pipeline,
      const std::vector<quarn::options::AggregateOptions>& opts = {}) const;
  // The record can be set together with the error, so a failure does not mean that nothing was
  // written.
  std::pair<std::optional<quarn::BulkWriteResult>, labelederror::LabeledError> BulkWrite(
      const opcontext::C& ctx, const quarn::WriteModels& models,
      const std::vector<quarn::options::BulkWriteOptions>& opts = {}) const;
  // Gives 0 on failure, which is also a valid count.
  std::pair<int64_t, labelederror::LabeledError> CountDocuments(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::CountOptions>& opts = {}) const;
  std::pair<std::optional<quarn::DeleteResult>, labelederror::LabeledError> DeleteMany(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::DeleteOptions>& opts = {}) const;
  std::pair<std::optional<quarn::DeleteResult>, labelederror::LabeledError> DeleteOne(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::DeleteOptions>& opts = {}) const;
  std::pair<std::vector<quarn::bson::primitive::Any>, labelederror::LabeledError> Distinct(
      const opcontext::C& ctx, const std::string& fieldName, quarn::Encodable filter,
      const std::vector<quarn::options::DistinctOptions>& opts = {}) const;
  // Nil means the driver reported success.
  labelederror::LabeledError Drop(const opcontext::C& ctx) const;
  std::pair<int64_t, labelederror::LabeledError> EstimatedDocumentCount(
      const opcontext::C& ctx, const std::vector<quarn::options::EstimatedDocumentCountOptions>& opts = {}) const;
  std::pair<std::unique_ptr<quarn::Cursor>, labelederror::LabeledError> Find(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::FindOptions>& opts = {}) const;
  // Has no separate error; it travels inside the returned object. The three find-and-modify
  // operations below work the same way.
  SingleResultWithLabeledError FindOne(const opcontext::C& ctx, quarn::Encodable filter,
                                       const std::vector<quarn::options::FindOneOptions>& opts = {}) const;
  SingleResultWithLabeledError FindOneAndDelete(
      const opcontext::C& ctx, quarn::Encodable filter,
      const std::vector<quarn::options::FindOneAndDeleteOptions>& opts = {}) const;
  SingleResultWithLabeledError FindOneAndReplace(
      const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable replacement,
      const std::vector<quarn::options::FindOneAndReplaceOptions>& opts = {}) const;
  SingleResultWithLabeledError FindOneAndUpdate(
      const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable update,
      const std::vector<quarn::options::FindOneAndUpdateOptions>& opts = {}) const;
  // Hands out the driver's own index view. Calls made through it take the driver's context and
  // return the driver's errors, so they get neither the labels nor the timing of the operations
  // here.
  quarn::IndexView Indexes() const { return coll_.Indexes(); }
  std::pair<std::optional<quarn::InsertManyResult>, labelederror::LabeledError> InsertMany(
      const opcontext::C& ctx, const std::vector<quarn::Encodable>& documents,
      const std::vector<quarn::options::InsertManyOptions>& opts = {}) const;
  std::pair<std::optional<quarn::InsertOneResult>, labelederror::LabeledError> InsertOne(
      const opcontext::C& ctx, quarn::Encodable document,
      const std::vector<quarn::options::InsertOneOptions>& opts = {}) const;
  const std::string& Name() const { return coll_.Name(); }
  std::pair<std::optional<quarn::UpdateResult>, labelederror::LabeledError> ReplaceOne(
      const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable replacement,
      const std::vector<quarn::options::ReplaceOptions>& opts = {}) const;
  // Builds a new handle on each call from the driver's database and this client, so the side is
  // kept. The type is written with its namespace because the method of the same name hides it
  // inside the class; UnsafeClient below needs the same.
  access::handles::UnsafeDatabase UnsafeDatabase() const { return access::handles::UnsafeDatabase(coll_.Database(), client_); }
  std::pair<std::optional<quarn::UpdateResult>, labelederror::LabeledError> UpdateByID(
      const opcontext::C& ctx, quarn::Encodable id, quarn::Encodable update,
      const std::vector<quarn::options::UpdateOptions>& opts = {}) const;
  std::pair<std::optional<quarn::UpdateResult>, labelederror::LabeledError> UpdateMany(
      const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable update,
      const std::vector<quarn::options::UpdateOptions>& opts = {}) const;
  std::pair<std::optional<quarn::UpdateResult>, labelederror::LabeledError> UpdateOne(
      const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable update,
      const std::vector<quarn::options::UpdateOptions>& opts = {}) const;
  std::pair<std::unique_ptr<quarn::ChangeStream>, labelederror::LabeledError> Watch(
      const opcontext::C& ctx, quarn::Encodable pipeline,
      const std::vector<quarn::options::ChangeStreamOptions>& opts = {}) const;

  // The driver's handle.
  const quarn::Collection& Collection() const { return coll_; }
  // The reference points into this handle and is valid only as long as the handle lives; copy the
  // client to keep it longer.
  const access::handles::UnsafeClient& UnsafeClient() const { return client_; }

 protected:
  // Protected, so a handle cannot be put together from a driver collection and an unrelated client
  // by outside code. Nothing checks that the two belong together; whoever constructs the handle
  // must pass a matching pair.
  UnsafeCollection(quarn::Collection coll, access::handles::UnsafeClient client)
      : coll_(std::move(coll)), client_(std::move(client)) {}

 private:
  // Lets the side-neutral database handle call the protected constructor, as it returns this base
  // type directly.
  friend class UnsafeDatabase;
  // Whether this side measures an operation of the given kind.
  bool timesReads() const { return client_.isSource(); }
  // The exact opposite of timesReads, so a handle measures either its reads or its writes, never
  // both. isSource is protected in the client and can be called here only because the client names
  // this class a friend.
  bool timesWrites() const { return !client_.isSource(); }
  // Has a deduced return type and is defined in the source file, so it can be used only there,
  // below its definition.
  template <typename Fn>
  auto maybeTimed(const opcontext::C& ctx, bool timed, Fn&& fn) const;

  // Neither field changes after construction, and every operation is const; sharing one handle
  // between threads rests on this.
  quarn::Collection coll_;
  // Held by value as the base type. Copies share the same client data, and the side is a field of
  // the base, so it survives the copy.
  access::handles::UnsafeClient client_;
};

// Adds no fields, so passing it as an UnsafeCollection loses nothing but the compile-time side;
// the run-time side stays in the client.
class SourceCollection : public UnsafeCollection {
 public:
  // A handle over the driver's clone with those options, or none and the driver's error labelled "Clone".
  std::pair<std::optional<SourceCollection>, labelederror::LabeledError> Clone(
      const std::vector<quarn::options::CollectionOptions>& opts = {}) const;
  // Returns the typed database, where the base class offers only the side-neutral one.
  SourceDatabase Database() const;

 private:
  friend class SourceDatabase;
  // Taking a SourceClient makes the compiler refuse a client of the other side. Passing it on cuts
  // it down to its base part, which holds all of its state.
  SourceCollection(quarn::Collection coll, const SourceClient& client) : UnsafeCollection(std::move(coll), client) {}
};

// The destination's counterpart, unrelated to SourceCollection by inheritance, so neither converts
// to the other.
class DestinationCollection : public UnsafeCollection {
 public:
  // The optional is empty exactly when the error is set.
  std::pair<std::optional<DestinationCollection>, labelederror::LabeledError> Clone(
      const std::vector<quarn::options::CollectionOptions>& opts = {}) const;
  DestinationDatabase Database() const;

 private:
  // Only this database handle and the class itself, through Clone, can make one.
  friend class DestinationDatabase;
  DestinationCollection(quarn::Collection coll, const DestinationClient& client)
      : UnsafeCollection(std::move(coll), client) {}
};

// Nil for nil; the database form with the collection's name.
labelederror::LabeledError newLabeledErrorForCollection(const base::Error& err, const UnsafeCollection& coll,
                                                        std::string_view label);

}  // namespace kelvane::access::handles

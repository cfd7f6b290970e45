/*
 * Forwards each collection operation to the driver's handle with the driver context taken from the
 * operation context, then names the side, database, collection and operation in the error. The
 * driver's raw outcome goes through labeled or newSingleResultForCollection, so the caller gets
 * the outcome and its labelled error in one return value. Operations that may be measured do all
 * this inside a function handed to maybeTimed, with timesReads or timesWrites deciding whether
 * this side counts. The typed handles at the end rebuild a collection or database handle of their
 * own side from the driver handle and client kept in the base class.
 */
#include "kelvane/access/handles/collection.h"

#include "kelvane/access/handles/single_result.h"

namespace kelvane::access::handles {

using labelederror::LabeledError;

// Because no error gives no label, callers may pass a status's error without testing it first, as
// Drop and the write form of labeled do. The label grows in steps: the client form supplies side
// and operation, the database form adds the database, and this one adds the collection.
LabeledError newLabeledErrorForCollection(const base::Error& err, const UnsafeCollection& coll,
                                          std::string_view label) {
  if (!err) return nullptr;
  return newLabeledErrorForDatabase(err, coll.UnsafeDatabase(), label).WithCollection(coll.Name());
}

// Runs fn, measured when this side times it and the context carries a timed operation; the timer stops after
// fn's result (its error labelled) is made.
template <typename Fn>
auto UnsafeCollection::maybeTimed(const opcontext::C& ctx, bool timed, Fn&& fn) const {
  // The timer stays empty unless both conditions hold; fn runs either way, so only the measuring
  // is optional. The return type is deduced from fn, which is why this body must stand above the
  // operations that use it.
  std::optional<opcontext::OperationTimer> timer;
  if (timed && ctx.HasTimedOp()) timer.emplace(ctx);
  // The outcome is held in a local so that Stop can run between the work and the return. For a
  // cursor or change stream the measured time would therefore end when it is opened, not when it
  // is read through.
  auto out = fn();
  if (timer) timer->Stop(ctx);
  return out;
}

namespace {

// A driver result or its labelled error.
template <typename T>
std::pair<T, LabeledError> labeled(base::Result<T> r, const UnsafeCollection& coll, std::string_view label) {
  // On failure the value is a default-made T: 0 for a count, a null pointer for a cursor, an empty
  // vector for Distinct. A count of 0 with an error does not mean an empty collection, so callers
  // must look at the error before the value.
  if (!r.ok()) return {T{}, newLabeledErrorForCollection(r.error(), coll, label)};
  return {std::move(r).value(), nullptr};
}

// A write's result record (kept even beside an error) and its labelled error.
template <typename R>
std::pair<std::optional<R>, LabeledError> labeled(quarn::WriteOutcome<R> w, const UnsafeCollection& coll,
                                                  std::string_view label) {
  // Unlike the form above, this one does not choose between result and error. A bulk write that
  // stopped part of the way can hand back both, and the caller can still read what was done from
  // the record.
  return {std::move(w.Result), newLabeledErrorForCollection(w.Err, coll, label)};
}

}  // namespace

std::pair<std::unique_ptr<quarn::Cursor>, LabeledError> UnsafeCollection::Aggregate(
    const opcontext::C& ctx, quarn::Encodable pipeline,
    const std::vector<quarn::options::AggregateOptions>& opts) const {
  // Not passed through maybeTimed, so an aggregation is left out of the timing on both sides. The
  // label covers only the opening of the cursor; errors met later come from the driver's cursor
  // itself.
  return labeled(coll_.Aggregate(ctx.Context(), pipeline, opts), *this, "Aggregate");
}

std::pair<std::optional<quarn::BulkWriteResult>, LabeledError> UnsafeCollection::BulkWrite(
    const opcontext::C& ctx, const quarn::WriteModels& models,
    const std::vector<quarn::options::BulkWriteOptions>& opts) const {
  // The source's label is spelled with a capital K, as operators' searches of old logs expect.
  std::string_view label = client_.isSource() ? "BulKWrite" : "BulkWrite";
  // The lambda captures label and the arguments by reference, which holds because maybeTimed calls
  // it before returning and does not keep it.
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.BulkWrite(ctx.Context(), models, opts), *this, label); });
}

std::pair<int64_t, LabeledError> UnsafeCollection::CountDocuments(
    const opcontext::C& ctx, quarn::Encodable filter, const std::vector<quarn::options::CountOptions>& opts) const {
  // Counting is not measured, not even on the source, where Find and FindOne are.
  return labeled(coll_.CountDocuments(ctx.Context(), filter, opts), *this, "CountDocuments");
}

std::pair<std::optional<quarn::DeleteResult>, LabeledError> UnsafeCollection::DeleteMany(
    const opcontext::C& ctx, quarn::Encodable filter, const std::vector<quarn::options::DeleteOptions>& opts) const {
  // Measured on the destination only: with a source client timesWrites is false, and the same
  // lambda runs without a timer.
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.DeleteMany(ctx.Context(), filter, opts), *this, "DeleteMany"); });
}

std::pair<std::optional<quarn::DeleteResult>, LabeledError> UnsafeCollection::DeleteOne(
    const opcontext::C& ctx, quarn::Encodable filter, const std::vector<quarn::options::DeleteOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.DeleteOne(ctx.Context(), filter, opts), *this, "DeleteOne"); });
}

std::pair<std::vector<quarn::bson::primitive::Any>, LabeledError> UnsafeCollection::Distinct(
    const opcontext::C& ctx, const std::string& fieldName, quarn::Encodable filter,
    const std::vector<quarn::options::DistinctOptions>& opts) const {
  // A failed call yields an empty vector, the same value as a field with no matches, so only the
  // error tells them apart.
  return labeled(coll_.Distinct(ctx.Context(), fieldName, filter, opts), *this, "Distinct");
}

LabeledError UnsafeCollection::Drop(const opcontext::C& ctx) const {
  // A status has no value to return, so its error is labelled directly; after a successful drop
  // that gives nil.
  return maybeTimed(ctx, timesWrites(),
                    [&] { return newLabeledErrorForCollection(coll_.Drop(ctx.Context()).error(), *this, "Drop"); });
}

std::pair<int64_t, LabeledError> UnsafeCollection::EstimatedDocumentCount(
    const opcontext::C& ctx, const std::vector<quarn::options::EstimatedDocumentCountOptions>& opts) const {
  return labeled(coll_.EstimatedDocumentCount(ctx.Context(), opts), *this, "EstimatedDocumentCount");
}

std::pair<std::unique_ptr<quarn::Cursor>, LabeledError> UnsafeCollection::Find(
    const opcontext::C& ctx, quarn::Encodable filter, const std::vector<quarn::options::FindOptions>& opts) const {
  // Measured on the source only, and only for the call that opens the cursor.
  return maybeTimed(ctx, timesReads(), [&] { return labeled(coll_.Find(ctx.Context(), filter, opts), *this, "Find"); });
}

SingleResultWithLabeledError UnsafeCollection::FindOne(const opcontext::C& ctx, quarn::Encodable filter,
                                                       const std::vector<quarn::options::FindOneOptions>& opts) const {
  return maybeTimed(ctx, timesReads(), [&] {
    // The error is not paired with the result here but goes into the single-result object, which
    // needs this collection and the operation name to label it.
    return newSingleResultForCollection(coll_.FindOne(ctx.Context(), filter, opts), *this, "FindOne");
  });
}

SingleResultWithLabeledError UnsafeCollection::FindOneAndDelete(
    const opcontext::C& ctx, quarn::Encodable filter,
    const std::vector<quarn::options::FindOneAndDeleteOptions>& opts) const {
  // Returns a document like a read but changes the collection, so it is measured as a write. The
  // same goes for the replace and update forms below.
  return maybeTimed(ctx, timesWrites(), [&] {
    return newSingleResultForCollection(coll_.FindOneAndDelete(ctx.Context(), filter, opts), *this, "FindOneAndDelete");
  });
}

SingleResultWithLabeledError UnsafeCollection::FindOneAndReplace(
    const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable replacement,
    const std::vector<quarn::options::FindOneAndReplaceOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(), [&] {
    return newSingleResultForCollection(coll_.FindOneAndReplace(ctx.Context(), filter, replacement, opts), *this,
                                        "FindOneAndReplace");
  });
}

SingleResultWithLabeledError UnsafeCollection::FindOneAndUpdate(
    const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable update,
    const std::vector<quarn::options::FindOneAndUpdateOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(), [&] {
    return newSingleResultForCollection(coll_.FindOneAndUpdate(ctx.Context(), filter, update, opts), *this,
                                        "FindOneAndUpdate");
  });
}

std::pair<std::optional<quarn::InsertManyResult>, LabeledError> UnsafeCollection::InsertMany(
    const opcontext::C& ctx, const std::vector<quarn::Encodable>& documents,
    const std::vector<quarn::options::InsertManyOptions>& opts) const {
  // The record and the error may both be set, so a caller can tell which part of the batch the
  // driver reports as inserted even when the call failed.
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.InsertMany(ctx.Context(), documents, opts), *this, "InsertMany"); });
}

std::pair<std::optional<quarn::InsertOneResult>, LabeledError> UnsafeCollection::InsertOne(
    const opcontext::C& ctx, quarn::Encodable document,
    const std::vector<quarn::options::InsertOneOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.InsertOne(ctx.Context(), document, opts), *this, "InsertOne"); });
}

std::pair<std::optional<quarn::UpdateResult>, LabeledError> UnsafeCollection::ReplaceOne(
    const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable replacement,
    const std::vector<quarn::options::ReplaceOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(), [&] {
    // Replacing shares UpdateResult with the update operations, so the operation name in the label
    // is what tells a failed replace from a failed update.
    return labeled(coll_.ReplaceOne(ctx.Context(), filter, replacement, opts), *this, "ReplaceOne");
  });
}

std::pair<std::optional<quarn::UpdateResult>, LabeledError> UnsafeCollection::UpdateByID(
    const opcontext::C& ctx, quarn::Encodable id, quarn::Encodable update,
    const std::vector<quarn::options::UpdateOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.UpdateByID(ctx.Context(), id, update, opts), *this, "UpdateByID"); });
}

std::pair<std::optional<quarn::UpdateResult>, LabeledError> UnsafeCollection::UpdateMany(
    const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable update,
    const std::vector<quarn::options::UpdateOptions>& opts) const {
  // Filter and update reach the driver as given; this layer neither checks nor rewrites them.
  return maybeTimed(ctx, timesWrites(), [&] {
    return labeled(coll_.UpdateMany(ctx.Context(), filter, update, opts), *this, "UpdateMany");
  });
}

std::pair<std::optional<quarn::UpdateResult>, LabeledError> UnsafeCollection::UpdateOne(
    const opcontext::C& ctx, quarn::Encodable filter, quarn::Encodable update,
    const std::vector<quarn::options::UpdateOptions>& opts) const {
  return maybeTimed(ctx, timesWrites(),
                    [&] { return labeled(coll_.UpdateOne(ctx.Context(), filter, update, opts), *this, "UpdateOne"); });
}

std::pair<std::unique_ptr<quarn::ChangeStream>, LabeledError> UnsafeCollection::Watch(
    const opcontext::C& ctx, quarn::Encodable pipeline,
    const std::vector<quarn::options::ChangeStreamOptions>& opts) const {
  // Opening a change stream is not measured on either side, and only a failure to open is labelled
  // here.
  return labeled(coll_.Watch(ctx.Context(), pipeline, opts), *this, "Watch");
}

// ---- Typed handles ------------------------------------------------------------------------------------------

std::pair<std::optional<SourceCollection>, LabeledError> SourceCollection::Clone(
    const std::vector<quarn::options::CollectionOptions>& opts) const {
  auto r = Collection().Clone(opts);
  // The typed handles have no default constructor, so a failed clone is shown by an empty optional
  // and not by a nil handle. The error names the collection being cloned, since no clone exists
  // yet.
  if (!r.ok()) return {std::nullopt, newLabeledErrorForCollection(r.error(), *this, "Clone")};
  // The base class keeps the client as an UnsafeClient, so it is turned back into the typed one.
  // On its own side that conversion gives the handle itself, and the clone shares the same driver
  // client.
  return {SourceCollection(std::move(r).value(), UnsafeClient().AsSourceClient()), nullptr};
}

std::pair<std::optional<DestinationCollection>, LabeledError> DestinationCollection::Clone(
    const std::vector<quarn::options::CollectionOptions>& opts) const {
  auto r = Collection().Clone(opts);
  // Must stay in step with the source's form above: same label and same empty optional, with only
  // the side differing.
  if (!r.ok()) return {std::nullopt, newLabeledErrorForCollection(r.error(), *this, "Clone")};
  return {DestinationCollection(std::move(r).value(), UnsafeClient().AsDestinationClient()), nullptr};
}

// Goes back from a collection to its database without losing the side, so code that holds only a
// source collection can reach its siblings and still cannot be handed a destination handle.
SourceDatabase SourceCollection::Database() const {
  return SourceDatabase(Collection().Database(), UnsafeClient().AsSourceClient());
}

DestinationDatabase DestinationCollection::Database() const {
  // The database handle comes from the driver's collection, so it is the one this collection was
  // opened from, bound again to the destination client.
  return DestinationDatabase(Collection().Database(), UnsafeClient().AsDestinationClient());
}

}  // namespace kelvane::access::handles

/*
 * Keeps the per-index bookkeeping that tells the checker which indexes still need work. Events
 * raise one counter, a finished check copies the value it had read into the other, and an entry is
 * due while the two differ, so work that arrives during a check is not lost. Each operation runs
 * under a retryer and may execute more than once, which is why the updates and the result buffers
 * are written to tolerate repetition. The collection has to be created through the destination
 * client; the other operations use the client given at construction.
 */
#include "kelvane/prep/indexes/index_correction.h"

#include <fmt/format.h>

#include "kelvane/access/collections/find_one.h"
#include "kelvane/core/errors/classify.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/quarn/errors.h"

namespace kelvane::prep::indexes {

using labelederror::LabeledError;
using primitive::D;

namespace {
constexpr int kNamespaceExists = 48;
}  // namespace

std::string IndexCorrectionKey::String() const {
  return fmt::format("{{srcDbName: {}, collUUID: {}, indexName: {}}}", DbName, CollUUID.String(), IndexName);
}

access::handles::UnsafeCollection IndexCorrection::collection(const opcontext::C& ctx) const {
  return client_.UnsafeDatabase(ctx.GetMetadataDBName()).UnsafeCollection(std::string(IndexCorrectionCollName));
}

// Derives a retryer that carries log fields for one operation and leaves the stored one unchanged.
// An empty index name adds no field, which the operations on a whole collection use.
retry::Retryer IndexCorrection::retryerFor(const opcontext::C& ctx, bool withCollection,
                                           std::string_view indexName) const {
  retry::Retryer r =
      retryer_.WithClientTypeLogField(access::handles::DestinationClientType).WithDatabaseLogField(ctx.GetMetadataDBName());
  if (withCollection) r = r.WithCollectionLogField(IndexCorrectionCollName);
  if (!indexName.empty()) r = r.WithIndexNameLogField(indexName);
  return r;
}

LabeledError IndexCorrection::CreateIndexCorrectionCollection(const opcontext::C& ctx,
                                                              const access::handles::DestinationClient& dstClient) const {
  return retryerFor(ctx, true, "").RunForTransientErrorsOnly(
      ctx, "Creating index correction collection.", [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        // The create command itself: the driver's collation option is not used here.
        LabeledError err = dstClient.Database(actx.GetMetadataDBName())
                               .RunCommand(actx, D{{"create", std::string(IndexCorrectionCollName)},
                                                   {"collation", D{{"locale", "simple"}}}})
                               .Err();
        // Counts as success because another run, or an earlier attempt whose reply was lost, may
        // already have created the collection.
        if (err && errors::GetErrorCode(err) == errors::ErrorCode(kNamespaceExists)) return nullptr;
        return err;
      });
}

std::pair<std::optional<IndexCorrectionEntry>, LabeledError> IndexCorrection::GetIndexCorrectionEntry(
    const opcontext::C& ctx, const IndexCorrectionKey& key) const {
  std::optional<IndexCorrectionEntry> out;
  LabeledError err = access::collections::FindOneUnderRetry(
      ctx, retryerFor(ctx, true, key.IndexName), fmt::format("Getting index correction entry with key {}.", key.String()),
      collection(ctx), D{{"_id", key}}, [&](access::handles::SingleResultWithLabeledError& res) -> LabeledError {
        // The callback can run again after a transient error, so nothing from an earlier attempt
        // may remain.
        out.reset();
        // Decoding goes into a local that is moved out only on success, so a half-filled entry
        // never reaches the caller.
        IndexCorrectionEntry entry;
        // A missing entry stays recognisable through the wrapping, and ends the read with none.
        if (LabeledError ferr = res.Decode(entry)) {
          return labelederror::NewFromErrorWithMsgf(ferr, "failed to get index correction entry with key {}",
                                                    key.String());
        }
        out = std::move(entry);
        return nullptr;
      }).second;
  if (err) return {std::nullopt, err};
  return {std::move(out), nullptr};
}

LabeledError IndexCorrection::SetIndexCorrectionEntry(const opcontext::C& ctx, const IndexCorrectionEntry& entry) const {
  // Encoded once, before the retry loop: an encoding failure returns without a write, and every
  // attempt sends the same bytes. Both counters come from the given entry, so whatever values the
  // server held for them are overwritten.
  auto encoded = quarn::bson::Marshal(entry);
  if (!encoded.ok()) {
    return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal index correction entry");
  }
  quarn::bson::Raw replacement(std::move(encoded).value());
  return retryerFor(ctx, true, entry.Key.IndexName)
      .RunForTransientErrorsOnly(ctx, fmt::format("Updating index correction entry with key {}.", entry.Key.String()),
                                 [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                   return collection(actx)
                                       .ReplaceOne(actx, D{{"_id", entry.Key}}, replacement,
                                                   {quarn::options::Replace().SetUpsert(true)})
                                       .second;
                                 });
}

namespace {
// "$max" keeps the newest time when events arrive out of order: with 20 stored, an event at 10
// still raises the counter but leaves the time at 20.
D incrementUpdate(const primitive::Timestamp& eventClusterTime) {
  return D{{"$inc", D{{"shouldCorrectCounter", int32_t{1}}}}, {"$max", D{{"lastEventClusterTime", eventClusterTime}}}};
}
}  // namespace

// A retry after a lost reply may raise the counter twice. That is tolerable because the counter
// matters only by its difference from lastCorrectedCounter, so the surplus costs at most another
// check.
LabeledError IndexCorrection::IncrementShouldCorrectCounter(const opcontext::C& ctx, const IndexCorrectionKey& key,
                                                            const primitive::Timestamp& eventClusterTime) const {
  return retryerFor(ctx, true, key.IndexName)
      .RunForTransientErrorsOnly(ctx, fmt::format("Incrementing shouldCorrectCounter for index {}.", key.String()),
                                 [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                   return collection(actx)
                                       .UpdateOne(actx, D{{"_id", key}}, incrementUpdate(eventClusterTime),
                                                  {quarn::options::Update().SetUpsert(true)})
                                       .second;
                                 });
}

LabeledError IndexCorrection::IncrementShouldCorrectCounterForCollection(
    const opcontext::C& ctx, const std::string& srcDBName, const quarnlib::uuid::UUID& collUUID,
    const primitive::Timestamp& eventClusterTime) const {
  return retryerFor(ctx, true, "").RunForTransientErrorsOnly(
      ctx,
      fmt::format("Incrementing shouldCorrectCounter for all indexes on collection with UUID {}.", collUUID.String()),
      [&](const opcontext::C& actx, retry::State&) -> LabeledError {
        // The filter names two parts of "_id" and omits the index name, so it matches each index
        // entry of the collection. Without an index name there is no complete key to insert, hence
        // no upsert.
        return collection(actx)
            .UpdateMany(actx, D{{"_id.dbName", srcDBName}, {"_id.collUUID", collUUID}},
                        incrementUpdate(eventClusterTime), {quarn::options::Update().SetUpsert(false)})
            .second;
      });
}

LabeledError IndexCorrection::FinishCheckingIndex(const opcontext::C& ctx, const IndexCorrectionKey& key,
                                                  int64_t checkedCounter,
                                                  const std::optional<IndexCollModOptions>& opts) const {
  // Matching "at least" rather than "equal" lets a check finish although new events came in. If 5
  // was read and an event made it 6, the filter still matches, 5 is recorded, and 5 against 6
  // keeps the entry due. A recreated entry whose counter is 1 does not match and stays due as
  // well.
  D filter{{"_id", key}, {"shouldCorrectCounter", D{{"$gte", checkedCounter}}}};
  // Built by statements rather than a conditional expression: g++ -O2 cannot follow the temporaries of the two
  // arms and warns that one may be read uninitialized.
  D update;
  if (opts) {
    update.push_back({"$set", D{{"lastCorrectedCounter", checkedCounter}, {"collModOptions", *opts}}});
  } else {
    // The stored options are removed rather than left as they were, because
    // GetIndexesWithCollModOptions selects entries by the mere presence of that field.
    update.push_back({"$set", D{{"lastCorrectedCounter", checkedCounter}}});
    update.push_back({"$unset", D{{"collModOptions", ""}}});
  }
  const std::string metaDB = ctx.GetMetadataDBName();
  return retryerFor(ctx, true, key.IndexName)
      .RunForTransientErrorsOnly(
          ctx, fmt::format("Updating index {} metadata after being checked.", key.String()),
          [&](const opcontext::C& actx, retry::State&) -> LabeledError {
            auto [res, err] =
                collection(actx).UpdateOne(actx, filter, update, {quarn::options::Update().SetUpsert(false)});
            if (err) return err;
            // Tests matched, not modified, documents: repeating an update that already took effect
            // changes nothing but still matches. No match is logged and reported as success.
            if (!res || res->MatchedCount == 0) {
              actx.Logger()
                  .Debug()
                  .ClientType(access::handles::DestinationClientType)
                  .Database(metaDB)
                  .Collection(IndexCorrectionCollName)
                  .IndexName(key.IndexName)
                  .Msgf("Couldn't find IndexCorrectionEntry with key {} and shouldCorrectCounter field >= {} while "
                        "trying to update it after being checked by the IndexCheckerService. This may be due to "
                        "retrying on transient issues.",
                        key.String(), checkedCounter);
            }
            return nullptr;
          });
}

std::pair<std::vector<IndexCorrectionEntry>, LabeledError> IndexCorrection::GetMatchedIndexes(
    const opcontext::C& ctx, const D& filter, std::string_view description) const {
  std::vector<IndexCorrectionEntry> out;
  auto [name, err] = retryerFor(ctx, false, "").RunForUUIDAndTransientErrors(
      ctx, description, IndexCorrectionCollName,
      [&](const opcontext::C& actx, retry::State& state, const std::string&) -> LabeledError {
        // A retry reads from the start again, so entries gathered by a failed attempt would
        // otherwise appear twice.
        out.clear();
        auto [cursor, ferr] = collection(actx).Find(actx, filter);
        if (ferr) return labelederror::Wrap(ferr, "failed to get index correction documents");
        // Placed after the error check, since the cursor is dereferenced here; from this point
        // each return path closes it.
        CursorCloser closeOnReturn{*cursor, actx};
        while (cursor->Next(actx.Context())) {
          IndexCorrectionEntry entry;
          base::Status st = cursor->Decode(entry);
          if (!st.ok()) return labelederror::NewFromErrorWithMsg(st.error(), "failed to decode index correction entry");
          out.push_back(std::move(entry));
          state.IterationSuccess();
        }
        // The loop ends both at the last document and on a read failure; only this check tells a
        // complete list from a truncated one.
        if (cursor->Err()) {
          return labelederror::NewFromErrorWithMsg(cursor->Err(), "failed to read index correction entries");
        }
        return nullptr;
      });
  // Entries read before the failure are dropped, so a caller gets the full list or none.
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

std::pair<std::vector<IndexCorrectionEntry>, LabeledError> IndexCorrection::GetIndexesToCheck(
    const opcontext::C& ctx) const {
  // "$expr" is needed to compare two fields of the same document. Counters 3 and 2 select the
  // entry, 3 and 3 do not; an entry just created by an increment has no lastCorrectedCounter yet
  // and is selected too.
  return GetMatchedIndexes(
      ctx, D{{"$expr", D{{"$ne", primitive::A{"$shouldCorrectCounter", "$lastCorrectedCounter"}}}}},
      "Getting all indexes that need to be checked.");
}

std::pair<std::vector<IndexCorrectionEntry>, LabeledError> IndexCorrection::GetIndexesWithCollModOptions(
    const opcontext::C& ctx) const {
  return GetMatchedIndexes(ctx, D{{"collModOptions", D{{"$exists", true}}}},
                           "Getting all indexes with collMod options.");
}

}  // namespace kelvane::prep::indexes

/*
 * Computes the key that a document id has under a given collation by letting the destination build
 * an index entry for it and reading that entry back. For each source collection there is one
 * translation collection in the metadata database, named from the database name and the collection
 * UUID. It has to be created and indexed first; after that each id takes an insert followed by an
 * aggregation under the same context. The setup calls retry transient errors themselves, while the
 * two calls for an id leave retrying to the caller.
 */
#include "kelvane/state/replay_stores/collation_translation.h"

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "kelvane/access/collections/names.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/bson/bsoncodec/codec.h"

namespace kelvane::state::replay_stores {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
}  // namespace

LabeledError CollationTranslation::CreateCollationTranslationCollection(const opcontext::C& ctx,
                                                                        std::string_view dbName,
                                                                        const quarnlib::uuid::UUID& collectionUUID) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  const std::string collName = access::collections::GetCollationTranslationCollName(dbName, collectionUUID);
  access::handles::DestinationDatabase db = dstClient_.Database(metaDB);
  // The collection itself gets the simple collation, so the source collection's collation is
  // present only on the index and has to be named explicitly by the aggregation that wants to use
  // that index.
  auto simpleCollation = std::make_shared<quarn::options::Collation>();
  simpleCollation->Locale = "simple";
  LabeledError err =
      retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(metaDB)
          .WithCollectionLogField(collName)
          .RunForTransientErrorsOnly(ctx, "Creating collation translation collection.",
                                     [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                       return db.CreateCollection(
                                           actx, collName,
                                           {quarn::options::CreateCollection().SetCollation(simpleCollation)});
                                     });
  // This makes the call repeatable, for instance when an earlier attempt created the collection
  // but its reply was lost. The options of the existing collection are not compared.
  if (err && errors::GetErrorCode(err) == errors::NamespaceExists) return nullptr;
  return err;
}

LabeledError CollationTranslation::CreateSecondaryIndexForCollationTranslationCollection(
    const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collectionUUID, const D& collation) const {
  // The index build runs under a child context with its own very long deadline. The child is
  // cancelled on every return path, which ends it together with this call.
  auto [yctx, cancel] = ctx.CreateChildContextWithYearlongDeadline();
  const base::ScopeExit cancelOnReturn([&fn = cancel] { fn(); });
  const std::string metaDB = ctx.GetMetadataDBName();
  const std::string collName = access::collections::GetCollationTranslationCollName(dbName, collectionUUID);
  access::handles::DestinationDatabase db = dstClient_.Database(metaDB);
  // The index is on eventID, the field that InsertDocForCollatedIDGeneration fills, and its name
  // is the one the aggregation gives as its hint. Field, name and collation have to stay in step
  // across the three methods.
  const D cmd{{"createIndexes", collName},
              {"indexes", A{D{{"key", D{{"eventID", int32_t{1}}}},
                              {"name", std::string(CollationIndexName)},
                              {"collation", collation}}}}};
  return retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
      .WithDatabaseLogField(metaDB)
      .WithCollectionLogField(collName)
      .WithIndexNameLogField(CollationIndexName)
      .RunForTransientErrorsOnly(yctx, "Creating secondary index on collation translation collection.",
                                 [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                   return db.RunCommand(actx, cmd).Err();
                                 });
}

LabeledError CollationTranslation::CreateAndIndexCollationTranslationCollection(
    const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collectionUUID, const D& collation) const {
  // The order matters: the index command states a collation for the index only, so the
  // collection's own collation is settled by the create step. A collection that already exists
  // does not stop the indexing, so a setup that broke off between the steps can be run again.
  if (LabeledError err = CreateCollationTranslationCollection(ctx, dbName, collectionUUID)) return err;
  return CreateSecondaryIndexForCollationTranslationCollection(ctx, dbName, collectionUUID, collation);
}

LabeledError CollationTranslation::InsertDocForCollatedIDGeneration(const opcontext::C& ctx, std::string_view dbName,
                                                                    const quarnlib::uuid::UUID& collectionUUID,
                                                                    const quarn::bson::RawValue& docID) const {
  const std::string collName = access::collections::GetCollationTranslationCollName(dbName, collectionUUID);
  // The id is stored as eventID rather than as _id, because only the index on eventID carries the
  // collation.
  const D cmd{{"insert", collName}, {"documents", A{D{{"eventID", docID}}}}};
  LabeledError err = dstClient_.Database(ctx.GetMetadataDBName()).RunCommand(ctx, cmd).Err();
  if (err) {
    return labelederror::Wrapf(err, "failed to insert document for collated id generation for source document id {}",
                               docID.String())
        .WithCollection(collName);
  }
  return nullptr;
}

std::pair<quarn::bson::RawValue, LabeledError> CollationTranslation::GenerateCollatedIDFromInsertedDoc(
    const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collectionUUID,
    const quarn::bson::RawValue& docID, const D& collation) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  const std::string collName = access::collections::GetCollationTranslationCollName(dbName, collectionUUID);
  // The match finds the inserted document, the first projection replaces _id with the index key as
  // a document, and the second takes the eventID value out of it. The hint is needed because the
  // index key can only be read from a plan that uses this index. Ids that are equal under the
  // collation share one key, so a limit of 1 loses nothing.
  const D cmd{{"aggregate", collName},
              {"pipeline", A{D{{"$match", D{{"eventID", docID}}}},
                             D{{"$project", D{{"_id", D{{"$meta", "indexKey"}}}}}},
                             D{{"$project", D{{"_id", "$_id.eventID"}}}},
                             D{{"$limit", int32_t{1}}}}},
              {"collation", collation},
              {"hint", std::string(CollationIndexName)},
              {"cursor", D{}}};
  auto [cursor, err] = dstClient_.Database(metaDB).RunCommandCursor(ctx, cmd);
  if (err) {
    return {{}, labelederror::Wrapf(err,
                                    "failed to run aggregation command to generate the collated id for source "
                                    "document id {}",
                                    docID.String())
                    .WithCollection(collName)};
  }
  // Registered only after the error check, since it dereferences the cursor. It then covers all
  // the returns below, and a failure to close is ignored.
  const base::ScopeExit closeOnReturn([&c = *cursor, &ctx] { (void)c.Close(ctx.Context()); });
  if (cursor->Next(ctx.Context())) {
    quarn::bson::Raw doc = cursor->Current;
    auto id = doc.LookupErr("_id");
    // A result without _id is not an error yet: collated stays empty and the assertion below
    // decides whether that is acceptable. Other lookup errors are returned.
    if (!id.ok() && !base::Is(id.error(), quarn::bsoncore::ErrElementNotFound())) {
      return {{}, labelederror::NewFromError(id.error())};
    }
    quarn::bson::RawValue collated;
    // The bytes are copied because the value has to outlive the cursor, which is closed on return.
    if (id.ok()) collated = quarn::bson::RawValue::Owning(id->Type, {id->Value.begin(), id->Value.end()});
    // Both ids must be empty or both nonempty. An id "a" that yields no key fails here, while an
    // empty id that yields no key passes.
    invariant::Assert(&ctx, collated.IsZero() == docID.IsZero(),
                      "(source) {}.{}: collated ID value (doc={}) should be nonempty only if the original docID is "
                      "(orig ID: {}; collation: {})",
                      dbName, collectionUUID.String(), doc.String(), docID.DebugString(),
                      quarn::bson::primitive::ToString(collation));
    return {collated, nullptr};
  }
  // Next returns false both at the end of the results and on a failure, so the cursor's error has
  // to be checked before the result counts as empty.
  if (cursor->Err()) {
    return {{}, labelederror::Wrapf(labelederror::NewFromError(cursor->Err()),
                                    "failed to run aggregation command to generate the collated id for source "
                                    "document id {}",
                                    docID.String())
                    .WithCollection(collName)};
  }
  // The aggregation worked but matched nothing, as happens when the id was not inserted before in
  // the same transaction.
  return {{},
          labelederror::Newf("failed to generate the collated id for source document id {}", docID.String())
              .WithClientTypeText("destination")
              .WithDatabase(metaDB)
              .WithCollection(collName)};
}

}  // namespace kelvane::state::replay_stores

/*
 * Stores, for each document, the cluster times of its last apply and last fetch, in collections of
 * the destination's metadata database. Each source database name selects its own collection, which
 * has to be created, and sharded where that is possible, before entries are kept there. An entry
 * is keyed by collection UUID and document ID together; reads decode the stored form and writes
 * replace it whole. A document without a stored entry reads as one with uninitialized times, so
 * callers need no separate case for it.
 */
#include "kelvane/replay/cea/lastwritestates.h"

#include <fmt/format.h>

#include "base/format.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/klerror/classify.h"
#include "kelvane/log/logger/user_data.h"
#include "kelvane/replay/eventutil/eventutil.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::cea {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

// Lists the two fields in the same order as the _id that Marshal writes, since embedded documents
// with their fields in another order are different BSON values.
D lwsKeyFilter(const quarnlib::uuid::UUID& collUUID, const quarn::bson::RawValue& docID) {
  return D{{"_id", D{{"collUUID", collUUID}, {"docID", docID}}}};
}

// The simple collation compares strings byte by byte, so the string IDs "a" and "A" keep separate
// entries. Creation and sharding both pass it.
D lwsSimpleCollation() { return D{{"locale", "simple"}}; }
}  // namespace

std::string LastWriteEntry::GetTruncatedDocIDForLogging() const { return quarnlib::truncate::Truncate(ID.DocID.String()); }

std::string LastWriteEntry::String() const {
  return fmt::format("{{ID:{{CollUUID:{} DocID:{}}} TsOfLastApply:{} TsOfLastFetch:{}}}", ID.CollUUID.String(),
                     GetTruncatedDocIDForLogging(), eventutil::TimestampFields(TsOfLastApply),
                     eventutil::TimestampFields(TsOfLastFetch));
}

// An unset time is left out of the document rather than written as null. Decoding such a document
// leaves the time unset again, and GetLastWriteEntry then refuses the entry.
D LastWriteEntry::Marshal() const {
  D doc{{"_id", D{{"collUUID", ID.CollUUID}, {"docID", ID.DocID}}}};
  if (TsOfLastApply) doc.push_back({"tsOfLastApply", *TsOfLastApply});
  if (TsOfLastFetch) doc.push_back({"tsOfLastFetch", *TsOfLastFetch});
  return doc;
}

// Both times get the uninitialized value instead of staying empty, so the result has the same
// shape as an entry that GetLastWriteEntry accepts from the collection.
LastWriteEntry NewUninitializedLastWriteEntry(const quarnlib::uuid::UUID& collUUID, quarn::bson::RawValue docID) {
  return LastWriteEntry{{collUUID, std::move(docID)}, UninitializedLastWriteTs, UninitializedLastWriteTs};
}

// Both key fields are required, but a missing time is tolerated and left unset; a caller that
// needs the times must check them. On an error the returned entry may be partly filled and must
// not be used.
std::pair<LastWriteEntry, LabeledError> DecodeLastWriteEntry(const quarn::bson::Raw& doc) {
  LastWriteEntry e;
  auto uuidVal = doc.LookupErr("_id", "collUUID");
  if (!uuidVal.ok()) return {e, labelederror::NewFromErrorWithMsg(uuidVal.error(), "last write entry has no _id.collUUID")};
  if (base::Status st = uuidVal->Unmarshal(e.ID.CollUUID); !st.ok()) {
    return {e, labelederror::NewFromErrorWithMsg(st.error(), "failed to decode last write entry's collUUID")};
  }
  auto docID = doc.LookupErr("_id", "docID");
  if (!docID.ok()) return {e, labelederror::NewFromErrorWithMsg(docID.error(), "last write entry has no _id.docID")};
  e.ID.DocID = *docID;
  // Each key is paired with a pointer to the member it fills, so both times go through the same
  // checks: absent is skipped, any other type than a timestamp is an error.
  for (auto [key, slot] : {std::pair{"tsOfLastApply", &e.TsOfLastApply}, std::pair{"tsOfLastFetch", &e.TsOfLastFetch}}) {
    auto v = doc.LookupErr(key);
    if (!v.ok()) continue;
    auto ts = v->TimestampOK();
    if (!ts) return {e, labelederror::Newf("last write entry's {} is not a timestamp", key)};
    *slot = Timestamp{ts->first, ts->second};
  }
  return {e, nullptr};
}

// Can be repeated, for instance after a restart: a collection that is already there counts as
// success, and its options are not compared with the ones requested here.
LabeledError LastWriteStates::CreateLastWriteStatesCollection(const klcontext::C& ctx, std::string_view dbName) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  const std::string collName = constants::GetLastWriteStatesCollName(dbName);
  dbtypes::DestinationDatabase db = dstClient_.Database(metaDB);
  // Clustering on _id stores the documents in key order without a separate _id index, so a lookup
  // or replacement by key has one structure to go through.
  const D cmd{{"create", collName},
              {"collation", lwsSimpleCollation()},
              {"clusteredIndex", D{{"key", D{{"_id", int32_t{1}}}}, {"unique", true}, {"name", "_id_"}}}};
  LabeledError err = retryer_.WithClientTypeLogField(dbtypes::DestinationClientType)
                         .WithDatabaseLogField(metaDB)
                         .WithCollectionLogField(collName)
                         .WithErrorCodes({klerror::NamespaceNotFound})
                         .RunForTransientErrorsOnly(ctx, "Creating last writes state collection.",
                                                    [&](const klcontext::C& actx, retry::State&) -> LabeledError {
                                                      return db.RunCommand(actx, cmd).Err();
                                                    });
  // Checked after the retries, because an attempt that created the collection but lost its reply
  // makes the next attempt report that it exists.
  if (err && klerror::GetErrorCode(err) == klerror::NamespaceExists) return nullptr;
  return err;
}

// Runs two admin commands in a fixed order: sharding is enabled for the metadata database, then
// the collection is sharded. If the first fails, the second is not sent. The dbName argument only
// selects the collection; it is not the database being enabled.
LabeledError LastWriteStates::ShardLastWriteStatesCollection(const klcontext::C& ctx, std::string_view dbName) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  dbtypes::DestinationDatabase admin = dstClient_.Database("admin");
  retry::Retryer r = retryer_.WithClientTypeLogField(dbtypes::DestinationClientType).WithDatabaseLogField("admin");
  const D enable{{"enableSharding", metaDB}};
  LabeledError err = r.RunForTransientErrorsOnly(ctx, fmt::format("Enabling sharding for database {}.", metaDB),
                                                 [&](const klcontext::C& actx, retry::State&) -> LabeledError {
                                                   return admin.RunCommand(actx, enable).Err();
                                                 });
  if (err) return err;
  const std::string ns = constants::GetLastWriteStatesNamespace(metaDB, dbName);
  // The hash covers the whole _id, UUID and document ID together, so entries of one busy source
  // collection spread over the shards.
  const D shard{{"shardCollection", ns}, {"key", D{{"_id", "hashed"}}}, {"collation", lwsSimpleCollation()}};
  return r.RunForTransientErrorsOnly(ctx, fmt::format("Sharding lastWriteStates collection {}.", base::QuoteBackquote(ns)),
                                     [&](const klcontext::C& actx, retry::State&) -> LabeledError {
                                       return admin.RunCommand(actx, shard).Err();
                                     });
}

// Creation comes first, so the collection already has its clustered index and collation when it is
// sharded. A failed creation stops the sequence.
LabeledError LastWriteStates::CreateAndShardLastWriteStatesCollection(const klcontext::C& ctx, bool isShardable,
                                                                      std::string_view dbName) const {
  if (LabeledError err = CreateLastWriteStatesCollection(ctx, dbName)) return err;
  if (isShardable) return ShardLastWriteStatesCollection(ctx, dbName);
  return nullptr;
}

// Returns an entry with both times set, or an error with an empty entry. The stored document is
// looked up by its exact key and decoded by DecodeLastWriteEntry.
std::pair<LastWriteEntry, LabeledError> LastWriteStates::GetLastWriteEntry(const klcontext::C& ctx,
                                                                           std::string_view dbName,
                                                                           const quarnlib::uuid::UUID& collUUID,
                                                                           const quarn::bson::RawValue& docID) const {
  auto coll = dstClient_.Database(ctx.GetMetadataDBName()).Collection(constants::GetLastWriteStatesCollName(dbName));
  auto result = coll.FindOne(ctx, lwsKeyFilter(collUUID, docID));
  auto [raw, err] = result.Raw();
  if (err) {
    // No stored entry is the normal state of a document not yet written here, so it must be told
    // apart from a failed read.
    if (base::Is(err, quarn::ErrNoDocuments())) return {NewUninitializedLastWriteEntry(collUUID, docID), nullptr};
    return {LastWriteEntry{},
            labelederror::Wrapf(err,
                                "failed to fetch last write state from destination cluster for document in DB: {}, "
                                "collection UUID: {}, docID: {}",
                                dbName, collUUID.String(), docID.String())};
  }
  auto [entry, derr] = DecodeLastWriteEntry(raw);
  if (derr) return {LastWriteEntry{}, derr};
  // The decoder lets missing times through; they are refused here so that callers can read both
  // without testing them.
  if (!entry.TsOfLastApply || !entry.TsOfLastFetch) {
    return {LastWriteEntry{},
            labelederror::Newf("last write entry has no tsOfLastApply or tsOfLastFetch, entry: {}", entry.String())};
  }
  return {std::move(entry), nullptr};
}

// Replaces the whole stored document, so both times must be set in the entry: a time left unset is
// not kept from the earlier version but disappears.
LabeledError LastWriteStates::SetLastWriteEntry(const klcontext::C& ctx, std::string_view dbName,
                                                const LastWriteEntry& entry) const {
  const D replacement = entry.Marshal();
  // The level is tested first so that the UUID and timestamp strings are not built for each write
  // when tracing is off.
  if (ctx.Logger().GetLevel() <= logger::Level::kTrace) {
    auto line = ctx.Logger().Trace();
    line.Str("collectionUUID", entry.ID.CollUUID.String())
        .Str("tsOfLastApply", eventutil::TimestampFields(entry.TsOfLastApply))
        .Str("tsOfLastRefetch", eventutil::TimestampFields(entry.TsOfLastFetch));
    // A document ID is user data and is logged only where that is allowed. If it cannot be turned
    // into JSON, the error goes on the log line and the write still proceeds.
    if (logger::CanLogUserData()) {
      auto json = quarnlib::qbson::ShortRawJSON(entry.ID.DocID.String());
      if (json.ok()) {
        line.RawJSON("docID", *json);
      } else {
        line.HandledError(json.error());
      }
    }
    line.Msg("Updating lastWriteEntry for document.");
  }
  auto coll = dstClient_.Database(ctx.GetMetadataDBName()).Collection(constants::GetLastWriteStatesCollName(dbName));
  // With upsert, the first write for a document inserts its entry and later ones replace it. The
  // filter and the replacement carry the same _id, as a replacement cannot change it.
  auto [res, err] = coll.ReplaceOne(ctx, lwsKeyFilter(entry.ID.CollUUID, entry.ID.DocID), replacement,
                                    {quarn::options::Replace().SetUpsert(true)});
  if (err) {
    return labelederror::Wrapf(err, "failed to replace last write states entry for collUUID: {}, docID {}",
                               entry.ID.CollUUID.String(), entry.GetTruncatedDocIDForLogging());
  }
  return nullptr;
}

}  // namespace kelvane::cea

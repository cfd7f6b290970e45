/*
 * Keeps, per document of a source collection, the timestamps of its last apply and last fetch, in
 * one metadata collection on the destination per source database. LastWriteStates creates and
 * shards that collection and reads or replaces single entries; LastWriteBatch puts an in-memory
 * layer over it. A batch is used in order: Want for the ids ahead of time, one Load that queries
 * them in chunks, Get and Set against memory, then Flush to write the changed entries. Ids the
 * batch cannot key go straight through LastWriteStates, so Get and Set accept them too. A document
 * without a stored entry reads as an entry with both timestamps uninitialized, not as an error.
 */
#include "kelvane/state/replay_stores/last_write_states.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <vector>

#include "base/format.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/logger/user_data.h"
#include "kelvane/log/util/timestamp_text.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/quarn/bulk_write.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::state::replay_stores {

namespace {
using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;

// An embedded document matches by its fields in order, so collUUID must come before docID here, in
// Marshal and in the ids Load builds. Swapping them in one place would make lookups miss stored
// entries and upserts add second ones.
D lwsKeyFilter(const quarnlib::uuid::UUID& collUUID, const quarn::bson::RawValue& docID) {
  return D{{"_id", D{{"collUUID", collUUID}, {"docID", docID}}}};
}

// Plain binary comparison of strings keeps string ids that differ only in case, such as "a" and
// "A", as two separate entries. Creation and sharding both pass this value and should stay in
// step.
D lwsSimpleCollation() { return D{{"locale", "simple"}}; }
}  // namespace

std::string LastWriteEntry::GetTruncatedDocIDForLogging() const { return quarnlib::truncate::Truncate(ID.DocID.String()); }

std::string LastWriteEntry::String() const {
  return fmt::format("{{ID:{{CollUUID:{} DocID:{}}} TsOfLastApply:{} TsOfLastFetch:{}}}", ID.CollUUID.String(),
                     GetTruncatedDocIDForLogging(), util::TimestampFields(TsOfLastApply),
                     util::TimestampFields(TsOfLastFetch));
}

// An absent timestamp is left out of the document instead of being written as null.
// GetLastWriteEntry and Load reject a stored entry that lacks either field, so an entry meant to
// be read back needs both set.
D LastWriteEntry::Marshal() const {
  D doc{{"_id", D{{"collUUID", ID.CollUUID}, {"docID", ID.DocID}}}};
  if (TsOfLastApply) doc.push_back({"tsOfLastApply", *TsOfLastApply});
  if (TsOfLastFetch) doc.push_back({"tsOfLastFetch", *TsOfLastFetch});
  return doc;
}

LastWriteEntry NewUninitializedLastWriteEntry(const quarnlib::uuid::UUID& collUUID, quarn::bson::RawValue docID) {
  return LastWriteEntry{{collUUID, std::move(docID)}, UninitializedLastWriteTs, UninitializedLastWriteTs};
}

// Fails when either half of _id is missing, but accepts missing timestamps; callers that need both
// check for them afterwards. On an error the returned entry may be partly filled and must not be
// used.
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
  // Each key is paired with the field it fills, so both timestamps follow the same rule: a missing
  // field is skipped, while one of another type is an error.
  for (auto [key, slot] : {std::pair{"tsOfLastApply", &e.TsOfLastApply}, std::pair{"tsOfLastFetch", &e.TsOfLastFetch}}) {
    auto v = doc.LookupErr(key);
    if (!v.ok()) continue;
    auto ts = v->TimestampOK();
    if (!ts) return {e, labelederror::Newf("last write entry's {} is not a timestamp", key)};
    *slot = Timestamp{ts->first, ts->second};
  }
  return {e, nullptr};
}

LabeledError LastWriteStates::CreateLastWriteStatesCollection(const opcontext::C& ctx, std::string_view dbName) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  const std::string collName = constants::GetLastWriteStatesCollName(dbName);
  access::handles::DestinationDatabase db = dstClient_.Database(metaDB);
  // With a clustered index on _id the documents are stored in _id order, and no separate _id index
  // has to be maintained on each upsert.
  const D cmd{{"create", collName},
              {"collation", lwsSimpleCollation()},
              {"clusteredIndex", D{{"key", D{{"_id", int32_t{1}}}}, {"unique", true}, {"name", "_id_"}}}};
  LabeledError err = retryer_.WithClientTypeLogField(access::handles::DestinationClientType)
                         .WithDatabaseLogField(metaDB)
                         .WithCollectionLogField(collName)
                         .WithErrorCodes({errors::NamespaceNotFound})
                         .RunForTransientErrorsOnly(ctx, "Creating last writes state collection.",
                                                    [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                                      return db.RunCommand(actx, cmd).Err();
                                                    });
  // An existing collection counts as success, so the step can run again after a restart or after
  // an attempt whose reply was lost.
  if (err && errors::GetErrorCode(err) == errors::NamespaceExists) return nullptr;
  return err;
}

// Sharding is enabled on the metadata database first, and a failure there returns before the
// collection is touched. Both commands run against the admin database, which is why the collection
// is given by its full namespace.
LabeledError LastWriteStates::ShardLastWriteStatesCollection(const opcontext::C& ctx, std::string_view dbName) const {
  const std::string metaDB = ctx.GetMetadataDBName();
  access::handles::DestinationDatabase admin = dstClient_.Database("admin");
  retry::Retryer r = retryer_.WithClientTypeLogField(access::handles::DestinationClientType).WithDatabaseLogField("admin");
  const D enable{{"enableSharding", metaDB}};
  LabeledError err = r.RunForTransientErrorsOnly(ctx, fmt::format("Enabling sharding for database {}.", metaDB),
                                                 [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                                   return admin.RunCommand(actx, enable).Err();
                                                 });
  if (err) return err;
  const std::string ns = constants::GetLastWriteStatesNamespace(metaDB, dbName);
  // Hashing _id spreads entries over the shards even when ids grow steadily. Since _id is the
  // shard key, the filters on the full _id used for reads and replacements can each be routed to
  // one shard.
  const D shard{{"shardCollection", ns}, {"key", D{{"_id", "hashed"}}}, {"collation", lwsSimpleCollation()}};
  return r.RunForTransientErrorsOnly(ctx, fmt::format("Sharding lastWriteStates collection {}.", base::QuoteBackquote(ns)),
                                     [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                                       return admin.RunCommand(actx, shard).Err();
                                     });
}

LabeledError LastWriteStates::CreateAndShardLastWriteStatesCollection(const opcontext::C& ctx, bool isShardable,
                                                                      std::string_view dbName) const {
  if (LabeledError err = CreateLastWriteStatesCollection(ctx, dbName)) return err;
  if (isShardable) return ShardLastWriteStatesCollection(ctx, dbName);
  return nullptr;
}

// Reads one entry directly from the destination, without going through retryer_; a failed read is
// returned to the caller.
std::pair<LastWriteEntry, LabeledError> LastWriteStates::GetLastWriteEntry(const opcontext::C& ctx,
                                                                           std::string_view dbName,
                                                                           const quarnlib::uuid::UUID& collUUID,
                                                                           const quarn::bson::RawValue& docID) const {
  auto coll = dstClient_.Database(ctx.GetMetadataDBName()).Collection(constants::GetLastWriteStatesCollName(dbName));
  auto result = coll.FindOne(ctx, lwsKeyFilter(collUUID, docID));
  auto [raw, err] = result.Raw();
  if (err) {
    // No stored entry means nothing has been recorded for this document yet. Callers get the
    // uninitialized timestamps and need no separate case for it.
    if (base::Is(err, quarn::ErrNoDocuments())) return {NewUninitializedLastWriteEntry(collUUID, docID), nullptr};
    return {LastWriteEntry{},
            labelederror::Wrapf(err,
                                "failed to fetch last write state from destination cluster for document in DB: {}, "
                                "collection UUID: {}, docID: {}",
                                dbName, collUUID.String(), docID.String())};
  }
  auto [entry, derr] = DecodeLastWriteEntry(raw);
  if (derr) return {LastWriteEntry{}, derr};
  if (!entry.TsOfLastApply || !entry.TsOfLastFetch) {
    return {LastWriteEntry{},
            labelederror::Newf("last write entry has no tsOfLastApply or tsOfLastFetch, entry: {}", entry.String())};
  }
  return {std::move(entry), nullptr};
}

// Replaces the whole entry, or inserts it if absent. The timestamps are not compared with the
// stored ones, so the last call wins, and a caller changing one timestamp must pass the other one
// along.
LabeledError LastWriteStates::SetLastWriteEntry(const opcontext::C& ctx, std::string_view dbName,
                                                const LastWriteEntry& entry) const {
  const D replacement = entry.Marshal();
  // The level is tested first so that the texts below are not built for each write when tracing is
  // off.
  if (ctx.Logger().GetLevel() <= logger::Level::kTrace) {
    auto line = ctx.Logger().Trace();
    line.Str("collectionUUID", entry.ID.CollUUID.String())
        .Str("tsOfLastApply", util::TimestampFields(entry.TsOfLastApply))
        .Str("tsOfLastRefetch", util::TimestampFields(entry.TsOfLastFetch));
    // The document id is user data and is logged only when that is allowed. An id that cannot be
    // rendered as JSON adds its error to the log line and does not stop the write.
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
  auto [res, err] = coll.ReplaceOne(ctx, lwsKeyFilter(entry.ID.CollUUID, entry.ID.DocID), replacement,
                                    {quarn::options::Replace().SetUpsert(true)});
  if (err) {
    return labelederror::Wrapf(err, "failed to replace last write states entry for collUUID: {}, docID {}",
                               entry.ID.CollUUID.String(), entry.GetTruncatedDocIDForLogging());
  }
  return nullptr;
}

namespace {

// The zero bytes mark where each part ends, since a database name cannot contain one. Without them
// a name and the text after it could run together, and two different collections could share a
// prefix.
std::string batchCollKey(std::string_view dbName, const quarnlib::uuid::UUID& collUUID) {
  std::string k(dbName);
  k.push_back('\0');
  k += collUUID.String();
  k.push_back('\0');
  return k;
}

// The bytes are in the host's order, which is enough for keys compared within one process; they
// are not a format to store or send. The result is 9 bytes long: the 'i' and the 8 of the integer.
std::string batchIntKey(int64_t v) {
  std::string k(1, 'i');
  k.append(reinterpret_cast<const char*>(&v), sizeof v);
  return k;
}

// Ids per $in query: far below the size limit of a command for ids of ordinary sizes.
constexpr size_t kLastWriteBatchQueryIDs = 500;

}  // namespace

// Builds a key under which equal ids meet whatever their numeric type: Int32 5, Int64 5 and Double
// 5.0 all become 'i' plus the integer 5, just as they compare equal in a query on _id. The other
// supported types use their type byte plus their raw value, so a string and a binary with the same
// bytes stay apart. An empty result means the id cannot be batched and has to take the
// single-entry path.
std::optional<std::string> BatchIDKey(const quarn::bson::RawValue& id) {
  using T = quarn::bson::bsontype::Type;
  switch (id.Type) {
    case T::String:
    case T::ObjectID:
    case T::Binary:
    case T::DateTime: {
      std::string k(1, static_cast<char>(id.Type));
      k.append(reinterpret_cast<const char*>(id.Value.data()), id.Value.size());
      return k;
    }
    case T::Int32:
      if (auto v = id.Int32OK()) return batchIntKey(*v);
      return std::nullopt;
    case T::Int64:
      if (auto v = id.Int64OK()) return batchIntKey(*v);
      return std::nullopt;
    case T::Double: {
      // -2^63 <= d < 2^63, integral: exactly one 64-bit integer.
      auto d = id.DoubleOK();
      // The upper bound is exclusive because 2^63 does not fit int64_t, and casting it would be
      // undefined. For example, 2.5, NaN and 2^63 get no key, while -0.0 gets the key of 0.
      if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return batchIntKey(static_cast<int64_t>(*d));
    }
    default:
      return std::nullopt;
  }
}

// Registers a document for Load, so it has to be called before it: a slot added later would be
// answered as uninitialized without the destination having been asked. Asking twice for one
// document keeps the first slot, and an id without a key is skipped here and read singly by Get.
void LastWriteBatch::Want(std::string_view dbName, const quarnlib::uuid::UUID& collUUID,
                          const quarn::bson::RawValue& docID) {
  std::string key = batchCollKey(dbName, collUUID);
  // A Decimal128 can equal an integer or double id yet has no key of its own. One document could
  // then have a state in memory and another written directly, so the whole collection is taken out
  // of the batch.
  if (docID.Type == quarn::bson::bsontype::Type::Decimal128) {
    unbatchedColls_.insert(std::move(key));
    return;
  }
  std::optional<std::string> id = BatchIDKey(docID);
  if (!id) return;
  std::string full = key + *id;
  slots_.try_emplace(std::move(full), slot{std::string(dbName), std::move(key), NewUninitializedLastWriteEntry(collUUID, docID)});
}

// Fills the slots from the destination, one set of queries per source database. Slots whose
// document has no stored entry keep the uninitialized entry from Want, which matches what
// GetLastWriteEntry returns in that case.
LabeledError LastWriteBatch::Load(const opcontext::C& ctx) {
  loaded_ = true;
  std::map<std::string, std::vector<A>> queries;  // per source database, chunks of ids
  for (auto it = slots_.begin(); it != slots_.end();) {
    // The exclusion is applied here and not in Want because the Decimal128 id may arrive after
    // other ids of its collection already have slots.
    if (unbatchedColls_.count(it->second.collKey)) {
      it = slots_.erase(it);
      continue;
    }
    std::vector<A>& chunks = queries[it->second.dbName];
    // A new chunk starts when there is none or the last one is full: 1201 ids in one database
    // become chunks of 500, 500 and 201.
    if (chunks.empty() || chunks.back().size() >= kLastWriteBatchQueryIDs) chunks.emplace_back();
    const LastWriteKey& id = it->second.entry.ID;
    chunks.back().push_back(D{{"collUUID", id.CollUUID}, {"docID", id.DocID}});
    ++it;
  }
  for (const auto& [dbName, chunks] : queries) {
    auto coll = lws_.dstClient_.Database(ctx.GetMetadataDBName()).Collection(constants::GetLastWriteStatesCollName(dbName));
    for (const A& ids : chunks) {
      // At most one entry can match each id, so a batch size equal to the number of ids leaves
      // room for the full result in one reply.
      auto [cursor, err] = coll.Find(ctx, D{{"_id", D{{"$in", ids}}}},
                                     {quarn::options::Find().SetBatchSize(static_cast<int32_t>(ids.size()))});
      if (err) {
        return labelederror::Wrapf(err, "failed to fetch last write states from destination cluster for {} documents in DB: {}",
                                   ids.size(), dbName);
      }
      while (cursor->Next(ctx.Context())) {
        // Copies the bytes so that doc owns them and does not depend on the cursor's current
        // buffer.
        quarn::bson::Raw doc(std::vector<uint8_t>(cursor->Current.bytes().begin(), cursor->Current.bytes().end()));
        auto [entry, derr] = DecodeLastWriteEntry(doc);
        if (derr) return derr;
        if (!entry.TsOfLastApply || !entry.TsOfLastFetch) {
          return labelederror::Newf("last write entry has no tsOfLastApply or tsOfLastFetch, entry: {}", entry.String());
        }
        // The key is rebuilt from the stored id, whose numeric type may differ from the one asked
        // for; a stored Int64 7 still finds the slot requested with Double 7.0.
        std::optional<std::string> id = BatchIDKey(entry.ID.DocID);
        auto it = id ? slots_.find(batchCollKey(dbName, entry.ID.CollUUID) + *id) : slots_.end();
        if (it == slots_.end()) {
          return labelederror::Newf("the destination returned a last write entry for a document not asked for, entry: {}",
                                    entry.String());
        }
        it->second.entry = std::move(entry);
      }
      // Next also returns false on a failure. Without this check a broken read would look like the
      // end of the results, and the unread entries would pass for uninitialized ones.
      if (base::Error cerr = cursor->Err()) {
        return labelederror::Wrapf(labelederror::NewFromError(cerr),
                                   "failed to read last write states from destination cluster in DB: {}", dbName);
      }
    }
  }
  return nullptr;
}

// Returns null before Load, for an id without a key and for a document not asked for or excluded.
// Get and Set both take null as the signal to go to the destination directly.
const LastWriteBatch::slot* LastWriteBatch::find(std::string_view dbName, const quarnlib::uuid::UUID& collUUID,
                                                 const quarn::bson::RawValue& docID) const {
  if (!loaded_) return nullptr;
  std::optional<std::string> id = BatchIDKey(docID);
  if (!id) return nullptr;
  auto it = slots_.find(batchCollKey(dbName, collUUID) + *id);
  return it == slots_.end() ? nullptr : &it->second;
}

std::pair<LastWriteEntry, LabeledError> LastWriteBatch::Get(const opcontext::C& ctx, std::string_view dbName,
                                                            const quarnlib::uuid::UUID& collUUID,
                                                            const quarn::bson::RawValue& docID) const {
  if (const slot* s = find(dbName, collUUID, docID)) return {s->entry, nullptr};
  return lws_.GetLastWriteEntry(ctx, dbName, collUUID, docID);
}

// A batched entry changes only in memory: later calls to Get on this batch see it, but the
// destination does not until Flush. Several calls for one document between flushes result in a
// single replacement holding the last value.
LabeledError LastWriteBatch::Set(const opcontext::C& ctx, std::string_view dbName, const LastWriteEntry& entry) {
  // The lookup is shared with the const Get, hence the cast; it is valid because this method is
  // itself not const.
  if (auto* s = const_cast<slot*>(find(dbName, entry.ID.CollUUID, entry.ID.DocID))) {
    s->entry = entry;
    s->dirty = true;
    return nullptr;
  }
  return lws_.SetLastWriteEntry(ctx, dbName, entry);
}

// Writes only the slots changed by Set, grouped by source database because each has its own
// collection. A group comes into being with its first model, so BulkWrite is never given an empty
// list, and a flush without changes sends nothing.
LabeledError LastWriteBatch::Flush(const opcontext::C& ctx) {
  std::map<std::string, quarn::WriteModels> perDB;
  for (auto& [key, s] : slots_) {
    if (!s.dirty) continue;
    auto m = std::make_shared<quarn::ReplaceOneModel>();
    m->Filter = lwsKeyFilter(s.entry.ID.CollUUID, s.entry.ID.DocID);
    m->Replacement = s.entry.Marshal();
    // A slot may stand for a document with no stored entry yet, which a replacement without upsert
    // would silently skip.
    m->Upsert = true;
    perDB[s.dbName].push_back(std::move(m));
    s.dirty = false;
  }
  for (const auto& [dbName, models] : perDB) {
    auto coll = lws_.dstClient_.Database(ctx.GetMetadataDBName()).Collection(constants::GetLastWriteStatesCollName(dbName));
    auto [res, err] = coll.BulkWrite(ctx, models);
    if (err) {
      return labelederror::Wrapf(err, "failed to replace {} last write states entries in DB: {}", models.size(), dbName);
    }
  }
  return nullptr;
}

}  // namespace kelvane::state::replay_stores

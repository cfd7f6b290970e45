/*
 * Holds the progress figures of a migration instance in memory and keeps copies of them as
 * documents in one metadata collection on the destination. Stored documents are replaced whole by
 * _id with upsert, so a write can be retried without harm. Restore loads an instance's own
 * documents back, while PopulateCollectionStatsFromCoordinator gives a follower the coordinator's
 * entries under its own id. Memory consists of a map of collection entries under
 * collectionStatsLock_, two times under tsMu_ and an atomic event count. Where both locks are
 * needed, collectionStatsLock_ is taken first.
 */
#include "kelvane/coordinator/statistics/statistics.h"

#include <functional>

#include "kelvane/access/handles/collection.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/config/versionflags/versionflags.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/core/errors/error_codes.h"
#include "kelvane/state/globalstate/cursor_walk.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/options/readoptions.h"
#include "quarn-driver/options/writeoptions.h"
#include "quarn-driver/readconcern/readconcern.h"
#include "quarn-driver/readpref/readpref.h"
#include "quarn-driver/writeconcern/writeconcern.h"

namespace kelvane::statistics {

namespace {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::D;

// Tags the retryer's log lines with client type, database and, by default, collection;
// CreateStatsColl passes false to leave the collection out.
retry::Retryer statsRetryer(const opcontext::C& ctx, const retry::Retryer& retryer, bool withCollection = true) {
  retry::Retryer r = retryer.WithClientTypeLogField(util::dbtypes::Destination).WithDatabaseLogField(ctx.GetMetadataDBName());
  return withCollection ? r.WithCollectionLogField(StatsCollName) : r;
}

access::handles::DestinationCollection statsColl(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                         const std::vector<quarn::options::CollectionOptions>& opts = {}) {
  return client.Database(ctx.GetMetadataDBName()).Collection(std::string(StatsCollName), opts);
}

// Restore reads through this handle: linearizable reads from the primary reflect writes that
// completed before the read began, so an instance does not resume from older figures than it last
// stored.
access::handles::DestinationCollection linearizableStatsColl(const opcontext::C& ctx, const access::handles::DestinationClient& client) {
  return statsColl(ctx, client,
                   {quarn::options::Collection()
                        .SetReadConcern(quarn::readconcern::Linearizable())
                        .SetReadPreference(quarn::readpref::Primary())});
}

// The key document in its stored order (id, uuid, fieldName), as a filter on _id.
base::Result<quarn::bson::Raw> keyFilter(const StatsKey& key) {
  // The key is encoded first and embedded as raw bytes, so the filter compares _id as one whole
  // document instead of field by field. Only this step returns an error to the caller; the outer
  // document merely wraps bytes that are already encoded, hence the direct value() below.
  KL_ASSIGN_OR_RETURN(std::vector<uint8_t> keyBytes, quarn::bson::Marshal(key));
  return quarn::bson::Raw(quarn::bson::Marshal(D{{"_id", quarn::bson::Raw(std::move(keyBytes))}}).value());
}

// The two times belong to an instance and not to a collection, so the uuid part keeps its default
// value and fieldName alone tells the two documents of one instance apart.
StatsKey timestampKey(const std::string& kelvaneID, std::string_view fieldName) {
  return StatsKey{kelvaneID, UUID{}, std::string(fieldName)};
}

// Runs fn on each stored document; the walk closes the cursor on every path.
LabeledError eachDocument(const opcontext::C& ctx, quarn::Cursor& cursor,
                          const std::function<LabeledError(const quarn::bson::Raw&)>& fn) {
  return state::globalstate::walkCursor(ctx, cursor, [&](const quarn::Cursor& cur) { return fn(cur.Current); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

CollectionStats::CollectionStats(retry::Retryer retryer, std::string kelvaneID, UUID uuid, int64_t estimatedTotalBytes,
                                 int64_t estimatedCopiedBytes, int32_t numSrcIndexes)
    : retryer_(std::move(retryer)),
      kelvaneID_(std::move(kelvaneID)),
      uuid_(uuid),
      estimatedTotalBytes_(estimatedTotalBytes),
      estimatedCopiedBytes_(estimatedCopiedBytes),
      numSrcIndexes_(numSrcIndexes) {}

// Loads each counter separately, so a concurrent UpdateStats may fall between two loads. The
// partition counts are not set here and keep their 0 from marshalableCs.
marshalableCs CollectionStats::ToMarshalable() const {
  marshalableCs doc;
  doc.ID = StatsKey{kelvaneID_, uuid_, std::string(CollectionStatsFieldName)};
  doc.EstimatedTotalBytes = estimatedTotalBytes_.load();
  doc.EstimatedCopiedBytes = estimatedCopiedBytes_.load();
  doc.NumSrcIndexes = numSrcIndexes_.load();
  return doc;
}

// Inverse of ToMarshalable: instance id and uuid are taken out of the _id, while its field name
// and the partition counts are not carried into memory. The retryer is passed in because the
// stored document has none.
std::shared_ptr<CollectionStats> CollectionStats::ToMemoryFormat(const marshalableCs& doc, retry::Retryer retryer) {
  return std::make_shared<CollectionStats>(std::move(retryer), doc.ID.ID, doc.ID.UUID, doc.EstimatedTotalBytes,
                                           doc.EstimatedCopiedBytes, doc.NumSrcIndexes);
}

LabeledError CollectionStats::Persist(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) const {
  // The snapshot is taken before the retry loop, so each attempt writes the same document. Bytes
  // added by UpdateStats after this point reach the destination with the next Persist.
  const marshalableCs doc = ToMarshalable();
  auto encoded = quarn::bson::Marshal(doc);
  if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal collection statistics");
  auto filter = keyFilter(doc.ID);
  if (!filter.ok()) return labelederror::NewFromErrorWithMsg(filter.error(), "failed to marshal collection statistics");
  const quarn::bson::Raw replacement(std::move(*encoded));
  LabeledError err = statsRetryer(ctx, retryer_).RunForTransientErrorsOnly(
      ctx, "Persisting collection statistics.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
        return statsColl(c, dstClient).ReplaceOne(c, *filter, replacement, {quarn::options::Replace().SetUpsert(true)}).second;
      });
  return labelederror::Wrap(err, "failed to persist collection statistics");
}

// ---------------------------------------------------------------------------------------------------------

void Stats::clearMemoryLocked() {
  // Entries are shared pointers, so a caller that fetched one earlier can go on using it after it
  // leaves the map.
  collectionStats_.clear();
  {
    // tsMu_ is taken while collectionStatsLock_ is held; code that took them in the opposite order
    // could deadlock with this.
    base::MutexLock lk(tsMu_);
    lastAppliedCrudTs_.reset();
    lastAppliedDDLTs_.reset();
  }
  totalEventsApplied_.store(0);
}

// The check for an existing collection sits inside the retried function, so it also covers an
// attempt that created the collection but lost its reply: the next attempt finds it there and ends
// in success.
LabeledError Stats::CreateStatsColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) {
  return statsRetryer(ctx, retryer_, /*withCollection=*/false)
      .WithErrorCodes({errors::NamespaceNotFound})
      .RunForTransientErrorsOnly(ctx, "Creating the statistics collection.",
                                 [&](const opcontext::C& c, retry::State&) -> LabeledError {
                                   LabeledError err = dstClient.Database(c.GetMetadataDBName()).CreateCollection(c, std::string(StatsCollName));
                                   // Already created (by an earlier start or another instance): success.
                                   if (err && errors::GetErrorCode(err) == errors::NamespaceExists) return nullptr;
                                   return err;
                                 });
}

LabeledError Stats::PersistLastAppliedTs(const opcontext::C& ctx, const std::string& kelvaneID,
                                         const access::handles::DestinationClient& dstClient) {
  // A time that is absent still gets a document, so the stored pair mirrors memory in that case
  // too.
  const lastAppliedTsSerialization docs[2] = {
      {timestampKey(kelvaneID, LastAppliedCrudTsFieldName), GetLastAppliedCrudTs()},
      {timestampKey(kelvaneID, LastAppliedDDLTsFieldName), GetLastAppliedDDLTs()},
  };
  // Both documents are encoded before the first write, so a marshalling failure leaves the
  // destination untouched.
  std::vector<std::pair<quarn::bson::Raw, quarn::bson::Raw>> writes;  // filter, replacement
  for (const auto& doc : docs) {
    auto encoded = quarn::bson::Marshal(doc);
    auto filter = keyFilter(doc.ID);
    if (!encoded.ok()) return labelederror::NewFromErrorWithMsg(encoded.error(), "failed to marshal last applied timestamp");
    if (!filter.ok()) return labelederror::NewFromErrorWithMsg(filter.error(), "failed to marshal last applied timestamp");
    writes.emplace_back(*filter, quarn::bson::Raw(std::move(*encoded)));
  }
  LabeledError err = statsRetryer(ctx, retryer_).RunForTransientErrorsOnly(
      ctx, "Persisting last applied CRUD and DDL timestamps.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
        // CRUD is written before DDL, and the first error ends the attempt. A retry writes both
        // again, which for one already stored just repeats the same replacement.
        for (const auto& [filter, replacement] : writes) {
          auto [res, werr] = statsColl(c, dstClient).ReplaceOne(c, filter, replacement, {quarn::options::Replace().SetUpsert(true)});
          if (werr) return werr;
        }
        return nullptr;
      });
  return labelederror::Wrap(err, "failed to persist last applied CRUD and DDL timestamps");
}

LabeledError Stats::Restore(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                            const std::string& kelvaneID) {
  {
    // Memory is emptied before anything is read, so a failed restore leaves no figures from before
    // the call. The lock ends with this block because AddCollectionStats takes it itself further
    // down.
    base::MutexLock lk(collectionStatsLock_);
    clearMemoryLocked();
  }
  const access::handles::DestinationCollection coll = linearizableStatsColl(ctx, dstClient);

  auto crudKey = quarn::bson::Marshal(timestampKey(kelvaneID, LastAppliedCrudTsFieldName));
  auto ddlKey = quarn::bson::Marshal(timestampKey(kelvaneID, LastAppliedDDLTsFieldName));
  if (!crudKey.ok() || !ddlKey.ok()) return labelederror::New("failed to marshal last applied timestamp");
  // Matches at most two documents, by their whole _id. A time whose document is missing stays
  // absent, as the clearing above left it.
  const D tsFilter{{"$or", A{D{{"_id", quarn::bson::Raw(*crudKey)}}, D{{"_id", quarn::bson::Raw(*ddlKey)}}}}};
  LabeledError err = statsRetryer(ctx, retryer_).RunForTransientErrorsOnly(
      ctx, "Restoring last applied CRUD and DDL timestamps.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
        auto [cursor, ferr] = coll.Find(c, tsFilter);
        if (ferr) return ferr;
        return eachDocument(c, *cursor, [&](const quarn::bson::Raw& raw) -> LabeledError {
          lastAppliedTsSerialization doc;
          if (base::Status st = quarn::bson::Unmarshal(raw.bytes(), doc); !st.ok()) {
            return labelederror::NewFromErrorWithMsg(st.error(), "failed to decode lastAppliedTsID document");
          }
          // Locked per document and not across the cursor walk, so readers of the times do not
          // wait for the network.
          base::MutexLock lk(tsMu_);
          // The field name in the key, not the order of arrival, decides which time is set.
          if (doc.ID.FieldName == LastAppliedCrudTsFieldName) lastAppliedCrudTs_ = doc.Ts;
          if (doc.ID.FieldName == LastAppliedDDLTsFieldName) lastAppliedDDLTs_ = doc.Ts;
          return nullptr;
        });
      });
  if (err) return labelederror::Wrap(err, "failed to iterate to read collection lastAppliedTs from destination");

  std::vector<std::shared_ptr<CollectionStats>> entries;
  // The uuids of the collections are not known yet, so this filter matches two parts of the _id
  // instead of the whole key.
  const D csFilter{{"_id.id", kelvaneID}, {"_id.fieldName", std::string(CollectionStatsFieldName)}};
  err = statsRetryer(ctx, retryer_).RunForTransientErrorsOnly(
      ctx, "Restoring collection stats.", [&](const opcontext::C& c, retry::State&) -> LabeledError {
        // An earlier attempt may have failed halfway through its cursor; starting empty keeps its
        // entries out of the result.
        entries.clear();
        auto [cursor, ferr] = coll.Find(c, csFilter);
        if (ferr) return ferr;
        return eachDocument(c, *cursor, [&](const quarn::bson::Raw& raw) -> LabeledError {
          marshalableCs doc;
          if (base::Status st = quarn::bson::Unmarshal(raw.bytes(), doc); !st.ok()) {
            return labelederror::NewFromErrorWithMsg(st.error(), "failed to decode collection stats document");
          }
          entries.push_back(CollectionStats::ToMemoryFormat(doc, retryer_));
          return nullptr;
        });
      });
  if (err) return labelederror::Wrap(err, "failed to get stats map from destination");
  // Entries reach the map only after the whole read has succeeded, so a read error does not leave
  // part of the collections visible.
  for (auto& e : entries) AddCollectionStats(std::move(e));
  return nullptr;
}

LabeledError Stats::PopulateCollectionStatsFromCoordinator(const opcontext::C& ctx,
                                                           const access::handles::DestinationClient& dstClient,
                                                           const std::string& coordinatorID, const std::string& ownID) {
  std::vector<std::shared_ptr<CollectionStats>> entries;
  // Selects just the coordinator's collection entries; its two time documents carry other field
  // names.
  const D filter{{"_id.id", coordinatorID}, {"_id.fieldName", std::string(CollectionStatsFieldName)}};
  const access::handles::DestinationCollection coll = statsColl(ctx, dstClient);
  LabeledError err;
  {
    // Readers of the map wait while the coordinator's entries are read.
    base::MutexLock lk(collectionStatsLock_);
    err = statsRetryer(ctx, retryer_).RunForTransientErrorsOnly(
        ctx, "Populating collection stats based on the collection stats initially created and persisted by the coordinator.",
        [&](const opcontext::C& c, retry::State& state) -> LabeledError {
          entries.clear();
          auto [cursor, ferr] = coll.Find(c, filter);
          if (ferr) return ferr;
          return eachDocument(c, *cursor, [&](const quarn::bson::Raw& raw) -> LabeledError {
            marshalableCs doc;
            if (base::Status st = quarn::bson::Unmarshal(raw.bytes(), doc); !st.ok()) {
              return labelederror::NewFromErrorWithMsg(st.error(), "failed to decode coordinator collection stats document");
            }
            // Uuid, total size and index count are taken over, the copied bytes are not. For
            // example, a coordinator document with 500 total bytes, 200 copied and 3 indexes
            // becomes an entry under ownID with 500, 0 and 3.
            entries.push_back(std::make_shared<CollectionStats>(retryer_, ownID, doc.ID.UUID, doc.EstimatedTotalBytes, 0,
                                                                doc.NumSrcIndexes));
            state.IterationSuccess();
            return nullptr;
          });
        });
  }
  // On a read error memory is still as it was, because the clearing happens only after this check.
  if (err) {
    return labelederror::Wrap(err, "failed to populate collection stats based on the collection stats initially created "
                                   "and persisted by the coordinator");
  }
  base::MutexLock lk(collectionStatsLock_);
  // Resets the two times and the applied-events count as well, not just the map.
  clearMemoryLocked();
  for (auto& e : entries) {
    collectionStats_[e->GetUUID()] = e;
    // Persist takes neither lock of this class, so it can run with collectionStatsLock_ held; map
    // readers wait until the writes are done. The first failed write ends the loop and is
    // returned.
    if (LabeledError perr = e->Persist(ctx, dstClient)) return perr;
  }
  return nullptr;
}

LabeledError Stats::ClearPersistence(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient) {
  // Majority write concern makes the drop wait until most members have it, so a failover does not
  // bring the old documents back.
  const access::handles::DestinationCollection coll =
      statsColl(ctx, dstClient, {quarn::options::Collection().SetWriteConcern(quarn::writeconcern::WithOptions(nullptr, {quarn::writeconcern::WMajority()}))});
  LabeledError err = statsRetryer(ctx, retryer_).RunForTransientErrorsOnly(
      ctx, "Dropping statistics collection.",
      [&](const opcontext::C& c, retry::State&) -> LabeledError { return coll.Drop(c); });
  // If the drop fails, the figures in memory stay as they are.
  if (err) return err;
  base::MutexLock lk(collectionStatsLock_);
  clearMemoryLocked();
  return nullptr;
}

void Stats::AddCollectionStats(std::shared_ptr<CollectionStats> cs) {
  base::MutexLock lk(collectionStatsLock_);
  // An entry with the same uuid is replaced. std::move is only a cast here: the pointer is taken
  // over inside the assignment, after cs->GetUUID() has been read for the key.
  collectionStats_[cs->GetUUID()] = std::move(cs);
}

// Hands out a shared pointer, so the caller can update the entry's counters without the map lock.
// An unknown uuid gives nullptr.
std::shared_ptr<CollectionStats> Stats::GetCollectionStats(const UUID& uuid) const {
  base::MutexLock lk(collectionStatsLock_);
  auto it = collectionStats_.find(uuid);
  return it == collectionStats_.end() ? nullptr : it->second;
}

int Stats::GetNumCollections() const {
  base::MutexLock lk(collectionStatsLock_);
  return static_cast<int>(collectionStats_.size());
}

// Summed afresh on each call, so no running total has to be kept in step with the map; an empty
// map gives 0.
int32_t Stats::GetNumSrcIndexes() const {
  base::MutexLock lk(collectionStatsLock_);
  int32_t n = 0;
  for (const auto& [uuid, cs] : collectionStats_) n += cs->GetNumSrcIndexes();
  return n;
}

void Stats::SetLastAppliedCrudTs(std::optional<Timestamp> ts) {
  // An absent time does not erase the one already recorded.
  if (!ts) return;
  base::MutexLock lk(tsMu_);
  lastAppliedCrudTs_ = ts;
}

void Stats::SetLastAppliedDDLTs(const opcontext::C& ctx, std::optional<Timestamp> ts) {
  if (!ts) return;
  // With this flag enabled the DDL time is left as it is. A context without version flags counts
  // as not enabled, so the time is recorded.
  if (ctx.VersionFlags() && ctx.VersionFlags()->IsEnabled(versionflags::GlobalVersionFlag::DoNotRunDDLEventApplier)) return;
  base::MutexLock lk(tsMu_);
  lastAppliedDDLTs_ = ts;
}

std::optional<Timestamp> Stats::GetLastAppliedCrudTs() const {
  base::MutexLock lk(tsMu_);
  return lastAppliedCrudTs_;
}

std::optional<Timestamp> Stats::GetLastAppliedDDLTs() const {
  base::MutexLock lk(tsMu_);
  return lastAppliedDDLTs_;
}

std::optional<Timestamp> Stats::GetLastAppliedTs() const {
  // One lock covers both times, so the comparison uses a consistent pair. With CRUD at second 100
  // and DDL at second 90 the DDL time is returned; with CRUD at 80 it is the CRUD time. If just
  // one is set, that one is returned; if neither is, the first check hands back the absent DDL
  // time.
  base::MutexLock lk(tsMu_);
  if (!lastAppliedCrudTs_) return lastAppliedDDLTs_;
  if (!lastAppliedDDLTs_) return lastAppliedCrudTs_;
  return lastAppliedCrudTs_->T < lastAppliedDDLTs_->T ? lastAppliedCrudTs_ : lastAppliedDDLTs_;
}

}  // namespace kelvane::statistics

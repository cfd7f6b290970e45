#pragma once
// CRUDEventApplier: applies the insert, update, replace and delete events of a source of 6.0 or later to the
// destination, and the create events that reach a CRUD processor. A batch is applied in destination
// transactions bounded by a share of the destination's transaction lifetime limit; events of capped
// collections are held back and applied one at a time after them; a transaction failure that one-at-a-time
// application can remedy sends the rest of the batch through ApplyEvent. For each event the applier skips
// dropped collections, keys collated collections by the collation key of the id, skips events an earlier
// refetch covers, refetches the document from the source when the event cannot be applied as it stands, and
// records the document's last-write state in the same transaction as the write.
//
// One applier per processor, called by that processor's task only, one call at a time; no locks of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/replay/apply/batch_writes.h"
#include "kelvane/state/replay_stores/collation_translation.h"
#include "kelvane/state/replay_stores/last_write_states.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/namespaces/remap.h"

namespace kelvane::replay::apply {

class CreateEventHandler;

struct Options {
  int ThreadNum = 0;
  access::handles::SourceClient SrcClient;
  access::handles::DestinationClient DstClient;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> UuidMap;
  int64_t TransactionLifetimeLimitSeconds = 60;
  retry::Retryer Retryer = retry::Retryer::New(retry::DefaultDurationLimit);
  std::optional<state::globalstate::DocumentFilter> DocFilter;
  state::namespaces::Remap Nsr;
  // The clock that times a batch's transaction; the context's when null.
  base::Clock* Clock = nullptr;
};

// What a refetch read: the cluster time at or after which the source was read, and the source collection name
// under which the document was found.
struct refetchTsAndSrcCollName {
  quarn::bson::primitive::Timestamp refetchTs;
  std::string refetchedSrcCollName;
  quarn::bson::primitive::Timestamp RefetchTs() const { return refetchTs; }
};

// "no events were applied in the transaction": compared by identity; never leaves the applier.
const base::Error& errZeroEventsProcessedInTransaction();

// Whether the rest of a batch whose transaction failed with err is applied one event at a time.
bool shouldApplyBatchEventsOneByOne(const klcontext::C& ctx, const base::Error& err);

class CRUDEventApplier final : public pipeline::ChangeEventApplier {
 public:
  CRUDEventApplier(const klcontext::C& ctx, Options opts);
  ~CRUDEventApplier() override;

  labelederror::LabeledError ApplyEvent(const klcontext::C& ctx, const pipeline::ApplyEvent& event) override;
  labelederror::LabeledError ApplyEventsBatch(const klcontext::C& ctx,
                                              const std::vector<pipeline::ApplyEvent>& events) override;
  std::string String() const override;

  // Applies one event inside a batch transaction; returns whether it belongs to a capped collection (and is
  // held back). sessionCtx carries the destination session, nonSessionCtx does not.
  // lastWrites, when given, holds the transaction's last-write entries; writes, when given, gathers the
  // event's destination writes (sent by its Run before the transaction commits) instead of sending them.
  std::pair<bool, labelederror::LabeledError> MaybeApplyOneEventFromBatch(const klcontext::C& sessionCtx,
                                                                          const klcontext::C& nonSessionCtx, size_t i,
                                                                          const pipeline::ApplyEvent& event,
                                                                          state::replay_stores::LastWriteBatch* lastWrites = nullptr,
                                                                          BatchWrites* writes = nullptr);
  std::pair<quarn::bson::RawValue, labelederror::LabeledError> GenerateCollatedID(
      const klcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collUUID,
      const quarn::bson::primitive::D& collation, const quarn::bson::RawValue& docID) const;

  // Decides whether to refetch the document from the source and, when it does, revises the event into a
  // replace of the refetched document or a delete. nonSessionCtx must not carry a destination session.
  std::pair<std::optional<refetchTsAndSrcCollName>, labelederror::LabeledError> MaybeRefetchAndUpdateEvent(
      const klcontext::C& nonSessionCtx, event::ParsedEvent& event,
      quarn::bson::primitive::Timestamp lwsTsOfLastApply, bool prevTxnFailed) const;
  struct RefetchResult {
    std::optional<quarn::bson::Raw> doc;
    quarn::bson::primitive::Timestamp refetchTs;
    std::string srcCollName;
  };
  std::pair<RefetchResult, labelederror::LabeledError> RefetchDocument(
      const klcontext::C& ctx, event::ParsedEvent& event, quarn::bson::primitive::Timestamp lwsTsOfLastApply) const;

  base::Duration ApplyTransactionMaxDuration() const { return applyTransactionMaxDuration_; }

  std::string KelvaneID;

 private:
  struct batchTxnResult {
    size_t processed = 0;
    std::vector<size_t> heldBack;  // positions in the batch
  };
  std::pair<batchTxnResult, labelederror::LabeledError> runOneBatchTransaction(
      const klcontext::C& ctx, int txnCount, size_t start, const std::vector<pipeline::ApplyEvent>& events);
  std::pair<batchTxnResult, labelederror::LabeledError> applyEventsBatchInTransaction(
      const klcontext::C& sessionCtx, const klcontext::C& nonSessionCtx, base::TimePoint startTime,
      int txnCount, size_t start, const std::vector<pipeline::ApplyEvent>& events);
  // One event applied alone, in transactions of its own: what the attempts share.
  struct singleApply {
    const access::handles::DestinationDatabase& dstDB;
    event::ParsedEvent& event;
    const state::globalstate::UUIDEntry& entry;
    const access::handles::DestinationSession& session;
    std::string opType;  // as delivered: a refetch may turn the event into another
    std::string srcDB;
    std::string cachedSrcCollName;
    std::string cachedDstCollName;
    bool needRefetchBecausePrevTxnFailed = false;
    bool didRefetch = false;
    std::optional<bool> lastResult;  // whether the last transaction's write was refused by the server
    bool idUniqueOnlyPerShard = false;
  };
  std::pair<bool, labelederror::LabeledError> singleApplyTxnBody(const klcontext::C& ctx, const klcontext::C& sctx,
                                                                 singleApply& a, const std::string& collName);
  labelederror::LabeledError runSingleApplyTxn(const klcontext::C& ctx, singleApply& a, const std::string& collName);
  // The transaction retried for transient errors and renamed collections, refetching after a duplicate key or a
  // document constraint.
  labelederror::LabeledError applyInTransactions(const klcontext::C& ctx, singleApply& a);
  labelederror::LabeledError retryByRefetching(const klcontext::C& ctx, singleApply& a);
  labelederror::LabeledError applyEventForCappedCollection(const klcontext::C& ctx,
                                                           const access::handles::DestinationDatabase& dstDB,
                                                           event::ParsedEvent& event,
                                                           const state::globalstate::UUIDEntry& entry);
  std::shared_ptr<const state::globalstate::UUIDEntry> getUUIDEntryForEvent(const klcontext::C& ctx,
                                                                     const event::ParsedEvent& event) const;
  labelederror::LabeledError maybeSetCollatedIDInEvent(const klcontext::C& ctx, const state::globalstate::UUIDEntry& entry,
                                                       event::ParsedEvent& event) const;
  labelederror::LabeledError updateLastWriteEntry(const klcontext::C& ctx, std::string_view srcDBName,
                                                  state::replay_stores::LastWriteEntry& entry, quarn::bson::primitive::Timestamp eventTs,
                                                  const std::optional<quarn::bson::primitive::Timestamp>& refetchTs,
                                                  state::replay_stores::LastWriteBatch* lastWrites = nullptr) const;
  labelederror::LabeledError onCreateEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                           const event::ParsedEvent& event);
  access::handles::DestinationDatabase destinationDatabase(const event::ParsedEvent& event) const;
  // Whether the destination collection's _id is unique only within each shard (sharded on another key): there
  // a document written whole (an insert, a replace) first has every document of its _id deleted, wherever its
  // shard-key value put them, and a delete removes every one, so that no write can leave a second copy on
  // another shard. Asked of the destination once per collection: its shard key stays as destination
  // preparation made it, and a collection the replay shards later has all its chunks on one shard (the
  // balancer is off). Outside any transaction (the answer comes from the config database).
  std::pair<bool, labelederror::LabeledError> idUniqueOnlyPerShard(const klcontext::C& ctx,
                                                                   const quarnlib::uuid::UUID& dstUUID);

  // The destination writes of one event of a batch transaction, queued when they can go with others'.
  labelederror::LabeledError queueEventWrites(const klcontext::C& ctx, BatchWrites& writes,
                                              const access::handles::DestinationDatabase& dstDB,
                                              const event::ParsedEvent& event, const std::string& collName,
                                              bool forRefetch, const quarnlib::uuid::UUID& dstUUID,
                                              bool idPerShard);
  // The destination writes of one event. idPerShard: the collection's _id is unique only per shard.
  labelederror::LabeledError doApplyEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                          const event::ParsedEvent& event, const std::string& collName,
                                          bool forRefetch, bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                          bool idPerShard);
  labelederror::LabeledError onInsertEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                           const event::ParsedEvent& event, const std::string& collName,
                                           bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                           bool idPerShard) const;
  labelederror::LabeledError onUpdateEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                           const event::ParsedEvent& event, const std::string& collName,
                                           bool forCappedColl, const quarnlib::uuid::UUID& dstUUID) const;
  labelederror::LabeledError onReplaceEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                            const event::ParsedEvent& event, const std::string& collName,
                                            bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                            bool idPerShard) const;
  labelederror::LabeledError onDeleteEvent(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                           const event::ParsedEvent& event, const std::string& collName,
                                           bool forRefetch, bool forCappedColl, const quarnlib::uuid::UUID& dstUUID,
                                           bool idPerShard) const;
  // everyCopy: every document the filter matches (limit 0), not the first (limit 1).
  std::pair<bool, labelederror::LabeledError> doDelete(const klcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                                       const event::ParsedEvent& event, const std::string& collName,
                                                       bool useDocKey, const quarnlib::uuid::UUID& dstUUID,
                                                       bool everyCopy) const;
  quarn::bson::primitive::Any withDocFilter(quarn::bson::primitive::Any filter) const;

  int threadNum_;
  access::handles::SourceClient srcClient_;
  access::handles::DestinationClient dstClient_;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap_;
  state::replay_stores::LastWriteStates lws_;
  state::replay_stores::CollationTranslation ct_;
  std::unique_ptr<CreateEventHandler> ceh_;
  base::Duration applyTransactionMaxDuration_;
  retry::Retryer retryer_;
  std::optional<state::globalstate::DocumentFilter> docFilter_;
  state::namespaces::Remap nsr_;
  base::Clock* clock_;  // null: the context's
  std::map<quarnlib::uuid::UUID, bool> idUniqueOnlyPerShard_;  // by destination UUID
};

// Never fails.
std::unique_ptr<CRUDEventApplier> NewCRUDEventApplier(const klcontext::C& ctx, Options opts);

// The metadata-upgrade steps of the "lastWriteStates" and "collation" collections: nothing to change.
labelederror::LabeledError UpgradeLWSMetadata(const klcontext::C& ctx, const retry::Retryer& retryer,
                                              const access::handles::DestinationClient& dstClient, int oldVersion,
                                              const quarn::bson::Raw& extra);
labelederror::LabeledError UpgradeCollationMetadata(const klcontext::C& ctx, const retry::Retryer& retryer,
                                                    const access::handles::DestinationClient& dstClient, int oldVersion,
                                                    const quarn::bson::Raw& extra);

}  // namespace kelvane::replay::apply

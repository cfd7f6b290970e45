#pragma once
// CRUDEventApplier: applies the insert, update, replace and delete events of a source of 6.0 or later to the
// destination, and the create events that reach a CRUD processor. A batch is applied in destination
// transactions bounded by a share of the destination's transaction lifetime limit; events of capped
// collections are held back and applied one at a time after them; a transaction failure that one-at-a-time
// application can remedy sends the rest of the batch through ApplyEvent. For each event the applier skips
// dropped collections, keys collated collections by the collation key of the id, skips events an earlier
// refetch covers, refetches the document from the source when the event cannot be applied as it stands, and
// records the document's last-write state in the same transaction as the write. Both paths write what one
// translation makes of the event (EventWrites): a batch transaction queues it, an event alone sends it.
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
#include "kelvane/replay/apply/entry_resolver.h"
#include "kelvane/replay/apply/per_shard_ids.h"
#include "kelvane/replay/apply/event_writes.h"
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
  // The id of this kelvane instance.
  std::string KelvaneID;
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
bool shouldApplyBatchEventsOneByOne(const opcontext::C& ctx, const base::Error& err);

// A server error carrying one of the document-constraint codes: the destination refused the document's content.
bool isDocumentConstraintError(const base::Error& err);

class CRUDEventApplier final : public pipeline::ChangeEventApplier {
 public:
  CRUDEventApplier(const opcontext::C& ctx, Options opts);
  ~CRUDEventApplier() override;

  // One event alone, in a transaction of its own (batch_transaction.cpp has the batches, single_event.cpp this).
  labelederror::LabeledError ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& event) override;
  labelederror::LabeledError ApplyEventsBatch(const opcontext::C& ctx,
                                              const std::vector<pipeline::ApplyEvent>& events) override;
  std::string String() const override;

  std::pair<quarn::bson::RawValue, labelederror::LabeledError> GenerateCollatedID(
      const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collUUID,
      const quarn::bson::primitive::D& collation, const quarn::bson::RawValue& docID) const;

  // Decides whether to refetch the document from the source and, when it does, revises the event into a
  // replace of the refetched document or a delete. nonSessionCtx must not carry a destination session.
  std::pair<std::optional<refetchTsAndSrcCollName>, labelederror::LabeledError> MaybeRefetchAndUpdateEvent(
      const opcontext::C& nonSessionCtx, event::ParsedEvent& event,
      quarn::bson::primitive::Timestamp lwsTsOfLastApply, bool prevTxnFailed) const;
  struct RefetchResult {
    std::optional<quarn::bson::Raw> doc;
    quarn::bson::primitive::Timestamp refetchTs;
    std::string srcCollName;
  };
  std::pair<RefetchResult, labelederror::LabeledError> RefetchDocument(
      const opcontext::C& ctx, event::ParsedEvent& event, quarn::bson::primitive::Timestamp lwsTsOfLastApply) const;

  base::Duration ApplyTransactionMaxDuration() const { return applyTransactionMaxDuration_; }
  const std::string& KelvaneID() const { return kelvaneID_; }

 private:
  // One destination transaction of a batch (batch_transaction.cpp).
  class batchTransaction;
  // One event applied alone: its transactions, their retries and the refetch that remedies a refusal
  // (single_event.cpp).
  class singleEvent;

  std::pair<access::handles::DestinationSession, labelederror::LabeledError> startPrimarySession(
      const std::string& name) const;
  labelederror::LabeledError applyEventForCappedCollection(const opcontext::C& ctx,
                                                           const access::handles::DestinationDatabase& dstDB,
                                                           event::ParsedEvent& event,
                                                           const state::globalstate::UUIDEntry& entry);
  // The cached entry of the event's collection, or null.
  std::shared_ptr<const state::globalstate::UUIDEntry> cachedEntry(const opcontext::C& ctx,
                                                            const event::ParsedEvent& event) const;
  // entry when the event is to be applied to it; null, and the skip logged, when there is none or the collection
  // was dropped on either side.
  std::shared_ptr<const state::globalstate::UUIDEntry> getUUIDEntryForEvent(
      const opcontext::C& ctx, const event::ParsedEvent& event,
      std::shared_ptr<const state::globalstate::UUIDEntry> entry) const;
  // The entry of an event's collection that this process has not cached (see EntryResolver), now cached: learned
  // from the stored map, or made from the source's catalog; null when the collection is gone from the source. Runs
  // outside any destination transaction: a batch resolves its events before its first transaction.
  std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, labelederror::LabeledError> resolveMissingEntry(
      const opcontext::C& ctx, const event::ParsedEvent& event);
  labelederror::LabeledError resolveMissingEntries(const opcontext::C& ctx,
                                                   const std::vector<pipeline::ApplyEvent>& events);
  // The fields every document event needs before it can be applied.
  labelederror::LabeledError checkDocumentEventFields(const event::ParsedEvent& event) const;
  labelederror::LabeledError maybeSetCollatedIDInEvent(const opcontext::C& ctx, const state::globalstate::UUIDEntry& entry,
                                                       event::ParsedEvent& event) const;
  // Whether an earlier refetch of the document covers the event, which is then skipped (and the skip logged).
  bool coveredByRefetch(const opcontext::C& ctx, const event::ParsedEvent& event,
                        const state::replay_stores::LastWriteEntry& lwe) const;
  // Moves the document's last-write entry to the event, or to the refetch that replaced it; refuses to move
  // either timestamp back. The caller stores the entry.
  labelederror::LabeledError advanceLastWriteEntry(state::replay_stores::LastWriteEntry& entry,
                                                   quarn::bson::primitive::Timestamp eventTs,
                                                   const std::optional<quarn::bson::primitive::Timestamp>& refetchTs) const;
  labelederror::LabeledError onCreateEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                                           const event::ParsedEvent& event);
  access::handles::DestinationDatabase destinationDatabase(const event::ParsedEvent& event) const;
  // The writes of one event, sent alone: each statement as its own command.
  labelederror::LabeledError sendEventWrites(const opcontext::C& ctx, const WriteTarget& t,
                                             const event::ParsedEvent& event, bool forRefetch,
                                             const std::pair<EventWrites, labelederror::LabeledError>& translated) const;
  // The writes of one event of a batch transaction: queued when they can go with others', else sent alone after
  // the queue.
  labelederror::LabeledError queueEventWrites(const opcontext::C& ctx, BatchWrites& writes, const WriteTarget& t,
                                              const event::ParsedEvent& event, bool forRefetch) const;

  int threadNum_;
  std::string kelvaneID_;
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
  EntryResolver resolver_;
  PerShardIDs perShard_;
};

// Never fails.
std::unique_ptr<CRUDEventApplier> NewCRUDEventApplier(const opcontext::C& ctx, Options opts);

// The metadata-upgrade steps of the "lastWriteStates" and "collation" collections: nothing to change.
labelederror::LabeledError UpgradeLWSMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                              const access::handles::DestinationClient& dstClient, int oldVersion,
                                              const quarn::bson::Raw& extra);
labelederror::LabeledError UpgradeCollationMetadata(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                    const access::handles::DestinationClient& dstClient, int oldVersion,
                                                    const quarn::bson::Raw& extra);

}  // namespace kelvane::replay::apply

#pragma once
// OlderVersionsEventApplier: the applier of the CRUD pipeline for a source older than 6.0. It applies insert,
// update, replace and delete events one at a time with plain commands, outside transactions and without
// last-write states or collation keys (such a source gives neither the collectionUUID parameter nor the
// per-document history they need). An event it cannot apply as it stands does not stop the replay: the document
// is recorded in the document-conflict collection and the resolver service later copies it from the source.
// Only failures that say nothing about the document (a transient error that outlived the retries, a
// cancellation, an error that did not come from the server) fail the event.
//
// On a destination collection sharded on a key other than _id, where _id is unique only per shard, an insert
// meets no duplicate key when the document is already on another shard: an insert that leaves more than one
// document of its _id is recorded as a conflict too, and the resolver, which deletes every document of the _id
// before it inserts the source's, leaves one.
//
// One applier per processor, called by that processor's task only; between events it keeps only, per
// destination collection, whether its _id is unique only per shard.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/apply/per_shard_ids.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/namespaces/remap.h"
#include "kelvane/state/replay_stores/conflicts.h"

namespace kelvane::replay::apply {

class OlderVersionsEventApplier final : public pipeline::ChangeEventApplier {
 public:
  OlderVersionsEventApplier(int threadNum, access::handles::SourceClient srcClient, access::handles::DestinationClient dstClient,
                            std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap, state::replay_stores::DocConflict docConflict,
                            retry::Retryer retryer, state::namespaces::Remap nsr);

  labelederror::LabeledError ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& event) override;
  // Each event in order; the first failure ends the batch and the events after it are not applied.
  labelederror::LabeledError ApplyEventsBatch(const opcontext::C& ctx,
                                              const std::vector<pipeline::ApplyEvent>& events) override;
  // "Change Event Applier <n> (CRUD Older Versions)".
  std::string String() const override;

 private:
  using LE = labelederror::LabeledError;
  // Where one event's writes go.
  struct target {
    std::string srcDB;
    access::handles::DestinationDatabase dstDB;
    std::string collName;
    bool capped = false;
    bool idPerShard = false;  // the collection's _id is unique only per shard
  };

  LE doApplyEvent(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  LE addDocumentConflict(const opcontext::C& ctx, const event::ParsedEvent& event, const base::Error& err,
                         bool eventHasCriticalFieldMissing) const;
  LE onInsertEvent(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  LE onUpdateEvent(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  LE onReplaceEvent(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  LE onDeleteEvent(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  // How many documents of the event's _id the collection holds (at most 2 are counted).
  std::pair<int64_t, LE> countIDCopies(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  // One delete command by the document key; the number deleted.
  std::pair<int64_t, LE> doDelete(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t) const;
  // Runs one write of the event under the retry loop of event application.
  LE runWrite(const opcontext::C& ctx, const event::ParsedEvent& event, const target& t,
              const std::function<LE(const opcontext::C&)>& write) const;
  retry::Retryer getEventApplicationRetryer() const { return retryer_.WithoutOperationLogging(); }

  const int threadNum_;
  const access::handles::SourceClient srcClient_;
  const access::handles::DestinationClient dstClient_;
  const std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap_;
  const state::replay_stores::DocConflict docConflict_;
  const retry::Retryer retryer_;
  const state::namespaces::Remap nsr_;
  PerShardIDs perShard_;
};

}  // namespace kelvane::replay::apply

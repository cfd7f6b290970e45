#pragma once
// EntryResolver: the UUID map entry of an event's collection when this process has not cached one.
//
// On a sharded source each process reads one shard's stream of document events, and a collection's create
// event is on its database's primary shard alone (the definition events, creates included, are applied by the
// coordinator from the whole cluster's stream): the process of another shard meets the collection's documents
// once its chunks reach that shard, without having seen it created. The processes share only the stored UUID
// map, so an applier that misses its cache learns the entry another process (or this process's other
// pipeline) recorded; where none is recorded yet and the collection still exists on the source, it makes the
// collection and its entry through the create handler, from the source's catalog, as if it had seen the create
// event. The collection stays under its temporary name until the definition applier meets the create event and
// renames it; the uuidMap collection's unique _id keeps one destination collection per source collection
// whoever comes first. Only a collection gone from the source is skipped.
//
// The replay's stores for the collection's database (last-write states, collation translation) are made
// before an entry is handed out, as a create event makes them. A collection found gone from the source is
// remembered as gone: a collection UUID never comes back, so its later events are skipped without asking again.
//
// Not thread-safe on its own: each applier owns one and calls it from its task.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/checks/collation.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/namespaces/remap.h"
#include "kelvane/state/replay_stores/collation_translation.h"
#include "kelvane/state/replay_stores/last_write_states.h"

namespace kelvane::replay::apply {

// The source's node type as the collation check asks for it, through a cache that asks the source once.
class SourceNodeTypes final : public prep::checks::SourceNodeTypeGetter {
 public:
  explicit SourceNodeTypes(access::cluster::NodeTypeCache* cache) : cache_(cache) {}
  std::pair<std::string, labelederror::LabeledError> Get(const opcontext::C& ctx, const retry::Retryer& retryer) override;

 private:
  access::cluster::NodeTypeCache* cache_;
};

class EntryResolver {
 public:
  struct Config {
    retry::Retryer retryer;
    access::handles::SourceClient srcClient;
    access::handles::DestinationClient dstClient;
    std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap;
    state::namespaces::Remap nsr;
    std::optional<state::globalstate::DocumentFilter> docFilter;
  };
  // Makes the collection of a create event (built from the source's catalog) and its entry: the owner's create
  // handler, which adopts an entry recorded meanwhile.
  using MakeCollection = std::function<labelederror::LabeledError(
      const opcontext::C&, const access::handles::DestinationDatabase&, const event::ParsedEvent&)>;

  explicit EntryResolver(Config cfg);

  // The entry of event's collection (cached, stored, or made); null when the collection is gone from the source.
  // applier names the caller in the log lines.
  std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, labelederror::LabeledError> Resolve(
      const opcontext::C& ctx, const std::string& applier, const event::ParsedEvent& event,
      const MakeCollection& make) const;

  // The last-write-state collection of srcDB and, for a collation, the collection's translation collection:
  // what a create event makes before the collection's documents can be applied. Made when absent.
  labelederror::LabeledError EnsureReplayStores(const opcontext::C& ctx, const std::string& srcDB,
                                                const quarnlib::uuid::UUID& srcUUID,
                                                const quarn::bson::primitive::D& collation) const;

 private:
  // The create event the source's catalog describes for the collection, or none when it is gone.
  std::pair<std::optional<event::ParsedEvent>, labelederror::LabeledError> createEventFromCatalog(
      const opcontext::C& ctx, const event::ParsedEvent& event) const;

  Config cfg_;
  state::replay_stores::LastWriteStates lws_;
  state::replay_stores::CollationTranslation ct_;
  // The source's node type, for the refusal of a collated collection on a sharded source.
  mutable access::cluster::NodeTypeCache srcNodeType_;
  // Source UUIDs of collections found gone from the source.
  mutable std::unordered_set<quarnlib::uuid::UUID> gone_;
};

}  // namespace kelvane::replay::apply

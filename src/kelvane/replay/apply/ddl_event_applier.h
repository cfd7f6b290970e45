#pragma once
// DDLEventApplier: the applier of the definition-event pipeline. Its one processor hands it the source's
// definition events one at a time, in stream order, and it carries each out on the destination: collections
// and views created (through the create handler), dropped and renamed by their destination UUID, option changes
// sent as collMod, capped sizes kept in the UUID map, index changes and chunk migrations counted in the
// indexCorrection collection for the index checker, and sharded collections sharded behind a dummy index.
//
// It keeps nothing between events; one task calls it. The UUID map is shared with the CRUD appliers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/collections/drop_rename.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/replay/apply/entry_resolver.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/replay/pipeline/applier.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/namespaces/remap.h"

namespace kelvane::replay::apply {

// What the applier needs of the create handler, which both pipelines share: a collection created under its
// temporary name unless the UUID map already has it (its destination UUID comes back), and a view.
class DDLCreateHandler {
 public:
  virtual ~DDLCreateHandler() = default;
  virtual std::pair<quarnlib::uuid::UUID, labelederror::LabeledError> ApplyCreateCollectionEvent(
      const opcontext::C& ctx, const pipeline::ChangeEventApplier& applier, const access::handles::DestinationDatabase& dstDB,
      const event::ParsedEvent& event) = 0;
  virtual labelederror::LabeledError ApplyCreateViewEvent(const opcontext::C& ctx,
                                                          const access::handles::DestinationDatabase& dstDB,
                                                          const event::ParsedEvent& event) = 0;
};

struct DDLEventApplierConfig {
  access::handles::SourceClient srcClient;
  access::handles::DestinationClient dstClient;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap;
  std::shared_ptr<DDLCreateHandler> ceh;
  std::shared_ptr<prep::indexes::IndexCorrection> idc;
  // False when the start request's buildIndexes was "never".
  bool shouldBuildIndexesDuringCEA = true;
  retry::Retryer retryer = retry::Retryer::New(retry::DefaultDurationLimit);
  std::optional<state::globalstate::DocumentFilter> docFilterOpt;
  state::namespaces::Remap nsr;
  std::shared_ptr<access::cluster::NodeTypeCache> srcTopologyCache;
};

class DDLEventApplier final : public pipeline::ChangeEventApplier {
 public:
  explicit DDLEventApplier(DDLEventApplierConfig cfg);

  labelederror::LabeledError ApplyEvent(const opcontext::C& ctx, const pipeline::ApplyEvent& event) override;
  // The definition pipeline never batches: an invariant failure.
  labelederror::LabeledError ApplyEventsBatch(const opcontext::C& ctx,
                                              const std::vector<pipeline::ApplyEvent>& events) override;
  std::string String() const override { return "Change Event Applier (DDL)"; }

 private:
  using LE = labelederror::LabeledError;
  // The entry of the event's collection: cached, else learned from the stored map (another process, or this
  // one's CRUD pipeline, may have recorded it); null when no process has. Nothing is made here: a collection
  // exists on the destination from its create event on, which this applier meets before any other event of it,
  // and only a create event moves a collection made under its temporary name into place.
  std::pair<std::shared_ptr<const state::globalstate::UUIDEntry>, labelederror::LabeledError> entryOf(
      const opcontext::C& ctx, const event::ParsedEvent& ev) const;
  // Whether a destination collection is one this migration made: in this process's map or another's.
  access::collections::OwnDestinationUUIDLookup ownCollection() const;
  retry::Retryer dbRetryer(const std::string& srcDB, const std::string& dstDB) const;

  LE onCreateEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& ev);
  LE onDropEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& ev);
  LE onDropDatabaseEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                         const event::ParsedEvent& ev);
  LE dropEachViewInDB(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB);
  LE onRenameEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& ev);
  LE onModifyEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& ev);
  LE modifyIndex(const opcontext::C& ctx, const event::ParsedEvent& ev, const event::IndexMod& index);
  LE modifyView(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB, const event::ParsedEvent& ev,
                const quarn::bson::primitive::D& parts);
  LE modifyCollection(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                      const event::ParsedEvent& ev, const quarn::bson::primitive::D& parts);
  LE onIndexChangingEvent(const opcontext::C& ctx, const event::ParsedEvent& ev);
  LE onShardCollectionEvent(const opcontext::C& ctx, const access::handles::DestinationDatabase& dstDB,
                            const event::ParsedEvent& ev);
  LE onMigrateLastChunkFromShardEvent(const opcontext::C& ctx, const event::ParsedEvent& ev);

  const DDLEventApplierConfig cfg_;
};

}  // namespace kelvane::replay::apply

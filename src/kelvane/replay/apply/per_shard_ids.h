#pragma once
// PerShardIDs: whether a destination collection's _id is unique only within each shard (sharded on a key other
// than _id alone), for the event about to be written there. Where it is, a document written whole first has
// every document of its _id deleted and a delete removes every one (EventWrites).
//
// The destination is asked once per collection. A collection the replay shards later (its shardCollection
// event, which may be on another process's stream and applied at that process's pace) would keep a stale "no"
// for good; the event itself tells instead: on a sharded source the document key of a collection sharded on
// other fields holds them before _id, and the destination is sharded on the source's key. So an event whose
// document key holds more than _id is written the per-shard way on a sharded destination, before and after the
// destination's own sharding alike (on a collection not yet sharded the two ways write the same documents).
//
// One per applier, used by its task only.
#include <map>
#include <optional>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/event/event.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::replay::apply {

class PerShardIDs {
 public:
  PerShardIDs(retry::Retryer retryer, access::handles::DestinationClient dstClient)
      : retryer_(std::move(retryer)), dstClient_(std::move(dstClient)) {}

  // Whether event's document is written the per-shard way into the destination collection dstUUID.
  std::pair<bool, labelederror::LabeledError> ForEvent(const opcontext::C& ctx, const quarnlib::uuid::UUID& dstUUID,
                                                       const event::ParsedEvent& event);

 private:
  retry::Retryer retryer_;
  access::handles::DestinationClient dstClient_;
  std::map<quarnlib::uuid::UUID, bool> byDstUUID_;  // the destination's answer when first asked
  std::optional<bool> dstSharded_;
};

}  // namespace kelvane::replay::apply

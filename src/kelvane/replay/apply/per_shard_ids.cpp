/*
 * Answers from what it remembers where it can: the destination's reply per collection, and whether
 * the destination is a sharded cluster at all. The second question is put only when the first
 * reply was no and the event's document key holds more than _id.
 */
#include "kelvane/replay/apply/per_shard_ids.h"

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/sharding/sharding.h"

namespace kelvane::replay::apply {

std::pair<bool, labelederror::LabeledError> PerShardIDs::ForEvent(const opcontext::C& ctx,
                                                                  const quarnlib::uuid::UUID& dstUUID,
                                                                  const event::ParsedEvent& event) {
  auto known = byDstUUID_.find(dstUUID);
  if (known == byDstUUID_.end()) {
    auto [perShard, err] = access::sharding::IDUniqueOnlyPerShard(ctx, retryer_, dstClient_, dstUUID);
    if (err) return {false, labelederror::Wrap(err, "failed to learn the destination collection's shard key")};
    // Stored only after a successful lookup, so a failed one is asked again at the next event.
    known = byDstUUID_.emplace(dstUUID, perShard).first;
  }
  if (known->second) return {true, nullptr};
  auto [moreThanID, kerr] = event.HasMultiFieldDocKey();
  if (kerr || !moreThanID) return {false, nullptr};
  if (!dstSharded_) {
    auto [sharded, serr] = access::cluster::IsShardedCluster(ctx, dstClient_, retryer_);
    if (serr) return {false, labelederror::Wrap(serr, "failed to check destination cluster type")};
    dstSharded_ = sharded;
  }
  return {*dstSharded_, nullptr};
}

}  // namespace kelvane::replay::apply

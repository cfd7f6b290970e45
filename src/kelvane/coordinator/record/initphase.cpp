// What the initialization phase reads and writes of the record: the source's node type,
// the statistics and the oplog-rollover filter size check.
#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/coordinator/record/record.h"
#include "kelvane/prep/collection_setup/create.h"
#include "kelvane/prep/source_catalog/list_catalog.h"

namespace kelvane::coordinator::record {

using labelederror::LabeledError;

std::pair<std::string, LabeledError> MigrationRecord::SrcNodeType(const opcontext::C& ctx) const {
  // The client set-up keeps one cache per source client; a client set directly has none, and is asked afresh.
  const std::shared_ptr<access::cluster::NodeTypeCache>& cache = clientSetup_->clients().srcTopologyCache;
  if (cache) {
    auto [t, err] = cache->Get(ctx, retryer_);
    return {t.String(), err};
  }
  auto [t, err] = access::cluster::GetNodeType(ctx, srcClient_, retryer_);
  return {t.String(), err};
}

LabeledError MigrationRecord::ClearStatistics(const opcontext::C& ctx) const {
  return stats_->ClearPersistence(ctx, dstClient_);
}

LabeledError MigrationRecord::SetAndPersistLastAppliedTs(
    const opcontext::C& ctx, const std::string& kelvaneID,
    const std::optional<quarn::bson::primitive::Timestamp>& startTs) const {
  if (startTs) stats_->SetLastAppliedCrudTs(startTs);
  stats_->SetLastAppliedDDLTs(ctx, startTs);
  return stats_->PersistLastAppliedTs(ctx, kelvaneID, dstClient_);
}

LabeledError MigrationRecord::AddAndPersistCollectionStats(
    const opcontext::C& ctx, const prep::collection_setup::NewCollectionStats& stats) const {
  auto cs = std::make_shared<statistics::CollectionStats>(retryer_, stats.KelvaneID, stats.SrcUUID,
                                                          stats.EstimatedTotalBytes, 0, stats.NumSrcIndexes);
  stats_->AddCollectionStats(cs);
  return cs->Persist(ctx, dstClient_);
}

LabeledError MigrationRecord::ValidateORRFilterSizeWithDummyPartitions(const opcontext::C&,
                                                                       const prep::source_catalog::SpecsByDB&) const {
  // The check applies only with an oplog-rollover resilience interval, which no option of this build sets.
  if (options_.OplogRolloverResilienceInterval.IsNone()) return nullptr;
  return labelederror::New("the oplog-rollover change stream filter size check is not available in this build");
}

}  // namespace kelvane::coordinator::record

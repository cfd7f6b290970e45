// The times commit and copy read from the clusters: the commit timestamp, a partition's start time and the
// destination's last operation time kept for a later reverse.
#include "kelvane/coordinator/timestamps/synctimestamps.h"

#include "kelvane/access/cluster/cluster_type.h"
#include "kelvane/access/last_optime/last_optime.h"

namespace kelvane::coordinator::timestamps {

using labelederror::LabeledError;
using quarn::bson::primitive::Timestamp;

std::pair<Timestamp, LabeledError> SyncTimestamps::GetCommitTsFromSource(const opcontext::C& ctx) const {
  auto [ts, err] = FetchSourceLastOpTimeForPartition(ctx);
  if (err) return {{}, err};
  auto [nodeType, terr] = k_.SrcNodeType(ctx);
  if (terr) return {{}, labelederror::NewFromErrorWithMsg(terr, "failed to discover if source is sharded")};
  if (nodeType == access::cluster::Sharded.String()) {
    // Every shard's cluster time is brought up to the commit timestamp.
    auto [synced, serr] =
        access::last_optime::GetLastOpTimeAndSyncShardClusterTime(ctx, k_.Retryer(), k_.SrcClient(), ts, true);
    (void)synced;
    if (serr) return {{}, serr};
  }
  return {ts, nullptr};
}

std::pair<Timestamp, LabeledError> SyncTimestamps::FetchSourceLastOpTimeForPartition(const opcontext::C& ctx) const {
  return access::last_optime::GetLastOpTimeAndSyncShardClusterTime(ctx, k_.Retryer(), k_.SrcClient(), std::nullopt,
                                                                   true);
}

LabeledError SyncTimestamps::FetchAndPersistDestinationLastOpTime(const opcontext::C& ctx) const {
  auto [ts, err] =
      access::last_optime::GetLastOpTimeAndSyncShardClusterTime(ctx, k_.Retryer(), k_.DstClient(), std::nullopt, true);
  if (err) return err;
  return k_.SyncedMetaData().CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::UpdateGlobalState, k_.DstClient(), k_.Retryer(),
      [&, ts = ts](const opcontext::C&, state::resumedata::ResumeData*, state::globalstate::GlobalState* gs,
                   testtracker::TestTracker*) -> LabeledError {
        gs->DestinationLastOpTs = ts;
        return nullptr;
      });
}

}  // namespace kelvane::coordinator::timestamps

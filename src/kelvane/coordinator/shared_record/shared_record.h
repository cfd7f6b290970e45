#pragma once
// SharedRecord: the part of the migration's record that most of the coordinator's objects read: the process
// options, the retry policy, the clients of both clusters, the synced metadata (this instance's resume data and
// the global state) and the clusters' ids. What each object reads beyond this is its own narrow record, in
// object_records.h beside this file; the coordinator's MigrationRecord implements them all, and a test may hand an object its own.
//
// Also the metadata collections the election and the replication task make on the destination, over this part.
#include <string_view>

#include "kelvane/access/handles/handles.h"
#include "kelvane/config/options/options.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"
#include "quarn-driver/bson/primitive/objectid.h"

namespace kelvane::coordinator::shared_record {

// The clusters' ids: those the options name cluster0 and cluster1, as the start-up probed them, and those of the
// connected source and destination (the two pairs differ in order after a reversal).
struct ClusterIDs {
  quarn::bson::primitive::ObjectID Cluster0{}, Cluster1{};
  quarn::bson::primitive::ObjectID Src{}, Dst{};
};

// Every member is safe to call while the replication task runs; the clients are replaced only by start, restart
// and reverse, which run while no task reads them.
class SharedRecord {
 public:
  virtual ~SharedRecord() = default;
  virtual const options::Options& GetOptions() const = 0;
  // A copy of the coordinator's retry policy.
  virtual retry::Retryer Retryer() const = 0;
  virtual const access::handles::SourceClient& SrcClient() const = 0;
  virtual const access::handles::DestinationClient& DstClient() const = 0;
  virtual state::metadata_gate::SyncedMetadata& SyncedMetaData() const = 0;
  virtual const ClusterIDs& ClusterIds() const = 0;
};

// A collection that already exists counts as made: its error becomes the debug line existsLine.
labelederror::LabeledError ExistingCountsAsMade(const opcontext::C& ctx, labelederror::LabeledError err,
                                                std::string_view existsLine);

// The metadata collections the election and the replication task make on the destination.
labelederror::LabeledError EnsureGlobalStateColl(const opcontext::C& ctx, const SharedRecord& record);
labelederror::LabeledError EnsureResumeDataColl(const opcontext::C& ctx, const SharedRecord& record);
labelederror::LabeledError EnsurePartitionColl(const opcontext::C& ctx, const SharedRecord& record);

}  // namespace kelvane::coordinator::shared_record

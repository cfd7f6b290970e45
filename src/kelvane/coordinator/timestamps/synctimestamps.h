#pragma once
// The times the sync reads from the clusters: the commit timestamp, a partition's start time and the
// destination's last operation time. Reads the coordinator's record through its public accessors.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::coordinator::record {
class MigrationRecord;
}

namespace kelvane::coordinator::timestamps {

class SyncTimestamps {
 public:
  // k: the record of the coordinator that owns this object.
  explicit SyncTimestamps(const coordinator::record::MigrationRecord& k) : k_(k) {}
  SyncTimestamps(const SyncTimestamps&) = delete;
  SyncTimestamps& operator=(const SyncTimestamps&) = delete;

  // The commit timestamp: the source's last operation time, every shard of a sharded source brought up to it.
  std::pair<quarn::bson::primitive::Timestamp, labelederror::LabeledError> GetCommitTsFromSource(
      const klcontext::C& ctx) const;
  // The source's last operation time, a partition's start time.
  std::pair<quarn::bson::primitive::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const klcontext::C& ctx) const;
  // The destination's last operation time, kept in the global state for a later reverse.
  labelederror::LabeledError FetchAndPersistDestinationLastOpTime(const klcontext::C& ctx) const;

 private:
  const coordinator::record::MigrationRecord& k_;
};

}  // namespace kelvane::coordinator::timestamps

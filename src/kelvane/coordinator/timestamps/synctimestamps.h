#pragma once
// The times the sync reads from the clusters: the commit timestamp, a partition's start time and the
// destination's last operation time. Reads the record's shared part and the source's node type.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::coordinator::timestamps {

class SyncTimestamps {
 public:
  // k: the record of the coordinator that owns this object.
  explicit SyncTimestamps(const TimestampsRecord& k) : k_(k) {}
  SyncTimestamps(const SyncTimestamps&) = delete;
  SyncTimestamps& operator=(const SyncTimestamps&) = delete;

  // The commit timestamp: the source's last operation time, every shard of a sharded source brought up to it.
  std::pair<quarn::bson::primitive::Timestamp, labelederror::LabeledError> GetCommitTsFromSource(
      const opcontext::C& ctx) const;
  // The source's last operation time, a partition's start time.
  std::pair<quarn::bson::primitive::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const opcontext::C& ctx) const;
  // The destination's last operation time, kept in the global state for a later reverse.
  labelederror::LabeledError FetchAndPersistDestinationLastOpTime(const opcontext::C& ctx) const;

 private:
  const TimestampsRecord& k_;
};

}  // namespace kelvane::coordinator::timestamps

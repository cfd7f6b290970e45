#pragma once
// What destination preparation reads of the coordinator: its retry policy, its clients, the synced metadata,
// the collection UUID map and the router refresh that precedes a listing on an older source. The coordinator
// implements this interface; tests hand in a small one of their own.
#include "kelvane/access/dbtypes/dbtypes.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/klcontext/klcontext.h"
#include "kelvane/log/labelederror/labelederror.h"

namespace kelvane {

namespace syncedmetadata {
class SyncedMetadata;
}
namespace globalstate {
class GlobalUUIDMap;
}

class KelvaneRecord {
 public:
  virtual ~KelvaneRecord() = default;
  // A copy of the coordinator's retry policy (bounded by the retryTime option).
  virtual retry::Retryer Retryer() const = 0;
  virtual const dbtypes::DestinationClient& DstClient() const = 0;
  virtual const dbtypes::SourceClient& SrcClient() const = 0;
  // This instance's resume data and the migration's global state, behind their guard.
  virtual syncedmetadata::SyncedMetadata& SyncedMetaData() const = 0;
  virtual globalstate::GlobalUUIDMap& UUIDMap() const = 0;
  // Makes the routers of a sharded cluster refresh their shard registry; nothing on a replica set.
  virtual labelederror::LabeledError maybeRefreshQuarnsShardRegistry(const klcontext::C& ctx,
                                                                     const dbtypes::UnsafeClient& client) const = 0;
};

}  // namespace kelvane

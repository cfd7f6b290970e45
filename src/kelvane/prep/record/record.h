#pragma once
// What destination preparation reads of the coordinator: its retry policy, its clients, the synced metadata,
// the collection UUID map and the router refresh that precedes a listing on an older source; and, for the
// initialization phase, the source's node type, the progress statistics and the change-stream filter size
// check, which live above this layer. The coordinator implements this interface; tests hand in a small one of
// their own.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane {

namespace prep::source_catalog { struct ListCatalogSpecification; }
namespace prep::collection_setup { struct NewCollectionStats; }

namespace state::metadata_gate {
class SyncedMetadata;
}
namespace state::globalstate {
class GlobalUUIDMap;
}

namespace prep::record {

class KelvaneRecord {
 public:
  virtual ~KelvaneRecord() = default;
  // A copy of the coordinator's retry policy (bounded by the retryTime option).
  virtual retry::Retryer Retryer() const = 0;
  virtual const access::handles::DestinationClient& DstClient() const = 0;
  virtual const access::handles::SourceClient& SrcClient() const = 0;
  // This instance's resume data and the migration's global state, behind their guard.
  virtual state::metadata_gate::SyncedMetadata& SyncedMetaData() const = 0;
  virtual state::globalstate::GlobalUUIDMap& UUIDMap() const = 0;
  // Makes the routers of a sharded cluster refresh their shard registry; nothing on a replica set.
  virtual labelederror::LabeledError maybeRefreshQuarnsShardRegistry(const opcontext::C& ctx,
                                                                     const access::handles::UnsafeClient& client) const = 0;

  // ---- The initialization phase ------------------------------------------------------------------------
  // The source's node type ("replset", "sharded", ...), asked once per process where the coordinator keeps it.
  virtual std::pair<std::string, labelederror::LabeledError> SrcNodeType(const opcontext::C& ctx) const = 0;
  // Drops the persisted statistics and clears them in memory.
  virtual labelederror::LabeledError ClearStatistics(const opcontext::C& ctx) const = 0;
  // Sets the last applied CRUD and DDL times to the start time (when there is one) and persists both.
  virtual labelederror::LabeledError SetAndPersistLastAppliedTs(
      const opcontext::C& ctx, const std::string& kelvaneID,
      const std::optional<quarn::bson::primitive::Timestamp>& startTs) const = 0;
  // Keeps a new collection's statistics record and persists it.
  virtual labelederror::LabeledError AddAndPersistCollectionStats(const opcontext::C& ctx,
                                                                  const collection_setup::NewCollectionStats& stats) const = 0;
  // The oplog-rollover change-stream filter size check over one placeholder partition per catalog entry.
  virtual labelederror::LabeledError ValidateORRFilterSizeWithDummyPartitions(
      const opcontext::C& ctx,
      const std::map<std::string, std::vector<std::shared_ptr<source_catalog::ListCatalogSpecification>>>& srcDBSpecs) const = 0;
};

}  // namespace prep::record

}  // namespace kelvane

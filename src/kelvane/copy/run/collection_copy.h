#pragma once
// The collection copy of one instance: a streamer hands the instance's partitions, one at a time, to a fixed
// number of partition copiers; each copier records in the partition document that the copy started, reads the
// range from the source into its own buffer service while the service's inserters write full buffers to the
// destination, and records that the partition is done. A partition found "in progress" (an earlier run did not
// finish it) first has its leftovers deleted on the destination.
//
// The copy's routines run in routine groups of their own; the functions here are called by the phase runner's
// task. What they need of the coordinator comes through CopyRecord.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/copy/buffers/buffer_service.h"
#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/state/globalstate/uuidmap.h"
#include "kelvane/state/namespaces/remap.h"
#include "quarn-driver/quarn/cursor.h"

namespace kelvane::copy::run {

// The global state the copy reads under the read side of the synced metadata.
struct CopySettings {
  state::namespaces::Remap NamespaceRemap;
  // The document filter's expression, when a document filter is set.
  std::optional<quarn::bson::primitive::D> DocumentFilterExpr;
};

// What the copy reads of the coordinator. The coordinator implements it; tests hand in their own.
class CopyRecord {
 public:
  virtual ~CopyRecord() = default;
  // A copy of the coordinator's retry policy.
  virtual retry::Retryer Retryer() const = 0;
  virtual const access::handles::SourceClient& SrcClient() const = 0;
  virtual const access::handles::DestinationClient& DstClient() const = 0;
  virtual const access::handles::SourceClient& LongTimeoutSrcClient() const = 0;
  virtual const access::handles::DestinationClient& LongTimeoutDstClient() const = 0;
  virtual std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const = 0;
  // This instance's id, the owner key of its partitions.
  virtual const std::string& ID() const = 0;
  virtual CopySettings ReadCopySettings() const = 0;
  // The source's current operation time.
  virtual std::pair<quarn::bson::primitive::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const opcontext::C& ctx) const = 0;
  // Whether the process statistics hold an entry for the source collection.
  virtual bool HasCollectionStats(const quarnlib::uuid::UUID& srcUUID) const = 0;
  virtual labelederror::LabeledError PersistCollectionStats(const opcontext::C& ctx,
                                                            const quarnlib::uuid::UUID& srcUUID) const = 0;
  // Runs fn with the instance's partitions under the read side of the coordinator's partition guard.
  virtual labelederror::LabeledError LoadPartitions(
      const std::function<labelederror::LabeledError(const std::vector<copy::partitions::PartitionPtr>&)>& fn) const = 0;
  // The progress line's period.
  virtual base::Duration ProgressInterval() const { return std::chrono::seconds(30); }
};

labelederror::LabeledError runCollectionCopy(const CopyRecord& k, const opcontext::C& ctx);

// Logs "Completed writing <n> / <total> partitions to destination cluster" every interval of the context's clock
// until destroyed; the copy's cancellation does not stop it, its destruction does.
class progressLogger {
 public:
  progressLogger(const opcontext::C& ctx, base::Duration interval, const std::atomic<int32_t>& completed, size_t total);
  progressLogger(const progressLogger&) = delete;
  progressLogger& operator=(const progressLogger&) = delete;
  ~progressLogger();

 private:
  const base::CancelableContext stop_;
  base::Thread thread_;  // last: started after the members it uses
};

labelederror::LabeledError parallelizePartitions(const CopyRecord& k, const opcontext::C& ctx,
                                                 const std::vector<copy::partitions::PartitionPtr>& allPartitions);
labelederror::LabeledError runPartitionStreamer(const opcontext::C& ctx,
                                                const std::vector<copy::partitions::PartitionPtr>& allPartitions,
                                                base::Chan<copy::partitions::PartitionPtr>& partitionChan,
                                                std::atomic<int32_t>& numPartitionsCompleted);
labelederror::LabeledError runPartitionCopier(const CopyRecord& k, const opcontext::C& ctx,
                                              base::Chan<copy::partitions::PartitionPtr>& partitionChan,
                                              std::atomic<int32_t>& numPartitionsCompleted);

// Copies one partition with the copier's buffer service.
labelederror::LabeledError insertPartitionHelper(const CopyRecord& k, const opcontext::C& ctx,
                                                 copy::buffers::BufferService& service,
                                                 const copy::partitions::PartitionPtr& p);
labelederror::LabeledError RunCursorForPartition(const CopyRecord& k, const opcontext::C& ctx,
                                                 const copy::partitions::PartitionPtr& partition,
                                                 copy::buffers::BufferService& service,
                                                 std::optional<int32_t> batchSize);
bool doNextWithTimer(const opcontext::C& ctx, retry::State& rs, quarn::Cursor& cursor);
// Whether the partition reads the document at its upper bound: unless another partition starts there (a
// single-document partition reads its one document).
std::pair<bool, labelederror::LabeledError> PartitionReadsItsUpperBound(const CopyRecord& k, const opcontext::C& ctx,
                                                                        const copy::partitions::PartitionPtr& partition);
// Deletes the destination documents of the partition's range where that is allowed.
labelederror::LabeledError MaybeDeletePartitionOnDestination(const CopyRecord& k, const opcontext::C& ctx,
                                                             const copy::partitions::PartitionPtr& partition,
                                                             bool withRetryer);
labelederror::LabeledError runPartitionDeleteCommand(const opcontext::C& ctx, const copy::partitions::PartitionPtr& partition,
                                                     const access::handles::DestinationDatabase& dstDB,
                                                     const std::string& collName,
                                                     const quarnlib::uuid::UUID& collUUID,
                                                     const copy::partitions::Partition::DeleteOptions& opts = {});
labelederror::LabeledError runBufferServiceForPartition(const CopyRecord& k, const opcontext::C& ctx,
                                                        const copy::partitions::PartitionPtr& partition,
                                                        copy::buffers::BufferService& service);

}  // namespace kelvane::copy::run

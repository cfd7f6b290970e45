#pragma once
// The "partitions" collection of the metadata database as a whole: its creation and indexes, the bulk store of
// new partitions (inside the synced-metadata transaction), the partitions one instance owns, the counts of all
// instances and of one, and two summaries of a list in memory for the progress report.
//
// The database operations run on the calling task; the summaries read each partition under its own lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/copy/partitions/partition.h"
#include "kelvane/state/metadata_gate/persisted_data.h"

namespace kelvane::copy::partitions {

// A list of partitions stored with one insert, as the synced-metadata guard's extra persisted data.
class Partitions final : public state::metadata_gate::PersistedData {
 public:
  Partitions() = default;
  explicit Partitions(std::vector<PartitionPtr> list) : list_(std::move(list)) {}
  const std::vector<PartitionPtr>& List() const { return list_; }
  std::vector<PartitionPtr>& List() { return list_; }

  // One ordered insert of every partition; nothing for an empty list. No retry: the guard's transaction
  // retries.
  labelederror::LabeledError Persist(const opcontext::C& ctx, const access::handles::DestinationClient& client) override;

 private:
  std::vector<PartitionPtr> list_;
};

labelederror::LabeledError CreatePartitionColl(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                               const retry::Retryer& retryer);
// The three indexes; one that exists (or conflicts with an existing one) is no error.
labelederror::LabeledError CreatePartitionIndexes(const opcontext::C& ctx, const access::handles::DestinationClient& dstClient,
                                                  const retry::Retryer& retryer);

// The partitions the instance owns, in the server's order.
// Whether a stored partition of the source collection (of any instance) starts at the bound.
std::pair<bool, labelederror::LabeledError> HasPartitionStartingAt(const opcontext::C& ctx,
                                                                   const retry::Retryer& retryer,
                                                                   const access::handles::DestinationClient& dstClient,
                                                                   const quarnlib::uuid::UUID& srcUUID,
                                                                   const RawValue& bound);

std::pair<std::vector<PartitionPtr>, labelederror::LabeledError> GetAssignedPartitions(
    const opcontext::C& ctx, const std::string& kelvaneID, const retry::Retryer& retryer,
    const access::handles::DestinationClient& dstClient);

struct NumPartitions {
  int64_t ForAllKelvanes = -1;
  int64_t ForCurrentKelvane = -1;
};
// Both counts are -1 on failure.
std::pair<NumPartitions, labelederror::LabeledError> GetNumPartitions(const opcontext::C& ctx,
                                                                      const access::handles::DestinationClient& dstClient,
                                                                      const retry::Retryer& retryer,
                                                                      const std::string& kelvaneID);

// (estimatedTotalBytes, estimatedCopiedBytes).
std::pair<int64_t, int64_t> GetByteStatsDuringCollectionCopy(const std::vector<PartitionPtr>& partitions);
// (numCollections, copiedCollections), collections told apart by database and collection name.
std::pair<int64_t, int64_t> GetTotalAndCopiedColls(const std::vector<PartitionPtr>& partitions);

}  // namespace kelvane::copy::partitions

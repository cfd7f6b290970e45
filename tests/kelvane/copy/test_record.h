#pragma once
// The copy's view of the coordinator for tests and test programs: clients, UUID map, instance id and partitions
// held as plain members; the source's operation time is fixed unless a subclass reads it.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/copy/run/collection_copy.h"

namespace kelvane::copy::testing {

class TestCopyRecord : public copy::run::CopyRecord {
 public:
  retry::Retryer Retryer() const override { return retryer; }
  const access::handles::SourceClient& SrcClient() const override { return src; }
  const access::handles::DestinationClient& DstClient() const override { return dst; }
  const access::handles::SourceClient& LongTimeoutSrcClient() const override { return src; }
  const access::handles::DestinationClient& LongTimeoutDstClient() const override { return dst; }
  std::shared_ptr<state::globalstate::GlobalUUIDMap> UUIDMap() const override { return uuidMap; }
  const std::string& ID() const override { return id; }
  copy::run::CopySettings ReadCopySettings() const override { return settings; }
  std::pair<quarn::bson::primitive::Timestamp, labelederror::LabeledError> FetchSourceLastOpTimeForPartition(
      const opcontext::C&) const override {
    return {quarn::bson::primitive::Timestamp{1, 1}, nullptr};
  }
  bool HasCollectionStats(const quarnlib::uuid::UUID& u) const override { return !missingStats.count(u); }
  labelederror::LabeledError PersistCollectionStats(const opcontext::C&, const quarnlib::uuid::UUID&) const override {
    if (onPersistCollectionStats) onPersistCollectionStats();
    return nullptr;
  }
  labelederror::LabeledError LoadPartitions(
      const std::function<labelederror::LabeledError(const std::vector<copy::partitions::PartitionPtr>&)>& fn)
      const override {
    return fn(list);
  }

  retry::Retryer retryer = retry::Retryer::New(std::chrono::seconds(30));
  access::handles::SourceClient src;
  access::handles::DestinationClient dst;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap = std::make_shared<state::globalstate::GlobalUUIDMap>(retryer);
  std::string id = "A";
  copy::run::CopySettings settings;
  std::set<quarnlib::uuid::UUID> missingStats;
  std::vector<copy::partitions::PartitionPtr> list;
  // Called where a copier records a finished partition's statistics, on the copier's thread.
  std::function<void()> onPersistCollectionStats;
};

}  // namespace kelvane::copy::testing

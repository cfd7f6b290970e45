#pragma once
// IndexCheckerService: brings the destination's indexes back in step with the source while change events are
// applied. Each cycle reads the index correction entries whose counters differ, reads each index on both
// clusters, decides (GetIndexDecision), creates or drops the destination index, and once both sides agree
// records the counter it dealt with together with the source's collMod options.
//
// A service value is used by one task at a time (the background routine owns its own, and the commit builds
// another); the index correction entries and the UUID map may change concurrently.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/indexes/decision.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/prep/indexes/index_reader.h"
#include "kelvane/state/globalstate/uuidmap.h"

namespace kelvane::prep::indexes {

inline constexpr int kMaxIndexCreationAttempts = 10;
inline constexpr base::Duration kIndexCheckerFirstCycleDelay = std::chrono::seconds(5);
inline constexpr int kIndexCheckerIntervalSeconds = 60;
// Between two cycles of CheckIndexesUntilAllDone.
inline constexpr base::Duration kIndexCheckerCommitPause = std::chrono::seconds(1);

class MaxIndexCreationAttemptsExceededError final : public base::ErrorBase {
 public:
  MaxIndexCreationAttemptsExceededError(std::string database, std::string collection, quarnlib::uuid::UUID uuid,
                                        std::string index)
      : database_(std::move(database)),
        collection_(std::move(collection)),
        uuid_(uuid),
        index_(std::move(index)) {}
  std::string Message() const override;

 private:
  std::string database_;
  std::string collection_;
  quarnlib::uuid::UUID uuid_;
  std::string index_;
};

class IndexCheckerService {
 public:
  IndexCheckerService(access::handles::SourceClient srcClient, access::handles::DestinationClient dstClient,
                      std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap, IndexCorrection indexCorrection);

  // The background loop: a cycle 5 s after the start, then one 60 s after the end of each cycle, by the
  // context's clock, until the context ends. A failed cycle is logged and the loop goes on.
  void Run(const opcontext::C& ctx);
  // One cycle without a limit on index creations; allDone when every entry read at its start is in step.
  std::pair<bool, labelederror::LabeledError> CheckIndexesForCollections(const opcontext::C& ctx);
  // One cycle in which each index may be created at most 10 times by this service value over all its cycles.
  std::pair<bool, labelederror::LabeledError> CheckIndexesForCollectionsWithCreationLimit(const opcontext::C& ctx);
  // Cycles with the creation limit until all are done or one fails, pausing between cycles so that an index
  // still being built on the destination is polled rather than spun on.
  labelederror::LabeledError CheckIndexesUntilAllDone(const opcontext::C& ctx,
                                                      base::Duration pause = kIndexCheckerCommitPause);
  size_t IndexesLeftToCheck() const { return indexMap_.size(); }
  std::string String() const { return "Index Checker Service"; }

 private:
  struct checkedIndex {
    IndexCheckerDecision decision;
    std::optional<IndexInfo> src;
    std::optional<IndexInfo> dst;
  };

  void runOneCycle(const opcontext::C& ctx, int& cycle);
  std::pair<bool, labelederror::LabeledError> checkIndexesForCollections(const opcontext::C& ctx,
                                                                         bool withCreationLimit);
  labelederror::LabeledError checkIndexesForCollection(const opcontext::C& ctx, const quarnlib::uuid::UUID& srcUUID,
                                                       bool withCreationLimit);
  std::pair<checkedIndex, labelederror::LabeledError> checkIndex(const opcontext::C& ctx,
                                                                 const IndexCorrectionEntry& entry,
                                                                 IndexReader& srcReader, IndexReader& dstReader);
  std::pair<std::optional<IndexInfo>, labelederror::LabeledError> getIndexInfo(const opcontext::C& ctx,
                                                                               IndexReader& reader,
                                                                               const IndexCorrectionEntry& entry);
  labelederror::LabeledError handleIndexCheckDecision(const opcontext::C& ctx, const checkedIndex& checked,
                                                      const IndexCorrectionEntry& entry,
                                                      const state::globalstate::UUIDEntry& uuidEntry, bool withCreationLimit);
  labelederror::LabeledError createIndex(const opcontext::C& ctx, const IndexCorrectionEntry& entry,
                                         const state::globalstate::UUIDEntry& uuidEntry, const primitive::D& spec,
                                         bool withCreationLimit);
  labelederror::LabeledError dropIndex(const opcontext::C& ctx, const IndexCorrectionEntry& entry,
                                       const state::globalstate::UUIDEntry& uuidEntry);
  labelederror::LabeledError doneIndex(const opcontext::C& ctx, const IndexCorrectionEntry& entry,
                                       const std::optional<IndexCollModOptions>& opts);
  retry::Retryer destinationRetryer(const IndexCorrectionEntry& entry, const state::globalstate::UUIDEntry& uuidEntry) const;

  retry::Retryer retryer_;
  access::handles::SourceClient srcClient_;
  access::handles::DestinationClient dstClient_;
  std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap_;
  IndexCorrection indexCorrection_;
  std::map<quarnlib::uuid::UUID, std::map<std::string, IndexCorrectionEntry>> indexMap_;
  int checkingIntervalInSec_ = kIndexCheckerIntervalSeconds;
  std::map<std::string, int> indexCreationAttempts_;
};

IndexCheckerService NewIndexCheckerService(access::handles::SourceClient srcClient, access::handles::DestinationClient dstClient,
                                           std::shared_ptr<state::globalstate::GlobalUUIDMap> uuidMap,
                                           IndexCorrection indexCorrection);

}  // namespace kelvane::prep::indexes

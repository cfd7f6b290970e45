#pragma once
// The progress report: the record the progress query answers with and the replication task logs, its JSON
// text, and ProgressReport, which fills it from what this instance holds in memory. Members are written in the
// record's order; a member marked "left out" is not written when absent, every other absent member is written
// as null. The records are plain values, thread-safe to copy; ProgressReport reads its narrow record, the owned
// partitions and the verifier as safely as their accessors are, under the read side of the start-up's lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/coordinator/operations/kelvane_api.h"
#include "kelvane/coordinator/owned_partitions/owned_partitions.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/coordinator/verification/verification.h"

#include "kelvane/coordinator/verification/verifier.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::coordinator::progress {

struct CollectionCopyDoc {
  int64_t EstimatedTotalBytes = 0;
  int64_t EstimatedCopiedBytes = 0;
  // Left out when absent; only for the hosted live-migration service.
  std::optional<int64_t> InitialNumCollectionsTotal{};
  std::optional<int64_t> InitialNumCollectionsCopied{};
};

// One cluster's verification progress, the verifier's six values; "lagTimeSeconds" is left out when absent.
using VerificationDoc = verification::VerifierProgress;

struct VerificationProgress {
  VerificationDoc Source{};
  VerificationDoc Destination{};
};

// Which connection string is the source: "cluster0: <hosts>" or "cluster1: <hosts>" on each side.
struct ProgressDirectionMapping {
  std::string Source{};
  std::string Destination{};
};

// The phase history for the hosted live-migration service; an empty history is written as null.
struct VantorLiveMigrateMetrics {
  std::vector<state::resumedata::PhaseTransition> PhaseTransitions{};
};

struct Progress {
  std::string State{};
  bool CanCommit = false;
  bool CanWrite = false;
  std::optional<std::string> Info{};
  std::optional<uint32_t> LagTimeSeconds{};
  std::optional<CollectionCopyDoc> CollectionCopy{};
  std::optional<ProgressDirectionMapping> DirectionMapping{};
  // Left out when absent (in "IDLE"). Events since the statistics were last restored.
  std::optional<uint64_t> TotalEventsApplied{};
  std::string KelvaneID{};
  std::string CoordinatorID{};
  // Left out when absent.
  std::optional<VerificationProgress> Verification{};
  std::optional<VantorLiveMigrateMetrics> LiveMigrateMetrics{};
  // Left out when empty.
  std::string Error{};
  std::string ErrorDescription{};

  // The JSON text, members in the order above.
  std::string JSON() const;
};

// The progress of this instance's migration, as the progress query answers it and the replication task logs it.
class ProgressReport {
 public:
  // metadataLock: the lock the start-up holds (write side) while it restores the metadata; the report waits for
  // it on the read side. All four outlive this object (the coordinator owns them).
  ProgressReport(const ProgressRecord& record, const owned_partitions::OwnedPartitions& partitions,
                 const verification::EmbeddedVerification& verification, base::SharedMutex& metadataLock)
      : record_(record), partitions_(partitions), verification_(verification), metadataLock_(metadataLock) {}
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  // The report's JSON text.
  std::pair<operations::ProgressJSON, labelederror::LabeledError> GetProgress(const opcontext::C& ctx) const;
  // The progress record; on an error the record is empty.
  std::pair<Progress, labelederror::LabeledError> getProgressRecord(const opcontext::C& ctx) const;
  // Both clusters' verification progress; none without a verifier.
  std::optional<VerificationProgress> verificationProgress() const;

 private:
  const ProgressRecord& record_;
  const owned_partitions::OwnedPartitions& partitions_;
  const verification::EmbeddedVerification& verification_;
  base::SharedMutex& metadataLock_;
};

// The warning the replication task logs after each progress line when the server operations timed in the
// context's statistics are slow.
void LogSlowOperationWarning(const opcontext::C& ctx);

}  // namespace kelvane::coordinator::progress

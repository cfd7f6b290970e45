#pragma once
// The progress report: the record the progress query answers with and the replication task logs, and its JSON
// text. Members are written in the record's order; a member marked "left out" is not written when absent,
// every other absent member is written as null. Plain values; thread-safe to copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/coordinator/verification/verifier.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane {

struct CollectionCopyDoc {
  int64_t EstimatedTotalBytes = 0;
  int64_t EstimatedCopiedBytes = 0;
  // Left out when absent; only for the hosted live-migration service.
  std::optional<int64_t> InitialNumCollectionsTotal{};
  std::optional<int64_t> InitialNumCollectionsCopied{};
};

// One cluster's verification progress, the verifier's six values; "lagTimeSeconds" is left out when absent.
using VerificationDoc = coordinator::verification::VerifierProgress;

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

}  // namespace kelvane

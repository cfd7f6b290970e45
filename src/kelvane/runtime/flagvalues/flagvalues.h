#pragma once
// The hidden tuning values every operation context carries, read-only and shared. The flags that fill them,
// and the record's log fields, are declared in config/hiddenflags; the record lives here so the context layer
// does not depend on the flag parser. Immutable once built; safe to read from any thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::flagvalues {

// The orchestrator of the process: self-managed, or run by the managed live-migration service.
using OrchestratorEnum = std::string;
inline constexpr std::string_view kNoOrchestrator = "noOrchestrator";
inline constexpr std::string_view kVantorLiveMigrate = "vantorLiveMigrate";

struct HiddenFlagValues {
  int64_t NumParallelPartitions = 0;
  int64_t NumInsertersPerPartition = 0;
  int64_t MaxNumDocsToSamplePerPartition = 0;
  int64_t PartitionSizeInBytes = 0;
  int64_t DocBufferMaxNumDocs = 0;
  int64_t DocBufferFlushBytes = 0;
  int64_t NumDocBuffersPerInserter = 0;
  int32_t PartitionCursorBatchSize = 0;
  int64_t NumEventApplierThreads = 0;
  std::chrono::nanoseconds CRUDEventBatchFlushInterval{0};
  int64_t CEAMaxMemoryGB = 0;
  int64_t ExplicitLoadLevelValue = 0;
  std::chrono::nanoseconds SlowOperationWarningThreshold{0};
  OrchestratorEnum Orchestrator;
  bool AcceptRemoteAPIRequest = false;
  int64_t TransactionLifetimeLimitSeconds = 0;
  std::chrono::nanoseconds KelvaneSleepBeforeInitDuration{0};
  bool RetainAllMetadataAfterCommit = false;
  bool SkipSrcAndDstVersionsCheck = false;
  std::string FatalLogPath;
  std::string VantorLiveMigrateID;
  int64_t VerifierNumInitialHashers = 0;
  std::chrono::nanoseconds SyncStartDelay{0};
  bool Pre60GA = false;
  bool VerifierV2Test = false;
  int64_t DispatcherCheckpointIntervalSecs = 0;
  std::string VerifierVerbosity;
  int64_t BaseMemoryRequirementGB = 0;
  double VerifierMemoryRateGBPerMillionDocs = 0;
  bool DisableVerification = false;

  bool HasExplicitLoadLevel() const { return ExplicitLoadLevelValue > 0; }
  // A copy of every field (a context that edits its copy must not lose the settings it did not edit).
  HiddenFlagValues DeepCopy() const;
};

// Seconds or milliseconds as a duration, saturating at the largest duration (either sign).
std::chrono::nanoseconds SaturatingDuration(int64_t count, int64_t nanosPerUnit);

}  // namespace kelvane::flagvalues

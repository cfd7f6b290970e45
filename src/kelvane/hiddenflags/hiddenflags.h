#pragma once
// Hidden tuning flags: their definitions with validators, the load levels that set the three parallelism
// numbers together, and the HiddenFlagValues record shared read-only by every operation context.
// HiddenFlagValues is immutable after NewHiddenFlagValues and safe to read from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kelvane/cli/cli.h"
#include "kelvane/logger/log_object.h"

namespace kelvane::hiddenflags {

// The orchestrator of the process: self-managed, or run by the managed live-migration service.
using OrchestratorEnum = std::string;
inline constexpr std::string_view kNoOrchestrator = "noOrchestrator";
inline constexpr std::string_view kVantorLiveMigrate = "vantorLiveMigrate";

// The bounds of the load-level rules.
inline constexpr int64_t kMaxTotalInserters = 512;

// The 29 hidden flags, in order, each with its validator.
std::vector<cli::Flag> HiddenFlagCLIDefinitions();

struct loadOptions {
  int64_t numParallelPartitions = 0;
  int64_t numTotalInserters = 0;
  int64_t numEventApplierThreads = 0;
  int64_t explicitLoadLevelValue = 0;
};

// The parallelism numbers from the load level (default 3) and the flags that override it.
base::Result<loadOptions> getLoadLevelOptions(const cli::Context& ctx);

struct HiddenFlagValues : logger::LogObject {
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

  // "loadLevel", "collectionCopy", "cea" and "other" objects (the memory and verifier-level settings are
  // not logged).
  void MarshalLogObject(logger::Event& e) const override;
};

base::Result<std::shared_ptr<const HiddenFlagValues>> NewHiddenFlagValues(const cli::Context& ctx);

// Validators.
// Validators of one flag; the name fills their messages.
cli::Validator PositiveValidator(std::string name);
cli::Validator NonNegativeValidator(std::string name);
cli::Validator RangeValidator(std::string name, int64_t lower, int64_t upper);
cli::Validator LogLevelValidator(std::string name);
base::Status ensureValidOrchestratorEnum(const cli::Context& ctx, const cli::Value& v);
base::Status ensureValidAcceptRemoteRequest(const cli::Context& ctx, const cli::Value& v);

// Seconds or milliseconds as a duration, saturating at the largest duration (either sign).
std::chrono::nanoseconds SaturatingDuration(int64_t count, int64_t nanosPerUnit);

}  // namespace kelvane::hiddenflags

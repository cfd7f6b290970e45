#include "kelvane/config/hiddenflags/hiddenflags.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/stack_error.h"
#include "kelvane/config/hiddenflags/log_level.h"

namespace kelvane::hiddenflags {

namespace {

cli::Flag Hidden(cli::Flag f, cli::Validator v = nullptr) {
  f.hidden = true;
  f.validator = std::move(v);
  return f;
}

cli::Flag HInt(const char* name, int64_t def, const char* usage, cli::Validator (*make)(std::string)) {
  return Hidden(cli::IntFlag(name, def, usage), make(name));
}

cli::Flag HRange(const char* name, int64_t def, const char* usage, int64_t lower, int64_t upper) {
  return Hidden(cli::IntFlag(name, def, usage), RangeValidator(name, lower, upper));
}

struct LoadLevelRow {
  int64_t partitions;
  int64_t inserters;
  int64_t appliers;
};
constexpr std::array<LoadLevelRow, 4> kLoadLevels = {{{1, 1, 8}, {2, 4, 48}, {4, 16, 128}, {8, 64, 256}}};
constexpr int64_t kDefaultLoadLevel = 3;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;

}  // namespace

cli::Validator PositiveValidator(std::string name) {
  return [name](const cli::Context&, const cli::Value& v) -> base::Status {
    if (std::get<int64_t>(v) > 0) return nullptr;
    return base::NewError(fmt::format("{} must be positive, got {}", name, cli::ValueText(v)));
  };
}

cli::Validator NonNegativeValidator(std::string name) {
  return [name](const cli::Context&, const cli::Value& v) -> base::Status {
    // A value that is not a number is not below 0 either, so it passes.
    bool below = std::holds_alternative<double>(v) ? std::get<double>(v) < 0 : std::get<int64_t>(v) < 0;
    if (!below) return nullptr;
    return base::NewError(fmt::format("{} must be non-negative, got {}", name, cli::ValueText(v)));
  };
}

cli::Validator RangeValidator(std::string name, int64_t lower, int64_t upper) {
  return [name, lower, upper](const cli::Context&, const cli::Value& v) -> base::Status {
    int64_t x = std::get<int64_t>(v);
    if (lower <= x && x <= upper) return nullptr;
    return base::NewError(fmt::format("{} must be within {} and {}, got {}", name, lower, upper, x));
  };
}

cli::Validator LogLevelValidator(std::string name) {
  return [name](const cli::Context&, const cli::Value& v) -> base::Status {
    const std::string& text = std::get<std::string>(v);
    if (text.empty()) return nullptr;
    base::Status parsed = CheckLogLevelText(text);
    if (parsed.ok()) return nullptr;
    return base::WrapfWithStack(parsed.error(), "invalid {}", name);
  };
}

base::Status ensureValidOrchestratorEnum(const cli::Context&, const cli::Value& v) {
  const std::string& s = std::get<std::string>(v);
  if (s == kNoOrchestrator || s == kVantorLiveMigrate) return nullptr;
  return base::NewError(fmt::format("invalid orchestrator option: {} (use one of: {})", s, kVantorLiveMigrate));
}

base::Status ensureValidAcceptRemoteRequest(const cli::Context& ctx, const cli::Value& v) {
  // Listening beyond localhost is only for the managed service, which fronts the API itself.
  if (!std::get<bool>(v) || ctx.String("orchestrator") == kVantorLiveMigrate) return nullptr;
  return base::ErrorfWithStack("--{} is only available in Vantor Live Migrate", "acceptRemoteAPIRequest");
}

std::vector<cli::Flag> HiddenFlagCLIDefinitions() {
  std::vector<cli::Flag> flags;
  flags.push_back(HInt("numParallelPartitions", 4,
                       "the number of partitions that can be processed in parallel during collection copy",
                       &PositiveValidator));
  flags.push_back(HInt("numTotalInserters", 16, "the total number of inserter threads to use during collection copy",
                       &PositiveValidator));
  flags.push_back(HInt("numEventApplierThreads", 128,
                       "the number of threads to use for applying change events to the destination",
                       &PositiveValidator));
  flags.push_back(HInt("maxNumDocsToSamplePerPartition", 10, "the maximum number of documents to sample per partition",
                       &PositiveValidator));
  flags.push_back(
      HInt("partitionSizeInBytes", 419430400, "the average number of bytes in each partition", &PositiveValidator));
  flags.push_back(HInt("slowOperationWarningThresholdSeconds", 60,
                       "the threshold, in seconds, for an operation to be logged as a slow operation",
                       &PositiveValidator));
  flags.push_back(Hidden(cli::StringFlag("orchestrator", std::string(kNoOrchestrator),
                                         "the orchestrator of the kelvane. this should be unset if the kelvane is "
                                         "self-managed"),
                         &ensureValidOrchestratorEnum));
  flags.push_back(
      Hidden(cli::BoolFlag("acceptRemoteAPIRequest", false, "if set, kelvane will accept remote API request"),
             &ensureValidAcceptRemoteRequest));
  flags.push_back(HRange("transactionLifetimeLimitSeconds", 60,
                         "the transaction lifetime limit in seconds - this should match the setting on the "
                         "destination cluster",
                         2, 6000));
  flags.push_back(HRange("crudEventBatchFlushIntervalMS", 100,
                         "the maximum number of milliseconds to wait before flushing a batch of CRUD change events", 25,
                         5000));
  flags.push_back(HRange("docBufferMaxNumDocs", 10000,
                         "the maximum number of documents that each doc buffer will hold before getting flushed", 1,
                         100000));
  flags.push_back(HRange("docBufferFlushBytes", 15728640,
                         "the maximum byte size that each doc buffer will hold before getting flushed", 1, 16777216));
  flags.push_back(HInt("numDocBuffersPerInserter", 2,
                       "the number of 16MB document buffers initialized for each inserter", &PositiveValidator));
  flags.push_back(HInt("partitionCursorBatchSize", 10000,
                       "when set, the number will replace the default batch size in the partition cursor",
                       &PositiveValidator));
  flags.push_back(HInt("kelvaneSleepBeforeInitMS", 0,
                       "the amount of time Kelvane sleeps before initialization in milliseconds",
                       &NonNegativeValidator));
  flags.push_back(HInt("ceaMaxMemoryGB", 4,
                       "the maximum amount of memory in GB that Change Event Application uses to buffer change events",
                       &PositiveValidator));
  flags.push_back(Hidden(cli::BoolFlag("retainAllMetadataAfterCommit", false,
                                       "if set, retain all metadata collections after the commit process")));
  flags.push_back(Hidden(cli::BoolFlag("skipSrcAndDstVersionsCheck", false,
                                       "if set, kelvane will skip checking source and destination versions")));
  flags.push_back(Hidden(cli::StringFlag(
      "fatalLogPath", "",
      "if set, kelvane will also write all fatal level (or higher) logs to a file called kelvane_fatal.log in the "
      "specified directory path; if the file already exists, it will be removed first; if no fatal level (or "
      "higher) logs are outputted while running kelvane, the kelvane_fatal.log file will not be created")));
  flags.push_back(Hidden(
      cli::StringFlag("vantorLiveMigrateID", "", "if set, this value will be included in Segment telemetry events")));
  flags.push_back(HRange("verifierNumInitialHashers", 0,
                         "the number of initial hashers that the verifier should run in parallel (1-64)", 1, 64));
  flags.push_back(Hidden(cli::BoolFlag("pre60GA", false, "if set, the changes made in KLV-2211 will be enabled.")));
  flags.push_back(
      HInt("syncStartDelay", 120,
           "the amount of time kelvane will delay before restarting or handling /resume requests in seconds",
           &NonNegativeValidator));
  flags.push_back(Hidden(cli::BoolFlag("verifierV2Test", false, "if set, the verifier will run v2 logic.")));
  flags.push_back(HInt("dispatcherCheckpointIntervalSecs", 5,
                       "The interval between each background periodic checkpoint. This should only be set in tests.",
                       &NonNegativeValidator));
  flags.push_back(Hidden(cli::StringFlag("verifierVerbosity", "",
                                         "set this to change the verifier's log level separately from the rest of "
                                         "Kelvane"),
                         LogLevelValidator("verifierVerbosity")));
  flags.push_back(HInt("baseMemoryRequirementGB", 10,
                       "the base memory requirement to use kelvane without the embedded verifier",
                       &NonNegativeValidator));
  flags.push_back(Hidden(cli::FloatFlag("verifierMemoryRateGBPerMillionDocs", 0.5,
                                        "the memory rate requirement (GB / million docs) to use the embedded verifier"),
                         NonNegativeValidator("verifierMemoryRateGBPerMillionDocs")));
  flags.push_back(
      Hidden(cli::BoolFlag("disableVerification", false, "if set, kelvane will not run the verifier upon restart")));
  return flags;
}

base::Result<loadOptions> getLoadLevelOptions(const cli::Context& ctx) {
  static constexpr std::array<const char*, 3> kOverrides = {"numParallelPartitions", "numTotalInserters",
                                                            "numEventApplierThreads"};
  int64_t explicitLevel = 0;
  if (ctx.IsSet("loadLevel")) {
    for (const char* name : kOverrides) {
      if (ctx.IsSet(name)) {
        return base::ErrorfWithStack("--loadLevel and --{} cannot be provided together", name);
      }
    }
    explicitLevel = ctx.Int("loadLevel");
  }
  int64_t level = ctx.IsSet("loadLevel") ? explicitLevel : kDefaultLoadLevel;
  if (level < 1 || level > static_cast<int64_t>(kLoadLevels.size())) {
    return base::NewWithStack("loadLevel must be an integer between 1 and 4 (inclusive)");
  }
  const LoadLevelRow& row = kLoadLevels[static_cast<size_t>(level - 1)];
  loadOptions o{row.partitions, row.inserters, row.appliers, explicitLevel};
  if (ctx.IsSet("numParallelPartitions")) o.numParallelPartitions = ctx.Int("numParallelPartitions");
  if (ctx.IsSet("numTotalInserters")) o.numTotalInserters = ctx.Int("numTotalInserters");
  if (ctx.IsSet("numEventApplierThreads")) o.numEventApplierThreads = ctx.Int("numEventApplierThreads");
  if (o.numTotalInserters > kMaxTotalInserters) {
    return base::ErrorfWithStack("{} cannot be greater than {}", "numTotalInserters", kMaxTotalInserters);
  }
  if (o.numParallelPartitions <= 0) {
    // The positive validator refuses this first; kept so that the division below never sees it.
    return base::NewError(fmt::format("numParallelPartitions must be positive, got {}", o.numParallelPartitions));
  }
  if (o.numTotalInserters < o.numParallelPartitions) {
    return base::NewError(fmt::format("{} cannot be less than {}", "numTotalInserters", "numParallelPartitions"));
  }
  if (o.numTotalInserters % o.numParallelPartitions != 0) {
    return base::NewError(fmt::format("{} must be a multiple of {}", "numTotalInserters", "numParallelPartitions"));
  }
  return o;
}

base::Result<std::shared_ptr<const HiddenFlagValues>> NewHiddenFlagValues(const cli::Context& ctx) {
  KL_ASSIGN_OR_RETURN(loadOptions load, getLoadLevelOptions(ctx));
  auto v = std::make_shared<HiddenFlagValues>();
  v->NumParallelPartitions = load.numParallelPartitions;
  v->NumInsertersPerPartition = load.numTotalInserters / load.numParallelPartitions;
  v->MaxNumDocsToSamplePerPartition = ctx.Int("maxNumDocsToSamplePerPartition");
  v->PartitionSizeInBytes = ctx.Int("partitionSizeInBytes");
  v->DocBufferMaxNumDocs = ctx.Int("docBufferMaxNumDocs");
  v->DocBufferFlushBytes = ctx.Int("docBufferFlushBytes");
  v->NumDocBuffersPerInserter = ctx.Int("numDocBuffersPerInserter");
  v->PartitionCursorBatchSize = static_cast<int32_t>(ctx.Int("partitionCursorBatchSize"));
  v->NumEventApplierThreads = load.numEventApplierThreads;
  v->CRUDEventBatchFlushInterval = SaturatingDuration(ctx.Int("crudEventBatchFlushIntervalMS"), kNanosPerMilli);
  v->CEAMaxMemoryGB = ctx.Int("ceaMaxMemoryGB");
  v->ExplicitLoadLevelValue = load.explicitLoadLevelValue;
  v->SlowOperationWarningThreshold =
      SaturatingDuration(ctx.Int("slowOperationWarningThresholdSeconds"), kNanosPerSecond);
  v->Orchestrator = ctx.String("orchestrator");
  v->AcceptRemoteAPIRequest = ctx.Bool("acceptRemoteAPIRequest");
  v->TransactionLifetimeLimitSeconds = ctx.Int("transactionLifetimeLimitSeconds");
  v->KelvaneSleepBeforeInitDuration = SaturatingDuration(ctx.Int("kelvaneSleepBeforeInitMS"), kNanosPerMilli);
  v->RetainAllMetadataAfterCommit = ctx.Bool("retainAllMetadataAfterCommit");
  v->SkipSrcAndDstVersionsCheck = ctx.Bool("skipSrcAndDstVersionsCheck");
  v->FatalLogPath = ctx.String("fatalLogPath");
  v->VantorLiveMigrateID = ctx.String("vantorLiveMigrateID");
  v->VerifierNumInitialHashers = ctx.Int("verifierNumInitialHashers");
  v->SyncStartDelay = SaturatingDuration(ctx.Int("syncStartDelay"), kNanosPerSecond);
  v->Pre60GA = ctx.Bool("pre60GA");
  v->VerifierV2Test = ctx.Bool("verifierV2Test");
  v->DispatcherCheckpointIntervalSecs = ctx.Int("dispatcherCheckpointIntervalSecs");
  v->VerifierVerbosity = ctx.String("verifierVerbosity");
  v->BaseMemoryRequirementGB = ctx.Int("baseMemoryRequirementGB");
  v->VerifierMemoryRateGBPerMillionDocs = ctx.Float("verifierMemoryRateGBPerMillionDocs");
  v->DisableVerification = ctx.Bool("disableVerification");
  return std::shared_ptr<const HiddenFlagValues>(std::move(v));
}

}  // namespace kelvane::hiddenflags

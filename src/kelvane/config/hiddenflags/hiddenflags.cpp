/*
 * Declares the hidden tuning flags in one static table and turns a parsed command line into the
 * immutable record built from them. Validators attached to the definitions judge single values,
 * while getLoadLevelOptions judges the parallelism numbers together, because they limit one
 * another. NewHiddenFlagValues runs those rules first, lets the table fill the fields that depend
 * on one flag, then writes the load-level fields itself. The same table later drives the log
 * output and the field-by-field form, so a flag's name, target field and log path are kept side by
 * side.
 */
#include "kelvane/config/hiddenflags/hiddenflags.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/stack_error.h"
#include "kelvane/config/cli/flag_table.h"
#include "kelvane/config/hiddenflags/log_level.h"

namespace kelvane::hiddenflags {

namespace {

// Replaces whatever validator the flag already carried, also when v is left out, so a validator
// has to be passed here rather than set on the flag beforehand.
cli::Flag Hidden(cli::Flag f, cli::Validator v = nullptr) {
  f.hidden = true;
  f.validator = std::move(v);
  return f;
}

// Takes the validator factory instead of a finished validator, so the flag's name is written once
// and the error message cannot drift from the definition. Fits factories that need nothing but the
// name; bounds go through HRange.
cli::Flag HInt(const char* name, int64_t def, const char* usage, cli::Validator (*make)(std::string)) {
  return Hidden(cli::IntFlag(name, def, usage), make(name));
}

// Both bounds are inclusive and end up in the error text through RangeValidator.
cli::Flag HRange(const char* name, int64_t def, const char* usage, int64_t lower, int64_t upper) {
  return Hidden(cli::IntFlag(name, def, usage), RangeValidator(name, lower, upper));
}

// One load level's settings. The inserters are a total over all partitions, not a number per
// partition.
struct LoadLevelRow {
  int64_t partitions;
  int64_t inserters;
  int64_t appliers;
};
// Row i holds level i + 1. In each row the inserters divide evenly by the partitions, giving 1, 2,
// 4 and 8 inserters per partition; a new row has to keep this, or getLoadLevelOptions rejects the
// level outright.
constexpr std::array<LoadLevelRow, 4> kLoadLevels = {{{1, 1, 8}, {2, 4, 48}, {4, 16, 128}, {8, 64, 256}}};
// Level 3 gives 4 partitions, 16 inserters and 128 appliers, the same numbers the three flag
// definitions show as defaults. Those defaults are not what getLoadLevelOptions falls back on, so
// a change here or in that row needs the definitions changed with it.
constexpr int64_t kDefaultLoadLevel = 3;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;

}  // namespace

// Works for integer flags alone: std::get throws std::bad_variant_access when the value holds
// another type. Zero is refused. The name is captured by value because the returned function
// outlives this call.
cli::Validator PositiveValidator(std::string name) {
  return [name](const cli::Context&, const cli::Value& v) -> base::Status {
    if (std::get<int64_t>(v) > 0) return nullptr;
    return base::NewError(fmt::format("{} must be positive, got {}", name, cli::ValueText(v)));
  };
}

// Accepts float flags as well as integer ones, which verifierMemoryRateGBPerMillionDocs needs, by
// testing which type the value holds before reading it. Zero passes.
cli::Validator NonNegativeValidator(std::string name) {
  return [name](const cli::Context&, const cli::Value& v) -> base::Status {
    // A value that is not a number is not below 0 either, so it passes.
    bool below = std::holds_alternative<double>(v) ? std::get<double>(v) < 0 : std::get<int64_t>(v) < 0;
    if (!below) return nullptr;
    return base::NewError(fmt::format("{} must be non-negative, got {}", name, cli::ValueText(v)));
  };
}

// Inclusive at both ends: with bounds 2 and 6000, the values 2 and 6000 pass while 1 and 6001 are
// refused. Integer flags only, as with PositiveValidator.
cli::Validator RangeValidator(std::string name, int64_t lower, int64_t upper) {
  return [name, lower, upper](const cli::Context&, const cli::Value& v) -> base::Status {
    int64_t x = std::get<int64_t>(v);
    if (lower <= x && x <= upper) return nullptr;
    return base::NewError(fmt::format("{} must be within {} and {}, got {}", name, lower, upper, x));
  };
}

// Uses the parser only to test the text and drops the level it yields; the record keeps the text
// as typed. "Warn" passes because letter case is ignored, while "loud" or "200" fails with the
// parser's error wrapped in the flag's name.
cli::Validator LogLevelValidator(std::string name) {
  return [name](const cli::Context&, const cli::Value& v) -> base::Status {
    const std::string& text = std::get<std::string>(v);
    // Empty is the flag's default and means that no separate level was chosen.
    if (text.empty()) return nullptr;
    base::Status parsed = CheckLogLevelText(text);
    if (parsed.ok()) return nullptr;
    return base::WrapfWithStack(parsed.error(), "invalid {}", name);
  };
}

// The comparison is exact, so a different letter case is refused. The value for no orchestrator
// has to be accepted because it is the flag's own default.
base::Status ensureValidOrchestratorEnum(const cli::Context&, const cli::Value& v) {
  const std::string& s = std::get<std::string>(v);
  if (s == flagvalues::kNoOrchestrator || s == flagvalues::kVantorLiveMigrate) return nullptr;
  return base::NewError(fmt::format("invalid orchestrator option: {} (use one of: {})", s, flagvalues::kVantorLiveMigrate));
}

// The verdict depends on a second flag, read from the context by name, so renaming "orchestrator"
// in the table means renaming it here too. A false value passes whatever the orchestrator is.
base::Status ensureValidAcceptRemoteRequest(const cli::Context& ctx, const cli::Value& v) {
  // Listening beyond localhost is only for the managed service, which fronts the API itself.
  if (!std::get<bool>(v) || ctx.String("orchestrator") == flagvalues::kVantorLiveMigrate) return nullptr;
  return base::ErrorfWithStack("--{} is only available in Vantor Live Migrate", "acceptRemoteAPIRequest");
}

namespace {

using H = flagvalues::HiddenFlagValues;

// Goes through SaturatingDuration because a plain 64-bit product would overflow above
// 9,223,372,036 seconds, and flags such as syncStartDelay have no upper bound in their validators.
std::chrono::nanoseconds Seconds(int64_t n) { return flagvalues::SaturatingDuration(n, kNanosPerSecond); }
// The same conversion for flags given in milliseconds: 100 becomes 100,000,000 nanoseconds.
std::chrono::nanoseconds Millis(int64_t n) { return flagvalues::SaturatingDuration(n, kNanosPerMilli); }

// The three parallelism flags and the load level are read together by getLoadLevelOptions.
constexpr std::string_view kLoadLevelRules = "the load-level rules";

// Each row holds the flag's definition, the reader that fills a record field, a note naming who
// else handles the flag, and its log fields. The three parallelism rows have an empty reader and
// carry the kLoadLevelRules note, since their results are worked out together. Every log path
// stands twice, once with its field and once in the list of paths further down, so adding or
// renaming one means editing both.
const cli::FlagTable<H>& Table() {
  // Built on the first call; initialisation of a local static is thread-safe, and the const table
  // is shared by all later calls.
  static const cli::FlagTable<H> table(
      {
          {HInt("numParallelPartitions", 4,
                "the number of partitions that can be processed in parallel during collection copy",
                &PositiveValidator),
           {},
           std::string(kLoadLevelRules),
           {cli::Log("collectionCopy.numParallelPartitions", &H::NumParallelPartitions)}},
          {HInt("numTotalInserters", 16, "the total number of inserter threads to use during collection copy",
                &PositiveValidator),
           {},
           std::string(kLoadLevelRules),
           {}},
          {HInt("numEventApplierThreads", 128,
                "the number of threads to use for applying change events to the destination", &PositiveValidator),
           {},
           std::string(kLoadLevelRules),
           {cli::Log("cea.numEventApplierThreads", &H::NumEventApplierThreads)}},
          {HInt("maxNumDocsToSamplePerPartition", 10, "the maximum number of documents to sample per partition",
                &PositiveValidator),
           cli::Into("MaxNumDocsToSamplePerPartition", &H::MaxNumDocsToSamplePerPartition),
           {},
           {cli::Log("collectionCopy.maxNumDocsToSamplePerPartition", &H::MaxNumDocsToSamplePerPartition)}},
          {HInt("partitionSizeInBytes", 419430400, "the average number of bytes in each partition", &PositiveValidator),
           cli::Into("PartitionSizeInBytes", &H::PartitionSizeInBytes),
           {},
           {cli::Log("collectionCopy.partitionSizeInBytes", &H::PartitionSizeInBytes)}},
          {HInt("slowOperationWarningThresholdSeconds", 60,
                "the threshold, in seconds, for an operation to be logged as a slow operation", &PositiveValidator),
           cli::Converted<int64_t>("SlowOperationWarningThreshold", &H::SlowOperationWarningThreshold, &Seconds),
           {},
           {cli::Log("other.slowOperationWarningThreshold", &H::SlowOperationWarningThreshold)}},
          {Hidden(cli::StringFlag("orchestrator", std::string(flagvalues::kNoOrchestrator),
                                  "the orchestrator of the kelvane. this should be unset if the kelvane is "
                                  "self-managed"),
                  &ensureValidOrchestratorEnum),
           cli::Into("Orchestrator", &H::Orchestrator),
           {},
           {cli::Log("other.orchestrator", &H::Orchestrator)}},
          {Hidden(cli::BoolFlag("acceptRemoteAPIRequest", false, "if set, kelvane will accept remote API request"),
                  &ensureValidAcceptRemoteRequest),
           cli::Into("AcceptRemoteAPIRequest", &H::AcceptRemoteAPIRequest),
           {},
           {cli::Log("other.acceptRemoteAPIRequest", &H::AcceptRemoteAPIRequest)}},
          {HRange("transactionLifetimeLimitSeconds", 60,
                  "the transaction lifetime limit in seconds - this should match the setting on the "
                  "destination cluster",
                  2, 6000),
           cli::Into("TransactionLifetimeLimitSeconds", &H::TransactionLifetimeLimitSeconds),
           {},
           {{"other.transactionLifetimeLimit",
             [](const H& h, std::string_view key, logger::Event& e) {
               // The record keeps this setting as a bare number of seconds, so it is converted
               // here to be logged as a duration like the other time settings.
               cli::WriteLogValue(e, key, Seconds(h.TransactionLifetimeLimitSeconds));
             }}}},
          {HRange("crudEventBatchFlushIntervalMS", 100,
                  "the maximum number of milliseconds to wait before flushing a batch of CRUD change events", 25, 5000),
           cli::Converted<int64_t>("CRUDEventBatchFlushInterval", &H::CRUDEventBatchFlushInterval, &Millis),
           {},
           {cli::Log("cea.crudEventBatchFlushInterval", &H::CRUDEventBatchFlushInterval)}},
          {HRange("docBufferMaxNumDocs", 10000,
                  "the maximum number of documents that each doc buffer will hold before getting flushed", 1, 100000),
           cli::Into("DocBufferMaxNumDocs", &H::DocBufferMaxNumDocs),
           {},
           {cli::Log("collectionCopy.docBufferMaxNumDocs", &H::DocBufferMaxNumDocs)}},
          {HRange("docBufferFlushBytes", 15728640,
                  "the maximum byte size that each doc buffer will hold before getting flushed", 1, 16777216),
           cli::Into("DocBufferFlushBytes", &H::DocBufferFlushBytes),
           {},
           {cli::Log("collectionCopy.docBufferFlushBytes", &H::DocBufferFlushBytes)}},
          {HInt("numDocBuffersPerInserter", 2, "the number of 16MB document buffers initialized for each inserter",
                &PositiveValidator),
           cli::Into("NumDocBuffersPerInserter", &H::NumDocBuffersPerInserter),
           {},
           {cli::Log("collectionCopy.numDocBuffersPerInserter", &H::NumDocBuffersPerInserter)}},
          {HInt("partitionCursorBatchSize", 10000,
                "when set, the number will replace the default batch size in the partition cursor", &PositiveValidator),
           cli::Into("PartitionCursorBatchSize", &H::PartitionCursorBatchSize),
           {},
           {cli::Log("collectionCopy.partitionCursorBatchSize", &H::PartitionCursorBatchSize)}},
          {HInt("kelvaneSleepBeforeInitMS", 0,
                "the amount of time Kelvane sleeps before initialization in milliseconds", &NonNegativeValidator),
           cli::Converted<int64_t>("KelvaneSleepBeforeInitDuration", &H::KelvaneSleepBeforeInitDuration, &Millis),
           {},
           {cli::Log("other.kelvaneSleepBeforeInitDuration", &H::KelvaneSleepBeforeInitDuration)}},
          {HInt("ceaMaxMemoryGB", 4,
                "the maximum amount of memory in GB that Change Event Application uses to buffer change events",
                &PositiveValidator),
           cli::Into("CEAMaxMemoryGB", &H::CEAMaxMemoryGB),
           {},
           {cli::Log("cea.ceaMaxMemoryGB", &H::CEAMaxMemoryGB)}},
          {Hidden(cli::BoolFlag("retainAllMetadataAfterCommit", false,
                                "if set, retain all metadata collections after the commit process")),
           cli::Into("RetainAllMetadataAfterCommit", &H::RetainAllMetadataAfterCommit),
           {},
           {cli::Log("other.retainAllMetadataAfterCommit", &H::RetainAllMetadataAfterCommit)}},
          {Hidden(cli::BoolFlag("skipSrcAndDstVersionsCheck", false,
                                "if set, kelvane will skip checking source and destination versions")),
           cli::Into("SkipSrcAndDstVersionsCheck", &H::SkipSrcAndDstVersionsCheck),
           {},
           {cli::Log("other.skipSrcAndDstVersionsCheck", &H::SkipSrcAndDstVersionsCheck)}},
          {Hidden(cli::StringFlag(
               "fatalLogPath", "",
               "if set, kelvane will also write all fatal level (or higher) logs to a file called kelvane_fatal.log "
               "in the specified directory path; if the file already exists, it will be removed first; if no fatal "
               "level (or higher) logs are outputted while running kelvane, the kelvane_fatal.log file will not be "
               "created")),
           cli::Into("FatalLogPath", &H::FatalLogPath),
           {},
           {cli::Log("other.fatalLogPath", &H::FatalLogPath)}},
          {Hidden(cli::StringFlag("vantorLiveMigrateID", "",
                                  "if set, this value will be included in Segment telemetry events")),
           cli::Into("VantorLiveMigrateID", &H::VantorLiveMigrateID),
           {},
           {cli::Log("other.vantorLiveMigrateID", &H::VantorLiveMigrateID)}},
          {HRange("verifierNumInitialHashers", 0,
                  "the number of initial hashers that the verifier should run in parallel (1-64)", 1, 64),
           cli::Into("VerifierNumInitialHashers", &H::VerifierNumInitialHashers),
           {},
           {cli::LogUnless("other.verifierNumInitialHashers", &H::VerifierNumInitialHashers, 0)}},
          {Hidden(cli::BoolFlag("pre60GA", false, "if set, the changes made in KLV-2211 will be enabled.")),
           cli::Into("Pre60GA", &H::Pre60GA),
           {},
           {cli::LogUnless("other.pre60GA", &H::Pre60GA, false)}},
          {HInt("syncStartDelay", 120,
                "the amount of time kelvane will delay before restarting or handling /resume requests in seconds",
                &NonNegativeValidator),
           cli::Converted<int64_t>("SyncStartDelay", &H::SyncStartDelay, &Seconds),
           {},
           {cli::Log("other.syncStartDelay", &H::SyncStartDelay)}},
          {Hidden(cli::BoolFlag("verifierV2Test", false, "if set, the verifier will run v2 logic.")),
           cli::Into("VerifierV2Test", &H::VerifierV2Test),
           {},
           {cli::LogUnless("other.verifierV2Test", &H::VerifierV2Test, false)}},
          {HInt("dispatcherCheckpointIntervalSecs", 5,
                "The interval between each background periodic checkpoint. This should only be set in tests.",
                &NonNegativeValidator),
           cli::Into("DispatcherCheckpointIntervalSecs", &H::DispatcherCheckpointIntervalSecs),
           {},
           {cli::LogUnless("cea.dispatcherCheckpointIntervalSecs", &H::DispatcherCheckpointIntervalSecs, 5)}},
          {Hidden(cli::StringFlag("verifierVerbosity", "",
                                  "set this to change the verifier's log level separately from the rest of "
                                  "Kelvane"),
                  LogLevelValidator("verifierVerbosity")),
           cli::Into("VerifierVerbosity", &H::VerifierVerbosity),
           {},
           {}},
          {HInt("baseMemoryRequirementGB", 10,
                "the base memory requirement to use kelvane without the embedded verifier", &NonNegativeValidator),
           cli::Into("BaseMemoryRequirementGB", &H::BaseMemoryRequirementGB),
           {},
           {}},
          {Hidden(cli::FloatFlag("verifierMemoryRateGBPerMillionDocs", 0.5,
                                 "the memory rate requirement (GB / million docs) to use the embedded verifier"),
                  NonNegativeValidator("verifierMemoryRateGBPerMillionDocs")),
           cli::Into("VerifierMemoryRateGBPerMillionDocs", &H::VerifierMemoryRateGBPerMillionDocs),
           {},
           {}},
          {Hidden(
               cli::BoolFlag("disableVerification", false, "if set, kelvane will not run the verifier upon restart")),
           cli::Into("DisableVerification", &H::DisableVerification),
           {},
           {cli::LogUnless("other.disableVerification", &H::DisableVerification, false)}},
      },
      // Fields that come from the load level rather than from one flag.
      {
          {"loadLevel.wasProvided",
           [](const H& h, std::string_view key, logger::Event& e) { e.Bool(key, h.ExplicitLoadLevelValue != 0); }},
          cli::LogUnless("loadLevel.loadLevel", &H::ExplicitLoadLevelValue, 0),
          cli::Log("collectionCopy.numInsertersPerPartition", &H::NumInsertersPerPartition),
      },
      {
          "loadLevel.wasProvided",
          "loadLevel.loadLevel",
          "collectionCopy.docBufferMaxNumDocs",
          "collectionCopy.docBufferFlushBytes",
          "collectionCopy.numParallelPartitions",
          "collectionCopy.numInsertersPerPartition",
          "collectionCopy.maxNumDocsToSamplePerPartition",
          "collectionCopy.numDocBuffersPerInserter",
          "collectionCopy.partitionCursorBatchSize",
          "collectionCopy.partitionSizeInBytes",
          "cea.numEventApplierThreads",
          "cea.ceaMaxMemoryGB",
          "cea.crudEventBatchFlushInterval",
          "cea.dispatcherCheckpointIntervalSecs",
          "other.acceptRemoteAPIRequest",
          "other.vantorLiveMigrateID",
          "other.fatalLogPath",
          "other.kelvaneSleepBeforeInitDuration",
          "other.orchestrator",
          "other.pre60GA",
          "other.retainAllMetadataAfterCommit",
          "other.slowOperationWarningThreshold",
          "other.skipSrcAndDstVersionsCheck",
          "other.syncStartDelay",
          "other.transactionLifetimeLimit",
          "other.verifierNumInitialHashers",
          "other.verifierV2Test",
          "other.disableVerification",
      },
      // Fields the load-level rules fill rather than one flag.
      {
          cli::Field("NumParallelPartitions", &H::NumParallelPartitions),
          cli::Field("NumInsertersPerPartition", &H::NumInsertersPerPartition),
          cli::Field("NumEventApplierThreads", &H::NumEventApplierThreads),
          cli::Field("ExplicitLoadLevelValue", &H::ExplicitLoadLevelValue),
      });
  return table;
}

}  // namespace

std::vector<cli::Flag> HiddenFlagCLIDefinitions() { return Table().Definitions(); }

// Settles the level first, then lays the individual flags over its row, and checks the combined
// result last. That order matters because one override can clash with a number taken from the
// level: --numTotalInserters 2 alone meets the 4 partitions of level 3 and is refused.
base::Result<loadOptions> getLoadLevelOptions(const cli::Context& ctx) {
  static constexpr std::array<const char*, 3> kOverrides = {"numParallelPartitions", "numTotalInserters",
                                                            "numEventApplierThreads"};
  // Stays 0 when --loadLevel is absent. An explicit 0 is refused by the range check below, so 0 in
  // the result can only mean "not provided", which the loadLevel.wasProvided log field relies on.
  int64_t explicitLevel = 0;
  if (ctx.IsSet("loadLevel")) {
    // A level sets all three numbers, so combining it with any of them is refused rather than
    // resolved by precedence. With several given, the error names the first in kOverrides order.
    for (const char* name : kOverrides) {
      if (ctx.IsSet(name)) {
        return base::ErrorfWithStack("--loadLevel and --{} cannot be provided together", name);
      }
    }
    explicitLevel = ctx.Int("loadLevel");
  }
  // The default is taken from the constant, not from the flag's own default, and explicitLevel is
  // left at 0 so that the log can tell a chosen 3 from an assumed one.
  int64_t level = ctx.IsSet("loadLevel") ? explicitLevel : kDefaultLoadLevel;
  // The --loadLevel definition has no validator, so this is where its range is enforced, before
  // the value is used as an index. The upper bound follows the size of kLoadLevels, but the
  // message spells out 4 and has to be edited with the table.
  if (level < 1 || level > static_cast<int64_t>(kLoadLevels.size())) {
    return base::NewWithStack("loadLevel must be an integer between 1 and 4 (inclusive)");
  }
  const LoadLevelRow& row = kLoadLevels[static_cast<size_t>(level - 1)];
  loadOptions o{row.partitions, row.inserters, row.appliers, explicitLevel};
  // IsSet is tested because the flags have defaults of their own, which must not count as
  // overrides. With only --numParallelPartitions 8, the level 3 row supplies 16 inserters and 128
  // appliers, and each partition gets 16 / 8 = 2 inserters.
  if (ctx.IsSet("numParallelPartitions")) o.numParallelPartitions = ctx.Int("numParallelPartitions");
  if (ctx.IsSet("numTotalInserters")) o.numTotalInserters = ctx.Int("numTotalInserters");
  if (ctx.IsSet("numEventApplierThreads")) o.numEventApplierThreads = ctx.Int("numEventApplierThreads");
  // The largest row has 64 inserters, so only an override can reach this limit; 512 itself is
  // allowed.
  if (o.numTotalInserters > kMaxTotalInserters) {
    return base::ErrorfWithStack("{} cannot be greater than {}", "numTotalInserters", kMaxTotalInserters);
  }
  if (o.numParallelPartitions <= 0) {
    // The positive validator refuses this first; kept so that the division below never sees it.
    return base::NewError(fmt::format("numParallelPartitions must be positive, got {}", o.numParallelPartitions));
  }
  // Leaves at least one inserter for each partition. The multiple check alone would let 0
  // inserters through, since 0 % 4 is 0.
  if (o.numTotalInserters < o.numParallelPartitions) {
    return base::NewError(fmt::format("{} cannot be less than {}", "numTotalInserters", "numParallelPartitions"));
  }
  // Keeps the later division exact. Three partitions with the default 16 inserters leave a
  // remainder of 1 and are refused; 18 inserters would give 6 each.
  if (o.numTotalInserters % o.numParallelPartitions != 0) {
    return base::NewError(fmt::format("{} must be a multiple of {}", "numTotalInserters", "numParallelPartitions"));
  }
  return o;
}

// Load-level errors come back before any record is made, so a caller gets either a complete record
// or an error. Limits on the other flags rest on the validators in their definitions, not on a
// check here.
base::Result<std::shared_ptr<const flagvalues::HiddenFlagValues>> NewHiddenFlagValues(const cli::Context& ctx) {
  KL_ASSIGN_OR_RETURN(loadOptions load, getLoadLevelOptions(ctx));
  auto v = std::make_shared<flagvalues::HiddenFlagValues>();
  // The parallelism rows have no reader, so their fields are still to be filled by the assignments
  // that follow.
  Table().Read(ctx, *v);
  v->NumParallelPartitions = load.numParallelPartitions;
  // Exact and free of division by zero, because getLoadLevelOptions has already required a
  // positive divisor and a multiple of it. The total itself is not kept: 16 inserters over 4
  // partitions is stored as 4.
  v->NumInsertersPerPartition = load.numTotalInserters / load.numParallelPartitions;
  v->NumEventApplierThreads = load.numEventApplierThreads;
  v->ExplicitLoadLevelValue = load.explicitLoadLevelValue;
  // Converted to a pointer to const, so holders share one record that they cannot change through
  // it.
  return std::shared_ptr<const flagvalues::HiddenFlagValues>(std::move(v));
}

void MarshalLogObject(const flagvalues::HiddenFlagValues& v, logger::Event& e) { Table().WriteLog(v, e); }

const std::vector<cli::RecordField<flagvalues::HiddenFlagValues>>& RecordFields() { return Table().Fields(); }

}  // namespace kelvane::hiddenflags

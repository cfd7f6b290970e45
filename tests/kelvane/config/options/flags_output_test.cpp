// Exact texts rendered from the flag list: the help, every flag's definition, and the options log line for a
// default run and for runs that set every flag from the command line and the configuration file. They pin the
// output byte for byte, so a change in how the flags are declared cannot change what a user or a log reader sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "kelvane/config/cli/config_source.h"
#include "kelvane/config/options/options.h"
#include "kelvane/log/logger/logger.h"

namespace kelvane::options {
namespace {

// Takes the real flag list but fixed texts for the name, version and description, so the expected
// help depends on nothing but the flags and the renderer. The app keeps only a pointer to the
// stream, so the caller must keep the stream alive for as long as the app runs.
cli::App KelvaneLikeApp(std::ostream* out) {
  cli::App app;
  app.name = "kelvane";
  app.usage = "enables QuarnDB Kelvane";
  app.usageText = "kelvane [global options]";
  app.version = "1.9.0";
  app.description = "Documentation: docs/running-kelvane.md";
  app.flags = GetFlags();
  app.out = out;
  return app;
}

// Hidden flags are absent here, and a default is printed only for flags that ask for it, with
// quotes around text but not around numbers. The backquoted word in the usage of logPath replaces
// the general placeholder, which is why its line reads DIRECTORY instead of value. The help entry
// at the end is not in the flag list; the app adds it. The descriptions line up in one column, so
// a visible flag with a longer name can move every line.
constexpr std::string_view kHelp = R"(kelvane - enables QuarnDB Kelvane

Usage: kelvane [global options]
Version: 1.9.0

Documentation: docs/running-kelvane.md

Options:
  --cluster0 value      URI of the first cluster to use as source or destination
  --cluster1 value      URI of the second cluster to use as source or destination
  --verbosity value     set the verbosity level, possible values: TRACE, DEBUG, INFO, WARN, ERROR, FATAL, PANIC (default: "DEBUG")
  --logPath DIRECTORY   write logs to a location specified by DIRECTORY
  --port value          the port for HTTP API server (default: 27182)
  --id value            If using multiple kelvanes, this flag should be set to the source shard ID that this kelvane will be responsible for tailing. Otherwise, if using a single kelvane, this flag should not be set.
  --config value        specify the path of the config file
  --version, -v         print the version
  --disableTelemetry    If set, telemetry will not be tracked.
  --loadLevel value     a number that controls internal parameters for parallelism: between 1 (least parallel) to 4 (most parallel) (default: 3)
  --acceptDisclaimer    If set, accept the kelvane disclaimer automatically
  --help, -h            show help
)";

// Covers the two ways a user gets to see the help: by asking for it, which counts as success, and
// by a mistake on the command line, which does not.
TEST(FlagsOutput, HelpText) {
  std::ostringstream shown;
  cli::App app = KelvaneLikeApp(&shown);
  // The result must be ok as well: asking for help is a normal end of the run, not an error.
  ASSERT_TRUE(app.Run({"kelvane", "--help"}).ok());
  EXPECT_EQ(shown.str(), kHelp);
  // A usage error prints the same help after its message.
  std::ostringstream wrong;
  // A second app with its own stream keeps the two outputs apart, so each can be compared as a
  // whole.
  cli::App app2 = KelvaneLikeApp(&wrong);
  EXPECT_FALSE(app2.Run({"kelvane", "--nope"}).ok());
  // The message names the flag with a single dash although it was typed with two, and one blank
  // line separates it from the help.
  EXPECT_EQ(wrong.str(), "Incorrect usage: flag provided but not defined: -nope\n\n" + std::string(kHelp));
}

// One line per flag with everything its definition holds; hidden flags show nowhere else.
std::string Definitions(const std::vector<cli::Flag>& flags) {
  // Each flag becomes one line in list order: the names, the kind, the default in brackets, the
  // marks that apply, then the usage. The order of the marks is fixed, so equal definitions give
  // equal text.
  std::string out;
  for (const cli::Flag& f : flags) {
    out += f.name;
    // Aliases follow the name after a bar, so version with its short form reads version|v.
    for (const std::string& a : f.aliases) out += "|" + a;
    // The brackets make an empty default visible: a string flag without one reads [].
    out += " " + std::string(cli::KindName(f.kind)) + " [" + cli::ValueText(f.defaultValue) + "]";
    if (f.hidden) out += " hidden";
    if (f.showDefault) out += " showDefault";
    // This mark is the negative one, because most flags may be set from the configuration file. It
    // appears for config, which names that file, and for version.
    if (!f.fromConfigFile) out += " notFromFile";
    // Only the presence of a validator can be shown; which values it accepts does not appear in
    // this text.
    if (f.validator) out += " validated";
    // The usage is written raw, so the backquotes around DIRECTORY remain here although the help
    // removes them.
    out += ": " + f.usage + "\n";
  }
  return out;
}

// Lists the fourteen general flags first and then the hidden tuning flags. Three of the general
// ones, pprofPort, retryTime and retryRandomly, are hidden too, so being hidden does not decide
// the place in the list. The load level carries no validated mark: its range is checked later,
// when the values are built from the context. Adding, moving or rewording a flag means changing
// this text in the same place, and for a visible flag the help text as well.
constexpr std::string_view kDefinitions =
    R"(cluster0 string []: URI of the first cluster to use as source or destination
cluster1 string []: URI of the second cluster to use as source or destination
verbosity string [DEBUG] showDefault: set the verbosity level, possible values: TRACE, DEBUG, INFO, WARN, ERROR, FATAL, PANIC
logPath string []: write logs to a location specified by `DIRECTORY`
port integer [27182] showDefault: the port for HTTP API server
pprofPort integer [0] hidden: the port for pprof server
id string []: If using multiple kelvanes, this flag should be set to the source shard ID that this kelvane will be responsible for tailing. Otherwise, if using a single kelvane, this flag should not be set.
retryTime integer [600] hidden: the total amount of time, in seconds, to wait when retrying - setting this to -1 causes retries to occur indefinitely
retryRandomly boolean [false] hidden: RETRY UTIL TEST ONLY: retry wrapped functions randomly
config string [] notFromFile: specify the path of the config file
version|v boolean [false] notFromFile: print the version
disableTelemetry boolean [false]: If set, telemetry will not be tracked.
loadLevel integer [3] showDefault: a number that controls internal parameters for parallelism: between 1 (least parallel) to 4 (most parallel)
acceptDisclaimer boolean [false]: If set, accept the kelvane disclaimer automatically
numParallelPartitions integer [4] hidden validated: the number of partitions that can be processed in parallel during collection copy
numTotalInserters integer [16] hidden validated: the total number of inserter threads to use during collection copy
numEventApplierThreads integer [128] hidden validated: the number of threads to use for applying change events to the destination
maxNumDocsToSamplePerPartition integer [10] hidden validated: the maximum number of documents to sample per partition
partitionSizeInBytes integer [419430400] hidden validated: the average number of bytes in each partition
slowOperationWarningThresholdSeconds integer [60] hidden validated: the threshold, in seconds, for an operation to be logged as a slow operation
orchestrator string [noOrchestrator] hidden validated: the orchestrator of the kelvane. this should be unset if the kelvane is self-managed
acceptRemoteAPIRequest boolean [false] hidden validated: if set, kelvane will accept remote API request
transactionLifetimeLimitSeconds integer [60] hidden validated: the transaction lifetime limit in seconds - this should match the setting on the destination cluster
crudEventBatchFlushIntervalMS integer [100] hidden validated: the maximum number of milliseconds to wait before flushing a batch of CRUD change events
docBufferMaxNumDocs integer [10000] hidden validated: the maximum number of documents that each doc buffer will hold before getting flushed
docBufferFlushBytes integer [15728640] hidden validated: the maximum byte size that each doc buffer will hold before getting flushed
numDocBuffersPerInserter integer [2] hidden validated: the number of 16MB document buffers initialized for each inserter
partitionCursorBatchSize integer [10000] hidden validated: when set, the number will replace the default batch size in the partition cursor
kelvaneSleepBeforeInitMS integer [0] hidden validated: the amount of time Kelvane sleeps before initialization in milliseconds
ceaMaxMemoryGB integer [4] hidden validated: the maximum amount of memory in GB that Change Event Application uses to buffer change events
retainAllMetadataAfterCommit boolean [false] hidden: if set, retain all metadata collections after the commit process
skipSrcAndDstVersionsCheck boolean [false] hidden: if set, kelvane will skip checking source and destination versions
fatalLogPath string [] hidden: if set, kelvane will also write all fatal level (or higher) logs to a file called kelvane_fatal.log in the specified directory path; if the file already exists, it will be removed first; if no fatal level (or higher) logs are outputted while running kelvane, the kelvane_fatal.log file will not be created
vantorLiveMigrateID string [] hidden: if set, this value will be included in Segment telemetry events
verifierNumInitialHashers integer [0] hidden validated: the number of initial hashers that the verifier should run in parallel (1-64)
pre60GA boolean [false] hidden: if set, the changes made in KLV-2211 will be enabled.
syncStartDelay integer [120] hidden validated: the amount of time kelvane will delay before restarting or handling /resume requests in seconds
verifierV2Test boolean [false] hidden: if set, the verifier will run v2 logic.
dispatcherCheckpointIntervalSecs integer [5] hidden validated: The interval between each background periodic checkpoint. This should only be set in tests.
verifierVerbosity string [] hidden validated: set this to change the verifier's log level separately from the rest of Kelvane
baseMemoryRequirementGB integer [10] hidden validated: the base memory requirement to use kelvane without the embedded verifier
verifierMemoryRateGBPerMillionDocs floating point number [0.5] hidden validated: the memory rate requirement (GB / million docs) to use the embedded verifier
disableVerification boolean [false] hidden: if set, kelvane will not run the verifier upon restart
)";

// Compares the list as one text, so a flag that is added, removed or moved fails the test just
// like a changed default.
TEST(FlagsOutput, Definitions) { EXPECT_EQ(Definitions(GetFlags()), kDefinitions); }

// The options read over the arguments and the YAML text (applied as the configuration file), as their log
// line's fields: the line from the first option to the message, so neither the clock nor the server id matters.
std::string OptionsLogFields(std::vector<std::string> args, const std::string& yaml = "") {
  // Follows the path of a real start: parse the arguments, apply the file, build the options, log
  // them. The result is the part of the log line that belongs to the options, or a text starting
  // with error: when a step fails.
  std::ostringstream out;
  cli::App app = KelvaneLikeApp(&out);
  // Stays in place if the run succeeds without reaching the action, so such a case fails with a
  // readable text rather than an empty one.
  std::string fields = "(not read)";
  // The file is applied between parsing and the action. By then the context knows which flags the
  // command line has set, and the options are not built until both sources are in.
  app.before = [&](cli::Context& ctx) -> base::Status {
    // An empty text means that no file is applied at all, which is how the default run uses this
    // function.
    if (!yaml.empty()) return cli::ApplyYAML(ctx, yaml, "test.yaml");
    return nullptr;
  };
  app.action = [&](const cli::Context& ctx) -> base::Status {
    KL_ASSIGN_OR_RETURN(Options o, NewFromCLIContext(ctx));
    // Held here as well as by the logger, which is a temporary: the text is read after the logging
    // statement has ended.
    auto mem = std::make_shared<logger::MemoryWriter>();
    logger::NewLogger(mem, logger::Level::kDebug).Info().EmbedObject(o).Msg("m");
    std::string line = mem->Text();
    // The marker begins with the comma before the first option, so everything the logger writes
    // ahead of it, such as the time, is left out.
    const std::string_view begin = ",\"cluster0\":";
    // Holds the message, the closing brace and the line break, so that exactly this tail can be
    // cut off.
    const std::string_view end = ",\"message\":\"m\"}\n";
    size_t from = line.find(begin);
    // Both markers must be there before the cut below, because its length is computed from their
    // positions. A changed line layout is then reported with the line itself.
    if (from == std::string::npos || !line.ends_with(end)) return base::NewError("unexpected line: " + line);
    // Skips the comma at from and stops before the tail. For example, in a line of 37 characters
    // with from at 6 and a tail of 16, the cut starts at 7 and takes 37 - 16 - 6 - 1 = 14
    // characters.
    fields = line.substr(from + 1, line.size() - end.size() - from - 1);
    return nullptr;
  };
  // Stands for the program name, so the cases list only flags.
  args.insert(args.begin(), "kelvane");
  base::Status st = app.Run(args);
  // The error becomes the returned text, so a failing case shows its message next to the expected
  // fields.
  if (!st.ok()) return "error: " + st.error().Message();
  return fields;
}

// Only the two cluster addresses are given, so everything else in the line is a default. Durations
// appear in readable form: 600 seconds of retry time as 10m0s, the start delay of 120 seconds as
// 2m0s.
TEST(FlagsOutput, OptionsLogLineOfADefaultRun) {
  // Some fields are left out while they hold their default, among them logPath, pre60GA,
  // dispatcherCheckpointIntervalSecs and disableVerification, so they must not be expected here.
  // The id reads coordinator although none was given, and the load level says only that it was not
  // provided, without the default of 3.
  EXPECT_EQ(
      OptionsLogFields({"--cluster0", "quarndb://a", "--cluster1", "quarndb://b"}),
      "\"cluster0\":\"quarndb://a\",\"cluster1\":\"quarndb://b\",\"disableTelemetry\":false,\"id\":\"coordinator\","
      "\"isMultipleReplicatorConfiguration\":false,\"metadataDBName\":\"kelvane_reserved_for_internal_use\","
      "\"migrationName\":\"\",\"port\":27182,\"pprofPort\":0,\"retryDurationLimit\":\"10m0s\",\"retryRandomly\":false,"
      "\"parameters\":{\"loadLevel\":{\"wasProvided\":false},\"collectionCopy\":{\"docBufferMaxNumDocs\":10000,"
      "\"docBufferFlushBytes\":15728640,\"numParallelPartitions\":4,\"numInsertersPerPartition\":4,"
      "\"maxNumDocsToSamplePerPartition\":10,\"numDocBuffersPerInserter\":2,\"partitionCursorBatchSize\":10000,"
      "\"partitionSizeInBytes\":419430400},\"cea\":{\"numEventApplierThreads\":128,\"ceaMaxMemoryGB\":4,"
      "\"crudEventBatchFlushInterval\":\"100ms\"},\"other\":{\"acceptRemoteAPIRequest\":false,"
      "\"vantorLiveMigrateID\":\"\",\"fatalLogPath\":\"\",\"kelvaneSleepBeforeInitDuration\":\"0s\","
      "\"orchestrator\":\"noOrchestrator\",\"retainAllMetadataAfterCommit\":false,"
      "\"slowOperationWarningThreshold\":\"1m0s\",\"skipSrcAndDstVersionsCheck\":false,\"syncStartDelay\":\"2m0s\","
      "\"transactionLifetimeLimit\":\"1m0s\"}},\"verbosity\":\"DEBUG\"");
}

// Complements the default run with values that differ from the defaults, so that fields omitted
// there appear too. The load level needs a case of its own, since it cannot be combined with flags
// such as numParallelPartitions.
TEST(FlagsOutput, OptionsLogLineWithEveryFlagSet) {
  struct Case {
    // The flags without the program name. Must not be empty, because the first one labels a
    // failure.
    std::vector<std::string> args;
    // The content of the configuration file, applied after the arguments are parsed.
    std::string yaml;
    // The expected fields from cluster0 up to verbosity, without the braces of the log line.
    std::string want;
  };
  // In the first case the password in the cluster0 address is masked while the user name stays,
  // and 64 inserters over 8 partitions give 8 each. Times are converted: 75 seconds to 1m15s, 3700
  // to 1h1m40s, 1500 milliseconds to 1.5s. The second case shows that giving an id sets
  // isMultipleReplicatorConfiguration even if its text is coordinator, whereas a checkpoint
  // interval of 5 is still omitted because it equals the default. A retry time of -1 becomes the
  // longest duration, and load level 4 gives 8, 8 and 256.
  const Case cases[] = {
      // Every visible flag and most hidden ones on the command line, the rest from the file.
      {{"--cluster0",
        "quarndb://user:pw@a:1/?authSource=admin",
        "--cluster1",
        "quarndb://b",
        "--verbosity",
        "info",
        "--logPath",
        "/var/log/k",
        "--port",
        "1234",
        "--pprofPort",
        "6060",
        "--id",
        "shard-a",
        "--retryTime",
        "75",
        "--retryRandomly",
        "--disableTelemetry",
        "--acceptDisclaimer",
        "--numParallelPartitions",
        "8",
        "--numTotalInserters",
        "64",
        "--numEventApplierThreads",
        "7",
        "--maxNumDocsToSamplePerPartition",
        "11",
        "--partitionSizeInBytes",
        "1048576",
        "--slowOperationWarningThresholdSeconds",
        "90",
        "--orchestrator",
        "vantorLiveMigrate",
        "--acceptRemoteAPIRequest",
        "--transactionLifetimeLimitSeconds",
        "120",
        "--crudEventBatchFlushIntervalMS",
        "1500",
        "--docBufferMaxNumDocs",
        "500",
        "--docBufferFlushBytes",
        "2048",
        "--numDocBuffersPerInserter",
        "3",
        "--partitionCursorBatchSize",
        "4294967297",
        "--kelvaneSleepBeforeInitMS",
        "250",
        "--ceaMaxMemoryGB",
        "6"},
       "retainAllMetadataAfterCommit: true\n"
       "skipSrcAndDstVersionsCheck: true\n"
       "fatalLogPath: /var/log/fatal\n"
       "vantorLiveMigrateID: vlm-7\n"
       "verifierNumInitialHashers: 12\n"
       "pre60GA: true\n"
       "syncStartDelay: 3700\n"
       "verifierV2Test: true\n"
       "dispatcherCheckpointIntervalSecs: 6\n"
       "verifierVerbosity: warn\n"
       "baseMemoryRequirementGB: 20\n"
       "verifierMemoryRateGBPerMillionDocs: 0.75\n"
       "disableVerification: true\n"
       "port: 999\n",  // the command line wins
       "\"cluster0\":\"quarndb://user:<REDACTED>@a:1/?authSource=admin\",\"cluster1\":\"quarndb://b\","
       "\"disableTelemetry\":true,\"id\":\"shard-a\",\"isMultipleReplicatorConfiguration\":true,"
       "\"logPath\":\"/var/log/k\",\"metadataDBName\":\"kelvane_reserved_for_internal_use\",\"migrationName\":\"\","
       "\"port\":1234,\"pprofPort\":6060,\"retryDurationLimit\":\"1m15s\",\"retryRandomly\":true,"
       "\"parameters\":{\"loadLevel\":{\"wasProvided\":false},\"collectionCopy\":{\"docBufferMaxNumDocs\":500,"
       "\"docBufferFlushBytes\":2048,\"numParallelPartitions\":8,\"numInsertersPerPartition\":8,"
       "\"maxNumDocsToSamplePerPartition\":11,\"numDocBuffersPerInserter\":3,\"partitionCursorBatchSize\":1,"
       "\"partitionSizeInBytes\":1048576},\"cea\":{\"numEventApplierThreads\":7,\"ceaMaxMemoryGB\":6,"
       "\"crudEventBatchFlushInterval\":\"1.5s\",\"dispatcherCheckpointIntervalSecs\":6},"
       "\"other\":{\"acceptRemoteAPIRequest\":true,\"vantorLiveMigrateID\":\"vlm-7\","
       "\"fatalLogPath\":\"/var/log/fatal\",\"kelvaneSleepBeforeInitDuration\":\"250ms\","
       "\"orchestrator\":\"vantorLiveMigrate\",\"pre60GA\":true,\"retainAllMetadataAfterCommit\":true,"
       "\"slowOperationWarningThreshold\":\"1m30s\",\"skipSrcAndDstVersionsCheck\":true,"
       "\"syncStartDelay\":\"1h1m40s\",\"transactionLifetimeLimit\":\"2m0s\",\"verifierNumInitialHashers\":12,"
       "\"verifierV2Test\":true,\"disableVerification\":true}},\"verbosity\":\"info\""},
      // The load level from the file, a negative retry time, and the id given as the default's text.
      {{"--retryTime", "-1", "--id", "coordinator"},
       "cluster0: quarndb://c0\ncluster1: quarndb://c1\nloadLevel: 4\ndispatcherCheckpointIntervalSecs: 5\n",
       "\"cluster0\":\"quarndb://c0\",\"cluster1\":\"quarndb://c1\",\"disableTelemetry\":false,\"id\":\"coordinator\","
       "\"isMultipleReplicatorConfiguration\":true,\"metadataDBName\":\"kelvane_reserved_for_internal_use\","
       "\"migrationName\":\"\",\"port\":27182,\"pprofPort\":0,\"retryDurationLimit\":\"2562047h47m16.854775807s\","
       "\"retryRandomly\":false,\"parameters\":{\"loadLevel\":{\"wasProvided\":true,\"loadLevel\":4},"
       "\"collectionCopy\":{\"docBufferMaxNumDocs\":10000,\"docBufferFlushBytes\":15728640,"
       "\"numParallelPartitions\":8,\"numInsertersPerPartition\":8,\"maxNumDocsToSamplePerPartition\":10,"
       "\"numDocBuffersPerInserter\":2,\"partitionCursorBatchSize\":10000,\"partitionSizeInBytes\":419430400},"
       "\"cea\":{\"numEventApplierThreads\":256,\"ceaMaxMemoryGB\":4,\"crudEventBatchFlushInterval\":\"100ms\"},"
       "\"other\":{\"acceptRemoteAPIRequest\":false,\"vantorLiveMigrateID\":\"\",\"fatalLogPath\":\"\","
       "\"kelvaneSleepBeforeInitDuration\":\"0s\",\"orchestrator\":\"noOrchestrator\","
       "\"retainAllMetadataAfterCommit\":false,\"slowOperationWarningThreshold\":\"1m0s\","
       "\"skipSrcAndDstVersionsCheck\":false,\"syncStartDelay\":\"2m0s\",\"transactionLifetimeLimit\":\"1m0s\"}},"
       "\"verbosity\":\"DEBUG\""},
  };
  // Each case builds a new app and stream inside the helper, so no value carries over from one
  // case to the next.
  for (const Case& c : cases) {
    // The first flag is enough as a label, because the two cases start with different ones,
    // --cluster0 and --retryTime.
    EXPECT_EQ(OptionsLogFields(c.args, c.yaml), c.want) << c.args.front();
  }
}

}  // namespace
}  // namespace kelvane::options

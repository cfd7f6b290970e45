#include "kelvane/config/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "kelvane/config/cli/config_source.h"

namespace kelvane::options {
namespace {

// Parses the arguments (and the YAML text, applied as the configuration file) with the real flag list.
base::Result<Options> Read(std::vector<std::string> args, const std::string& yaml = "") {
  cli::App app;
  app.flags = GetFlags();
  std::ostringstream out;
  app.out = &out;
  std::optional<base::Result<Options>> got;
  app.before = [&](cli::Context& ctx) -> base::Status {
    if (!yaml.empty()) return cli::ApplyYAML(ctx, yaml, "test.yaml");
    return nullptr;
  };
  app.action = [&](const cli::Context& ctx) -> base::Status {
    got.emplace(NewFromCLIContext(ctx));
    return nullptr;
  };
  args.insert(args.begin(), "kelvane");
  base::Status st = app.Run(args);
  if (!st.ok()) return st.error();
  return std::move(*got);
}

const std::vector<std::string> kBoth = {"--cluster0", "quarndb://a", "--cluster1", "quarndb://b"};

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> args = kBoth;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(Options, FlagListHasTheVisibleFlagsThenTheHiddenOnes) {
  auto flags = GetFlags();
  ASSERT_EQ(flags.size(), 14u + 29u);
  const char* names[] = {"cluster0",  "cluster1",        "verbosity",     "logPath", "port",    "pprofPort",
                         "id",        "retryTime",       "retryRandomly", "config",  "version", "disableTelemetry",
                         "loadLevel", "acceptDisclaimer"};
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(flags[i].name, names[i]);
  EXPECT_EQ(flags[14].name, "numParallelPartitions");
}

TEST(Options, ReadingFailures) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "missing required options: --cluster0 and --cluster1"},
      {{"--cluster1", "x"}, "missing required options: --cluster0 and --cluster1"},
      {With({"--port", "0"}), "the values for --port and --pprofPort cannot be the same"},
      {With({"--port", "9", "--pprofPort", "9"}), "the values for --port and --pprofPort cannot be the same"},
      {With({"--loadLevel", "7"}), "loadLevel must be an integer between 1 and 4 (inclusive)"},
  };
  for (const auto& [args, want] : cases) {
    auto o = Read(args);
    ASSERT_FALSE(o.ok()) << want;
    EXPECT_EQ(o.error().Message(), want);
  }
}

TEST(Options, DefaultsAndConversions) {
  auto o = Read(kBoth);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->Cluster0, "quarndb://a");
  EXPECT_EQ(o->Verbosity, "DEBUG");
  EXPECT_TRUE(o->LogPath.IsNone());
  EXPECT_EQ(o->Port, 27182);
  EXPECT_EQ(o->PprofPort, 0);
  EXPECT_EQ(o->ID, "coordinator");
  EXPECT_FALSE(o->IsMultipleReplicatorConfiguration);
  EXPECT_EQ(o->RetryDurationLimit, std::chrono::minutes(10));
  EXPECT_EQ(o->MigrationName, "");
  EXPECT_TRUE(o->OplogRolloverResilienceInterval.IsNone());
  EXPECT_EQ(o->GetMetadataDBName(), "kelvane_reserved_for_internal_use");
  ASSERT_NE(o->HiddenFlags, nullptr);

  for (const char* negative : {"-1", "-5"}) {
    auto r = Read(With({"--retryTime", negative}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->RetryDurationLimit, std::chrono::nanoseconds::max()) << negative;
  }
  auto zero = Read(With({"--retryTime", "0", "--logPath", "", "--id", "coordinator"}));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->RetryDurationLimit, std::chrono::nanoseconds(0));
  ASSERT_TRUE(zero->LogPath.IsSome());  // given explicitly, even empty
  EXPECT_EQ(zero->LogPath.MustGet(), "");
  EXPECT_EQ(zero->ID, "coordinator");
  EXPECT_TRUE(zero->IsMultipleReplicatorConfiguration);
  auto huge = Read(With({"--retryTime", "9223372036854775807"}));
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->RetryDurationLimit, std::chrono::nanoseconds::max());
}

TEST(Options, TheFileSuppliesFlagsAndTheCommandLineWins) {
  auto o = Read({"--cluster1", "quarndb://cli", "--port", "1000"},
                "cluster0: quarndb://file0\ncluster1: quarndb://file1\nport: 2000\nloadLevel: 2\n");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->Cluster0, "quarndb://file0");
  EXPECT_EQ(o->Cluster1, "quarndb://cli");
  EXPECT_EQ(o->Port, 1000);
  EXPECT_EQ(o->HiddenFlags->ExplicitLoadLevelValue, 2);  // a file key counts as given
  // ...so it clashes with an override given on the command line.
  auto clash = Read(With({"--numTotalInserters", "8"}), "loadLevel: 2\n");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Message(), "--loadLevel and --numTotalInserters cannot be provided together");
}

TEST(Options, RedactedCopyForTelemetry) {
  auto o = Read({"--cluster0", "quarndb://u:pw@a", "--cluster1", "quarndb://u:pw@b", "--port", "5"});
  ASSERT_TRUE(o.ok());
  Options r = o->GetRedactedOptionsForTelemetry();
  EXPECT_EQ(r.Cluster0, "<REDACTED>");
  EXPECT_EQ(r.Cluster1, "<REDACTED>");
  EXPECT_EQ(r.Port, 5);
  EXPECT_EQ(r.HiddenFlags, o->HiddenFlags);
  EXPECT_EQ(o->Cluster0, "quarndb://u:pw@a");
  Options named = *o;
  named.MigrationName = "m1";
  EXPECT_EQ(named.GetMetadataDBName(), "kelvane_internal_m1");
}

}  // namespace
}  // namespace kelvane::options

#include "kelvane/log/logger/logger.h"

namespace kelvane::options {
namespace {

std::string LogLine(const Options& o) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  logger::NewLogger(mem, logger::Level::kDebug).Info().EmbedObject(o).Msg("options");
  auto lines = mem->Lines();
  return lines.empty() ? "" : lines.front();
}

TEST(OptionsLog, FieldsInOrderWithPasswordsRedacted) {
  auto o = Read({"--cluster0", "quarndb://user:s3cret@a:1/?tlsCertificateKeyFilePassword=kp", "--cluster1",
                 "quarndb://b", "--retryTime", "-1", "--logPath", "/var/log/k"});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  std::string line = LogLine(*o);
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"kp\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"cluster0\":\"quarndb://user:<REDACTED>@a:1/?tlsCertificateKeyFilePassword=<REDACTED>\""),
            std::string::npos)
      << line;
  const char* keys[] = {"\"cluster0\"",
                        "\"cluster1\"",
                        "\"disableTelemetry\"",
                        "\"id\":\"coordinator\"",
                        "\"isMultipleReplicatorConfiguration\":false",
                        "\"logPath\":\"/var/log/k\"",
                        "\"metadataDBName\":\"kelvane_reserved_for_internal_use\"",
                        "\"migrationName\":\"\"",
                        "\"port\":27182",
                        "\"pprofPort\":0",
                        "\"retryDurationLimit\":\"2562047h47m16.854775807s\"",
                        "\"retryRandomly\":false",
                        "\"parameters\":{\"loadLevel\":{\"wasProvided\":false},",
                        "\"verbosity\":\"DEBUG\""};
  size_t at = 0;
  for (const char* k : keys) {
    size_t found = line.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << " after " << at << " in " << line;
    at = found;
  }
  EXPECT_EQ(line.find("oplogRolloverResilienceInterval"), std::string::npos);
}

TEST(OptionsLog, ParametersObject) {
  auto plain = Read(With({"--dispatcherCheckpointIntervalSecs", "5"}));
  ASSERT_TRUE(plain.ok());
  std::string line = LogLine(*plain);
  EXPECT_NE(line.find("\"retryDurationLimit\":\"10m0s\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"collectionCopy\":{\"docBufferMaxNumDocs\":10000,\"docBufferFlushBytes\":15728640,"
                      "\"numParallelPartitions\":4,\"numInsertersPerPartition\":4,"
                      "\"maxNumDocsToSamplePerPartition\":10,\"numDocBuffersPerInserter\":2,"
                      "\"partitionCursorBatchSize\":10000,\"partitionSizeInBytes\":419430400}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"cea\":{\"numEventApplierThreads\":128,\"ceaMaxMemoryGB\":4,"
                      "\"crudEventBatchFlushInterval\":\"100ms\"}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"other\":{\"acceptRemoteAPIRequest\":false,\"vantorLiveMigrateID\":\"\",\"fatalLogPath\":\"\","
                      "\"kelvaneSleepBeforeInitDuration\":\"0s\",\"orchestrator\":\"noOrchestrator\","
                      "\"retainAllMetadataAfterCommit\":false,\"slowOperationWarningThreshold\":\"1m0s\","
                      "\"skipSrcAndDstVersionsCheck\":false,\"syncStartDelay\":\"2m0s\","
                      "\"transactionLifetimeLimit\":\"1m0s\"}"),
            std::string::npos)
      << line;

  auto tuned = Read(With({"--loadLevel", "2", "--dispatcherCheckpointIntervalSecs", "6", "--pre60GA",
                          "--verifierNumInitialHashers", "3", "--disableVerification", "--verifierV2Test"}));
  ASSERT_TRUE(tuned.ok());
  line = LogLine(*tuned);
  EXPECT_NE(line.find("\"loadLevel\":{\"wasProvided\":true,\"loadLevel\":2}"), std::string::npos) << line;
  EXPECT_NE(line.find("\"crudEventBatchFlushInterval\":\"100ms\",\"dispatcherCheckpointIntervalSecs\":6}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"orchestrator\":\"noOrchestrator\",\"pre60GA\":true,"), std::string::npos) << line;
  EXPECT_NE(line.find("\"transactionLifetimeLimit\":\"1m0s\",\"verifierNumInitialHashers\":3,\"verifierV2Test\":true,"
                      "\"disableVerification\":true}"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace kelvane::options

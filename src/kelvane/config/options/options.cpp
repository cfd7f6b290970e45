#include "kelvane/config/options/options.h"

#include <fmt/format.h>

#include <limits>

#include "base/format.h"
#include "base/stack_error.h"
#include "kelvane/core/logger/event.h"
#include "kelvane/core/util/redact.h"

namespace kelvane::options {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::vector<cli::Flag> GetFlags() {
  std::vector<cli::Flag> f;
  f.push_back(cli::StringFlag("cluster0", "", "URI of the first cluster to use as source or destination"));
  f.push_back(cli::StringFlag("cluster1", "", "URI of the second cluster to use as source or destination"));
  f.push_back(cli::StringFlag("verbosity", "DEBUG",
                              fmt::format("set the verbosity level, possible values: {}", kVerbosityLevels)));
  f.back().showDefault = true;
  f.push_back(cli::StringFlag("logPath", "", "write logs to a location specified by `DIRECTORY`"));
  f.push_back(cli::IntFlag("port", 27182, "the port for HTTP API server"));
  f.back().showDefault = true;
  f.push_back(cli::IntFlag("pprofPort", 0, "the port for pprof server"));
  f.back().hidden = true;
  f.push_back(cli::StringFlag("id", "",
                              "If using multiple kelvanes, this flag should be set to the source shard ID that this "
                              "kelvane will be responsible for tailing. Otherwise, if using a single kelvane, this "
                              "flag should not be set."));
  f.push_back(cli::IntFlag("retryTime", 600,
                           "the total amount of time, in seconds, to wait when retrying - setting this to -1 causes "
                           "retries to occur indefinitely"));
  f.back().hidden = true;
  f.push_back(cli::BoolFlag("retryRandomly", false, "RETRY UTIL TEST ONLY: retry wrapped functions randomly"));
  f.back().hidden = true;
  f.push_back(cli::StringFlag("config", "", "specify the path of the config file"));
  f.back().fromConfigFile = false;
  f.push_back(cli::BoolFlag("version", false, "print the version"));
  f.back().aliases = {"v"};
  f.back().fromConfigFile = false;
  f.push_back(cli::BoolFlag("disableTelemetry", false, "If set, telemetry will not be tracked."));
  f.push_back(cli::IntFlag("loadLevel", 3,
                           "a number that controls internal parameters for parallelism: between 1 (least parallel) "
                           "to 4 (most parallel)"));
  f.back().showDefault = true;
  f.push_back(cli::BoolFlag("acceptDisclaimer", false, "If set, accept the kelvane disclaimer automatically"));
  for (cli::Flag& h : hiddenflags::HiddenFlagCLIDefinitions()) f.push_back(std::move(h));
  return f;
}

base::Result<Options> NewFromCLIContext(const cli::Context& ctx) {
  if (!ctx.IsSet("cluster0") || !ctx.IsSet("cluster1")) {
    return base::ErrorfWithStack("missing required options: --{} and --{}", "cluster0", "cluster1");
  }
  Options o;
  o.Cluster0 = ctx.String("cluster0");
  o.Cluster1 = ctx.String("cluster1");
  o.Verbosity = ctx.String("verbosity");
  o.Port = ctx.Int("port");
  o.PprofPort = ctx.Int("pprofPort");
  if (o.PprofPort == o.Port) return base::NewWithStack("the values for --port and --pprofPort cannot be the same");
  o.DisableTelemetry = ctx.Bool("disableTelemetry");
  KL_ASSIGN_OR_RETURN(o.HiddenFlags, hiddenflags::NewHiddenFlagValues(ctx));
  if (ctx.IsSet("logPath")) o.LogPath = quarnlib::option::Some(ctx.String("logPath"));
  o.IsMultipleReplicatorConfiguration = ctx.IsSet("id");
  o.ID = o.IsMultipleReplicatorConfiguration ? ctx.String("id") : "coordinator";
  int64_t retryTime = ctx.Int("retryTime");
  o.RetryDurationLimit =
      retryTime < 0 ? std::chrono::nanoseconds::max() : hiddenflags::SaturatingDuration(retryTime, kNanosPerSecond);
  o.RetryRandomly = ctx.Bool("retryRandomly");
  // MigrationName and OplogRolloverResilienceInterval have no flag in this build: they keep their empty values.
  return o;
}

Options Options::GetRedactedOptionsForTelemetry() const {
  Options c = *this;
  c.Cluster0 = "<REDACTED>";
  c.Cluster1 = "<REDACTED>";
  return c;
}

std::string Options::GetMetadataDBName() const {
  if (MigrationName.empty()) return std::string(kDefaultMetadataDBName);
  return std::string(kMetadataDBNamePrefix) + MigrationName;
}

void Options::MarshalLogObject(logger::Event& e) const {
  e.Str("cluster0", util::RedactPasswordsInURI(Cluster0))
      .Str("cluster1", util::RedactPasswordsInURI(Cluster1))
      .Bool("disableTelemetry", DisableTelemetry)
      .Str("id", ID)
      .Bool("isMultipleReplicatorConfiguration", IsMultipleReplicatorConfiguration);
  if (LogPath.IsSome()) e.Str("logPath", LogPath.MustGet());
  e.Str("metadataDBName", GetMetadataDBName()).Str("migrationName", MigrationName);
  if (OplogRolloverResilienceInterval.IsSome()) {
    e.Str("oplogRolloverResilienceInterval", base::FormatDuration(OplogRolloverResilienceInterval.MustGet()));
  }
  e.Int64("port", Port)
      .Int64("pprofPort", PprofPort)
      .Str("retryDurationLimit", base::FormatDuration(RetryDurationLimit))
      .Bool("retryRandomly", RetryRandomly);
  if (HiddenFlags) e.Object("parameters", *HiddenFlags);
  e.Str("verbosity", Verbosity);
}

}  // namespace kelvane::options

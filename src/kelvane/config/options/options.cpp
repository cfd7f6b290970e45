/*
 * Defines the program's main command-line flags and builds the Options value from a parsed command
 * line. GetFlags joins these flags with the hidden ones, and NewFromCLIContext reads both sets
 * from one context: it checks the required flags, lets the table fill the fields, compares the
 * ports and finally attaches the hidden-flag record. Logging runs through the same table, which
 * nests that record under "parameters".
 */
#include "kelvane/config/options/options.h"

#include <fmt/format.h>

#include "base/stack_error.h"
#include "kelvane/config/cli/flag_table.h"
#include "kelvane/log/logger/event.h"
#include "kelvane/log/util/redact.h"

namespace kelvane::options {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

cli::Flag DefaultShown(cli::Flag f) {
  f.showDefault = true;
  return f;
}

cli::Flag Hidden(cli::Flag f) {
  f.hidden = true;
  return f;
}

// For flags the configuration file may not set; "config" is one because it names that file. Any
// aliases already on the flag are replaced, by none if the argument is left out.
cli::Flag CommandLineOnly(cli::Flag f, std::vector<std::string> aliases = {}) {
  f.fromConfigFile = false;
  f.aliases = std::move(aliases);
  return f;
}

// Connection strings reach the log only with their passwords redacted.
cli::LogField<Options> LogRedactedURI(std::string path, std::string Options::*field) {
  // Captures the member pointer, not a value, so the URI is read from whichever Options is being
  // logged.
  return {std::move(path), [field](const Options& o, std::string_view key, logger::Event& e) {
            e.Str(key, util::RedactPasswordsInURI(o.*field));
          }};
}

// Rows with an empty reader carry a note naming the code that handles the flag, and leave no value
// in Options. As in the hidden-flag table, each log path stands both with its field and in the
// closing list.
const cli::FlagTable<Options>& Table() {
  static const cli::FlagTable<Options> table(
      {
          {cli::StringFlag("cluster0", "", "URI of the first cluster to use as source or destination"),
           cli::Into(&Options::Cluster0),
           {},
           {LogRedactedURI("cluster0", &Options::Cluster0)}},
          {cli::StringFlag("cluster1", "", "URI of the second cluster to use as source or destination"),
           cli::Into(&Options::Cluster1),
           {},
           {LogRedactedURI("cluster1", &Options::Cluster1)}},
          {DefaultShown(cli::StringFlag("verbosity", "DEBUG",
                                        fmt::format("set the verbosity level, possible values: {}", kVerbosityLevels))),
           cli::Into(&Options::Verbosity),
           {},
           {cli::Log("verbosity", &Options::Verbosity)}},
          {cli::StringFlag("logPath", "", "write logs to a location specified by `DIRECTORY`"),
           cli::Into(&Options::LogPath),
           {},
           {cli::Log("logPath", &Options::LogPath)}},
          {DefaultShown(cli::IntFlag("port", 27182, "the port for HTTP API server")),
           cli::Into(&Options::Port),
           {},
           {cli::Log("port", &Options::Port)}},
          {Hidden(cli::IntFlag("pprofPort", 0, "the port for pprof server")),
           cli::Into(&Options::PprofPort),
           {},
           {cli::Log("pprofPort", &Options::PprofPort)}},
          {cli::StringFlag("id", "",
                           "If using multiple kelvanes, this flag should be set to the source shard ID that this "
                           "kelvane will be responsible for tailing. Otherwise, if using a single kelvane, this "
                           "flag should not be set."),
           {cli::Kind::kString,
            [](Options& o, const cli::Value& v, bool set) {
              // Both fields follow from whether --id was given, not from its text. Given as
              // "shard01", it sets the flag and that ID; left out, the ID is "coordinator" rather
              // than the empty default.
              o.IsMultipleReplicatorConfiguration = set;
              o.ID = set ? std::get<std::string>(v) : "coordinator";
            },
            {}},
           {},
           {cli::Log("id", &Options::ID),
            cli::Log("isMultipleReplicatorConfiguration", &Options::IsMultipleReplicatorConfiguration)}},
          {Hidden(cli::IntFlag("retryTime", 600,
                               "the total amount of time, in seconds, to wait when retrying - setting this to -1 "
                               "causes retries to occur indefinitely")),
           cli::Converted<int64_t>(&Options::RetryDurationLimit,
                                   [](int64_t seconds) {
                                     // Tested before the conversion, since -1 would otherwise turn
                                     // into a negative duration. Any negative number, not just -1,
                                     // gives the largest duration, which stands for no limit.
                                     return seconds < 0 ? std::chrono::nanoseconds::max()
                                                        : flagvalues::SaturatingDuration(seconds, kNanosPerSecond);
                                   }),
           {},
           {cli::Log("retryDurationLimit", &Options::RetryDurationLimit)}},
          {Hidden(cli::BoolFlag("retryRandomly", false, "RETRY UTIL TEST ONLY: retry wrapped functions randomly")),
           cli::Into(&Options::RetryRandomly),
           {},
           {cli::Log("retryRandomly", &Options::RetryRandomly)}},
          {CommandLineOnly(cli::StringFlag("config", "", "specify the path of the config file")),
           {},
           "the before-hook, which applies the configuration file",
           {}},
          {CommandLineOnly(cli::BoolFlag("version", false, "print the version"), {"v"}),
           {},
           "the application runner, which prints the version",
           {}},
          {cli::BoolFlag("disableTelemetry", false, "If set, telemetry will not be tracked."),
           cli::Into(&Options::DisableTelemetry),
           {},
           {cli::Log("disableTelemetry", &Options::DisableTelemetry)}},
          {DefaultShown(cli::IntFlag("loadLevel", 3,
                                     "a number that controls internal parameters for parallelism: between 1 (least "
                                     "parallel) to 4 (most parallel)")),
           {},
           "the load-level rules of the hidden flags",
           {}},
          {cli::BoolFlag("acceptDisclaimer", false, "If set, accept the kelvane disclaimer automatically"),
           {},
           "the before-hook, which asks for the disclaimer",
           {}},
      },
      // Fields that come from no flag of this build.
      {
          {"metadataDBName",
           [](const Options& o, std::string_view key, logger::Event& e) { e.Str(key, o.GetMetadataDBName()); }},
          cli::Log("migrationName", &Options::MigrationName),
          cli::Log("oplogRolloverResilienceInterval", &Options::OplogRolloverResilienceInterval),
          {"parameters",
           [](const Options& o, std::string_view key, logger::Event& e) {
             // The pointer is empty until NewFromCLIContext has attached the record, so Options
             // logged before that have no "parameters" entry.
             if (!o.HiddenFlags) return;
             e.Dict(key, [&o](logger::Event& d) { hiddenflags::MarshalLogObject(*o.HiddenFlags, d); });
           }},
      },
      {"cluster0", "cluster1", "disableTelemetry", "id", "isMultipleReplicatorConfiguration", "logPath",
       "metadataDBName", "migrationName", "oplogRolloverResilienceInterval", "port", "pprofPort", "retryDurationLimit",
       "retryRandomly", "parameters", "verbosity"});
  return table;
}

}  // namespace

std::vector<cli::Flag> GetFlags() {
  std::vector<cli::Flag> f = Table().Definitions();
  // The vector is a temporary owned by this loop, so its elements can be moved out. Both sets must
  // be registered together, because the load-level rules read "loadLevel" from this table
  // alongside the hidden overrides.
  for (cli::Flag& h : hiddenflags::HiddenFlagCLIDefinitions()) f.push_back(std::move(h));
  return f;
}

base::Result<Options> NewFromCLIContext(const cli::Context& ctx) {
  // Tests whether the flags are present, not what they contain. The message names both even if
  // only one is missing.
  if (!ctx.IsSet("cluster0") || !ctx.IsSet("cluster1")) {
    return base::ErrorfWithStack("missing required options: --{} and --{}", "cluster0", "cluster1");
  }
  Options o;
  // MigrationName and OplogRolloverResilienceInterval have no flag in this build: they keep their empty values.
  Table().Read(ctx, o);
  // Runs after the table has filled in defaults, so --pprofPort 27182 is refused even when --port
  // is not given.
  if (o.PprofPort == o.Port) return base::NewWithStack("the values for --port and --pprofPort cannot be the same");
  // Load-level conflicts surface here and are passed on, in which case no Options are returned.
  KL_ASSIGN_OR_RETURN(o.HiddenFlags, hiddenflags::NewHiddenFlagValues(ctx));
  return o;
}

// Works on a copy and leaves this object usable for connecting. The log keeps each URI without its
// password, whereas here the whole URI is replaced, even an empty one. The other fields go through
// unchanged, so a new field holding connection details has to be overwritten here as well.
Options Options::GetRedactedOptionsForTelemetry() const {
  Options c = *this;
  c.Cluster0 = "<REDACTED>";
  c.Cluster1 = "<REDACTED>";
  return c;
}

// Derived on each call instead of being stored, so it follows MigrationName if that changes. An
// empty name selects the fixed default, which avoids a database named by the bare prefix.
std::string Options::GetMetadataDBName() const {
  if (MigrationName.empty()) return std::string(kDefaultMetadataDBName);
  return std::string(kMetadataDBNamePrefix) + MigrationName;
}

void Options::MarshalLogObject(logger::Event& e) const { Table().WriteLog(*this, e); }

}  // namespace kelvane::options

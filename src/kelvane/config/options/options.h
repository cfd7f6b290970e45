#pragma once
// The program's flags and the Options record that the process entry reads from them and hands to the
// coordinator. Options is a value; copies share one HiddenFlagValues record, which nobody changes after start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "kelvane/config/cli/cli.h"
#include "kelvane/config/hiddenflags/hiddenflags.h"
#include "kelvane/log/logger/log_object.h"
#include "quarnlib/option/option.h"

namespace kelvane::options {

inline constexpr std::string_view kDefaultMetadataDBName = "kelvane_reserved_for_internal_use";
inline constexpr std::string_view kMetadataDBNamePrefix = "kelvane_internal_";
inline constexpr std::string_view kVerbosityLevels = "TRACE, DEBUG, INFO, WARN, ERROR, FATAL, PANIC";

// The fourteen visible and parser flags, then the hidden flags.
std::vector<cli::Flag> GetFlags();

struct Options : logger::LogObject {
  std::string Cluster0;
  std::string Cluster1;
  std::string Verbosity;
  quarnlib::option::Option<std::string> LogPath;
  int64_t Port = 0;
  int64_t PprofPort = 0;
  std::string ID;
  bool IsMultipleReplicatorConfiguration = false;
  std::chrono::nanoseconds RetryDurationLimit{0};
  bool RetryRandomly = false;
  bool DisableTelemetry = false;
  std::shared_ptr<const flagvalues::HiddenFlagValues> HiddenFlags;
  std::string MigrationName;
  quarnlib::option::Option<std::chrono::nanoseconds> OplogRolloverResilienceInterval;

  // A copy with both connection strings replaced by "<REDACTED>", for usage events.
  Options GetRedactedOptionsForTelemetry() const;
  // "kelvane_internal_" and the migration name, or the default name when there is none.
  std::string GetMetadataDBName() const;

  // The options' log fields; the connection strings are written with their passwords redacted.
  void MarshalLogObject(logger::Event& e) const override;
};

// Reads the options from the parsed flags (after the configuration file was applied).
base::Result<Options> NewFromCLIContext(const cli::Context& ctx);

}  // namespace kelvane::options

/*
 * Builds the coordinator's logger from its options and puts it in a copy of the caller's context.
 * The level and main writer are settled first, then an optional second writer for fatal lines, and
 * the instance ID is added last so that it applies to either form. Bad settings end the process
 * instead of returning an error.
 */
#include "kelvane/coordinator/log_setup.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "kelvane/config/hiddenflags/hiddenflags.h"
#include "kelvane/config/hiddenflags/log_level.h"
#include "kelvane/log/logfile/destinations.h"
#include "kelvane/log/logfile/rotating_writer.h"

namespace kelvane {

std::shared_ptr<logger::LogWriter> DefaultLogWriter() { return logger::DefaultLogWriter(); }

logger::Level getLogLevel(const std::string& verbosity) {
  std::string lower = verbosity;
  // The cast matters because std::tolower is undefined for negative char values. Lowering makes
  // "DEBUG" and "debug" equal.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto level = hiddenflags::ParseLogLevelText(lower);
  if (!level.ok()) {
    logger::DefaultFacilityLogger().Fatal().Msg(
        fmt::format("{} is not in the allowed verbosity levels: {{{}}}", verbosity, options::kVerbosityLevels));
  }
  // Reached only with a parsed level, as the fatal message above ends the process.
  return static_cast<logger::Level>(*level);
}

std::shared_ptr<logger::LogWriter> getLogWriter(const quarnlib::option::Option<std::string>& logPath) {
  if (logPath.IsNone()) return DefaultLogWriter();
  auto writer = logfile::NewRotatingWriter(logPath.MustGet());
  if (!writer.ok()) {
    logger::DefaultFacilityLogger().Fatal().Msg(fmt::format("Failed to open logPath: {}", logPath.MustGet()));
  }
  return *writer;
}

opcontext::C createLogger(const opcontext::C& ctx, const options::Options& opts) {
  logger::Level level = getLogLevel(opts.Verbosity);
  std::shared_ptr<logger::LogWriter> main = getLogWriter(opts.LogPath);
  logger::Logger log = logger::NewLogger(main, level);
  // Absent hidden flags count as no fatal log path.
  const std::string fatalLogPath = opts.HiddenFlags ? opts.HiddenFlags->FatalLogPath : std::string();
  if (!fatalLogPath.empty()) {
    auto fatal = logfile::NewFatalLogWriter(fatalLogPath);
    if (!fatal.ok()) {
      logger::DefaultFacilityLogger()
          .Fatal()
          .Err(fatal.error())
          .Msg(fmt::format("Failed to open fatalLogPath: {}", fatalLogPath));
    }
    // Replaces the first logger but keeps its main writer and level.
    log = logfile::NewLoggerWithAdditionalFatalWriter(main, *fatal, level);
  }
  const std::string id = opts.ID;
  log = log.WithSubLogger([&id](logger::FacilityLogger z) { return z.With().Str("kelvaneID", id).Logger(); });
  opcontext::C out = ctx.WithLogger(log);
  // A log file left by an earlier run moves aside; this run starts a new one.
  logfile::Rotate(log);
  logfile::RunLogRotator(log);
  static std::once_flag once;
  // Later calls still return their own logger but leave the process default alone.
  std::call_once(once, [&log] { logger::SetDefaultFacilityLogger(log.ZLogger()); });
  return out;
}

}  // namespace kelvane

#pragma once
// The configured logger of the coordinator: level from the verbosity option, main destination standard
// error or "kelvane.log" in the log directory (rotated at start and on user signal 1), fatal lines also to
// "kelvane_fatal.log" when a fatal log directory is set, and the instance id on every line. Failures here
// are fatal (exit status 1) through the logging facility's default logger. Thread-safe.
#include <memory>
#include <string>

#include "kelvane/config/options/options.h"
#include "kelvane/log/logger/logger.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarnlib/option/option.h"

namespace kelvane {

// Standard error: the main log destination when no log directory is given.
std::shared_ptr<logger::LogWriter> DefaultLogWriter();

// The minimum level for the verbosity text; any other text ends the process.
logger::Level getLogLevel(const std::string& verbosity);

// The main destination for the log directory option; a directory that cannot be made ends the process.
std::shared_ptr<logger::LogWriter> getLogWriter(const quarnlib::option::Option<std::string>& logPath);

// A copy of ctx carrying the configured logger (see above). The first call in the process also makes a
// copy of that logger the facility's default logger.
opcontext::C createLogger(const opcontext::C& ctx, const options::Options& opts);

}  // namespace kelvane

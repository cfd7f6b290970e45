#pragma once
// Log destinations beyond a single writer: every line to the main destination and fatal lines also to the
// fatal-only file; rotation of the main log file, now or on user signal 1. Thread-safe.
#include <memory>

#include "kelvane/log/logger/logger.h"

namespace kelvane::logfile {

// Every line goes to `all`; lines at fatal level or above (fatal, panic, no level) also go to `fatal`. A
// failure of one destination does not stop the other; the first error is returned.
class FatalTeeWriter : public logger::LogWriter {
 public:
  FatalTeeWriter(std::shared_ptr<logger::LogWriter> all, std::shared_ptr<logger::LogWriter> fatal)
      : all_(std::move(all)), fatal_(std::move(fatal)) {}
  base::Status Write(std::string_view line) override { return all_->Write(line); }
  base::Status WriteLevel(logger::Level level, std::string_view line) override;
  const std::shared_ptr<logger::LogWriter>& Main() const { return all_; }

 private:
  std::shared_ptr<logger::LogWriter> all_;
  std::shared_ptr<logger::LogWriter> fatal_;
};

// A logger (fresh "serverID") over the main destination plus the fatal-only one.
logger::Logger NewLoggerWithAdditionalFatalWriter(std::shared_ptr<logger::LogWriter> all,
                                                  std::shared_ptr<logger::LogWriter> fatal, logger::Level level);

// Rotates the logger's main destination now when it is the rotating log file (errors ignored); otherwise
// does nothing.
void Rotate(const logger::Logger& log);

// From now on, user signal 1 rotates the logger's main log file (one pending signal is kept, further ones
// are dropped). The waiting thread lives as long as the process.
void RunLogRotator(const logger::Logger& log);

}  // namespace kelvane::logfile

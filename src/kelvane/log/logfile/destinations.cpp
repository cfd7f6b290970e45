/*
 * Sends log lines to a main destination and copies the fatal ones to a second, and rotates the
 * main file on request or on a signal. Rotation looks through the tee to find the file, so it
 * works for loggers with or without a fatal destination.
 */
#include "kelvane/log/logfile/destinations.h"

#include <csignal>

#include "base/process_group.h"
#include "kelvane/log/logfile/rotating_writer.h"
#include "kelvane/log/signals/signals.h"

namespace kelvane::logfile {

base::Status FatalTeeWriter::WriteLevel(logger::Level level, std::string_view line) {
  base::Status first = all_->WriteLevel(level, line);
  // kDisabled needs its own test because it can also compare at or above kFatal.
  if (level >= logger::Level::kFatal && level != logger::Level::kDisabled) {
    base::Status second = fatal_->WriteLevel(level, line);
    // If both writes fail, only the main destination's error is reported.
    if (first.ok()) return second;
  }
  return first;
}

logger::Logger NewLoggerWithAdditionalFatalWriter(std::shared_ptr<logger::LogWriter> all,
                                                  std::shared_ptr<logger::LogWriter> fatal, logger::Level level) {
  return logger::NewLogger(std::make_shared<FatalTeeWriter>(std::move(all), std::move(fatal)), level);
}

namespace {
// Looks through one tee at most and gives null for any other kind of writer. The pointer is
// borrowed, not owned.
RotatingWriter* MainRotatingFile(const logger::Logger& log) {
  logger::LogWriter* w = log.GetWriter().get();
  if (auto* tee = dynamic_cast<FatalTeeWriter*>(w)) w = tee->Main().get();
  return dynamic_cast<RotatingWriter*>(w);
}
}  // namespace

void Rotate(const logger::Logger& log) {
  RotatingWriter* file = MainRotatingFile(log);
  if (!file) return;
  // The old file stays in use when it cannot be moved aside; the failure is worth a line in it.
  if (base::Status st = file->Rotate(); !st.ok()) log.Warn().Err(st.error()).Msg("Failed to rotate the log file.");
}

// Subscribes before starting the task, so a signal that arrives in between is not missed.
void RunLogRotator(const logger::Logger& log) {
  std::shared_ptr<signals::Subscription> sub = signals::Notify({SIGUSR1});
  base::ProcessGroup& group = base::ProcessGroup::Current();
  // The subscription and logger are captured by value because this function returns while the task
  // still runs.
  group.Go([sub, log, &group]() -> base::Error {
    while (sub->Receive(group.Ctx())) Rotate(log);
    return nullptr;
  });
}

}  // namespace kelvane::logfile

/*
 * Sends log lines to a main writer, copies fatal ones to a second writer, and rotates the main log
 * file on request or on SIGUSR1.
 */
#include "kelvane/core/logfile/destinations.h"

#include <csignal>
#include <thread>

#include "kelvane/core/logfile/rotating_writer.h"
#include "kelvane/core/signals/signals.h"

namespace kelvane::logfile {

// The fatal writer is tried even when the main one failed, and the first failure is the one
// returned. kDisabled is excluded by name, so that it cannot pass as a level at or above kFatal.
base::Status FatalTeeWriter::WriteLevel(logger::Level level, std::string_view line) {
  base::Status first = all_->WriteLevel(level, line);
  if (level >= logger::Level::kFatal && level != logger::Level::kDisabled) {
    base::Status second = fatal_->WriteLevel(level, line);
    if (first.ok()) return second;
  }
  return first;
}

logger::Logger NewLoggerWithAdditionalFatalWriter(std::shared_ptr<logger::LogWriter> all,
                                                  std::shared_ptr<logger::LogWriter> fatal, logger::Level level) {
  return logger::NewLogger(std::make_shared<FatalTeeWriter>(std::move(all), std::move(fatal)), level);
}

namespace {
// Looks through the tee to its main writer and gives null when that is not a rotating file. The
// pointer is borrowed, so the logger must stay alive while it is used.
RotatingWriter* MainRotatingFile(const logger::Logger& log) {
  logger::LogWriter* w = log.GetWriter().get();
  if (auto* tee = dynamic_cast<FatalTeeWriter*>(w)) w = tee->Main().get();
  return dynamic_cast<RotatingWriter*>(w);
}
}  // namespace

void Rotate(const logger::Logger& log) {
  if (RotatingWriter* file = MainRotatingFile(log)) (void)file->Rotate();
}

// Subscribes before the thread starts. The detached thread has no way to stop, so it holds its own
// copies of the subscription and the logger.
void RunLogRotator(const logger::Logger& log) {
  std::shared_ptr<signals::Subscription> sub = signals::Notify({SIGUSR1});
  std::thread([sub, log] {
    for (;;) {
      sub->Receive();
      Rotate(log);
    }
  }).detach();
}

}  // namespace kelvane::logfile

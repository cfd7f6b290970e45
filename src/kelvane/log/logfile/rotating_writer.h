#pragma once
// A size-rotating log file. The file is opened on the first write (appending to an existing file; a new one
// gets mode 0600). A write that would make it larger than the limit rotates it first; a single write larger
// than the limit is refused. Rotation moves the file to "<name>-<UTC time>.<ext>" in the same directory
// (time as 2006-01-02T15-04-05.000) and starts a new file with the old one's mode and owner. Rotated files are
// kept. Thread-safe: writes and rotations are serialized by the writer's own lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "kelvane/log/logger/level.h"

namespace kelvane::logfile {

inline constexpr int64_t kDefaultMaxBytes = int64_t{100} * 1048576;
inline constexpr std::string_view kLogFileName = "kelvane.log";
inline constexpr std::string_view kFatalLogFileName = "kelvane_fatal.log";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class RotatingWriter : public logger::LogWriter {
 public:
  explicit RotatingWriter(std::string path, WallClock clock = nullptr, int64_t maxBytes = kDefaultMaxBytes);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  base::Status Write(std::string_view data) override;
  // Moves the current file (if there is one) to a rotated name and starts a new, empty file.
  base::Status Rotate();
  base::Status Close();

  const std::string& Path() const { return path_; }
  // The rotated name for a rotation at time t.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  base::Status openExistingOrNew(size_t writeLen) REQUIRES(mu_);
  base::Status openNew() REQUIRES(mu_);
  void closeFile() REQUIRES(mu_);

  const std::string path_;
  const WallClock clock_;
  const int64_t maxBytes_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

// Creates the directory and its parents with the given mode (existing ones are kept).
base::Status MkdirAll(const std::string& dir, unsigned mode);

// The rotating writer of "kelvane.log" in dir, after creating dir (0740); a failure to create it is returned.
base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(const std::string& dir, WallClock clock = nullptr);

// The rotating writer of "kelvane_fatal.log" in dir: creates dir (0750) and deletes an existing file of that
// name, so that the file only ever holds this run's fatal lines.
base::Result<std::shared_ptr<RotatingWriter>> NewFatalLogWriter(const std::string& dir, WallClock clock = nullptr);

}  // namespace kelvane::logfile

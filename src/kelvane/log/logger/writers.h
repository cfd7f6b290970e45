#pragma once
// Simple log destinations: a file descriptor (standard error) and an in-memory line collector for tests
// and for adapters that read logs back. Both are thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "kelvane/log/logger/level.h"

namespace kelvane::logger {

// Writes each line with write(2) on a descriptor it does not own, retrying short writes.
class FdWriter : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view line) override;

 private:
  const int fd_;
  // Long lines take several write calls; the lock keeps lines of different threads apart (it guards the
  // descriptor's file position rather than a member).
  base::Mutex mu_;
};

// Standard error, shared by every logger that writes there.
std::shared_ptr<LogWriter> DefaultLogWriter();

// Keeps every line in memory.
class MemoryWriter : public LogWriter {
 public:
  base::Status Write(std::string_view line) override;
  // The lines written so far, each without its final newline.
  std::vector<std::string> Lines() const;
  // Everything written, concatenated.
  std::string Text() const;

 private:
  mutable base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace kelvane::logger

/*
 * Sends finished log lines to a file descriptor or gathers them in memory. Each writer holds its
 * own mutex for a whole line, so lines sent through the same writer object do not mix.
 */
#include "kelvane/log/logger/writers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/mutex.h"

namespace kelvane::logger {

base::Status FdWriter::Write(std::string_view line) {
  base::MutexLock lock(mu_);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte went out, so the same remainder is tried
      // again.
      if (errno == EINTR) continue;
      return base::NewError(std::string("write: ") + base::ErrnoText(errno));
    }
    // After a short write, say 40 of 100 bytes, the next call starts at byte 40.
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

std::shared_ptr<LogWriter> DefaultLogWriter() {
  // Never destroyed: routines of the process group may still log while statics are torn down at exit.
  static const auto* w = new std::shared_ptr<LogWriter>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

base::Status MemoryWriter::Write(std::string_view line) {
  base::MutexLock lock(mu_);
  text_.append(line);
  return nullptr;
}

std::vector<std::string> MemoryWriter::Lines() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text_.size()) {
    size_t nl = text_.find('\n', start);
    // Text without a final newline still yields a last line.
    if (nl == std::string::npos) nl = text_.size();
    out.push_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string MemoryWriter::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

}  // namespace kelvane::logger

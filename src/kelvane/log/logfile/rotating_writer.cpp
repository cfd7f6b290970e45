/*
 * Appends log data to one file and moves that file aside under a timestamped name before a write
 * would take it past the size limit. Write, Rotate and Close take mu_ and share fd_ and size_; a
 * negative fd_ means that no file is open, and the next Write then opens one. A rotation closes
 * the old descriptor, renames the file and creates its successor at the same path. The factory
 * functions prepare the directory but open nothing themselves.
 */
#include "kelvane/log/logfile/rotating_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/errno_text.h"
#include "base/mutex.h"

namespace kelvane::logfile {

namespace {

base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::NewError(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// Uses lstat, so a dangling symlink also counts as a taken name; rename would replace it.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, WallClock clock, int64_t maxBytes)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      maxBytes_(maxBytes) {}

RotatingWriter::~RotatingWriter() { closeFile(); }

// Can be called repeatedly: once fd_ is -1, a further call closes nothing. size_ is reset too,
// since it describes only the open file.
void RotatingWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::string RotatingWriter::BackupName(std::chrono::system_clock::time_point t) const {
  size_t slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // The dot is searched for in the file name alone, so a dot in a directory name is never taken
  // for the extension. Without a dot the timestamp ends the name.
  size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Before 1970 the remainder is negative: -1 ms gives secs 0 and millis -1, which become secs -1
  // and millis 999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", dir, stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ext);
}

// Expects fd_ to be closed already. On failure fd_ stays -1, so the next Write starts again from
// openExistingOrNew, even if the rename had already succeeded.
base::Status RotatingWriter::openNew() {
  mode_t mode = 0600;
  struct stat old {};
  bool hadFile = ::stat(path_.c_str(), &old) == 0;
  if (hadFile) {
    // Keeps the permission bits and drops the file type bits of st_mode.
    mode = old.st_mode & 07777;
    // Two rotations in one millisecond must not overwrite the first one's file.
    auto t = clock_();
    std::string backup = BackupName(t);
    for (int i = 0; i < 1000 && Exists(backup); ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) return Errno("can't rename log file", path_, errno);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("can't open new logfile", path_, errno);
  if (hadFile) {
    // Best effort, like the owner: the new file was already created with this mode, less the umask.
    (void)::fchmod(fd, mode);
    (void)!::fchown(fd, old.st_uid, old.st_gid);  // best effort: only root may give a file away
  }
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

base::Status RotatingWriter::openExistingOrNew(size_t writeLen) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return Errno("error getting log file info", path_, errno);
  }
  // Reaching the limit exactly is allowed: with a limit of 100 and 90 bytes on disk, 10 more are
  // appended, while 11 start a new file.
  if (st.st_size + static_cast<int64_t>(writeLen) > maxBytes_) return openNew();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but can't be opened for appending is moved aside by openNew.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return nullptr;
}

base::Status RotatingWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  // Checked before any file is touched, so a refused write never causes a rotation.
  if (len > maxBytes_) {
    return base::NewError(fmt::format("write length {} exceeds maximum file size {}", len, maxBytes_));
  }
  if (fd_ < 0) {
    KL_RETURN_IF_ERROR(openExistingOrNew(data.size()));
  } else if (size_ + len > maxBytes_) {
    closeFile();
    KL_RETURN_IF_ERROR(openNew());
  }
  // write may take only part of the data. size_ grows by what was really written, so it stays
  // correct if a later round fails.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_, errno);
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

base::Status RotatingWriter::Rotate() {
  base::MutexLock lock(mu_);
  closeFile();
  return openNew();
}

base::Status RotatingWriter::Close() {
  base::MutexLock lock(mu_);
  closeFile();
  return nullptr;
}

base::Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    // Something other than a directory holds the name.
    return Errno("mkdir", dir, ENOTDIR);
  }
  // Trailing slashes are skipped to find the parent: for "a/b/" end becomes 3, the slash is found
  // at 1 and the parent is "a". The recursion stops at a relative name without a slash or just
  // below the root.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) KL_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  return nullptr;
}

namespace {
std::string Join(const std::string& dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  return dir.back() == '/' ? dir + std::string(file) : dir + "/" + std::string(file);
}
}  // namespace

base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(const std::string& dir, WallClock clock) {
  KL_RETURN_IF_ERROR(MkdirAll(dir, 0740));
  return std::make_shared<RotatingWriter>(Join(dir, kLogFileName), std::move(clock));
}

base::Result<std::shared_ptr<RotatingWriter>> NewFatalLogWriter(const std::string& dir, WallClock clock) {
  base::Status made = MkdirAll(dir, 0750);
  if (!made.ok()) return base::Wrap(made.error(), fmt::format("failed to create directory: {}", dir));
  std::string path = Join(dir, kFatalLogFileName);
  struct stat st {};
  // Any lstat failure except a missing file also leads to remove, whose error is then reported.
  // lstat and remove act on a symlink itself, not on its target.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    if (::remove(path.c_str()) != 0) {
      return base::Wrap(Errno("remove", path, errno), fmt::format("failed to remove pre-existing file: {}", path));
    }
  }
  return std::make_shared<RotatingWriter>(path, std::move(clock));
}

}  // namespace kelvane::logfile

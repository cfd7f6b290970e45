#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvane::testing {

std::string BinaryPath() {
  const char* dir = std::getenv("KELVANE_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("KELVANE_BUILD_DIR is not set");
  return std::string(dir) + "/cmd/kelvane/kelvane";
}

Process::Process(const std::vector<std::string>& args, bool stdoutTerminal) {
  // Writing to a child that has already ended must fail the test's expectations, not end the test binary.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdoutTerminal) {
    if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string bin = BinaryPath();
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A test runner may have blocked or ignored signals (a shell ignores SIGINT and SIGQUIT in the commands it
    // starts in the background), and the mask and ignored signals pass through exec: the child starts from the
    // defaults, as it does from an operator's shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::Write(const std::string& s) {
  if (in_ >= 0) (void)!::write(in_, s.data(), s.size());
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

namespace {

// The signals pending for the whole process and for its main thread, from /proc.
// The whole of a /proc file; empty when it cannot be read. Plain reads, because a read fails with ESRCH
// once the process it describes has gone, and a stream turns that failure into an exception.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

bool SignalPending(pid_t pid, int signo) {
  std::istringstream f(ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
    if ((mask >> (signo - 1)) & 1U) return true;
  }
  return false;
}

// One thread's scheduler state ('R', 'S', 'Z', ...); 0 when it is gone.
char ThreadState(const std::string& statPath) {
  std::string stat = ReadProcFile(statPath);
  size_t end = stat.rfind(')');  // the name before it may hold spaces and parentheses
  if (end == std::string::npos || end + 2 >= stat.size()) return 0;
  return stat[end + 2];
}

enum class Activity { kEnded, kSleeping, kBusy };

// Whether the child has ended, or every one of its threads is asleep.
Activity ChildActivity(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  char leader = ThreadState(dir + "/stat");
  if (leader == 0 || leader == 'Z' || leader == 'X') return Activity::kEnded;
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (tasks == nullptr) return Activity::kEnded;
  Activity a = Activity::kSleeping;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    char st = ThreadState(dir + "/task/" + e->d_name + "/stat");
    if (st != 0 && st != 'S' && st != 'Z' && st != 'X') a = Activity::kBusy;
  }
  ::closedir(tasks);
  return a;
}

}  // namespace

bool Process::Signal(int signo, std::chrono::seconds bound) {
  if (::kill(pid_, signo) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + bound;
  // A woken thread counts as running from the moment it is woken, so two scans in a row that find every
  // thread asleep mean that what the signal set off has run to its end.
  int quietScans = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    Activity a = ChildActivity(pid_);
    if (a == Activity::kEnded) return true;
    if (a == Activity::kSleeping && !SignalPending(pid_, signo)) {
      if (++quietScans == 2) return true;
    } else {
      quietScans = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool Process::readSome(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == outFd_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    } else {
      (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
    }
  }
  return true;
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !readSome(100)) return false;
  }
  return true;
}

Exit Process::Wait(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < deadline) readSome(100);
  Exit e;
  if (outFd_ >= 0 || errFd_ >= 0) ::kill(pid_, SIGKILL);  // hung: fail with whatever it wrote
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  e.out = out_;
  e.err = err_;
  return e;
}

}  // namespace kelvane::testing
